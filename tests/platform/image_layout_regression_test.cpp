// Image-file headers that once made the layout reader misbehave.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "talvenor/corpse/image_layout.h"

namespace talvenor::corpse {
namespace {

void put32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
  }
}

// A 64-bit Mach-O header whose load-command area is empty: the area was copied out of the
// file with a null destination, which the copy may not be given even for no bytes.
TEST(ImageLayoutRegressionTest, MachOHeaderWithoutLoadCommandsIsRefused) {
  for (const std::uint32_t commandCount : {0u, 1u}) {
    SCOPED_TRACE(commandCount);
    std::vector<std::byte> file(64);
    put32(file, 0, 0xFEEDFACF);
    put32(file, 12, 2);  // MH_EXECUTE
    put32(file, 16, commandCount);
    put32(file, 20, 0);  // sizeofcmds
    EXPECT_FALSE(readImageLayout(file).has_value());
  }
}

}  // namespace
}  // namespace talvenor::corpse
