// Which mappings of a file make its image: the file as its loader mapped it, not a view of
// it that the process mapped elsewhere (a symbolizer reading its sections, as GCC's
// AddressSanitizer runtime does before it ends the process).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "live_images.h"

namespace talvenor::live {
namespace {

constexpr const char* kLibrary = "/nonexistent/libviewed.so";

proc::Mapping mapping(std::uint64_t start, std::uint64_t end, std::uint64_t offset,
                      bool executable) {
  return proc::Mapping{.start = start,
                       .end = end,
                       .offset = offset,
                       .executable = executable,
                       .device = "fe:00",
                       .inode = 42,
                       .path = kLibrary,
                       .deleted = false};
}

// Every address reads as the start of an ELF header, nothing more.
bool elfEverywhere(std::uint64_t, std::span<std::byte> out) {
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(),
              "\x7F"
              "ELF",
              std::min<std::size_t>(4, out.size()));
  return true;
}

// A library as the loader maps it: its header page, its code, its data.
const std::vector<proc::Mapping> kLoaded = {mapping(0x7f0000100000, 0x7f0000102000, 0, false),
                                            mapping(0x7f0000102000, 0x7f0000108000, 0x2000, true),
                                            mapping(0x7f0000108000, 0x7f000010b000, 0x8000, false)};

TEST(LiveImagesTest, AViewOfAFileMappedElsewhereIsNoPartOfItsImage) {
  const struct {
    const char* name;
    std::vector<proc::Mapping> views;
  } cases[] = {
      {"none", {}},
      {"sections below", {mapping(0x7f0000010000, 0x7f0000019000, 0x9000, false)}},
      {"header page below", {mapping(0x7f0000020000, 0x7f0000021000, 0, false)}},
      {"sections far above", {mapping(0x7f4000000000, 0x7f4000003000, 0x3000, false)}},
      {"both",
       {mapping(0x7f0000010000, 0x7f0000019000, 0x9000, false),
        mapping(0x7f4000000000, 0x7f4000003000, 0x3000, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<proc::Mapping> mappings = kLoaded;
    mappings.insert(mappings.end(), c.views.begin(), c.views.end());
    std::sort(mappings.begin(), mappings.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    const ProcessImages found = imagesOf(mappings, elfEverywhere);
    ASSERT_EQ(found.images.size(), 1u);
    const LiveImage& image = found.images.front();
    EXPECT_TRUE(image.isElf);
    EXPECT_EQ(image.info.baseAddress, 0x7f0000100000u);
    EXPECT_EQ(image.info.size, 0xb000u);
  }
}

}  // namespace
}  // namespace talvenor::live
