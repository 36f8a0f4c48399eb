#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Shared containers of application groups. This system has no application groups of its
// own, so every group's container is a folder named after the group under one base
// directory:
//   - $TALVENOR_CONTAINERS, when set and not empty; when it is a relative path there is
//     no base directory at all;
//   - else $XDG_DATA_HOME/talvenor/containers, when that is an absolute path;
//   - else $HOME/.local/share/talvenor/containers, when that is an absolute path;
//   - else the same folder under the home directory the password database gives the
//     effective user.
// A relative path never counts, since each process would resolve it against its own working
// directory. Containers are looked up, never created.
//
// Example:
//   if (auto container = containers::containerURL("group.com.example.app")) {
//     std::filesystem::path reports = containers::appendingPath(*container, "CrashReports");
//   }
namespace talvenor::containers {

// The environment variable that names the base directory outright.
inline constexpr const char* containersVariable = "TALVENOR_CONTAINERS";

// The directory that holds every group's container, or absent when neither the
// environment nor the password database names one.
std::optional<std::filesystem::path> baseDirectory();

// The container of the group, or absent when there is no base directory or the
// identifier cannot name one folder (empty, ".", "..", or holding '/' or NUL).
std::optional<std::filesystem::path> containerURL(std::string_view appGroup);

// `path` appended to `base` as text, joined by exactly one '/': a leading '/' of `path`
// does not make it replace `base`, and everything else in `path` (further slashes, white
// space, "." and "..") is kept as it stands. An empty `path` gives `base`.
std::filesystem::path appendingPath(const std::filesystem::path& base, std::string_view path);

}  // namespace talvenor::containers
