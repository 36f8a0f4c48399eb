// Image files the symbolizer cannot read safely: damaged debug information, sizes no file
// can hold, devices and FIFOs where images were. Whatever they do to the readers, the
// report is written with everything else, and only their own frames go unnamed. Run end to
// end through `talvenor run`, and against the symbolizer directly (the image list of a
// live capture may stop offering some of these files before the symbolizer sees them),
// where a server of the tests' build that crashes or hangs on request shows what a
// failed server costs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compiled_images.h"
#include "elf_fixture.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/symbolication/symbolizer.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using symbolication::Module;
using symbolication::Symbolizer;
using symbolication::SymbolizerOptions;
using test::kBinaryDir;
using test::shellQuote;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "hostile_symbols.c";
// Built once beside the test executables: with plain and with compressed debug sections.
const fs::path kProgram = kBinaryDir / "tests" / "hostile_symbols";
const fs::path kCompressedProgram = kBinaryDir / "tests" / "hostile_symbols_gz";
// The server of the tests' build, which crashes or hangs on request.
const fs::path kFaultyServer =
    kBinaryDir / "platform" / "symbolication" / "talvenor-symbolizer-for-tests";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// Ends a run that hangs, so that the test fails instead.
constexpr const char* kRunLimitSeconds = "120";

std::string buildProgram(const fs::path& program, const std::string& options) {
  return test::buildProgramOnce(program, {kSource}, [&](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer " + options + " -o " + shellQuote(output) + " " +
           shellQuote(kSource.native());
  });
}

// The file offset of a section of the ELF file.
std::uint64_t sectionOffset(const fs::path& file, const std::string& name) {
  const test::ElfFile elf = test::readElfFile(file);
  for (const auto& section : elf.sections) {
    if (section.name == name) {
      return section.offset;
    }
  }
  ADD_FAILURE() << "no " << name << " in " << file;
  return 0;
}

void patch(const fs::path& file, std::uint64_t offset, const std::vector<unsigned char>& bytes) {
  std::string content = test::readText(file);
  ASSERT_LE(offset + bytes.size(), content.size());
  std::memcpy(content.data() + offset, bytes.data(), bytes.size());
  test::writeText(file, content);
  fs::permissions(file, fs::perms::owner_all);
}

// A copy of the program whose .debug_info names an abbreviation table far past the end
// of .debug_abbrev (one byte of the unit header flipped): LLVM's DWARF reader, asked for
// an address in the unit, reads an entry the unit does not have.
void damageDebugInfo(const fs::path& copy) {
  fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
  const std::uint64_t info = sectionOffset(copy, ".debug_info");
  const std::string bytes = test::readText(copy);
  ASSERT_LT(info + 8, bytes.size());
  patch(copy, info + 8, {static_cast<unsigned char>(bytes[info + 8] ^ 0xFF)});
}

// A copy of the program whose version 5 line table names a form no line table uses for
// its directories: LLVM's reader takes an unknown form for one that cannot occur.
void damageLineTable(const fs::path& copy) {
  fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
  const std::uint64_t lines = sectionOffset(copy, ".debug_line");
  const std::string bytes = test::readText(copy);
  // 32-bit DWARF 5: the opcode base at 17, the standard opcodes' lengths, then the count
  // of directory entry formats and its first (content type, form) pair.
  ASSERT_LT(lines + 0x12, bytes.size());
  ASSERT_EQ(bytes[lines + 4], 5) << "the test compiler writes no DWARF 5 line table";
  const std::uint64_t formats = lines + 0x12 + static_cast<unsigned char>(bytes[lines + 0x11]) - 1;
  patch(copy, formats + 2, {0x7F});
}

// A copy of the program whose note segment lies so far into the file that its end wraps
// around: LLVM's reader of notes adds offset and size before it compares them.
void wrapNoteSegment(const fs::path& copy) {
  fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
  const test::ElfFile elf = test::readElfFile(copy);
  for (std::size_t i = 0; i < elf.programHeaders.size(); ++i) {
    if (elf.programHeaders[i].p_type == PT_NOTE) {
      const std::uint64_t offset =
          elf.header.e_phoff + i * sizeof(Elf64_Phdr) + offsetof(Elf64_Phdr, p_offset);
      const std::uint64_t wrapping = ~std::uint64_t{0} - 0xF;
      std::vector<unsigned char> bytes(8);
      std::memcpy(bytes.data(), &wrapping, bytes.size());
      patch(copy, offset, bytes);
    }
  }
}

