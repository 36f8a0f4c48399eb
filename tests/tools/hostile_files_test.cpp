// `talvenor run` against a program whose mapped files turn against the capture: a device
// mapped and run into, its executable deleted with a FIFO in its place, its executable
// replaced by another build, a mapped file whose headers promise a huge table, a mapped
// file overwritten under the mapping. Every capture must end in one report, with names
// where the files are the mapped ones and none where they are not, and the program must
// die of its own signal. Each run is bounded in time and in address space, so that a
// capture that hangs or swells fails the test rather than stalling the machine.

#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "elf_fixture.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "sanitized_build.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

using test::kBinaryDir;
using test::kTalvenor;
const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "hostile_files.c";
const fs::path kProgram = kBinaryDir / "tests" / "hostile_files";
// Another build of the same program, whose functions have other names.
const fs::path kUpgradedProgram = kBinaryDir / "tests" / "hostile_files_upgraded";

// Each case's program is a copy of its own, free to move or replace, whose name carries an
// escape sequence: notices must show it escaped rather than pass it to a terminal.
const std::string kProgramName = "hostile\x1b[7m_files";
const std::string kShownProgramName = "hostile<U+001B>[7m_files";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
constexpr const char* kNoNames = "; its frames have no names\n";
// Far beyond any healthy run: only a hang reaches it.
constexpr auto kHangLimit = std::chrono::seconds(60);
// A capture needs a small part of this; one that allocates what a hostile header claims
// runs out of it. The sanitizers reserve far more for their shadow memory: under them
// there is no limit.
constexpr rlim_t kAddressSpaceLimit = rlim_t{2} << 30;

std::string buildProgram(const fs::path& program, const std::string& flags) {
  return test::buildProgramOnce(program, {kProgramSource}, [&](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer " + flags + " -o " + test::shellQuote(output) + " " +
           test::shellQuote(kProgramSource.native());
  });
}

// A small ELF shared object made by hand: one loadable segment over the whole file, an
// optional build-id note, code at 0x1000 that writes to address 0x10 (x86_64), and a
// `mark` byte in the first page that tells two otherwise equal files apart.
struct CraftedImage {
  std::uint16_t programHeaderSize = sizeof(Elf64_Phdr);
  std::uint16_t programHeaderCount = 0;  // 0: as many as there are headers
  std::optional<std::uint8_t> buildIdByte;
  std::uint8_t mark = 0;

  static constexpr std::size_t kSize = 0x2000;
  static constexpr std::size_t kNoteOffset = 0x100;
  static constexpr std::size_t kMarkOffset = 0x200;
  static constexpr std::size_t kIdSize = 20;

  std::array<std::uint8_t, kIdSize> buildId() const {
    std::array<std::uint8_t, kIdSize> id{};
    id.fill(buildIdByte.value_or(0));
    return id;
  }

  void write(const fs::path& path) const {
    std::vector<char> bytes(kSize, 0);
    std::vector<Elf64_Phdr> programs;
    programs.push_back({.p_type = PT_LOAD,
                        .p_flags = PF_R | PF_X,
                        .p_offset = 0,
                        .p_vaddr = 0,
                        .p_paddr = 0,
                        .p_filesz = kSize,
                        .p_memsz = kSize,
                        .p_align = 0x1000});
    if (buildIdByte) {
      const Elf64_Nhdr note{4, kIdSize, NT_GNU_BUILD_ID};
      std::memcpy(bytes.data() + kNoteOffset, &note, sizeof note);
      std::memcpy(bytes.data() + kNoteOffset + sizeof note, "GNU", 4);
      const auto id = buildId();
      std::memcpy(bytes.data() + kNoteOffset + sizeof note + 4, id.data(), id.size());
      programs.push_back({.p_type = PT_NOTE,
                          .p_flags = PF_R,
                          .p_offset = kNoteOffset,
                          .p_vaddr = kNoteOffset,
                          .p_paddr = kNoteOffset,
                          .p_filesz = sizeof note + 4 + kIdSize,
                          .p_memsz = sizeof note + 4 + kIdSize,
                          .p_align = 4});
    }
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = programHeaderSize;
    header.e_phnum =
        programHeaderCount != 0 ? programHeaderCount : static_cast<std::uint16_t>(programs.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, programs.data(),
                programs.size() * sizeof programs[0]);
    bytes[kMarkOffset] = static_cast<char>(mark);
    // movb $1, 0x10; ret
    const unsigned char code[] = {0xC6, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0x01, 0xC3};
    std::memcpy(bytes.data() + 0x1000, code, sizeof code);
    test::writeText(path, std::string(bytes.begin(), bytes.end()));
  }
};

struct BoundedRun {
  int status = -1;  // talvenor's exit code, or -1 when it did not exit
  bool hung = false;
  std::string out;
  std::string err;
  // Where the program called into a mapping, when it did.
  std::optional<std::uint64_t> calls;
};

