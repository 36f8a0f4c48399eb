// Writes the corpse of the demo application crashing: what the platform would hand the
// extension had Demo.app crashed on an arm64 Mac.
//
//   talvenor-make-demo-corpse DEMO_APP SYSTEM_LIBRARY OUTPUT_DIR
//
// OUTPUT_DIR receives corpse.json and, under root/, the files of the crashed process's
// file system: the bundle at /Applications/Demo.app and the system library at
// /usr/lib/system/libsystem_kernel.dylib. The path of corpse.json is printed.
//
// The crashed process, as the files and the demo's source make it:
//   - images: Demo at its link address plus a slide, the system library where the
//     shared libraries lie, and the dynamic loader, which holds no frame;
//   - the main thread faulted storing into a document that was never opened; its stack
//     holds real frame records whose return addresses follow the calls in the demo's
//     code (found by decoding its instructions), innermost function a leaf without a
//     frame record, as the compiler laid it out;
//   - two idle threads waiting in the system library;
//   - the breadcrumbs buffer as the demo leaves it (the same recorder calls, replayed in
//     this process) and the crash-information record with its message pointer slid, as
//     the loader would have fixed it up.
// Symbolication is left to the image files (and Demo.dSYM beside the executable).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "demo_app.h"
#include "talvenor/crumbs_layout.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/uuid.h"