// A copy of the compressed program whose .debug_info claims to inflate to 1 TiB (the
// size field of its Elf64_Chdr).
void claimHugeDebugInfo(const fs::path& copy) {
  fs::copy_file(kCompressedProgram, copy, fs::copy_options::overwrite_existing);
  const std::uint64_t info = sectionOffset(copy, ".debug_info");
  patch(copy, info + 8, {0, 0, 0, 0, 0, 1, 0, 0});
}

bool hasFrameNamed(const TalvenorReport::Thread& thread, const std::string& name) {
  for (const TalvenorReport::Frame& frame : thread.frames) {
    for (const TalvenorReport::Symbol& symbol : frame.symbols) {
      if (symbol.name == name) {
        return true;
      }
    }
  }
  return false;
}

class HostileSymbolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::kTalvenor)) << "build the project first";
    if (!test::compiled::haveTool("cc")) {
      GTEST_SKIP() << "cc is not installed; the test program is compiled at test time";
    }
#if !defined(__x86_64__)
    GTEST_SKIP() << "the program enters /dev/zero's bytes as x86-64 code";
#endif
    ASSERT_EQ(buildProgram(kProgram, ""), "");
    ASSERT_EQ(buildProgram(kCompressedProgram, "-gz=zlib"), "");
  }

  fs::path reportFolder() const {
    return temporary_.path() / "containers" / kReportFolder;
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

// Each program dies of its own SIGSEGV with one report, whose crashing thread still names
// the C library's frames; the hostile image's frames are unnamed, or named only by its
// symbol table where its debug information cannot be used. A program whose file was
// replaced by a FIFO is read through the kernel's hold on the mapped file, never the FIFO.
TEST_F(HostileSymbolsTest, ARunReportsTheCrashWhateverItsImagesHold) {
  enum class Names { none, symbolTable, debugInformation };
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& copy);  // makes the program to run
    const char* mode;
    std::string hostileImage;  // the image that is the attack; empty: the program itself
    Names names;               // what names its frames: nothing, its symbol table, or more
    bool mayBeUnlisted;        // a device or FIFO, which the image list may leave out
  };
  const auto copyProgram = [](const fs::path& copy) {
    fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
  };
  const Case cases[] = {
      {"damaged debug information", damageDebugInfo, "segv", "", Names::symbolTable, false},
      {"a compressed section claiming 1 TiB", claimHugeDebugInfo, "segv", "", Names::symbolTable,
       false},
      {"code mapped from /dev/zero", copyProgram, "zero", "/dev/zero", Names::none, true},
      {"its file replaced by a FIFO", copyProgram, "fifo", "", Names::debugInformation, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = temporary_.path() / ("program" + std::to_string(++number));
    c.prepare(program);
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome =
        test::runProgram({"timeout", "-k", "5", kRunLimitSeconds, test::kTalvenor.native(), "run",
                          "--", program.native(), c.mode},
                         temporary_.path());
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    if (!report) {
      continue;
    }
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_TRUE(hasFrameNamed(*crashed, "__libc_start_main")) << "the C library's frames";
    if (!c.hostileImage.empty()) {
      EXPECT_TRUE(hasFrameNamed(*crashed, "main")) << "the program's own frames";
    }

    const std::string hostile = c.hostileImage.empty() ? program.native() : c.hostileImage;
    std::optional<std::int64_t> hostileIndex;
    for (std::size_t i = 0; i < report->images.size(); ++i) {
      if (report->images[i].path == hostile) {
        hostileIndex = static_cast<std::int64_t>(i);
      }
    }
    if (!hostileIndex) {
      EXPECT_TRUE(c.mayBeUnlisted) << hostile << " is not among the images";
      continue;
    }
    bool inHostile = false;
    bool withSource = false;
    for (const TalvenorReport::Frame& frame : crashed->frames) {
      if (frame.imageIndex != hostileIndex) {
        continue;
      }
      inHostile = true;
      if (c.names == Names::none) {
        EXPECT_TRUE(frame.symbols.empty()) << frame.symbols.front().name;
        continue;
      }
      ASSERT_FALSE(frame.symbols.empty());
      if (c.names == Names::symbolTable) {
        EXPECT_EQ(frame.symbols.back().file, std::nullopt) << frame.symbols.back().name;
      }
      withSource = withSource || frame.symbols.back().file.has_value();
    }
    EXPECT_TRUE(inHostile) << "no frame of the crashing thread lies in " << hostile;
    EXPECT_EQ(withSource, c.names == Names::debugInformation);
  }
}

