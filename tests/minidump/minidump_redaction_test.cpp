#include "talvenor/minidump/minidump_redaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiled_images.h"
#include "fake_crashed_process.h"
#include "minidump_reader_tools.h"
#include "talvenor/minidump/minidump_writer.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kStack = 0x7000'0000;
constexpr std::uint64_t kRandom = kStack + 0xc000;  // AT_RANDOM
constexpr std::uint64_t kExecFn = kStack + 0xe000;  // AT_EXECFN
constexpr std::uint64_t kStringsEnd = kExecFn + 4096;
const std::string kStrings("app\0--password\0pw\0HOME=/secret-home\0", 36);

std::string auxv() {
  const std::uint64_t entries[] = {6, 4096, 25, kRandom, 31, kExecFn, 0, 0};
  return std::string(reinterpret_cast<const char*>(entries), sizeof entries);
}

// One crashed thread whose stack runs up into the strings the kernel put at its top: the
// arguments and the environment, between AT_RANDOM and a page past AT_EXECFN.
std::shared_ptr<test::FakeCrashedProcess> fakeProcess() {
  auto process = std::make_shared<test::FakeCrashedProcess>();
  std::vector<std::byte> stack(64 * 1024, std::byte{0xaa});
  std::memcpy(stack.data() + (kRandom - kStack) + 16, kStrings.data(), kStrings.size());
  process->task->map(kStack, stack);
  process->task->addThread({.id = 1000, .name = "main"});
  process->native[0] = {{"rip", 0x40'1000}, {"rsp", kStack + 0x8000}};
  process->files.commandLine = std::string("app\0--password\0pw\0", 18);
  process->files.environment = "HOME=/secret-home";
  process->files.auxv = auxv();
  return process;
}

// A minidump captured with its environment.
std::vector<std::byte> fakeMinidump() {
  minidump::Options options;
  options.environment = true;
  options.timeStamp = 1'700'000'000;
  options.annotations = {{"headline", "SIGSEGV"}};
  return minidump::writeMinidump(*fakeProcess(), options);
}

template <typename T>
T at(const std::vector<std::byte>& bytes, std::size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) {
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
  }
  return value;
}
template <typename T>
void put(std::vector<std::byte>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The directory as {type: (entry's offset, size, rva)}, read independently of the code
// under test.
struct Entry {
  std::size_t at = 0;
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};
std::map<std::uint32_t, Entry> directory(const std::vector<std::byte>& bytes) {
  std::map<std::uint32_t, Entry> entries;
  const auto count = at<std::uint32_t>(bytes, 8);
  const auto rva = at<std::uint32_t>(bytes, 12);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = rva + 12 * i;
    entries[at<std::uint32_t>(bytes, entry)] = {entry, at<std::uint32_t>(bytes, entry + 4),
                                                at<std::uint32_t>(bytes, entry + 8)};
  }
  return entries;
}
std::string textOf(const std::vector<std::byte>& bytes, Entry entry) {
  return std::string(reinterpret_cast<const char*>(bytes.data()) + entry.rva, entry.size);
}
// The memory list as {start: (size, rva)}.
std::map<std::uint64_t, Entry> memory(const std::vector<std::byte>& bytes) {
  const Entry list = directory(bytes).at(minidump::stream::kMemoryList);
  std::map<std::uint64_t, Entry> ranges;
  for (std::uint32_t i = 0; i < at<std::uint32_t>(bytes, list.rva); ++i) {
    const std::size_t descriptor = list.rva + 4 + 16 * i;
    ranges[at<std::uint64_t>(bytes, descriptor)] = {descriptor,
                                                    at<std::uint32_t>(bytes, descriptor + 8),
                                                    at<std::uint32_t>(bytes, descriptor + 12)};
  }
  return ranges;
}

TEST(MinidumpRedactionTest, CommandLineRedactedEnvironmentGoneEveryOtherByteKept) {
  const std::vector<std::byte> original = fakeMinidump();
  const auto streams = directory(original);
  const Entry commandLine = streams.at(minidump::stream::kLinuxCmdLine);
  const Entry environment = streams.at(minidump::stream::kLinuxEnviron);
  const auto stacks = memory(original);
  ASSERT_EQ(stacks.size(), 1u);
  const auto [stackStart, stack] = *stacks.begin();
  ASSERT_LE(stackStart, kRandom);
  ASSERT_GE(stackStart + stack.size, kStringsEnd + 4096) << "the stack runs past the strings";

  for (const bool keepEnvironment : {false, true}) {
    SCOPED_TRACE(keepEnvironment ? "with the environment" : "without the environment");
    const auto redacted = minidump::redactedMinidump(original, keepEnvironment);
    ASSERT_TRUE(redacted);
    const auto after = directory(*redacted);
    ASSERT_TRUE(after.contains(minidump::stream::kLinuxCmdLine));
    const Entry newCommandLine = after.at(minidump::stream::kLinuxCmdLine);
    EXPECT_EQ(textOf(*redacted, newCommandLine), std::string("app\0--password\0<redacted>\0", 26));
    EXPECT_GE(newCommandLine.rva, original.size()) << "appended";
    EXPECT_EQ(redacted->size(), (original.size() + 7) / 8 * 8 + newCommandLine.size);

    // Which bytes may differ: the old command line, the command line's entry, the password
    // where the kernel put the arguments on the stack and, without the environment, its
    // stream, its entry's type and all of the stack's strings.
    std::vector<bool> mayDiffer(original.size(), false);
    auto mark = [&](std::size_t from, std::size_t count) {
      std::fill_n(mayDiffer.begin() + static_cast<std::ptrdiff_t>(from), count, true);
    };
    mark(commandLine.rva, commandLine.size);
    mark(commandLine.at + 4, 8);
    mark(stack.rva + (kRandom - stackStart) + 16 + 15, 2);
    if (!keepEnvironment) {
      EXPECT_FALSE(after.contains(minidump::stream::kLinuxEnviron));
      EXPECT_EQ(at<std::uint32_t>(*redacted, environment.at), 0u) << "an unused entry";
      mark(environment.rva, environment.size);
      mark(environment.at, 4);
      mark(stack.rva + (kRandom - stackStart), kStringsEnd - kRandom);
    } else {
      EXPECT_EQ(textOf(*redacted, after.at(minidump::stream::kLinuxEnviron)), "HOME=/secret-home");
    }
    for (std::size_t i = 0; i < original.size(); ++i) {
      if (mayDiffer[i]) {
        // What is taken out is zeroed, not left behind.
        if (i < commandLine.at || i >= commandLine.at + 12) {
          if ((*redacted)[i] != std::byte{0}) {
            ADD_FAILURE() << "byte " << i << " was not zeroed";
            break;
          }
        }
      } else if ((*redacted)[i] != original[i]) {
        ADD_FAILURE() << "byte " << i << " changed";
        break;
      }
    }
    const std::string all(reinterpret_cast<const char*>(redacted->data()), redacted->size());
    EXPECT_EQ(all.find(std::string("--password\0pw", 13)), std::string::npos);
    EXPECT_EQ(all.find("HOME=/secret-home") != std::string::npos, keepEnvironment);
    // Redacting again changes nothing more.
    EXPECT_EQ(minidump::redactedMinidump(*redacted, keepEnvironment), redacted);
  }
}

TEST(MinidumpRedactionTest, StreamsAreNamed) {
  std::vector<std::byte> bytes = fakeMinidump();
  const auto streams = minidump::minidumpStreams(bytes);
  std::vector<std::string> names;
  for (const minidump::StreamInfo& stream : streams) {
    names.push_back(stream.name);
  }
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"thread list", "module list", "memory list", "exception",
                                       "system info", "misc info", "thread names", "command line",
                                       "environment", "auxiliary vector", "annotations"}));
  const auto commandLine = directory(bytes).at(minidump::stream::kLinuxCmdLine);
  EXPECT_THAT(streams, ::testing::Contains(minidump::StreamInfo{minidump::stream::kLinuxCmdLine,
                                                                commandLine.size, "command line"}));
  put<std::uint32_t>(bytes, commandLine.at, 0x1234abcd);
  EXPECT_EQ(
      minidump::minidumpStreams(bytes)[(commandLine.at - at<std::uint32_t>(bytes, 12)) / 12].name,
      "stream 0x1234abcd");
}

