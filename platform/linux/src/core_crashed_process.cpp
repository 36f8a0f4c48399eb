// A crashed process from an ELF core file: the core's layout read here, its memory and
// threads put behind a task (core_task.h), and the rest as for a live capture.

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core_layout.h"
#include "core_process_files.h"
#include "core_task.h"
#include "live_crashed_process.h"
#include "live_images.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/linux/crash_signal.h"

namespace talvenor::live {
namespace {

using core::CoreBytes;

// What the headers and notes of a core say.
struct ParsedCore {
  // Built from as many program headers as the file holds, which may be fewer than it claims.
  core::ProgramHeaders headers;
  // Holds at least one thread once readCore returns it; the functions below call threads.front()
  // without checking.
  core::Notes notes;
};

// Gives either the parsed core or the text of its defect. Each stage needs the one before: the ELF
// header locates the program headers, and these locate the notes. A shortened table or notes
// segment is accepted as long as one program header and one thread can still be had.
std::variant<ParsedCore, std::string> readCore(const CoreBytes& bytes) {
  std::array<std::byte, core::kElfHeaderSize> first{};
  if (!bytes.read(0, first)) {
    return std::string("shorter than an ELF header");
  }
  auto header = core::parseElfHeader(first);
  if (const auto* defect = std::get_if<std::string>(&header)) {
    return *defect;
  }
  const core::ElfHeader& elf = std::get<core::ElfHeader>(header);
  std::array<std::byte, core::kProgramHeaderSize> firstProgram{};
  // A failed read is not an error yet: programHeaderCount is handed an empty span and decides
  // whether the count can still be told.
  const bool haveFirstProgram = bytes.read(elf.programHeaders, firstProgram);
  std::array<std::byte, core::kSectionHeaderSize> firstSection{};
  // ELF moves a program header count too large for the header's 16-bit field into the first
  // section header, so that one is read only for extended numbering.
  const bool haveFirstSection =
      elf.extended() && elf.sectionHeaders != 0 && bytes.read(elf.sectionHeaders, firstSection);
  const auto count = core::programHeaderCount(
      elf,
      haveFirstProgram ? std::span<const std::byte>(firstProgram) : std::span<const std::byte>(),
      haveFirstSection ? std::optional<std::span<const std::byte>>(firstSection) : std::nullopt);
  if (!count) {
    return std::string("a core file whose number of program headers cannot be told");
  }
  // As much of the table as the file holds.
  const std::uint64_t size = bytes.size();
  // The comparison keeps the subtraction from wrapping when the table's offset lies past the end.
  // The division drops a partial last entry: with 56-byte entries, a 300-byte file whose table
  // starts at 64 holds 236 / 56 = 4 of them.
  const std::uint64_t held =
      size > elf.programHeaders ? (size - elf.programHeaders) / core::kProgramHeaderSize : 0;
  // The cap also bounds the allocation below, whatever count the header claims.
  const std::uint64_t read = std::min({*count, held, core::kMaxProgramHeaders});
  if (read == 0) {
    return std::string("a core file cut short before its program headers");
  }
  std::vector<std::byte> table(static_cast<std::size_t>(read) * core::kProgramHeaderSize);
  if (!bytes.read(elf.programHeaders, table)) {
    return std::string("a core file whose program headers cannot be read");
  }
  ParsedCore parsed{core::parseProgramHeaders(table), {}};
  // An offset below the file's size keeps `size - offset` from wrapping to a huge length.
  if (parsed.headers.notes && parsed.headers.notes->first < size) {
    const auto [offset, claimed] = *parsed.headers.notes;
    std::vector<std::byte> notes(
        static_cast<std::size_t>(std::min({claimed, size - offset, core::kMaxNotesBytes})));
    // A failed read leaves the notes empty, so it comes out below as a core without threads.
    if (bytes.read(offset, notes)) {
      parsed.notes = core::parseNotes(notes);
    }
  }
  // This check is what lets reasonOf, threadsOf, factsOf and loadParsed rely on a first thread.
  if (parsed.notes.threads.empty()) {
    return std::string(parsed.headers.notes && parsed.headers.notes->first < size
                           ? "a core file without threads (no NT_PRSTATUS note)"
                           : "a core file cut short before its notes");
  }
  return parsed;
}

// The segment that holds the address, if any.
const core::Segment* segmentAt(const std::vector<core::Segment>& segments, std::uint64_t address) {
  // The first matching segment wins. The pointer leads into the caller's vector and is good only
  // while that vector is unchanged.
  const auto found =
      std::find_if(segments.begin(), segments.end(),
                   [address](const core::Segment& s) { return s.contains(address); });
  return found != segments.end() ? &*found : nullptr;
}

// The mapping of the file named in place of the executable, where NT_FILE does not list
// the executable: at the address its entry point implies.
std::optional<proc::Mapping> executableMapping(const std::filesystem::path& path,
                                               std::uint64_t entry) {
  const auto file = files::RegularFile::open(path);
  const auto layout = file ? corpse::readImageLayout(*file) : std::nullopt;
  Elf64_Ehdr header;
  // The order matters: a file that did not open leaves the layout absent, so `file` is
  // dereferenced only when it exists.
  if (!layout || layout->format != corpse::ImageLayout::Format::elf ||
      !file->read(0, std::as_writable_bytes(std::span(&header, 1)))) {
    return std::nullopt;
  }
  // With a runtime entry of 0x555555555040 and a header entry of 0x1040, the bias is
  // 0x555555554000. A link address of 0 and an extent of 0x5000 then give the mapping
  // [0x555555554000, 0x555555559000).
  const std::uint64_t bias = entry - header.e_entry;  // modulo 2^64, as a loader adds it
  const std::uint64_t start = layout->linkAddress + bias;
  // An empty image, or one whose end would pass 2^64, gives no mapping; the caller then goes on
  // without one.
  if (layout->extent() == 0 || start > UINT64_MAX - layout->extent()) {
    return std::nullopt;
  }
  proc::Mapping mapping;
  mapping.start = start;
  mapping.end = start + layout->extent();
  mapping.path = path.native();
  return mapping;
}

CrashReason reasonOf(const core::Notes& notes) {
  if (notes.signal) {
    return crashReasonFor(crashSignalOf(*notes.signal));
  }
  // Without the kernel's siginfo, the signal alone: how it came is not known, so neither
  // is a fault address.
  CrashSignal signal;
  signal.number = notes.threads.front().signal;
  return crashReasonFor(signal);
}

std::vector<StoppedThread> threadsOf(const core::Notes& notes, const CrashReason& reason,
                                     const CoreOptions& options) {
  std::vector<StoppedThread> threads;
  threads.reserve(notes.threads.size());
  for (const core::ThreadNote& note : notes.threads) {
    StoppedThread thread;
    thread.tid = note.tid;
    thread.registers = note.registers;
    thread.nativeRegisters = note.nativeRegisters;
    thread.floatingPoint = note.floatingPoint;
    if (const auto name = options.threadNames.find(note.tid); name != options.threadNames.end()) {
      thread.name = name->second;
    }
    threads.push_back(std::move(thread));
  }
  StoppedThread& crashed = threads.front();
  if (!crashed.name && notes.process && !notes.process->name.empty()) {
    crashed.name = notes.process->name;
  }
  const std::uint64_t faultAddress =
      notes.signal ? crashSignalOf(*notes.signal).faultAddress.value_or(0) : 0;
  crashed.exceptionState = {faultAddress, 0, static_cast<std::uint32_t>(reason.exception)};
  return threads;
}

// Splits at spaces only and yields no empty words. For "a  b", the word "a" ends at 1, the second
// space gives end == start == 2 and adds nothing, and "b" runs from 3 to the end. Quotes mean
// nothing here, so an argument that contains a space becomes several words.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    // find gives npos, the largest size_t, when no space is left; the minimum turns that into the
    // end of the text.
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) {
      words.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return words;
}

ProcessFacts factsOf(const core::Notes& notes, const CoreOptions& options) {
  ProcessFacts facts;
  facts.pid = notes.process ? notes.process->pid : notes.threads.front().tid;
  if (options.pid) {
    facts.namespacePid = facts.pid;
    facts.pid = *options.pid;
  }
  facts.threadCount = notes.threads.size();
  if (notes.process) {
    facts.parentPid = notes.process->parentPid;
    facts.uid = notes.process->uid;
    facts.commandLine = wordsOf(notes.process->arguments);
  }
  if (options.commandLine) {
    facts.commandLine = options.commandLine;
  }
  facts.executablePath = options.executablePath;
  if (!facts.executablePath) {
    if (const proc::Mapping* executable = notes.executableMapping()) {
      facts.executablePath = executable->path;
    }
  }
  ProcessSignal signal;
  if (notes.signal) {
    const CrashSignal crash = crashSignalOf(*notes.signal);
    signal = {crash.number, crash.code, crash.faultAddress, crash.senderPid, crash.senderUid};
  } else {
    signal.number = notes.threads.front().signal;
  }
  facts.signal = signal;
  return facts;
}

CoreLoad loadParsed(const std::shared_ptr<const CoreBytes>& bytes, ParsedCore parsed,
                    const CoreOptions& options) {
  const core::Notes& notes = parsed.notes;
  auto memory = std::make_shared<core::CoreMemory>(bytes, parsed.headers.segments);
  std::vector<proc::Mapping> mappings = notes.files.value_or(std::vector<proc::Mapping>{});
  if (const auto vdso = notes.auxvValue(AT_SYSINFO_EHDR)) {
    if (const core::Segment* segment = segmentAt(parsed.headers.segments, *vdso)) {
      proc::Mapping mapping;
      mapping.start = segment->address;
      mapping.end = segment->end();
      mapping.path = "[vdso]";
      mappings.push_back(std::move(mapping));
    }
  }
  LocalFiles localFiles;
  if (!options.readMappedFiles) {
    for (const proc::Mapping& mapping : mappings) {
      localFiles[mapping.path] = "";  // opens nothing
    }
  } else if (options.executable) {
    const auto entry = notes.auxvValue(AT_ENTRY);
    const auto holder = std::find_if(mappings.begin(), mappings.end(), [&](const auto& mapping) {
      return entry && mapping.path != "[vdso]" && *entry >= mapping.start && *entry < mapping.end;
    });
    if (holder != mappings.end()) {
      localFiles[holder->path] = options.executable->native();
    } else if (entry) {
      if (auto mapping = executableMapping(*options.executable, *entry)) {
        mappings.push_back(std::move(*mapping));
      }
    }
  }

  // Images are checked against the core's own copy of their first pages; only then may
  // their files stand in for what the core left out.
  ProcessImages images = imagesOf(
      mappings,
      [memory](std::uint64_t address, std::span<std::byte> out) {
        return memory->read(address, out);
      },
      localFiles);
  for (const LiveImage& image : images.images) {
    if (!image.file) {
      continue;
    }
    auto file = files::RegularFile::open(image.filePath);
    if (!file || FileIdentity::of(*file) != image.file) {
      continue;
    }
    std::vector<proc::Mapping> ofImage;
    for (const proc::Mapping& mapping : mappings) {
      if (mapping.path == image.info.path && !mapping.deleted &&
          mapping.start >= image.info.baseAddress &&
          mapping.end - image.info.baseAddress <= image.info.size) {
        ofImage.push_back(mapping);
      }
    }
    memory->addFile(std::make_shared<const files::RegularFile>(std::move(*file)), ofImage);
  }
  if (const std::uint64_t missing = memory->missingBytes(); missing != 0) {
    std::fprintf(stderr,
                 "talvenor: the core is cut short: %llu bytes of memory its headers promise lie "
                 "past its end and are not read\n",
                 static_cast<unsigned long long>(missing));
  }

  const CrashReason reason = reasonOf(notes);
  std::vector<StoppedThread> threads = threadsOf(notes, reason, options);
  const pid_t pid = notes.process ? notes.process->pid : threads.front().tid;
  auto task = std::make_shared<core::CoreTask>(pid, std::move(threads), std::move(memory));
  // Made once: the notes say all there is, and the environment is never among it.
  ProcessFilesSource files = [made = core::processFilesOf(notes, parsed.headers.segments)](bool) {
    return made;
  };
  return makeStoppedCrashedProcess(std::move(task), reason, std::move(images),
                                   std::move(localFiles), factsOf(notes, options),
                                   std::move(files));
}

CoreLoad load(const std::shared_ptr<const CoreBytes>& bytes, const CoreOptions& options) {
  // Reading and building can throw, for instance when an allocation fails; callers get that as a
  // CoreError too.
  try {
    auto parsed = readCore(*bytes);
    if (auto* defect = std::get_if<std::string>(&parsed)) {
      return CoreError{std::move(*defect)};
    }
    return loadParsed(bytes, std::get<ParsedCore>(std::move(parsed)), options);
  } catch (const std::exception& error) {
    return CoreError{std::string("cannot be read: ") + error.what()};
  }
}

// Why the path cannot be opened as a core, in the words of the system.
std::string openFailure(const std::filesystem::path& path) {
  // The error_code overload reports a failed lookup without throwing. The default text remains
  // when the path is a regular file that still did not open.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  std::string reason = "cannot be opened";
  if (error) {
    reason = error.message();
  } else if (std::filesystem::is_directory(status)) {
    reason = "Is a directory";
  } else if (!std::filesystem::is_regular_file(status)) {
    reason = "not a regular file";
  }
  return "cannot read the core file " + path.native() + ": " + reason;
}

}  // namespace

CoreLoad loadCore(const std::filesystem::path& core, const CoreOptions& options) {
  auto file = files::RegularFile::open(core);
  if (!file) {
    return CoreError{openFailure(core)};
  }
  return loadCore(std::move(*file), options);
}

CoreLoad loadCore(files::RegularFile core, const CoreOptions& options) {
  return load(core::coreBytesOf(std::move(core)), options);
}

CoreLoad loadCore(std::span<const std::byte> core, const CoreOptions& options) {
  return load(core::coreBytesOf(core), options);
}

// Stops after readCore, so no images are looked for and no task is made. An absent result means
// that the headers and notes suffice, not that all of the memory is there.
std::optional<std::string> coreFileDefect(const std::filesystem::path& core) {
  auto file = files::RegularFile::open(core);
  if (!file) {
    return openFailure(core);
  }
  const auto bytes = core::coreBytesOf(std::move(*file));
  auto parsed = readCore(*bytes);
  if (auto* defect = std::get_if<std::string>(&parsed)) {
    return std::move(*defect);
  }
  return std::nullopt;
}

}  // namespace talvenor::live
