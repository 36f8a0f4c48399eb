#pragma once

#include <string>
#include <string_view>

// Text from outside (a crashed process's names and messages, stored reports) made safe to
// write to a terminal or a log. Written raw, a line feed in such a text would forge a log
// line, an escape or CSI (U+009B) would drive the terminal, and a direction override
// (U+202E) would make what follows read backwards.
//
// Example:
//   line += "thread \"" + terminalText(thread.name) + "\"";
namespace talvenor {

// Whether a terminal would obey the character rather than show it: the C0 controls (tab and
// line feed among them), DEL, the C1 controls, the line and paragraph separators and the
// marks, embeddings, overrides and isolates of bidirectional text.
bool isTerminalControl(char32_t character);

// The text with each such character shown as "<U+XXXX>" (hex digits, at least four) and
// each byte that is not part of well-formed UTF-8 shown as "<0xNN>"; everything else is
// kept as it is. The result is one line that does nothing but print.
std::string terminalText(std::string_view text);

// A JSON document with each such character from DEL up written as a "\uXXXX" escape,
// which reads back as the same text. Those characters can stand raw only inside strings,
// where an escape means the same; the C0 controls are left alone, since JSON escapes them
// inside strings already and they are white space outside. Bytes that are not
// well-formed UTF-8 are left as they are.
std::string terminalJson(std::string_view document);

}  // namespace talvenor
