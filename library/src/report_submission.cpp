#include "talvenor/report_submission.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvenor/foundation/process.h"

#ifndef TALVENOR_INSTALLED_SENDER
#define TALVENOR_INSTALLED_SENDER "/usr/local/bin/talvenor"
#endif
#ifndef TALVENOR_BUILD_TREE_SENDER
#define TALVENOR_BUILD_TREE_SENDER ""
#endif

namespace {

std::string senderPath() {
  if (::getauxval(AT_SECURE) == 0) {
    if (const char* named = std::getenv("TALVENOR_SENDER"); named != nullptr && *named != '\0') {
      return named;
    }
  }
  for (const char* candidate : {TALVENOR_INSTALLED_SENDER, TALVENOR_BUILD_TREE_SENDER}) {
    if (*candidate != '\0' && ::access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

}  // namespace

extern "C" int talvenor_submit_pending(const char* store_directory) {
  if (store_directory == nullptr || *store_directory == '\0') {
    return EINVAL;
  }
  try {
    const std::string sender = senderPath();
    if (sender.empty()) {
      return ENOENT;
    }
    const std::error_code error =
        talvenor::startDetached({sender, "submit", "--after-capture", "--store", store_directory});
    return error ? error.value() : 0;
  } catch (...) {
    return ENOMEM;
  }
}
