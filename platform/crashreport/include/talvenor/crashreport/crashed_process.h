#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/foundation/uuid.h"
#include "talvenor/mach/mach.h"

namespace talvenor {

// The crash reason as the platform reports it: a Mach exception type and its codes.
struct CrashReason {
  std::int32_t exception = 0;
  std::vector<std::uint64_t> codes;
};

// One image loaded in the crashed task.
struct BinaryImageInfo {
  std::string path;
  std::optional<UUID> uuid;
  std::uint64_t baseAddress = 0;
  std::uint64_t size = 0;
};

// What symbolication says about one address; several describe an inline chain.
struct SymbolicatedFrame {
  std::string symbol;
  std::uint64_t symbolOffset = 0;
  std::optional<std::string> sourceFile;
  std::optional<std::int64_t> sourceLine;
  bool isInline = false;
};

// A crashed process as the platform hands it to the extension. The corpse port stays
// valid, and owned by the platform, for as long as this object lives.
class CrashedProcess {
 public:
  virtual ~CrashedProcess() = default;

  virtual CrashReason reason() const = 0;
  virtual mach::mach_port_t corpsePort() const = 0;
  virtual std::vector<BinaryImageInfo> binaryImages() const = 0;
  // One list per address, in the order of the addresses.
  virtual std::vector<std::vector<SymbolicatedFrame>> symbolicateAddresses(
      const std::vector<std::uint64_t>& addresses) const = 0;

  // The stack of the thread at that position of the corpse port's thread list, unwound by
  // something better than frame records where the platform has it (call-frame
  // information): the program counter first, then return addresses, outermost last, at
  // most `limit` of them. Absent where the frame-record walk is all there is.
  virtual std::optional<std::vector<std::uint64_t>> unwoundStack(std::size_t thread,
                                                                 std::size_t limit) const {
    (void)thread;
    (void)limit;
    return std::nullopt;
  }

  // Where a path of the crashed process's file system lies on this machine: the path
  // itself for a process of this machine, a folder under its root for a saved one.
  virtual std::filesystem::path localPath(const std::filesystem::path& processPath) const {
    return processPath;
  }
};

}  // namespace talvenor
