// Crashed processes from kernel core files, as the extension reads them: real cores of a
// fixture program made at test time, the same cores cut short, with a mapped file that
// changed on disk, spooled as the core_pattern handler spools a streamed core, and small
// made-up cores whose headers and notes do not hold together.

#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core_files.h"
#include "program_runner.h"
#include "project_paths.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/inspection/reporter.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/linux/core_spool.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "core_program.c";
const fs::path kTarget = test::kBinaryDir / "tests" / "core-program";
// Built from the same source as kTarget but with OTHER_BUILD defined. It serves as the file that
// replaces the crashed program on disk.
const fs::path kOtherTarget = test::kBinaryDir / "tests" / "core-program-other";

// Returns "" once both programs are there, else the first error. The compiler command comes from a
// callback because buildProgramOnce() supplies the output path. Paths are shell-quoted, as the
// command is one string.
std::string buildTargets() {
  for (const auto& [program, flagsOfProgram] :
       {std::pair(kTarget, ""), std::pair(kOtherTarget, " -DOTHER_BUILD")}) {
    const std::string flags = flagsOfProgram;  // Clang 14 cannot capture a structured binding
    const std::string error =
        test::buildProgramOnce(program, {kSource}, [&](const std::string& output) {
          return std::string(TALVENOR_C_COMPILER) + " -g -O1 -pthread" + flags + " -o " +
                 test::shellQuote(output) + " " + test::shellQuote(kSource.native());
        });
    if (!error.empty()) {
      return error;
    }
  }
  return "";
}

