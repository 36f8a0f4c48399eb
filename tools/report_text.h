#pragma once

// Reports as people read them on a terminal. Every text that came from the crashed
// process goes through terminalText first, so that a crafted name cannot move the cursor,
// forge or hide a line, or turn the text after it around.

#include <string>

#include "talvenor/report.h"

namespace talvenor::cli {

// "2026-12-16T02:04:49Z": UTC, whole seconds.
std::string timestampText(TalvenorReport::Timestamp time);

// "EXC_BAD_ACCESS/SIGSEGV", or the exception name alone when there is no signal.
std::string exceptionAndSignal(const TalvenorReport::Reason& reason);

// One line, without its line feed: id, capture time, exception and signal, headline,
// executable, separated by two spaces; "-" stands for an absent headline or executable.
std::string listLine(const TalvenorReport& report);

// The whole report: reason, breadcrumbs, annotations, then every thread with its frames
// (`index image 0xaddress symbol + offset (file:line)`), the crashed thread first and
// marked, then the crashed thread's registers. Ends with a line feed.
std::string reportText(const TalvenorReport& report);

}  // namespace talvenor::cli
