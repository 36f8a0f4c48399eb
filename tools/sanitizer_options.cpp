#include "sanitizer_options.h"

namespace talvenor::cli {

std::string addressSanitizerOptions(const char* inherited) {
  std::string entry = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (inherited != nullptr && *inherited != '\0') {
    entry += std::string(":") + inherited;
  }
  return entry;
}

}  // namespace talvenor::cli