// Where the symbolizer is asked about the fixture's crash_here in two images: the hostile
// one, placed first so that its server fails before the other is read, and a good copy.
using Names = std::vector<std::vector<std::string>>;

class HostileFilesSymbolizerTest : public HostileSymbolsTest {
 protected:
  static constexpr std::uint64_t kHostileBase = 0x100000000;
  static constexpr std::uint64_t kGoodBase = 0x200000000;
  static constexpr std::uint64_t kSize = 0x100000;

  // The address of crash_here in an image of the fixture at `base`.
  static std::uint64_t crashHereAt(std::uint64_t base) {
    const auto symbol = test::compiled::findSymbol(kProgram, "crash_here");
    EXPECT_TRUE(symbol.has_value()) << "llvm-nm found no crash_here";
    return base + (symbol ? symbol->value : 0);
  }

  // The names symbolication gives the two addresses.
  static Names namesOf(const std::vector<std::vector<SymbolicatedFrame>>& lists) {
    Names names;
    for (const auto& list : lists) {
      names.emplace_back();
      for (const SymbolicatedFrame& frame : list) {
        names.back().push_back(frame.symbol);
      }
    }
    return names;
  }

  Names symbolicate(Symbolizer& symbolizer, const fs::path& hostile) const {
    const std::vector<Module> modules = {{hostile, kHostileBase, kSize, 0},
                                         {kProgram, kGoodBase, kSize, 0}};
    return namesOf(
        symbolizer.symbolicate(modules, {crashHereAt(kHostileBase), crashHereAt(kGoodBase)}));
  }
};

