// talvenor coredump [--minidump] [--extension BUNDLE] [--keep-cores DIR [--keep-cores-max BYTES]]
//                   PID UID GID SIGNAL TIME LIMIT NAME
// The kernel's core_pattern handler: the core of a crashed process on standard input, the
// kernel's %P %u %g %s %t %c %e as arguments. Writes a report of the crash through the
// extension, and its minidump beside it when asked, and keeps the core compressed when asked.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include "commands.h"
#include "gzip_file.h"
#include "report_submission.h"
#include "settings.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/containers.h"
#include "talvenor/foundation/folder.h"
#include "talvenor/foundation/regular_file.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/linux/core_spool.h"
#include "talvenor/linux/held_process.h"
#include "talvenor/minidump/report_minidump.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"

namespace talvenor::cli {
namespace {

// The kernel's arguments, read.
struct KernelArguments {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t time = 0;
  std::uint64_t limit = 0;  // RLIMIT_CORE of the crashed process, bytes
  std::string name;
};

template <typename T>
T number(const std::string& text, const char* what) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw CommandFailure(kBadInput, std::string("the ") + what + " is not a number: " + text);
  }
  return value;
}

KernelArguments kernelArguments(const CoredumpOptions& options) {
  KernelArguments arguments;
  arguments.pid = number<pid_t>(options.pid, "process id");
  arguments.uid = number<uid_t>(options.uid, "user id");
  arguments.gid = number<gid_t>(options.gid, "group id");
  (void)number<int>(options.signal, "signal");
  arguments.time = number<std::int64_t>(options.time, "time");
  arguments.limit = number<std::uint64_t>(options.limit, "core size limit");
  arguments.name = options.name;
  return arguments;
}

// An unnamed file for the spool, in $TMPDIR or /tmp: nothing is left behind, whatever
// becomes of this process.
int makeSpool() {
  const char* variable = std::getenv("TMPDIR");
  const std::string folder = variable != nullptr && variable[0] == '/' ? variable : "/tmp";
  int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    std::string name = folder + "/talvenor-core.XXXXXX";
    descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor >= 0) {
      ::unlink(name.c_str());
    }
  }
  if (descriptor < 0) {
    throw CommandFailure(kFailure, "cannot make a spool file in " + folder + ": " +
                                       std::error_code(errno, std::generic_category()).message());
  }
  return descriptor;
}

// A name for a file made of the process's name: no '/', no control characters, no dot
// first.
std::string fileNamePart(const std::string& name) {
  std::string part;
  for (const char c : name.substr(0, 64)) {
    const auto byte = static_cast<unsigned char>(c);
    part += byte < 0x21 || byte == 0x7F || c == '/' ? '_' : c;
  }
  if (part.empty() || part.front() == '.') {
    part.insert(part.begin(), '_');
  }
  return part;
}

// The core as it came, compressed, in DIR/core.NAME.PID.TIME.gz; at most as many bytes of
// it as the crashed process's own core size limit allows. Keeping it never costs the
// report: what cannot be kept is dropped, and say() tells why, once the report is out.
class KeptCore {
 public:
  KeptCore(const std::filesystem::path& folder, const KernelArguments& arguments,
           std::uint64_t maximum)
      : limit_(arguments.limit),
        name_("core." + fileNamePart(arguments.name) + "." + std::to_string(arguments.pid) + "." +
              std::to_string(arguments.time) + ".gz"),
        path_(folder / name_) {
    auto opened = openFolder(folder);
    if (const auto* reason = std::get_if<std::string>(&opened)) {
      refuse(folder, *reason);
      return;
    }
    files::Folder& kept = std::get<files::Folder>(opened);
    // Never a file that is there already, nor one through a link in its place.
    auto descriptor = kept.createFile(name_, 0600);
    if (!descriptor) {
      refuse(path_, descriptor.error().message());
      return;
    }
    std::error_code error;
    file_ = GzipFile::create(descriptor.value(), maximum, error);
    if (!file_) {
      static_cast<void>(kept.removeFile(name_));
      refuse(path_, error.message());
      return;
    }
    folder_.emplace(std::move(kept));
  }
  KeptCore(const KeptCore&) = delete;
  KeptCore& operator=(const KeptCore&) = delete;
  // A file neither finished nor removed was cut short by a failure: no part of it stays.
  ~KeptCore() { remove(); }

  // Whether the core is being kept.
  bool keeping() const { return file_ != nullptr; }

