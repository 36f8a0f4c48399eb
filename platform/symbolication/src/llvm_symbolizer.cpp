#include "llvm_symbolizer.h"

#include <libdeflate.h>
#include <llvm/ADT/StringMap.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/Symbolize/Symbolize.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Endian.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/FileSystem.h>
#include <llvm/Support/MemoryBuffer.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

namespace talvenor::symbolication::detail {
namespace {

using llvm::DIInliningInfo;
using llvm::DILineInfo;
using llvm::object::SectionedAddress;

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
  options.Demangle = true;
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
    if (header.p_type != llvm::ELF::PT_NOTE) {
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
  // zlib inflates at most about a thousandfold; a header that claims more, or more than
  // any debug section holds, is damaged, and no memory is set aside for it.
  return raw.inflatedSize / 1032 <= raw.bytes.size() &&
         raw.inflatedSize <= (std::uint64_t{1} << 32);
}

// Anonymous memory with its pages in place before they are written: touching fresh
// memory a page at a time costs a fault per page, which on some virtual machines costs
// more than inflating the page's bytes. It is aligned to and advised for huge pages
// where the kernel grants them, which also spares the parsers that read it later most of
// their address translation misses.
class PopulatedMemory {
 public:
  PopulatedMemory() = default;
  explicit PopulatedMemory(std::size_t size) {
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
    madvise(bytes_, size_, MADV_POPULATE_WRITE);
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

// The debug sections of a separate debug file that lookups read, inflated where they are
// compressed. The rest of a debug file (location lists above all) is never read for
// names, inline chains, files and lines, and is left compressed.
struct DebugSections {
  llvm::StringMap<std::unique_ptr<llvm::MemoryBuffer>> byName;
  PopulatedMemory inflated;  // the inflated sections, one after another
};

// Reads the sections, doing `meanwhile` while the largest is inflated.
void readDebugSections(const llvm::object::ObjectFile& debugFile, DebugSections& sections,
                       const std::function<void()>& meanwhile) {
  const bool littleEndian = debugFile.isLittleEndian();
  const bool is64Bit = debugFile.getBytesInAddress() == 8;
  std::vector<RawSection> found;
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
    if (describe(llvm::object::ELFSectionRef(section), *rawName, *contents, littleEndian, is64Bit,
                 raw)) {
      found.push_back(std::move(raw));
    }
  }

  // Where each compressed section goes: into the populated mapping, one after another,
  // or, where that could not be had, into a buffer of its own.
  std::uint64_t total = 0;
  for (const RawSection& raw : found) {
    total += raw.compressed ? raw.inflatedSize : 0;
  }
  sections.inflated = PopulatedMemory(static_cast<std::size_t>(total));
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
}

// What a lookup asks of one file: the inline chain and line of an address, the symbol
// table's entry for it, and the start of the function the line information places it in.
class Source {
 public:
  virtual ~Source() = default;
  // Absent when the file cannot be read.
  virtual std::optional<DIInliningInfo> inlining(SectionedAddress where) = 0;
  virtual llvm::DIGlobal symbol(SectionedAddress where) = 0;
  virtual std::optional<std::uint64_t> functionStart(SectionedAddress where) = 0;
};

// A file that LLVM's symbolizer opens by its name, and whose debug information it finds
// (in the file, a dSYM bundle, a debug link) and reads whole.
class NamedSource final : public Source {
 public:
  NamedSource(llvm::symbolize::LLVMSymbolizer& symbolizer, std::string file)
      : symbolizer_(symbolizer), file_(std::move(file)) {}

  std::optional<DIInliningInfo> inlining(SectionedAddress where) override {
    auto found = symbolizer_.symbolizeInlinedCode(file_, where);
    if (!found) {
      llvm::consumeError(found.takeError());
      return std::nullopt;
    }
    return std::move(*found);
  }

  llvm::DIGlobal symbol(SectionedAddress where) override {
    auto found = symbolizer_.symbolizeData(file_, where);
    if (!found) {
      llvm::consumeError(found.takeError());
      return llvm::DIGlobal();
    }
    return *found;
  }

