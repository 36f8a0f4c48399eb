// talvenor capture CORPSE [--extension BUNDLE]: runs the extension once on a saved
// crashed process and prints the path of the report it wrote.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <variant>

#include "commands.h"
#include "talvenor/corpse/corpse_file.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/process.h"

namespace talvenor::cli {
namespace {

struct CaptureOptions {
  std::string corpse;
  std::string extensionBundle;
};

// The report files of the store's directory (names ending in ".json"), by path.
std::set<std::filesystem::path> reportFiles(const TalvenorReportStore& store) {
  std::set<std::filesystem::path> files;
  if (auto entries = files::listDirectory(store.directory())) {
    for (const std::filesystem::path& entry : entries.value()) {
      if (entry.extension() == ".json") {
        files.insert(entry);
      }
    }
  }
  return files;
}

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
  const std::set<std::filesystem::path> before = reportFiles(store);
  const auto status = runProcess({executable.string(), "--corpse", options.corpse});
  if (!status) {
    throw CommandFailure(kFailure, "cannot run the extension " + executable.string() + ": " +
                                       status.error().message());
  }
  if (status.value() != 0) {
    throw CommandFailure(kFailure, "the extension " + executable.string() + " ended with status " +
                                       std::to_string(status.value()));
  }
  // The report file that was not there before is the one this run wrote; only the
  // names are compared, so a large store is not read twice.
  std::optional<std::filesystem::path> written;
  for (const std::filesystem::path& file : reportFiles(store)) {
    if (!before.contains(file)) {
      written = file;
    }
  }
  if (!written) {
    throw CommandFailure(kFailure,
                         "the extension wrote no report into " + store.directory().string());
  }
  std::printf("%s\n", written->c_str());
  return kSuccess;
}

}  // namespace

void addCaptureCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<CaptureOptions>();
  auto* command = app.add_subcommand(
      "capture", "Run the extension once on a corpse file and print the written report's path");
  command->add_option("corpse", options->corpse, "The corpse file")->required();
  command->add_option("--extension", options->extensionBundle,
                      "The extension bundle to run (default: the one the build lays out)");
  command->callback([options, &status] { status = capture(*options); });
}

}  // namespace talvenor::cli
