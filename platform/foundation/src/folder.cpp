#include "talvenor/foundation/folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "descriptor.h"

namespace talvenor::files {
namespace {

class FolderErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "talvenor.folder"; }
  std::string message(int value) const override {
    switch (static_cast<FolderError>(value)) {
      case FolderError::folderOfAnotherUser:
        return "a folder on the way belongs to another user";
      case FolderError::linkOfAnotherUser:
        return "a symbolic link on the way belongs to another user";
      case FolderError::folderIsLink:
        return "the folder is a symbolic link";
    }
    return "unknown folder error " + std::to_string(value);
  }
};

std::error_code errorFrom(int number) {
  return {number, std::system_category()};
}
std::error_code lastError() {
  return errorFrom(errno);
}

// As many links as the kernel follows in one path.
constexpr int kMaximumLinks = 40;
// How often one component is tried again when another process makes or removes it
// between two steps.
constexpr int kAttempts = 8;

// O_PATH: walking needs the right to search each folder, as the kernel's own walk does,
// never the right to read it.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool trusted(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

bool isEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The components of a path's text, empty ones skipped, put onto `pending` so that the
// first is taken next: a link's target goes in front of what remains of the path.
void pushComponents(std::string_view text, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) {
      components.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

Result<struct stat> statusOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return lastError();
  }
  return status;
}

Result<Descriptor> openRoot() {
  Descriptor root(::open("/", kFolderFlags));
  if (!root.valid()) {
    return lastError();
  }
  const auto status = statusOf(root.get());
  if (!status) {
    return status.error();
  }
  if (!trusted(status.value().st_uid)) {
    return make_error_code(FolderError::folderOfAnotherUser);
  }
  return root;
}

// A folder this walk made gets mode 0700, whatever the umask took from it. An O_PATH
// descriptor cannot be fchmod'ed; one of the same folder opened for reading can, and
// where the umask took the owner's own right to open it, the kernel's link to the
// descriptor in /proc still names exactly that folder.
std::error_code makePrivate(int folder) {
  Descriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) {
    return ::fchmod(readable.get(), 0700) == 0 ? std::error_code() : lastError();
  }
  if (errno != EACCES) {
    return lastError();
  }
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  return ::chmod(link.c_str(), 0700) == 0 ? std::error_code() : lastError();
}

// What one component of the walk turned out to be.
struct Entry {
  Descriptor descriptor;  // the folder, or the link itself
  struct stat status {};
  bool link = false;
  bool made = false;  // the folder was made by this walk
};

Result<Entry> openEntry(int parent, const std::string& name, bool create, bool last) {
  Entry entry;
  std::error_code failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    entry.descriptor = Descriptor(::openat(parent, name.c_str(), kFolderFlags));
    if (entry.descriptor.valid()) {
      const auto status = statusOf(entry.descriptor.get());
      if (!status) {
        return status.error();
      }
      entry.status = status.value();
      return entry;
    }
    failure = lastError();
    if (failure == std::errc::no_such_file_or_directory && create) {
      if (::mkdirat(parent, name.c_str(), 0700) == 0) {
        entry.made = true;
        continue;
      }
      // EEXIST: another process made it first; what is there is opened and checked as
      // any other.
      if (errno != EEXIST) {
        return lastError();
      }
      entry.made = false;
      continue;
    }
    if (failure != std::errc::not_a_directory &&
        failure != std::errc::too_many_symbolic_link_levels) {
      return failure;
    }
    // Something that is no folder: a symbolic link, to be judged by its own owner, or a file.
    entry.descriptor = Descriptor(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.descriptor.valid()) {
      failure = lastError();
      if (failure == std::errc::no_such_file_or_directory) {
        continue;  // removed meanwhile
      }
      return failure;
    }
    const auto status = statusOf(entry.descriptor.get());
    if (!status) {
      return status.error();
    }
    if (S_ISDIR(status.value().st_mode)) {
      continue;  // a folder took its place meanwhile
    }
    if (!S_ISLNK(status.value().st_mode)) {
      // Where the folder itself was to be made, mkdir would have found the file there.
      return errorFrom(create && last ? EEXIST : ENOTDIR);
    }
    entry.status = status.value();
    entry.link = true;
    entry.made = false;
    return entry;
  }
  return failure;
}

// The target of the link open as `link`: read from the link itself, so that it is the
// target of the very link whose owner was checked.
Result<std::string> targetOf(int link) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
  if (length < 0) {
    return lastError();
  }
  if (static_cast<std::size_t>(length) >= target.size()) {
    return errorFrom(ENAMETOOLONG);
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// A name no other writer is likely to pick: hidden, based on the target's name, with 64
// random bits and an extension that no reader mistakes for the target's kind.
std::string temporaryName(std::string_view target) {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  std::uint64_t bits = (std::uint64_t{device()} << 32) | std::uint64_t{device()};
  std::string name = ".";
  name += target;
  name += '.';
  for (int index = 0; index < 16; ++index) {
    name += digits[bits & 0xF];
    bits >>= 4;
  }
  name += ".tmp";
  return name;
}

std::error_code writeAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd, next, remaining);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    if (written == 0) {
      return errorFrom(EIO);
    }
    next += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return {};
}

std::error_code syncToDisk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return lastError();
    }
  }
  return {};
}

