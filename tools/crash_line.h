#pragma once

// The line `talvenor run` ends with when the program crashed: what crashed, how, where,
// and the command that shows the report.

#include <string>

#include "talvenor/report.h"

namespace talvenor::cli {

// "demo crashed: SIGSEGV (SEGV_MAPERR) at 0x10 in crash_here (crasher.c:37); see: talvenor
// show 1a2b3c4d" (the application, the signal with its code and fault address as the
// report has them, the crashed thread's innermost frame, and the report's short id),
// without a line feed. Every text from the report goes through terminalText.
std::string crashLine(const TalvenorReport& report);

}  // namespace talvenor::cli
