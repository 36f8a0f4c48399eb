#pragma once

#include <cstdint>
#include <string>

namespace talvenor {

// One section of an image as mapped in a task, whatever the image's format.
struct ImageSection {
  // The segment that holds the section: the name of the Mach-O segment command that lists
  // it; empty for ELF, whose sections belong to no named segment.
  std::string segment;
  std::string name;
  std::uint64_t address = 0;  // slid
  std::uint64_t size = 0;

  friend bool operator==(const ImageSection&, const ImageSection&) = default;
};

}  // namespace talvenor