namespace {

namespace fs = std::filesystem;

// Where the crashed process had things.
constexpr std::uint64_t kDemoSlide = 0x4000;
constexpr std::uint64_t kSystemLibraryBase = 0x18D4A0000;
constexpr std::uint64_t kLoaderBase = 0x1000A0000;
constexpr std::uint64_t kLoaderSize = 0x5C000;
constexpr std::uint64_t kMainStackTop = 0x16FDFF000;
constexpr std::uint64_t kWorkerStackTop = 0x170003000;
constexpr std::uint64_t kEventsStackTop = 0x17008F000;
constexpr const char* kDemoPath = "/Applications/Demo.app";
constexpr const char* kSystemLibraryPath = "/usr/lib/system/libsystem_kernel.dylib";

// A data abort from a lower exception level: a write (WnR) that found no translation at
// level 2.
constexpr std::uint64_t kWriteTranslationFaultSyndrome = 0x92000046;
constexpr std::int32_t kBadAccess = 1;                 // EXC_BAD_ACCESS
constexpr std::uint64_t kInvalidAddress = 1;           // KERN_INVALID_ADDRESS
constexpr std::uint32_t kSupervisorCall = 0xD4001001;  // svc #0x80

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> readWholeFile(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) {
    throw Failure("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// A Mach-O file as far as placing it in the corpse needs: segments, sections, the
// functions of its symbol table and its UUID. Every read is checked against the file.
class MachOFile {
 public:
  struct Segment {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileSize = 0;
  };
  struct Section {
    std::string segment;
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
  };
  struct Function {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  explicit MachOFile(fs::path path) : path_(std::move(path)), bytes_(readWholeFile(path_)) {
    constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
    constexpr std::uint32_t kSegment64 = 0x19;
    constexpr std::uint32_t kSymbolTable = 0x2;
    constexpr std::uint32_t kUUID = 0x1B;
    if (u32(0) != kMagic64) {
      fail("is not a 64-bit Mach-O file");
    }
    const std::uint32_t count = u32(16);
    std::uint64_t offset = 32;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> symbols;  // offset, count
    std::uint32_t stringsOffset = 0;
    std::uint32_t stringsSize = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
      const std::uint32_t kind = u32(offset);
      const std::uint32_t size = u32(offset + 4);
      if (size < 8) {
        fail("has a load command smaller than its header");
      }
      if (kind == kSegment64) {
        segments_.push_back({text(offset + 8, 16), u64(offset + 24), u64(offset + 32),
                             u64(offset + 40), u64(offset + 48)});
        const std::uint32_t sectionCount = u32(offset + 64);
        for (std::uint32_t s = 0; s < sectionCount; ++s) {
          const std::uint64_t at = offset + 72 + std::uint64_t{s} * 80;
          sections_.push_back({text(at + 16, 16), text(at, 16), u64(at + 32), u64(at + 40)});
        }
      } else if (kind == kSymbolTable) {
        symbols = {u32(offset + 8), u32(offset + 12)};
        stringsOffset = u32(offset + 16);
        stringsSize = u32(offset + 20);
      } else if (kind == kUUID) {
        talvenor::UUID id;
        for (std::size_t i = 0; i < id.bytes.size(); ++i) {
          id.bytes[i] = byte(offset + 8 + i);
        }
        uuid_ = id;
      }
      offset += size;
    }
    if (symbols) {
      readFunctions(symbols->first, symbols->second, stringsOffset, stringsSize);
    }
  }

  const fs::path& path() const { return path_; }
  const std::optional<talvenor::UUID>& uuid() const { return uuid_; }

  const Segment& segment(std::string_view name) const {
    for (const Segment& segment : segments_) {
      if (segment.name == name) {
        return segment;
      }
    }
    fail("has no segment " + std::string(name));
  }

  const Section& section(std::string_view segment, std::string_view name) const {
    for (const Section& section : sections_) {
      if (section.segment == segment && section.name == name) {
        return section;
      }
    }
    fail("has no section " + std::string(segment) + "," + std::string(name));
  }

  // The span of memory the image takes, from __TEXT to the end of its last segment.
  std::uint64_t imageSize() const {
    const std::uint64_t start = segment("__TEXT").address;
    std::uint64_t end = start;
    for (const Segment& segment : segments_) {
      if (segment.name != "__PAGEZERO") {
        end = std::max(end, checkedAdd(segment.address, segment.size));
      }
    }
    return end - start;
  }

  const Function& function(const std::string& name) const {
    const auto found = functions_.find(name);
    if (found == functions_.end()) {
      fail("has no function " + name);
    }
    return found->second;
  }

  // The bytes at a link-time address, as the file holds them.
  std::vector<std::uint8_t> bytesAt(std::uint64_t address, std::uint64_t size) const {
    for (const Segment& segment : segments_) {
      if (address >= segment.address && address - segment.address <= segment.fileSize &&
          size <= segment.fileSize - (address - segment.address)) {
        const std::uint64_t offset = segment.fileOffset + (address - segment.address);
        check(offset, size);
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
      }
    }
    fail("holds no file bytes at " + std::to_string(address));
  }

  std::uint32_t instruction(std::uint64_t address) const {
    const auto word = bytesAt(address, 4);
    return static_cast<std::uint32_t>(word[0] | (word[1] << 8) | (word[2] << 16)) |
           (std::uint32_t{word[3]} << 24);
  }

  // The address just after the first `bl` from `caller` to `callee`: the return address
  // a frame of `caller` holds while `callee` runs.
  std::uint64_t returnAddress(const std::string& caller, const std::string& callee) const {
    const Function& from = function(caller);
    const std::uint64_t target = function(callee).start;
    for (std::uint64_t at = from.start; at + 4 <= from.end; at += 4) {
      const std::uint32_t word = instruction(at);
      if ((word & 0xFC000000) != 0x94000000) {
        continue;
      }
      // imm26, in instructions, signed.
      const auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(word << 6) >> 6) * 4;
      if (at + static_cast<std::uint64_t>(offset) == target) {
        return at + 4;
      }
    }
    fail(": " + caller + " does not call " + callee);
  }

  // The first load or store of `name` that does not address the stack: where a bad
  // pointer it was given faults.
  std::uint64_t firstMemoryAccess(const std::string& name) const {
    const Function& code = function(name);
    for (std::uint64_t at = code.start; at + 4 <= code.end; at += 4) {
      const std::uint32_t word = instruction(at);
      const bool loadOrStore = (word & 0x0A000000) == 0x08000000;
      const bool stackBased = ((word >> 5) & 0x1F) == 31;
      if (loadOrStore && !stackBased) {
        return at;
      }
    }
    fail(": " + name + " accesses no memory");
  }

  // Where a thread waiting in the kernel in `name` stands: just after its supervisor call.
  std::uint64_t afterSupervisorCall(const std::string& name) const {
    const Function& code = function(name);
    for (std::uint64_t at = code.start; at + 4 <= code.end; at += 4) {
      if (instruction(at) == kSupervisorCall) {
        return at + 4;
      }
    }
    fail(": " + name + " makes no supervisor call");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Failure(path_.string() + " " + what);
  }

  static std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    if (b > UINT64_MAX - a) {
      throw Failure("an address overflows");
    }
    return a + b;
  }

  void check(std::uint64_t offset, std::uint64_t size) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      fail("is truncated");
    }
  }
  std::uint8_t byte(std::uint64_t offset) const {
    check(offset, 1);
    return bytes_[offset];
  }
  std::uint64_t little(std::uint64_t offset, std::size_t width) const {
    check(offset, width);
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
      value = (value << 8) | bytes_[offset + i];
    }
    return value;
  }
  std::uint32_t u32(std::uint64_t offset) const {
    return static_cast<std::uint32_t>(little(offset, 4));
  }
  std::uint64_t u64(std::uint64_t offset) const { return little(offset, 8); }
  std::string text(std::uint64_t offset, std::size_t width) const {
    check(offset, width);
    std::string value(reinterpret_cast<const char*>(bytes_.data() + offset), width);
    return value.substr(0, value.find('\0'));
  }

  // Functions are the defined symbols of __TEXT,__text; each ends where the next
  // begins, the last at the end of the section.
  void readFunctions(std::uint32_t symbolsOffset, std::uint32_t count, std::uint32_t stringsOffset,
                     std::uint32_t stringsSize) {
    constexpr std::uint8_t kStab = 0xE0;
    constexpr std::uint8_t kTypeMask = 0x0E;
    constexpr std::uint8_t kDefinedInSection = 0x0E;
    std::size_t textSection = 0;  // 1-based, as symbols number sections
    for (std::size_t index = 0; index < sections_.size(); ++index) {
      if (sections_[index].segment == "__TEXT" && sections_[index].name == "__text") {
        textSection = index + 1;
      }
    }
    if (textSection == 0) {
      return;
    }
    std::map<std::uint64_t, std::string> starts;
    for (std::uint32_t index = 0; index < count; ++index) {
      const std::uint64_t at = symbolsOffset + std::uint64_t{index} * 16;
      const std::uint32_t nameOffset = u32(at);
      const std::uint8_t type = byte(at + 4);
      const std::uint8_t sectionNumber = byte(at + 5);
      if ((type & kStab) != 0 || (type & kTypeMask) != kDefinedInSection ||
          sectionNumber != textSection || nameOffset >= stringsSize) {
        continue;
      }
      const std::uint64_t nameAt = std::uint64_t{stringsOffset} + nameOffset;
      const std::string name = text(nameAt, std::min<std::size_t>(stringsSize - nameOffset, 1024));
      starts.emplace(u64(at + 8), name.starts_with('_') ? name.substr(1) : name);
    }
    const Section& code = sections_[textSection - 1];
    const std::uint64_t sectionEnd = checkedAdd(code.address, code.size);
    for (auto it = starts.begin(); it != starts.end(); ++it) {
      const auto next = std::next(it);
      functions_[it->second] = {it->first, next == starts.end() ? sectionEnd : next->first};
    }
  }

  fs::path path_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::map<std::string, Function> functions_;
  std::optional<talvenor::UUID> uuid_;
};

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) {
      out += kAlphabet[(group >> shift) & 0x3F];
    }
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A thread's stack as the corpse stores it: zeros from the lowest address taken to the
// top, with 16-byte frame records placed in it.
class Stack {
 public:
  explicit Stack(std::uint64_t top) : top_(top), bottom_(top) {}

