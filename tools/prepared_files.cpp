#include "prepared_files.h"

#include <link.h>

#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace talvenor::cli {
namespace {

// The files of the libraries most programs map, as this process maps them (the kernel's
// paths, symbolic links resolved), in this order.
std::vector<std::filesystem::path> commonLibraries() {
  static constexpr std::string_view kNames[] = {"libc.so", "libstdc++.so", "libm.so",
                                                "libgcc_s.so"};
  std::vector<std::filesystem::path> found(std::size(kNames));
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& libraries = *static_cast<std::vector<std::filesystem::path>*>(data);
        const std::filesystem::path path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::string name = path.filename().string();
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
          std::error_code error;
          if (name.starts_with(kNames[i]) && libraries[i].empty()) {
            libraries[i] = std::filesystem::canonical(path, error);
          }
        }
        return 0;
      },
      &found);
  std::erase(found, std::filesystem::path());
  return found;
}

}  // namespace

std::vector<std::filesystem::path> filesToPrepare(
    const std::optional<std::filesystem::path>& program) {
  std::vector<std::filesystem::path> prepared = commonLibraries();
  if (program) {
    prepared.insert(prepared.begin() + (prepared.empty() ? 0 : 1), *program);
  }
  return prepared;
}

}  // namespace talvenor::cli