// Foreign bytes: one valid file, and patches that make it lie. Each gives no file, and no
// read outside the bytes (the sanitizers' builds see to that).
TEST(MinidumpRedactionTest, TruncatedOrLyingFilesGiveNothing) {
  const std::vector<std::byte> valid = fakeMinidump();
  const auto streams = directory(valid);
  const Entry memoryList = streams.at(minidump::stream::kMemoryList);
  const auto stack = memory(valid).begin()->second;
  const auto size = static_cast<std::uint32_t>(valid.size());
  struct Patch {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    // The directory itself is sound: the streams are still listed.
    bool memoryOnly = false;
  };
  const Patch patches[] = {
      {"another signature", 0, 0x12345678},
      {"another version", 4, 0xa794},
      {"a directory past the end", 12, size - 11},
      {"a directory at the end of the address space", 12, 0xffffffff},
      {"a count of 2^32-1", 8, 0xffffffff},
      {"a count one too many", 8, static_cast<std::uint32_t>(streams.size() + 1)},
      {"a stream past the end", streams.at(minidump::stream::kLinuxCmdLine).at + 8, size - 4},
      {"a stream's size past the end", streams.at(minidump::stream::kLinuxEnviron).at + 4,
       0xffffffff},
      {"a memory list's count past its stream", memoryList.rva, 0x10000000, true},
      {"a memory range past the end", stack.at + 12, size - 16, true},
      {"a memory range's size past the end", stack.at + 8, 0xfffffff0, true},
      // What the scrubbing zeroes lying over what the file is read by.
      {"the command line over the directory", streams.at(minidump::stream::kLinuxCmdLine).at + 8,
       at<std::uint32_t>(valid, 12), true},
      {"a memory range over the memory list", stack.at + 12, memoryList.rva, true},
  };
  for (const Patch& patch : patches) {
    SCOPED_TRACE(patch.what);
    std::vector<std::byte> bytes = valid;
    put(bytes, patch.at, patch.value);
    EXPECT_FALSE(minidump::redactedMinidump(bytes, false));
    EXPECT_FALSE(minidump::redactedMinidump(bytes, true));
    EXPECT_EQ(minidump::minidumpStreams(bytes).empty(), !patch.memoryOnly);
  }
  // A range at the end of the address space: its end would wrap.
  std::vector<std::byte> wrapping = valid;
  put<std::uint64_t>(wrapping, stack.at, 0xffffffffffffff00);
  EXPECT_FALSE(minidump::redactedMinidump(wrapping, false));
  // Any word of the header, the directory or the memory list made large: whatever comes
  // of it, nothing is read outside the bytes.
  std::vector<std::size_t> words;
  for (std::size_t offset = 0; offset < 32; offset += 4) {
    words.push_back(offset);
  }
  for (const auto& [type, entry] : streams) {
    words.insert(words.end(), {entry.at, entry.at + 4, entry.at + 8});
  }
  for (std::size_t offset = memoryList.rva; offset < memoryList.rva + memoryList.size;
       offset += 4) {
    words.push_back(offset);
  }
  for (const std::size_t word : words) {
    for (const std::uint32_t value : {0xffffffffu, size, size - 1}) {
      std::vector<std::byte> bytes = valid;
      put(bytes, word, value);
      for (const bool environment : {false, true}) {
        if (const auto redacted = minidump::redactedMinidump(bytes, environment)) {
          EXPECT_GE(redacted->size(), bytes.size());
        }
      }
      minidump::minidumpStreams(bytes);
    }
  }
  // Cut anywhere, the file is one it cannot read: its directory is at the end.
  for (std::size_t length = 0; length < valid.size(); length += 61) {
    const std::span<const std::byte> cut(valid.data(), length);
    EXPECT_FALSE(minidump::redactedMinidump(cut, false)) << "cut at " << length;
  }
}

