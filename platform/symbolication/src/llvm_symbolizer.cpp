#include "llvm_symbolizer.h"

#include <libdeflate.h>
#include <llvm/ADT/SmallString.h>
#include <llvm/ADT/StringExtras.h>
#include <llvm/ADT/StringMap.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/BinaryFormat/Magic.h>
#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/Symbolize/Symbolize.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/MachO.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/CRC.h>
#include <llvm/Support/Endian.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/Path.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "demangler.h"
#include "dwarf_functions.h"
#include "file_access.h"
#include "line_table_forms.h"
#include "symbol_table.h"

namespace talvenor::symbolication::detail {
namespace {

using llvm::DIInliningInfo;
using llvm::DILineInfo;
using llvm::object::SectionedAddress;

// Sizes a file's headers claim are capped, so that a damaged or hostile file costs no more
// memory than a real one would:
// zlib inflates at most 1032 bytes from one, so a compressed section that claims more per
// byte it holds is damaged;
constexpr std::uint64_t kMaxInflationRatio = 1032;
// no debug section of a real program inflates to more than a few GiB;
constexpr std::uint64_t kMaxSectionBytes = std::uint64_t{4} << 30;
// and one file's sections together are held to somewhat more than its largest.
constexpr std::uint64_t kMaxInflatedBytesPerFile = std::uint64_t{6} << 30;
// Memory for inflated sections is faulted in ahead (see PopulatedMemory) only up to this
// much: beyond it, a section that claims much and inflates little (a damaged stream
// stops early) would cost memory it never used.
constexpr std::uint64_t kMaxPopulatedBytes = std::uint64_t{256} << 20;

// Errors of damaged debug information: the lookup that meets one gets less of an answer,
// and the server's standard error (shared with the program being run) stays quiet.
void ignoreError(llvm::Error error) {
  llvm::consumeError(std::move(error));
}

bool known(const std::string& text) {
  return !text.empty() && text != DILineInfo::BadString;
}

llvm::DILineInfoSpecifier lineInfoKind() {
  return llvm::DILineInfoSpecifier(llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                   llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName);
}

llvm::symbolize::LLVMSymbolizer::Options options() {
  llvm::symbolize::LLVMSymbolizer::Options options;
  options.PrintFunctions = lineInfoKind().FNKind;
  options.PathStyle = lineInfoKind().FLIKind;
  // The symbol table is consulted separately (see lookUp): left to LLVM, the nearest
  // symbol below an address names it even when that symbol has no size and the debug
  // information knows better, as in a file whose table lost the function's symbol.
  options.UseSymbolTable = false;
  // Names are demangled by the Demangler, which knows Rust's legacy names.
  options.Demangle = false;
  options.RelativeAddresses = false;
  return options;
}

// The GNU build identifier of an ELF file, from its PT_NOTE segments.
template <typename ELFT>
std::optional<std::vector<std::uint8_t>> buildIdOf(const llvm::object::ELFFile<ELFT>& file) {
  auto headers = file.program_headers();
  if (!headers) {
    llvm::consumeError(headers.takeError());
    return std::nullopt;
  }
  for (const auto& header : *headers) {
    // LLVM's own check of the segment's extent adds its offset and size, which a damaged
    // header can make wrap around.
    const std::uint64_t fileSize = file.getBufSize();
    if (header.p_type != llvm::ELF::PT_NOTE || header.p_offset > fileSize ||
        header.p_filesz > fileSize - header.p_offset) {
      continue;
    }
    llvm::Error error = llvm::Error::success();
    for (const auto& note : file.notes(header, error)) {
      if (note.getType() == llvm::ELF::NT_GNU_BUILD_ID &&
          note.getName() == llvm::ELF::ELF_NOTE_GNU) {
        const llvm::ArrayRef<std::uint8_t> id = note.getDesc();
        llvm::consumeError(std::move(error));
        return std::vector<std::uint8_t>(id.begin(), id.end());
      }
    }
    llvm::consumeError(std::move(error));
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> buildIdOf(const llvm::object::ELFObjectFileBase& object) {
  using namespace llvm::object;
  if (const auto* file = llvm::dyn_cast<ELF64LEObjectFile>(&object)) {
    return buildIdOf(file->getELFFile());
  }
  if (const auto* file = llvm::dyn_cast<ELF64BEObjectFile>(&object)) {
    return buildIdOf(file->getELFFile());
  }
  if (const auto* file = llvm::dyn_cast<ELF32LEObjectFile>(&object)) {
    return buildIdOf(file->getELFFile());
  }
  if (const auto* file = llvm::dyn_cast<ELF32BEObjectFile>(&object)) {
    return buildIdOf(file->getELFFile());
  }
  return std::nullopt;
}

// Where a debug root (the system's is /usr/lib/debug) keeps the separate debug file of a
// build identifier, as LLVM's symbolizer looks for it first: ROOT/.build-id/ab/cdef....debug.
std::string buildIdDebugPath(const std::string& root, const std::vector<std::uint8_t>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = root + "/.build-id/";
  for (std::size_t i = 0; i < id.size(); ++i) {
    path += kHex[id[i] >> 4];
    path += kHex[id[i] & 0xF];
    if (i == 0) {
      path += '/';
    }
  }
  path += ".debug";
  return path;
}

// The debug sections that name functions, inline chains, files and lines. The rest of
// a debug file (location lists above all) is never read for that, and is left
// compressed.
bool neededForLookups(llvm::StringRef name) {
  return name == "debug_info" || name == "debug_abbrev" || name == "debug_line" ||
         name == "debug_line_str" || name == "debug_str" || name == "debug_str_offsets" ||
         name == "debug_addr" || name == "debug_ranges" || name == "debug_rnglists" ||
         name == "debug_aranges" || name == "debug_types";
}

// One debug section as the file holds it: its bytes, and for a compressed one the zlib
// stream and the size it inflates to.
struct RawSection {
  std::string name;  // without its dots and compression prefix: "debug_info"
  llvm::StringRef bytes;
  bool compressed = false;
  std::uint64_t inflatedSize = 0;
};

// Reads a section's compression header (SHF_COMPRESSED with zlib, or a GNU-style
// .zdebug section). False when the section cannot be used: a compression other than zlib,
// a damaged header.
bool describe(const llvm::object::ELFSectionRef& section, llvm::StringRef rawName,
              llvm::StringRef data, bool littleEndian, bool is64Bit, RawSection& raw) {
  raw.bytes = data;
  if (rawName.startswith(".zdebug")) {
    // "ZLIB", the size as a big-endian 64-bit number, the stream.
    if (data.size() < 12 || !data.startswith("ZLIB")) {
      return false;
    }
    raw.compressed = true;
    raw.inflatedSize =
        llvm::support::endian::read<std::uint64_t>(data.data() + 4, llvm::support::big);
    raw.bytes = data.drop_front(12);
  } else if ((section.getFlags() & llvm::ELF::SHF_COMPRESSED) != 0) {
    // Elf64_Chdr: type, reserved, size, alignment; Elf32_Chdr: type, size, alignment.
    const auto endian = littleEndian ? llvm::support::little : llvm::support::big;
    const std::size_t headerSize = is64Bit ? 24 : 12;
    if (data.size() < headerSize || llvm::support::endian::read<std::uint32_t>(
                                        data.data(), endian) != llvm::ELF::ELFCOMPRESS_ZLIB) {
      return false;
    }
    raw.compressed = true;
    raw.inflatedSize = is64Bit
                           ? llvm::support::endian::read<std::uint64_t>(data.data() + 8, endian)
                           : llvm::support::endian::read<std::uint32_t>(data.data() + 4, endian);
    raw.bytes = data.drop_front(headerSize);
  }
  // A header that claims more than the stream can hold, or than any debug section holds,
  // is damaged, and no memory is set aside for it.
  return raw.inflatedSize / kMaxInflationRatio <= raw.bytes.size() &&
         raw.inflatedSize <= kMaxSectionBytes;
}

// Anonymous memory with its pages in place before they are written: touching fresh
// memory a page at a time costs a fault per page, which on some virtual machines costs
// more than inflating the page's bytes. It is aligned to and advised for huge pages
// where the kernel grants them, which also spares the parsers that read it later most of
// their address translation misses.
class PopulatedMemory {
 public:
  PopulatedMemory() = default;
  // Without `populate`, pages come in as they are written.
  PopulatedMemory(std::size_t size, bool populate) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (size == 0 || size > std::numeric_limits<std::size_t>::max() - kHugePage) {
      return;
    }
    const std::size_t mappedSize = size + kHugePage;
    void* mapped =
        mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      return;
    }
    mapped_ = static_cast<char*>(mapped);
    mappedSize_ = mappedSize;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    bytes_ = mapped_ + (((start + kHugePage - 1) & ~(kHugePage - 1)) - start);
    size_ = size;
    // Both are advice: where either is refused, pages come in as they are written.
    madvise(bytes_, size_, MADV_HUGEPAGE);
    if (populate) {
      madvise(bytes_, size_, MADV_POPULATE_WRITE);
    }
  }
  ~PopulatedMemory() {
    if (mapped_ != nullptr) {
      munmap(mapped_, mappedSize_);
    }
  }
  PopulatedMemory(PopulatedMemory&& other) noexcept
      : mapped_(std::exchange(other.mapped_, nullptr)),
        mappedSize_(std::exchange(other.mappedSize_, 0)),
        bytes_(std::exchange(other.bytes_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  PopulatedMemory& operator=(PopulatedMemory&& other) noexcept {
    std::swap(mapped_, other.mapped_);
    std::swap(mappedSize_, other.mappedSize_);
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    return *this;
  }

  char* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  char* mapped_ = nullptr;  // the whole mapping, from a page boundary
  std::size_t mappedSize_ = 0;
  char* bytes_ = nullptr;  // the usable part, from a huge-page boundary
  std::size_t size_ = 0;
};

// One compressed section, to be inflated into `into` (null where no room could be had).
struct Inflation {
  const RawSection* raw = nullptr;
  char* into = nullptr;
  std::unique_ptr<llvm::WritableMemoryBuffer> own;  // the room, where it is not shared
  bool whole = false;                               // inflated to exactly its size
};

void inflate(Inflation& inflation) {
  const RawSection& raw = *inflation.raw;
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (decompressor == nullptr || inflation.into == nullptr) {
    libdeflate_free_decompressor(decompressor);
    return;
  }
  const auto size = static_cast<std::size_t>(raw.inflatedSize);
  std::size_t produced = 0;
  inflation.whole =
      libdeflate_zlib_decompress(decompressor, raw.bytes.data(), raw.bytes.size(), inflation.into,
                                 size, &produced) == LIBDEFLATE_SUCCESS &&
      produced == size;
  libdeflate_free_decompressor(decompressor);
}

// Inflates every section. A deflate stream is inflated in order, one byte after another,
// so one section cannot be shared out; the largest (.debug_info, most of the work) is
// inflated on a thread of its own while this one inflates the others and then does
// `meanwhile`.
void inflateAll(std::vector<Inflation>& inflations, const std::function<void()>& meanwhile) {
  const auto largest = std::max_element(
      inflations.begin(), inflations.end(),
      [](const auto& a, const auto& b) { return a.raw->inflatedSize < b.raw->inflatedSize; });
  std::future<void> apart;
  if (inflations.size() > 1) {
    try {
      apart = std::async(std::launch::async, [&inflation = *largest] { inflate(inflation); });
    } catch (const std::system_error&) {
      // No thread to spare: everything is inflated here.
    }
  }
  for (auto inflation = inflations.begin(); inflation != inflations.end(); ++inflation) {
    if (inflation != largest || !apart.valid()) {
      inflate(*inflation);
    }
  }
  meanwhile();
  if (apart.valid()) {
    apart.get();
  }
}

// The debug sections of a file (an image, or its separate debug file) that lookups read,
// inflated where they are compressed. The rest of a debug file (location lists above all) is never
// read for names, inline chains, files and lines, and is left compressed.
struct DebugSections {
  llvm::StringMap<std::unique_ptr<llvm::MemoryBuffer>> byName;
  PopulatedMemory inflated;         // the inflated sections, one after another
  std::uint64_t inflatedBytes = 0;  // the compressed sections' inflated size, together
};

// How a file's debug sections are read: for a lookup, whatever they take and as fast as
// can be; ahead of lookups (LlvmSymbolizer::prepare), within a budget and with the pages
// of inflated sections faulted in one by one as they are written: faulting them in
// ahead holds the process's memory map lock for the whole section, which a lookup
// mapping memory on another thread would wait for, on a busy machine for as long as the
// idle-priority thread that holds it waits for a CPU.
struct ReadOptions {
  std::uint64_t budget = kMaxInflatedBytesPerFile;
  bool populate = true;
};

// Reads the sections, doing `meanwhile` while the largest is inflated. False, with
// nothing read or done, where the compressed sections inflate to more than the budget.
bool readDebugSections(const llvm::object::ObjectFile& debugFile, DebugSections& sections,
                       const ReadOptions& how, const std::function<void()>& meanwhile) {
  const bool littleEndian = debugFile.isLittleEndian();
  const bool is64Bit = debugFile.getBytesInAddress() == 8;
  std::vector<RawSection> found;
  std::uint64_t total = 0;  // the inflated size of the compressed sections found
  for (const llvm::object::SectionRef& section : debugFile.sections()) {
    auto rawName = section.getName();
    if (!rawName) {
      llvm::consumeError(rawName.takeError());
      continue;
    }
    // ".debug_info" and ".zdebug_info" are both "debug_info".
    const llvm::StringRef name = rawName->substr(rawName->find_first_not_of("._z"));
    const bool known = std::any_of(found.begin(), found.end(),
                                   [&](const RawSection& raw) { return raw.name == name; });
    if (!neededForLookups(name) || known) {
      continue;
    }
    auto contents = section.getContents();
    if (!contents) {
      llvm::consumeError(contents.takeError());
      continue;
    }
    RawSection raw;
    raw.name = name.str();
    if (!describe(llvm::object::ELFSectionRef(section), *rawName, *contents, littleEndian, is64Bit,
                  raw)) {
      continue;
    }
    // Sections beyond the file's budget are left out, as damaged ones are.
    if (raw.compressed) {
      if (raw.inflatedSize > kMaxInflatedBytesPerFile - total) {
        continue;
      }
      total += raw.inflatedSize;
    }
    found.push_back(std::move(raw));
  }
  if (total > how.budget) {
    return false;
  }
  sections.inflatedBytes = total;

  // Where each compressed section goes: into the populated mapping, one after another,
  // or, where that could not be had, into a buffer of its own.
  sections.inflated =
      PopulatedMemory(static_cast<std::size_t>(total), how.populate && total <= kMaxPopulatedBytes);
  std::vector<Inflation> inflations;
  std::size_t used = 0;
  for (const RawSection& raw : found) {
    if (!raw.compressed) {
      sections.byName[raw.name] = llvm::MemoryBuffer::getMemBuffer(raw.bytes, raw.name, false);
      continue;
    }
    Inflation& inflation = inflations.emplace_back();
    inflation.raw = &raw;
    if (sections.inflated.data() != nullptr) {
      inflation.into = sections.inflated.data() + used;
      used += static_cast<std::size_t>(raw.inflatedSize);
    } else if ((inflation.own = llvm::WritableMemoryBuffer::getNewUninitMemBuffer(
                    static_cast<std::size_t>(raw.inflatedSize), raw.name))) {
      inflation.into = inflation.own->getBufferStart();
    }
  }

  inflateAll(inflations, meanwhile);

  for (Inflation& inflation : inflations) {
    const RawSection& raw = *inflation.raw;
    if (!inflation.whole) {
      continue;  // a damaged section is left out, as LLVM leaves it out
    }
    if (inflation.own) {
      sections.byName[raw.name] = std::move(inflation.own);
    } else {
      sections.byName[raw.name] = llvm::MemoryBuffer::getMemBuffer(
          llvm::StringRef(inflation.into, static_cast<std::size_t>(raw.inflatedSize)), raw.name,
          false);
    }
  }
  return true;
}

// One entry of the inline chain at an address: an inlined instance, or the function
// that holds them.
struct ChainEntry {
  std::string name;  // demangled; empty where the debug information has none
  // Where the entry's range that holds the address starts; absent where not known.
  std::optional<std::uint64_t> start;
  DILineInfo line;
};

// A symbol of a file's symbol tables, its name demangled.
struct FoundSymbol {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t size = 0;  // 0 when the table does not say
};

// What a lookup asks of one file: the inline chain at an address, innermost first and
// the containing function last, and the symbol-table symbol the address lies in.
class Source {
 public:
  virtual ~Source() = default;
  // Absent when the file cannot be read; empty where its debug information says nothing.
  virtual std::optional<std::vector<ChainEntry>> chain(std::uint64_t address) = 0;
  virtual std::optional<FoundSymbol> symbol(std::uint64_t address) = 0;
  // Builds ahead what every lookup needs first (which unit holds an address).
  virtual void warm() {}
};

bool hasDebugInformation(const llvm::object::ObjectFile& file) {
  for (const llvm::object::SectionRef& section : file.sections()) {
    auto name = section.getName();
    if (!name) {
      llvm::consumeError(name.takeError());
      continue;
    }
    if ((*name == ".debug_info" || *name == ".zdebug_info") && !section.isVirtual()) {
      return true;
    }
  }
  return false;
}

// An ELF file over its mapped bytes; holds nothing for another file.
llvm::object::OwningBinary<llvm::object::ObjectFile> elfFile(
    std::unique_ptr<llvm::MemoryBuffer> bytes) {
  auto object = llvm::object::ObjectFile::createObjectFile(bytes->getMemBufferRef());
  if (!object) {
    llvm::consumeError(object.takeError());
    return {};
  }
  if (!llvm::isa<llvm::object::ELFObjectFileBase>(object->get())) {
    return {};
  }
  return {std::move(*object), std::move(bytes)};
}

// The bytes of a file, mapped from its open descriptor (see withRegularFile); null when it
// cannot be opened or read.
std::unique_ptr<llvm::MemoryBuffer> readFile(const std::string& path) {
  std::unique_ptr<llvm::MemoryBuffer> bytes;
  withRegularFile(path, [&](int descriptor, std::uint64_t size) {
    auto mapped = llvm::MemoryBuffer::getOpenFile(descriptor, path, size,
                                                  /*RequiresNullTerminator=*/false);
    if (mapped) {
      bytes = std::move(*mapped);
    }
  });
  return bytes;
}

llvm::object::OwningBinary<llvm::object::ObjectFile> openElf(const std::string& path) {
  auto bytes = readFile(path);
  return bytes ? elfFile(std::move(bytes)) : llvm::object::OwningBinary<llvm::object::ObjectFile>();
}

// Whether every compressed debug section of the file claims a size this reader would
// inflate (see describe()); false for a file that is no ELF file.
bool sectionsPlausible(const llvm::object::OwningBinary<llvm::object::ObjectFile>& file) {
  const llvm::object::ObjectFile* object = file.getBinary();
  if (object == nullptr) {
    return false;
  }
  for (const llvm::object::SectionRef& section : object->sections()) {
    auto name = section.getName();
    auto contents = section.getContents();
    if (!name || !contents) {
      llvm::consumeError(name.takeError());
      llvm::consumeError(contents.takeError());
      return false;
    }
    const llvm::object::ELFSectionRef elf(section);
    const bool compressed =
        name->startswith(".zdebug") || (elf.getFlags() & llvm::ELF::SHF_COMPRESSED) != 0;
    RawSection raw;
    if (compressed && !describe(elf, *name, *contents, object->isLittleEndian(),
                                object->getBytesInAddress() == 8, raw)) {
      return false;
    }
  }
  return true;
}

// A Mach-O file, whose debug information lies in a dSYM bundle beside it, read by LLVM's
// symbolizer from the files opened here: the image for its symbol table, the bundle's
// DWARF file (where one is there and carries the image's UUID) for the rest. Its answers
// give no entry's start but the innermost's, from the line lookup, where that entry lies
// in one range.
class MachOSource final : public Source {
 public:
  MachOSource(llvm::symbolize::LLVMSymbolizer& symbolizer, Demangler& demangler,
              llvm::object::OwningBinary<llvm::object::ObjectFile> image,
              llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile)
      : symbolizer_(symbolizer),
        demangler_(demangler),
        image_(std::move(image)),
        debugFile_(std::move(debugFile)) {}

  std::optional<std::vector<ChainEntry>> chain(std::uint64_t address) override {
    const llvm::object::ObjectFile& debug =
        debugFile_.getBinary() != nullptr ? *debugFile_.getBinary() : *image_.getBinary();
    const SectionedAddress where{address, SectionedAddress::UndefSection};
    auto found = symbolizer_.symbolizeInlinedCode(debug, where);
    if (!found) {
      llvm::consumeError(found.takeError());
      return std::nullopt;
    }
    std::vector<ChainEntry> entries;
    for (std::uint32_t i = 0; i < found->getNumberOfFrames(); ++i) {
      const DILineInfo& frame = found->getFrame(i);
      ChainEntry& entry = entries.emplace_back();
      if (known(frame.FunctionName)) {
        entry.name = demangler_(frame.FunctionName);
      }
      entry.line = frame;
    }
    if (!entries.empty() && !entries.front().name.empty()) {
      auto line = symbolizer_.symbolizeCode(debug, where);
      if (!line) {
        llvm::consumeError(line.takeError());
      } else if (line->StartAddress) {
        entries.front().start = *line->StartAddress;
      }
    }
    return entries;
  }

  std::optional<FoundSymbol> symbol(std::uint64_t address) override {
    auto found = symbolizer_.symbolizeData(
        *image_.getBinary(), SectionedAddress{address, SectionedAddress::UndefSection});
    if (!found) {
      llvm::consumeError(found.takeError());
      return std::nullopt;
    }
    if (!known(found->Name)) {
      return std::nullopt;
    }
    return FoundSymbol{demangler_(found->Name), found->Start, found->Size};
  }

 private:
  llvm::symbolize::LLVMSymbolizer& symbolizer_;
  Demangler& demangler_;
  llvm::object::OwningBinary<llvm::object::ObjectFile> image_;
  llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile_;
};

// A Mach-O file over its mapped bytes; holds nothing for another file.
llvm::object::OwningBinary<llvm::object::ObjectFile> machOFile(
    std::unique_ptr<llvm::MemoryBuffer> bytes) {
  if (!bytes) {
    return {};
  }
  auto object = llvm::object::ObjectFile::createObjectFile(bytes->getMemBufferRef());
  if (!object) {
    llvm::consumeError(object.takeError());
    return {};
  }
  if (!llvm::isa<llvm::object::MachOObjectFile>(object->get())) {
    return {};
  }
  return {std::move(*object), std::move(bytes)};
}

// The DWARF file of the image's dSYM bundle, where LLVM's symbolizer would look for it:
// IMAGE.dSYM beside the image, or, for an image inside an application bundle
// (X.app/Contents/MacOS/NAME), X.app.dSYM beside the bundle; the one whose UUID is the
// image's.
llvm::object::OwningBinary<llvm::object::ObjectFile> dsymOf(
    const llvm::object::MachOObjectFile& image, const std::string& file) {
  const llvm::ArrayRef<std::uint8_t> uuid = image.getUuid();
  if (uuid.empty()) {
    return {};
  }
  const llvm::StringRef name = llvm::sys::path::filename(file);
  std::vector<llvm::SmallString<256>> bundles{llvm::SmallString<256>(file)};
  bundles.back() += ".dSYM";
  const llvm::StringRef macOS = llvm::sys::path::parent_path(file);
  const llvm::StringRef contents = llvm::sys::path::parent_path(macOS);
  const llvm::StringRef application = llvm::sys::path::parent_path(contents);
  if (llvm::sys::path::filename(macOS) == "MacOS" &&
      llvm::sys::path::filename(contents) == "Contents" && application.endswith(".app")) {
    bundles.emplace_back(application);
    bundles.back() += ".dSYM";
  }
  for (llvm::SmallString<256>& candidate : bundles) {
    llvm::sys::path::append(candidate, "Contents", "Resources", "DWARF", name);
    auto debugFile = machOFile(readFile(candidate.str().str()));
    const auto* object =
        llvm::dyn_cast_or_null<llvm::object::MachOObjectFile>(debugFile.getBinary());
    if (object != nullptr && object->getUuid() == uuid) {
      return debugFile;
    }
  }
  return {};
}

// An ELF file, read here: its symbol tables, and its debug information, which lies in
// the file itself or in a separate debug file (found by build identifier under the debug
// root, as distributions' debug packages install them, or by the file's debug link).
// Only the debug sections lookups read are inflated, with a faster inflater than the one
// LLVM's symbolizer uses, which inflates every compressed section, location lists
// included: for a C library, tens of milliseconds. A separate debug file's symbol table
// names what the image's tables do not (its local functions where the image was
// stripped). Split debug information's .dwo files the DWARF context opens itself.
class ElfSource final : public Source {
 public:
  // `debugFile` may hold nothing: the debug information is then the image's own. Where
  // its debug sections inflate to more than the budget, nothing is read: see read().
  ElfSource(Demangler& demangler, llvm::object::OwningBinary<llvm::object::ObjectFile> image,
            llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile, const ReadOptions& how)
      : demangler_(demangler),
        functions_(demangler),
        image_(std::move(image)),
        debugFile_(std::move(debugFile)) {
    const llvm::object::ObjectFile& imageFile = *image_.getBinary();
    const llvm::object::ObjectFile& debug =
        debugFile_.getBinary() != nullptr ? *debugFile_.getBinary() : imageFile;
    // The symbol tables are read while the debug information is inflated.
    read_ = readDebugSections(debug, sections_, how, [&] {
      imageSymbols_ = SymbolTable(llvm::cast<llvm::object::ELFObjectFileBase>(imageFile),
                                  SymbolTable::Tables::kStaticElseDynamic);
      if (&debug != &imageFile) {
        debugSymbols_ = SymbolTable(llvm::cast<llvm::object::ELFObjectFileBase>(debug),
                                    SymbolTable::Tables::kStatic);
      }
    });
    if (!read_) {
      return;
    }
    dwarf_ = llvm::DWARFContext::create(sections_.byName, debug.getBytesInAddress(),
                                        debug.isLittleEndian(), ignoreError, ignoreError);
    for (const llvm::object::SectionRef& section : imageFile.sections()) {
      if (section.isText() && !section.isVirtual()) {
        text_.push_back({section.getAddress(), section.getSize(), section.getIndex()});
      }
    }
  }

  std::optional<std::vector<ChainEntry>> chain(std::uint64_t address) override {
    // A unit whose entries cannot be read (its abbreviation table damaged) has no unit
    // entry, which LLVM's address lookups would read all the same.
    llvm::DWARFCompileUnit* unit = dwarf_->getCompileUnitForAddress(address);
    if (unit == nullptr || !unit->getUnitDIE(false).isValid() || !lineTableReadable(*unit) ||
        !splitPartReadable(*unit)) {
      return std::vector<ChainEntry>();  // the symbol tables alone answer
    }
    const llvm::DILineInfoSpecifier linesOnly(
        llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
        llvm::DILineInfoSpecifier::FunctionNameKind::None);
    const DIInliningInfo lines = dwarf_->getInliningInfoForAddress(inSection(address), linesOnly);
    llvm::SmallVector<llvm::DWARFDie, 4> functions;
    if (lines.getNumberOfFrames() != 0) {
      unit->getInlinedChainForAddress(address, functions);
    }
    // Without an entry for the address, the line tables alone answer: one nameless entry.
    const bool named = functions.size() == lines.getNumberOfFrames();
    std::vector<ChainEntry> entries;
    entries.reserve(lines.getNumberOfFrames());
    for (std::uint32_t i = 0; i < lines.getNumberOfFrames(); ++i) {
      ChainEntry& entry = entries.emplace_back();
      entry.line = lines.getFrame(i);
      if (named) {
        entry.name = functions_.nameOf(functions[i]);
        entry.start = DwarfFunctions::startOf(functions[i], address);
      }
    }
    return entries;
  }

  // Whether the file was read: its debug sections were within the budget.
  bool read() const { return read_; }
  std::uint64_t inflatedBytes() const { return sections_.inflatedBytes; }

  // Every address lookup starts with the table of which unit covers which addresses,
  // built from .debug_aranges and, for the units it leaves out, from their entries.
  void warm() override { dwarf_->getDebugAranges(); }

  // A symbol with a size that holds the address, from the image's tables, else from the
  // debug file's; else the nearer of the two tables' nearest symbols without a size.
  std::optional<FoundSymbol> symbol(std::uint64_t address) override {
    const TableSymbol* own = imageSymbols_.at(address);
    const TableSymbol* chosen = own;
    if (own == nullptr || own->size == 0) {
      const TableSymbol* fromDebug = debugSymbols_.at(address);
      if (fromDebug != nullptr &&
          (fromDebug->size != 0 || own == nullptr || fromDebug->address > own->address)) {
        chosen = fromDebug;
      }
    }
    if (chosen == nullptr) {
      return std::nullopt;
    }
    return FoundSymbol{demangler_(chosen->name), chosen->address, chosen->size};
  }

 private:
  struct TextSection {
    std::uint64_t address;
    std::uint64_t size;
    std::uint64_t index;
  };

  // Whether the DWARF reader may read the unit's line table (see lineTableFormsKnown).
  bool lineTableReadable(llvm::DWARFUnit& unit) {
    const auto offset =
        llvm::dwarf::toSectionOffset(unit.getUnitDIE(true).find(llvm::dwarf::DW_AT_stmt_list));
    const auto lines = sections_.byName.find("debug_line");
    if (!offset || lines == sections_.byName.end()) {
      return true;
    }
    auto [checked, added] = lineTables_.try_emplace(*offset, false);
    if (added) {
      const llvm::StringRef bytes = lines->second->getBuffer();
      checked->second = lineTableFormsKnown(std::string_view(bytes.data(), bytes.size()), *offset,
                                            dwarf_->isLittleEndian());
    }
    return checked->second;
  }

  // Whether the DWARF reader may look for the unit's split part (a .dwo file its unit
  // entry names). The reader opens that file itself, by path, and inflates its sections
  // itself, trusting the sizes they claim: it may only where the file is a regular one
  // and its compressed sections claim no more than this reader would inflate. A file
  // swapped in between is left to the server's limits.
  bool splitPartReadable(llvm::DWARFUnit& unit) {
    const llvm::DWARFDie entry = unit.getUnitDIE(true);
    const auto name = llvm::dwarf::toString(
        entry.find({llvm::dwarf::DW_AT_dwo_name, llvm::dwarf::DW_AT_GNU_dwo_name}));
    if (!name) {
      return true;
    }
    llvm::SmallString<256> path;
    const auto directory = llvm::dwarf::toString(entry.find(llvm::dwarf::DW_AT_comp_dir));
    if (llvm::sys::path::is_relative(*name) && directory && **directory != '\0') {
      path = *directory;
    }
    llvm::sys::path::append(path, *name);
    auto [checked, added] = splitParts_.try_emplace(path.str(), false);
    if (added) {
      checked->second = sectionsPlausible(openElf(path.str().str()));
    }
    return checked->second;
  }

  // The address in the image's first text section that holds it, as LLVM's symbolizer
  // gives it to line lookups.
  SectionedAddress inSection(std::uint64_t address) const {
    SectionedAddress where{address, SectionedAddress::UndefSection};
    for (const TextSection& section : text_) {
      if (address >= section.address && address - section.address < section.size) {
        where.SectionIndex = section.index;
        break;
      }
    }
    return where;
  }

  Demangler& demangler_;
  DwarfFunctions functions_;
  llvm::object::OwningBinary<llvm::object::ObjectFile> image_;
  llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile_;
  bool read_ = false;
  DebugSections sections_;  // the context reads them in place
  std::unique_ptr<llvm::DWARFContext> dwarf_;
  std::vector<TextSection> text_;
  SymbolTable imageSymbols_;
  SymbolTable debugSymbols_;
  llvm::StringMap<bool> splitParts_;          // whether each split part named so far may be read
  std::map<std::uint64_t, bool> lineTables_;  // whether each line table so far may be read
};

// The debug file a .gnu_debuglink section names (its name, then the CRC-32 of its bytes
// at the next multiple of four), where one with that checksum lies: beside the image, in
// .debug beside it, or under the debug root at the image's directory.
llvm::object::OwningBinary<llvm::object::ObjectFile> debugLinkTarget(
    const llvm::object::ObjectFile& image, const std::string& file, const std::string& root) {
  llvm::StringRef link;
  for (const llvm::object::SectionRef& section : image.sections()) {
    auto name = section.getName();
    if (!name) {
      llvm::consumeError(name.takeError());
      continue;
    }
    if (*name == ".gnu_debuglink") {
      auto contents = section.getContents();
      if (!contents) {
        llvm::consumeError(contents.takeError());
        return {};
      }
      link = *contents;
      break;
    }
  }
  const std::size_t end = link.find('\0');
  if (end == 0 || end == llvm::StringRef::npos) {
    return {};
  }
  const llvm::StringRef name = link.take_front(end);
  const std::size_t checksumAt = (end + 4) & ~std::size_t{3};
  if (checksumAt > link.size() || link.size() - checksumAt < 4 ||
      name.find('/') != llvm::StringRef::npos) {
    return {};
  }
  const std::uint32_t checksum = llvm::support::endian::read<std::uint32_t>(
      link.data() + checksumAt,
      image.isLittleEndian() ? llvm::support::little : llvm::support::big);

  llvm::SmallString<256> directory(file);
  if (llvm::sys::fs::make_absolute(directory)) {
    return {};
  }
  llvm::sys::path::remove_filename(directory);
  llvm::SmallString<256> beside(directory), inDotDebug(directory), underRoot(root);
  llvm::sys::path::append(beside, name);
  llvm::sys::path::append(inDotDebug, ".debug", name);
  llvm::sys::path::append(underRoot, llvm::sys::path::relative_path(directory), name);
  for (const llvm::SmallString<256>& candidate : {beside, inDotDebug, underRoot}) {
    if (llvm::StringRef(candidate) == file) {
      continue;
    }
    auto bytes = readFile(candidate.str().str());
    if (!bytes || llvm::crc32(llvm::arrayRefFromStringRef(bytes->getBuffer())) != checksum) {
      continue;
    }
    auto debugFile = elfFile(std::move(bytes));
    if (debugFile.getBinary() != nullptr) {
      return debugFile;
    }
  }
  return {};
}

// The source of an ELF file; null for every other file.
std::unique_ptr<ElfSource> elfSource(Demangler& demangler, const std::string& debugRoot,
                                     const std::string& file,
                                     llvm::object::OwningBinary<llvm::object::ObjectFile> image,
                                     const ReadOptions& how = {}) {
  if (image.getBinary() == nullptr) {
    return nullptr;
  }
  const auto& elf = llvm::cast<llvm::object::ELFObjectFileBase>(*image.getBinary());
  llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile;
  const auto id = buildIdOf(elf);
  if (id && id->size() >= 2) {
    debugFile = openElf(buildIdDebugPath(debugRoot, *id));
  }
  if (debugFile.getBinary() == nullptr && !hasDebugInformation(elf)) {
    debugFile = debugLinkTarget(elf, file, debugRoot);
  }
  auto source = std::make_unique<ElfSource>(demangler, std::move(image), std::move(debugFile), how);
  return source->read() ? std::move(source) : nullptr;
}

// The source of a file: an ELF file read here, a Mach-O file through LLVM's symbolizer,
// null for any other (or one that cannot be opened).
std::unique_ptr<Source> sourceFor(llvm::symbolize::LLVMSymbolizer& symbolizer, Demangler& demangler,
                                  const std::string& debugRoot, const std::string& file) {
  std::unique_ptr<llvm::MemoryBuffer> bytes = readFile(file);
  if (!bytes) {
    return nullptr;
  }
  const llvm::file_magic magic = llvm::identify_magic(bytes->getBuffer());
  if (magic >= llvm::file_magic::elf && magic <= llvm::file_magic::elf_core) {
    return elfSource(demangler, debugRoot, file, elfFile(std::move(bytes)));
  }
  if (magic < llvm::file_magic::macho_object || magic > llvm::file_magic::macho_kext_bundle) {
    return nullptr;
  }
  auto image = machOFile(std::move(bytes));
  if (const auto* machO =
          llvm::dyn_cast_or_null<llvm::object::MachOObjectFile>(image.getBinary())) {
    auto debugFile = dsymOf(*machO, file);
    return std::make_unique<MachOSource>(symbolizer, demangler, std::move(image),
                                         std::move(debugFile));
  }
  return nullptr;
}

// Which file a path named when it was looked at: a file prepared ahead is used only while
// the path still names it (a package upgrade replaces a library under the same path).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileIdentity> of(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
      return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                        status.st_ctim};
  }

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
};

// A file read by prepare(): with a demangler of its own, as it was read on another thread
// than the lookups' (the demangler keeps what it demangled).
struct PreparedFile {
  FileIdentity identity;
  std::unique_ptr<Demangler> demangler;
  std::unique_ptr<Source> source;  // uses `demangler`: goes first
};

}  // namespace

