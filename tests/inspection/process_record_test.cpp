#include "talvenor/inspection/process_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenor {
namespace {

using Arguments = std::vector<std::string>;

// Counts the bytes of the arguments alone, without separators or terminators, which is the sum the
// budget is compared with.
std::size_t totalSize(const Arguments& arguments) {
  std::size_t total = 0;
  for (const std::string& argument : arguments) {
    total += argument.size();
  }
  return total;
}

TEST(ProcessRecordTest, TheSignalIsNamedAndKeepsOnlyTheFactsOfItsKind) {
  using Signal = TalvenorReport::Signal;
  // The fields a row leaves out of `named` keep their defaults, so a fact carried over by mistake,
  // such as a sender on a fault, makes the comparison of whole signals fail.
  struct Case {
    const char* label;
    ProcessSignal raw;
    Signal named;
  };
  const Case cases[] = {
      {"a fault keeps its address, not a sender",
       {.number = 11, .code = 2, .address = 0x10, .senderPid = 5, .senderUid = 6},
       {.number = 11, .name = "SIGSEGV", .code = 2, .codeName = "SEGV_ACCERR", .address = 0x10}},
      {"a sent signal keeps its sender, not an address",
       {.number = 6, .code = -6, .address = 0x10, .senderPid = 5, .senderUid = 6},
       {.number = 6,
        .name = "SIGABRT",
        .code = -6,
        .codeName = "SI_TKILL",
        .senderPid = 5,
        .senderUid = 6}},
      {"kill() is a sent signal",
       {.number = 9, .code = 0, .senderPid = 1, .senderUid = 0},
       {.number = 9,
        .name = "SIGKILL",
        .code = 0,
        .codeName = "SI_USER",
        .senderPid = 1,
        .senderUid = 0}},
      {"the kernel without a reason of the signal's own",
       {.number = 11, .code = 0x80, .address = 0},
       {.number = 11, .name = "SIGSEGV", .code = 0x80, .codeName = "SI_KERNEL", .address = 0}},
      {"a seccomp filter",
       {.number = 31, .code = 1},
       {.number = 31, .name = "SIGSYS", .code = 1, .codeName = "SYS_SECCOMP"}},
      {"a real-time signal queued",
       {.number = 35, .code = -1, .senderPid = 3},
       {.number = 35, .name = "SIGRTMIN+3", .code = -1, .codeName = "SI_QUEUE", .senderPid = 3}},
      {"a code without a name",
       {.number = 6, .code = 1},
       {.number = 6, .name = "SIGABRT", .code = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TalvenorReport::Process process = ProcessRecord::make({.pid = 1, .signal = c.raw});
    EXPECT_EQ(process.signal, c.named);
  }
  // Without a signal among the facts the record has none either, rather than one with the number
  // zero.
  EXPECT_EQ(ProcessRecord::make({.pid = 1}).signal, std::nullopt);
}

TEST(ProcessRecordTest, UnknownFactsStayAbsentAndTextIsRepaired) {
  const TalvenorReport::Process bare = ProcessRecord::make({.pid = 3});
  EXPECT_EQ(bare, TalvenorReport::Process{.pid = 3});
  // Known to be empty is not unknown.
  const TalvenorReport::Process empty =
      ProcessRecord::make({.pid = 3, .commandLine = Arguments{}, .executablePath = ""});
  EXPECT_EQ(empty.commandLine, Arguments{});
  EXPECT_EQ(empty.executablePath, "");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, which takes the three bytes
  // EF BF BD. The text around it stays.
  EXPECT_EQ(ProcessRecord::make({.pid = 3, .executablePath = "/bin/\xFF (deleted)"}).executablePath,
            "/bin/\xEF\xBF\xBD (deleted)");
}

TEST(ProcessRecordTest, TheCommandLineIsBoundedBetweenCharacters) {
  // One byte short of the limit of 4096, so the next character decides: a two-byte one would end
  // at 4097, and a repaired byte, three bytes long, at 4098. Both are dropped.
  const std::string a4095(4095, 'a');
  struct Case {
    const char* label;
    Arguments arguments;
    Arguments kept;
  };
  const std::vector<Case> cases = {
      {"short arguments stay, empty ones too",
       {"demo", "", "--x=\xC3\xA9"},
       {"demo", "", "--x=\xC3\xA9"}},
      {"ill-formed bytes are repaired", {"a\xFF", "\xC3"}, {"a\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"an argument is cut at 4096 bytes", {std::string(5000, 'b')}, {std::string(4096, 'b')}},
      {"an argument of 4096 bytes is whole", {std::string(4096, 'b')}, {std::string(4096, 'b')}},
      {"the cut does not split a character", {a4095 + "\xC3\xA9"}, {a4095}},
      {"the cut does not split a four-byte character",
       {std::string(4094, 'a') + "\xF0\x9F\x98\x80"},
       {std::string(4094, 'a')}},
      {"a repaired byte at the cut is dropped whole", {a4095 + "\xFF\xFF"}, {a4095}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ProcessRecord::commandLine(c.arguments), c.kept);
  }
}

TEST(ProcessRecordTest, TheCommandLineKeepsTheFirstArgumentsWithinItsBudget) {
  // 256 arguments at most.
  const Arguments many(300, "x");
  // The 300 arguments hold 300 bytes in all, far below the byte budget, so it is the count that
  // cuts here.
  EXPECT_EQ(ProcessRecord::commandLine(many), Arguments(256, "x"));

  // 16 whole arguments of 4096 bytes fill the 64 KiB: the rest is left out.
  const Arguments full(20, std::string(4096, 'f'));
  EXPECT_EQ(ProcessRecord::commandLine(full), Arguments(16, std::string(4096, 'f')));

  // The argument that reaches the budget keeps what is left of it, and is the last.
  Arguments arguments(16, std::string(4000, 'g'));
  arguments.push_back(std::string(3000, 'h'));
  arguments.push_back("after");
  const Arguments kept = ProcessRecord::commandLine(arguments);
  ASSERT_EQ(kept.size(), 17U);
  // The 16 arguments before it take 64000 of the 65536 bytes, which leaves 1536 of the 3000 given.
  // Nothing remains for "after".
  EXPECT_EQ(kept.back(), std::string(65536 - 16 * 4000, 'h'));
  EXPECT_EQ(totalSize(kept), ProcessRecord::maxCommandLineBytes);

  // A character the budget would split is left out whole.
  arguments[16] = std::string(65536 - 16 * 4000 - 1, 'h') + "\xC3\xA9";
  const Arguments split = ProcessRecord::commandLine(arguments);
  ASSERT_EQ(split.size(), 17U);
  // Of the 1536 bytes left, 1535 are filled and the last character needs two. The spare byte stays
  // unused: the cut argument ends the list, so "after" is not tried in its place.
  EXPECT_EQ(split.back(), std::string(65536 - 16 * 4000 - 1, 'h'));
}

}  // namespace
}  // namespace talvenor
