// talvenor run [--trace] [--extension BUNDLE] -- PROGRAM [ARG...]: runs a program and,
// when it crashes, has the extension write a report of it before the program dies of its
// signal. A dynamically linked program runs untraced, protected by the crash handler that
// the preload library starts in it (and in every dynamically linked program it runs), all
// of them served by the one handler process the run starts first; a static one, or any
// with --trace, runs under the ptrace supervisor. Each crash reported ends in two lines on
// standard error: the report's path, then the crash itself and how to see its report.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "commands.h"
#include "crash_line.h"
#include "prepared_files.h"
#include "program_kind.h"
#include "report_minidumps.h"
#include "report_submission.h"
#include "sanitizer_options.h"
#include "settings.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/process.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/linux/crash_handler_service.h"
#include "talvenor/linux/supervisor.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"
#include "talvenor/symbolication/symbolizer.h"

#ifndef TALVENOR_INSTALLED_PRELOAD
#error "TALVENOR_INSTALLED_PRELOAD and TALVENOR_INSTALLED_HANDLER must name the installed files"
#endif

namespace talvenor::cli {
namespace {

constexpr const char* kPreloadName = "libtalvenor_preload.so";

// The crash handler's files: the preload library and the handler executable.
struct CrashHandlerFiles {
  std::filesystem::path preload;
  std::filesystem::path handler;
};

// The crash handler's files beside this tool, in its build tree or where installing put
// them relative to it, else where the build installs them; absent when they are missing.
std::optional<CrashHandlerFiles> crashHandlerFiles() {
  std::vector<CrashHandlerFiles> candidates;
  if (const auto executable = currentExecutablePath()) {
    const std::filesystem::path folder = executable->parent_path();
    candidates.push_back(
        {folder.parent_path() / "library" / kPreloadName, folder / "talvenor-handler"});
    candidates.push_back(
        {folder.parent_path() / TALVENOR_LIBDIR_NAME / kPreloadName,
         folder.parent_path() / TALVENOR_LIBEXECDIR_NAME / "talvenor" / "talvenor-handler"});
  }
  candidates.push_back({TALVENOR_INSTALLED_PRELOAD, TALVENOR_INSTALLED_HANDLER});
  for (const CrashHandlerFiles& files : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(files.preload, error) &&
        !files::checkExecutable(files.handler)) {
      return files;
    }
  }
  return std::nullopt;
}

// A path a report line gave, when it is the path of a report in the store: whatever the
// program writes to the report pipe is not printed as a report.
bool isReportPath(std::string_view text, const TalvenorReportStore& store) {
  const std::filesystem::path path = text;
  return !text.empty() &&
         std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }) &&
         path.parent_path() == store.directory() && path.extension() == ".json";
}

// What `talvenor run` says of a crash it reported: the report's path, then the crash in a
// line, last.
void printCrash(const std::string& path, const std::string& line) {
  std::fprintf(stderr, "talvenor: crash report %s\ntalvenor: %s\n", path.c_str(),
               terminalText(line).c_str());
}

// The crashes of a run that reached a handler process but could not be reported.
struct UnreportedCrashes {
  long late = 0;     // their process had given up waiting, or ended, before their capture
  long crowded = 0;  // more came at once than the handler process had room for
};

// Says in one line how many crashes of the run were not reported, and why; nothing when
// every one was.
void printUnreported(const UnreportedCrashes& crashes) {
  const long total = crashes.late + crashes.crowded;
  if (total == 0) {
    return;
  }
  std::string why;
  if (crashes.late > 0) {
    why = std::to_string(crashes.late) +
          " had given up waiting, or ended, before their capture could begin";
  }
  if (crashes.crowded > 0) {
    why += std::string(why.empty() ? "" : "; ") + std::to_string(crashes.crowded) +
           " came when the handler process had no room for more";
  }
  std::fprintf(stderr, "talvenor: %ld %s of this run %s not reported (%s)\n", total,
               total == 1 ? "crash" : "crashes", total == 1 ? "was" : "were", why.c_str());
}

// A program that cannot be run, as `env`, `timeout` and `nice` tell it: 127 when there is
// none, 126 when it is there but cannot be run.
class NotRunnable : public std::runtime_error {
 public:
  NotRunnable(const std::string& message, bool found)
      : std::runtime_error(message), status_(found ? 126 : 127) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Fails unless exec could start `name`: the name itself when it holds a '/', else the
// first executable file of that name in $PATH, searched as exec searches it. Once the
// program is started, a failed exec is only an exit status of 127, which the program
// itself may give as well.
// Returns the file exec runs.
std::filesystem::path requireRunnable(const std::string& name) {
  std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (name.find('/') != std::string::npos) {
    error = files::checkExecutable(name);
    if (!error) {
      return name;
    }
  } else if (!name.empty()) {
    const char* variable = std::getenv("PATH");
    std::string_view search = variable != nullptr ? variable : "/bin:/usr/bin";
    std::string_view::size_type colon = 0;
    do {
      colon = search.find(':');
      const std::string_view folder = search.substr(0, colon);
      const std::filesystem::path candidate =
          std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
      const std::error_code found = files::checkExecutable(candidate);
      if (!found) {
        return candidate;
      }
      // A file there that may not be run is worth telling, unlike a folder of the
      // search path that this user may not look into.
      std::error_code ignored;
      if (found == std::errc::permission_denied && std::filesystem::exists(candidate, ignored)) {
        error = found;
      }
      search.remove_prefix(colon == std::string_view::npos ? search.size() : colon + 1);
    } while (colon != std::string_view::npos);
  }
  throw NotRunnable("cannot run " + name + ": " + error.message(),
                    error != std::errc::no_such_file_or_directory);
}

// Runs the program as it is, unprotected, and returns its status: nothing can store a
// report of it, which is no reason to keep it from running.
int runUnprotected(const RunOptions& options, const std::string& why) {
  std::fprintf(stderr, "talvenor: no report can be stored (%s); %s runs unprotected\n",
               terminalText(why).c_str(), terminalText(options.program.front()).c_str());
  return live::runWithCrashHandler(options.program, {}, nullptr, [](const std::string&) {});
}

}  // namespace

