#include "talvenor/minidump/minidump_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "compiled_images.h"
#include "core_files.h"
#include "fake_crashed_process.h"
#include "minidump_reader_tools.h"
#include "program_runner.h"
#include "project_paths.h"
#include "talvenor/inspection/reporter.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace test::minidumps;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A minidump read back: the directory and the records these tests look at, decoded from the
// format's layouts independently of the writer.
class Reader {
 public:
  explicit Reader(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}

  template <typename T>
  T at(std::size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes_.size()) {
      std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    } else {
      ADD_FAILURE() << "read past the end at " << offset;
    }
    return value;
  }
  std::size_t size() const { return bytes_.size(); }

  struct Location {
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
  };
  std::map<std::uint32_t, Location> streams() const {
    std::map<std::uint32_t, Location> result;
    const auto count = at<std::uint32_t>(8);
    const auto directory = at<std::uint32_t>(12);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = directory + 12 * i;
      result[at<std::uint32_t>(entry)] = {at<std::uint32_t>(entry + 4),
                                          at<std::uint32_t>(entry + 8)};
    }
    return result;
  }
  Location stream(std::uint32_t type) const {
    const auto all = streams();
    const auto found = all.find(type);
    EXPECT_NE(found, all.end()) << "no stream " << type;
    return found == all.end() ? Location{} : found->second;
  }
  std::string utf16At(std::uint32_t rva) const {
    const auto length = at<std::uint32_t>(rva);
    std::string text;
    for (std::uint32_t i = 0; i < length / 2; ++i) {
      const auto unit = at<std::uint16_t>(rva + 4 + 2 * i);
      text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
  }
  std::string utf8At(std::uint32_t rva) const {
    const auto length = at<std::uint32_t>(rva);
    return std::string(reinterpret_cast<const char*>(bytes_.data()) + rva + 4, length);
  }
  std::vector<std::byte> bytesAt(Location location) const {
    return {bytes_.begin() + location.rva, bytes_.begin() + location.rva + location.size};
  }

  struct Thread {
    std::uint32_t id = 0;
    std::uint64_t stackStart = 0;
    Location stack;
    Location context;
    std::uint64_t rip = 0;
    std::uint64_t rsp = 0;
    std::uint64_t rbp = 0;
    std::uint64_t rax = 0;
  };
  std::vector<Thread> threads() const {
    const Location list = stream(minidump::stream::kThreadList);
    std::vector<Thread> result;
    const auto count = at<std::uint32_t>(list.rva);
    EXPECT_EQ(list.size, 4 + 48 * count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = list.rva + 4 + 48 * i;
      Thread thread;
      thread.id = at<std::uint32_t>(entry);
      thread.stackStart = at<std::uint64_t>(entry + 24);
      thread.stack = {at<std::uint32_t>(entry + 32), at<std::uint32_t>(entry + 36)};
      thread.context = {at<std::uint32_t>(entry + 40), at<std::uint32_t>(entry + 44)};
      EXPECT_EQ(thread.context.size, minidump::kAmd64ContextSize);
      EXPECT_EQ(at<std::uint32_t>(thread.context.rva + 48) & 0x00100000u, 0x00100000u);
      thread.rax = at<std::uint64_t>(thread.context.rva + 120);
      thread.rsp = at<std::uint64_t>(thread.context.rva + 152);
      thread.rbp = at<std::uint64_t>(thread.context.rva + 160);
      thread.rip = at<std::uint64_t>(thread.context.rva + 248);
      result.push_back(thread);
    }
    return result;
  }
  // The memory list as (start, size) pairs.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> memory() const {
    const Location list = stream(minidump::stream::kMemoryList);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> result;
    const auto count = at<std::uint32_t>(list.rva);
    EXPECT_EQ(list.size, 4 + 16 * count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = list.rva + 4 + 16 * i;
      result.emplace_back(at<std::uint64_t>(entry), at<std::uint32_t>(entry + 8));
    }
    return result;
  }

 private:
  std::vector<std::byte> bytes_;
};

