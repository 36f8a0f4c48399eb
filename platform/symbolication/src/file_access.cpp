/*
 * Lends an opened file's descriptor to a callback; the file object ends with the call, so the
 * callback must not keep the descriptor.
 */
#include "file_access.h"

#include "talvenor/foundation/regular_file.h"

namespace talvenor::symbolication::detail {

bool withRegularFile(const std::string& path,
                     const std::function<void(int descriptor, std::uint64_t size)>& use) {
  const std::optional<files::RegularFile> file = files::RegularFile::open(path);
  if (!file || file->size() > kMaxFileBytes) {
    return false;
  }
  use(file->descriptor(), file->size());
  return true;
}

}  // namespace talvenor::symbolication::detail