struct LlvmSymbolizer::State {
  explicit State(std::string root) : debugRoot(std::move(root)) {}

  llvm::symbolize::LLVMSymbolizer symbolizer{options()};
  Demangler demangler;
  std::string debugRoot;
  // The files lookups use, each with the demangler of a prepared one. Only the lookups'
  // thread touches these.
  std::map<std::string, std::unique_ptr<Demangler>> preparedDemanglers;
  std::map<std::string, std::unique_ptr<Source>> sources;

  // Shared with prepare()'s thread.
  std::mutex mutex;
  std::map<std::string, PreparedFile> prepared;  // read ahead, not taken up yet
  std::set<std::string> opened;                  // taken up by lookups, or opened by them

  // Null for a file that cannot be read. A file prepared ahead is taken up where the path
  // still names the file that was read; else (and where its preparing is still under
  // way, which lookups never wait for) it is read here.
  Source* sourceOf(const std::string& file) {
    auto found = sources.find(file);
    if (found != sources.end()) {
      return found->second.get();
    }
    std::optional<PreparedFile> ahead;
    {
      std::lock_guard lock(mutex);
      opened.insert(file);
      auto ready = prepared.find(file);
      if (ready != prepared.end()) {
        ahead = std::move(ready->second);
        prepared.erase(ready);
      }
    }
    std::unique_ptr<Source> source;
    if (ahead && FileIdentity::of(file) == ahead->identity) {
      preparedDemanglers[file] = std::move(ahead->demangler);
      source = std::move(ahead->source);
    } else {
      ahead.reset();
      source = sourceFor(symbolizer, demangler, debugRoot, file);
    }
    return sources.emplace(file, std::move(source)).first->second.get();
  }

