// talvenor-handler: the handler process of the crash handler (talvenor/crash_handler.h).
// It waits, idle, for a crash, captures it from outside and writes its report through the
// extension, which runs in this process as under `talvenor run`.
//
//   talvenor-handler --socket FD --extension BUNDLE [--report-fd FD | --private]
//   talvenor-handler --listen FD --control FD --socket FD --extension BUNDLE
//
// The first serves a program that started it (and the processes it forks) over the socket
// pair end FD, until every process sharing the other end has gone. The second is the one
// handler process of a `talvenor run`: it serves the processes of the run over the socket
// pair end every one of them inherits, and those that closed it at the listening socket;
// it says "ready" on the control socket once it can capture, and exits once the control
// socket has ended and no process is connected.
//
// Each report written is a line "PATH<tab>SUMMARY" (the crash in a line, as
// `talvenor run` ends with it) on the control socket or the --report-fd descriptor, and
// each crash that reached it but could not be reported a line "unreported<tab>WHY"
// (`talvenor run` counts them); without either, "talvenor: crash report PATH" and
// "talvenor: SUMMARY", or the crash that was not reported and why, go to standard
// error. --private is for a program whose credentials changed at exec (a setuid one): its
// report is no business of the user who ran it, so only the report's path is said.
//
// While it waits, its symbolizer server reads ahead the files a crash will most likely
// need: the program (TALVENOR_RUN_PROGRAM under `talvenor run`, else the program at the
// other end of --socket) and the common libraries this process maps too.
//
// A watchdog process it forks first ends it should a capture outlast the capture bound
// (TALVENOR_CAPTURE_BOUND may shorten it): stopped or hung, it would hold the crashed
// process in its ptrace stop for ever.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "crash_line.h"
#include "prepared_files.h"
#include "report_minidumps.h"
#include "report_submission.h"
#include "settings.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/linux/crash_handler_service.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"
#include "talvenor/symbolication/symbolizer.h"

namespace {

struct Arguments {
  int socket = -1;
  int listener = -1;
  int control = -1;
  int reportFd = -1;
  bool privateSummary = false;
  std::string extension;
};

std::optional<int> descriptor(std::string_view text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return std::atoi(std::string(text).c_str());
}

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--private") {
      arguments.privateSummary = true;
      --i;  // a flag: no value follows
      continue;
    }
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const std::string_view value = argv[i + 1];
    if (name == "--socket" && descriptor(value)) {
      arguments.socket = *descriptor(value);
    } else if (name == "--report-fd" && descriptor(value)) {
      arguments.reportFd = *descriptor(value);
    } else if (name == "--listen" && descriptor(value)) {
      arguments.listener = *descriptor(value);
    } else if (name == "--control" && descriptor(value)) {
      arguments.control = *descriptor(value);
    } else if (name == "--extension") {
      arguments.extension = value;
    } else {
      return std::nullopt;
    }
  }
  const bool served = arguments.socket >= 0 || (arguments.listener >= 0 && arguments.control >= 0);
  if (!served || arguments.extension.empty() ||
      (arguments.privateSummary && (arguments.reportFd >= 0 || arguments.control >= 0))) {
    return std::nullopt;
  }
  if (arguments.control >= 0) {
    arguments.reportFd = arguments.control;
  }
  return arguments;
}