  // Pushes a frame of `size` bytes whose record holds the caller's frame pointer and the
  // return address; returns the frame pointer.
  std::uint64_t pushFrame(std::uint64_t size, std::uint64_t callerFrame,
                          std::uint64_t returnAddress) {
    bottom_ -= size;
    records_[bottom_] = {callerFrame, returnAddress};
    return bottom_;
  }
  // Reserves locals below the last frame; returns the stack pointer.
  std::uint64_t reserve(std::uint64_t size) {
    bottom_ -= size;
    return bottom_;
  }

  std::uint64_t bottom() const { return bottom_; }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(top_ - bottom_, 0);
    for (const auto& [address, record] : records_) {
      const std::size_t at = address - bottom_;
      for (std::size_t i = 0; i < 8; ++i) {
        out[at + i] = static_cast<std::uint8_t>(record.first >> (8 * i));
        out[at + 8 + i] = static_cast<std::uint8_t>(record.second >> (8 * i));
      }
    }
    return out;
  }

 private:
  std::uint64_t top_;
  std::uint64_t bottom_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> records_;
};

struct ThreadState {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t pc = 0;
  std::uint64_t lr = 0;
  std::uint64_t fp = 0;
  std::uint64_t sp = 0;
  bool faulted = false;
};

void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string writeCorpse(const fs::path& app, const fs::path& systemLibrary,
                        const fs::path& output) {
  const auto bundle = talvenor::Bundle::open(app);
  const auto info = bundle ? bundle->infoDictionary() : std::nullopt;
  const auto executableName =
      info ? talvenor::textEntry(*info, "CFBundleExecutable") : std::nullopt;
  if (!executableName) {
    throw Failure(app.string() + " is not an application bundle with a CFBundleExecutable");
  }
  const MachOFile demo(app / "Contents" / "MacOS" / *executableName);
  const MachOFile kernel(systemLibrary);

  const std::uint64_t demoBase = demo.segment("__TEXT").address + kDemoSlide;
  const std::uint64_t kernelSlide = kSystemLibraryBase - kernel.segment("__TEXT").address;
  const auto inDemo = [&](std::uint64_t linked) { return linked + kDemoSlide; };
  const auto inKernel = [&](std::uint64_t linked) { return linked + kernelSlide; };

  // The main thread: main -> open_library -> save_document -> store_checksum, which
  // faults. store_checksum is a leaf: no frame record of its own, its caller's return
  // address still in the link register.
  Stack mainStack(kMainStackTop);
  const std::uint64_t mainFrame = mainStack.pushFrame(0x20, 0, 0);
  const std::uint64_t openFrame =
      mainStack.pushFrame(0x20, mainFrame, inDemo(demo.returnAddress("main", "open_library")));
  const std::uint64_t saveFrame = mainStack.pushFrame(
      0x30, openFrame, inDemo(demo.returnAddress("open_library", "save_document")));
  const ThreadState mainThread{0x1F03,
                               "main",
                               inDemo(demo.firstMemoryAccess("store_checksum")),
                               inDemo(demo.returnAddress("save_document", "store_checksum")),
                               saveFrame,
                               mainStack.reserve(0x10),
                               true};

  // A work-queue thread parked in the kernel.
  Stack workerStack(kWorkerStackTop);
  const std::uint64_t workerFrame = workerStack.pushFrame(0x10, 0, 0);
  const ThreadState workerThread{
      0x1F2A,
      "org.talvenor.demo.worker",
      inKernel(kernel.afterSupervisorCall("workq_kernreturn")),
      inKernel(kernel.returnAddress("start_wqthread", "workq_kernreturn")),
      workerFrame,
      workerStack.reserve(0x20),
      false};

  // A thread waiting for a message: thread_start -> mach_msg -> mach_msg2_trap.
  Stack eventsStack(kEventsStackTop);
  const std::uint64_t startFrame = eventsStack.pushFrame(0x10, 0, 0);
  const std::uint64_t messageFrame = eventsStack.pushFrame(
      0x20, startFrame, inKernel(kernel.returnAddress("thread_start", "mach_msg")));
  const ThreadState eventsThread{0x1F2B,
                                 "org.talvenor.demo.events",
                                 inKernel(kernel.afterSupervisorCall("mach_msg2_trap")),
                                 inKernel(kernel.returnAddress("mach_msg", "mach_msg2_trap")),
                                 messageFrame,
                                 eventsStack.reserve(0x10),
                                 false};

  // The breadcrumbs exactly as the demo leaves them: the same calls, in this process's
  // own buffer.
  demo_crumbs_launched();
  demo_crumbs_library_opened();
  demo_crumbs_saving();
  const std::vector<std::uint8_t> crumbs(talvenor_crumbs,
                                         talvenor_crumbs + talvenor::TalvenorCrumbsLayout::size);
  const auto& crumbsSection = demo.section("__DATA", "__talvenor");

  // The crash-information record with its pointers slid, as the loader fixes them up.
  const auto& crashInfoSection = demo.section("__DATA", "__crash_info");
  std::vector<std::uint8_t> crashInfo =
      demo.bytesAt(crashInfoSection.address, crashInfoSection.size);
  // message, signature, backtrace, message2
  for (const std::size_t field : std::array<std::size_t, 4>{8, 16, 24, 32}) {
    if (field + 8 > crashInfo.size()) {
      break;
    }
    std::uint64_t pointer = 0;
    for (std::size_t i = 8; i-- > 0;) {
      pointer = (pointer << 8) | crashInfo[field + i];
    }
    if (pointer != 0) {
      pointer += kDemoSlide;
      for (std::size_t i = 0; i < 8; ++i) {
        crashInfo[field + i] = static_cast<std::uint8_t>(pointer >> (8 * i));
      }
    }
  }

  // The files of the crashed process's file system.
  const fs::path root = output / "root";
  fs::remove_all(root);
  copyTree(app, root / fs::path(kDemoPath).relative_path());
  copyTree(systemLibrary, root / fs::path(kSystemLibraryPath).relative_path());

  std::string json = "{\"corpseVersion\":1,\"sysroot\":\"root\",\n";
  json += "\"reason\":{\"exception\":" + std::to_string(kBadAccess) + ",\"codes\":[" +
          std::to_string(kInvalidAddress) + "," + std::to_string(DEMO_FAULT_ADDRESS) + "]},\n";
  const auto image = [](const std::string& path, const std::optional<talvenor::UUID>& uuid,
                        std::uint64_t base, std::uint64_t size) {
    return "{\"path\":" + jsonString(path) +
           (uuid ? ",\"uuid\":" + jsonString(uuid->string()) : std::string()) +
           ",\"baseAddress\":" + std::to_string(base) + ",\"size\":" + std::to_string(size) + "}";
  };
  const std::string demoPath = std::string(kDemoPath) + "/Contents/MacOS/" + *executableName;
  json += "\"images\":[\n  " + image(demoPath, demo.uuid(), demoBase, demo.imageSize()) + ",\n  " +
          image("/usr/lib/dyld", std::nullopt, kLoaderBase, kLoaderSize) + ",\n  " +
          image(kSystemLibraryPath, kernel.uuid(), kSystemLibraryBase, kernel.imageSize()) + "],\n";
  const auto memory = [](std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    return "{\"address\":" + std::to_string(address) + ",\"base64\":" + jsonString(base64(bytes)) +
           "}";
  };
  json += "\"memory\":[\n  " + memory(mainStack.bottom(), mainStack.bytes()) + ",\n  " +
          memory(workerStack.bottom(), workerStack.bytes()) + ",\n  " +
          memory(eventsStack.bottom(), eventsStack.bytes()) + ",\n  " +
          memory(inDemo(crumbsSection.address), crumbs) + ",\n  " +
          memory(inDemo(crashInfoSection.address), crashInfo) + "],\n";
  json += "\"threads\":[";
  const char* separator = "\n  ";
  for (const ThreadState* thread : {&mainThread, &workerThread, &eventsThread}) {
    json += separator;
    separator = ",\n  ";
    json += "{\"id\":" + std::to_string(thread->id) + ",\"name\":" + jsonString(thread->name) +
            ",\"state\":{\"pc\":" + std::to_string(thread->pc) +
            ",\"lr\":" + std::to_string(thread->lr) + ",\"fp\":" + std::to_string(thread->fp) +
            ",\"sp\":" + std::to_string(thread->sp) + "}";
    if (thread->faulted) {
      json += ",\"exceptionState\":{\"far\":" + std::to_string(DEMO_FAULT_ADDRESS) +
              ",\"esr\":" + std::to_string(kWriteTranslationFaultSyndrome) +
              ",\"exception\":" + std::to_string(kBadAccess) + "}";
    }
    json += "}";
  }
  json += "]}\n";

  const fs::path corpse = output / "corpse.json";
  std::ofstream out(corpse, std::ios::binary | std::ios::trunc);
  out << json;
  out.close();
  if (!out) {
    throw Failure("cannot write " + corpse.string());
  }
  return corpse.string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || argv[1][0] == '-') {
    std::fprintf(
        argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr,
        "usage: talvenor-make-demo-corpse DEMO_APP SYSTEM_LIBRARY OUTPUT_DIR\n"
        "Writes the corpse of the demo application crashing: DEMO_APP is the built "
        "Demo.app,\nSYSTEM_LIBRARY the built libsystem_kernel.dylib, OUTPUT_DIR the folder "
        "that receives\ncorpse.json and root/.\n");
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const std::string demoApp = argv[1];
  const std::string systemLibrary = argv[2];
  const std::string output = argv[3];
  try {
    fs::create_directories(output);
    std::printf("%s\n", writeCorpse(demoApp, systemLibrary, output).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talvenor-make-demo-corpse: %s\n", error.what());
    return 1;
  }
  return 0;
}
