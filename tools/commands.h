#pragma once

// The subcommands of the `talvenor` tool and what they share: how a command fails, and
// where the reports are (a store directory given outright, or the report location an
// extension bundle's information keys name). The command line that reads their options is
// main.cpp's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "report_filter.h"
#include "talvenor/foundation/uuid.h"
#include "talvenor/report.h"
#include "talvenor/report_store.h"

namespace talvenor::cli {

// Exit statuses.
inline constexpr int kSuccess = 0;
// The command ran but did not do what it was asked (no report written, a file that
// could not be removed).
inline constexpr int kFailure = 1;
// Bad input, found before anything is written or removed: usage, a corpse that cannot be
// loaded, an unknown or malformed report id or a report file that cannot be read, a
// store directory that cannot be listed, an extension bundle that is missing or names no
// report location, a program that cannot be started.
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

// The extension bundle named by --extension, else the one laid out beside this tool's
// build: OrvelleCrashReporter.appex next to the tool's folder or in it, else in the build
// tree the tool was made in.
std::filesystem::path extensionBundle(const LocationOptions& options);

// The report store of an extension bundle: where its information keys say reports go.
// Throws CommandFailure when the bundle is missing, names no location, or its group has
// no container.
TalvenorReportStore extensionStore(const std::filesystem::path& bundle);

// The store lists a directory it cannot read as empty; a command told to look there
// must say so instead. Throws CommandFailure unless the store's directory can be listed;
// a missing one is accepted when `mayBeMissing` (it comes with the first report).
void requireListableDirectory(const TalvenorReportStore& store, bool mayBeMissing);

// The store the options name: a directory given with --store must exist and be
// listable; the extension's may be missing, but must be listable when it is there.
// Throws CommandFailure.
TalvenorReportStore openStore(const LocationOptions& options);

// The stored report with this id; throws CommandFailure when there is none, or its file
// cannot be read or holds no such report.
TalvenorReport storedReport(const TalvenorReportStore& store, const UUID& id);

// The report in any file, wherever it lies (one sent by a colleague, attached to a bug);
// throws CommandFailure when the file cannot be read or holds no report.
TalvenorReport reportFile(const std::filesystem::path& path);

// Whether a command-line argument names a report by its file: it holds a '/' or ends in
// ".json".
bool namesReportFile(const std::string& text);

// The store's reports, oldest first: by capture time, and reports of the same second in
// the order their files were written (their modification times, to the nanosecond).
std::vector<TalvenorReport> reportsOldestFirst(const TalvenorReportStore& store);

// The report that a command-line argument names:
//   - a full id, in either case;
//   - a prefix of an id of at least 4 hex digits, in either case, matching one report;
//   - the path of a report file in the store, relative or absolute;
//   - "last": the newest report.
// A full id or a path reads that one file; a prefix reads the file names only. Throws
// CommandFailure (bad input) when the text names no report or more than one.
TalvenorReport findReport(const TalvenorReportStore& store, const std::string& text);

// The lines `--help` ends with on every command: where reports go.
std::string reportLocationHelp();

// The subcommands. Each returns its exit status or throws CommandFailure.

// talvenor capture CORPSE | --core FILE [--executable PATH] [--extension BUNDLE]
struct CaptureOptions {
  std::string corpse;
  std::string core;
  std::string executable;
  std::string extensionBundle;
  // With --core: a minidump beside the report, also when the settings do not ask for one.
  bool minidump = false;
};
int captureCommand(const CaptureOptions& options);

// talvenor list [SIGNATURE-PREFIX | --signature TEXT] [--group] [--since TIME] [--until TIME]
//               [--program NAME] [--pid PID] [--signal NAME]
//               [--store DIR | --extension BUNDLE] [--json]
struct ListOptions {
  LocationOptions location;
  bool json = false;
  // One line per crash signature in place of one per report.
  bool group = false;
  // Only the reports of one signature: the one that starts with this text, or this one.
  std::optional<std::string> signaturePrefix;
  std::optional<std::string> signature;
  ReportFilter filter;
};
int listCommand(const ListOptions& options);

// talvenor show REPORT [--program NAME] [--store DIR | --extension BUNDLE]
//               [--json | --signature-why]
struct ShowOptions {
  std::string report;
  LocationOptions location;
  bool json = false;
  // What the signature rules did to each frame of the crashed thread, in place of the report.
  bool signatureWhy = false;
  // With "last": the newest report of this program.
  std::optional<ProgramName> program;
};
int showCommand(const ShowOptions& options);

// talvenor rm REPORT... | --all [--store DIR | --extension BUNDLE]
struct RemoveOptions {
  std::vector<std::string> reports;
  bool all = false;
  LocationOptions location;
};
int removeCommand(const RemoveOptions& options);

// talvenor symbolicate REPORT... | --all [--debug-dir DIR]... [--store DIR | --extension BUNDLE]
struct SymbolicateOptions {
  std::vector<std::string> reports;
  bool all = false;
  // Folders of debug files (build trees, unpacked debug packages), searched by build id.
  std::vector<std::string> debugDirectories;
  // Started detached after a capture for its report: quiet, the servers asked within the
  // deadline, and the sender started after it with `thenSubmit`.
  bool afterCapture = false;
  bool thenSubmit = false;
  // The machine's settings, as a privileged capture reads them (after `coredump`).
  bool machineSettings = false;
  LocationOptions location;
};
int symbolicateCommand(const SymbolicateOptions& options);

// talvenor import FILE... [--store DIR | --extension BUNDLE]
struct ImportOptions {
  std::vector<std::string> files;
  LocationOptions location;
};
int importCommand(const ImportOptions& options);

// talvenor run [--trace] [--extension BUNDLE] -- PROGRAM [ARG...]
struct RunOptions {
  std::string extensionBundle;
  bool trace = false;
  // A minidump beside each report, also when the settings do not ask for one.
  bool minidump = false;
  std::vector<std::string> program;
};
int runCommand(const RunOptions& options);

// talvenor submit [REPORT...] [--dry-run | --watch] [--store DIR | --extension BUNDLE]
struct SubmitOptions {
  std::vector<std::string> reports;
  bool dryRun = false;
  bool watch = false;
  // Started detached after a capture: quiet, and gone once nothing is due soon.
  bool afterCapture = false;
  // The machine's settings, as a privileged capture reads them (after `coredump`).
  bool machineSettings = false;
  LocationOptions location;
};
int submitCommand(const SubmitOptions& options);

// The most a kept core takes on disk by default, compressed.
inline constexpr std::uint64_t kDefaultKeptCoreBytes = std::uint64_t{1} << 30;

// talvenor coredump [--minidump] [--keep-cores DIR] PID UID GID SIGNAL TIME LIMIT NAME  (core on
// stdin)
struct CoredumpOptions {
  std::string extensionBundle;
  // A minidump beside the report, also when the machine's settings do not ask for one.
  bool minidump = false;
  std::string keepCores;
  std::uint64_t keepCoresMax = kDefaultKeptCoreBytes;
  // %P %u %g %s %t %c %e
  std::string pid, uid, gid, signal, time, limit, name;
};
int coredumpCommand(const CoredumpOptions& options);

// talvenor config [--machine] [--json]
struct ConfigOptions {
  // The settings of a privileged capture: the machine's file alone, when root's.
  bool machine = false;
  bool json = false;
};
int configCommand(const ConfigOptions& options);

}  // namespace talvenor::cli