// Reads through stream buffer iterators, which skip no white space, so the bytes come back
// exactly. A file that cannot be opened gives an empty vector rather than an error.
std::vector<std::byte> bytesOf(const fs::path& file) {
  std::ifstream input(file, std::ios::binary);
  std::vector<char> chars{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

void writeBytes(const fs::path& file, std::span<const std::byte> bytes) {
  // Truncation matters where one name is written again and again, as for the cut cores: bytes of a
  // longer earlier core must not remain behind a shorter one.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The fixture program crashed in a folder of its own, from a copy there: its core and pid.
struct Crash {
  // Owns the folder the program is copied to and run in, so the Crash has to stay alive while a
  // test uses program or core.
  test::TemporaryDirectory folder;
  fs::path program;
  std::optional<fs::path> core;
  std::uint64_t pid = 0;
  // Says why there is no core. The tests pass it on as the reason for skipping, since a machine
  // may not let a core be collected.
  std::string why;
};

// Builds the programs, copies kTarget into a fresh folder and crashes the copy there. The copy
// lets a test overwrite the mapped file without harming the shared build. The function does not
// fail the test itself: callers must check core before using it.
std::unique_ptr<Crash> crashTarget() {
  auto crash = std::make_unique<Crash>();
  if (const std::string error = buildTargets(); !error.empty()) {
    crash->why = error;
    return crash;
  }
  crash->program = crash->folder.path() / "core-program";
  fs::copy_file(kTarget, crash->program);
  // The shell writes its own pid and then execs the program, which keeps that pid. So the file
  // names the crashed process, not a parent of it.
  crash->core =
      test::runForCore("echo $$ > pid; exec ./core-program segv", crash->folder.path(), crash->why);
  const std::string pid = test::readText(crash->folder.path() / "pid");
  // An empty text becomes 0 because std::stoull would throw on it.
  crash->pid = pid.empty() ? 0 : std::stoull(pid);
  return crash;
}

// Turns a load error into a recorded test failure and returns null. The failure does not stop the
// test, so a caller that goes on to use the process asserts that it is not null.
std::shared_ptr<const CrashedProcess> processOf(live::CoreLoad loaded) {
  if (const auto* error = std::get_if<live::CoreError>(&loaded)) {
    ADD_FAILURE() << error->message;
    return nullptr;
  }
  return std::get<std::shared_ptr<const CrashedProcess>>(std::move(loaded));
}

TalvenorReport reportOf(const std::shared_ptr<const CrashedProcess>& process) {
  // The store names a folder that does not exist: these tests look at the report returned, not at
  // saved ones.
  return TalvenorReporter(TalvenorReportStore("/nonexistent"), "org.talvenor.test").report(process);
}

std::string firstSymbol(const TalvenorReport::Frame& frame) {
  // Takes the last of the frame's symbols, and "" when there are none. The cut-core test relies on
  // that empty text to tell an unnamed frame from a wrongly named one.
  return frame.symbols.empty() ? "" : frame.symbols.back().name;
}

std::vector<std::string> namesOf(const TalvenorReport::Thread& thread) {
  std::vector<std::string> names;
  for (const auto& frame : thread.frames) {
    names.push_back(firstSymbol(frame));
  }
  return names;
}

// Frames as addresses and names, to compare two reports of one crash.
std::vector<std::pair<std::uint64_t, std::string>> framesOf(const TalvenorReport::Thread& thread) {
  std::vector<std::pair<std::uint64_t, std::string>> frames;
  for (const auto& frame : thread.frames) {
    frames.emplace_back(frame.address, firstSymbol(frame));
  }
  return frames;
}

// Matches the path as exact text. The pointer leads into report.images, so it is good only while
// the report lives unchanged; null means no image has that path.
const TalvenorReport::Image* imageAt(const TalvenorReport& report, const fs::path& path) {
  const auto found = std::find_if(report.images.begin(), report.images.end(),
                                  [&](const auto& image) { return image.path == path.native(); });
  return found != report.images.end() ? &*found : nullptr;
}

// The file's bytes that the loader maps at `address`, an image of it lying at `base`.
std::optional<std::vector<std::byte>> fileBytesAt(const fs::path& file, std::uint64_t base,
                                                  std::uint64_t address, std::size_t count) {
  const auto layout = corpse::readImageLayout(file);
  if (!layout) {
    return std::nullopt;
  }
  // Turns a run-time address into the one the file was linked for. With base 0x7000, link address
  // 0 and address 0x8150, linked is 0x1150; a segment at 0x1000 whose file offset is 0x800 then
  // puts the bytes at 0x950 in the file.
  const std::uint64_t linked = address - base + layout->linkAddress;
  for (const auto& segment : layout->segments) {
    // The whole range must lie within the bytes the file supplies for one segment. Memory beyond
    // fileSize is not in the file, and a range crossing into another segment finds nothing.
    if (linked >= segment.address && linked + count <= segment.address + segment.fileSize) {
      const auto bytes = bytesOf(file);
      const std::size_t at = segment.fileOffset + (linked - segment.address);
      return std::vector<std::byte>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
    }
  }
  return std::nullopt;
}

// What core-program leaves in xmm0 as it faults.
constexpr std::uint64_t kXmm0Pattern = 0x0123456789ABCDEF;
// Where the FXSAVE area holds xmm0.
constexpr std::size_t kXmm0Offset = 160;

std::optional<std::uint64_t> xmm0Of(const std::optional<FloatingPointState>& state) {
  if (!state) {
    return std::nullopt;
  }
  std::uint64_t low = 0;
  std::memcpy(&low, state->data() + kXmm0Offset, sizeof low);
  return low;
}

// The value of an entry of an auxiliary vector in its raw form.
std::optional<std::uint64_t> auxvValue(const std::optional<std::string>& auxv, std::uint64_t type) {
  for (std::size_t at = 0; auxv && at + 16 <= auxv->size(); at += 16) {
    std::uint64_t entry[2];
    std::memcpy(entry, auxv->data() + at, sizeof entry);
    if (entry[0] == type) {
      return entry[1];
    }
  }
  return std::nullopt;
}

std::uint64_t entryOf(const fs::path& executable) {
  Elf64_Ehdr header{};
  std::ifstream(executable, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
  return header.e_entry;
}

// The line of /proc/PID/maps text whose range holds the address, or "".
std::string mapsLineAt(const std::string& maps, std::uint64_t address) {
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && address >= start &&
        address < end) {
      return line;
    }
  }
  return "";
}

TEST(CoreFileTest, RealCoreGivesTheCrashedProcessWithCodeFromItsFiles) {
  const auto crash = crashTarget();
  if (!crash->core) {
    GTEST_SKIP() << crash->why;
  }
  const auto process = processOf(live::loadCore(*crash->core));
  ASSERT_NE(process, nullptr);
  const TalvenorReport report = reportOf(process);

  EXPECT_EQ(report.reason.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_THAT(report.reason.signalName, Optional(std::string("SIGSEGV")));
  EXPECT_THAT(report.reason.codes, ElementsAre(1u, 0x10u));
  ASSERT_EQ(report.threads.size(), 2u);
  const auto& crashed = report.threads[0];
  EXPECT_TRUE(crashed.isCrashed);
  EXPECT_EQ(crashed.id, crash->pid);
  // Without /proc, the crashed thread alone is named, by the process's short name.
  EXPECT_THAT(crashed.name, Optional(std::string("core-program")));
  EXPECT_EQ(report.threads[1].name, std::nullopt);
  EXPECT_FALSE(report.threads[1].isCrashed);
  ASSERT_GE(crashed.frames.size(), 2u);
  EXPECT_EQ(firstSymbol(crashed.frames[0]), "fault_here");
  EXPECT_EQ(firstSymbol(crashed.frames[1]), "main");
  EXPECT_THAT(namesOf(report.threads[1]), Contains("waiter")) << "unwound through the C library";

  // The process's facts and every register, from the notes.
  ASSERT_TRUE(report.process.has_value());
  EXPECT_EQ(report.process->pid, static_cast<std::int32_t>(crash->pid));
  EXPECT_THAT(report.process->uid, Optional(static_cast<std::uint32_t>(::getuid())));
  EXPECT_THAT(report.process->commandLine, Optional(ElementsAre("./core-program", "segv")));
  EXPECT_THAT(report.process->executablePath, Optional(crash->program.native()));
  EXPECT_THAT(report.process->threadCount, Optional(2u));
  ASSERT_TRUE(report.process->signal.has_value());
  EXPECT_EQ(report.process->signal->name, "SIGSEGV");
  EXPECT_EQ(report.process->signal->codeName, std::optional<std::string>("SEGV_MAPERR"));
  EXPECT_THAT(report.process->signal->address, Optional(0x10u));
  EXPECT_EQ(crashed.registers.at("rip"), crashed.frames[0].address);
  EXPECT_TRUE(crashed.registers.contains("fs_base"));
  EXPECT_EQ(report.threads[1].registers.at("rip"), report.threads[1].frames[0].address);

  const auto* image = imageAt(report, crash->program);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->uuid.has_value());
  EXPECT_TRUE(image->buildID.has_value());
  // The code the kernel left out of the core is read from the file.
  const auto inMemory = TaskMemory(process->corpsePort()).read(crashed.frames[0].address, 16);
  const auto onDisk =
      fileBytesAt(crash->program, image->baseAddress, crashed.frames[0].address, 16);
  ASSERT_TRUE(inMemory.has_value());
  EXPECT_EQ(inMemory, onDisk);

  // The crashed thread's floating-point state, with what the program left in xmm0.
#if defined(__x86_64__)
  EXPECT_THAT(xmm0Of(process->floatingPointState(0)), Optional(kXmm0Pattern));
  EXPECT_TRUE(process->floatingPointState(1).has_value());
#endif

  // The system's files about the process, made from the notes.
  const ProcessFiles files = process->processFiles(true);
  EXPECT_EQ(files.environment, std::nullopt) << "a core holds it only in memory";
  EXPECT_EQ(files.startTime, std::nullopt);
  EXPECT_THAT(files.commandLine, Optional(std::string("./core-program\0segv\0", 20)));
  ASSERT_TRUE(files.status.has_value());
  EXPECT_THAT(*files.status, HasSubstr("Name:\tcore-program\n"));
  EXPECT_THAT(*files.status, HasSubstr("\nPid:\t" + std::to_string(crash->pid) + "\n"));
  EXPECT_THAT(*files.status, HasSubstr("\nThreads:\t2\n"));
  const auto entry = auxvValue(files.auxv, AT_ENTRY);
  ASSERT_TRUE(entry.has_value());
  // The entry point is the executable's, where the loader put it, and its maps line says so.
  const auto layout = corpse::readImageLayout(crash->program);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(*entry, image->baseAddress - layout->linkAddress + entryOf(crash->program));
  ASSERT_TRUE(files.maps.has_value());
  const std::string line = mapsLineAt(*files.maps, *entry);
  EXPECT_THAT(line, HasSubstr(" r-xp ")) << *files.maps;
  EXPECT_TRUE(line.ends_with(" " + crash->program.native())) << *files.maps;

  // Captured by the kernel's handler, which knows the process by its id in the machine's
  // pid namespace: that is the report's pid, and the core's own its namespace pid.
  live::CoreOptions handled;
  handled.pid = static_cast<std::int32_t>(crash->pid) + 1000;
  const auto seen = processOf(live::loadCore(*crash->core, handled));
  ASSERT_NE(seen, nullptr);
  const TalvenorReport outside = reportOf(seen);
  ASSERT_TRUE(outside.process.has_value());
  EXPECT_EQ(outside.process->pid, *handled.pid);
  EXPECT_THAT(outside.process->namespacePid, Optional(static_cast<std::int32_t>(crash->pid)));
  EXPECT_EQ(report.process->namespacePid, std::nullopt) << "the same id twice says nothing";
}

TEST(CoreFileTest, CoreCutShortGivesWhatItHoldsOrOneLine) {
  const auto crash = crashTarget();
  if (!crash->core) {
    GTEST_SKIP() << crash->why;
  }
  const auto whole = bytesOf(*crash->core);
  // The report of the uncut core is the yardstick for each cut below.
  const TalvenorReport full = reportOf(processOf(live::loadCore(*crash->core)));
  Elf64_Ehdr header;
  Elf64_Phdr notes;
  std::memcpy(&header, whole.data(), sizeof header);
  std::memcpy(&notes, whole.data() + header.e_phoff, sizeof notes);
  // The cuts are computed from the first program header, so it has to be the one of the notes.
  // Otherwise notesEnd, on which the expectations turn, would mean nothing.
  ASSERT_EQ(notes.p_type, static_cast<std::uint32_t>(PT_NOTE));
  const std::uint64_t notesEnd = notes.p_offset + notes.p_filesz;
  // The cuts move through the layout: nothing, only the 16 identification bytes, inside the first
  // 56-byte program header, the middle of the notes, exactly their end, one page later, half the
  // core, and all but its last 4096 bytes.
  const std::vector<std::uint64_t> cuts = {0,
                                           16,
                                           header.e_phoff + 30,
                                           notes.p_offset + notes.p_filesz / 2,
                                           notesEnd,
                                           notesEnd + 4096,
                                           whole.size() / 2,
                                           whole.size() - 4096};
  const test::TemporaryDirectory temporary;
  for (const std::uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
    const fs::path file = temporary.path() / "core";
    writeBytes(file, std::span(whole).first(cut));
    auto loaded = live::loadCore(file);
    // A cut before the end of the notes may fail to load, with a message of one line, or load with
    // fewer threads. From notesEnd onwards an error is itself a failure, since the threads and the
    // reason are all there.
    if (const auto* error = std::get_if<live::CoreError>(&loaded)) {
      EXPECT_LT(cut, notesEnd) << error->message;
      EXPECT_FALSE(error->message.empty());
      EXPECT_EQ(error->message.find('\n'), std::string::npos);
      continue;
    }
    const TalvenorReport report = reportOf(processOf(std::move(loaded)));
    // Notes cut short give the threads before the cut.
    ASSERT_FALSE(report.threads.empty());
    ASSERT_LE(report.threads.size(), full.threads.size());
    if (cut >= notesEnd) {
      EXPECT_EQ(report.threads.size(), full.threads.size());
      EXPECT_EQ(report.reason.codes, full.reason.codes);
    }
    for (std::size_t i = 0; i < report.threads.size(); ++i) {
      // What could be unwound is what the whole core gives, as far as it goes; names only
      // where the core still holds the first page of the image to check its file against.
      const auto frames = framesOf(report.threads[i]);
      const auto expected = framesOf(full.threads[i]);
      // A missing part of the stack may end the unwinding early but must not add frames, so the
      // shorter list is checked as a prefix of the full one.
      ASSERT_LE(frames.size(), expected.size());
      for (std::size_t j = 0; j < frames.size(); ++j) {
        EXPECT_EQ(frames[j].first, expected[j].first) << "thread " << i << " frame " << j;
        if (!frames[j].second.empty()) {
          EXPECT_EQ(frames[j].second, expected[j].second) << "thread " << i << " frame " << j;
        }
      }
    }
  }
}

TEST(CoreFileTest, MappedFileChangedOnDiskIsNotReadUnlessTheRightOneIsNamed) {
  const auto crash = crashTarget();
  if (!crash->core) {
    GTEST_SKIP() << crash->why;
  }
  // Replaces the file at the very path the core names as mapped, after the crash, so path and
  // existence still match while the contents do not.
  fs::copy_file(kOtherTarget, crash->program, fs::copy_options::overwrite_existing);
  ::testing::internal::CaptureStderr();
  // The warning is written during the load, so the load has to lie between starting and ending the
  // capture.
  const auto process = processOf(live::loadCore(*crash->core));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(process, nullptr);
  EXPECT_THAT(err,
              HasSubstr(crash->program.native() + " on disk is not the file the program mapped"));
  const TalvenorReport report = reportOf(process);
  ASSERT_FALSE(report.threads.empty());
  ASSERT_FALSE(report.threads[0].frames.empty());
  // Kept for the second load: the same address must read nothing while the other build lies at the
  // path, and must be readable once the right file is named.
  const std::uint64_t pc = report.threads[0].frames[0].address;
  EXPECT_TRUE(report.threads[0].frames[0].symbols.empty());
  EXPECT_EQ(TaskMemory(process->corpsePort()).read(pc, 16), std::nullopt)
      << "code of another build stands in for the program's";

  // The program's own build, named in its place, is read again.
  live::CoreOptions options;
  // kTarget is the file that the crashed copy was made from, so its bytes are those the process
  // had mapped.
  options.executable = kTarget;
  const auto named = processOf(live::loadCore(*crash->core, options));
  ASSERT_NE(named, nullptr);
  const TalvenorReport again = reportOf(named);
  ASSERT_FALSE(again.threads.empty());
  const auto names = namesOf(again.threads[0]);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "fault_here");
  EXPECT_EQ(names[1], "main");
  EXPECT_TRUE(TaskMemory(named->corpsePort()).read(pc, 16).has_value());
  EXPECT_NE(imageAt(again, crash->program), nullptr) << "the report keeps the process's path";
}

// Streams the file through a pipe into spoolCore, as the kernel would, `length` bytes of it.
std::variant<live::SpooledCore, std::string> spoolThroughPipe(const std::vector<std::byte>& core,
                                                              std::size_t length, int spool,
                                                              std::uint64_t limit) {
  int ends[2];
  if (::pipe(ends) != 0) {
    return std::string("no pipe");
  }
  // Writing needs a thread of its own: a pipe holds only a little, so one thread writing a whole
  // core before reading it would block for good. A single write may also take only part of the
  // data, hence the loop.
  std::thread writer([&core, length, out = ends[1]] {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t written = ::write(out, core.data() + done, length - done);
      if (written <= 0) {
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    ::close(out);
  });
  // The writer closes its end after `length` bytes, and that end of file is how the spooling side
  // learns that the stream is over, for a whole core and a shortened one alike.
  auto spooled = live::spoolCore(ends[0], spool, {}, limit);
  ::close(ends[0]);
  // The thread holds core and length by reference, so it must finish before this function returns.
  writer.join();
  return spooled;
}

TEST(CoreFileTest, SpoolOfAStreamedCoreGivesTheSameReportFromFarLess) {
  const auto crash = crashTarget();
  if (!crash->core) {
    GTEST_SKIP() << crash->why;
  }
  const auto whole = bytesOf(*crash->core);
  const TalvenorReport full = reportOf(processOf(live::loadCore(*crash->core)));
  const test::TemporaryDirectory temporary;
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"whole", whole.size(), live::kMaxSpooledMemory},
      {"cut short", whole.size() / 2, live::kMaxSpooledMemory},
      {"nothing kept", whole.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temporary.path() / (std::string(c.name) + ".spool");
    const int spool = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(spool, 0);
    auto spooled = spoolThroughPipe(whole, c.length, spool, c.limit);
    ::close(spool);
    // The message after the assertion is evaluated only when it fails. That is why
    // std::get<std::string> may stand there, though it would throw on a variant holding a
    // SpooledCore.
    ASSERT_TRUE(std::holds_alternative<live::SpooledCore>(spooled))
        << std::get<std::string>(spooled);
    const auto& core = std::get<live::SpooledCore>(spooled);
    EXPECT_EQ(core.bytesRead, c.length);
    // Only the "cut short" case is incomplete. A limit of 0 drops memory but still reads the
    // stream to its end.
    EXPECT_EQ(core.complete, c.length == whole.size());
    EXPECT_THAT(core.pid, Optional(static_cast<std::int64_t>(crash->pid)));
    ASSERT_EQ(core.threadIds.size(), 2u);
    EXPECT_EQ(core.threadIds[0], static_cast<std::int64_t>(crash->pid));
    EXPECT_EQ(core.processName, "core-program");
    EXPECT_THAT(core.executable, Optional(crash->program.native()));
    EXPECT_LE(core.memoryKept, c.limit);
    EXPECT_LT(fs::file_size(file), whole.size() / 4);

    const TalvenorReport report = reportOf(processOf(live::loadCore(file)));
    // Codes and threads come from the notes, which lie ahead of the memory, so they must match
    // even in the cases where half the stream or all memory is missing.
    EXPECT_EQ(report.reason.codes, full.reason.codes);
    ASSERT_EQ(report.threads.size(), full.threads.size());
    // Full stacks can be asked for only when the stream was whole and memory could be kept, as
    // unwinding reads the threads' stacks.
    if (c.length == whole.size() && c.limit != 0) {
      for (std::size_t i = 0; i < report.threads.size(); ++i) {
        EXPECT_EQ(framesOf(report.threads[i]), framesOf(full.threads[i])) << "thread " << i;
      }
    } else {
      // Without its stack a thread keeps the frame its registers give.
      EXPECT_GE(report.threads[0].frames.size(), 1u);
    }
  }
}

// A small core made up here: the header, program headers, notes and memory it is given.
class CoreBuilder {
 public:
  // Only the thread id, the signal, the program counter and the stack pointer are set; other
  // registers and fields stay zero. Each call adds one NT_PRSTATUS note, and so one thread.
  void thread(pid_t tid, std::uint64_t pc, std::uint64_t sp) {
    elf_prstatus status{};
    status.pr_pid = tid;
    status.pr_cursig = SIGSEGV;
    user_regs_struct registers{};
    registers.rip = pc;
    registers.rsp = sp;
    // Copied as bytes because pr_reg is a plain array of registers, while user_regs_struct gives
    // the same layout with names.
    std::memcpy(&status.pr_reg, &registers, sizeof registers);
    note("CORE", NT_PRSTATUS, std::as_bytes(std::span(&status, 1)));
  }
  void note(const std::string& owner, std::uint32_t type, std::span<const std::byte> descriptor) {
    // The name's size counts its terminating zero but no padding. After the 12-byte header, "CORE"
    // brings the notes to 17 bytes, which the rounding below lifts to 20; the descriptor is padded
    // to four bytes in the same way.
    const Elf64_Nhdr header{static_cast<Elf64_Word>(owner.size() + 1),
                            static_cast<Elf64_Word>(descriptor.size()), type};
    append(notes_, std::as_bytes(std::span(&header, 1)));
    append(notes_, std::as_bytes(std::span(owner.c_str(), owner.size() + 1)));
    notes_.resize((notes_.size() + 3) & ~std::size_t{3});
    append(notes_, descriptor);
    notes_.resize((notes_.size() + 3) & ~std::size_t{3});
  }
  // Memory at `address`, its bytes `offset` past where the data starts (or past the end).
  void segment(std::uint64_t address, std::vector<std::byte> bytes, std::uint64_t extraOffset = 0) {
    segments_.push_back({address, std::move(bytes), extraOffset});
  }

  std::uint16_t machine = EM_X86_64;
  // Moves the number of program headers out of the ELF header into a section header, the form ELF
  // uses when the count does not fit e_phnum.
  bool extendedCount = false;

  // Lays out the ELF header, program headers, notes, the optional section header and then the
  // memory. The offsets are worked out before anything is appended, so the order of the appends
  // must follow them. With one segment, count is 2, as the notes have a header too, and notesAt is
  // 64 + 2 * 56 = 176.
  std::vector<std::byte> build() const {
    const std::uint64_t count = segments_.size() + 1;
    const std::uint64_t notesAt = sizeof(Elf64_Ehdr) + count * sizeof(Elf64_Phdr);
    const std::uint64_t sectionAt = notesAt + notes_.size();
    std::uint64_t dataAt = sectionAt + (extendedCount ? sizeof(Elf64_Shdr) : 0);
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_CORE;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = extendedCount ? PN_XNUM : static_cast<Elf64_Half>(count);
    if (extendedCount) {
      header.e_shoff = sectionAt;
      header.e_shentsize = sizeof(Elf64_Shdr);
      header.e_shnum = 1;
    }
    std::vector<std::byte> core;
    append(core, std::as_bytes(std::span(&header, 1)));
    Elf64_Phdr notes{};
    notes.p_type = PT_NOTE;
    notes.p_offset = notesAt;
    notes.p_filesz = notes_.size();
    append(core, std::as_bytes(std::span(&notes, 1)));
    std::vector<std::byte> data;
    for (const Segment& segment : segments_) {
      Elf64_Phdr load{};
      load.p_type = PT_LOAD;
      load.p_flags = PF_R | PF_W;
      // extraOffset shifts only the offset that is recorded, not the bytes, so a large value makes
      // a header that points past the end of the core.
      load.p_offset = dataAt + segment.extraOffset;
      load.p_vaddr = segment.address;
      load.p_filesz = segment.bytes.size();
      load.p_memsz = segment.bytes.size();
      append(core, std::as_bytes(std::span(&load, 1)));
      // Memory is gathered apart because all program headers and the notes come before it. dataAt
      // grows in step, so that the next header points at its own bytes.
      append(data, segment.bytes);
      dataAt += segment.bytes.size();
    }
    append(core, notes_);
    if (extendedCount) {
      Elf64_Shdr section{};
      // The first section's sh_info carries the real count when e_phnum holds PN_XNUM.
      section.sh_info = static_cast<Elf64_Word>(count);
      append(core, std::as_bytes(std::span(&section, 1)));
    }
    append(core, data);
    return core;
  }

 private:
  struct Segment {
    std::uint64_t address;
    std::vector<std::byte> bytes;
    std::uint64_t extraOffset;
  };
  static void append(std::vector<std::byte>& to, std::span<const std::byte> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::byte> notes_;
  std::vector<Segment> segments_;
};

std::vector<std::byte> filled(std::size_t size, std::uint8_t value) {
  return std::vector<std::byte>(size, std::byte{value});
}

TEST(CoreFileTest, MadeUpCoresAreReadAsFarAsTheyHoldTogether) {
  struct Case {
    const char* name;
    std::function<void(CoreBuilder&)> make;
    std::optional<std::string> error;  // part of the one-line error, else it loads
    std::uint64_t readable = 0;        // an address whose byte reads 0xAB, when not 0
    std::uint64_t unreadable = 0;      // an address that reads nothing, when not 0
  };
  // Builds an NT_FILE descriptor: the count, the page size, a start, end and file offset per
  // mapping, then the names. The names are copied without a terminating zero, which the case of
  // the unfinished path needs.
  const auto fileNote = [](std::uint64_t count, std::vector<std::uint64_t> triples,
                           const std::string& names) {
    std::vector<std::uint64_t> words = {count, 0x1000};
    words.insert(words.end(), triples.begin(), triples.end());
    std::vector<std::byte> bytes(words.size() * 8 + names.size());
    std::memcpy(bytes.data(), words.data(), words.size() * 8);
    std::memcpy(bytes.data() + words.size() * 8, names.data(), names.size());
    return bytes;
  };
  const Case cases[] = {
      {"a thread and its memory",
       [](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         b.segment(0x10000, filled(0x1000, 0xAB));
       },
       std::nullopt, 0x10010, 0x20000},
      {"no thread", [](CoreBuilder& b) { b.segment(0x10000, filled(0x1000, 0xAB)); },
       "without threads"},
      {"another machine",
       [](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         b.machine = EM_AARCH64;
       },
       "another machine"},
      {"memory past the end of the core",
       [](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         // The recorded offset is 1 MiB too far in a core of a few KiB. The segment's header
         // remains, but its address must read nothing.
         b.segment(0x10000, filled(0x1000, 0xAB), 1 << 20);
       },
       std::nullopt, 0, 0x10010},
      {"overlapping segments: the first stands",
       [](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         b.segment(0x10000, filled(0x2000, 0xAB));
         // The segments share 0x11000 to 0x11FFF. The address checked, 0x11800, lies in both and
         // must give 0xAB from the first, not 0xCD.
         b.segment(0x11000, filled(0x2000, 0xCD));
       },
       std::nullopt, 0x11800, 0},
      {"program headers counted in the section header",
       [](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         b.segment(0x10000, filled(0x1000, 0xAB));
         b.extendedCount = true;
       },
       std::nullopt, 0x10010},
      {"NT_FILE counting more mappings than it holds, and a path without its end",
       [&fileNote](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         // This note claims 1000 mappings and holds one; the next has the right count but no end
         // to its path. Neither may keep the thread and its memory from loading.
         b.note("CORE", NT_FILE, fileNote(1000, {0x10000, 0x11000, 0}, "/bin/sh"));
         b.note("CORE", NT_FILE, fileNote(1, {0x10000, 0x11000, 0}, "/bin/sh"));
         b.segment(0x10000, filled(0x1000, 0xAB));
       },
       std::nullopt, 0x10010},
      {"a thread note too short, and a note running past the end",
       [](CoreBuilder& b) {
         b.thread(7, 0x1000, 0x10000);
         // 100 bytes are too few for an elf_prstatus, so this note must not count as a second
         // thread: exactly one is expected below.
         b.note("CORE", NT_PRSTATUS, filled(100, 0));
         const Elf64_Nhdr runaway{5, 0x7FFFFFFF, NT_PRSTATUS};
         b.note("CORE", NT_AUXV, std::as_bytes(std::span(&runaway, 1)));
         b.segment(0x10000, filled(0x1000, 0xAB));
       },
       std::nullopt, 0x10010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreBuilder builder;
    c.make(builder);
    // Stays in a named variable for the whole iteration because loadCore() is given a span, which
    // does not own the bytes.
    const std::vector<std::byte> core = builder.build();
    live::CoreOptions options;
    // Keeps the result to the core's own bytes, so that a file such as /bin/sh, named in a note,
    // plays no part on the machine running the test.
    options.readMappedFiles = false;
    auto loaded = live::loadCore(std::span<const std::byte>(core), options);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<live::CoreError>(loaded));
      EXPECT_THAT(std::get<live::CoreError>(loaded).message, HasSubstr(*c.error));
      continue;
    }
    const auto process = processOf(std::move(loaded));
    ASSERT_NE(process, nullptr);
    const TalvenorReport report = reportOf(process);
    ASSERT_EQ(report.threads.size(), 1u);
    EXPECT_EQ(report.threads[0].id, 7u);
    const TaskMemory memory(process->corpsePort());
    if (c.readable != 0) {
      EXPECT_THAT(memory.read<std::uint8_t>(c.readable), Optional(std::uint8_t{0xAB}));
    }
    if (c.unreadable != 0) {
      EXPECT_EQ(memory.read<std::uint8_t>(c.unreadable), std::nullopt);
    }
  }
}

// A thread's NT_PRFPREG follows its NT_PRSTATUS, with other notes between them for the
// first thread: one after a thread note that was passed over, or of another size, is no
// thread's. The maps text names a segment's file as NT_FILE does, at its offset in bytes,
// deleted files too, and no path where NT_FILE has none.
TEST(CoreFileTest, MadeUpCoresGiveEachThreadItsOwnFloatingPointStateAndTheirMaps) {
  CoreBuilder builder;
  const auto fpNote = [&builder](std::size_t size, std::uint8_t value) {
    builder.note("CORE", NT_PRFPREG, filled(size, value));
  };
  builder.thread(7, 0x1000, 0x10000);
  std::vector<std::uint64_t> files = {1, 0x1000, 0x10000, 0x11000, 2};
  const std::string path = "/lib/gone.so (deleted)";
  std::vector<std::byte> fileNote(files.size() * 8 + path.size() + 1);
  std::memcpy(fileNote.data(), files.data(), files.size() * 8);
  std::memcpy(fileNote.data() + files.size() * 8, path.c_str(), path.size() + 1);
  builder.note("CORE", NT_FILE, fileNote);
  fpNote(512, 0x11);
  fpNote(512, 0x12);  // a second one for the same thread
  builder.note("CORE", NT_PRSTATUS, filled(100, 0));
  fpNote(512, 0x22);
  builder.thread(8, 0x1000, 0x10000);
  fpNote(100, 0x33);
  builder.thread(9, 0x1000, 0x10000);
  builder.note("LINUX", NT_PRFPREG, filled(512, 0x44));
  builder.segment(0x10000, filled(0x1000, 0xAB));
  builder.segment(0x20000, filled(0x1000, 0xAB));
  const std::vector<std::byte> core = builder.build();
  live::CoreOptions options;
  options.readMappedFiles = false;
  const auto process = processOf(live::loadCore(std::span<const std::byte>(core), options));
  ASSERT_NE(process, nullptr);

#if defined(__x86_64__)
  FloatingPointState first;
  first.fill(std::byte{0x11});
  EXPECT_THAT(process->floatingPointState(0), Optional(first));
#endif
  EXPECT_EQ(process->floatingPointState(1), std::nullopt);
  EXPECT_EQ(process->floatingPointState(2), std::nullopt);
  EXPECT_EQ(process->floatingPointState(3), std::nullopt);

  const ProcessFiles made = process->processFiles(false);
  EXPECT_THAT(made.maps, Optional(std::string("00010000-00011000 rw-p 00002000 00:00 0") +
                                  std::string(34, ' ') + "/lib/gone.so (deleted)\n" +
                                  "00020000-00021000 rw-p 00000000 00:00 0 \n"));
  EXPECT_THAT(made.status, Optional(std::string("Threads:\t3\n"))) << "no NT_PRPSINFO";
  EXPECT_EQ(made.commandLine, std::nullopt);
  EXPECT_EQ(made.auxv, std::nullopt);
}

// A small mapping made late (the C library's abort message, mapped as the process aborts)
// that the kernel merged into a large anonymous neighbour lies at the merged segment's
// start, since mappings are placed top-down: the spool keeps the head of such a segment,
// not the rest.
TEST(CoreFileTest, SpoolKeepsLargeAnonymousSegmentsHeadFirst) {
  CoreBuilder builder;
  builder.thread(7, 0x1000, 0x10000);
  builder.segment(0x10000, filled(0x1000, 0xAB));
  constexpr std::uint64_t kMerged = 0x7f0000000000;
  // 5 MiB is ten times the tight limit of 512 KiB below, yet small enough to be kept whole under
  // the usual one.
  builder.segment(kMerged, filled(std::size_t{5} << 20, 0xAB));
  const std::vector<std::byte> core = builder.build();

  // Within a tight limit only the head is kept; within the usual one, the whole segment.
  struct Case {
    std::uint64_t limit;
    std::uint64_t keptBelow;  // the spool's size is under this
    bool wholeKept;
  };
  for (const Case c : {Case{std::uint64_t{512} << 10, std::uint64_t{1} << 20, false},
                       Case{live::kMaxSpooledMemory, std::uint64_t{6} << 20, true}}) {
    SCOPED_TRACE(c.limit);
    const test::TemporaryDirectory temporary;
    const fs::path file = temporary.path() / "merged.spool";
    const int spool = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(spool, 0);
    auto spooled = spoolThroughPipe(core, core.size(), spool, c.limit);
    ::close(spool);
    ASSERT_TRUE(std::holds_alternative<live::SpooledCore>(spooled))
        << std::get<std::string>(spooled);
    // Shows the limit at work on disk: under 1 MiB when only the head is kept, and under 6 MiB
    // when the 5 MiB segment is stored with the small one and the notes.
    EXPECT_LT(fs::file_size(file), c.keptBelow);

    live::CoreOptions options;
    options.readMappedFiles = false;
    const auto process = processOf(live::loadCore(file, options));
    ASSERT_NE(process, nullptr);
    const TaskMemory memory(process->corpsePort());
    EXPECT_THAT(memory.read<std::uint8_t>(kMerged), Optional(std::uint8_t{0xAB}));
    // 0x3000 is 12 KiB into the segment, so it belongs to the head under either limit. The 4 MiB
    // mark read next lies far beyond what 512 KiB can hold.
    EXPECT_THAT(memory.read<std::uint8_t>(kMerged + 0x3000), Optional(std::uint8_t{0xAB}));
    const auto deep = memory.read<std::uint8_t>(kMerged + (std::uint64_t{4} << 20));
    if (c.wholeKept) {
      EXPECT_THAT(deep, Optional(std::uint8_t{0xAB}));
    } else {
      // Memory that was dropped must read as absent, not as zeros, so that it cannot pass for what
      // the process really held.
      EXPECT_EQ(deep, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace talvenor
