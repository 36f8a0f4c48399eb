// talvenor symbolicate REPORT... | --all [--debug-dir DIR]... [--store DIR | --extension BUNDLE]:
// names the frames the capture left nameless from the debug files on this machine now,
// found by their images' build ids, and rewrites each stored report with them. One line per
// report says what it got, and which images still have no debug file.

#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/symbolication/symbolizer.h"

namespace talvenor::cli {
namespace {

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "7217df59: 5 frames named; no debug file for libfoo.so (build id ...)".
std::string summary(const TalvenorReport& report, const latenames::NamesAdded& added, bool lacked) {
  std::string line = report.id.lowercaseString().substr(0, 8) + ": ";
  if (added.frames == 0 && added.lines == 0) {
    line += lacked ? "no frames named" : "no frame lacks a name";
  } else {
    line += counted(added.frames, "frame named", "frames named");
    if (added.lines != 0) {
      line += ", " + counted(added.lines, "given its file and line", "given their files and lines");
    }
  }
  for (const std::string& path : added.imagesWithoutFile) {
    std::string buildID;
    for (const TalvenorReport::Image& image : report.images) {
      if (image.path == path && image.buildID) {
        buildID = *image.buildID;
      }
    }
    TalvenorReport::Image named;
    named.path = path;
    line += "; no debug file for " + terminalText(named.name()) + " (build id " + buildID + ")";
  }
  return line;
}

}  // namespace

int symbolicateCommand(const SymbolicateOptions& options) {
  if (options.reports.empty() && !options.all) {
    throw CommandFailure(kBadInput, "symbolicate: give the reports to name, or --all");
  }
  latenames::DebugFileSources sources;
  sources.debugRoot = symbolication::Symbolizer::kSystemDebugRoot;
  for (const std::string& folder : options.debugDirectories) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      throw CommandFailure(kBadInput, "symbolicate: no folder " + folder);
    }
    sources.debugFolders.push_back(folder);
  }
  // Not yet: servers are asked only where the settings allow the network.
  sources.remote = nullptr;

  const TalvenorReportStore store = openStore(options.location);
  // Every report is found before any is rewritten.
  std::vector<TalvenorReport> reports;
  if (options.all) {
    reports = reportsOldestFirst(store);
  } else {
    std::set<UUID> seen;
    for (const std::string& text : options.reports) {
      TalvenorReport report = findReport(store, text);
      if (seen.insert(report.id).second) {
        reports.push_back(std::move(report));
      }
    }
  }
  latenames::NameFinder finder(std::move(sources));
  int status = kSuccess;
  for (const TalvenorReport& found : reports) {
    latenames::NamesAdded added;
    bool lacked = false;
    std::string why;
    const bool rewritten = latenames::rewriteReport(
        store.url(found.id),
        [&](TalvenorReport& report) {
          lacked = latenames::lacksNames(report);
          added = finder.addNames(report);
          return added.frames != 0 || added.lines != 0;
        },
        why);
    if (!rewritten) {
      std::fprintf(stderr, "talvenor: symbolicate: cannot rewrite %s: %s\n",
                   terminalText(store.url(found.id).native()).c_str(), terminalText(why).c_str());
      status = kFailure;
      continue;
    }
    std::printf("%s\n", summary(found, added, lacked).c_str());
  }
  return status;
}

}  // namespace talvenor::cli
