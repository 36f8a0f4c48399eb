#include "talvenor/inspection/process_record.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "talvenor/utf8.h"

namespace talvenor::ProcessRecord {
namespace {

bool isContinuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The longest start of well-formed UTF-8 text that is at most `limit` bytes and ends
// between characters.
void cutBetweenCharacters(std::string& text, std::size_t limit) {
  if (text.size() <= limit) {
    return;
  }
  std::size_t end = limit;
  while (end > 0 && isContinuation(text[end])) {
    --end;
  }
  text.resize(end);
}

// The argument's text, at most `limit` bytes of it; `cut` tells whether any was left
// out. Only a few bytes past the limit are repaired, so an argument of megabytes costs no
// more than a short one; the cut first falls back before a character the limit splits,
// so that the text does not end in a replacement character the argument did not hold.
std::string boundedText(std::string_view argument, std::size_t limit, bool& cut) {
  std::string_view head = argument;
  if (head.size() > limit) {
    std::size_t end = limit;
    for (int back = 0; back < 3 && end > 0 && isContinuation(argument[end]); ++back) {
      --end;
    }
    head = argument.substr(0, end);
  }
  std::string text = repairUtf8(head);
  // Repair never shortens text, so the whole argument is longer than the limit when its
  // bytes are, or when its repaired head is.
  cut = argument.size() > limit || text.size() > limit;
  cutBetweenCharacters(text, limit);
  return text;
}

}  // namespace

std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  kept.reserve(std::min(arguments.size(), maxArguments));
  std::size_t budget = maxCommandLineBytes;
  for (const std::string& argument : arguments) {
    if (kept.size() == maxArguments) {
      break;
    }
    const bool budgetBinds = budget < maxArgumentBytes;
    bool cut = false;
    std::string text = boundedText(argument, budgetBinds ? budget : maxArgumentBytes, cut);
    budget -= text.size();
    if (cut && budgetBinds) {
      // The budget ends here: what is left of this argument, if anything, and no more.
      if (!text.empty()) {
        kept.push_back(std::move(text));
      }
      break;
    }
    kept.push_back(std::move(text));
  }
  return kept;
}

TalvenorReport::Process make(const ProcessFacts& facts) {
  TalvenorReport::Process process;
  process.pid = facts.pid;
  if (facts.namespacePid && *facts.namespacePid != facts.pid) {
    process.namespacePid = facts.namespacePid;
  }
  process.parentPid = facts.parentPid;
  process.uid = facts.uid;
  if (facts.commandLine) {
    process.commandLine = commandLine(*facts.commandLine);
  }
  if (facts.executablePath) {
    process.executablePath = repairUtf8(*facts.executablePath);
  }
  process.threadCount = facts.threadCount;
  if (facts.signal) {
    const ProcessSignal& raw = *facts.signal;
    TalvenorReport::Signal& signal = process.signal.emplace();
    signal.number = raw.number;
    signal.name = TalvenorReport::linuxSignalName(raw.number);
    signal.code = raw.code;
    signal.codeName = TalvenorReport::linuxSignalCodeName(raw.number, raw.code);
    if (raw.code > 0) {
      signal.address = raw.address;
    } else {
      signal.senderPid = raw.senderPid;
      signal.senderUid = raw.senderUid;
    }
  }
  return process;
}

}  // namespace talvenor::ProcessRecord