// `talvenor run -- PROGRAM ARGUMENTS...` in a process group of its own, with the address
// space limited; killed, with the program, when it outlives kHangLimit.
BoundedRun runBounded(const fs::path& program, const std::vector<std::string>& arguments,
                      const fs::path& scratch) {
  std::vector<std::string> command = {kTalvenor.native(), "run", "--", program.native()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const fs::path out = scratch / "stdout";
  const fs::path err = scratch / "stderr";
  std::vector<char*> argv;
  for (std::string& argument : command) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  BoundedRun run;
  const pid_t child = ::fork();
  if (child < 0) {
    return run;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
    const int outFile = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFile = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if ((!test::kSanitized && ::setrlimit(RLIMIT_AS, &limit) != 0) || outFile < 0 || errFile < 0 ||
        ::dup2(outFile, STDOUT_FILENO) < 0 || ::dup2(errFile, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = steady_clock::now() + kHangLimit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (steady_clock::now() > deadline) {
      run.hung = true;
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = !run.hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = test::readText(out);
  run.err = test::readText(err);
  if (run.hung && run.out.starts_with("pid ")) {
    ::kill(static_cast<pid_t>(std::stol(run.out.substr(4))), SIGKILL);  // left untraced
  }
  if (const auto at = run.out.find("calls "); at != std::string::npos) {
    run.calls = std::stoull(run.out.substr(at + 6), nullptr, 16);
  }
  return run;
}

const TalvenorReport::Image* imageOf(const TalvenorReport& report,
                                     const TalvenorReport::Frame& frame) {
  if (!frame.imageIndex || *frame.imageIndex < 0 ||
      static_cast<std::size_t>(*frame.imageIndex) >= report.images.size()) {
    return nullptr;
  }
  return &report.images[static_cast<std::size_t>(*frame.imageIndex)];
}

std::vector<std::string> namesIn(const TalvenorReport::Thread& thread) {
  std::vector<std::string> names;
  for (const TalvenorReport::Frame& frame : thread.frames) {
    for (const TalvenorReport::Symbol& symbol : frame.symbols) {
      names.push_back(symbol.name);
    }
  }
  return names;
}

// A build id's first 16 bytes, as a report gives them.
template <std::size_t N>
UUID uuidOf(const std::array<std::uint8_t, N>& id) {
  static_assert(N >= 16);
  UUID uuid;
  std::copy_n(id.begin(), uuid.bytes.size(), uuid.bytes.begin());
  return uuid;
}

template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& id) {
  std::string text;
  for (const std::uint8_t byte : id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// One way a program's files turn against the capture, and what the capture must make of it.
struct Case {
  const char* what;
  // Prepares the files in `directory` and gives the program's arguments.
  std::function<std::vector<std::string>(const fs::path& directory)> prepare;
  // The file that is not used (its name in the case's directory, and why), when one is not.
  std::optional<std::string> unusedFile;
  std::optional<std::string> why;
  // Where the frame of the mapping the program called into lies: that file, without
  // names.
  std::optional<std::string> calledFile;
  // True when the program's own frames keep their names.
  bool programNamed = true;
  // The build id the report must give the unused file: the mapped one.
  std::optional<UUID> mappedUuid;
};

class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the test programs are compiled at test time";
    }
    ASSERT_EQ(buildProgram(kProgram, ""), "");
    ASSERT_EQ(buildProgram(kUpgradedProgram, "-DUPGRADED"), "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  // Runs the case's program, a copy in a directory of its own, under `talvenor run` and
  // checks the capture.
  void check(const Case& c) {
    const test::TemporaryDirectory directory;
    const fs::path program = directory.path() / kProgramName;
    fs::copy_file(kProgram, program);
    const std::vector<std::string> arguments = c.prepare(directory.path());
    const std::set<fs::path> before = test::entriesOf(reportFolder());

    const BoundedRun run = runBounded(program, arguments, directory.path());
    ASSERT_FALSE(run.hung) << run.err;
    EXPECT_EQ(run.status, 128 + SIGSEGV) << run.err;
    const auto report = test::newReport(reportFolder(), before, run.err);
    ASSERT_TRUE(report.has_value());
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    ASSERT_FALSE(crashed->frames.empty());

    // One line says which file is not used and why; none when every file is used.
    if (c.unusedFile) {
      const std::string shown = *c.unusedFile == kProgramName
                                    ? directory.path().native() + "/" + kShownProgramName
                                    : (directory.path() / *c.unusedFile).native();
      EXPECT_THAT(run.err, HasSubstr("talvenor: " + shown + " " + *c.why));
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\x1b'), 0) << run.err;
      const auto first = run.err.find(kNoNames);
      EXPECT_NE(first, std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(kNoNames, first + 1), std::string::npos) << run.err;
    } else {
      EXPECT_THAT(run.err, Not(HasSubstr(kNoNames)));
    }
    if (c.mappedUuid) {
      const std::string path = *c.unusedFile == kProgramName
                                   ? program.native()
                                   : (directory.path() / *c.unusedFile).native();
      const auto image = std::find_if(report->images.begin(), report->images.end(),
                                      [&](const auto& listed) { return listed.path == path; });
      ASSERT_NE(image, report->images.end());
      EXPECT_EQ(image->uuid, c.mappedUuid);
    }

    // The frame in the mapping the program called into lies in that mapping's image, and
    // has no name: no file tells one.
    if (c.calledFile && run.calls) {
      const TalvenorReport::Frame& top = crashed->frames.front();
      EXPECT_EQ(top.address, *run.calls);
      const TalvenorReport::Image* image = imageOf(*report, top);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->name(), fs::path(*c.calledFile).filename().native());
      EXPECT_TRUE(top.symbols.empty());
    }

    // The program's frames have names from its own file or from none; the C library's
    // frames have theirs.
    const std::vector<std::string> names = namesIn(*crashed);
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& name) {
      return name.starts_with("upgraded_");
    })) << ::testing::PrintToString(names);
    EXPECT_THAT(names, ::testing::Contains("__libc_start_call_main"));
    bool programFrameNamed = false;
    for (const TalvenorReport::Frame& frame : crashed->frames) {
      const TalvenorReport::Image* image = imageOf(*report, frame);
      // (A program moved away is mapped under its new name.)
      if (image != nullptr && image->path.starts_with(program.native()) && !frame.symbols.empty()) {
        programFrameNamed = true;
      }
    }
    EXPECT_EQ(programFrameNamed, c.programNamed) << ::testing::PrintToString(names);
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

TEST_F(HostileFilesTest, CapturesEveryCrashAndNamesFramesOnlyFromTheMappedFiles) {
  const auto crafted = [](std::uint16_t programHeaderSize, std::uint16_t programHeaderCount,
                          std::optional<std::uint8_t> buildIdByte, std::uint8_t mark) {
    return CraftedImage{programHeaderSize, programHeaderCount, buildIdByte, mark};
  };
  const CraftedImage hugeTable = crafted(0x2000, 0xFFFF, std::nullopt, 0);
  const CraftedImage mapped = crafted(sizeof(Elf64_Phdr), 0, 0x11, 0);
  const CraftedImage rewritten = crafted(sizeof(Elf64_Phdr), 0, 0x22, 0);
  const CraftedImage plainMapped = crafted(sizeof(Elf64_Phdr), 0, std::nullopt, 1);
  const CraftedImage plainRewritten = crafted(sizeof(Elf64_Phdr), 0, std::nullopt, 2);

  const Case cases[] = {
      {"a device mapped and run into",
       [](const fs::path&) { return std::vector<std::string>{"device"}; }, std::nullopt,
       std::nullopt, "/dev/zero", true, std::nullopt},
      {"its executable moved away, a FIFO in its place",
       [](const fs::path&) { return std::vector<std::string>{"fifo"}; }, std::nullopt, std::nullopt,
       std::nullopt, true, std::nullopt},
      // Gone from its path, the executable is read through the kernel's hold on the mapped
      // file: the FIFO and the other build are never read, and the frames have their names.
      {"its executable deleted, a FIFO in its place",
       [](const fs::path&) { return std::vector<std::string>{"unlinked-fifo"}; }, std::nullopt,
       std::nullopt, std::nullopt, true, std::nullopt},
      {"its executable replaced by another build",
       [](const fs::path& directory) {
         fs::copy_file(kUpgradedProgram, directory / "upgrade");
         return std::vector<std::string>{"replace", (directory / "upgrade").native()};
       },
       std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      {"its executable replaced by a copy of the same build",
       [](const fs::path& directory) {
         fs::copy_file(kProgram, directory / "reinstall");
         return std::vector<std::string>{"replace", (directory / "reinstall").native()};
       },
       std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      {"a mapped file whose program headers claim 512 MiB",
       [&](const fs::path& directory) {
         hugeTable.write(directory / "huge.so");
         return std::vector<std::string>{"map", (directory / "huge.so").native()};
       },
       "huge.so", "does not hold together as an ELF file (program headers", "huge.so", true,
       std::nullopt},
      {"a mapped file overwritten by another build",
       [&](const fs::path& directory) {
         mapped.write(directory / "library.so");
         rewritten.write(directory / "next.so");
         return std::vector<std::string>{"overwrite", (directory / "library.so").native(),
                                         (directory / "next.so").native()};
       },
       "library.so",
       "on disk is not the file the program mapped (build id " + hexOf(rewritten.buildId()) +
           ", mapped " + hexOf(mapped.buildId()) + ")",
       "library.so", true, uuidOf(mapped.buildId())},
      {"a mapped file without a build id overwritten by another",
       [&](const fs::path& directory) {
         plainMapped.write(directory / "library.so");
         plainRewritten.write(directory / "next.so");
         return std::vector<std::string>{"overwrite", (directory / "library.so").native(),
                                         (directory / "next.so").native()};
       },
       "library.so", "on disk is not the file the program mapped (its first page differs)",
       "library.so", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

}  // namespace
}  // namespace talvenor
