// talvenor capture CORPSE [--extension BUNDLE]: runs the extension once on a saved
// crashed process and prints the path of the report it wrote.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <variant>

#include "commands.h"
#include "talvenor/corpse/corpse_file.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/process.h"

namespace talvenor::cli {
namespace {

// The longest answer taken from the extension: the path of one report, with room to spare.
constexpr std::size_t kMaximumPathOutput = 64 * 1024;

struct CaptureOptions {
  std::string corpse;
  std::string extensionBundle;
};

// The extension's executable: Contents/MacOS/ and the bundle's CFBundleExecutable.
std::filesystem::path extensionExecutable(const std::filesystem::path& bundlePath) {
  const auto bundle = Bundle::open(bundlePath);
  const auto info = bundle ? bundle->infoDictionary() : std::nullopt;
  const auto name = info ? textEntry(*info, "CFBundleExecutable") : std::nullopt;
  return bundlePath / "Contents" / "MacOS" / name.value_or("OrvelleCrashReporter");
}

int capture(const CaptureOptions& options) {
  // A corpse the extension could not load is named here, before anything runs. Opening
  // a pipe or a device to read it could wait for ever, so only a regular file is read.
  {
    std::error_code error;
    const auto status = std::filesystem::status(options.corpse, error);
    if (!error && !std::filesystem::is_regular_file(status)) {
      throw CommandFailure(
          kBadInput,
          "cannot read the corpse file " + options.corpse + ": " +
              (std::filesystem::is_directory(status) ? "Is a directory" : "not a regular file"));
    }
  }
  {
    const auto loaded = corpse::load(options.corpse);
    if (const auto* error = std::get_if<corpse::LoadError>(&loaded)) {
      // The loader names the file itself when it could not read it.
      const bool named = error->message.find(options.corpse) != std::string::npos;
      throw CommandFailure(kBadInput,
                           named ? error->message : options.corpse + ": " + error->message);
    }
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
  const auto run = runProcessReadingOutput(
      {executable.string(), "--corpse", options.corpse, "--print-report-path"}, kMaximumPathOutput);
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
  return kSuccess;
}

}  // namespace

void addCaptureCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<CaptureOptions>();
  auto* command = app.add_subcommand(
      "capture", "Run the extension once on a corpse file and print the written report's path");
  command->add_option("corpse", options->corpse, "The corpse file")->required();
  command->add_option("--extension", options->extensionBundle,
                      "The extension bundle to run (default: the one named below)");
  command->callback([options, &status] { status = capture(*options); });
}

}  // namespace talvenor::cli
