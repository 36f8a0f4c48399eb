#include "talvenor/report.h"

namespace talvenor {

// The numbers are the platform's own (SIGBUS is 10, SIGSYS 12), not those of the
// machine we run on, so <csignal> is deliberately not used here.
std::optional<std::string> TalvenorReport::signalName(std::int32_t signal) {
  switch (signal) {
    case 0:
      return std::nullopt;
    case 4:
      return "SIGILL";
    case 5:
      return "SIGTRAP";
    case 6:
      return "SIGABRT";
    case 8:
      return "SIGFPE";
    case 9:
      return "SIGKILL";
    case 10:
      return "SIGBUS";
    case 11:
      return "SIGSEGV";
    case 12:
      return "SIGSYS";
    case 13:
      return "SIGPIPE";
    case 15:
      return "SIGTERM";
    default:
      return "SIG" + std::to_string(signal);
  }
}

}  // namespace talvenor
