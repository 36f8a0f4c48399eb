#include "talvenor/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string repl(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += R;
  return s;
}

TEST(Utf8RepairTest, WellFormedTextIsUnchanged) {
  for (const char* text :
       {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(repairUtf8(text), text);
  }
  EXPECT_EQ(repairUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf8RepairTest, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // The example of the Unicode standard: a truncated 4-byte sequence, a truncated
      // 3-byte sequence, a lone lead byte and stray continuation bytes.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + repl(3) + "b" + repl(1) + "c" + repl(2) + "d"},
      {"\xC0\xAF", repl(2)},          // overlong lead bytes are never valid
      {"\xE0\x80\x80", repl(3)},      // overlong 3-byte form
      {"\xED\xA0\x80", repl(3)},      // a surrogate
      {"\xF4\x90\x80\x80", repl(4)},  // above U+10FFFF
      {"\xF5\x80", repl(2)},          // impossible lead byte
      {"\xFF", repl(1)},
      {"ab\xE2\x82", "ab" + repl(1)},  // cut at the end of the buffer
      {"\xF0\x9F\x98", repl(1)},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + repl(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_FALSE(isValidUtf8(c.input));
    EXPECT_EQ(repairUtf8(c.input), c.expected);
  }
}

}  // namespace
}  // namespace talvenor
