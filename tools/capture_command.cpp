// talvenor capture CORPSE [--extension BUNDLE]
// talvenor capture --core FILE [--executable PATH] [--minidump] [--extension BUNDLE]
// Runs the extension once on a saved crashed process (a corpse, or a kernel core file)
// and prints the path of the report it wrote.

#include <cstdio>
#include <variant>

#include "commands.h"
#include "report_submission.h"
#include "settings.h"
#include "talvenor/corpse/corpse_file.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/process.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
namespace {

// The longest answer taken from the extension: the path of one report, with room to spare.
constexpr std::size_t kMaximumPathOutput = 64 * 1024;

// The extension's executable: Contents/MacOS/ and the bundle's CFBundleExecutable.
std::filesystem::path extensionExecutable(const std::filesystem::path& bundlePath) {
  const auto bundle = Bundle::open(bundlePath);
  const auto info = bundle ? bundle->infoDictionary() : std::nullopt;
  const auto name = info ? textEntry(*info, "CFBundleExecutable") : std::nullopt;
  return bundlePath / "Contents" / "MacOS" / name.value_or("OrvelleCrashReporter");
}

// A corpse the extension could not load is named here, before anything runs. Opening a
// pipe or a device to read it could wait for ever, so only a regular file is read.
void requireCorpse(const CaptureOptions& options) {
  std::error_code error;
  const auto status = std::filesystem::status(options.corpse, error);
  if (!error && !std::filesystem::is_regular_file(status)) {
    throw CommandFailure(
        kBadInput,
        "cannot read the corpse file " + options.corpse + ": " +
            (std::filesystem::is_directory(status) ? "Is a directory" : "not a regular file"));
  }
  const auto loaded = corpse::load(options.corpse);
  if (const auto* failure = std::get_if<corpse::LoadError>(&loaded)) {
    // The loader names the file itself when it could not read it.
    const bool named = failure->message.find(options.corpse) != std::string::npos;
    throw CommandFailure(kBadInput,
                         named ? failure->message : options.corpse + ": " + failure->message);
  }
}

// Likewise a core whose headers and notes cannot be read; a core that holds only part of
// what they promise is the extension's to report on.
void requireCore(const CaptureOptions& options) {
  if (const auto defect = live::coreFileDefect(options.core)) {
    const bool named = defect->find(options.core) != std::string::npos;
    throw CommandFailure(kBadInput, named ? *defect : options.core + ": " + *defect);
  }
}

}  // namespace

int captureCommand(const CaptureOptions& options) {
  if (options.corpse.empty() && options.core.empty()) {
    throw CommandFailure(kBadInput, "a corpse is required, or --core FILE");
  }
  if (!options.corpse.empty() && !options.core.empty()) {
    throw CommandFailure(kBadInput, "capture takes a corpse or --core FILE, not both");
  }
  if (!options.executable.empty() && options.core.empty()) {
    throw CommandFailure(kBadInput, "--executable goes with --core");
  }
  if (options.minidump && options.core.empty()) {
    throw CommandFailure(kBadInput,
                         "--minidump goes with --core: a saved-process capture keeps its document");
  }
  if (options.core.empty()) {
    requireCorpse(options);
  } else {
    requireCore(options);
  }
  const std::filesystem::path bundle = extensionBundle({"", options.extensionBundle});
  const TalvenorReportStore store = extensionStore(bundle);
  requireListableDirectory(store, true);

  const std::filesystem::path executable = extensionExecutable(bundle);
  if (const std::error_code error = files::checkExecutable(executable)) {
    throw CommandFailure(
        kBadInput, "cannot run the extension " + executable.string() + ": " + error.message());
  }
  // The extension says which report it wrote: other writers may add reports to the same
  // store while it runs, so what appeared there is no answer.
  std::vector<std::string> command = {executable.string()};
  const Settings settings = toolSettings(SettingsEnvironment::ofThisProcess());
  if (options.core.empty()) {
    command.insert(command.end(), {"--corpse", options.corpse});
  } else {
    command.insert(command.end(), {"--core", options.core});
    if (!options.executable.empty()) {
      command.insert(command.end(), {"--executable", options.executable});
    }
    if (options.minidump || settings.minidump.value) {
      command.push_back("--minidump");
      if (settings.minidumpEnvironment.value) {
        command.push_back("--minidump-environment");
      }
    }
  }
  command.push_back("--print-report-path");
  const auto run = runProcessReadingOutput(command, kMaximumPathOutput);
  if (!run) {
    throw CommandFailure(
        kFailure, "cannot run the extension " + executable.string() + ": " + run.error().message());
  }
  if (run.value().status != 0) {
    throw CommandFailure(kFailure, "the extension " + executable.string() + " ended with status " +
                                       std::to_string(run.value().status));
  }
  // One path and its line feed; a path may hold line feeds of its own.
  std::string written = run.value().output;
  if (run.value().truncated || written.empty() || written.back() != '\n') {
    throw CommandFailure(kFailure,
                         "the extension wrote no report into " + store.directory().string());
  }
  written.pop_back();
  std::fwrite(written.data(), 1, written.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // A core's report goes on like any crash's; a saved process's stays on this machine.
  if (!options.core.empty()) {
    const auto text = files::readFile(written, TalvenorReportStore::maximumFileSize);
    const auto report = text ? decodeReport(text.value()) : std::nullopt;
    followUpCapture(CaptureFollowUp::of(settings, false), report && latenames::lacksNames(*report),
                    written, "talvenor");
  }
  return kSuccess;
}

}  // namespace talvenor::cli
