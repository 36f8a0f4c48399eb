#include "talvenor/minidump/minidump_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "talvenor/inspection/thread_identity.h"
#include "talvenor/mach/mach.h"

namespace talvenor::minidump {
namespace {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kMiscProcessId = 1;
constexpr std::uint32_t kMiscProcessTimes = 2;
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextControl = 1;
constexpr std::uint32_t kContextInteger = 2;
constexpr std::uint32_t kContextSegments = 4;
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kRedZone = 128;
constexpr std::uint64_t kAuxvRandom = 25;  // AT_RANDOM
constexpr std::size_t kThreadRecordSize = 48;
constexpr std::size_t kModuleRecordSize = 108;
constexpr std::size_t kMemoryDescriptorSize = 16;
constexpr std::size_t kHeaderSize = 32;

// A file being laid out: little-endian values appended, and patched where a later part
// gives the location.
class Layout {
 public:
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void align(std::size_t to) {
    while (bytes_.size() % to != 0) {
      bytes_.push_back(std::byte{0});
    }
  }
  template <typename T>
  void put(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_.push_back(
          static_cast<std::byte>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
    }
  }
  template <typename T>
  void patch(std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_[at + i] =
          static_cast<std::byte>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
    }
  }
  void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, std::byte{0}); }
  void append(std::span<const std::byte> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void append(std::string_view text) { append(std::as_bytes(std::span(text.data(), text.size()))); }
  std::vector<std::byte> take() { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
};

struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

void putLocation(Layout& out, Location location) {
  out.put(location.size);
  out.put(location.rva);
}

// UTF-16 code units of UTF-8 text; a byte that starts no valid sequence becomes U+FFFD.
std::u16string utf16(std::string_view text) {
  std::u16string result;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t point = 0xfffd;
    std::size_t length = 1;
    if (lead < 0x80) {
      point = lead;
    } else {
      const std::size_t need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
      if (need != 0 && i + need <= text.size()) {
        std::uint32_t value = lead & (0x7f >> need);
        bool valid = true;
        for (std::size_t k = 1; k < need; ++k) {
          const auto next = static_cast<unsigned char>(text[i + k]);
          valid = valid && (next & 0xc0) == 0x80;
          value = (value << 6) | (next & 0x3f);
        }
        if (valid && value <= 0x10ffff) {
          point = value;
          length = need;
        }
      }
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      result.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
      result.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
    } else {
      result.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return result;
}

// A MINIDUMP_STRING: its length in bytes, then UTF-16 code units and a zero one.
std::uint32_t putString(Layout& out, std::string_view text) {
  out.align(4);
  const std::uint32_t rva = out.size();
  const std::u16string units = utf16(text);
  out.put(static_cast<std::uint32_t>(units.size() * 2));
  for (char16_t unit : units) {
    out.put(static_cast<std::uint16_t>(unit));
  }
  out.put(std::uint16_t{0});
  return rva;
}

// A length-prefixed UTF-8 string with a zero byte after it, as the annotations use.
std::uint32_t putUtf8(Layout& out, std::string_view text) {
  out.align(4);
  const std::uint32_t rva = out.size();
  out.put(static_cast<std::uint32_t>(text.size()));
  out.append(text);
  out.put(std::uint8_t{0});
  return rva;
}

bool readMemory(mach::mach_port_t task, std::uint64_t address, std::byte* out, std::size_t count) {
  if (address == 0 || count == 0) {
    return false;
  }
  mach::vm_size_t copied = 0;
  return mach::vm_read_overwrite(
             task, static_cast<mach::vm_address_t>(address), static_cast<mach::vm_size_t>(count),
             static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(out)),
             &copied) == mach::KERN_SUCCESS &&
         copied == count;
}

// The readable bytes from `start` up, at most `limit` of them, read a page at a time so
// that an unmapped page ends the range rather than losing all of it.
std::vector<std::byte> readUp(mach::mach_port_t task, std::uint64_t start, std::size_t limit) {
  std::vector<std::byte> bytes;
  std::uint64_t at = start;
  while (bytes.size() < limit) {
    const std::uint64_t pageEnd = (at / kPageSize + 1) * kPageSize;
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(pageEnd - at, limit - bytes.size()));
    const std::size_t old = bytes.size();
    bytes.resize(old + chunk);
    if (!readMemory(task, at, bytes.data() + old, chunk)) {
      bytes.resize(old);
      break;
    }
    at += chunk;
    if (at < chunk) {
      break;  // wrapped past the top of the address space
    }
  }
  return bytes;
}

