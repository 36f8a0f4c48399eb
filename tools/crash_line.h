#pragma once

// The line `talvenor run` ends with when the program crashed: what crashed, how, where,
// and the command that shows the report; and where a one-line summary of a crash says it
// happened.

#include <optional>
#include <string>

#include "talvenor/crash_signature.h"
#include "talvenor/report.h"

namespace talvenor::cli {

// The frame a one-line summary names: the first frame the signature kept, past the frames
// that only delivered the crash (signal trampolines, raise, abort, the crash handler's own),
// else the crashed thread's innermost frame. `symbol` is the frame's symbol the signature
// kept of its inline chain, or null for a frame without names.
struct SummaryFrame {
  const TalvenorReport::Frame* frame = nullptr;
  const TalvenorReport::Symbol* symbol = nullptr;
};

// Absent when the report has no crashed thread with frames.
std::optional<SummaryFrame> summaryFrame(const TalvenorReport& report,
                                         const CrashSignature& signature);

// "demo crashed: SIGSEGV (SEGV_MAPERR) at 0x10 in crash_here (crasher.c:37); see: talvenor
// show 1a2b3c4d" (the application, the signal with its code and fault address as the
// report has them, the summary frame by these rules, and the report's short id), without a
// line feed. Every text from the report goes through terminalText.
std::string crashLine(const TalvenorReport& report, const SignatureRules& rules);

// The same by the installed rules (SignatureRules::installed()).
std::string crashLine(const TalvenorReport& report);

}  // namespace talvenor::cli
