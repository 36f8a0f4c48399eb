#include "process_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "hex_text.h"
#include "talvenor/foundation/terminal_text.h"

namespace talvenor::cli {
namespace {

bool needsQuotes(std::string_view argument, bool first) {
  if (argument.empty()) {
    // Bare, an empty argument would vanish from the line; quoted, it shows as ''.
    return true;
  }
  constexpr std::string_view kPlain = "_@%+=:,./-";
  return std::any_of(argument.begin(), argument.end(), [first, kPlain](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return false;
    }
    // A first word such as A=1 would be read by a shell as an assignment, not a command, so '='
    // forces quotes there; a later --size=3 stays bare.
    return (c == '=' && first) || kPlain.find(c) == std::string_view::npos;
  });
}

// 'it'\''s': a single quote closes the quotes, is escaped, and opens them again.
std::string shellQuoted(std::string_view argument, bool first) {
  if (!needsQuotes(argument, first)) {
    return std::string(argument);
  }
  std::string text = "'";
  for (char c : argument) {
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

}  // namespace

std::string signalText(const TalvenorReport::Signal& signal) {
  std::string text =
      terminalText(signal.name) + " (" +
      (signal.codeName ? terminalText(*signal.codeName) : "code " + std::to_string(signal.code)) +
      ")";
  if (signal.address) {
    text += " at " + hexText(*signal.address);
  }
  if (signal.senderPid || signal.senderUid) {
    text += " sent by";
    if (signal.senderPid) {
      text += " pid " + std::to_string(*signal.senderPid);
    }
    if (signal.senderUid) {
      // The comma only follows a pid: "sent by pid 7, uid 501", but "sent by uid 501" without one.
      text +=
          std::string(signal.senderPid ? "," : "") + " uid " + std::to_string(*signal.senderUid);
    }
  }
  return text;
}

std::string processText(const TalvenorReport::Process& process) {
  std::string text = "pid " + std::to_string(process.pid);
  if (process.namespacePid) {
    text += " (" + std::to_string(*process.namespacePid) + " in its own pid namespace)";
  }
  if (process.parentPid) {
    text += ", parent pid " + std::to_string(*process.parentPid);
  }
  if (process.uid) {
    text += ", uid " + std::to_string(*process.uid);
  }
  return text;
}

std::string commandLineText(const std::vector<std::string>& arguments) {
  std::string text;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    // Escaped first, so that what is quoted is what the terminal shows.
    text += (index == 0 ? "" : " ") + shellQuoted(terminalText(arguments[index]), index == 0);
  }
  return text;
}

}  // namespace talvenor::cli