struct Range {
  std::uint64_t start = 0;
  std::vector<std::byte> bytes;
  std::uint32_t rva = 0;
  bool overlaps(std::uint64_t from, std::uint64_t to) const {
    return from < start + bytes.size() && start < to;
  }
};

struct Thread {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::map<std::string, std::uint64_t> registers;
  std::optional<std::size_t> stack;  // index into the ranges
  std::uint32_t contextRva = 0;
};

std::map<std::string, std::uint64_t> registersOf(const CrashedProcess& process,
                                                 mach::thread_act_t port, std::size_t index) {
  auto registers = process.nativeRegisters(index);
  if (!registers.empty()) {
    return registers;
  }
  // Without the machine's own names, the thread state's program counter, stack and frame.
  std::array<mach::natural_t, mach::ARM_THREAD_STATE64_COUNT> state{};
  mach::mach_msg_type_number_t count = mach::ARM_THREAD_STATE64_COUNT;
  if (mach::thread_get_state(port, mach::ARM_THREAD_STATE64, state.data(), &count) ==
      mach::KERN_SUCCESS) {
    auto field = [&](unsigned offset) {
      std::uint64_t value = 0;
      std::memcpy(&value, reinterpret_cast<const std::byte*>(state.data()) + offset, sizeof value);
      return value;
    };
    registers["rip"] = field(mach::layout::kThreadStatePc);
    registers["rsp"] = field(mach::layout::kThreadStateSp);
    registers["rbp"] = field(mach::layout::kThreadStateFp);
  }
  return registers;
}

std::vector<Thread> listThreads(const CrashedProcess& process, std::size_t limit) {
  const mach::mach_port_t task = process.corpsePort();
  mach::thread_act_array_t list = nullptr;
  mach::mach_msg_type_number_t count = 0;
  if (mach::task_threads(task, &list, &count) != mach::KERN_SUCCESS || list == nullptr) {
    return {};
  }
  std::vector<Thread> threads;
  const std::size_t taken = std::min<std::size_t>(count, limit);
  threads.reserve(taken);
  for (std::size_t index = 0; index < taken; ++index) {
    Thread thread;
    const ThreadIdentity identity = threadIdentity(list[index]);
    thread.id = static_cast<std::uint32_t>(identity.id.value_or(0));
    thread.name = identity.name;
    thread.registers = registersOf(process, list[index], index);
    threads.push_back(std::move(thread));
  }
  for (mach::mach_msg_type_number_t index = 0; index < count; ++index) {
    mach::mach_port_deallocate(mach::mach_task_self_, list[index]);
  }
  mach::vm_deallocate(mach::mach_task_self_,
                      static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(list)),
                      static_cast<mach::vm_size_t>(count) * sizeof(mach::thread_act_t));
  return threads;
}

std::uint64_t reg(const Thread& thread, const char* name) {
  const auto found = thread.registers.find(name);
  return found == thread.registers.end() ? 0 : found->second;
}

