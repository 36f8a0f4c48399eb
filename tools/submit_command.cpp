// talvenor submit [REPORT...] [--dry-run | --watch] [--store DIR | --extension BUNDLE]:
// sends the store's reports on to the destinations the settings name. Without REPORT, every
// pending report is tried now (a failed one without waiting out its backoff, though the
// servers' own wishes are honoured); with REPORT, only those, held ones too (naming a report
// is consent for it). Exits 0 when nothing is left pending, 1 otherwise; held, refused and
// dropped reports are named on standard error and are not pending.
//
// --watch stays running: it watches the store for new reports and tries again as the
// backoff says. --after-capture (what a capture starts, detached) is a quiet --watch that
// ends once nothing waits for less than its longest wait.

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "report_submission.h"
#include "settings.h"
#include "talvenor/foundation/folder_watch.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/submission/sender.h"

namespace talvenor::cli {
namespace {

// How long a sender started after a capture stays for a report that waits: a try soon
// after (a server that was briefly down) is its to make; later ones are the next capture's,
// the watching sender's or the user's.
constexpr auto kAfterCaptureStay = std::chrono::minutes(5);

// For tests that end the sender at one of its steps (TALVENOR_SUBMIT_STOP_AT=sending or
// answered): it kills itself there, as a crash or a power cut would end it. Not taken in a
// process with changed credentials.
std::function<void(std::string_view)> stopAtStep() {
  const char* at = ::getauxval(AT_SECURE) == 0 ? std::getenv("TALVENOR_SUBMIT_STOP_AT") : nullptr;
  if (at == nullptr || *at == '\0') {
    return {};
  }
  return [stop = std::string(at)](std::string_view step) {
    if (step == stop) {
      std::raise(SIGKILL);
    }
  };
}

}  // namespace

int submitCommand(const SubmitOptions& options) {
  const TalvenorReportStore store = openStore(options.location);
  const Settings settings =
      toolSettings(SettingsEnvironment::ofThisProcess(options.machineSettings));
  submission::SenderSettings sender = senderSettings(settings);
  sender.step = stopAtStep();
  const bool quiet = options.afterCapture;
  if (sender.destinations.empty()) {
    if (!quiet) {
      std::fprintf(stderr, "talvenor: no destination is configured: nothing to send\n");
    }
    return kSuccess;
  }
  submission::SendRequest request;
  for (const std::string& text : options.reports) {
    request.named.push_back(store.url(findReport(store, text).id));
  }
  request.wholeStore = request.named.empty();
  request.dryRun = options.dryRun;
  request.waitOutBackoff = options.watch || options.afterCapture;
  if (!sender.consent && request.wholeStore && !options.dryRun) {
    if (!quiet) {
      std::fprintf(stderr,
                   "talvenor: submit = false: nothing is sent but the reports named (talvenor "
                   "submit REPORT)\n");
    }
    return kSuccess;
  }
  const auto log = [quiet](const std::string& line) {
    if (!quiet) {
      std::fprintf(stderr, "talvenor: %s\n", terminalText(line).c_str());
    }
  };
  // Line by line: the dry run's text keeps its line feeds, and nothing else a terminal obeys.
  const auto print = [](std::string_view text) {
    std::string shown;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      shown += terminalText(text.substr(start, end - start));
      if (end < text.size()) {
        shown += '\n';
      }
      start = end + 1;
    }
    std::fwrite(shown.data(), 1, shown.size(), stdout);
  };

  std::optional<FolderWatch> watch =
      options.watch || options.afterCapture ? FolderWatch::open(store.directory()) : std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const submission::SendResult result =
        submission::sendReports(store.directory(), sender, request, log, print);
    if (result.busy && options.afterCapture &&
        std::chrono::steady_clock::now() - started < kAfterCaptureStay) {
      // Another sender has the store, and may have listed it before this report came:
      // this one sends once it is done.
      ::usleep(100'000);
      continue;
    }
    if (result.busy) {
      if (!quiet) {
        std::fprintf(stderr, "talvenor: another sender is at work on %s\n",
                     store.directory().c_str());
      }
      return options.watch ? kFailure : (quiet ? kSuccess : kFailure);
    }
    if (!options.watch && !options.afterCapture) {
      if (!quiet && (result.held || result.refused || result.dropped)) {
        std::fprintf(stderr, "talvenor: %u sent, %u pending, %u held, %u refused, %u dropped\n",
                     result.sent, result.pending, result.held, result.refused, result.dropped);
      }
      return result.pending == 0 ? kSuccess : kFailure;
    }
    // Watching: until the next report arrives, or the next one waiting is due.
    auto wait = std::chrono::milliseconds(std::chrono::hours(1));
    if (result.nextDue) {
      wait = std::max(std::chrono::milliseconds(100),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          *result.nextDue - submission::Clock::now()));
    }
    if (options.afterCapture) {
      const auto stayed = std::chrono::steady_clock::now() - started;
      if (!result.nextDue || stayed + wait > kAfterCaptureStay) {
        return result.pending == 0 ? kSuccess : kFailure;
      }
    }
    if (watch) {
      watch->wait(wait);
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(wait.count(), 60'000) * 1000));
    }
  }
}

}  // namespace talvenor::cli
