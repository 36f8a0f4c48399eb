/*
 * Turns the first exception code of a resource-limit exception into a type, a flavor and a
 * readable name. decode() picks the two numbers out of the code's top bits and passes them to the
 * two-argument constructor, which builds the name through nameOf() from a fixed table. stored()
 * skips the table and keeps the name it is given.
 */
#include "talvenor/resource_limit.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor {
namespace {

struct ResourceType {
  std::string_view name;
  std::vector<std::string_view> flavors;  // flavor 1 first; flavor 0 never has a name
};

const std::map<std::int64_t, ResourceType>& resourceTypes() {
  static const std::map<std::int64_t, ResourceType> table = {
      {1, {"CPU", {"CPU_MONITOR", "CPU_MONITOR_FATAL"}}},
      {2, {"WAKEUPS", {"WAKEUPS_MONITOR"}}},
      {3, {"MEMORY", {"HIGH_WATERMARK", "DIAG_MEMLIMIT", "CONCLAVE_LIMIT"}}},
      {4, {"IO", {"PHYSICAL_WRITES", "LOGICAL_WRITES"}}},
      {5, {"THREADS", {"HIGH_WATERMARK"}}},
      {6, {"PORTS", {"PORT_SPACE_FULL"}}},
  };
  return table;
}

// Unknown numbers still give a name: type 7 flavor 1 becomes "type 7 flavor 1", and type 3 flavor
// 5 becomes "MEMORY flavor 5".
std::string nameOf(std::int64_t type, std::int64_t flavor) {
  const auto& types = resourceTypes();
  const auto row = types.find(type);
  if (row == types.end()) {
    return "type " + std::to_string(type) + " flavor " + std::to_string(flavor);
  }
  const auto& flavors = row->second.flavors;
  std::string name(row->second.name);
  // Testing for at least 1 first keeps a negative flavor from turning into a huge unsigned number,
  // and keeps flavor - 1 a valid index.
  if (flavor >= 1 && static_cast<std::uint64_t>(flavor) <= flavors.size()) {
    return name + " " + std::string(flavors[static_cast<std::size_t>(flavor - 1)]);
  }
  return name + " flavor " + std::to_string(flavor);
}

constexpr std::int32_t kResourceException = 11;

}  // namespace

ResourceLimit::ResourceLimit(std::int64_t type, std::int64_t flavor)
    : ResourceLimit(type, flavor, nameOf(type, flavor)) {}

ResourceLimit::ResourceLimit(std::int64_t type, std::int64_t flavor, std::string name)
    : type_(type), flavor_(flavor), name_(std::move(name)) {}

ResourceLimit ResourceLimit::stored(std::int64_t type, std::int64_t flavor, std::string name) {
  return ResourceLimit(type, flavor, std::move(name));
}

std::optional<ResourceLimit> ResourceLimit::decode(std::int32_t exception,
                                                   std::span<const std::uint64_t> codes) {
  if (exception != kResourceException || codes.empty()) {
    return std::nullopt;
  }
  // The kind of resource sits in bits 61 to 63 of the first code, the flavor in 58 to 60.
  const std::uint64_t type = codes[0] >> 61;
  // Type 0 means no result, whatever the flavor bits hold.
  if (type == 0) {
    return std::nullopt;
  }
  const std::uint64_t flavor = (codes[0] >> 58) & 7;
  // For example, 0x6400000000000000 has type 3 and flavor 1, named "MEMORY HIGH_WATERMARK".
  return ResourceLimit(static_cast<std::int64_t>(type), static_cast<std::int64_t>(flavor));
}

}  // namespace talvenor