// A file that is no regular file is not opened; one whose debug information cannot be
// read safely is named by its symbol table alone.
TEST_F(HostileFilesSymbolizerTest, NamesWhatHostileFilesSafelyGiveAndAllOfTheRest) {
  const fs::path fifo = temporary_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path damaged = temporary_.path() / "damaged";
  damageDebugInfo(damaged);
  const fs::path claiming = temporary_.path() / "claiming";
  claimHugeDebugInfo(claiming);
  const fs::path lineTable = temporary_.path() / "line-table";
  damageLineTable(lineTable);
  const fs::path notes = temporary_.path() / "notes";
  wrapNoteSegment(notes);
  const struct {
    fs::path file;
    std::vector<std::string> hostileNames;
  } cases[] = {
      {fifo, {}},
      {"/dev/zero", {}},
      {damaged, {"crash_here"}},
      {claiming, {"crash_here"}},
      {lineTable, {"crash_here"}},
      {notes, {"crash_here"}},
  };
  const std::vector<Module> good = {{kProgram, kGoodBase, kSize, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Symbolizer symbolizer;
    const std::vector<Module> modules = {{c.file, kHostileBase, kSize, 0}, good.front()};
    const auto lists =
        symbolizer.symbolicate(modules, {crashHereAt(kHostileBase), crashHereAt(kGoodBase)});
    EXPECT_EQ(namesOf(lists), (Names{c.hostileNames, {"crash_here"}}));
    for (const SymbolicatedFrame& frame : lists.at(0)) {
      if (c.file != notes) {
        EXPECT_EQ(frame.sourceFile, std::nullopt);
      }
    }
    ASSERT_EQ(lists.at(1).size(), 1u);
    EXPECT_THAT(lists[1][0].sourceFile, ::testing::Optional(kSource.native()));
  }
}

// A server that crashes or hangs on one file (the tests' server, told to) costs that
// file's names only, whether it fails on a lookup asked for or on one prepared ahead; one
// that ends between requests costs none; a server that cannot start costs every name, at
// once.
TEST_F(HostileFilesSymbolizerTest, AFailedServerCostsOnlyTheFileItFailedOn) {
  ASSERT_TRUE(fs::exists(kFaultyServer)) << "build the project first";
  const fs::path hostile = temporary_.path() / "hostile";
  fs::copy_file(kProgram, hostile);
  const fs::path marker = temporary_.path() / "vanish";
  const struct {
    std::string fault;
    bool prepareFirst;
    fs::path server;
    Names names;
  } cases[] = {
      {"crash:" + hostile.native(), false, kFaultyServer, {{}, {"crash_here"}}},
      {"crash:" + hostile.native(), true, kFaultyServer, {{}, {"crash_here"}}},
      {"hang:" + hostile.native(), false, kFaultyServer, {{}, {"crash_here"}}},
      {"hang:" + hostile.native(), true, kFaultyServer, {{}, {"crash_here"}}},
      // A server that ends between requests failed on no file.
      {"vanish:" + marker.native(), false, kFaultyServer, {{"crash_here"}, {"crash_here"}}},
      {"", false, temporary_.path() / "no-server", {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + (c.prepareFirst ? " prepared " : " ") + c.server.native());
    test::writeText(marker, "");
    const test::ScopedEnvironment fault("TALVENOR_SYMBOLIZER_FAULT", c.fault);
    SymbolizerOptions options;
    options.server = c.server;
    options.progressDeadline = std::chrono::milliseconds(500);
    Symbolizer symbolizer(options);
    if (c.prepareFirst) {
      symbolizer.prepare({{hostile, kHostileBase, kSize, 0}}, {crashHereAt(kHostileBase)});
    }
    EXPECT_EQ(symbolicate(symbolizer, hostile), c.names);
  }
}

// After kMaxServerFailures failed servers, nothing more is named: not even the good file
// asked for after the failing ones.
TEST_F(HostileFilesSymbolizerTest, GivesUpAfterAFewFailedServers) {
  ASSERT_TRUE(fs::exists(kFaultyServer)) << "build the project first";
  const fs::path poisoned = temporary_.path() / "poisoned";
  fs::create_directory(poisoned);
  std::vector<Module> modules;
  std::vector<std::uint64_t> addresses;
  for (int i = 0; i < symbolication::kMaxServerFailures; ++i) {
    const fs::path copy = poisoned / std::to_string(i);
    fs::copy_file(kProgram, copy);
    const std::uint64_t base = kHostileBase + static_cast<std::uint64_t>(i) * kSize;
    modules.push_back({copy, base, kSize, 0});
    addresses.push_back(crashHereAt(base));
  }
  modules.push_back({kProgram, kGoodBase, kSize, 0});
  addresses.push_back(crashHereAt(kGoodBase));
  // The tests' server takes the fault's file as the start of the paths it fails on.
  const test::ScopedEnvironment fault("TALVENOR_SYMBOLIZER_FAULT",
                                      "crash:" + (poisoned / "").native());
  SymbolizerOptions options;
  options.server = kFaultyServer;
  Symbolizer symbolizer(options);
  EXPECT_EQ(namesOf(symbolizer.symbolicate(modules, addresses)),
            Names(addresses.size(), std::vector<std::string>{}));
}

// A server started ahead reads files while it waits (Symbolizer::prepareAhead). The tests'
// server logs how far it came in preparing them, which the tests wait on.
class PreparedAheadTest : public HostileFilesSymbolizerTest {
 protected:
  void TearDown() override { Symbolizer::prepareAhead({}); }

  // Has a spare of the tests' server prepare `file` (under a debug root of this case's
  // own, so that no spare started before is taken), and waits until the log holds `line`.
  SymbolizerOptions prepareAhead(const fs::path& file, const std::string& line) {
    SymbolizerOptions options;
    options.server = kFaultyServer;
    options.debugRoot = temporary_.path() / ("root-" + std::to_string(++roots_));
    options.progressDeadline = std::chrono::milliseconds(500);
    fs::remove(log_);
    Symbolizer::prepareAhead({file});
    Symbolizer::startAhead(options);
    for (int waited = 0; waited < 3000 && !hasLine(line); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(hasLine(line)) << "the log holds:\n" << test::readText(log_);
    return options;
  }

  bool hasLine(const std::string& line) const {
    std::error_code error;
    return fs::exists(log_, error) && test::readText(log_).find(line + "\n") != std::string::npos;
  }

  // The names of crash_here in each file, the files placed one after another.
  static Names crashHereIn(Symbolizer& symbolizer, const std::vector<fs::path>& files) {
    std::vector<Module> modules;
    std::vector<std::uint64_t> addresses;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::uint64_t base = kHostileBase + i * kSize;
      modules.push_back({files[i], base, kSize, 0});
      addresses.push_back(crashHereAt(base));
    }
    return namesOf(symbolizer.symbolicate(modules, addresses));
  }

  const fs::path log_ = temporary_.path() / "prepared.log";
  const test::ScopedEnvironment logging_{"TALVENOR_SYMBOLIZER_PREPARED", log_.native()};
  int roots_ = 0;
};

// A file read ahead answers as it would have, but only while its path names it: one
// replaced (as an upgrade replaces a library) or removed since is not used.
TEST_F(PreparedAheadTest, UsesAPreparedFileOnlyWhileItsPathNamesIt) {
  const fs::path damaged = temporary_.path() / "damaged";
  damageDebugInfo(damaged);
  enum class Change { kNone, kReplaced, kRemoved };
  const struct {
    Change change;
    Names names;
    std::optional<std::string> sourceFile;
  } cases[] = {
      {Change::kNone, {{"crash_here"}}, kSource.native()},
      // The damaged file has no usable debug information: only its symbol table names it.
      {Change::kReplaced, {{"crash_here"}}, std::nullopt},
      {Change::kRemoved, {{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    const fs::path file = temporary_.path() / ("prepared-" + std::to_string(roots_));
    fs::copy_file(kProgram, file);
    const SymbolizerOptions options = prepareAhead(file, "read " + file.native());
    if (c.change == Change::kReplaced) {
      const fs::path next = file.native() + ".next";
      fs::copy_file(damaged, next);
      fs::rename(next, file);
    } else if (c.change == Change::kRemoved) {
      fs::remove(file);
    }
    Symbolizer symbolizer(options);
    const std::vector<Module> modules = {{file, kHostileBase, kSize, 0}};
    const auto lists = symbolizer.symbolicate(modules, {crashHereAt(kHostileBase)});
    EXPECT_EQ(namesOf(lists), c.names);
    if (!lists.at(0).empty()) {
      EXPECT_EQ(lists[0][0].sourceFile, c.sourceFile);
    }
  }
}

// A server that crashes while it prepares a file costs that preparation only: no file goes
// unnamed for it and it is not counted among the failed servers (here the lookups make the
// others fail up to one short of giving up). One whose preparing hangs still answers at
// once; a file that cannot be read is not prepared.
TEST_F(PreparedAheadTest, AServerFailingWhilePreparingCostsOnlyThePreparing) {
  ASSERT_TRUE(fs::exists(kFaultyServer)) << "build the project first";
  const fs::path poisoned = temporary_.path() / "poisoned";
  fs::create_directory(poisoned);
  std::vector<fs::path> failing;
  for (int i = 0; i <= symbolication::kMaxServerFailures - 1; ++i) {
    failing.push_back(poisoned / std::to_string(i));
    fs::copy_file(kProgram, failing.back());
  }
  const fs::path preparedFailing = failing.front();
  const std::vector<fs::path> lookedUpFailing(failing.begin() + 1, failing.end());
  const fs::path hostile = temporary_.path() / "hostile";
  fs::copy_file(kProgram, hostile);
  const fs::path fifo = temporary_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::vector<fs::path> crashLookups = lookedUpFailing;
  crashLookups.push_back(kProgram);
  Names crashNames(lookedUpFailing.size(), std::vector<std::string>{});
  crashNames.push_back({"crash_here"});
  const struct {
    std::string fault;
    fs::path prepared;
    std::string awaited;
    std::vector<fs::path> lookedUp;
    Names names;
  } cases[] = {
      {"crash:" + (poisoned / "").native(), preparedFailing, "started " + preparedFailing.native(),
       crashLookups, crashNames},
      {"hang:" + hostile.native(),
       hostile,
       "started " + hostile.native(),
       {kProgram},
       {{"crash_here"}}},
      // Read by the lookups' thread, which the tests' server makes hang in turn.
      {"hang:" + hostile.native(),
       hostile,
       "started " + hostile.native(),
       {hostile, kProgram},
       {{}, {"crash_here"}}},
      {"", fifo, "not read " + fifo.native(), {kProgram}, {{"crash_here"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.prepared.native());
    const test::ScopedEnvironment fault("TALVENOR_SYMBOLIZER_FAULT", c.fault);
    const SymbolizerOptions options = prepareAhead(c.prepared, c.awaited);
    Symbolizer symbolizer(options);
    EXPECT_EQ(crashHereIn(symbolizer, c.lookedUp), c.names);
  }
}

}  // namespace
}  // namespace talvenor