// Writes all of a line, or gives up on the first failure (a reader that has gone).
void writeLine(int fd, const std::string& line) {
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t written = write(fd, left.data(), left.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The program this handler serves, where it is known: the one `talvenor run` names, or
// the process at the other end of the socket pair, which started this handler.
std::optional<std::filesystem::path> servedProgram(int socket) {
  if (const char* named = std::getenv("TALVENOR_RUN_PROGRAM"); named != nullptr && *named != '\0') {
    return std::filesystem::path(named);
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (socket < 0 || getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.pid <= 0) {
    return std::nullopt;
  }
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
  if (error || !program.is_absolute()) {
    return std::nullopt;
  }
  return program;
}

// Why a crash was not reported, for standard error.
const char* unreportedReason(talvenor::live::Unreported why) {
  return why == talvenor::live::Unreported::kLate
             ? "it had given up waiting, or ended, before its capture could begin"
             : "more processes crashed at once than the handler process has room for";
}

// Says "ready" on the control socket: `talvenor run` starts the program then.
void sayReady(int control) {
  while (send(control, "ready\n", 6, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvenor;
  const std::optional<Arguments> arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: talvenor-handler --socket FD --extension BUNDLE [--report-fd FD | "
                 "--private]\n"
                 "       talvenor-handler --listen FD --control FD --socket FD --extension "
                 "BUNDLE\n");
    return cli::kBadInput;
  }
  // Nothing the program left open is kept: descriptors the program's own peers wait on
  // would otherwise stay open as long as this process.
  std::vector<int> kept = {STDERR_FILENO, arguments->socket, arguments->listener,
                           arguments->reportFd};
  std::sort(kept.begin(), kept.end());
  kept.push_back(std::numeric_limits<int>::max());
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    if (kept[i] >= STDERR_FILENO && kept[i] + 1 < kept[i + 1]) {
      close_range(static_cast<unsigned>(kept[i] + 1), static_cast<unsigned>(kept[i + 1] - 1), 0);
    }
  }
  // Forked before any thread starts. Without it the captures are unbounded, as the
  // crashed process's own bound cannot run while it is held.
  const std::optional<live::CaptureWatchdog> watchdog =
      live::CaptureWatchdog::start(live::captureBound());
  if (!watchdog) {
    std::fprintf(stderr, "talvenor-handler: no watchdog for the captures: %s\n",
                 std::strerror(errno));
  }
  try {
    const cli::LocationOptions location{"", arguments->extension};
    const std::filesystem::path bundlePath = cli::extensionBundle(location);
    const TalvenorReportStore store = cli::extensionStore(bundlePath);
    const auto bundle = Bundle::open(bundlePath);
    const InfoDictionary info =
        bundle ? bundle->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
    const std::optional<std::string> identifier =
        bundle ? bundle->bundleIdentifier() : std::nullopt;
    const int reportFd = arguments->reportFd;
    // The symbolizer's server starts now, so that a crash finds it ready, and reads the
    // files the crash will most likely need while the program runs.
    symbolication::Symbolizer::startAhead();
    symbolication::Symbolizer::prepareAhead(cli::filesToPrepare(servedProgram(arguments->socket)));
    if (arguments->control >= 0) {
      sayReady(arguments->control);
    }
    // A minidump beside each report, when the settings or `talvenor run --minidump` ask for
    // one; a handler with changed credentials takes nothing from the environment.
    const cli::SettingsEnvironment settingsEnvironment = cli::SettingsEnvironment::ofThisProcess();
    const char* asked =
        settingsEnvironment.privileged ? nullptr : std::getenv(cli::kMinidumpVariable);
    const cli::Settings settings = cli::toolSettings(settingsEnvironment);
    const cli::MinidumpRequest minidumps =
        cli::MinidumpRequest::of(settings, asked != nullptr && std::string_view(asked) == "1");
    // Each report's state at the destinations, names later and a sender, after the minidump.
    const cli::CaptureFollowUp followUp =
        cli::CaptureFollowUp::of(settings, settingsEnvironment.privileged);
    const live::CrashHandlerSockets sockets{arguments->socket, arguments->listener,
                                            arguments->control};
    // The capturing threads write the reports' lines, the taking one those of crashes
    // that could not be reported: one line at a time.
    std::mutex lines;
    const auto onCrash = [&](std::shared_ptr<const CrashedProcess> process) {
      const auto written = OrvelleCrashReporter::processCrashReport(process, info, identifier);
      if (!written) {
        return live::AfterRelease{};
      }
      const std::string path = store.url(written->id);
      live::AfterRelease after = cli::thenFollowUp(
          cli::minidumpAfterRelease(minidumps, *process, *written, path, "talvenor-handler"),
          followUp, latenames::lacksNames(*written), path, "talvenor-handler");
      const std::lock_guard lock(lines);
      if (reportFd >= 0) {
        writeLine(reportFd, path + "\t" + cli::crashLine(*written) + "\n");
      } else if (arguments->privateSummary) {
        writeLine(STDERR_FILENO, "talvenor: crash report " + path + "\n");
      } else {
        writeLine(STDERR_FILENO, "talvenor: crash report " + path +
                                     "\ntalvenor: " + cli::crashLine(*written) + "\n");
      }
      return after;
    };
    const auto onUnreported = [&](pid_t pid, live::Unreported why) {
      const std::lock_guard lock(lines);
      if (reportFd >= 0) {
        writeLine(reportFd, live::unreportedLine(why) + "\n");
      } else {
        writeLine(STDERR_FILENO, "talvenor: the crash of pid " + std::to_string(pid) +
                                     " is not reported: " + unreportedReason(why) + "\n");
      }
    };
    const int error =
        live::serveCrashHandler(sockets, onCrash, onUnreported, watchdog ? &*watchdog : nullptr);
    if (error != 0) {
      std::fprintf(stderr, "talvenor-handler: %s\n", std::strerror(error));
      return cli::kFailure;
    }
  } catch (const cli::CommandFailure& failure) {
    std::fprintf(stderr, "talvenor-handler: %s\n", failure.what());
    return failure.status();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "talvenor-handler: %s\n", failure.what());
    return cli::kFailure;
  }
  return cli::kSuccess;
}