// The AMD64 CONTEXT record, with the registers the thread has.
void putContext(Layout& out, const Thread& thread) {
  const std::size_t start = out.size();
  out.zeros(kAmd64ContextSize);
  out.patch(start + 48, kContextAmd64 | kContextControl | kContextInteger | kContextSegments);
  out.patch(start + 52, static_cast<std::uint32_t>(reg(thread, "mxcsr")));
  static constexpr std::array<std::pair<const char*, unsigned>, 6> kSegments = {
      {{"cs", 56}, {"ds", 58}, {"es", 60}, {"fs", 62}, {"gs", 64}, {"ss", 66}}};
  for (const auto& [name, offset] : kSegments) {
    out.patch(start + offset, static_cast<std::uint16_t>(reg(thread, name)));
  }
  out.patch(start + 68, static_cast<std::uint32_t>(reg(thread, "eflags")));
  static constexpr std::array<const char*, 17> kIntegers = {
      "rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8",
      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
  for (std::size_t i = 0; i < kIntegers.size(); ++i) {
    out.patch(start + 120 + 8 * i, reg(thread, kIntegers[i]));
  }
}

// A window around `value` where it points into readable memory: the bytes on each side
// that are readable within the value's own page and its neighbours.
std::optional<Range> window(mach::mach_port_t task, std::uint64_t value, std::size_t side) {
  if (value < kPageSize || value > (std::uint64_t{1} << 47)) {
    return std::nullopt;
  }
  std::byte probe{};
  if (!readMemory(task, value, &probe, 1)) {
    return std::nullopt;
  }
  std::uint64_t from = value - std::min<std::uint64_t>(side, value);
  if (!readMemory(task, from, &probe, 1)) {
    from = value / kPageSize * kPageSize;
  }
  Range range{from, readUp(task, from, static_cast<std::size_t>(value - from + side)), 0};
  if (range.bytes.empty()) {
    return std::nullopt;
  }
  return range;
}

// Where the strings at the top of the main thread's stack begin (the program's arguments and
// environment, and the random bytes the kernel placed below them): the address AT_RANDOM
// gives in the auxiliary vector.
std::optional<std::uint64_t> stackStringsStart(const std::optional<std::string>& auxv) {
  if (!auxv) {
    return std::nullopt;
  }
  for (std::size_t at = 0; at + 16 <= auxv->size(); at += 16) {
    std::uint64_t type = 0;
    std::uint64_t value = 0;
    std::memcpy(&type, auxv->data() + at, sizeof type);
    std::memcpy(&value, auxv->data() + at + 8, sizeof value);
    if (type == kAuxvRandom) {
      return value;
    }
    if (type == 0) {
      break;
    }
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> readValue(mach::mach_port_t task, std::uint64_t address) {
  T value{};
  if (!readMemory(task, address, reinterpret_cast<std::byte*>(&value), sizeof value)) {
    return std::nullopt;
  }
  return value;
}

// The dynamic linker's list of loaded objects, as its r_debug holds it: found through the
// DT_DEBUG entry of the dynamic section of the image that has an interpreter (the program).
struct LinkMap {
  std::uint64_t address = 0;
  std::string name;
  std::uint64_t dynamic = 0;
};
struct DynamicLinker {
  std::uint32_t version = 0;
  std::uint64_t brk = 0;
  std::uint64_t base = 0;
  std::uint64_t programDynamic = 0;
  std::vector<LinkMap> objects;
};

std::optional<DynamicLinker> dynamicLinker(mach::mach_port_t task,
                                           const std::vector<BinaryImageInfo>& images,
                                           std::size_t limit) {
  constexpr std::uint32_t kLoad = 1, kDynamic = 2, kInterpreter = 3;
  constexpr std::uint64_t kDebug = 21;
  for (const BinaryImageInfo& image : images) {
    const std::uint64_t base = image.baseAddress;
    const auto magic = readValue<std::uint32_t>(task, base);
    const auto table = readValue<std::uint64_t>(task, base + 32);  // e_phoff
    const auto entry = readValue<std::uint16_t>(task, base + 54);  // e_phentsize
    const auto count = readValue<std::uint16_t>(task, base + 56);  // e_phnum
    if (magic != 0x464c457f || !table || !entry || !count || *entry < 56 || *table > 65536) {
      continue;
    }
    std::optional<std::uint64_t> dynamic;
    std::optional<std::uint64_t> lowest;
    bool interpreter = false;
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(*count, 256); ++i) {
      const std::uint64_t header = base + *table + std::uint64_t{*entry} * i;
      const auto type = readValue<std::uint32_t>(task, header);
      const auto address = readValue<std::uint64_t>(task, header + 16);  // p_vaddr
      if (!type || !address) {
        break;
      }
      interpreter = interpreter || *type == kInterpreter;
      if (*type == kDynamic) {
        dynamic = *address;
      } else if (*type == kLoad && (!lowest || *address < *lowest)) {
        lowest = *address;
      }
    }
    if (!interpreter || !dynamic || !lowest) {
      continue;
    }
    DynamicLinker linker;
    linker.programDynamic = base - *lowest / kPageSize * kPageSize + *dynamic;
    std::optional<std::uint64_t> debug;
    for (std::uint64_t at = linker.programDynamic, n = 0; n < 1024; ++n, at += 16) {
      const auto tag = readValue<std::uint64_t>(task, at);
      if (!tag || *tag == 0) {
        break;
      }
      if (*tag == kDebug) {
        debug = readValue<std::uint64_t>(task, at + 8);
        break;
      }
    }
    if (!debug || *debug == 0) {
      return std::nullopt;
    }
    linker.version = readValue<std::uint32_t>(task, *debug).value_or(0);
    linker.brk = readValue<std::uint64_t>(task, *debug + 16).value_or(0);
    linker.base = readValue<std::uint64_t>(task, *debug + 32).value_or(0);
    std::uint64_t next = readValue<std::uint64_t>(task, *debug + 8).value_or(0);
    while (next != 0 && linker.objects.size() < limit) {
      LinkMap object;
      object.address = readValue<std::uint64_t>(task, next).value_or(0);
      const std::uint64_t name = readValue<std::uint64_t>(task, next + 8).value_or(0);
      object.dynamic = readValue<std::uint64_t>(task, next + 16).value_or(0);
      if (name != 0) {
        const auto bytes = readUp(task, name, 4096);
        const auto* text = reinterpret_cast<const char*>(bytes.data());
        object.name.assign(text, strnlen(text, bytes.size()));
      }
      linker.objects.push_back(std::move(object));
      const auto following = readValue<std::uint64_t>(task, next + 24);
      if (!following || *following == next) {
        break;
      }
      next = *following;
    }
    return linker;
  }
  return std::nullopt;
}

std::string bounded(const std::string& text, std::size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit);
}

}  // namespace

