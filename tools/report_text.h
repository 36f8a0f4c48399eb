#pragma once

// Reports as people read them on a terminal. Every text that came from the crashed
// process goes through terminalText first, so that a crafted name cannot move the cursor,
// forge or hide a line, or turn the text after it around.

#include <string>
#include <vector>

#include "talvenor/crash_signature.h"
#include "talvenor/report.h"

namespace talvenor::cli {

// "2026-12-16T02:04:49Z": UTC, whole seconds.
std::string timestampText(TalvenorReport::Timestamp time);

// "EXC_BAD_ACCESS/SIGSEGV", or the exception name alone when there is no signal.
std::string exceptionAndSignal(const TalvenorReport::Reason& reason);

// One line per report, in the order given, each ending with a line feed: capture time,
// short id (the id's first 8 hex digits), application (bundle id, else executable),
// signal (the process record's, else the reason's, else the exception name), and the
// headline, else the frame the crash is placed in by the signature `rules` make ("at
// function (file:line)"; see summaryFrame). The application and signal columns are padded
// to line up; "-" stands for what a report does not say.
// `submission`, when it has an entry per report, adds each one's submission state ("sent")
// in brackets at the end of its line.
std::string listText(const std::vector<TalvenorReport>& reports, const SignatureRules& rules,
                     const std::vector<std::optional<std::string>>& submission = {});

// One report's line of listText in its parts, before the columns are lined up: what a
// listing can keep and line up again without the report.
struct ListLine {
  TalvenorReport::Timestamp capturedAt;
  UUID id;
  std::string application;
  std::string signal;
  std::string summary;
};
ListLine listLine(const TalvenorReport& report, const SignatureRules& rules);
// listText of the reports these lines were made of.
std::string listText(const std::vector<ListLine>& lines,
                     const std::vector<std::optional<std::string>>& submission = {});

// The whole report: the header (the signal with its code and fault address or sender,
// else the reason; crashed thread and the frame the crash is placed in, headline, the
// signature by `rules`, process and command line, application), breadcrumbs, annotations,
// then every thread with its frames (`index image 0xaddress symbol + offset (file:line)`,
// and "… stack cut at N frames" under a stack the frame limit cut), the crashed thread
// first under its own heading and "256 of 301 threads shown" above them when the thread
// limit left some out, the crashed thread's registers, and the images with their build
// ids. Ends with a line feed.
std::string reportText(const TalvenorReport& report, const SignatureRules& rules);

// How `rules` made the report's signature: the signature, then each frame of the crashed
// thread (inline chains expanded) with what the rules did to it: kept, skipped by which
// rule, joined to the next frame as a prefix by which rule, or beyond the signature's last
// frame. Ends with a line feed.
std::string signatureWhyText(const TalvenorReport& report, const SignatureRules& rules);

}  // namespace talvenor::cli
