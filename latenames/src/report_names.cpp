#include "talvenor/latenames/report_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "debug_files.h"
#include "talvenor/foundation/folder.h"
#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "talvenor/symbolication/symbolizer.h"

namespace talvenor::latenames {
namespace {

namespace fs = std::filesystem;
using Symbol = TalvenorReport::Symbol;

// The image a frame lies in, where the report says and the image has a build id.
const TalvenorReport::Image* imageWithBuildID(const TalvenorReport& report,
                                              const TalvenorReport::Frame& frame) {
  if (!frame.imageIndex || *frame.imageIndex < 0 ||
      static_cast<std::uint64_t>(*frame.imageIndex) >= report.images.size()) {
    return nullptr;
  }
  const TalvenorReport::Image& image = report.images[static_cast<std::size_t>(*frame.imageIndex)];
  return image.buildID ? &image : nullptr;
}

bool lacksLine(const TalvenorReport::Frame& frame) {
  return !frame.symbols.empty() && (!frame.symbols.back().file || !frame.symbols.back().line);
}

// A frame to name, and the address to look it up at.
struct Wanted {
  TalvenorReport::Frame* frame = nullptr;
  std::uint64_t lookUp = 0;
};

// Closes a descriptor when it goes away.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

std::string errnoText(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The whole of an open regular file of at most `limit` bytes.
std::optional<std::string> readAll(int descriptor, std::uint64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(descriptor, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

struct NameFinder::State {
  explicit State(DebugFileSources sources)
      : debugRoot(sources.debugRoot), finder(std::move(sources)) {}

  symbolication::Symbolizer& symbolizer() {
    if (!started) {
      symbolication::SymbolizerOptions options;
      options.debugRoot = debugRoot;
      started.emplace(std::move(options));
    }
    return *started;
  }

  fs::path debugRoot;
  DebugFileFinder finder;
  // Debug files found, by build id; absent for a build id none was found for.
  std::map<std::string, std::optional<DebugFile>> found;
  std::optional<symbolication::Symbolizer> started;
};

NameFinder::NameFinder(DebugFileSources sources)
    : state_(std::make_unique<State>(std::move(sources))) {}

NameFinder::~NameFinder() = default;

NamesAdded NameFinder::addNames(TalvenorReport& report) {
  NamesAdded added;
  // A thread's first frame is where it was interrupted, and is looked up as it is; every
  // other frame is a return address, looked up inside the call it returns from (the
  // capture does the same), unless it is also some thread's interrupted instruction.
  std::set<std::uint64_t> interrupted;
  for (const TalvenorReport::Thread& thread : report.threads) {
    if (!thread.frames.empty()) {
      interrupted.insert(thread.frames.front().address);
    }
  }
  // The frames to name, by the image they lie in.
  std::map<std::size_t, std::vector<Wanted>> wanted;
  std::set<std::size_t> nameless;
  for (TalvenorReport::Thread& thread : report.threads) {
    for (std::size_t index = 0; index < thread.frames.size(); ++index) {
      TalvenorReport::Frame& frame = thread.frames[index];
      if (!imageWithBuildID(report, frame) || (!frame.symbols.empty() && !lacksLine(frame))) {
        continue;
      }
      const auto image = static_cast<std::size_t>(*frame.imageIndex);
      const bool isReturn = index > 0 && frame.address != 0 && !interrupted.contains(frame.address);
      wanted[image].push_back({&frame, isReturn ? frame.address - 1 : frame.address});
      if (frame.symbols.empty()) {
        nameless.insert(image);
      }
    }
  }
  std::vector<symbolication::Module> modules;
  std::vector<Wanted> asked;
  // The images whose nameless frames only a debug file could name: none was found, or only
  // a file without debug information (the symbolizer may still follow its debug link).
  std::vector<std::size_t> withoutDebugFile;
  for (const auto& [image, frames] : wanted) {
    const TalvenorReport::Image& described = report.images[image];
    auto [entry, isNew] = state_->found.try_emplace(*described.buildID);
    if (isNew) {
      entry->second = state_->finder.find(described);
    }
    if (nameless.contains(image) && (!entry->second || !entry->second->identity.hasDebugInfo)) {
      withoutDebugFile.push_back(image);
    }
    if (!entry->second) {
      continue;
    }
    modules.push_back({entry->second->path, described.baseAddress, described.size,
                       entry->second->identity.linkAddress});
    asked.insert(asked.end(), frames.begin(), frames.end());
  }
  std::vector<std::uint64_t> addresses;
  addresses.reserve(asked.size());
  for (const Wanted& frame : asked) {
    addresses.push_back(frame.lookUp);
  }
  const auto lists = asked.empty() ? std::vector<std::vector<SymbolicatedFrame>>{}
                                   : state_->symbolizer().symbolicate(modules, addresses);
  for (std::size_t i = 0; i < asked.size() && i < lists.size(); ++i) {
    if (lists[i].empty()) {
      continue;
    }
    TalvenorReport::Frame& frame = *asked[i].frame;
    // Offsets count from the frame's own address, as the capture's do.
    const std::uint64_t moved = frame.address - asked[i].lookUp;
    if (frame.symbols.empty()) {
      for (const SymbolicatedFrame& entry : lists[i]) {
        Symbol symbol{entry.symbol, entry.symbolOffset + moved, entry.sourceFile, entry.sourceLine,
                      entry.isInline};
        symbol.addedLater = true;
        frame.symbols.push_back(std::move(symbol));
      }
      ++added.frames;
      continue;
    }
    // A name the capture found stays as it is; only the file and line of the same
    // function are added to it.
    Symbol& outermost = frame.symbols.back();
    const SymbolicatedFrame& function = lists[i].back();
    if (function.isInline || function.symbol != outermost.name) {
      continue;
    }
    bool changed = false;
    if (!outermost.file && function.sourceFile) {
      outermost.file = function.sourceFile;
      changed = true;
    }
    if (!outermost.line && function.sourceLine) {
      outermost.line = function.sourceLine;
      changed = true;
    }
    added.lines += changed ? 1 : 0;
  }
  for (const std::size_t image : withoutDebugFile) {
    const auto& frames = wanted[image];
    if (std::any_of(frames.begin(), frames.end(),
                    [](const Wanted& frame) { return frame.frame->symbols.empty(); })) {
      added.imagesWithoutFile.push_back(report.images[image].path);
    }
  }
  return added;
}

NamesAdded addNames(TalvenorReport& report, const DebugFileSources& sources) {
  return NameFinder(sources).addNames(report);
}

bool lacksNames(const TalvenorReport& report) {
  for (const TalvenorReport::Thread& thread : report.threads) {
    for (const TalvenorReport::Frame& frame : thread.frames) {
      if (frame.symbols.empty() && imageWithBuildID(report, frame)) {
        return true;
      }
    }
  }
  return false;
}

bool rewriteReport(const fs::path& path, const std::function<bool(TalvenorReport&)>& change,
                   std::string& why) {
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().native();
  auto opened = files::Folder::open(directory);
  if (!opened) {
    why = "cannot open " + directory.native() + ": " + opened.error().message();
    return false;
  }
  const files::Folder& folder = opened.value();
  // Every rewriter of the report takes its lock first, so that none writes back a copy
  // read before another's change.
  const std::string lockName = path.stem().native() + ".lock";
  auto locked = folder.lockFile(lockName, true);
  if (!locked) {
    why = "cannot lock the report (" + lockName + "): " + locked.error().message();
    return false;
  }
  const Descriptor lock(locked.value());
  Descriptor file(
      ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
    why = errnoText("cannot read the report");
    return false;
  }
  if (!S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > TalvenorReportStore::maximumFileSize) {
    why = "the report is no regular file of at most 1 GiB";
    return false;
  }
  const auto bytes = readAll(file.get(), static_cast<std::uint64_t>(status.st_size));
  if (!bytes) {
    why = errnoText("cannot read the report");
    return false;
  }
  std::optional<TalvenorReport> report = decodeReport(*bytes);
  if (!report) {
    why = "the file holds no report document";
    return false;
  }
  if (!change(*report)) {
    return true;
  }
  std::string document;
  try {
    document = encodeReport(*report);
  } catch (const std::exception& error) {
    why = std::string("cannot encode the report: ") + error.what();
    return false;
  }
  // Written whole beside it, as the report's owner with its mode and modification time
  // (the store orders reports of one second by it), then renamed over it.
  const std::string partial = "." + name + ".rewrite";
  (void)folder.removeFile(partial);
  auto created = folder.createFile(partial, status.st_mode & 0777);
  if (!created) {
    why = "cannot write " + partial + ": " + created.error().message();
    return false;
  }
  Descriptor out(created.value());
  const timespec times[2] = {status.st_atim, status.st_mtim};
  bool written = writeAll(out.get(), document);
  if (written && (status.st_uid != ::geteuid() || status.st_gid != ::getegid())) {
    written = ::fchown(out.get(), status.st_uid, status.st_gid) == 0;
  }
  written = written && ::fchmod(out.get(), status.st_mode & 0777) == 0 &&
            ::futimens(out.get(), times) == 0 && ::fsync(out.get()) == 0;
  if (!written) {
    why = errnoText("cannot write the report");
    (void)folder.removeFile(partial);
    return false;
  }
  ::close(out.release());
  if (const std::error_code error = folder.rename(partial, name)) {
    why = "cannot replace the report: " + error.message();
    (void)folder.removeFile(partial);
    return false;
  }
  return true;
}

}  // namespace talvenor::latenames