std::vector<std::byte> writeMinidump(const CrashedProcess& process, const Options& options) {
  const Limits& limits = options.limits;
  const mach::mach_port_t task = process.corpsePort();
  std::vector<Thread> threads = listThreads(process, limits.threads);
  std::vector<BinaryImageInfo> images = process.binaryImages();
  if (images.size() > limits.modules) {
    images.resize(limits.modules);
  }
  const std::optional<ProcessFacts> facts = process.processFacts();
  const std::size_t crashed = options.crashedThread;
  const bool hasCrashed = crashed < threads.size();

  // What the file holds besides memory, generously: the fixed records, the strings, the
  // Linux streams and the annotations. Memory has what is left of the file limit.
  std::size_t fixed = 4096 +
                      threads.size() * (kThreadRecordSize + kAmd64ContextSize + 12 + 64 * 2 + 8) +
                      images.size() * (kModuleRecordSize + 8);
  for (const BinaryImageInfo& image : images) {
    fixed += std::min<std::size_t>(image.path.size(), 4096) * 2 + 16 +
             std::min<std::size_t>(image.buildID.size(), 64) + 8;
  }
  const Sources& sources = options.sources;
  for (const auto* text :
       {&sources.cpuInfo, &sources.osRelease, &sources.status, &sources.commandLine,
        &sources.environment, &sources.auxv, &sources.maps}) {
    fixed += *text ? std::min(limits.linuxStreamBytes, (*text)->size()) + 8 : 0;
  }
  std::size_t annotationCount = 0;
  for (const auto& [key, value] : options.annotations) {
    if (annotationCount++ == limits.annotations) {
      break;
    }
    fixed += std::min(key.size(), limits.annotationBytes) +
             std::min(value.size(), limits.annotationBytes) + 24;
  }
  const std::optional<DynamicLinker> linker = dynamicLinker(task, images, limits.modules);
  if (linker) {
    fixed += 64;
    for (const LinkMap& object : linker->objects) {
      fixed += object.name.size() * 2 + 8 + 24;
    }
  }
  if (fixed > limits.fileBytes) {
    return {};
  }
  std::size_t memoryBudget = limits.fileBytes - fixed;

  // Memory, in the order it gives way: the crashed thread's stack, its register windows,
  // then the other threads' stacks.
  std::vector<Range> ranges;
  auto take = [&](Range range) -> std::optional<std::size_t> {
    // Its bytes, their descriptor, and the padding that aligns them.
    const std::size_t cost = range.bytes.size() + kMemoryDescriptorSize + 16;
    if (range.bytes.empty() || cost > memoryBudget) {
      return std::nullopt;
    }
    const std::uint64_t end = range.start + range.bytes.size();
    if (std::any_of(ranges.begin(), ranges.end(),
                    [&](const Range& other) { return other.overlaps(range.start, end); })) {
      return std::nullopt;
    }
    memoryBudget -= cost;
    ranges.push_back(std::move(range));
    return ranges.size() - 1;
  };
  const std::optional<std::uint64_t> strings = stackStringsStart(sources.auxv);
  auto stackOf = [&](Thread& thread, std::size_t limit) {
    const std::uint64_t sp = reg(thread, "rsp");
    if (sp <= kRedZone) {
      return;
    }
    // What the file has room for, when less than the cap: the crashed thread's stack is cut
    // rather than left out.
    const std::size_t room =
        memoryBudget > kMemoryDescriptorSize + 16 ? memoryBudget - kMemoryDescriptorSize - 16 : 0;
    std::uint64_t from = sp - kRedZone;
    std::byte probe{};
    if (!readMemory(task, from, &probe, 1)) {
      // The red zone lies on an unmapped page below the stack, or the stack pointer itself
      // does, as after a stack overflow: the stack starts at the first readable page above,
      // looked for within the cap.
      from = sp;
      for (std::uint64_t page = sp / kPageSize * kPageSize; !readMemory(task, from, &probe, 1);) {
        page += kPageSize;
        if (page - sp >= limit || page < sp) {
          return;
        }
        from = page;
      }
    }
    // The main thread's stack stops below the argument and environment strings unless the
    // environment is asked for: it holds secrets.
    std::size_t length = std::min(limit, room);
    if (strings && !sources.environment && *strings > from && *strings - from < length) {
      length = static_cast<std::size_t>(*strings - from);
    }
    thread.stack = take(Range{from, readUp(task, from, length), 0});
  };
  if (hasCrashed) {
    stackOf(threads[crashed], limits.crashedStackBytes);
    for (const auto& [name, value] : threads[crashed].registers) {
      if (name == "eflags") {
        continue;
      }
      if (memoryBudget < 2 * limits.registerWindowBytes + kMemoryDescriptorSize) {
        break;
      }
      if (auto range = window(task, value, limits.registerWindowBytes)) {
        take(std::move(*range));
      }
    }
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i != crashed) {
      stackOf(threads[i], limits.otherStackBytes);
    }
  }

  Layout out;
  out.zeros(kHeaderSize);
  std::vector<std::pair<std::uint32_t, Location>> directory;
  auto begin = [&] {
    out.align(8);
    return out.size();
  };
  auto finish = [&](std::uint32_t type, std::uint32_t at) {
    directory.push_back({type, Location{out.size() - at, at}});
  };

  // Memory contents and contexts first, so that the lists can point at them.
  for (Range& range : ranges) {
    out.align(16);
    range.rva = out.size();
    out.append(range.bytes);
  }
  for (Thread& thread : threads) {
    out.align(16);
    thread.contextRva = out.size();
    putContext(out, thread);
  }

  std::uint32_t at = begin();
  out.put(static_cast<std::uint32_t>(threads.size()));
  for (const Thread& thread : threads) {
    out.put(thread.id);
    out.put(std::uint32_t{0});  // suspend count
    out.put(std::uint32_t{0});  // priority class
    out.put(std::uint32_t{0});  // priority
    out.put(reg(thread, "fs_base"));
    if (thread.stack) {
      const Range& range = ranges[*thread.stack];
      out.put(range.start);
      putLocation(out, {static_cast<std::uint32_t>(range.bytes.size()), range.rva});
    } else {
      out.put(std::uint64_t{0});
      putLocation(out, {});
    }
    putLocation(out, {static_cast<std::uint32_t>(kAmd64ContextSize), thread.contextRva});
  }
  finish(stream::kThreadList, at);

  // Names and CodeView records of the modules, then the list.
  std::vector<std::pair<std::uint32_t, Location>> moduleParts;
  for (const BinaryImageInfo& image : images) {
    const std::uint32_t name = putString(out, bounded(image.path, 4096));
    out.align(4);
    Location codeView{0, out.size()};
    if (!image.buildID.empty()) {
      out.put(kElfCodeViewSignature);
      const std::size_t length = std::min<std::size_t>(image.buildID.size(), 64);
      out.append(std::as_bytes(std::span(image.buildID.data(), length)));
      codeView.size = out.size() - codeView.rva;
    } else {
      codeView.rva = 0;
    }
    moduleParts.push_back({name, codeView});
  }
  at = begin();
  out.put(static_cast<std::uint32_t>(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    out.put(images[i].baseAddress);
    out.put(static_cast<std::uint32_t>(std::min<std::uint64_t>(images[i].size, 0xffffffff)));
    out.put(std::uint32_t{0});  // checksum
    out.put(std::uint32_t{0});  // time stamp
    out.put(moduleParts[i].first);
    out.zeros(52);  // no version resource
    putLocation(out, moduleParts[i].second);
    putLocation(out, {});
    out.put(std::uint64_t{0});
    out.put(std::uint64_t{0});
  }
  finish(stream::kModuleList, at);

  at = begin();
  out.put(static_cast<std::uint32_t>(ranges.size()));
  for (const Range& range : ranges) {
    out.put(range.start);
    putLocation(out, {static_cast<std::uint32_t>(range.bytes.size()), range.rva});
  }
  finish(stream::kMemoryList, at);

  if (hasCrashed) {
    // Linux's signal number as the code, its si_code as the flags, and the fault address
    // where the kernel gave one (else the program counter).
    std::uint32_t number = 0;
    std::uint32_t code = 0;
    std::uint64_t address = reg(threads[crashed], "rip");
    if (facts && facts->signal) {
      number = static_cast<std::uint32_t>(facts->signal->number);
      code = static_cast<std::uint32_t>(facts->signal->code);
      if (facts->signal->address) {
        address = *facts->signal->address;
      }
    }
    at = begin();
    out.put(threads[crashed].id);
    out.put(std::uint32_t{0});
    out.put(number);
    out.put(code);
    out.put(std::uint64_t{0});  // no nested record
    out.put(address);
    out.put(std::uint32_t{0});
    out.put(std::uint32_t{0});
    out.zeros(15 * 8);
    putLocation(out, {static_cast<std::uint32_t>(kAmd64ContextSize), threads[crashed].contextRva});
    finish(stream::kException, at);
  }

  std::string kernel = sources.kernelRelease.value_or("");
  if (sources.kernelVersion) {
    kernel += " " + *sources.kernelVersion;
  }
  kernel += " x86_64";
  const std::uint32_t kernelString = putString(out, bounded(kernel, 1024));
  std::array<std::uint32_t, 3> version{};
  if (sources.kernelRelease) {
    // "6.1.0-18-amd64" gives 6, 1 and 0.
    std::size_t part = 0;
    for (char c : *sources.kernelRelease) {
      if (c >= '0' && c <= '9') {
        version[part] = version[part] * 10 + static_cast<std::uint32_t>(c - '0');
      } else if (c == '.' && part < 2) {
        ++part;
      } else {
        break;
      }
    }
  }
  at = begin();
  out.put(kArchitectureAmd64);
  out.put(std::uint16_t{0});  // processor level
  out.put(std::uint16_t{0});  // processor revision
  out.put(static_cast<std::uint8_t>(std::min<std::uint32_t>(sources.cpuCount.value_or(0), 255)));
  out.put(std::uint8_t{0});  // product type
  out.put(version[0]);
  out.put(version[1]);
  out.put(version[2]);
  out.put(kPlatformLinux);
  out.put(kernelString);
  out.put(std::uint16_t{0});
  out.put(std::uint16_t{0});
  out.zeros(24);  // processor features
  finish(stream::kSystemInfo, at);

  at = begin();
  out.put(std::uint32_t{24});
  out.put(kMiscProcessId | (sources.startTime ? kMiscProcessTimes : 0));
  out.put(static_cast<std::uint32_t>(facts ? facts->pid : 0));
  out.put(sources.startTime.value_or(0));
  out.put(std::uint32_t{0});
  out.put(std::uint32_t{0});
  finish(stream::kMiscInfo, at);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> names;
  for (const Thread& thread : threads) {
    if (thread.name) {
      names.push_back({thread.id, putString(out, bounded(*thread.name, 64))});
    }
  }
  at = begin();
  out.put(static_cast<std::uint32_t>(names.size()));
  for (const auto& [id, rva] : names) {
    out.put(id);
    out.put(static_cast<std::uint64_t>(rva));
  }
  finish(stream::kThreadNameList, at);

  const std::array<std::pair<std::uint32_t, const std::optional<std::string>*>, 7> linux = {{
      {stream::kLinuxCpuInfo, &sources.cpuInfo},
      {stream::kLinuxProcStatus, &sources.status},
      {stream::kLinuxLsbRelease, &sources.osRelease},
      {stream::kLinuxCmdLine, &sources.commandLine},
      {stream::kLinuxEnviron, &sources.environment},
      {stream::kLinuxAuxv, &sources.auxv},
      {stream::kLinuxMaps, &sources.maps},
  }};
  for (const auto& [type, text] : linux) {
    if (*text) {
      at = begin();
      out.append(bounded(**text, limits.linuxStreamBytes));
      finish(type, at);
    }
  }

  if (linker) {
    std::vector<std::uint32_t> objectNames;
    for (const LinkMap& object : linker->objects) {
      objectNames.push_back(putString(out, bounded(object.name, 4096)));
    }
    out.align(8);
    const std::uint32_t map = out.size();
    for (std::size_t i = 0; i < linker->objects.size(); ++i) {
      out.put(linker->objects[i].address);
      out.put(objectNames[i]);
      out.put(std::uint32_t{0});
      out.put(linker->objects[i].dynamic);
    }
    at = begin();
    out.put(linker->version);
    out.put(linker->objects.empty() ? std::uint32_t{0} : map);
    out.put(static_cast<std::uint32_t>(linker->objects.size()));
    out.put(std::uint32_t{0});
    out.put(linker->brk);
    out.put(linker->base);
    out.put(linker->programDynamic);
    finish(stream::kLinuxDsoDebug, at);
  }

  if (!options.annotations.empty()) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (const auto& [key, value] : options.annotations) {
      if (entries.size() == limits.annotations) {
        break;
      }
      const std::uint32_t keyRva = putUtf8(out, bounded(key, limits.annotationBytes));
      entries.push_back({keyRva, putUtf8(out, bounded(value, limits.annotationBytes))});
    }
    out.align(4);
    const Location dictionary{static_cast<std::uint32_t>(4 + 8 * entries.size()), out.size()};
    out.put(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [key, value] : entries) {
      out.put(key);
      out.put(value);
    }
    const Location modules{4, out.size()};
    out.put(std::uint32_t{0});  // no per-module annotations
    at = begin();
    out.put(std::uint32_t{1});  // version
    out.zeros(32);              // report and client ids
    putLocation(out, dictionary);
    putLocation(out, modules);
    finish(stream::kAnnotations, at);
  }

  at = begin();
  for (const auto& [type, location] : directory) {
    out.put(type);
    putLocation(out, location);
  }
  out.patch(0, kSignature);
  out.patch(4, kVersion);
  out.patch(8, static_cast<std::uint32_t>(directory.size()));
  out.patch(12, at);
  out.patch(16, std::uint32_t{0});
  out.patch(20, options.timeStamp.value_or(static_cast<std::uint32_t>(std::time(nullptr))));
  out.patch(24, std::uint64_t{0});
  return out.take();
}

