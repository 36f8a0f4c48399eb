// talvenor: captures crash reports from corpse files and from crashing programs through
// the extension, and lists, shows and removes the stored reports.
//
//   talvenor capture CORPSE | --core FILE [--executable PATH] [--extension BUNDLE]
//   talvenor list [SIGNATURE-PREFIX | --signature TEXT] [--group] [--since TIME]
//                 [--until TIME] [--program NAME] [--pid PID] [--signal NAME]
//                 [--store DIR | --extension BUNDLE] [--json]
//   talvenor show REPORT [--program NAME] [--store DIR | --extension BUNDLE]
//                 [--json | --signature-why]
//   talvenor rm REPORT... | --all [--store DIR | --extension BUNDLE]
//   talvenor symbolicate REPORT... | --all [--debug-dir DIR]... [--store DIR | --extension BUNDLE]
//   talvenor import FILE... [--store DIR | --extension BUNDLE]
//   talvenor submit [REPORT...] [--dry-run | --watch] [--store DIR | --extension BUNDLE]
//   talvenor run [--trace] [--minidump] [--extension BUNDLE] -- PROGRAM [ARG...]
//   talvenor coredump [--minidump] [--keep-cores DIR] PID UID GID SIGNAL TIME LIMIT NAME  (core on
//   stdin) talvenor config [--machine] [--json] talvenor --version
//
// REPORT is an id, its first 4 or more hex digits, a report file or "last".

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "talvenor/foundation/terminal_text.h"

#ifndef TALVENOR_VERSION
#error "TALVENOR_VERSION must give the project's version"
#endif

namespace talvenor::cli {
namespace {

// --store DIR or --extension BUNDLE, never both.
void addLocationOptions(CLI::App& command, LocationOptions& options) {
  auto* store =
      command.add_option("--store", options.storeDirectory, "Read the reports in this directory");
  auto* extension = command.add_option(
      "--extension", options.extensionBundle,
      "Read the reports where this extension bundle's information keys say they go");
  store->excludes(extension);
  extension->excludes(store);
}

// Each adds its subcommand; the subcommand's callback runs it and leaves its exit status in
// `status`, or throws CommandFailure.
void addCaptureCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<CaptureOptions>();
  auto* command = app.add_subcommand(
      "capture",
      "Run the extension once on a corpse file or a core file and print the written report's path");
  command->add_option("corpse", options->corpse, "The corpse file");
  command->add_option("--core", options->core, "A kernel core file, in place of a corpse");
  command->add_option("--executable", options->executable,
                      "With --core: the file to read as the crashed program's executable");
  command->add_flag("--minidump", options->minidump,
                    "With --core: also write the crash's minidump beside the report (ID.dmp), "
                    "as the setting `minidump = true` does");
  command->add_option("--extension", options->extensionBundle,
                      "The extension bundle to run (default: the one named below)");
  command->callback([options, &status] { status = captureCommand(*options); });
}

// --since, --until, --program, --pid and --signal: each read as it is parsed, a bad value
// a usage error naming the option.
void addFilterOptions(CLI::App& command, ReportFilter& filter) {
  const auto now = std::chrono::system_clock::now();
  const auto timeOption = [&command, now](const std::string& name,
                                          std::optional<TalvenorReport::Timestamp>& bound,
                                          const std::string& description) {
    command
        .add_option_function<std::string>(
            name,
            [name, now, &bound](const std::string& text) {
              bound = timeBound(text, now);
              if (!bound) {
                throw CLI::ValidationError(name, "\"" + text +
                                                     "\" is neither a time as reports write it "
                                                     "(2026-12-16T02:04:49Z) nor a duration ago "
                                                     "(90s, 15m, 2h, 3d, 1w)");
              }
            },
            description)
        ->type_name("TIME");
  };
  timeOption("--since", filter.since,
             "Only reports captured at or after this time (2026-12-16T02:04:49Z, UTC), or this "
             "long ago: 90s, 15m, 2h, 3d, 1w");
  timeOption("--until", filter.until,
             "Only reports captured at or before this time, or this long ago");
  command
      .add_option_function<std::string>(
          "--program", [&filter](const std::string& text) { filter.program.emplace(text); },
          "Only reports of this program: its executable's name, or, with a '/', its path")
      ->type_name("NAME");
  command
      .add_option_function<std::string>(
          "--pid",
          [&filter](const std::string& text) {
            filter.pid = processID(text);
            if (!filter.pid) {
              throw CLI::ValidationError("--pid", "\"" + text + "\" is not a process id");
            }
          },
          "Only reports of the process with this id (as the capture saw it, or inside the "
          "process's own pid namespace)")
      ->type_name("PID");
  command
      .add_option_function<std::string>(
          "--signal",
          [&filter](const std::string& text) {
            filter.signal = signalNamed(text);
            if (!filter.signal) {
              throw CLI::ValidationError("--signal", "\"" + text +
                                                         "\" is no signal (give its name, such as "
                                                         "SIGSEGV or SEGV, or its number)");
            }
          },
          "Only reports of processes that this signal ended: SIGSEGV, SEGV, segv or 11")
      ->type_name("NAME");
}

void addListCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ListOptions>();
  auto* command = app.add_subcommand(
      "list",
      "List the stored reports, oldest first: capture time, short id, application, signal, and "
      "the headline or the frame the crash happened in (the first its signature keeps); with "
      "--group, one line per crash signature instead");
  auto* prefix = command->add_option_function<std::string>(
      "signature-prefix", [options](const std::string& text) { options->signaturePrefix = text; },
      "Only the reports of the crash signature that starts with this text (a report id is "
      "for show; list takes none)");
  auto* signature = command->add_option_function<std::string>(
      "--signature", [options](const std::string& text) { options->signature = text; },
      "Only the reports of this crash signature, exactly as list --group prints it");
  prefix->excludes(signature);
  signature->excludes(prefix);
  command->add_flag("--group", options->group,
                    "One line per crash signature, the most frequent first: count, first and "
                    "last seen, newest report, programs and their build ids, signature");
  addFilterOptions(*command, options->filter);
  addLocationOptions(*command, options->location);
  command->add_flag("--json", options->json,
                    "Print one JSON array of the report documents; with --group, of the groups "
                    "({\"count\", \"firstSeen\", \"lastSeen\", \"programs\", \"reports\", "
                    "\"signature\"})");
  command->callback([options, &status] { status = listCommand(*options); });
}

void addRemoveCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<RemoveOptions>();
  auto* command = app.add_subcommand("rm", "Remove stored reports");
  auto* ids = command->add_option(
      "reports", options->reports,
      "The reports to remove, each as show takes it: an id, an id prefix, a file or \"last\"");
  auto* all = command->add_flag("--all", options->all, "Remove every stored report");
  all->excludes(ids);
  ids->excludes(all);
  addLocationOptions(*command, options->location);
  command->callback([options, &status] { status = removeCommand(*options); });
}

void addSymbolicateCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<SymbolicateOptions>();
  auto* command = app.add_subcommand(
      "symbolicate",
      "Name the frames of stored reports that the capture left nameless, from debug files found "
      "by their images' build ids, and rewrite the reports; one line per report says what it got");
  auto* reports = command->add_option(
      "reports", options->reports,
      "The reports, each as show takes it: an id, an id prefix, a file or \"last\"");
  auto* all = command->add_flag("--all", options->all, "Every stored report");
  all->excludes(reports);
  reports->excludes(all);
  command
      ->add_option("--debug-dir", options->debugDirectories,
                   "A folder of debug files (a build tree, an unpacked debug package, a .build-id "
                   "tree), searched by build id after /usr/lib/debug; may be given again")
      ->type_name("DIR");
  command
      ->add_flag("--after-capture", options->afterCapture,
                 "What a capture starts for its report: quiet")
      ->group("");
  command->add_flag("--then-submit", options->thenSubmit, "Start the sender when done")->group("");
  command
      ->add_flag("--machine-settings", options->machineSettings,
                 "Read the machine's settings only, as a privileged capture does")
      ->group("");
  addLocationOptions(*command, options->location);
  command->callback([options, &status] { status = symbolicateCommand(*options); });
}

void addImportCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ImportOptions>();
  auto* command = app.add_subcommand(
      "import",
      "Store report files captured elsewhere under their own ids; one already stored is left as "
      "it is and named (exit status 1)");
  command->add_option("files", options->files, "The report files")->required();
  addLocationOptions(*command, options->location);
  command->callback([options, &status] { status = importCommand(*options); });
}

void addRunCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<RunOptions>();
  auto* command = app.add_subcommand(
      "run", "Run a program and write a crash report when it crashes; exits with its status");
  command->add_flag("--trace", options->trace,
                    "Trace the program with ptrace for its whole life, as static programs always "
                    "are, instead of protecting it with the crash handler");
  command->add_flag("--minidump", options->minidump,
                    "Also write each crash's minidump beside its report (ID.dmp), as the setting "
                    "`minidump = true` does");
  command->add_option("--extension", options->extensionBundle,
                      "The extension bundle whose report location is used (default: the one the "
                      "build lays out)");
  command->add_option("program", options->program, "The program and its arguments, after --")
      ->required();
  command->callback([options, &status] { status = runCommand(*options); });
}

void addSubmitCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<SubmitOptions>();
  auto* command = app.add_subcommand(
      "submit",
      "Send stored reports to the destinations the settings name; exits 0 when none is left "
      "pending");
  command->add_option("reports", options->reports,
                      "Reports to send now, each as show takes it (naming one sends it though "
                      "it was captured without consent); default: every pending one");
  auto* dryRun = command->add_flag(
      "--dry-run", options->dryRun,
      "Print what would be sent to each destination (fields, the report as text, the "
      "minidump's size and streams) and send nothing");
  auto* watch = command->add_flag("--watch", options->watch,
                                  "Stay running: send new reports as they come, and try again "
                                  "as the backoff says");
  auto* after = command->add_flag("--after-capture", options->afterCapture,
                                  "What a capture starts: quiet, and gone once nothing is due "
                                  "within minutes");
  after->group("");
  command
      ->add_flag("--machine-settings", options->machineSettings,
                 "Read the machine's settings only, as a privileged capture does")
      ->group("");
  dryRun->excludes(watch);
  dryRun->excludes(after);
  watch->excludes(after);
  addLocationOptions(*command, options->location);
  command->callback([options, &status] { status = submitCommand(*options); });
}

void addShowCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ShowOptions>();
  auto* command = app.add_subcommand("show", "Show one stored report");
  command
      ->add_option("report", options->report,
                   "The report: its id, the first 4 or more hex digits of it, its file, or "
                   "\"last\" for the newest")
      ->required();
  command
      ->add_option_function<std::string>(
          "--program", [options](const std::string& text) { options->program.emplace(text); },
          "With \"last\": the newest report of this program (its executable's name, or, with a "
          "'/', its path)")
      ->type_name("NAME");
  addLocationOptions(*command, options->location);
  auto* json = command->add_flag("--json", options->json, "Print the report's JSON document");
  auto* why = command->add_flag(
      "--signature-why", options->signatureWhy,
      "Print the report's crash signature and each frame of the crashed thread with what the "
      "signature rules did to it: kept, skipped by which rule, or joined to the next as a prefix");
  json->excludes(why);
  why->excludes(json);
  command->callback([options, &status] { status = showCommand(*options); });
}

void addCoredumpCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<CoredumpOptions>();
  auto* command = app.add_subcommand(
      "coredump",
      "Handle a core from the kernel (core_pattern: |talvenor coredump %P %u %g %s %t %c %e): "
      "write a report of the crash, and keep the core when asked");
  command->add_option("--extension", options->extensionBundle,
                      "The extension bundle whose report location is used (default: the one the "
                      "build lays out)");
  command->add_flag("--minidump", options->minidump,
                    "Also write the crash's minidump beside its report (ID.dmp), as the "
                    "machine's setting `minidump = true` does");
  command->add_option("--keep-cores", options->keepCores,
                      "Keep each core, gzip-compressed, in this folder: made 0700 when "
                      "missing; one that exists must be the handler's own, of mode 0700, and "
                      "no symbolic link");
  command->add_option("--keep-cores-max", options->keepCoresMax,
                      "The most bytes a kept core takes, compressed (default: 1 GiB)");
  command->add_option("pid", options->pid, "%P: the process id")->required();
  command->add_option("uid", options->uid, "%u: the user id")->required();
  command->add_option("gid", options->gid, "%g: the group id")->required();
  command->add_option("signal", options->signal, "%s: the signal")->required();
  command->add_option("time", options->time, "%t: the time of the dump")->required();
  command->add_option("limit", options->limit, "%c: the core size limit")->required();
  command->add_option("name", options->name, "%e: the executable's name")->required();
  command->callback([options, &status] { status = coredumpCommand(*options); });
}

void addConfigCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ConfigOptions>();
  auto* command = app.add_subcommand(
      "config",
      "Print the settings in force and the line of the configuration file each came from, "
      "secrets in URLs as <redacted>; exits 1 when the file has problems. The file: "
      "TALVENOR_CONFIG, else ~/.config/talvenor/config.toml (under XDG_CONFIG_HOME when set) "
      "when it exists, else /etc/talvenor/config.toml");
  command->add_flag("--machine", options->machine,
                    "The settings of privileged captures (coredump, the crash handler of a "
                    "program with changed credentials): /etc/talvenor/config.toml alone, read "
                    "only when root owns it and its folders and no one else may write them");
  command->add_flag("--json", options->json,
                    "Print one JSON object: {\"chosenBy\", \"path\", \"problems\", \"read\", "
                    "\"settings\"}, each setting as {\"from\", \"value\"}");
  command->callback([options, &status] { status = configCommand(*options); });
}

// A usage error in one line, an option the command does not know named as such.
std::string usageMessage(const CLI::ParseError& error) {
  std::string message = error.what();
  std::replace(message.begin(), message.end(), '\n', ' ');
  for (const std::string_view lead : {"The following argument was not expected: ",
                                      "The following arguments were not expected: "}) {
    if (message.starts_with(lead) && message.size() > lead.size() && message[lead.size()] == '-') {
      return "unknown option \"" + message.substr(lead.size()) + "\"";
    }
  }
  return message;
}

}  // namespace
}  // namespace talvenor::cli

int main(int argc, char** argv) {
  using namespace talvenor::cli;
  CLI::App app("Captures, lists, shows and removes crash reports.", "talvenor");
  app.require_subcommand(1);
  int status = kSuccess;
  addCaptureCommand(app, status);
  addListCommand(app, status);
  addShowCommand(app, status);
  addRemoveCommand(app, status);
  addSymbolicateCommand(app, status);
  addImportCommand(app, status);
  addRunCommand(app, status);
  addSubmitCommand(app, status);
  addCoredumpCommand(app, status);
  addConfigCommand(app, status);
  app.set_version_flag("--version", std::string("talvenor ") + TALVENOR_VERSION,
                       "Print the version and exit");
  const std::vector<CLI::App*> commands = app.get_subcommands({});
  // Every command's help ends by saying where reports go; the bundle is read only then.
  app.footer(reportLocationHelp);
  for (CLI::App* command : commands) {
    command->footer(reportLocationHelp);
  }
  // A first word that is no option names a command: one that is none is said so, rather
  // than taken for a stray argument of the tool itself.
  if (argc > 1 && argv[1][0] != '-' &&
      std::none_of(commands.begin(), commands.end(),
                   [&](const CLI::App* command) { return command->get_name() == argv[1]; })) {
    std::fprintf(stderr, "talvenor: unknown command \"%s\" (see talvenor --help)\n",
                 talvenor::terminalText(argv[1]).c_str());
    return kBadInput;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is a "parse error" with status 0; every real usage error is bad input, told
    // in one line like every other failure.
    if (error.get_exit_code() == 0) {
      return app.exit(error);
    }
    std::fprintf(stderr, "talvenor: %s (see talvenor --help)\n",
                 talvenor::terminalText(usageMessage(error)).c_str());
    return kBadInput;
  } catch (const CommandFailure& failure) {
    // A message names paths and arguments, which may hold anything; it stays one line.
    std::fprintf(stderr, "talvenor: %s\n", talvenor::terminalText(failure.what()).c_str());
    return failure.status();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talvenor: %s\n", talvenor::terminalText(error.what()).c_str());
    return kFailure;
  }
  return status;
}