std::error_code writeAndRename(Descriptor file, int folder, const std::string& temporary,
                               const std::string& name,
                               const std::function<void(const WritePiece&)>& produce) {
  std::error_code failed;
  produce([&](std::string_view piece) {
    if (!failed) {
      failed = writeAll(file.get(), piece);
    }
  });
  if (failed) {
    return failed;
  }
  if (std::error_code error = syncToDisk(file.get())) {
    return error;
  }
  if (std::error_code error = file.close()) {
    return error;
  }
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace

const std::error_category& folderErrorCategory() {
  static const FolderErrorCategory category;
  return category;
}

std::error_code make_error_code(FolderError error) {
  return {static_cast<int>(error), folderErrorCategory()};
}

Result<Folder> Folder::open(const std::filesystem::path& path, FolderOptions options) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return errorFrom(EINVAL);
  }
  if (text.empty()) {
    return errorFrom(ENOENT);
  }
  Descriptor current;
  if (text.front() == '/') {
    auto root = openRoot();
    if (!root) {
      return root.error();
    }
    current = std::move(root).value();
  } else {
    current = Descriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
      return lastError();
    }
  }

  std::vector<std::string> pending;  // the next component last
  pushComponents(text, pending);
  if (!options.lastMayBeLink) {
    // "DIR/." names DIR: the rule for the last component is about DIR.
    while (!pending.empty() && pending.front() == ".") {
      pending.erase(pending.begin());
    }
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    // "." and ".." are the kernel's to resolve: opened as any other name, they are
    // folders, checked as any other.
    auto opened = openEntry(current.get(), name, options.create, last);
    if (!opened) {
      return opened.error();
    }
    Entry& entry = opened.value();
    if (!trusted(entry.status.st_uid)) {
      return make_error_code(entry.link ? FolderError::linkOfAnotherUser
                                        : FolderError::folderOfAnotherUser);
    }
    if (!entry.link) {
      // Only a folder of this user's: one that replaced the new folder meanwhile may be
      // root's, and is left as it is.
      if (entry.made && entry.status.st_uid == ::geteuid()) {
        if (std::error_code error = makePrivate(entry.descriptor.get())) {
          return error;
        }
      }
      current = std::move(entry.descriptor);
      continue;
    }
    if (last && !options.lastMayBeLink) {
      return make_error_code(FolderError::folderIsLink);
    }
    if (++links > kMaximumLinks) {
      return errorFrom(ELOOP);
    }
    auto target = targetOf(entry.descriptor.get());
    if (!target) {
      return target.error();
    }
    if (target.value().empty()) {
      return errorFrom(ENOENT);
    }
    // An absolute target starts again from "/", a relative one from the folder holding
    // the link, which is `current` still.
    if (target.value().front() == '/') {
      auto root = openRoot();
      if (!root) {
        return root.error();
      }
      current = std::move(root).value();
    }
    pushComponents(target.value(), pending);
  }
  return Folder(current.release());
}

Folder::Folder(Folder&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

Result<Folder::Status> Folder::status() const {
  const auto status = statusOf(descriptor_);
  if (!status) {
    return status.error();
  }
  return Status{status.value().st_uid, static_cast<mode_t>(status.value().st_mode & 07777)};
}

std::error_code Folder::writeAtomically(std::string_view name, std::string_view bytes) const {
  return writeAtomically(name, [bytes](const WritePiece& write) { write(bytes); });
}

std::error_code Folder::writeAtomically(
    std::string_view name, const std::function<void(const WritePiece&)>& produce) const {
  if (!isEntryName(name)) {
    return errorFrom(EINVAL);
  }
  const std::string target(name);
  // O_EXCL makes the temporary file ours alone; a clash with another writer's name only
  // means drawing another one.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temporary = temporaryName(name);
    Descriptor file(::openat(descriptor_, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      if (errno == EEXIST) {
        continue;
      }
      return lastError();
    }
    std::error_code error;
    try {
      // The umask may have taken bits of 0600; none may be added, only restored.
      error = ::fchmod(file.get(), 0600) == 0 ? std::error_code() : lastError();
      if (!error) {
        error = writeAndRename(std::move(file), descriptor_, temporary, target, produce);
      }
    } catch (...) {
      ::unlinkat(descriptor_, temporary.c_str(), 0);
      throw;
    }
    if (error) {
      ::unlinkat(descriptor_, temporary.c_str(), 0);
    }
    return error;
  }
  return errorFrom(EEXIST);
}

std::error_code Folder::rename(std::string_view from, std::string_view to) const {
  if (!isEntryName(from) || !isEntryName(to)) {
    return errorFrom(EINVAL);
  }
  const std::string source(from);
  const std::string target(to);
  if (::renameat(descriptor_, source.c_str(), descriptor_, target.c_str()) != 0) {
    return lastError();
  }
  return {};
}

Result<int> Folder::createFile(std::string_view name, mode_t mode) const {
  if (!isEntryName(name)) {
    return errorFrom(EINVAL);
  }
  const std::string entry(name);
  Descriptor file(::openat(descriptor_, entry.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    return lastError();
  }
  if (::fchmod(file.get(), mode) != 0) {
    const std::error_code error = lastError();
    ::unlinkat(descriptor_, entry.c_str(), 0);
    return error;
  }
  return file.release();
}

Result<int> Folder::lockFile(std::string_view name, bool wait) const {
  if (!isEntryName(name)) {
    return errorFrom(EINVAL);
  }
  const std::string entry(name);
  Descriptor file(::openat(descriptor_, entry.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0600));
  if (!file.valid()) {
    return lastError();
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return lastError();
  }
  if (!S_ISREG(status.st_mode)) {
    return errorFrom(EINVAL);
  }
  // The lock belongs to this open file: a second open, in this process or another, does
  // not get it.
  while (::flock(file.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) {
      return lastError();
    }
  }
  return file.release();
}

std::error_code Folder::removeFile(std::string_view name) const {
  if (!isEntryName(name)) {
    return errorFrom(EINVAL);
  }
  const std::string entry(name);
  if (::unlinkat(descriptor_, entry.c_str(), 0) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace talvenor::files
