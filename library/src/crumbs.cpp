#include "talvenor/crumbs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

#include "talvenor/crumbs_layout.h"
#include "talvenor/talvenor_crumbs.h"

namespace talvenor::TalvenorCrumbs {
namespace {

namespace layout = TalvenorCrumbsLayout;
static_assert(TALVENOR_CRUMBS_SIZE == layout::size);
static_assert(TALVENOR_CRUMBS_LINE_COUNT == lineCount && lineCount == layout::lineCount);
static_assert(TALVENOR_CRUMBS_RUN_ID_MAX + 1 == layout::runIDWidth);
static_assert(TALVENOR_CRUMBS_SCREEN_MAX + 1 == layout::screenWidth);
static_assert(TALVENOR_CRUMBS_LINE_MAX + 1 == layout::lineWidth);

// The text as a zero-terminated string, on the stack: the C layer keeps at most
// Max bytes, so only those are copied, and no allocation is made.
template <std::size_t Max>
std::array<char, Max + 1> terminated(std::string_view text) {
  std::array<char, Max + 1> buffer;
  const std::size_t length = std::min(text.size(), Max);
  std::copy_n(text.data(), length, buffer.data());
  buffer[length] = '\0';
  return buffer;
}

}  // namespace

std::string beginRun(std::string_view id) {
  talvenor_crumbs_set_run_id(terminated<TALVENOR_CRUMBS_RUN_ID_MAX>(id).data());
  return std::string(id);
}

void setScreen(std::string_view screen) {
  talvenor_crumbs_set_screen(terminated<TALVENOR_CRUMBS_SCREEN_MAX>(screen).data());
}

void note(std::string_view line) {
  talvenor_crumbs_append(terminated<TALVENOR_CRUMBS_LINE_MAX>(line).data());
}

TalvenorReport::Crumbs snapshot() {
  // Other threads may be writing; reading each byte atomically keeps this free of data
  // races, and the decoder copes with a field caught half-written.
  std::array<std::byte, TALVENOR_CRUMBS_SIZE> copy;
  unsigned char* buffer = talvenor_crumbs_pointer();
  for (std::size_t i = 0; i < copy.size(); ++i) {
    copy[i] = std::byte{std::atomic_ref<unsigned char>(buffer[i]).load(std::memory_order_relaxed)};
  }
  return layout::decode(copy).value_or(TalvenorReport::Crumbs{});
}

}  // namespace talvenor::TalvenorCrumbs