  bool prepare(const std::string& file, std::uint64_t& budget) {
    {
      std::lock_guard lock(mutex);
      if (opened.count(file) != 0 || prepared.count(file) != 0) {
        return false;
      }
    }
    // The file read is the one the path named before and after it was opened.
    const std::optional<FileIdentity> before = FileIdentity::of(file);
    std::unique_ptr<llvm::MemoryBuffer> bytes = before ? readFile(file) : nullptr;
    if (!bytes) {
      return false;
    }
    const llvm::file_magic magic = llvm::identify_magic(bytes->getBuffer());
    if (magic < llvm::file_magic::elf || magic > llvm::file_magic::elf_core) {
      return false;  // Mach-O files are read by LLVM's symbolizer, on the lookups' thread only
    }
    auto ownDemangler = std::make_unique<Demangler>();
    std::unique_ptr<ElfSource> source =
        elfSource(*ownDemangler, debugRoot, file, elfFile(std::move(bytes)), {budget, false});
    if (!source || FileIdentity::of(file) != before) {
      return false;
    }
    budget -= source->inflatedBytes();
    source->warm();
    std::lock_guard lock(mutex);
    if (opened.count(file) != 0) {
      return false;  // a lookup read it meanwhile
    }
    prepared.emplace(file, PreparedFile{*before, std::move(ownDemangler), std::move(source)});
    return true;
  }