int runCommand(const RunOptions& options) {
  std::filesystem::path program;
  try {
    program = requireRunnable(options.program.front());
  } catch (const NotRunnable& failure) {
    std::fprintf(stderr, "talvenor: %s\n", terminalText(failure.what()).c_str());
    return failure.status();
  }
  // Without a report location a crash would go unreported: the program runs all the same,
  // and the reason is said once. The directory itself is not checked: it may come or be
  // mended while the program runs, and a report that cannot be written is logged when it
  // happens.
  const std::filesystem::path bundlePath = extensionBundle({"", options.extensionBundle});
  // A bundle named outright that cannot be used is a mistake to tell before anything runs.
  std::optional<TalvenorReportStore> located;
  try {
    located = extensionStore(bundlePath);
  } catch (const CommandFailure& failure) {
    if (!options.extensionBundle.empty()) {
      throw;
    }
    return runUnprotected(options, failure.what());
  }
  const TalvenorReportStore& store = *located;

  if (!options.trace && isDynamicallyLinked(program)) {
    // The dynamic linker splits LD_PRELOAD at spaces and colons: a path holding one cannot
    // be preloaded, and the program is traced instead.
    const auto files = crashHandlerFiles();
    if (files && files->preload.native().find_first_of(" :") == std::string::npos) {
      const char* preloaded = std::getenv("LD_PRELOAD");
      std::string preload = "LD_PRELOAD=" + files->preload.native();
      if (preloaded != nullptr && *preloaded != '\0') {
        preload += std::string(":") + preloaded;
      }
      std::error_code ignored;
      const std::filesystem::path extension = std::filesystem::absolute(bundlePath, ignored);
      std::vector<std::string> environment = {preload,
                                              "TALVENOR_HANDLER=" + files->handler.native(),
                                              "TALVENOR_EXTENSION=" + extension.native(),
                                              addressSanitizerOptions(std::getenv("ASAN_OPTIONS"))};
      // Every handler process of the run writes minidumps: the run's, started now, and any a
      // process of the run starts of its own.
      if (options.minidump) {
        environment.push_back(std::string(kMinidumpVariable) + "=1");
        setenv(kMinidumpVariable, "1", 1);
      }
      // One handler process serves every process of the run. Should it not start, each
      // process starts its own, as a program that links the library does.
      // It reads the program's symbols ahead (TALVENOR_RUN_PROGRAM, its environment only).
      const std::filesystem::path canonical = std::filesystem::canonical(program, ignored);
      setenv("TALVENOR_RUN_PROGRAM", canonical.c_str(), 1);
      std::optional<live::RunHandlerProcess> handler =
          live::RunHandlerProcess::start(files->handler, extension);
      unsetenv("TALVENOR_RUN_PROGRAM");
      if (handler) {
        for (std::string& entry : handler->environmentEntries()) {
          environment.push_back(std::move(entry));
        }
      }
      UnreportedCrashes unreported;
      const int status = live::runWithCrashHandler(
          options.program, environment, handler ? &*handler : nullptr,
          [&](const std::string& line) {
            // "PATH<tab>SUMMARY", or a crash that could not be reported
            const std::size_t tab = line.find('\t');
            const std::string path = line.substr(0, tab);
            if (tab != std::string::npos && isReportPath(path, store)) {
              printCrash(path, line.substr(tab + 1));
            } else if (const auto why = live::parseUnreportedLine(line)) {
              ++(*why == live::Unreported::kLate ? unreported.late : unreported.crowded);
            }
          });
      printUnreported(unreported);
      return status;
    }
  }

  // The extension runs inside this process: the crashed program's threads are stopped
  // under this process's ptrace, and only this process may read their registers.
  const auto bundle = Bundle::open(bundlePath);
  const InfoDictionary info =
      bundle ? bundle->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  const std::optional<std::string> identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;

  const Settings settings = toolSettings(SettingsEnvironment::ofThisProcess());
  const MinidumpRequest minidumps = MinidumpRequest::of(settings, options.minidump);
  const CaptureFollowUp followUp = CaptureFollowUp::of(settings, false);
  // The symbolizer's server starts now, so that a crash finds it ready, and reads the files
  // the crash will most likely need while the program runs, as the handler process does.
  symbolication::Symbolizer::startAhead();
  std::error_code missing;
  const std::filesystem::path file = std::filesystem::canonical(program, missing);
  symbolication::Symbolizer::prepareAhead(
      filesToPrepare(missing ? std::nullopt : std::optional<std::filesystem::path>(file)));
  return live::runSupervised(options.program, [&](std::shared_ptr<const CrashedProcess> process) {
    const auto written = OrvelleCrashReporter::processCrashReport(process, info, identifier);
    if (!written) {
      return live::AfterRelease{};
    }
    const std::filesystem::path path = store.url(written->id);
    printCrash(path, crashLine(*written));
    return thenFollowUp(minidumpAfterRelease(minidumps, *process, *written, path, "talvenor"),
                        followUp, latenames::lacksNames(*written), path, "talvenor");
  });
}

}  // namespace talvenor::cli
