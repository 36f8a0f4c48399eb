#include "report_groups.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "report_filter.h"
#include "report_text.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/utf8.h"

namespace talvenor::cli {
namespace {

// A program column wider than this is left ragged rather than pushing every line right.
constexpr std::size_t kWidestPrograms = 40;
// The most programs, and build ids of one program, a line names; the rest are counted.
constexpr std::size_t kProgramsShown = 3;
constexpr std::size_t kBuildIDsShown = 3;
// The digits of a build id a line shows, as of a report id.
constexpr std::size_t kShortDigits = 8;

// The programs a group's reports came from, in the order first seen, each with the build
// ids of its executable, in the same order.
struct Program {
  std::string name;
  std::vector<std::string> buildIDs;
};

std::vector<Program> programsOf(const ReportGroup& group) {
  std::vector<Program> programs;
  for (const TalvenorReport* report : group.reports) {
    const auto name = programName(*report);
    if (!name) {
      continue;
    }
    auto program = std::find_if(programs.begin(), programs.end(),
                                [&](const Program& known) { return known.name == *name; });
    if (program == programs.end()) {
      programs.push_back({*name, {}});
      program = std::prev(programs.end());
    }
    const auto buildID = report->executableBuildID();
    if (buildID && std::find(program->buildIDs.begin(), program->buildIDs.end(), *buildID) ==
                       program->buildIDs.end()) {
      program->buildIDs.push_back(*buildID);
    }
  }
  return programs;
}

// ", +2 more" for what a list left out.
std::string moreText(std::size_t shown, std::size_t all) {
  return all > shown ? ", +" + std::to_string(all - shown) + " more" : "";
}

// "crasher (4421f049, 77aa0012), helper", or "-".
std::string programsText(const ReportGroup& group) {
  const std::vector<Program> programs = programsOf(group);
  if (programs.empty()) {
    return "-";
  }
  std::string text;
  for (std::size_t i = 0; i < std::min(programs.size(), kProgramsShown); ++i) {
    const Program& program = programs[i];
    text += (i == 0 ? "" : ", ") + terminalText(program.name);
    if (!program.buildIDs.empty()) {
      text += " (";
      for (std::size_t j = 0; j < std::min(program.buildIDs.size(), kBuildIDsShown); ++j) {
        text += (j == 0 ? "" : ", ") + terminalText(program.buildIDs[j].substr(0, kShortDigits));
      }
      text += moreText(kBuildIDsShown, program.buildIDs.size()) + ")";
    }
  }
  return text + moreText(kProgramsShown, programs.size());
}

// The width a terminal gives the text: its characters, which terminalText leaves as
// well-formed UTF-8.
std::size_t columns(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string padded(std::string text, std::size_t width) {
  const std::size_t used = columns(text);
  if (used < width) {
    text.append(width - used, ' ');
  }
  return text;
}

std::string rightAligned(const std::string& text, std::size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// The text as a JSON string, escaped as the report documents escape theirs (slashes
// included), bytes that are no UTF-8 repaired.
void appendJsonString(std::string& out, std::string_view raw) {
  const std::string repaired = isValidUtf8(raw) ? std::string(raw) : repairUtf8(raw);
  out += '"';
  for (const char c : repaired) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::vector<ReportGroup> groupReports(const std::vector<TalvenorReport>& reports,
                                      const std::vector<std::string>& signatures) {
  std::vector<ReportGroup> groups;
  std::unordered_map<std::string, std::size_t> bySignature;
  for (std::size_t index = 0; index < reports.size() && index < signatures.size(); ++index) {
    const auto [found, added] = bySignature.try_emplace(signatures[index], groups.size());
    if (added) {
      groups.push_back({signatures[index], {}});
    }
    groups[found->second].reports.push_back(&reports[index]);
  }
  std::sort(groups.begin(), groups.end(), [](const ReportGroup& a, const ReportGroup& b) {
    if (a.reports.size() != b.reports.size()) {
      return a.reports.size() > b.reports.size();
    }
    const auto lastA = a.reports.back()->capturedAt;
    const auto lastB = b.reports.back()->capturedAt;
    if (lastA != lastB) {
      return lastA > lastB;
    }
    return a.signature < b.signature;
  });
  return groups;
}

std::string groupsText(const std::vector<ReportGroup>& groups) {
  if (groups.empty()) {
    return "";
  }
  struct Line {
    std::string count;
    std::string programs;
  };
  std::vector<Line> lines;
  std::size_t countWidth = 5;     // "COUNT"
  std::size_t programsWidth = 8;  // "PROGRAMS"
  for (const ReportGroup& group : groups) {
    Line line{std::to_string(group.reports.size()), programsText(group)};
    countWidth = std::max(countWidth, line.count.size());
    programsWidth = std::max(programsWidth, std::min(columns(line.programs), kWidestPrograms));
    lines.push_back(std::move(line));
  }
  const std::size_t timeWidth = timestampText(groups.front().reports.front()->capturedAt).size();
  std::string out = rightAligned("COUNT", countWidth) + "  " + padded("FIRST SEEN", timeWidth) +
                    "  " + padded("LAST SEEN", timeWidth) + "  " + padded("NEWEST", kShortDigits) +
                    "  " + padded("PROGRAMS", programsWidth) + "  SIGNATURE\n";
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const ReportGroup& group = groups[index];
    const TalvenorReport& newest = *group.reports.back();
    out += rightAligned(lines[index].count, countWidth) + "  " +
           timestampText(group.reports.front()->capturedAt) + "  " +
           timestampText(newest.capturedAt) + "  " +
           newest.id.lowercaseString().substr(0, kShortDigits) + "  " +
           padded(lines[index].programs, programsWidth) + "  " +
           (group.signature.empty() ? "-" : terminalText(group.signature)) + "\n";
  }
  return out;
}

std::string groupsJson(const std::vector<ReportGroup>& groups) {
  std::string out = "[";
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const ReportGroup& group = groups[index];
    out += index == 0 ? "{" : ",{";
    out += "\"count\":" + std::to_string(group.reports.size());
    out += ",\"firstSeen\":";
    appendJsonString(out, timestampText(group.reports.front()->capturedAt));
    out += ",\"lastSeen\":";
    appendJsonString(out, timestampText(group.reports.back()->capturedAt));
    out += ",\"programs\":[";
    const std::vector<Program> programs = programsOf(group);
    for (std::size_t i = 0; i < programs.size(); ++i) {
      out += i == 0 ? "" : ",";
      appendJsonString(out, programs[i].name);
    }
    out += "],\"reports\":[";
    for (std::size_t i = 0; i < group.reports.size(); ++i) {
      out += i == 0 ? "" : ",";
      appendJsonString(out, group.reports[i]->id.string());
    }
    out += "],\"signature\":";
    appendJsonString(out, group.signature);
    out += "}";
  }
  // The documents keep the text as read; only what reaches the terminal is escaped.
  return terminalJson(out + "]") + "\n";
}

}  // namespace talvenor::cli