std::vector<std::byte> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::byte>((seed + i) & 0xff);
  }
  return bytes;
}

// Two threads (the crashed one second), each with a stack of its own; an image with a build
// id and one without; a register that points into a heap page.
std::shared_ptr<test::FakeCrashedProcess> fakeProcess() {
  auto process = std::make_shared<test::FakeCrashedProcess>();
  process->task->map(0x7000'0000, pattern(64 * 1024, 1));   // the main thread's stack
  process->task->map(0x7100'0000, pattern(512 * 1024, 2));  // the crashed thread's
  process->task->map(0x5000'0000, pattern(4096, 3));        // a heap page
  process->task->addThread({.id = 1000, .name = "main"});
  process->task->addThread({.id = 1001, .name = "worker"});
  process->native[0] = {{"rip", 0x40'1000}, {"rsp", 0x7000'8000}, {"rbp", 0x7000'8100}};
  process->native[1] = {{"rip", 0x40'2000},
                        {"rsp", 0x7100'4000},
                        {"rbp", 0x7100'4100},
                        {"rax", 0x5000'0800},
                        {"rbx", 0xdead'0000'0000}};
  BinaryImageInfo program{
      .path = "/opt/app/bin/app", .uuid = std::nullopt, .baseAddress = 0x40'0000, .size = 0x5000};
  program.buildID = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32,
                     0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0xaa, 0xbb, 0xcc, 0xdd};
  process->images = {program, BinaryImageInfo{.path = "/lib/libplain.so",
                                              .uuid = std::nullopt,
                                              .baseAddress = 0x7f00'0000'0000,
                                              .size = 0x3000}};
  process->facts =
      ProcessFacts{.pid = 4242, .signal = ProcessSignal{.number = 11, .code = 1, .address = 0x10}};
  process->files.maps = "00400000-00405000 r-xp 00000000 08:01 1 /opt/app/bin/app\n";
  process->files.commandLine = std::string("app\0--flag\0", 11);
  return process;
}

minidump::Options fakeOptions() {
  minidump::Options options;
  options.crashedThread = 1;
  options.timeStamp = 1'700'000'000;
  options.annotations = {{"headline", "SIGSEGV at 0x10"}, {"signature", "app!crashInner"}};
  options.machine.cpuCount = 6;
  options.machine.kernelRelease = "6.1.0-18-amd64";
  options.machine.osRelease = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  return options;
}

TEST(MinidumpWriterTest, FakeProcessReadsBackStreamByStream) {
  const auto process = fakeProcess();
  const Reader dump(minidump::writeMinidump(*process, fakeOptions()));
  ASSERT_GT(dump.size(), 32u);
  EXPECT_EQ(dump.at<std::uint32_t>(0), 0x504d444du);
  EXPECT_EQ(dump.at<std::uint32_t>(4) & 0xffff, 0xa793u);
  EXPECT_EQ(dump.at<std::uint32_t>(20), 1'700'000'000u);

  const auto threads = dump.threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].id, 1000u);
  EXPECT_EQ(threads[1].id, 1001u);
  EXPECT_EQ(threads[1].rip, 0x40'2000u);
  EXPECT_EQ(threads[1].rsp, 0x7100'4000u);
  EXPECT_EQ(threads[1].rbp, 0x7100'4100u);
  EXPECT_EQ(threads[1].rax, 0x5000'0800u);
  // Stacks from the red zone up: the crashed thread's to its cap, the other to the end of
  // its mapping (under its cap).
  const minidump::Limits limits;
  EXPECT_EQ(threads[1].stackStart, 0x7100'4000u - 128);
  EXPECT_EQ(threads[1].stack.size, limits.crashedStackBytes);
  EXPECT_EQ(threads[0].stackStart, 0x7000'8000u - 128);
  EXPECT_EQ(threads[0].stack.size, limits.otherStackBytes);
  EXPECT_EQ(dump.bytesAt(threads[1].stack)[128], pattern(512 * 1024, 2)[0x4000]);

  // Every stack is in the memory list too, with the window around rax; rbx points nowhere.
  const auto memory = dump.memory();
  EXPECT_THAT(memory, ::testing::Contains(std::pair<std::uint64_t, std::uint32_t>(
                          threads[1].stackStart, threads[1].stack.size)));
  EXPECT_THAT(memory, ::testing::Contains(std::pair<std::uint64_t, std::uint32_t>(
                          threads[0].stackStart, threads[0].stack.size)));
  EXPECT_THAT(memory,
              ::testing::Contains(std::pair<std::uint64_t, std::uint32_t>(0x5000'0800 - 128, 256)));
  EXPECT_EQ(memory.size(), 3u);

  const auto names = dump.stream(minidump::stream::kThreadNameList);
  ASSERT_EQ(dump.at<std::uint32_t>(names.rva), 2u);
  EXPECT_EQ(dump.at<std::uint32_t>(names.rva + 4), 1000u);
  EXPECT_EQ(dump.utf16At(static_cast<std::uint32_t>(dump.at<std::uint64_t>(names.rva + 8))),
            "main");
  EXPECT_EQ(dump.utf16At(static_cast<std::uint32_t>(dump.at<std::uint64_t>(names.rva + 20))),
            "worker");

  // Modules: base, size, name, and the build id as an ELF CodeView record.
  const auto modules = dump.stream(minidump::stream::kModuleList);
  ASSERT_EQ(dump.at<std::uint32_t>(modules.rva), 2u);
  EXPECT_EQ(modules.size, 4u + 2 * 108);
  const std::size_t first = modules.rva + 4;
  EXPECT_EQ(dump.at<std::uint64_t>(first), 0x40'0000u);
  EXPECT_EQ(dump.at<std::uint32_t>(first + 8), 0x5000u);
  EXPECT_EQ(dump.utf16At(dump.at<std::uint32_t>(first + 20)), "/opt/app/bin/app");
  const Reader::Location codeView{dump.at<std::uint32_t>(first + 76),
                                  dump.at<std::uint32_t>(first + 80)};
  ASSERT_EQ(codeView.size, 4u + 20);
  EXPECT_EQ(dump.at<std::uint32_t>(codeView.rva), minidump::kElfCodeViewSignature);
  EXPECT_EQ(dump.at<std::uint8_t>(codeView.rva + 4), 0x01);
  EXPECT_EQ(dump.at<std::uint8_t>(codeView.rva + 23), 0xdd);
  EXPECT_EQ(dump.at<std::uint32_t>(first + 108 + 76), 0u) << "no build id, no record";

  const auto exception = dump.stream(minidump::stream::kException);
  EXPECT_EQ(exception.size, 168u);
  EXPECT_EQ(dump.at<std::uint32_t>(exception.rva), 1001u);
  EXPECT_EQ(dump.at<std::uint32_t>(exception.rva + 8), 11u);
  EXPECT_EQ(dump.at<std::uint32_t>(exception.rva + 12), 1u);
  EXPECT_EQ(dump.at<std::uint64_t>(exception.rva + 24), 0x10u);
  EXPECT_EQ(dump.at<std::uint32_t>(exception.rva + 164), threads[1].context.rva);

  const auto system = dump.stream(minidump::stream::kSystemInfo);
  EXPECT_EQ(system.size, 56u);
  EXPECT_EQ(dump.at<std::uint16_t>(system.rva), 9u);
  EXPECT_EQ(dump.at<std::uint8_t>(system.rva + 6), 6u);
  EXPECT_EQ(dump.at<std::uint32_t>(system.rva + 8), 6u);
  EXPECT_EQ(dump.at<std::uint32_t>(system.rva + 12), 1u);
  EXPECT_EQ(dump.at<std::uint32_t>(system.rva + 20), 0x8201u);
  EXPECT_EQ(dump.utf16At(dump.at<std::uint32_t>(system.rva + 24)), "6.1.0-18-amd64 x86_64");

  const auto misc = dump.stream(minidump::stream::kMiscInfo);
  EXPECT_EQ(dump.at<std::uint32_t>(misc.rva + 8), 4242u);

  const auto commandLine = dump.bytesAt(dump.stream(minidump::stream::kLinuxCmdLine));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(commandLine.data()), commandLine.size()),
            std::string("app\0--flag\0", 11));
  EXPECT_EQ(dump.streams().count(minidump::stream::kLinuxEnviron), 0u) << "not given, not written";

  const auto annotations = dump.stream(minidump::stream::kAnnotations);
  const Reader::Location dictionary{dump.at<std::uint32_t>(annotations.rva + 36),
                                    dump.at<std::uint32_t>(annotations.rva + 40)};
  ASSERT_EQ(dump.at<std::uint32_t>(dictionary.rva), 2u);
  EXPECT_EQ(dump.utf8At(dump.at<std::uint32_t>(dictionary.rva + 4)), "headline");
  EXPECT_EQ(dump.utf8At(dump.at<std::uint32_t>(dictionary.rva + 8)), "SIGSEGV at 0x10");
}

// The top of the main thread's stack holds the program's arguments and environment: the copy
// of its stack stops where the auxiliary vector's AT_RANDOM says they start, unless the
// environment is asked for.
TEST(MinidumpWriterTest, MainStackStopsBelowTheEnvironmentUnlessAskedFor) {
  const auto process = fakeProcess();
  process->native[1]["rsp"] = 0x7100'2000;
  std::string auxv(48, '\0');
  const std::uint64_t entries[] = {6, 4096, 25, 0x7100'3000};  // AT_PAGESZ, AT_RANDOM
  std::memcpy(auxv.data(), entries, sizeof entries);
  process->files.auxv = auxv;
  process->files.environment = "HOME=/root";
  minidump::Options options = fakeOptions();
  EXPECT_EQ(Reader(minidump::writeMinidump(*process, options)).threads()[1].stack.size,
            0x1000u + 128);
  options.environment = true;
  EXPECT_EQ(Reader(minidump::writeMinidump(*process, options)).threads()[1].stack.size,
            options.limits.crashedStackBytes);
}

// Broken or hostile processes: what the writer takes stays within its limits, and a file
// limit too small for memory still gives the threads and modules.
TEST(MinidumpWriterTest, BoundedByItsLimits) {
  auto process = fakeProcess();
  // A stack pointer into nothing, and a thousand threads more.
  process->native[0]["rsp"] = 0x9000'0000;
  for (int i = 0; i < 1000; ++i) {
    process->task->addThread({.id = static_cast<std::uint64_t>(2000 + i)});
    process->native[static_cast<std::size_t>(2 + i)] = {{"rsp", 0x7000'8000}};
  }
  minidump::Options options = fakeOptions();
  options.limits.threads = 500;
  options.limits.fileBytes = 4 * 1024 * 1024;
  const auto bytes = minidump::writeMinidump(*process, options);
  ASSERT_FALSE(bytes.empty());
  EXPECT_LE(bytes.size(), options.limits.fileBytes);
  const Reader dump(bytes);
  const auto threads = dump.threads();
  ASSERT_EQ(threads.size(), 500u);
  EXPECT_EQ(threads[0].stack.size, 0u) << "an unmapped stack is left out";
  EXPECT_EQ(threads[1].stack.size, options.limits.crashedStackBytes);
  // Threads from 2 on share one stack: the first takes it, the overlapping rest go without.
  EXPECT_EQ(threads[2].stack.size, options.limits.otherStackBytes);
  EXPECT_EQ(threads[3].stack.size, 0u);

  // Whatever the file limit, the file keeps within it, and no other thread's stack is kept
  // while the crashed thread's is short of its cap.
  for (std::size_t limit = 700 * 1024; limit <= 1200 * 1024; limit += 16 * 1024) {
    options.limits.fileBytes = limit;
    const auto cut = minidump::writeMinidump(*process, options);
    EXPECT_LE(cut.size(), limit);
    if (cut.empty()) {
      continue;
    }
    const auto kept = Reader(cut).threads();
    if (kept[1].stack.size < options.limits.crashedStackBytes) {
      EXPECT_EQ(kept[2].stack.size, 0u) << "at a limit of " << limit;
    }
  }
  // Too small for even the thread list: nothing.
  options.limits.fileBytes = 64 * 1024;
  EXPECT_TRUE(minidump::writeMinidump(*process, options).empty());
}

TEST(MinidumpWriterTest, IndependentReaderListsEveryStreamAndThreadName) {
  REQUIRE_READER();
  const test::TemporaryDirectory folder;
  const fs::path file = folder.path() / "fake.dmp";
  std::string why;
  minidump::Options options = fakeOptions();
  options.machine.cpuInfo = "processor\t: 0\nvendor_id\t: GenuineIntel\n";
  options.environment = true;
  const auto process = fakeProcess();
  process->files.status = "Name:\tapp\nPid:\t4242\n";
  process->files.auxv = std::string(16, '\0');
  process->files.environment = "HOME=/root";
  ASSERT_TRUE(
      minidump::writeMinidumpFile(file, minidump::writeMinidump(*process, options), 0600, why))
      << why;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto result = test::compiled::run(test::compiled::quote(readerTool("minidump_dump")) + " " +
                                          test::compiled::quote(file.native()) + " 2>&1");
  // Read without an error, the memory info list made from the maps included.
  EXPECT_TRUE(result.succeeded) << result.output;
  for (const char* expected :
       {"MD_THREAD_LIST_STREAM", "MD_MODULE_LIST_STREAM", "MD_MEMORY_LIST_STREAM",
        "MD_MEMORY_INFO_LIST_STREAM",
        "MD_EXCEPTION_STREAM", "MD_SYSTEM_INFO_STREAM", "MD_MISC_INFO_STREAM",
        "MD_THREAD_NAME_LIST_STREAM", "MD_LINUX_CPU_INFO", "MD_LINUX_PROC_STATUS",
        "MD_LINUX_LSB_RELEASE", "MD_LINUX_CMD_LINE", "MD_LINUX_ENVIRON", "MD_LINUX_AUXV",
        "MD_LINUX_MAPS",
        // The annotations stream, by its number.
        "stream_type        = 0x43500001 (",
        // Each stream decoded, not only listed: the names, the module's identifiers made from
        // its build id, the annotations and the Linux streams' text.
        "thread_name                 = \"main\"", "thread_name                 = \"worker\"",
        "(code_identifier)               = \"0123456789abcdef1032547698badcfeaabbccdd\"",
        "(debug_identifier)              = \"67452301AB89EFCD1032547698BADCFE0\"",
        "exception_record.exception_code            = 0xb",
        "simple_annotations[\"headline\"] = SIGSEGV at 0x10",
        "Stream MD_LINUX_MAPS:\n00400000-00405000", "Stream MD_LINUX_ENVIRON:\nHOME=/root"}) {
    EXPECT_THAT(result.output, HasSubstr(expected));
  }
}

struct RealCrash {
  const char* how;
  // The frames compared: at most this many from the top of the crashed thread.
  std::size_t frames;
  const char* firstFunction;
};

class MinidumpOfARealCrash : public ::testing::TestWithParam<RealCrash> {};

// A real crash, from its core: the independent reader walks the crashed thread of the
// minidump, with symbol files made from the program and its library, to the frames
// (functions and addresses) of talvenor's report of it, as far as the program's own code goes.
TEST_P(MinidumpOfARealCrash, IndependentReaderWalksItToTheReportsFrames) {
  REQUIRE_READER();
  ASSERT_EQ(buildCrashingProgram(), "");
  const test::TemporaryDirectory folder;
  for (const char* file : {"crashing-program", "libcrashing.so"}) {
    fs::copy_file(kBuilt / file, folder.path() / file);
  }
  std::string why;
  const auto core = test::runForCore(std::string("exec ./crashing-program ") + GetParam().how,
                                     folder.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  auto loaded = live::loadCore(*core);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const CrashedProcess>>(loaded))
      << std::get<live::CoreError>(loaded).message;
  const auto process = std::get<std::shared_ptr<const CrashedProcess>>(loaded);
  const TalvenorReport report =
      TalvenorReporter(TalvenorReportStore("/nonexistent"), "org.talvenor.test").report(process);
  const auto crashed = std::find_if(report.threads.begin(), report.threads.end(),
                                    [](const auto& thread) { return thread.isCrashed; });
  ASSERT_NE(crashed, report.threads.end());

  minidump::Options options;
  options.crashedThread = static_cast<std::size_t>(crashed - report.threads.begin());
  // The machine's facts; the process's own streams are a core's, made from its notes.
  options.machine = minidump::machineFacts();
  const fs::path file = folder.path() / "crash.dmp";
  const auto bytes = minidump::writeMinidump(*process, options);
  EXPECT_LE(bytes.size(), options.limits.fileBytes);
  ASSERT_TRUE(minidump::writeMinidumpFile(file, bytes, 0600, why)) << why;
  // The dynamic linker's list of objects, from the program's DT_DEBUG: the library is on it.
  const Reader dump(bytes);
  const auto debug = dump.stream(minidump::stream::kLinuxDsoDebug);
  EXPECT_EQ(debug.size, 40u);
  std::vector<std::string> objects;
  for (std::uint32_t i = 0; i < dump.at<std::uint32_t>(debug.rva + 8); ++i) {
    objects.push_back(
        dump.utf16At(dump.at<std::uint32_t>(dump.at<std::uint32_t>(debug.rva + 4) + 24 * i + 8)));
  }
  EXPECT_THAT(objects, ::testing::Contains(::testing::EndsWith("/libcrashing.so")));
  const fs::path symbols = folder.path() / "symbols";
  ASSERT_EQ(dumpSymbols(folder.path() / "crashing-program", symbols), "");
  ASSERT_EQ(dumpSymbols(folder.path() / "libcrashing.so", symbols), "");

  const auto walked =
      test::compiled::run("(" + test::compiled::quote(readerTool("minidump_stackwalk")) + " " +
                          test::compiled::quote(file.native()) + " " +
                          test::compiled::quote(symbols.native()) + " 2>/dev/null)");
  // The report's frames in the program's and the library's code, from the top.
  std::vector<std::string> expected;
  for (const auto& frame : crashed->frames) {
    const std::string function = firstSymbol(frame);
    if (expected.size() == GetParam().frames || function.empty() ||
        function.find("start") != std::string::npos || function.starts_with("__")) {
      break;
    }
    std::ostringstream named;
    named << function << " 0x" << std::setfill('0') << std::setw(16) << std::hex << frame.address;
    expected.push_back(named.str());
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_THAT(expected[0], ::testing::StartsWith(std::string(GetParam().firstFunction) + " "));
  const auto frames = walkedFrames(walked.output);
  ASSERT_GE(frames.size(), expected.size()) << walked.output;
  EXPECT_EQ(
      std::vector(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(expected.size())),
      expected)
      << walked.output;
  // The walker found each symbol file under the identifier dump_syms gave it: the modules'
  // identifiers, made from their build ids, are the files'.
  EXPECT_THAT(walked.output, Not(HasSubstr("No symbols, crashing-program"))) << walked.output;
  EXPECT_THAT(walked.output, Not(HasSubstr("No symbols, libcrashing.so"))) << walked.output;
}

INSTANTIATE_TEST_SUITE_P(Crashes, MinidumpOfARealCrash,
                         ::testing::Values(RealCrash{"program", 8, "writeThrough"},
                                           RealCrash{"thread", 8, "writeThrough"},
                                           RealCrash{"library", 8, "libraryWrite"},
                                           RealCrash{"overflow", 32, "recurse"}),
                         [](const auto& instance) { return std::string(instance.param.how); });

}  // namespace
}  // namespace talvenor