  void write(std::span<const std::byte> bytes) {
    if (!file_) {
      return;
    }
    const std::uint64_t room = limit_ - std::min(limit_, file_->taken());
    file_->write(
        bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room))));
  }

  // Finishes the file, or removes what could not be written whole.
  void finish(std::uint64_t coreBytes) {
    if (!file_) {
      return;
    }
    if (!file_->finish()) {
      const std::error_code error = file_->error();
      static_cast<void>(folder_->removeFile(name_));
      refuse(path_, error ? error.message() : "it could not be written");
    } else if (file_->taken() < coreBytes) {
      line_ = "talvenor: core kept in " + path_.native() + " (its first " +
              std::to_string(file_->taken()) + " of " + std::to_string(coreBytes) + " bytes)";
    } else {
      line_ = "talvenor: core kept in " + path_.native();
    }
    release();
  }

  // Removes the file: there was no core.
  void remove() {
    if (!file_) {
      return;
    }
    file_->finish();
    static_cast<void>(folder_->removeFile(name_));
    line_.clear();
    release();
  }

  // Where the core is kept, or why it is not: one line on standard error.
  void say() const {
    if (!line_.empty()) {
      std::fprintf(stderr, "%s\n", line_.c_str());
    }
  }

 private:
  // Root keeps every user's memory here: the folder must be this user's own and closed to
  // everyone else, and reached by no link in its own place that someone could point
  // elsewhere later. The walk makes a missing folder 0700 and follows no link that anyone
  // else owns; a folder that exists is never opened up or closed down, only refused.
  static std::variant<files::Folder, std::string> openFolder(const std::filesystem::path& path) {
    auto folder = files::Folder::open(path, {.create = true, .lastMayBeLink = false});
    if (!folder) {
      return folder.error().message();
    }
    const auto status = folder.value().status();
    if (!status) {
      return status.error().message();
    }
    if (status.value().owner != ::geteuid()) {
      return std::string("the folder belongs to another user");
    }
    if (status.value().permissions != 0700) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.value().permissions));
      return std::string("the folder's mode is ") + mode + ", not 0700";
    }
    return std::move(folder).value();
  }

  void refuse(const std::filesystem::path& where, const std::string& reason) {
    line_ = "talvenor: cannot keep the core in " + where.native() + ": " + reason +
            "; the core is not kept";
    file_.reset();
  }

  // Nothing of the folder stays open once the core is kept: the report's writer, which
  // may run as another user, gets none of it.
  void release() {
    file_.reset();
    folder_.reset();
  }

  std::uint64_t limit_;
  std::string name_;
  std::filesystem::path path_;
  std::optional<files::Folder> folder_;
  std::unique_ptr<GzipFile> file_;
  std::string line_;
};

// Builds and writes the report, printing its path on standard error; the status to exit
// with.
int writeReport(files::RegularFile spool, live::CoreOptions options,
                const std::filesystem::path& bundlePath, bool minidump) {
  const TalvenorReportStore store = extensionStore(bundlePath);
  auto loaded = live::loadCore(std::move(spool), options);
  if (const auto* error = std::get_if<live::CoreError>(&loaded)) {
    throw CommandFailure(kBadInput, "standard input: " + error->message);
  }
  const auto bundle = Bundle::open(bundlePath);
  const InfoDictionary info =
      bundle ? bundle->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  const auto process = std::get<std::shared_ptr<const CrashedProcess>>(std::move(loaded));
  const auto written = OrvelleCrashReporter::processCrashReport(
      process, info, bundle ? bundle->bundleIdentifier() : std::nullopt);
  if (!written) {
    return kFailure;
  }
  std::fprintf(stderr, "talvenor: crash report %s\n", store.url(written->id).c_str());
  // After the report, as its owner: a minidump that cannot be written costs only itself.
  std::string why;
  if (minidump && !minidump::writeBesideReport(
                      minidump::copyForReport(*process, *written, minidump::machineFacts(), false),
                      store.url(written->id), why)) {
    std::fprintf(stderr, "talvenor: no minidump for report %s: %s\n",
                 written->id.lowercaseString().c_str(), why.c_str());
  }
  // Its state at the machine's destinations, names later and a sender, as its owner.
  followUpCapture(CaptureFollowUp::of(toolSettings(SettingsEnvironment::ofThisProcess(true)), true),
                  latenames::lacksNames(*written), store.url(written->id), "talvenor");
  return kSuccess;
}

// Where a report of a process of `uid` goes when the handler runs as root, and as whom it
// is written. TALVENOR_CONTAINERS makes a system store, written as root; otherwise each
// user's reports go to that user's own store in their home directory, written as them,
// and those of a user without a home directory to root's.
struct ReportOwner {
  std::optional<uid_t> uid;  // absent: written as root
  gid_t gid = 0;
  std::optional<std::string> home;
};

