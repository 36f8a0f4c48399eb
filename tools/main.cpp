// talvenor: captures crash reports from corpse files and from crashing programs through
// the extension, and lists, shows and removes the stored reports.
//
//   talvenor capture CORPSE | --core FILE [--executable PATH] [--extension BUNDLE]
//   talvenor list [--store DIR | --extension BUNDLE] [--json]
//   talvenor show REPORT [--store DIR | --extension BUNDLE] [--json]
//   talvenor rm REPORT... | --all [--store DIR | --extension BUNDLE]
//   talvenor run [--trace] [--extension BUNDLE] -- PROGRAM [ARG...]
//   talvenor coredump [--keep-cores DIR] PID UID GID SIGNAL TIME LIMIT NAME  (core on stdin)
//   talvenor --version
//
// REPORT is an id, its first 4 or more hex digits, a report file or "last".

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "commands.h"
#include "talvenor/foundation/terminal_text.h"

#ifndef TALVENOR_VERSION
#error "TALVENOR_VERSION must give the project's version"
#endif

int main(int argc, char** argv) {
  using namespace talvenor::cli;
  CLI::App app("Captures, lists, shows and removes crash reports.", "talvenor");
  app.require_subcommand(1);
  int status = kSuccess;
  addCaptureCommand(app, status);
  addListCommand(app, status);
  addShowCommand(app, status);
  addRemoveCommand(app, status);
  addRunCommand(app, status);
  addCoredumpCommand(app, status);
  app.set_version_flag("--version", std::string("talvenor ") + TALVENOR_VERSION,
                       "Print the version and exit");
  // Every command's help ends by saying where reports go; the bundle is read only then.
  app.footer(reportLocationHelp);
  for (CLI::App* command : app.get_subcommands({})) {
    command->footer(reportLocationHelp);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is a "parse error" with status 0; every real usage error is bad input, told
    // in one line like every other failure.
    if (error.get_exit_code() == 0) {
      return app.exit(error);
    }
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::fprintf(stderr, "talvenor: %s (see talvenor --help)\n",
                 talvenor::terminalText(message).c_str());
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
