#include <array>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>
#include <utility>

#include "minidump_contents.h"

// Laying a minidump out from its copied contents: the format's records, little-endian, each
// stream found through the directory at the end.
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
constexpr std::uint32_t kContextFloatingPoint = 8;
constexpr std::size_t kContextFloatSave = 0x100;
constexpr std::uint32_t kMemoryCommitted = 0x1000;
constexpr std::uint32_t kMemoryPrivate = 0x20000;
constexpr std::uint32_t kMemoryMapped = 0x40000;
constexpr std::uint32_t kMemoryImage = 0x1000000;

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
  void reserve(std::size_t count) { bytes_.reserve(count); }
  void append(std::span<const std::byte> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void append(std::string_view text) { append(std::as_bytes(std::span(text.data(), text.size()))); }
  std::byte& at(std::size_t offset) { return bytes_[offset]; }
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

// The format's protection of a region with the maps' permissions ("r-xp").
std::uint32_t protectionOf(const std::string& permissions) {
  const bool read = permissions.size() > 0 && permissions[0] == 'r';
  const bool write = permissions.size() > 1 && permissions[1] == 'w';
  const bool execute = permissions.size() > 2 && permissions[2] == 'x';
  if (execute) {
    return write ? 0x40 : read ? 0x20 : 0x10;  // PAGE_EXECUTE_READWRITE, _READ, PAGE_EXECUTE
  }
  return write ? 0x04 : read ? 0x02 : 0x01;  // PAGE_READWRITE, PAGE_READONLY, PAGE_NOACCESS
}

// A dictionary of strings: its entries' count, then each entry's key and value as UTF-8
// strings, at most `limits.annotations` of them, each cut to `limits.annotationBytes`.
Location putDictionary(Layout& out, const Annotations& annotations, const Limits& limits) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (const auto& [key, value] : annotations) {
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
  return dictionary;
}

// The AMD64 CONTEXT record, with the registers the thread has.
void putContext(Layout& out, const CopiedThread& thread) {
  const std::size_t start = out.size();
  out.zeros(kAmd64ContextSize);
  std::uint32_t flags = kContextAmd64 | kContextControl | kContextInteger | kContextSegments;
  if (thread.floatingPoint) {
    // The FXSAVE area as it is, and its MXCSR (at 24) also where the record keeps its own.
    flags |= kContextFloatingPoint;
    std::memcpy(&out.at(start + kContextFloatSave), thread.floatingPoint->data(),
                thread.floatingPoint->size());
    std::uint32_t mxcsr = 0;
    std::memcpy(&mxcsr, thread.floatingPoint->data() + 24, sizeof mxcsr);
    out.patch(start + 52, mxcsr);
  }
  out.patch(start + 48, flags);
  static constexpr std::array<std::pair<const char*, unsigned>, 6> kSegments = {
      {{"cs", 56}, {"ds", 58}, {"es", 60}, {"fs", 62}, {"gs", 64}, {"ss", 66}}};
  for (const auto& [name, offset] : kSegments) {
    out.patch(start + offset, static_cast<std::uint16_t>(registerOf(thread, name)));
  }
  out.patch(start + 68, static_cast<std::uint32_t>(registerOf(thread, "eflags")));
  static constexpr std::array<const char*, 17> kIntegers = {
      "rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi", "r8",
      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip"};
  for (std::size_t i = 0; i < kIntegers.size(); ++i) {
    out.patch(start + 120 + 8 * i, registerOf(thread, kIntegers[i]));
  }
}

}  // namespace

MinidumpCopy::MinidumpCopy(std::shared_ptr<const MinidumpContents> contents)
    : contents_(std::move(contents)) {}

std::vector<std::byte> MinidumpCopy::bytes() const {
  if (!contents_ || !contents_->fits) {
    return {};
  }
  const MinidumpContents& copy = *contents_;
  const Options& options = copy.options;
  const Limits& limits = options.limits;
  // Room for the memory and the contexts, which are most of the file, and some for the rest:
  // the bytes are laid out without being moved again and again.
  Layout out;
  std::size_t memoryBytes = 0;
  for (const MemoryRange& range : copy.ranges) {
    memoryBytes += range.bytes.size() + 16;
  }
  out.reserve(memoryBytes + copy.threads.size() * (kAmd64ContextSize + 16) + (256 << 10));
  out.zeros(kHeaderSize);
  std::vector<std::pair<std::uint32_t, Location>> directory;
  auto begin = [&] {
    out.align(8);
    return out.size();
  };
  auto finish = [&](std::uint32_t type, std::uint32_t at) {
    directory.push_back({type, Location{out.size() - at, at}});
  };

  const std::vector<CopiedThread>& threads = copy.threads;
  const std::vector<BinaryImageInfo>& images = copy.images;
  const std::optional<ProcessFacts>& facts = copy.facts;
  const MachineFacts& machine = options.machine;
  const ProcessFiles& files = copy.files;
  const std::size_t crashed = options.crashedThread;

  // Memory contents and contexts first, so that the lists can point at them.
  std::vector<std::uint32_t> rangeRvas;
  for (const MemoryRange& range : copy.ranges) {
    out.align(16);
    rangeRvas.push_back(out.size());
    out.append(range.bytes);
  }
  std::vector<std::uint32_t> contextRvas;
  for (const CopiedThread& thread : threads) {
    out.align(16);
    contextRvas.push_back(out.size());
    putContext(out, thread);
  }

  std::uint32_t at = begin();
  out.put(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const CopiedThread& thread = threads[i];
    out.put(thread.id);
    out.put(std::uint32_t{0});  // suspend count
    out.put(std::uint32_t{0});  // priority class
    out.put(std::uint32_t{0});  // priority
    out.put(registerOf(thread, "fs_base"));
    if (thread.stack) {
      const MemoryRange& range = copy.ranges[*thread.stack];
      out.put(range.start);
      putLocation(out, {static_cast<std::uint32_t>(range.bytes.size()), rangeRvas[*thread.stack]});
    } else {
      out.put(std::uint64_t{0});
      putLocation(out, {});
    }
    putLocation(out, {static_cast<std::uint32_t>(kAmd64ContextSize), contextRvas[i]});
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
  out.put(static_cast<std::uint32_t>(copy.ranges.size()));
  for (std::size_t i = 0; i < copy.ranges.size(); ++i) {
    out.put(copy.ranges[i].start);
    putLocation(out, {static_cast<std::uint32_t>(copy.ranges[i].bytes.size()), rangeRvas[i]});
  }
  finish(stream::kMemoryList, at);

  // Every region of the maps, with its protection and kind, so that a reader can tell what
  // an address held though its bytes are not in the file.
  if (!copy.regions.empty()) {
    at = begin();
    out.put(std::uint32_t{16});
    out.put(static_cast<std::uint32_t>(kMemoryInfoSize));
    out.put(static_cast<std::uint64_t>(copy.regions.size()));
    for (const MappedRegion& region : copy.regions) {
      const std::uint32_t protection = protectionOf(region.permissions);
      out.put(region.start);
      out.put(region.start);  // allocation base
      out.put(protection);
      out.put(std::uint32_t{0});
      out.put(region.end - region.start);
      out.put(kMemoryCommitted);
      out.put(protection);
      out.put(region.file ? (region.permissions.find('x') != std::string::npos ? kMemoryImage
                                                                               : kMemoryMapped)
                          : kMemoryPrivate);
      out.put(std::uint32_t{0});
    }
    finish(stream::kMemoryInfoList, at);
  }

  if (copy.hasCrashed()) {
    // Linux's signal number as the code, its si_code as the flags, and the fault address
    // where the kernel gave one (else the program counter).
    std::uint32_t number = 0;
    std::uint32_t code = 0;
    std::uint64_t address = registerOf(threads[crashed], "rip");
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
    putLocation(out, {static_cast<std::uint32_t>(kAmd64ContextSize), contextRvas[crashed]});
    finish(stream::kException, at);
  }

  std::string kernel = machine.kernelRelease.value_or("");
  if (machine.kernelVersion) {
    kernel += " " + *machine.kernelVersion;
  }
  kernel += " x86_64";
  const std::uint32_t kernelString = putString(out, bounded(kernel, 1024));
  std::array<std::uint32_t, 3> version{};
  if (machine.kernelRelease) {
    // "6.1.0-18-amd64" gives 6, 1 and 0.
    std::size_t part = 0;
    for (char c : *machine.kernelRelease) {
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
  out.put(static_cast<std::uint8_t>(std::min<std::uint32_t>(machine.cpuCount.value_or(0), 255)));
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
  out.put(kMiscProcessId | (files.startTime ? kMiscProcessTimes : 0));
  out.put(static_cast<std::uint32_t>(facts ? facts->pid : 0));
  out.put(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(files.startTime.value_or(0), 0xffffffff)));
  out.put(std::uint32_t{0});
  out.put(std::uint32_t{0});
  finish(stream::kMiscInfo, at);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> names;
  for (const CopiedThread& thread : threads) {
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
      {stream::kLinuxCpuInfo, &machine.cpuInfo},
      {stream::kLinuxProcStatus, &files.status},
      {stream::kLinuxLsbRelease, &machine.osRelease},
      {stream::kLinuxCmdLine, &files.commandLine},
      {stream::kLinuxEnviron, &files.environment},
      {stream::kLinuxAuxv, &files.auxv},
      {stream::kLinuxMaps, &files.maps},
  }};
  for (const auto& [type, text] : linux) {
    if (*text) {
      at = begin();
      out.append(bounded(**text, limits.linuxStreamBytes));
      finish(type, at);
    }
  }

  if (const std::optional<DynamicLinker>& linker = copy.linker) {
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

  // The annotations: the process's dictionary, then one for each module that has some, linked
  // to the module by its position in the module list.
  if (!options.annotations.empty() || !options.moduleAnnotations.empty()) {
    const Location dictionary = putDictionary(out, options.annotations, limits);
    std::vector<std::pair<std::uint32_t, Location>> links;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto found = options.moduleAnnotations.find(images[i].path);
      if (found == options.moduleAnnotations.end() || found->second.empty()) {
        continue;
      }
      const Location simple = putDictionary(out, found->second, limits);
      out.align(4);
      const Location module{4 + 3 * 8, out.size()};
      out.put(std::uint32_t{1});  // version
      putLocation(out, {});       // no list annotations
      putLocation(out, simple);
      putLocation(out, {});  // no annotation objects
      links.push_back({static_cast<std::uint32_t>(i), module});
    }
    out.align(4);
    const Location modules{static_cast<std::uint32_t>(4 + 12 * links.size()), out.size()};
    out.put(static_cast<std::uint32_t>(links.size()));
    for (const auto& [index, location] : links) {
      out.put(index);
      putLocation(out, location);
    }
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

}  // namespace talvenor::minidump
