#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "minidump_contents.h"
#include "talvenor/inspection/thread_identity.h"
#include "talvenor/mach/mach.h"

// Copying a minidump's contents out of a crashed process: every read goes through the
// corpse port, is bounded, and leaves out what cannot be read.
namespace talvenor::minidump {
namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kRedZone = 128;
constexpr std::uint64_t kAuxvRandom = 25;  // AT_RANDOM
constexpr std::uint64_t kAuxvExecFn = 31;  // AT_EXECFN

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

// The readable bytes from `start` up, at most `limit` of them: in one read where all of
// them are readable, else a page at a time, so that an unmapped page ends the range rather
// than losing all of it.
std::vector<std::byte> readUp(mach::mach_port_t task, std::uint64_t start, std::size_t limit) {
  std::vector<std::byte> bytes(limit);
  if (limit > 0 && start + limit > start && readMemory(task, start, bytes.data(), limit)) {
    return bytes;
  }
  bytes.clear();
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

std::vector<CopiedThread> listThreads(const CrashedProcess& process, std::size_t limit) {
  const mach::mach_port_t task = process.corpsePort();
  mach::thread_act_array_t list = nullptr;
  mach::mach_msg_type_number_t count = 0;
  if (mach::task_threads(task, &list, &count) != mach::KERN_SUCCESS || list == nullptr) {
    return {};
  }
  std::vector<CopiedThread> threads;
  const std::size_t taken = std::min<std::size_t>(count, limit);
  threads.reserve(taken);
  for (std::size_t index = 0; index < taken; ++index) {
    CopiedThread thread;
    const ThreadIdentity identity = threadIdentity(list[index]);
    thread.id = static_cast<std::uint32_t>(identity.id.value_or(0));
    thread.name = identity.name;
    thread.registers = registersOf(process, list[index], index);
    thread.floatingPoint = process.floatingPointState(index);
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

// A window around `value` where it points into readable memory: the bytes on each side
// that are readable within the value's own page and its neighbours.
std::optional<MemoryRange> window(mach::mach_port_t task, std::uint64_t value, std::size_t side) {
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
  MemoryRange range{from, readUp(task, from, static_cast<std::size_t>(value - from + side))};
  if (range.bytes.empty()) {
    return std::nullopt;
  }
  return range;
}

// The value of the first entry of type `wanted` in the auxiliary vector.
std::optional<std::uint64_t> auxvValue(const std::optional<std::string>& auxv,
                                       std::uint64_t wanted) {
  if (!auxv) {
    return std::nullopt;
  }
  for (std::size_t at = 0; at + 16 <= auxv->size(); at += 16) {
    std::uint64_t type = 0;
    std::uint64_t value = 0;
    std::memcpy(&type, auxv->data() + at, sizeof type);
    std::memcpy(&value, auxv->data() + at + 8, sizeof value);
    if (type == wanted) {
      return value;
    }
    if (type == 0) {
      break;
    }
  }
  return std::nullopt;
}
// Where the strings at the top of the main thread's stack begin (the program's arguments and
// environment, and the random bytes the kernel placed below them): the address AT_RANDOM
// gives in the auxiliary vector.
std::optional<std::uint64_t> stackStringsStart(const std::optional<std::string>& auxv) {
  return auxvValue(auxv, kAuxvRandom);
}
// Where they end: a page past the executable's path AT_EXECFN gives, the highest of them;
// the top of the address space when the vector does not say.
std::uint64_t stackStringsEnd(const std::optional<std::string>& auxv) {
  const auto path = auxvValue(auxv, kAuxvExecFn);
  return path && *path < UINT64_MAX - kPageSize ? *path + kPageSize : UINT64_MAX;
}

template <typename T>
std::optional<T> readValue(mach::mach_port_t task, std::uint64_t address) {
  T value{};
  if (!readMemory(task, address, reinterpret_cast<std::byte*>(&value), sizeof value)) {
    return std::nullopt;
  }
  return value;
}

// The dynamic linker's list, found through the DT_DEBUG entry of the dynamic section of the
// image that has an interpreter (the program).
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

// What a dictionary of annotations takes in the file, its entries cut as the layout cuts them.
std::size_t annotationsSize(const Annotations& annotations, const Limits& limits) {
  std::size_t size = 16;
  std::size_t count = 0;
  for (const auto& [key, value] : annotations) {
    if (count++ == limits.annotations) {
      break;
    }
    size += std::min(key.size(), limits.annotationBytes) +
            std::min(value.size(), limits.annotationBytes) + 24;
  }
  return size;
}

}  // namespace

std::vector<MappedRegion> mappedRegions(std::string_view maps, std::size_t limit) {
  std::vector<MappedRegion> regions;
  while (!maps.empty() && regions.size() < limit) {
    const std::size_t newline = maps.find('\n');
    const std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
    // "start-end perms offset dev inode [path]"
    MappedRegion region;
    const char* at = line.data();
    const char* const end = line.data() + line.size();
    auto hex = [&](std::uint64_t& value, char stop) {
      const auto [next, error] = std::from_chars(at, end, value, 16);
      if (error != std::errc() || next == end || *next != stop) {
        return false;
      }
      at = next + 1;
      return true;
    };
    if (!hex(region.start, '-') || !hex(region.end, ' ') || region.end <= region.start ||
        end - at < 4) {
      continue;
    }
    region.permissions.assign(at, 4);
    // The path is what follows the fifth field, after its padding.
    std::string_view rest(at, static_cast<std::size_t>(end - at));
    for (int field = 0; field < 4 && !rest.empty(); ++field) {
      rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
    }
    region.file = !rest.empty() && rest.front() != '[';
    regions.push_back(std::move(region));
  }
  return regions;
}

std::uint64_t registerOf(const CopiedThread& thread, const char* name) {
  const auto found = thread.registers.find(name);
  return found == thread.registers.end() ? 0 : found->second;
}

std::string bounded(const std::string& text, std::size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit);
}

MinidumpCopy copyMinidump(const CrashedProcess& process, const Options& options) {
  auto contents = std::make_shared<MinidumpContents>();
  MinidumpContents& copy = *contents;
  copy.options = options;
  const Limits& limits = options.limits;
  const mach::mach_port_t task = process.corpsePort();
  copy.threads = listThreads(process, limits.threads);
  copy.images = process.binaryImages();
  if (copy.images.size() > limits.modules) {
    copy.images.resize(limits.modules);
  }
  copy.facts = process.processFacts();
  copy.files = process.processFiles(options.environment);
  if (!options.environment) {
    copy.files.environment.reset();
  }
  copy.linker = dynamicLinker(task, copy.images, limits.modules);
  const std::size_t crashed = options.crashedThread;

  // What the file holds besides memory, generously: the fixed records, the strings, the
  // Linux streams and the annotations. Memory has what is left of the file limit.
  std::size_t fixed =
      4096 + copy.threads.size() * (kThreadRecordSize + kAmd64ContextSize + 12 + 64 * 2 + 8) +
      copy.images.size() * (kModuleRecordSize + 8);
  for (const BinaryImageInfo& image : copy.images) {
    fixed += std::min<std::size_t>(image.path.size(), 4096) * 2 + 16 +
             std::min<std::size_t>(image.buildID.size(), 64) + 8;
  }
  const MachineFacts& machine = options.machine;
  const ProcessFiles& files = copy.files;
  for (const auto* text : {&machine.cpuInfo, &machine.osRelease, &files.status, &files.commandLine,
                           &files.environment, &files.auxv, &files.maps}) {
    fixed += *text ? std::min(limits.linuxStreamBytes, (*text)->size()) + 8 : 0;
  }
  if (files.maps) {
    copy.regions = mappedRegions(*files.maps, kMaxRegions);
    fixed += 16 + copy.regions.size() * kMemoryInfoSize;
  }
  fixed += annotationsSize(options.annotations, limits);
  for (const auto& [path, annotations] : options.moduleAnnotations) {
    fixed += annotationsSize(annotations, limits) + 48;
  }
  if (copy.linker) {
    fixed += 64;
    for (const LinkMap& object : copy.linker->objects) {
      fixed += object.name.size() * 2 + 8 + 24;
    }
  }
  if (fixed > limits.fileBytes) {
    copy.fits = false;
    return MinidumpCopy(std::move(contents));
  }
  std::size_t memoryBudget = limits.fileBytes - fixed;

  // Memory, in the order it gives way: the crashed thread's stack, its register windows,
  // then the other threads' stacks.
  // Stacks go into the ranges as they are taken; the register windows wait beside them and
  // join them at the end, but where a stack holds their bytes already.
  std::vector<MemoryRange> windows;
  auto afford = [&](std::size_t bytes) {
    // Its bytes, their descriptor, and the padding that aligns them.
    const std::size_t cost = bytes + kMemoryDescriptorSize + 16;
    if (bytes == 0 || cost > memoryBudget) {
      return false;
    }
    memoryBudget -= cost;
    return true;
  };
  // The end of the region that holds `address`, where the maps tell it.
  // (Sorted once, as a foreign maps text need not be: each thread's look-up is a search.)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(copy.regions.size());
  for (const MappedRegion& region : copy.regions) {
    spans.emplace_back(region.start, region.end);
  }
  std::sort(spans.begin(), spans.end());
  auto regionEnd = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
    auto after =
        std::upper_bound(spans.begin(), spans.end(), address,
                         [](std::uint64_t value, const auto& span) { return value < span.first; });
    if (after == spans.begin() || address >= std::prev(after)->second) {
      return std::nullopt;
    }
    return std::prev(after)->second;
  };
  const std::optional<std::uint64_t> strings = stackStringsStart(files.auxv);
  const std::uint64_t stringsEnd = stackStringsEnd(files.auxv);
  auto stackOf = [&](CopiedThread& thread, std::size_t limit) {
    const std::uint64_t sp = registerOf(thread, "rsp");
    if (sp <= kRedZone || sp > (std::uint64_t{1} << 47)) {
      return;
    }
    // From the red zone below the stack pointer; from the stack pointer where the red zone
    // lies on an unreadable page; from the page above where the stack pointer itself does,
    // as after a stack overflow into the guard page. Memory further off is no stack of the
    // thread's: a stack pointer into unreadable memory leaves the thread without one.
    std::uint64_t from = sp - kRedZone;
    std::byte probe{};
    if (!readMemory(task, from, &probe, 1)) {
      from = sp;
      if (!readMemory(task, from, &probe, 1)) {
        from = (sp / kPageSize + 1) * kPageSize;
        if (!readMemory(task, from, &probe, 1)) {
          return;
        }
      }
    }
    // At most the cap from the red zone up, within the region that holds it, below any
    // stack taken before (two threads' stacks never share bytes), and, for the main thread,
    // below the argument and environment strings unless the environment is asked for.
    std::uint64_t end = sp - kRedZone + limit;
    if (const auto top = regionEnd(from)) {
      end = std::min(end, *top);
    }
    if (strings && !options.environment && *strings > from) {
      end = std::min(end, *strings);
    }
    for (const MemoryRange& other : copy.ranges) {
      if (other.overlaps(from, from + 1)) {
        return;
      }
      if (other.start > from) {
        end = std::min(end, other.start);
      }
    }
    if (end <= from) {
      return;
    }
    // What the file has room for, when less: the crashed thread's stack is cut rather than
    // left out.
    const std::size_t room =
        memoryBudget > kMemoryDescriptorSize + 16 ? memoryBudget - kMemoryDescriptorSize - 16 : 0;
    MemoryRange range{from, readUp(task, from, std::min<std::size_t>(end - from, room))};
    if (afford(range.bytes.size())) {
      copy.ranges.push_back(std::move(range));
      thread.stack = copy.ranges.size() - 1;
    }
  };
  if (copy.hasCrashed()) {
    CopiedThread& thread = copy.threads[crashed];
    stackOf(thread, limits.crashedStackBytes);
    for (const auto& [name, value] : thread.registers) {
      if (name == "eflags") {
        continue;
      }
      if (memoryBudget < 2 * limits.registerWindowBytes + kMemoryDescriptorSize) {
        break;
      }
      // A window into the strings at the top of the main thread's stack is left out as
      // its stack is cut below them, unless the environment is asked for.
      auto range = window(task, value, limits.registerWindowBytes);
      if (!range || (strings && !options.environment && range->overlaps(*strings, stringsEnd))) {
        continue;
      }
      const std::uint64_t end = range->start + range->bytes.size();
      const auto overlapping = [&](const MemoryRange& other) {
        return other.overlaps(range->start, end);
      };
      if (std::none_of(copy.ranges.begin(), copy.ranges.end(), overlapping) &&
          std::none_of(windows.begin(), windows.end(), overlapping) &&
          afford(range->bytes.size())) {
        windows.push_back(std::move(*range));
      }
    }
  }
  for (std::size_t i = 0; i < copy.threads.size(); ++i) {
    if (i != crashed) {
      stackOf(copy.threads[i], limits.otherStackBytes);
    }
  }
  for (MemoryRange& range : windows) {
    const std::uint64_t end = range.start + range.bytes.size();
    if (std::none_of(copy.ranges.begin(), copy.ranges.end(),
                     [&](const MemoryRange& other) { return other.overlaps(range.start, end); })) {
      copy.ranges.push_back(std::move(range));
    }
  }
  return MinidumpCopy(std::move(contents));
}

std::vector<std::byte> writeMinidump(const CrashedProcess& process, const Options& options) {
  return copyMinidump(process, options).bytes();
}

}  // namespace talvenor::minidump
