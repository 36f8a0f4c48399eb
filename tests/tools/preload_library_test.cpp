// The preload library as every program of a `talvenor run` gets it: protected before main
// runs, with nothing else brought into the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "program_runner.h"
#include "project_paths.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

const fs::path kFootprintSource = test::kSourceDir / "tests" / "tools" / "preload_footprint.c";
const fs::path kFootprint = test::kBinaryDir / "tests" / "preload_footprint";
const fs::path kPreload = test::kBinaryDir / "library" / "libtalvenor_preload.so";

// What the footprint program printed: its libraries, and its other lines as they came.
struct Footprint {
  std::set<std::string> libraries;
  std::string rest;
};

Footprint footprintOf(const std::string& out) {
  Footprint footprint;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("library ")) {
      footprint.libraries.insert(line.substr(8));
    } else {
      footprint.rest += line + "\n";
    }
  }
  return footprint;
}

std::string buildFootprint() {
  return test::buildProgramOnce(kFootprint, {kFootprintSource}, [](const std::string& output) {
    return "cc -O1 -o " + test::shellQuote(output) + " " +
           test::shellQuote(kFootprintSource.native());
  });
}

// A listening socket at `path`, as a run's handler process listens; closed with the object.
class ListeningSocket {
 public:
  explicit ListeningSocket(const fs::path& path)
      : fd_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Under a run (the handler socket named, so no handler process is started), the program's
// main thread has its alternate stack and every crash signal its handler before main; the
// program maps no library but the preload one more, and cannot call into it: the library
// can neither clash with one the program links nor be interposed by it.
TEST(PreloadLibraryTest, ProtectsTheProgramAndBringsNothingElse) {
  ASSERT_TRUE(fs::exists(kPreload)) << kPreload << " is missing: build the project first";
  if (std::system("command -v cc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cc is not installed; the test program is compiled at test time";
  }
  ASSERT_EQ(buildFootprint(), "");
  const test::TemporaryDirectory scratch;
  const fs::path socket = scratch.path() / "handler";
  const ListeningSocket handler(socket);
  ASSERT_TRUE(handler.listening()) << socket;
  const test::Outcome alone = test::runProgram({kFootprint.native()}, scratch.path());
  ASSERT_EQ(alone.status, 0) << alone.err;
  const test::Outcome preloaded =
      test::runProgram({"env", "LD_PRELOAD=" + kPreload.native(),
                        "TALVENOR_HANDLER_SOCKET=" + socket.native(), kFootprint.native()},
                       scratch.path());
  ASSERT_EQ(preloaded.status, 0) << preloaded.err;

  const Footprint before = footprintOf(alone.out);
  const Footprint after = footprintOf(preloaded.out);
  EXPECT_EQ(before.rest, "alternate-stack 0\nhandlers 0\nown-handlers 0\nvisible 0\n");
  // The program's own calls see its own actions, not the crash handler's.
  EXPECT_EQ(after.rest, "alternate-stack 1\nhandlers 7\nown-handlers 0\nvisible 0\n");
  std::set<std::string> expected = before.libraries;
  expected.insert(kPreload.filename().native());
  EXPECT_EQ(after.libraries, expected);
}

// Preloaded outside a run, as a session or machine may preload it into every program: no
// handler process starts until the program crashes, and then one reports the crash.
TEST(PreloadLibraryTest, StartsAHandlerProcessOnlyAtTheFirstCrash) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cc is not installed; the test program is compiled at test time";
  }
  ASSERT_EQ(buildFootprint(), "");
  const test::TemporaryDirectory scratch;
  // A handler executable that only says it was started.
  const fs::path marker = scratch.path() / "started";
  const fs::path recorder = scratch.path() / "handler";
  test::writeText(recorder, "#!/bin/sh\ntouch " + test::shellQuote(marker.native()) + "\n");
  fs::permissions(recorder, fs::perms::owner_all);
  const std::string preload = "LD_PRELOAD=" + kPreload.native();
  const std::string extension =
      "TALVENOR_EXTENSION=" + (test::kBinaryDir / "OrvelleCrashReporter.appex").native();
  const std::string containers = "TALVENOR_CONTAINERS=" + (scratch.path() / "store").native();
  const test::Outcome quiet =
      test::runProgram({"env", preload, extension, containers,
                        "TALVENOR_HANDLER=" + recorder.native(), kFootprint.native()},
                       scratch.path());
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(fs::exists(marker));

  const std::string handler =
      "TALVENOR_HANDLER=" + (test::kBinaryDir / "tools" / "talvenor-handler").native();
  const test::Outcome crashed = test::runProgram(
      {"env", preload, extension, containers, handler, kFootprint.native(), "crash"},
      scratch.path());
  EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.err;
  EXPECT_THAT(crashed.err, ::testing::HasSubstr("preload_footprint crashed: SIGSEGV"));
  const fs::path reports = scratch.path() / "store" / "group.org.talvenor.demo" / "CrashReports";
  EXPECT_EQ(std::distance(fs::directory_iterator(reports), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace talvenor
