#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "talvenor/foundation/property_list.h"

namespace talvenor {

// A bundle: a directory whose information dictionary describes the program it holds.
//
// The information dictionary lies at `Contents/Info.plist` (the layout with
// `Contents/MacOS/executable`) or, in a flat bundle, at `Info.plist` in the directory itself.
//
// Example:
//   if (std::optional<Bundle> bundle = Bundle::main()) {
//     std::optional<std::string> id = bundle->bundleIdentifier();
//   }
class Bundle {
 public:
  // The bundle on an existing directory; absent when the directory does not exist.
  static std::optional<Bundle> open(const std::filesystem::path& directory);

  // The bundle of the running executable; absent when the executable cannot be found.
  static std::optional<Bundle> main();

  // The bundle directory of an executable: `X` for `X/Contents/MacOS/name`, otherwise the
  // directory that holds the executable.
  static std::filesystem::path directoryOfExecutable(const std::filesystem::path& executable);

  const std::filesystem::path& path() const { return path_; }

  // The information dictionary, read afresh from `Contents/Info.plist`, or from `Info.plist`
  // when that gives none; absent when neither is a property list with a dictionary at its root.
  std::optional<InfoDictionary> infoDictionary() const;

  // The "CFBundleIdentifier" entry of the information dictionary, when it is text.
  std::optional<std::string> bundleIdentifier() const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace talvenor
