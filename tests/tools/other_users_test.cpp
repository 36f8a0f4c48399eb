// What one user can and cannot do to another through the reporter, which is installed for
// the whole machine, linked into privileged programs and run as root: a setuid program's
// crash handler takes nothing from the user who runs it, links a user plants in their store
// never lead a writer into someone else's folder, reports and their folders are private
// whatever the umask, a daemon that gave up root stays closed to its new user while it
// crashes, and strangers cannot reach a run's handler process. Most cases need root, to
// make users of their own; they skip when not run as root.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_files.h"
#include "other_users.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

#if !defined(TALVENOR_INSTALL_PREFIX) || !defined(TALVENOR_INSTALLED_LIBEXEC)
#error "the build says where installing puts the crash handler's files"
#endif

extern char** environ;

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "crash_handler_program.c";
const fs::path kHandler = test::kBinaryDir / "tools" / "talvenor-handler";
const fs::path kBundle = test::kBinaryDir / "OrvelleCrashReporter.appex";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
constexpr const char* kStoreInHome = ".local/share/talvenor/containers";
constexpr auto kHangLimit = std::chrono::seconds(60);

// A corpse the extension captures: one thread, a fault at 24.
const std::string kCorpse =
    R"({"corpseVersion":1,"reason":{"exception":1,"codes":[1,24]},"images":[],)"
    R"("memory":[{"address":65536,"base64":"AAAAAAAAAAA="}],)"
    R"("threads":[{"id":7,"state":{"pc":4096,"lr":0,"fp":0,"sp":65536}}]})";

bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The crash handler's test program, its crash handler's default files `defaults` (the
// folder holding the handler and the extension bundle), built at `output`.
std::string buildProgram(const fs::path& output, const fs::path& defaults) {
  std::vector<fs::path> sources = test::kCrashHandlerSources;
  sources.insert(sources.begin(), kProgramSource);
  return test::buildProgramOnce(output, sources, [&](const std::string& file) {
    const fs::path library = test::kSourceDir / "library";
    std::string command =
        "cc -g -O1 -fno-omit-frame-pointer -pthread -I" +
        test::shellQuote((library / "include").native()) + " -I" +
        test::shellQuote((library / "src").native()) + " -I" +
        test::shellQuote((test::kSourceDir / "platform" / "crashhandler" / "include").native()) +
        " '-DTALVENOR_DEFAULT_LIBEXEC=\"" + defaults.native() + "\"' -o " + test::shellQuote(file) +
        test::shellQuoted(sources);
    return command;
  });
}

// The report paths a run or capture named on its standard error, in order.
std::vector<fs::path> reportsNamed(const std::string& err) {
  std::vector<fs::path> paths;
  const std::string marker = "talvenor: crash report ";
  for (std::size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    const std::size_t from = at + marker.size();
    paths.emplace_back(err.substr(from, err.find('\n', from) - from));
  }
  return paths;
}

// The entries of a tree with their owners and modes, to tell whether anything changed.
std::map<fs::path, std::string> stateOf(const fs::path& folder) {
  std::map<fs::path, std::string> state;
  for (const fs::path& entry : test::treeOf(folder)) {
    struct stat status {};
    ::lstat(entry.c_str(), &status);
    state[entry] = std::to_string(status.st_uid) + ":" + std::to_string(status.st_mode) + ":" +
                   std::to_string(status.st_size);
  }
  return state;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Makes the folders from `base` (which exists) down to `base / relative`, each of the user
// with `mode`.
void makeFoldersOf(const fs::path& base, const fs::path& relative, uid_t uid, gid_t gid,
                   mode_t mode) {
  fs::path folder = base;
  for (const fs::path& part : relative) {
    folder /= part;
    std::error_code ignored;
    fs::create_directory(folder, ignored);
    static_cast<void>(::chown(folder.c_str(), uid, gid));
    ::chmod(folder.c_str(), mode);
  }
}

class OtherUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::runningAsRoot()) {
      GTEST_SKIP() << "needs root: it makes users of its own and runs programs as them";
    }
    for (const char* tool : {"cc", "cmake"}) {
      if (!haveCommand(tool)) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    if (!haveCommand("useradd") && !fs::exists("/usr/sbin/useradd")) {
      GTEST_SKIP() << "useradd (the passwd package) is not installed";
    }
    // Other users must be able to enter it: the homes and the programs are here.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  }

  const fs::path& root() const { return temporary_.path(); }

  // A throwaway user whose home is under this test's folder.
  test::ThrowawayUser user() {
    std::string why;
    std::optional<test::ThrowawayUser> made = test::ThrowawayUser::make(root(), why);
    if (!made) {
      throw std::runtime_error(why);
    }
    return std::move(*made);
  }

  // The build installed under `prefix` (readable by every user), or a test failure.
  void install(const fs::path& prefix) {
    const test::Outcome installed = test::runProgram(
        {"cmake", "--install", test::kBinaryDir.native(), "--prefix", prefix.native()}, root());
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }

  // The test program, with no crash handler files of its own (they come from
  // TALVENOR_HANDLER and TALVENOR_EXTENSION), where every user may run it.
  fs::path crasher() {
    const fs::path built = test::kBinaryDir / "tests" / "crash_handler_program_any_user";
    EXPECT_EQ(buildProgram(built, "/nonexistent"), "");
    const fs::path copy = root() / "bin" / "crasher";
    fs::create_directories(copy.parent_path());
    ::chmod(copy.parent_path().c_str(), 0755);
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  test::Outcome runAs(const test::RunAs& how, const std::vector<std::string>& arguments) {
    return test::runAs(how, arguments, root());
  }

  test::TemporaryDirectory temporary_;
};

// --- A setuid program ----------------------------------------------------------------

// A mount namespace of this test's own, for file systems that stand in for the install
// prefix and root's home: what the test puts there is seen by nobody else, and goes with it.
class PrivateMounts {
 public:
  PrivateMounts() : original_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  ~PrivateMounts() {
    if (original_ >= 0) {
      static_cast<void>(::setns(original_, CLONE_NEWNS));
      ::close(original_);
    }
  }

  const std::string& why() const { return why_; }

  // An empty file system of root's over `folder`, with that mode.
  bool coverWithEmptyFolder(const fs::path& folder, mode_t mode) {
    char options[32];
    std::snprintf(options, sizeof options, "mode=%o", static_cast<unsigned>(mode));
    return ::mount("talvenor-test", folder.c_str(), "tmpfs", 0, options) == 0;
  }

 private:
  int original_;
  std::string why_;
};

// A setuid-root program linking the library, run by a user who points every variable the
// crash handler reads at their own files: none of it is used. The installed handler (at
// the path the library holds) serves the crash as root, the report goes to root's own
// store, and nothing of the user's is run, made or written. An installed handler someone
// else may have changed is not started at all.
TEST_F(OtherUsersTest, ASetuidProgramTakesNothingFromTheUserWhoRunsIt) {
  const fs::path prefix = TALVENOR_INSTALL_PREFIX;
  const fs::path libexec = TALVENOR_INSTALLED_LIBEXEC;
  std::error_code error;
  if (prefix == "/" || prefix == "/usr" || !fs::is_directory(prefix, error)) {
    GTEST_SKIP() << "the build installs into " << prefix
                 << ", which this test cannot cover with a file system of its own";
  }
  const fs::path built = test::kBinaryDir / "tests" / "crash_handler_program_installed";
  ASSERT_EQ(buildProgram(built, libexec), "");
  PrivateMounts mounts;
  if (!mounts.why().empty()) {
    GTEST_SKIP() << mounts.why();
  }
  ASSERT_TRUE(mounts.coverWithEmptyFolder(prefix, 0755)) << std::strerror(errno);
  ASSERT_TRUE(mounts.coverWithEmptyFolder("/root", 0700)) << std::strerror(errno);
  install(prefix);
  const fs::path program = prefix / "bin" / "talvenor-setuid-test";
  fs::copy_file(built, program);
  ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  struct statvfs filesystem {};
  if (::statvfs(program.c_str(), &filesystem) != 0 || (filesystem.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << prefix << " is mounted nosuid";
  }

  const test::ThrowawayUser a = user();
  const fs::path home = a.home();
  const fs::path ran = home / "handler-ran";
  test::writeText(home / "handler", "#!/bin/sh\nid -u >" + test::shellQuote(ran.native()) + "\n");
  fs::copy(libexec / "OrvelleCrashReporter.appex", home / "extension.appex",
           fs::copy_options::recursive);
  for (const fs::path& entry : test::treeOf(home)) {
    ASSERT_EQ(::lchown(entry.c_str(), a.uid(), a.gid()), 0) << entry;
  }
  ::chmod((home / "handler").c_str(), 0755);
  const test::RunAs asA{
      .uid = a.uid(),
      .gid = a.gid(),
      .environment = {"HOME=" + home.native(), "XDG_DATA_HOME=" + (home / "data").native(),
                      "TALVENOR_CONTAINERS=" + (home / "containers").native(),
                      "TALVENOR_HANDLER=" + (home / "handler").native(),
                      "TALVENOR_EXTENSION=" + (home / "extension.appex").native(),
                      "TALVENOR_HANDLER_SOCKET=" + (home / "socket").native(),
                      "TALVENOR_HANDLER_FD=2:1:1", "TALVENOR_REPORT_PIPE=2:1",
                      "PATH=/usr/bin:/bin"},
      .directory = home};
  const fs::path store = fs::path("/root") / kStoreInHome / kReportFolder;
  const auto homeBefore = stateOf(home);

  const test::Outcome crashed = runAs(asA, {program.native(), "start-status"});
  EXPECT_EQ(crashed.out, "start 0\n") << crashed.err;
  EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.err;
  EXPECT_FALSE(fs::exists(ran)) << "the user's handler ran as " << test::readText(ran);
  EXPECT_EQ(stateOf(home), homeBefore);
  const std::vector<fs::path> reports = reportsNamed(crashed.err);
  ASSERT_EQ(reports.size(), 1u) << crashed.err;
  EXPECT_EQ(reports[0].parent_path(), store);
  // Only where the report is: what it holds is no business of the user who ran it.
  EXPECT_THAT(crashed.err, Not(HasSubstr(" crashed: ")));
  const auto report = decodeReport(test::readText(reports[0]));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reason.signalName, "SIGSEGV");
  struct stat status {};
  ASSERT_EQ(::stat(reports[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  for (fs::path folder = store; folder != "/root"; folder = folder.parent_path()) {
    EXPECT_EQ(test::modeOf(folder), 0700u) << folder;
  }

  // A handler or extension bundle someone but root may have changed is not started.
  const struct {
    const char* what;
    std::function<void()> tamper;
    std::function<void()> mend;
  } tamperings[] = {
      {"a folder others may write", [&] { ::chmod(libexec.c_str(), 0775); },
       [&] { ::chmod(libexec.c_str(), 0755); }},
      {"a handler of the user's",
       [&] { static_cast<void>(::chown((libexec / "talvenor-handler").c_str(), a.uid(), 0)); },
       [&] { static_cast<void>(::chown((libexec / "talvenor-handler").c_str(), 0, 0)); }},
      {"an information dictionary others may write",
       [&] {
         ::chmod((libexec / "OrvelleCrashReporter.appex" / "Contents" / "Info.plist").c_str(),
                 0666);
       },
       [&] {
         ::chmod((libexec / "OrvelleCrashReporter.appex" / "Contents" / "Info.plist").c_str(),
                 0644);
       }},
  };
  for (const auto& tampering : tamperings) {
    SCOPED_TRACE(tampering.what);
    tampering.tamper();
    const test::Outcome unprotected = runAs(asA, {program.native(), "start-status"});
    tampering.mend();
    EXPECT_EQ(unprotected.out, "start " + std::to_string(EPERM) + "\n") << unprotected.err;
    EXPECT_EQ(unprotected.status, 128 + SIGSEGV);
    EXPECT_THAT(reportsNamed(unprotected.err), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(ran));
  }
  EXPECT_EQ(test::namesIn(store).size(), 1u);
}

// --- Links in a user's store ----------------------------------------------------------

// A user's store folders replaced by links of theirs into another user's store and into a
// folder only root may enter, before a capture and while one runs, through every way a
// crash reaches a store: nothing is written outside the user's own store, and the user's
// crash is either there or refused with a line saying why.
TEST_F(OtherUsersTest, LinksInAUsersStoreNeverLeadAWriterIntoAnotherFolder) {
  const fs::path prefix = root() / "prefix";
  install(prefix);
  const fs::path tool = prefix / "bin" / "talvenor";
  const fs::path libexec = prefix / "libexec" / "talvenor";
  const fs::path program = crasher();
  const test::ThrowawayUser a = user();
  const test::ThrowawayUser b = user();
  const fs::path otherStore = b.home() / kStoreInHome / kReportFolder;
  makeFoldersOf(b.home(), fs::path(kStoreInHome) / kReportFolder, b.uid(), b.gid(), 0700);
  test::writeText(otherStore / "theirs.json", "{}");
  ASSERT_EQ(::chown((otherStore / "theirs.json").c_str(), b.uid(), b.gid()), 0);
  const fs::path rootOnly = root() / "root-only";
  fs::create_directory(rootOnly);
  ::chmod(rootOnly.c_str(), 0700);
  const fs::path containers = a.home() / kStoreInHome;

  std::string why;
  const auto core =
      test::runForCore("exec " + test::shellQuote(program.native()) + " start-status", root(), why);
  const auto now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  const std::vector<std::string> asAEnvironment = {
      "HOME=" + a.home().native(), "PATH=/usr/bin:/bin",
      "TALVENOR_HANDLER=" + (libexec / "talvenor-handler").native(),
      "TALVENOR_EXTENSION=" + (libexec / "OrvelleCrashReporter.appex").native()};
  const test::RunAs asA{.uid = a.uid(), .gid = a.gid(), .environment = asAEnvironment};
  const test::RunAs asRoot{.uid = std::nullopt,
                           .environment = {"HOME=" + a.home().native(), "PATH=/usr/bin:/bin"}};
  const std::vector<std::string> crash = {program.native(), "start-status"};
  struct Way {
    std::string name;
    test::RunAs how;
    std::vector<std::string> command;
  };
  std::vector<Way> ways = {
      {"crash handler", asA, crash},
      {"run", asA, {tool.native(), "run", "--", crash[0], crash[1]}},
      {"run --trace", asA, {tool.native(), "run", "--trace", "--", crash[0], crash[1]}},
      {"root's run with the user's HOME", asRoot, {tool.native(), "run", "--", crash[0], crash[1]}},
  };
  if (core) {
    ways.push_back({"coredump as root",
                    {.uid = std::nullopt, .environment = {"PATH=/usr/bin:/bin"}},
                    {"/bin/sh", "-c",
                     "exec " + test::shellQuote(tool.native()) + " coredump 1 " +
                         std::to_string(a.uid()) + " " + std::to_string(a.gid()) + " 11 " + now +
                         " 0 crasher <" + test::shellQuote(core->native())}});
  } else {
    ADD_FAILURE() << "no core for coredump: " << why;
  }

  const auto othersUntouched = [&](const std::string& trace) {
    SCOPED_TRACE(trace);
    EXPECT_EQ(test::namesIn(otherStore), std::vector<std::string>{"theirs.json"});
    EXPECT_EQ(test::readText(otherStore / "theirs.json"), "{}");
    EXPECT_TRUE(fs::is_empty(rootOnly));
  };
  const struct {
    const char* level;  // the folder of the user's store the link replaces
    fs::path link;      // within the home
  } levels[] = {
      {"the report folder", fs::path(kStoreInHome) / kReportFolder},
      {"the containers folder", kStoreInHome},
  };
  for (const auto& level : levels) {
    for (const fs::path& target : {otherStore, rootOnly}) {
      for (const Way& way : ways) {
        SCOPED_TRACE(way.name + ": " + level.level + " a link to " + target.native());
        fs::remove_all(a.home() / ".local");
        makeFoldersOf(a.home(), level.link.parent_path(), a.uid(), a.gid(), 0700);
        const fs::path link = a.home() / level.link;
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), a.uid(), a.gid()), 0);
        const test::Outcome outcome = runAs(way.how, way.command);
        othersUntouched(outcome.err);
        EXPECT_THAT(reportsNamed(outcome.err), ::testing::IsEmpty()) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("Could not")) << outcome.err;
        EXPECT_EQ(outcome.status, way.command[0] == "/bin/sh" ? 1 : 128 + SIGSEGV) << outcome.err;
      }
    }
  }

  // While captures run, the user swaps their report folder for a link into the other
  // user's store and back, again and again.
  fs::remove_all(a.home() / ".local");
  const fs::path folder = containers / kReportFolder;
  const fs::path aside = containers / "group.org.talvenor.demo/aside";
  makeFoldersOf(a.home(), fs::path(kStoreInHome) / kReportFolder, a.uid(), a.gid(), 0700);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (!test::becomeUser(a.uid(), a.gid())) {
      ::_exit(1);
    }
    for (;;) {
      ::rename(folder.c_str(), aside.c_str());
      ::symlink(otherStore.c_str(), folder.c_str());
      ::usleep(300);
      ::unlink(folder.c_str());
      ::rename(aside.c_str(), folder.c_str());
      ::usleep(300);
    }
  }
  std::vector<fs::path> written;
  for (int round = 0; round < 10; ++round) {
    const Way& way = ways[round % 2 == 0 ? 0 : ways.size() - 1];
    const test::Outcome outcome = runAs(way.how, way.command);
    SCOPED_TRACE(way.name + " while the folder is swapped, round " + std::to_string(round));
    const std::vector<fs::path> reports = reportsNamed(outcome.err);
    if (reports.empty()) {
      EXPECT_THAT(outcome.err, HasSubstr("Could not")) << outcome.err;
    } else {
      written.push_back(reports[0].filename());
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  // Each report written is in the user's own folder, under whichever name it had then.
  for (const fs::path& name : written) {
    EXPECT_TRUE(fs::exists(folder / name) || fs::exists(aside / name)) << name;
  }
  othersUntouched("after the swapping");
}

// --- A run with no HOME --------------------------------------------------------------

// A system service, or `env -i`, runs a program with no HOME: the store is the one the
// password database gives the user. A user it gives none has no store at all: the program
// runs all the same, unprotected, and one line says why.
TEST_F(OtherUsersTest, ARunWithoutHomeFindsTheUsersStoreOrRunsUnprotected) {
  const fs::path prefix = root() / "prefix";
  install(prefix);
  const fs::path tool = prefix / "bin" / "talvenor";
  const fs::path program = crasher();
  const test::ThrowawayUser a = user();
  const test::Outcome crashed =
      runAs({.uid = a.uid(), .gid = a.gid(), .environment = {}},
            {tool.native(), "run", "--", program.native(), "start-status"});
  EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.err;
  const std::vector<fs::path> reports = reportsNamed(crashed.err);
  ASSERT_EQ(reports.size(), 1u) << crashed.err;
  EXPECT_EQ(reports[0].parent_path(), a.home() / kStoreInHome / kReportFolder);
  EXPECT_TRUE(fs::exists(reports[0]));

  constexpr uid_t kNobodyKnown = 54321;  // no entry in the password database
  ASSERT_EQ(::getpwuid(kNobodyKnown), nullptr);
  const test::Outcome unprotected =
      runAs({.uid = kNobodyKnown, .gid = kNobodyKnown, .environment = {}},
            {tool.native(), "run", "--", "/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(unprotected.status, 3) << unprotected.err;
  EXPECT_THAT(unprotected.err, HasSubstr("talvenor: no report can be stored ("));
  EXPECT_THAT(unprotected.err, HasSubstr("; /bin/sh runs unprotected\n"));
}

// --- Private reports -----------------------------------------------------------------

// Reports and the folders the store makes are the writer's alone under any umask, through
// every way a crash reaches the store.
TEST(PrivateReportsTest, ReportsAndTheirFoldersAreTheWritersAloneWhateverTheUmask) {
  const test::TemporaryDirectory temporary;
  const fs::path program = test::kBinaryDir / "tests" / "crash_handler_program_any_user";
  ASSERT_EQ(buildProgram(program, "/nonexistent"), "");
  test::writeText(temporary.path() / "corpse.json", kCorpse);
  std::string why;
  const auto core = test::runForCore("exec " + test::shellQuote(program.native()) + " start-status",
                                     temporary.path(), why);
  const std::string tool = test::kTalvenor.native();
  const std::vector<std::string> crash = {program.native(), "start-status"};
  std::vector<std::pair<std::string, std::vector<std::string>>> ways = {
      {"crash-handler", crash},
      {"run", {tool, "run", "--", crash[0], crash[1]}},
      {"run-trace", {tool, "run", "--trace", "--", crash[0], crash[1]}},
      {"capture", {tool, "capture", (temporary.path() / "corpse.json").native()}},
  };
  if (core) {
    ways.push_back({"capture-core", {tool, "capture", "--core", core->native()}});
    ways.push_back({"coredump",
                    {"/bin/sh", "-c",
                     "exec " + test::shellQuote(tool) + " coredump 1 " +
                         std::to_string(::getuid()) + " " + std::to_string(::getgid()) +
                         " 11 1 0 crasher <" + test::shellQuote(core->native())}});
  } else {
    ADD_FAILURE() << "no core: " << why;
  }
  for (const auto& [name, command] : ways) {
    SCOPED_TRACE(name);
    const fs::path containers = temporary.path() / "containers" / name;
    std::vector<std::string> environment = currentEnvironment();
    environment.push_back("TALVENOR_CONTAINERS=" + containers.native());
    environment.push_back("TALVENOR_HANDLER=" + kHandler.native());
    environment.push_back("TALVENOR_EXTENSION=" + kBundle.native());
    const test::Outcome outcome = test::runAs({.uid = std::nullopt,
                                               .environment = environment,
                                               .umask = 0,
                                               .directory = temporary.path()},
                                              command, temporary.path());
    std::size_t reports = 0;
    for (const fs::path& entry : test::treeOf(containers)) {
      if (fs::is_directory(fs::symlink_status(entry))) {
        EXPECT_EQ(test::modeOf(entry), 0700u) << entry;
      } else {
        EXPECT_EQ(test::modeOf(entry), 0600u) << entry;
        reports += entry.extension() == ".json";
      }
    }
    EXPECT_EQ(reports, 1u) << outcome.err;
  }
}

// --- A daemon that gave up root ------------------------------------------------------

// A program started as root, its standard output read through a pipe.
struct Started {
  pid_t pid = -1;
  int out = -1;
};

// Its standard error goes to the file `err`.
Started startWithPipe(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, const fs::path& err) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  Started started;
  started.pid = ::fork();
  if (started.pid == 0) {
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  started.out = out[0];
  return started;
}

// The words the program said, as "WORD NUMBER" lines, once it has said `count` of them.
std::map<std::string, long> readWords(int fd, std::size_t count) {
  std::map<std::string, long> words;
  std::string said;
  while (words.size() < count) {
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    said.append(buffer, static_cast<std::size_t>(got));
    words.clear();
    std::istringstream lines(said);
    for (std::string word; lines >> word;) {
      long value = 0;
      if (lines >> value) {
        words[word] = value;
      }
    }
  }
  return words;
}

// Whether a process of `uid` takes the descriptor `fd` of process `pid` (pidfd_getfd, as an
// attacker of that user would) at any moment until the process has gone. `ready` is told
// once the first try is over.
bool takesDescriptor(uid_t uid, gid_t gid, pid_t pid, int fd, const std::function<void()>& ready) {
  int result[2];
  int started[2];
  if (::pipe(result) != 0 || ::pipe(started) != 0) {
    return false;
  }
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    if (!test::becomeUser(uid, gid)) {
      ::_exit(1);
    }
    char taken = 'n';
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (bool first = true; std::chrono::steady_clock::now() < deadline; first = false) {
      const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      pollfd ended{process, POLLIN, 0};
      if (process < 0 || ::poll(&ended, 1, 0) != 0) {
        break;  // it has ended
      }
      const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
      if (copy >= 0) {
        taken = 't';
        ::close(copy);
      }
      ::close(process);
      if (first) {
        static_cast<void>(::write(started[1], "r", 1));
      }
    }
    static_cast<void>(::write(result[1], &taken, 1));
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(started[1]);
  char byte = 0;
  static_cast<void>(::read(started[0], &byte, 1));
  ready();
  char taken = 0;
  const bool answered = ::read(result[0], &taken, 1) == 1;
  ::waitpid(attacker, nullptr, 0);
  ::close(result[0]);
  ::close(started[0]);
  return answered && taken == 't';
}

// A daemon started as root opens a file only root may read and becomes an ordinary user.
// The kernel keeps it closed to processes of that user (it is not dumpable), and the crash
// handler keeps it so while it crashes; the root handler process reports it all the same,
// its own or a root `talvenor run`'s. A handler process started only after giving up root
// may not trace it: the crash goes unreported, with a line saying why. The control: a
// daemon that made itself dumpable again gives the descriptor away at once.
TEST_F(OtherUsersTest, ADaemonThatGaveUpRootStaysClosedToItsUserWhileItCrashes) {
  const fs::path program = crasher();
  const test::ThrowawayUser daemon = user();
  const fs::path secret = root() / "secret";
  test::writeText(secret, "secret");
  ::chmod(secret.c_str(), 0600);
  const fs::path containers = root() / "containers";
  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "TALVENOR_CONTAINERS=" + containers.native(),
      "TALVENOR_HANDLER=" + kHandler.native(), "TALVENOR_EXTENSION=" + kBundle.native()};
  const std::vector<std::string> drop = {program.native(), "drop-privileges",
                                         std::to_string(daemon.uid()), std::to_string(daemon.gid()),
                                         secret.native()};
  std::vector<std::string> underRun = {test::kTalvenor.native(), "run", "--"};
  underRun.insert(underRun.end(), drop.begin(), drop.end());
  std::vector<std::string> dumpable = drop;
  dumpable.push_back("dumpable");
  std::vector<std::string> startedAfter = drop;
  startedAfter.push_back("start-after");
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool opened;
    bool reported;
  } cases[] = {
      {"made dumpable again", dumpable, true, true},
      {"its own handler process", drop, false, true},
      {"a root talvenor run", underRun, false, true},
      {"a handler process started once it gave up root", startedAfter, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<fs::path> before = test::entriesOf(containers / kReportFolder);
    const fs::path err = root() / "stderr";
    const Started started = startWithPipe(c.command, environment, err);
    ASSERT_GT(started.pid, 0);
    const std::map<std::string, long> words = readWords(started.out, 2);
    ASSERT_TRUE(words.contains("descriptor") && words.contains("pid")) << words.size();
    const pid_t pid = static_cast<pid_t>(words.at("pid"));
    const bool taken =
        takesDescriptor(daemon.uid(), daemon.gid(), pid, static_cast<int>(words.at("descriptor")),
                        [pid] { ::kill(pid, SIGUSR1); });
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    ::close(started.out);
    EXPECT_EQ(taken, c.opened);
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV))
        << status;
    std::size_t added = 0;
    for (const fs::path& entry : test::entriesOf(containers / kReportFolder)) {
      added += !before.contains(entry);
    }
    EXPECT_EQ(added, c.reported ? 1u : 0u) << test::readText(err);
    if (!c.reported) {
      EXPECT_THAT(test::readText(err), HasSubstr("is not reported: it is not dumpable"));
    }
  }
}

// --- Strangers and a run's handler process -------------------------------------------

// The paths and abstract names of listening sockets of talvenor's that /proc/net/unix
// shows to everyone.
std::vector<std::string> advertisedSockets() {
  std::vector<std::string> names;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    const std::size_t at = line.find_last_of(' ');
    const std::string name = at == std::string::npos ? "" : line.substr(at + 1);
    if (name.find("talvenor") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

// Connects to every socket of talvenor's it can see, again and again, holding what it
// gets, as another user trying to fill a run's handler process's queue would.
[[noreturn]] void flood() {
  std::vector<int> held;
  for (;;) {
    for (const std::string& name : advertisedSockets()) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const bool abstract = name.front() == '@';
      name.copy(address.sun_path, sizeof address.sun_path - 1);
      if (abstract) {
        address.sun_path[0] = '\0';
      }
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                 (abstract ? 0 : 1));
      for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
          held.push_back(fd);
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
    }
    if (held.size() > 500) {
      for (int fd : held) {
        ::close(fd);
      }
      held.clear();
    }
  }
}

// Four processes of another user flood whatever of talvenor's they can find while 20
// processes of a run crash at once: every crash is reported, three times over.
TEST_F(OtherUsersTest, StrangersCannotCostARunOneReport) {
  const fs::path program = crasher();
  const test::ThrowawayUser stranger = user();
  std::vector<pid_t> flooders;
  for (int i = 0; i < 4; ++i) {
    const pid_t flooder = ::fork();
    if (flooder == 0) {
      if (test::becomeUser(stranger.uid(), stranger.gid())) {
        flood();
      }
      ::_exit(1);
    }
    flooders.push_back(flooder);
  }
  const fs::path containers = root() / "containers";
  std::vector<std::string> environment = currentEnvironment();
  environment.push_back("TALVENOR_CONTAINERS=" + containers.native());
  const std::string script = "for i in $(seq 20); do " + test::shellQuote(program.native()) +
                             " start-status >/dev/null & done; wait";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::set<fs::path> before = test::entriesOf(containers / kReportFolder);
    const test::Outcome outcome =
        runAs({.uid = std::nullopt, .environment = environment},
              {test::kTalvenor.native(), "run", "--", "/bin/sh", "-c", script});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::size_t added = 0;
    for (const fs::path& entry : test::entriesOf(containers / kReportFolder)) {
      added += !before.contains(entry);
    }
    EXPECT_EQ(added, 20u) << outcome.err;
    EXPECT_EQ(reportsNamed(outcome.err).size(), 20u);
  }
  for (const pid_t flooder : flooders) {
    ::kill(flooder, SIGKILL);
    ::waitpid(flooder, nullptr, 0);
  }
}

}  // namespace
}  // namespace talvenor