std::optional<std::string> homeOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
    return std::nullopt;
  }
  struct stat status {};
  if (::stat(entry->pw_dir, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid) {
    return std::nullopt;
  }
  return std::string(entry->pw_dir);
}

ReportOwner ownerAsRoot(const KernelArguments& arguments) {
  const char* containers = std::getenv(containers::containersVariable);
  if (containers != nullptr && containers[0] != '\0') {
    return {};
  }
  if (arguments.uid != 0) {
    if (auto home = homeOf(arguments.uid)) {
      return {arguments.uid, arguments.gid, std::move(home)};
    }
  }
  return {std::nullopt, 0, homeOf(0)};
}

// Gives up root for the user, for good.
bool becomeUser(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid;
}

// Writes the report as the owner: in a child that has become the user, or here.
int writeReportAs(const ReportOwner& owner, int spool, live::CoreOptions options,
                  const std::filesystem::path& bundlePath, bool minidump) {
  // The spool is opened anew, as a regular file of its own offset, before root is given up.
  auto file = files::RegularFile::open("/proc/self/fd/" + std::to_string(spool));
  if (!file) {
    throw CommandFailure(kFailure, "cannot read the spool file again");
  }
  const auto useHome = [&owner] {
    if (owner.home) {
      ::setenv("HOME", owner.home->c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
    }
  };
  if (!owner.uid) {
    useHome();
    return writeReport(std::move(*file), std::move(options), bundlePath, minidump);
  }
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    throw CommandFailure(kFailure, "cannot start the report's writer");
  }
  if (child == 0) {
    int status = kFailure;
    try {
      if (!becomeUser(*owner.uid, owner.gid)) {
        throw CommandFailure(kFailure, "cannot become user " + std::to_string(*owner.uid));
      }
      useHome();
      status = writeReport(std::move(*file), std::move(options), bundlePath, minidump);
    } catch (const CommandFailure& failure) {
      std::fprintf(stderr, "talvenor: %s\n", failure.what());
      status = failure.status();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "talvenor: %s\n", error.what());
    }
    std::fflush(stderr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kFailure;
}

}  // namespace

int coredumpCommand(const CoredumpOptions& options) {
  // Nothing written here is for anyone but its owner: reports, the kept core, folders.
  ::umask(077);
  const KernelArguments arguments = kernelArguments(options);
  const std::filesystem::path bundle = extensionBundle({"", options.extensionBundle});
  const int spool = makeSpool();

  // A process whose core size limit is 0 wanted no core kept.
  std::optional<KeptCore> kept;
  if (!options.keepCores.empty() && arguments.limit != 0) {
    kept.emplace(options.keepCores, arguments, options.keepCoresMax);
  }
  live::CoreSink sink;
  if (kept && kept->keeping()) {
    sink = [&kept](std::span<const std::byte> bytes) { kept->write(bytes); };
  }
  auto spooled = live::spoolCore(STDIN_FILENO, spool, sink);
  if (const auto* defect = std::get_if<std::string>(&spooled)) {
    if (kept) {
      kept->remove();
    }
    throw CommandFailure(kBadInput, "standard input: " + *defect);
  }
  const live::SpooledCore& core = std::get<live::SpooledCore>(spooled);
  if (kept) {
    kept->finish(core.bytesRead);
  }
  if (!core.complete) {
    std::fprintf(stderr,
                 "talvenor: the core on standard input ended early (after %llu bytes); the report "
                 "holds what came\n",
                 static_cast<unsigned long long>(core.bytesRead));
  }

  live::CoreOptions coreOptions;
  coreOptions.pid = arguments.pid;
  if (auto held = live::readHeldProcess(arguments.pid, core, arguments.time)) {
    coreOptions.threadNames = std::move(held->threadNames);
    if (!held->commandLine.empty()) {
      coreOptions.commandLine = std::move(held->commandLine);
    }
    coreOptions.executablePath = std::move(held->executable);
  }
  const ReportOwner owner = ::geteuid() == 0 ? ownerAsRoot(arguments) : ReportOwner{};
  // The report's line comes first; what became of the kept core follows it.
  int status = kFailure;
  try {
    // Started by the kernel, the handler reads only the machine's settings.
    const bool minidump =
        options.minidump || toolSettings(SettingsEnvironment::ofThisProcess(true)).minidump.value;
    status = writeReportAs(owner, spool, std::move(coreOptions), bundle, minidump);
  } catch (...) {
    if (kept) {
      kept->say();
    }
    throw;
  }
  if (kept) {
    kept->say();
  }
  return status;
}

}  // namespace talvenor::cli
