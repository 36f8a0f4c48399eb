#include "talvenor/foundation/containers.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::containers {
namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string_view(value);
}

// A relative directory would resolve against each process's working directory, and the
// extension and the application would then disagree on where the containers are. (The XDG
// rules also say to ignore a relative XDG_DATA_HOME.)
std::optional<std::filesystem::path> absoluteEnvironment(const char* name) {
  const auto value = environment(name);
  if (!value || value->front() != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

// The home directory the password database gives this process's effective user: a
// program started with no HOME (a system service, `env -i`, a program whose credentials
// changed and whose environment is not trusted) still has one.
std::optional<std::filesystem::path> passwordHome() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(entry.pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> baseDirectory() {
  // A relative setting is refused outright rather than passed over: falling back to the
  // XDG or home directory would put reports where the setting said they should not go.
  if (const auto configured = environment(containersVariable)) {
    if (configured->front() != '/') {
      return std::nullopt;
    }
    return std::filesystem::path(*configured);
  }
  if (const auto data = absoluteEnvironment("XDG_DATA_HOME")) {
    return appendingPath(*data, "talvenor/containers");
  }
  if (const auto home = absoluteEnvironment("HOME")) {
    return appendingPath(*home, ".local/share/talvenor/containers");
  }
  if (const auto home = passwordHome()) {
    return appendingPath(*home, ".local/share/talvenor/containers");
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> containerURL(std::string_view appGroup) {
  if (appGroup.empty() || appGroup == "." || appGroup == ".." ||
      appGroup.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  auto base = baseDirectory();
  if (!base) {
    return std::nullopt;
  }
  return appendingPath(*base, appGroup);
}

std::filesystem::path appendingPath(const std::filesystem::path& base, std::string_view path) {
  if (path.empty()) {
    return base;
  }
  const std::string& head = base.native();
  if (head.empty()) {
    return std::filesystem::path(path);
  }
  std::string joined = head;
  const bool headEndsWithSlash = head.back() == '/';
  const bool pathStartsWithSlash = path.front() == '/';
  if (headEndsWithSlash && pathStartsWithSlash) {
    path.remove_prefix(1);
  } else if (!headEndsWithSlash && !pathStartsWithSlash) {
    joined += '/';
  }
  joined += path;
  return std::filesystem::path(std::move(joined));
}

}  // namespace talvenor::containers