  std::optional<std::uint64_t> functionStart(SectionedAddress where) override {
    auto line = symbolizer_.symbolizeCode(file_, where);
    if (!line) {
      llvm::consumeError(line.takeError());
      return std::nullopt;
    }
    if (!line->StartAddress) {
      return std::nullopt;
    }
    return *line->StartAddress;
  }

 private:
  llvm::symbolize::LLVMSymbolizer& symbolizer_;
  std::string file_;
};

// An ELF file with its debug information in the system's build-id debug file (as the
// distribution's debug packages install it). The answers are the ones LLVM's symbolizer
// gives for it, but the debug file is read here: LLVM's symbolizer inflates every
// compressed section of it at once, location lists included, with zlib, which for a C
// library costs tens of milliseconds; here only the sections lookups read are inflated,
// with a faster inflater. The symbol table still comes from LLVM's symbolizer, over the
// image file alone.
class BuildIdSource final : public Source {
 public:
  BuildIdSource(llvm::symbolize::LLVMSymbolizer& symbolizer,
                llvm::object::OwningBinary<llvm::object::ObjectFile> image,
                llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile)
      : symbolizer_(symbolizer), image_(std::move(image)), debugFile_(std::move(debugFile)) {
    // The image's symbol table is read while the debug information is inflated.
    readDebugSections(*debugFile_.getBinary(), sections_, [this] {
      symbol(SectionedAddress{0, SectionedAddress::UndefSection});
    });
    dwarf_ =
        llvm::DWARFContext::create(sections_.byName, debugFile_.getBinary()->getBytesInAddress(),
                                   debugFile_.getBinary()->isLittleEndian());
    for (const llvm::object::SectionRef& section : image_.getBinary()->sections()) {
      if (section.isText() && !section.isVirtual()) {
        text_.push_back({section.getAddress(), section.getSize(), section.getIndex()});
      }
    }
  }

  std::optional<DIInliningInfo> inlining(SectionedAddress where) override {
    DIInliningInfo found = dwarf_->getInliningInfoForAddress(inSection(where), lineInfoKind());
    if (found.getNumberOfFrames() == 0) {
      found.addFrame(DILineInfo());
    }
    for (std::uint32_t i = 0; i < found.getNumberOfFrames(); ++i) {
      DILineInfo* frame = found.getMutableFrame(i);
      frame->FunctionName = demangled(frame->FunctionName);
    }
    return found;
  }

  llvm::DIGlobal symbol(SectionedAddress where) override {
    auto found = symbolizer_.symbolizeData(*image_.getBinary(), where);
    if (!found) {
      llvm::consumeError(found.takeError());
      return llvm::DIGlobal();
    }
    return *found;
  }

  std::optional<std::uint64_t> functionStart(SectionedAddress where) override {
    const DILineInfo line = dwarf_->getLineInfoForAddress(inSection(where), lineInfoKind());
    if (!line.StartAddress) {
      return std::nullopt;
    }
    return *line.StartAddress;
  }

 private:
  struct TextSection {
    std::uint64_t address;
    std::uint64_t size;
    std::uint64_t index;
  };

  // The image's first text section that holds the address, as LLVM's symbolizer names it.
  SectionedAddress inSection(SectionedAddress where) const {
    for (const TextSection& section : text_) {
      if (where.Address >= section.address && where.Address - section.address < section.size) {
        where.SectionIndex = section.index;
        break;
      }
    }
    return where;
  }

  // Names repeat (a recursive function, a loop's callee): each is demangled once.
  const std::string& demangled(const std::string& name) {
    auto found = demangledNames_.find(name);
    if (found == demangledNames_.end()) {
      found = demangledNames_
                  .emplace(name, llvm::symbolize::LLVMSymbolizer::DemangleName(name, nullptr))
                  .first;
    }
    return found->second;
  }

