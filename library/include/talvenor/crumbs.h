#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "talvenor/report.h"

// The application's breadcrumbs: its run identifier, the screen it shows and the last
// 24 lines it noted, kept in the buffer that the crash reporter reads out of a crashed
// process. A thin layer over the C functions in talvenor_crumbs.h: any thread, any time,
// no lock. Texts are cut to their field (39, 127 and 159 bytes), and before an embedded
// U+0000.
//
// Example:
//   TalvenorCrumbs::beginRun(runID);
//   TalvenorCrumbs::setScreen("Checkout");
//   TalvenorCrumbs::note("tapped Pay");
//   TalvenorReport::Crumbs now = TalvenorCrumbs::snapshot();
namespace talvenor::TalvenorCrumbs {

inline constexpr std::uint32_t lineCount = 24;

// Notes the run identifier and returns `id` unchanged (only the stored copy is cut).
std::string beginRun(std::string_view id);

// Notes the current screen; an empty text clears it.
void setScreen(std::string_view screen);

// Appends one line; an empty text takes a slot as an empty line.
void note(std::string_view line);

// The breadcrumbs as they stand in this process's buffer now; a buffer that does not
// decode gives no run identifier, no screen and no lines.
TalvenorReport::Crumbs snapshot();

}  // namespace talvenor::TalvenorCrumbs