namespace {

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string text(limit, '\0');
  file.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

}  // namespace

Sources liveSources(std::int32_t pid, bool environment) {
  const std::size_t limit = Limits{}.linuxStreamBytes;
  Sources sources;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 0) {
    sources.cpuCount = static_cast<std::uint32_t>(cpus);
  }
  struct utsname names {};
  if (uname(&names) == 0) {
    sources.kernelRelease = names.release;
    sources.kernelVersion = names.version;
  }
  sources.cpuInfo = readFile("/proc/cpuinfo", limit);
  sources.osRelease = readFile("/etc/os-release", limit);
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  sources.status = readFile(proc + "status", limit);
  sources.commandLine = readFile(proc + "cmdline", limit);
  sources.auxv = readFile(proc + "auxv", limit);
  sources.maps = readFile(proc + "maps", limit);
  if (environment) {
    sources.environment = readFile(proc + "environ", limit);
  }
  // The start time: the boot time plus field 22 of stat, in clock ticks after boot.
  const auto stat = readFile(proc + "stat", 4096);
  const auto boot = readFile("/proc/stat", limit);
  if (stat && boot) {
    const auto close = stat->rfind(')');
    const auto btime = boot->find("\nbtime ");
    if (close != std::string::npos && btime != std::string::npos) {
      std::size_t field = 2;
      std::size_t at = close + 1;
      while (field < 22 && at < stat->size()) {
        at = stat->find(' ', at + 1);
        if (at == std::string::npos) {
          break;
        }
        ++field;
      }
      const long ticks = sysconf(_SC_CLK_TCK);
      if (at != std::string::npos && field == 22 && ticks > 0) {
        const unsigned long long started = std::strtoull(stat->c_str() + at + 1, nullptr, 10);
        const unsigned long long booted = std::strtoull(boot->c_str() + btime + 7, nullptr, 10);
        sources.startTime =
            static_cast<std::uint32_t>(booted + started / static_cast<unsigned long long>(ticks));
      }
    }
  }
  return sources;
}

bool writeMinidumpFile(const std::filesystem::path& path, const std::vector<std::byte>& bytes,
                       unsigned mode, std::string& why) {
  const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    why = temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      why = temporary.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  const bool synced = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    why = path.string() + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace talvenor::minidump