// The copy side: a register window into the strings at the top of the main thread's stack is
// left out unless the environment is asked for, as the stack itself stops below them.
TEST(MinidumpRedactionTest, RegisterWindowsLeaveOutTheStackStrings) {
  auto process = fakeProcess();
  // The crashed thread's own stack lies elsewhere; three of its registers point into the
  // main thread's: below the strings, into them, and a page past AT_EXECFN.
  process->task->map(0x7100'0000, std::vector<std::byte>(64 * 1024, std::byte{1}));
  process->task->addThread({.id = 1001});
  process->native[0]["rsp"] = kStack + 0x100;
  process->native[1] = {{"rsp", 0x7100'8000},
                        {"rbx", kRandom - 0x800},
                        {"rcx", kRandom + 0x1000},
                        {"rdx", kStringsEnd + 0x200}};
  minidump::Options options;
  options.crashedThread = 1;
  options.limits.otherStackBytes = 4096;
  for (const bool environment : {false, true}) {
    SCOPED_TRACE(environment ? "with the environment" : "without the environment");
    options.environment = environment;
    const auto ranges = memory(minidump::writeMinidump(*process, options));
    bool below = false;
    bool within = false;
    bool above = false;
    for (const auto& [start, range] : ranges) {
      const std::uint64_t end = start + range.size;
      below = below || (start <= kRandom - 0x800 && kRandom - 0x800 < end);
      within = within || (start < kStringsEnd && kRandom < end);
      above = above || (start <= kStringsEnd + 0x200 && kStringsEnd + 0x200 < end);
    }
    EXPECT_TRUE(below);
    EXPECT_TRUE(above);
    EXPECT_EQ(within, environment);
  }
}

// The independent reader still reads the scrubbed file, and lists the redacted command line.
TEST(MinidumpRedactionTest, IndependentReaderReadsTheRedactedFile) {
  REQUIRE_READER();
  const auto redacted = minidump::redactedMinidump(fakeMinidump(), false);
  ASSERT_TRUE(redacted);
  const test::TemporaryDirectory folder;
  const fs::path file = folder.path() / "redacted.dmp";
  std::string why;
  ASSERT_TRUE(minidump::writeMinidumpFile(file, *redacted, 0600, why)) << why;
  const auto result =
      test::compiled::run(test::compiled::quote(test::minidumps::readerTool("minidump_dump")) +
                          " " + test::compiled::quote(file.native()) + " 2>&1");
  EXPECT_THAT(result.output, HasSubstr("MD_LINUX_CMD_LINE"));
  EXPECT_THAT(result.output, HasSubstr("<redacted>"));
  EXPECT_THAT(result.output, HasSubstr("thread_name"));
  EXPECT_THAT(result.output, Not(HasSubstr("MD_LINUX_ENVIRON")));
  EXPECT_THAT(result.output, Not(HasSubstr("secret-home")));
}

}  // namespace
}  // namespace talvenor
