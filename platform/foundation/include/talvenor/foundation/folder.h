#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "talvenor/foundation/file_operations.h"

namespace talvenor::files {

// Why Folder::open refused a path that the kernel alone would have let it open.
enum class FolderError {
  // A folder on the way, or the folder itself, belongs to neither this process's effective
  // user nor root.
  folderOfAnotherUser = 1,
  // A symbolic link on the way belongs to neither this process's effective user nor root.
  linkOfAnotherUser,
  // The last component is a symbolic link where FolderOptions::lastMayBeLink refuses one.
  folderIsLink,
};

// The category of FolderError; its messages read as the reason in a log line ("a folder
// on the way belongs to another user").
const std::error_category& folderErrorCategory();
std::error_code make_error_code(FolderError error);

}  // namespace talvenor::files

template <>
struct std::is_error_code_enum<talvenor::files::FolderError> : std::true_type {};

namespace talvenor::files {

struct FolderOptions {
  // Make every missing folder, of mode 0700 whatever the umask. A folder that exists keeps
  // its mode.
  bool create = false;
  // Whether the last component may be a symbolic link (one that passes the owner rule).
  // "DIR/." counts as DIR.
  bool lastMayBeLink = true;
};

// A folder opened by walking its path one level at a time, and the files made in it.
//
// A process with more rights than the owners of a path (root writing a user's report,
// the core handler) must not be steered by them: a link swapped into the path, or a
// folder someone else may rename, would send its writes anywhere it can write. Opening
// therefore refuses every folder on the way that belongs neither to this process's
// effective user nor to root, and follows a symbolic link only when the link itself
// belongs to one of them (its target is walked by the same rules). Once open, the folder
// is held by its descriptor: everything below is named relative to it, so what happens
// to the path afterwards does not move the writes.
//
// Names given to the operations are single entries of the folder: an empty name, ".",
// "..", or one holding '/' or NUL is refused with EINVAL. No operation throws except by
// passing on what a producer throws.
//
// Example:
//   auto folder = files::Folder::open(directory, {.create = true});
//   if (!folder) { log(folder.error().message()); return; }
//   if (std::error_code error = folder.value().writeAtomically("a.json", bytes)) { ... }
class Folder {
 public:
  // The folder at `path`: an absolute path is walked from "/", a relative one from the
  // working directory (which is not itself checked). Refusals are FolderError codes; other
  // failures keep the errno of the call that failed: ENOENT for a missing folder when not
  // creating, ENOTDIR for a file on the way, EEXIST for a file in the folder's own place
  // when creating, ELOOP past 40 symbolic links, EINVAL for a path holding NUL.
  static Result<Folder> open(const std::filesystem::path& path, FolderOptions options = {});

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The open folder, usable only as the folder of *at calls; it stays owned by this object.
  int descriptor() const { return descriptor_; }

  struct Status {
    uid_t owner = 0;
    mode_t permissions = 0;  // the mode's permission bits, 07777 of it
  };
  // The folder as it is now.
  Result<Status> status() const;

  // Writes `bytes` under `name` so that a reader sees either no file, the file as it was,
  // or all of the new bytes: they go to a new hidden file of a unique name, of mode 0600
  // whatever the umask, are flushed to disk and then renamed over `name`. On failure that
  // file is removed and `name` is left as it was.
  std::error_code writeAtomically(std::string_view name, std::string_view bytes) const;

  // As above, with the bytes given piece by piece rather than held whole: `produce` calls
  // the function it is given once per piece, in order. Once a piece cannot be written the
  // later ones are dropped and that failure is returned. Where `produce` throws, the new
  // file is removed and the exception passes on.
  std::error_code writeAtomically(std::string_view name,
                                  const std::function<void(const WritePiece&)>& produce) const;

  // Renames the entry `from` over `to`, replacing a file at `to` when there is one.
  std::error_code rename(std::string_view from, std::string_view to) const;

  // Makes a new file `name`, which must not exist yet (not even as a symbolic link), of
  // exactly `mode` whatever the umask, and returns its descriptor, open for writing; the
  // caller closes it.
  Result<int> createFile(std::string_view name, mode_t mode) const;

  // Removes the file `name`; a folder is not removed.
  std::error_code removeFile(std::string_view name) const;

  // An exclusive lock on the file `name` (made, mode 0600, where missing; never through a
  // symbolic link; refused unless a regular file): held until the descriptor returned is
  // closed, by the caller or by the process's end. With `wait` false, a lock another open
  // file of it holds is refused at once (EWOULDBLOCK) rather than waited for.
  Result<int> lockFile(std::string_view name, bool wait) const;

 private:
  explicit Folder(int descriptor) : descriptor_(descriptor) {}

  int descriptor_ = -1;
};

}  // namespace talvenor::files
