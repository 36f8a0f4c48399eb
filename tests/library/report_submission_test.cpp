#include "talvenor/report_submission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program_runner.h"
#include "scoped_environment.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// The sender the application starts gets the store, runs detached (its own session, nothing
// of the application's open but its standard streams on /dev/null), and the call does not
// wait for it.
TEST(ReportSubmissionTest, StartsTheSenderDetachedForTheStore) {
  const test::TemporaryDirectory folder;
  const fs::path sender = folder.path() / "sender";
  const fs::path told = folder.path() / "told";
  // A descriptor the application holds open must not reach the sender.
  const int held = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  const fs::path go = folder.path() / "go";
  // It goes on only once the call has returned: a call that waited for it would never end.
  const std::string quotedTold = test::shellQuote(told.native());
  std::string script = "#!/bin/sh\n";
  script += "while [ ! -e " + test::shellQuote(go.native()) + " ]; do sleep 0.05; done\n";
  script += "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n";
  script += "inherited=closed; [ -e /proc/$$/fd/" + std::to_string(held) + " ] && inherited=open\n";
  script += "{ echo \"$*\"; ps -o sid= -p $$; echo \"$streams\"; echo $inherited; } > " +
            quotedTold + ".part\n";
  script += "mv " + quotedTold + ".part " + quotedTold + "\n";
  test::writeText(sender, script);
  fs::permissions(sender, fs::perms::owner_all);
  const test::ScopedEnvironment named("TALVENOR_SENDER", sender.native());

  const TalvenorReportStore store(folder.path() / "CrashReports");
  EXPECT_FALSE(store.submitPending());
  test::writeText(go, "");
  for (int i = 0; i < 500 && !fs::exists(told); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(held);
  std::ifstream lines(told);
  std::string arguments, session;
  std::getline(lines, arguments);
  std::getline(lines, session);
  EXPECT_EQ(arguments,
            "submit --after-capture --store " + (folder.path() / "CrashReports").native());
  EXPECT_NE(std::stoi(session), ::getsid(0));
  for (const char* stream : {"stdin", "stdout", "stderr"}) {
    std::string target;
    std::getline(lines, target);
    EXPECT_EQ(target, "/dev/null") << stream;
  }
  std::string inherited;
  std::getline(lines, inherited);
  EXPECT_EQ(inherited, "closed");

  EXPECT_EQ(talvenor_submit_pending(nullptr), EINVAL);
  const test::ScopedEnvironment missing("TALVENOR_SENDER", (folder.path() / "none").native());
  EXPECT_EQ(talvenor_submit_pending(folder.path().c_str()), ENOENT);
}

}  // namespace
}  // namespace talvenor
