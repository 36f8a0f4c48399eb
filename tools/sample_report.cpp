// Prints the JSON document of a small, made-up crash report: a quick look at the
// report format before any crash has been captured.

#include <chrono>
#include <cstdio>
#include <string>

#include "talvenor/extension/exception_names.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"

// Builds one report value from the inside out, since each part is copied into the next, then
// encodes it and writes it to standard output.
int main() {
  using talvenor::TalvenorReport;
  using namespace std::chrono;

  TalvenorReport::App app{"com.example.Demo", "1.2", "42", "Demo", "Debian GNU/Linux 12"};
  // The 1 and 0x18 given here appear again in the crashed thread's registers as "exception" and
  // "far"; change them together.
  TalvenorReport::Reason reason = talvenor::ExceptionNames::reason(1, {1, 0x18});

  // The image spans 0x100004000 up to 0x100010000 (base plus 0xC000), so both frame addresses
  // below fall inside it.
  TalvenorReport::Image demo{"/Applications/Demo.app/Contents/MacOS/Demo",
                             talvenor::UUID::parse("8A1F0C52-3B7E-4E55-9D1A-6C2B7F04E913"),
                             0x100004000, 0xC000};
  TalvenorReport::Symbol crash{"crash_here", 12, "main.c", 5, false};
  TalvenorReport::Symbol main{"main", 40, "main.c", 11, false};
  // Each frame's third value is its address less the image base: 0x100004f0c - 0x100004000 =
  // 0xf0c. "pc" and "lr" repeat the two frame addresses, so moving a frame means changing its
  // register too.
  TalvenorReport::Thread crashed{0,
                                 259,
                                 "main",
                                 std::nullopt,
                                 true,
                                 {{0x100004f0c, 0, 0xf0c, {crash}}, {0x100004f48, 0, 0xf48, {main}}},
                                 {{"pc", 0x100004f0c}, {"lr", 0x100004f48}, {"fp", 0x16fdff3a0},
                                  {"sp", 0x16fdff390}, {"far", 0x18}, {"esr", 0x92000006},
                                  {"exception", 1}}};
  TalvenorReport::Annotation note{"Demo", "Could not open the document store", std::nullopt,
                                  std::nullopt, 0};
  TalvenorReport::Crumbs crumbs{"run-7", "Library", {"opened library", "tapped row 3"}};

  // The random id and current time make the output differ from run to run.
  TalvenorReport report(talvenor::UUID::random(), system_clock::now(), app, reason, {demo},
                        {crashed}, {note}, crumbs, 3.25, 1 << 20);
  std::string document = talvenor::encodeReport(report);
  std::fwrite(document.data(), 1, document.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
