/*
 * Turns a given directory or the running executable's path into a bundle that keeps only its
 * directory, so every identifier lookup goes through infoDictionary to the files on disk.
 */
#include "talvenor/foundation/bundle.h"

#include <system_error>

namespace talvenor {

std::optional<Bundle> Bundle::open(const std::filesystem::path& directory) {
  std::error_code error;
  // With `error` passed, a failed lookup reads as false instead of throwing.
  if (directory.empty() || !std::filesystem::is_directory(directory, error)) {
    return std::nullopt;
  }
  return Bundle(directory);
}

std::optional<Bundle> Bundle::main() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) {
    return std::nullopt;
  }
  return open(directoryOfExecutable(executable));
}

std::filesystem::path Bundle::directoryOfExecutable(const std::filesystem::path& executable) {
  const std::filesystem::path holder = executable.parent_path();
  const std::filesystem::path contents = holder.parent_path();
  // Both names must match: `/A.app/Contents/MacOS/tool` gives `/A.app`, but `/opt/MacOS/tool`
  // gives `/opt/MacOS`.
  if (holder.filename() == "MacOS" && contents.filename() == "Contents") {
    return contents.parent_path();
  }
  return holder;
}

std::optional<InfoDictionary> Bundle::infoDictionary() const {
  // Any dictionary decoded here wins, even an empty one, so a key it lacks is not sought in the
  // flat `Info.plist`.
  if (std::optional<InfoDictionary> info = readPropertyList(path_ / "Contents" / "Info.plist")) {
    return info;
  }
  return readPropertyList(path_ / "Info.plist");
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const std::optional<InfoDictionary> info = infoDictionary();
  if (!info) {
    return std::nullopt;
  }
  return textEntry(*info, "CFBundleIdentifier");
}

}  // namespace talvenor
