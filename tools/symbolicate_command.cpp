// talvenor symbolicate REPORT... | --all [--debug-dir DIR]... [--store DIR | --extension BUNDLE]:
// names the frames the capture left nameless from the debug files on this machine now,
// found by their images' build ids, and rewrites each report with them (a report file in
// its place, wherever it lies). One line per
// report says what it got, and which images still have no debug file.

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands.h"
#include "late_names.h"
#include "report_submission.h"
#include "settings.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/latenames/debuginfod_lookup.h"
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
  // The debuginfod servers the environment or the settings name, asked last, within one
  // deadline for the whole run.
  const Settings settings =
      toolSettings(SettingsEnvironment::ofThisProcess(options.machineSettings));
  std::optional<latenames::DebuginfodLookup> lookup;
  if (auto servers = debuginfodServers(settings, options.machineSettings); !servers.empty()) {
    latenames::DebuginfodSettings debuginfod;
    debuginfod.urls = std::move(servers);
    debuginfod.deadline = std::chrono::seconds(settings.debuginfodDeadlineSeconds.value);
    lookup.emplace(std::move(debuginfod));
    sources.remote = [&lookup](std::string_view buildID) { return lookup->debugFile(buildID); };
  }

  // Every report is found before any is rewritten: a report file wherever it lies, as
  // `show` reads one, else the store's.
  const bool anyStore =
      !options.location.storeDirectory.empty() || !options.location.extensionBundle.empty();
  std::optional<TalvenorReportStore> store;
  const auto theStore = [&]() -> const TalvenorReportStore& {
    if (!store) {
      store.emplace(openStore(options.location));
    }
    return *store;
  };
  std::vector<std::pair<std::filesystem::path, TalvenorReport>> reports;
  std::set<UUID> seen;
  const auto add = [&](std::filesystem::path path, TalvenorReport report) {
    if (seen.insert(report.id).second) {
      reports.emplace_back(std::move(path), std::move(report));
    }
  };
  if (options.all) {
    for (TalvenorReport& report : reportsOldestFirst(theStore())) {
      add(theStore().url(report.id), std::move(report));
    }
  }
  for (const std::string& text : options.reports) {
    if (namesReportFile(text) && !anyStore) {
      add(text, reportFile(text));
    } else {
      TalvenorReport report = findReport(theStore(), text);
      add(theStore().url(report.id), std::move(report));
    }
  }
  latenames::NameFinder finder(std::move(sources));
  int status = kSuccess;
  for (const auto& [path, found] : reports) {
    latenames::NamesAdded added;
    bool lacked = false;
    std::string why;
    const bool rewritten = latenames::rewriteReport(
        path,
        [&](TalvenorReport& report) {
          lacked = latenames::lacksNames(report);
          added = finder.addNames(report);
          return added.frames != 0 || added.lines != 0;
        },
        why);
    if (!rewritten) {
      std::fprintf(stderr, "talvenor: symbolicate: cannot rewrite %s: %s\n",
                   terminalText(path.native()).c_str(), terminalText(why).c_str());
      status = kFailure;
      continue;
    }
    if (!options.afterCapture) {
      std::printf("%s\n", summary(found, added, lacked).c_str());
    }
    if (options.thenSubmit) {
      startSender(path, options.machineSettings, "talvenor");
    }
  }
  return status;
}

}  // namespace talvenor::cli
