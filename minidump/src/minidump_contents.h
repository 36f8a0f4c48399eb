#pragma once

// What a minidump holds, as copied out of the crashed process: the copy's side
// (minidump_copy.cpp) fills it while the process is held, the layout's (minidump_layout.cpp)
// makes the file from it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/minidump/minidump_writer.h"

namespace talvenor::minidump {

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kThreadRecordSize = 48;
inline constexpr std::size_t kModuleRecordSize = 108;
inline constexpr std::size_t kMemoryDescriptorSize = 16;
inline constexpr std::size_t kMemoryInfoSize = 48;
inline constexpr std::size_t kMaxRegions = 65536;

// Memory of the process at `start`.
struct MemoryRange {
  std::uint64_t start = 0;
  std::vector<std::byte> bytes;
  bool overlaps(std::uint64_t from, std::uint64_t to) const {
    return from < start + bytes.size() && start < to;
  }
};

// One line of the process's maps: [start, end) and its permissions ("r-xp").
struct MappedRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string permissions;
  // Whether a file backs it (a path that is no "[name]" of the kernel's).
  bool file = false;
};

// The regions of a maps text, in its order, at most `limit` of them; a line that is no
// region is passed over.
std::vector<MappedRegion> mappedRegions(std::string_view maps, std::size_t limit);

struct CopiedThread {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  std::map<std::string, std::uint64_t> registers;
  std::optional<FloatingPointState> floatingPoint;
  std::optional<std::size_t> stack;  // index into the ranges
};

// The dynamic linker's list of loaded objects, as its r_debug holds it.
struct LinkMap {
  std::uint64_t address = 0;
  std::string name;
  std::uint64_t dynamic = 0;
};
struct DynamicLinker {
  std::uint32_t version = 0;
  std::uint64_t brk = 0;
  std::uint64_t base = 0;
  std::uint64_t programDynamic = 0;
  std::vector<LinkMap> objects;
};

struct MinidumpContents {
  Options options;
  std::vector<CopiedThread> threads;
  std::vector<BinaryImageInfo> images;
  std::vector<MemoryRange> ranges;
  std::optional<DynamicLinker> linker;
  std::optional<ProcessFacts> facts;
  ProcessFiles files;
  // The maps as regions, for the memory info list.
  std::vector<MappedRegion> regions;
  // False when not even the fixed parts fit in the file limit: no file.
  bool fits = true;

  bool hasCrashed() const { return options.crashedThread < threads.size(); }
};

// A register of a thread by the machine's name, or zero.
std::uint64_t registerOf(const CopiedThread& thread, const char* name);

// `text`, cut to `limit` bytes.
std::string bounded(const std::string& text, std::size_t limit);

}  // namespace talvenor::minidump