  llvm::symbolize::LLVMSymbolizer& symbolizer_;
  llvm::object::OwningBinary<llvm::object::ObjectFile> image_;
  llvm::object::OwningBinary<llvm::object::ObjectFile> debugFile_;
  DebugSections sections_;  // the context reads them in place
  std::unique_ptr<llvm::DWARFContext> dwarf_;
  std::vector<TextSection> text_;
  std::map<std::string, std::string> demangledNames_;
};

// The build-id source of an ELF file whose debug file is installed; null for every
// other file, which LLVM's symbolizer then reads by name.
std::unique_ptr<Source> buildIdSource(llvm::symbolize::LLVMSymbolizer& symbolizer,
                                      const std::string& debugRoot, const std::string& file) {
  auto image = llvm::object::ObjectFile::createObjectFile(file);
  if (!image) {
    llvm::consumeError(image.takeError());
    return nullptr;
  }
  const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(image->getBinary());
  if (elf == nullptr) {
    return nullptr;
  }
  const auto id = buildIdOf(*elf);
  if (!id || id->size() < 2) {
    return nullptr;
  }
  const std::string debugPath = buildIdDebugPath(debugRoot, *id);
  if (!llvm::sys::fs::exists(debugPath)) {
    return nullptr;
  }
  auto debugFile = llvm::object::ObjectFile::createObjectFile(debugPath);
  if (!debugFile) {
    llvm::consumeError(debugFile.takeError());
    return nullptr;
  }
  if (!llvm::isa<llvm::object::ELFObjectFileBase>(debugFile->getBinary())) {
    return nullptr;
  }
  return std::make_unique<BuildIdSource>(symbolizer, std::move(*image), std::move(*debugFile));
}

}  // namespace

struct LlvmSymbolizer::State {
  explicit State(std::string root) : debugRoot(std::move(root)) {}

  llvm::symbolize::LLVMSymbolizer symbolizer{options()};
  std::string debugRoot;
  std::map<std::string, std::unique_ptr<Source>> sources;

  Source& sourceOf(const std::string& file) {
    auto found = sources.find(file);
    if (found == sources.end()) {
      std::unique_ptr<Source> source = buildIdSource(symbolizer, debugRoot, file);
      if (!source) {
        source = std::make_unique<NamedSource>(symbolizer, file);
      }
      found = sources.emplace(file, std::move(source)).first;
    }
    return *found->second;
  }

  // The inline chain comes from the debug information. The containing function is named
  // by the symbol table when a symbol with a size holds the address (it has the full name
  // even where the debug information is reduced to line tables, and the start), else by
  // the debug information, else by the nearest symbol below the address, which is all
  // that a file without debug information (a Mach-O executable) offers.
  std::vector<Frame> lookUp(const std::string& file, std::uint64_t fileAddress) {
    Source& source = sourceOf(file);
    const SectionedAddress where{fileAddress, SectionedAddress::UndefSection};
    const std::optional<DIInliningInfo> inlining = source.inlining(where);
    if (!inlining) {
      return {};
    }
    const llvm::DIGlobal symbol = source.symbol(where);
    const std::uint32_t count = inlining->getNumberOfFrames();
    const DILineInfo outermost = count != 0 ? inlining->getFrame(count - 1) : DILineInfo();

    std::string name;
    std::optional<std::uint64_t> start;
    if (known(symbol.Name) && (symbol.Size != 0 || !known(outermost.FunctionName))) {
      name = symbol.Name;
      start = symbol.Start;
    } else if (known(outermost.FunctionName)) {
      name = outermost.FunctionName;
      // Only without inlining does the line lookup's function start belong to the
      // containing function.
      start = count == 1 ? source.functionStart(where) : std::nullopt;
    } else {
      return {};
    }

    std::vector<Frame> frames;
    frames.reserve(std::max<std::uint32_t>(count, 1));
    for (std::uint32_t index = 0; index + 1 < count; ++index) {
      const DILineInfo& info = inlining->getFrame(index);
      if (known(info.FunctionName)) {  // a nameless inlined entry says nothing useful
        frames.push_back(frameOf(info, info.FunctionName, 0, true));
      }
    }
    const std::uint64_t offset = start && *start <= fileAddress ? fileAddress - *start : 0;
    frames.push_back(frameOf(outermost, std::move(name), offset, false));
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

}  // namespace talvenor::symbolication::detail
