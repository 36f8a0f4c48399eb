#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

// The file system operations the rest of the system relies on. Each does one thing and
// reports failure as a std::error_code (the errno of the call that failed); none throws.
// A path holding a NUL character names no file: every operation refuses it with EINVAL
// instead of acting on the part before the NUL. Folders are made and files written
// through files::Folder (folder.h), which never follows a path someone else controls.
//
// Example:
//   if (auto contents = files::readFile(directory / "a.json", 1 << 20)) { use(contents.value()); }
//   if (std::error_code error = files::removeFile(directory / "a.json")) { ... }
namespace talvenor::files {

// A value, or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(std::error_code error) : state_(error) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }

  // Empty when ok().
  std::error_code error() const {
    const auto* error = std::get_if<std::error_code>(&state_);
    return error ? *error : std::error_code();
  }

 private:
  std::variant<T, std::error_code> state_;
};

// Spare bytes readFile leaves allocated after a file's contents, so that parsers that
// read ahead in wide blocks can work on the buffer in place.
inline constexpr std::size_t readPadding = 64;

// Hands one piece of a file being written to the file.
using WritePiece = std::function<void(std::string_view piece)>;

// The paths of the directory's entries, one level deep, hidden ones included, in the
// order the file system gives them ("." and ".." excepted).
Result<std::vector<std::filesystem::path>> listDirectory(const std::filesystem::path& path);

// The whole contents of a regular file of at most `maximumSize` bytes. The string's
// capacity exceeds its size by at least readPadding. Anything but a regular file (a
// directory, a pipe, a device) is refused with EISDIR or EINVAL, so that reading never
// blocks; a larger file, also one that grows past the limit while it is read, with EFBIG.
// The size the file claims is never trusted: no more than maximumSize + readPadding + 1
// bytes are allocated, whatever it says.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maximumSize);

// Removes the file at `path`; a directory is not removed.
std::error_code removeFile(const std::filesystem::path& path);

// Whether this process could run the file at `path` as a program: a regular file it may
// execute. Otherwise the error exec would give (ENOENT, EACCES, ...), with EISDIR for a
// directory.
std::error_code checkExecutable(const std::filesystem::path& path);

}  // namespace talvenor::files
