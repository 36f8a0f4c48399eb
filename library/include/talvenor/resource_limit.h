#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talvenor {

// The resource limit that a process exceeded (exception 11), with a readable name.
//
// Example:
//   ResourceLimit(1, 2).name();   // "CPU CPU_MONITOR_FATAL"
class ResourceLimit {
 public:
  // Names the pair from the fixed resource table.
  ResourceLimit(std::int64_t type, std::int64_t flavor);

  // A record exactly as stored in a report document: the name is kept, not recomputed.
  static ResourceLimit stored(std::int64_t type, std::int64_t flavor, std::string name);

  // The limit packed into the first code of a resource exception, or absent.
  static std::optional<ResourceLimit> decode(std::int32_t exception,
                                             std::span<const std::uint64_t> codes);

  std::int64_t type() const { return type_; }
  std::int64_t flavor() const { return flavor_; }
  const std::string& name() const { return name_; }

  friend bool operator==(const ResourceLimit&, const ResourceLimit&) = default;

 private:
  ResourceLimit(std::int64_t type, std::int64_t flavor, std::string name);

  std::int64_t type_;
  std::int64_t flavor_;
  std::string name_;
};

}  // namespace talvenor
