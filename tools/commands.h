#pragma once

// The subcommands of the `talvenor` tool and what they share: how a command fails, and
// where the reports are (a store directory given outright, or the report location an
// extension bundle's information keys name).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "talvenor/foundation/uuid.h"
#include "talvenor/report.h"
#include "talvenor/report_store.h"

namespace CLI {
class App;
}

namespace talvenor::cli {

// Exit statuses.
inline constexpr int kSuccess = 0;
// The command ran but did not do what it was asked (no report written, a file that
// could not be removed).
inline constexpr int kFailure = 1;
// Bad input: usage, a corpse that cannot be loaded, an unknown or malformed report id,
// an extension bundle without a report location.
inline constexpr int kBadInput = 2;

// Ends a command: `what()` is printed as one line on standard error, `status` is the
// exit status.
class CommandFailure : public std::runtime_error {
 public:
  CommandFailure(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// --store DIR or --extension BUNDLE; with neither, the default extension bundle.
struct LocationOptions {
  std::string storeDirectory;
  std::string extensionBundle;
};

void addLocationOptions(CLI::App& command, LocationOptions& options);

// The extension bundle named by --extension, else the one laid out beside this tool's
// build: OrvelleCrashReporter.appex next to the tool's folder or in it, else in the build
// tree the tool was made in.
std::filesystem::path extensionBundle(const LocationOptions& options);

// The report store of an extension bundle: where its information keys say reports go.
// Throws CommandFailure when the bundle is missing, names no location, or its group has
// no container.
TalvenorReportStore extensionStore(const std::filesystem::path& bundle);

// The store the options name.
TalvenorReportStore openStore(const LocationOptions& options);

// The id of a report given on the command line, in either case; throws CommandFailure
// when the text is not one.
UUID parseReportID(const std::string& text);

// The stored report with this id; throws CommandFailure when there is none.
TalvenorReport storedReport(const TalvenorReportStore& store, const UUID& id);

// Each adds its subcommand; the subcommand's callback runs it and leaves its exit
// status in `status`, or throws CommandFailure.
void addCaptureCommand(CLI::App& app, int& status);
void addListCommand(CLI::App& app, int& status);
void addShowCommand(CLI::App& app, int& status);
void addRemoveCommand(CLI::App& app, int& status);
void addRunCommand(CLI::App& app, int& status);

}  // namespace talvenor::cli
