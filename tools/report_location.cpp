#include <cstdlib>
#include <string>
#include <system_error>

#include "commands.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/containers.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/process.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/locations/crash_report_locations.h"
#include "talvenor/orvelle/orvelle_crash_engine.h"
#include "talvenor/report_json.h"

#ifndef TALVENOR_DEFAULT_EXTENSION_BUNDLE
#error "TALVENOR_DEFAULT_EXTENSION_BUNDLE must name the extension bundle the build lays out"
#endif
#ifndef TALVENOR_INSTALLED_EXTENSION_BUNDLE
#error "TALVENOR_INSTALLED_EXTENSION_BUNDLE must name the installed bundle from the tool's folder"
#endif

namespace talvenor::cli {
namespace {

constexpr const char* kBundleName = "OrvelleCrashReporter.appex";

}  // namespace

std::filesystem::path extensionBundle(const LocationOptions& options) {
  if (!options.extensionBundle.empty()) {
    return options.extensionBundle;
  }
  // A build tree or an installed tree moved elsewhere still finds its own bundle: in a
  // build tree beside the tool's folder (or in it), once installed under libexec.
  if (const auto executable = currentExecutablePath()) {
    const std::filesystem::path folder = executable->parent_path();
    for (const auto& candidate :
         {folder.parent_path() / kBundleName, folder / kBundleName,
          (folder / TALVENOR_INSTALLED_EXTENSION_BUNDLE).lexically_normal()}) {
      if (Bundle::open(candidate)) {
        return candidate;
      }
    }
  }
  return TALVENOR_DEFAULT_EXTENSION_BUNDLE;
}

TalvenorReportStore extensionStore(const std::filesystem::path& bundlePath) {
  const auto bundle = Bundle::open(bundlePath);
  if (!bundle) {
    throw CommandFailure(kBadInput, "no extension bundle at " + bundlePath.string());
  }
  const auto dictionary = bundle->infoDictionary();
  if (!dictionary) {
    throw CommandFailure(kBadInput, "the extension bundle at " + bundlePath.string() +
                                        " has no readable Info.plist");
  }
  const InfoDictionary& info = *dictionary;
  const auto& keys = OrvelleCrashEngine::keys;
  const auto location = CrashReportLocations::make(info, keys);
  if (!location) {
    throw CommandFailure(kBadInput, "the extension bundle at " + bundlePath.string() +
                                        " names no report location (its Info.plist needs the "
                                        "text entries " +
                                        keys.appGroup + " and " + keys.directory + ")");
  }
  auto store = CrashReportLocations::store(keys, info);
  if (!store) {
    // The lookup takes no relative base directory: each process would find another one.
    const char* configured = std::getenv(containers::containersVariable);
    if (configured != nullptr && *configured != '\0' && *configured != '/') {
      throw CommandFailure(kBadInput, std::string(containers::containersVariable) +
                                          " must be an absolute path, not \"" + configured + "\"");
    }
    throw CommandFailure(kBadInput, "the application group \"" + location->appGroup +
                                        "\" has no container (set TALVENOR_CONTAINERS)");
  }
  return std::move(*store);
}

void requireListableDirectory(const TalvenorReportStore& store, bool mayBeMissing) {
  const auto entries = files::listDirectory(store.directory());
  if (entries.ok() || (mayBeMissing && entries.error() == std::errc::no_such_file_or_directory)) {
    return;
  }
  throw CommandFailure(kBadInput, "cannot read the report directory " + store.directory().string() +
                                      ": " + entries.error().message());
}

TalvenorReportStore openStore(const LocationOptions& options) {
  if (!options.storeDirectory.empty()) {
    TalvenorReportStore store(options.storeDirectory);
    requireListableDirectory(store, false);
    return store;
  }
  TalvenorReportStore store = extensionStore(extensionBundle(options));
  requireListableDirectory(store, true);
  return store;
}

std::string reportLocationHelp() {
  std::string text =
      "Reports go to CONTAINERS/GROUP/FOLDER: CONTAINERS is $TALVENOR_CONTAINERS, else\n"
      "$XDG_DATA_HOME/talvenor/containers, else ~/.local/share/talvenor/containers (the home\n"
      "directory the password database gives when HOME is unset); GROUP/FOLDER is what the\n"
      "extension bundle names (group.org.talvenor.demo/CrashReports for the installed one).\n";
  // What that comes to here and now, with the bundle a command uses unless told otherwise.
  const std::filesystem::path bundle = extensionBundle({});
  text += "Default extension bundle: " + terminalText(bundle.native()) + "\n";
  try {
    text +=
        "Its reports go to:        " + terminalText(extensionStore(bundle).directory().native());
  } catch (const CommandFailure& failure) {
    text += "It cannot be used:        " + terminalText(failure.what());
  }
  // The help adds a line feed of its own.
  return text;
}

namespace {

// The report in a file, read as the store reads its files for its listing, so that show
// and list agree on what a report is. `missing` is what is said of a file that is not there.
std::optional<TalvenorReport> reportIn(const std::filesystem::path& path,
                                       const std::string& missing) {
  auto contents = files::readFile(path, TalvenorReportStore::maximumFileSize);
  if (!contents) {
    if (contents.error() == std::errc::no_such_file_or_directory) {
      throw CommandFailure(kBadInput, missing);
    }
    // The reader refuses anything but a regular file with EINVAL, and a file over the
    // limit with EFBIG.
    std::string why = contents.error().message();
    if (contents.error() == std::errc::invalid_argument) {
      why = "not a regular file";
    } else if (contents.error() == std::errc::file_too_large) {
      why = "larger than the " + std::to_string(TalvenorReportStore::maximumFileSize >> 20) +
            " MiB a report file may hold";
    }
    throw CommandFailure(kBadInput, "cannot read " + path.string() + ": " + why);
  }
  const std::string& bytes = contents.value();
  return decodeReport(bytes.data(), bytes.size(), bytes.capacity());
}

}  // namespace

TalvenorReport storedReport(const TalvenorReportStore& store, const UUID& id) {
  const std::filesystem::path path = store.url(id);
  auto report = reportIn(path, "no report " + id.string() + " in " + store.directory().string());
  // A report stored under another id's name would be removed by that other name.
  if (!report || report->id != id) {
    throw CommandFailure(kBadInput, path.string() + " does not hold the report " + id.string());
  }
  return std::move(*report);
}

TalvenorReport reportFile(const std::filesystem::path& path) {
  auto report = reportIn(path, "no such file: " + path.string());
  if (!report) {
    throw CommandFailure(kBadInput, path.string() + " does not hold a report");
  }
  return std::move(*report);
}

}  // namespace talvenor::cli