  // The inline chain comes from the debug information. The containing function is named
  // by the symbol table when a symbol with a size holds the address (it has the full name
  // even where the debug information is reduced to line tables, and the start), else by
  // the debug information, else by the nearest symbol at or below the address, which is
  // all that a file without debug information (a Mach-O executable) offers. Offsets
  // count from the start of the function or inlined instance (see
  // Symbolizer::symbolicate).
  std::vector<Frame> lookUp(const std::string& file, std::uint64_t fileAddress) {
    Source* found = sourceOf(file);
    if (found == nullptr) {
      return {};
    }
    Source& source = *found;
    std::optional<std::vector<ChainEntry>> chain = source.chain(fileAddress);
    if (!chain) {
      return {};
    }
    if (chain->empty()) {
      chain->emplace_back();
    }
    const std::optional<FoundSymbol> symbol = source.symbol(fileAddress);
    ChainEntry& outermost = chain->back();

    std::string name;
    std::optional<std::uint64_t> start;
    if (symbol && (symbol->size != 0 || outermost.name.empty())) {
      name = symbol->name;
      start = symbol->start;
    } else if (!outermost.name.empty() && outermost.start) {
      name = std::move(outermost.name);
      start = outermost.start;
    } else if (!outermost.name.empty() && symbol) {
      // The debug information does not say where its function starts: the symbol table
      // names the function, as in a file without debug information.
      name = symbol->name;
      start = symbol->start;
    } else {
      return {};
    }
    if (*start > fileAddress) {
      return {};
    }

    // From the outside in: an inlined instance whose start is not known counts from the
    // start of the entry it is inlined into.
    std::vector<Frame> frames(chain->size());
    std::uint64_t offset = fileAddress - *start;
    frames.back() = frameOf(outermost.line, std::move(name), offset, false);
    for (std::size_t index = chain->size() - 1; index-- > 0;) {
      ChainEntry& entry = (*chain)[index];
      if (entry.start && *entry.start <= fileAddress) {
        offset = fileAddress - *entry.start;
      }
      frames[index] = frameOf(entry.line, std::move(entry.name), offset, true);
    }
    // A nameless inlined entry says nothing useful.
    frames.erase(std::remove_if(frames.begin(), frames.end() - 1,
                                [](const Frame& frame) { return frame.symbol.empty(); }),
                 frames.end() - 1);
    return frames;
  }

  static Frame frameOf(const DILineInfo& info, std::string name, std::uint64_t offset,
                       bool isInline) {
    Frame frame;
    frame.symbol = std::move(name);
    frame.symbolOffset = offset;
    frame.isInline = isInline;
    if (known(info.FileName)) {
      frame.sourceFile = info.FileName;
    }
    if (info.Line != 0) {
      frame.sourceLine = info.Line;
    }
    return frame;
  }
};

LlvmSymbolizer::LlvmSymbolizer(std::string debugRoot)
    : state_(std::make_unique<State>(std::move(debugRoot))) {}
LlvmSymbolizer::~LlvmSymbolizer() = default;

std::vector<Frame> LlvmSymbolizer::lookUp(const std::string& file, std::uint64_t fileAddress) {
  return state_->lookUp(file, fileAddress);
}

bool LlvmSymbolizer::prepare(const std::string& file, std::uint64_t& budget) {
  return state_->prepare(file, budget);
}

}  // namespace talvenor::symbolication::detail
