/*
 * Checks the two functions that make text fit to print on a terminal. Each test runs a table of
 * named cases through one of them: terminalText replaces control characters and malformed bytes
 * with visible marks, while terminalJson writes controls inside strings as JSON escapes, so the
 * document still parses to the same values.
 */
#include "talvenor/foundation/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace talvenor {
namespace {

TEST(TerminalTextTest, ShowsWhatATerminalWouldObeyAndKeepsTheRest) {
  const struct {
    const char* name;
    // A std::string rather than a char pointer, because the C0 case holds a NUL: its explicit
    // length of 13 keeps the "\0e" at the end.
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "main + 12 (a.c:3)", "main + 12 (a.c:3)"},
      {"other scripts", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x92\xA5",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x92\xA5"},
      {"C0", std::string("a\tb\nc\rd\x1B[2J\0e", 13),
       "a<U+0009>b<U+000A>c<U+000D>d<U+001B>[2J<U+0000>e"},
      {"DEL and C1",
       "\x7F\xC2\x80\xC2\x9B"
       "31m\xC2\x9F\xC2\xA0",
       "<U+007F><U+0080><U+009B>31m<U+009F>\xC2\xA0"},
      {"direction controls", "\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       "<U+202A><U+202E><U+2066><U+2069><U+200F><U+061C>"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a<U+2028>b<U+2029>"},
      // Near the controls, but printing characters.
      {"neighbours", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // A byte outside well-formed UTF-8 is shown as the byte: a lone 0x9B is a CSI to a
      // terminal that reads eight-bit controls.
      {"lone bytes", "\x9B\xFF", "<0x9B><0xFF>"},
      {"overlong line feed", "\xC0\x8A", "<0xC0><0x8A>"},
      {"surrogate", "\xED\xA0\x80", "<0xED><0xA0><0x80>"},
      {"cut short", "a\xE2\x80", "a<0xE2><0x80>"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "<0xF4><0x90><0x80><0x80>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes C2 9B decode to one character and give <U+009B>, but 9B alone gives <0x9B>.
    // Malformed sequences are marked byte by byte, so C0 8A gives two marks.
    EXPECT_EQ(terminalText(c.text), c.shown);
  }
}

TEST(TerminalTextTest, JsonEscapesTheControlsItHoldsRawAndKeepsItsLayout) {
  const struct {
    const char* name;
    std::string document;
    std::string shown;
  } cases[] = {
      {"C1 and DEL in strings",
       "{\"a\":\"x\xC2\x9B"
       "y\x7F\"}",
       R"({"a":"x\u009by\u007f"})"},
      {"direction controls", "[\"\xE2\x80\xAE\xE2\x81\xA6\"]", R"(["\u202e\u2066"])"},
      {"white space between tokens", "{\n\t\"a\": 1\r\n}", "{\n\t\"a\": 1\r\n}"},
      {"escapes already there", R"(["\n\u001b"])", R"(["\n\u001b"])"},
      {"other scripts", "[\"caf\xC3\xA9\"]", "[\"caf\xC3\xA9\"]"},
      {"bytes outside UTF-8", "[\"\xFF\"]", "[\"\xFF\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tabs and line breaks between tokens stay raw, and a backslash already there is not doubled.
    // Unlike terminalText, a stray FF byte passes through unchanged.
    EXPECT_EQ(terminalJson(c.document), c.shown);
  }
}

}  // namespace
}  // namespace talvenor
