// The report store when things go wrong underneath it: a directory it may not write, a
// file system that fills up part-way through a write, a writer killed mid-write, and
// writers racing a reader in one directory.

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using test::namesIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A report with `threads` threads of `frames` symbolicated frames each: large enough,
// at 256 x 64, that writing it takes many write calls.
TalvenorReport makeReport(std::int64_t capturedAtSeconds, int threads = 1, int frames = 2) {
  TalvenorReport::App app;
  app.bundleID = "com.example.app";
  app.osVersion = "14.2";
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0x10};
  reason.exceptionName = "EXC_BAD_ACCESS";
  std::vector<TalvenorReport::Thread> threadList;
  for (int index = 0; index < threads; ++index) {
    TalvenorReport::Thread thread;
    thread.index = index;
    thread.id = static_cast<std::uint64_t>(1000 + index);
    thread.name = "worker " + std::to_string(index);
    thread.isCrashed = index == 0;
    thread.registers = {{"pc", 0x100004000}, {"sp", 0x16fdff000}, {"fp", 0x16fdff010}};
    for (int depth = 0; depth < frames; ++depth) {
      TalvenorReport::Symbol symbol{"function_" + std::to_string(depth), 12, "source.c", depth,
                                    false};
      thread.frames.push_back({0x100004000 + static_cast<std::uint64_t>(depth) * 0x40,
                               0,
                               static_cast<std::uint64_t>(depth) * 0x40,
                               {symbol}});
    }
    threadList.push_back(std::move(thread));
  }
  return TalvenorReport(UUID::random(),
                        TalvenorReport::Timestamp(std::chrono::seconds(capturedAtSeconds)),
                        std::move(app), std::move(reason), {}, std::move(threadList), {},
                        std::nullopt, 1.5, std::nullopt);
}

std::string contentsOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// The error text of a write, or absent when it succeeded.
std::optional<std::string> attemptWrite(const TalvenorReportStore& store,
                                        const TalvenorReport& report) {
  try {
    store.write(report);
    return std::nullopt;
  } catch (const ReportStoreError& error) {
    return std::string(error.what());
  }
}

// Runs `body` in a forked child and returns what it returned, or a description of how
// the child ended when it did not return. The child changes process-wide settings
// (resource limits, its user) that must not leak into the other tests.
std::string inChild(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    ::close(channel[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& error) {
      answer = std::string("unexpected exception: ") + error.what();
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t count = ::write(channel[1], answer.data() + sent, answer.size() - sent);
      if (count <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(count);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[512];
  for (;;) {
    const ssize_t count = ::read(channel[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended abnormally (wait status " + std::to_string(status) + ")";
  }
  return answer;
}

class ReportStoreFaultTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory temporary_;
  const fs::path& root() const { return temporary_.path(); }
};

// Gives up the right to pass over file permissions, which the super-user holds: what is
// left is what an unprivileged writer has. Empty on success, else what failed.
std::string dropPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return std::string("capget: ") + std::strerror(errno);
  }
  for (const unsigned capability : {unsigned{CAP_DAC_OVERRIDE}, unsigned{CAP_DAC_READ_SEARCH}}) {
    const std::uint32_t bit = std::uint32_t{1} << capability;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) {
    return std::string("capset: ") + std::strerror(errno);
  }
  return {};
}

// The directory exists and holds a report but may not be written: neither a new report
// nor a new version of the old one gets in, and the old one stays as it was. Run either
// here, where permissions bind only an unprivileged user, or in a child that first gives
// up the super-user's right to pass over them.
void expectReadOnlyDirectoryRefusesWrites(const fs::path& directory, bool dropPrivileges) {
  const TalvenorReportStore store(directory);
  const TalvenorReport older = makeReport(100);
  store.write(older);
  const std::string olderBytes = encodeReport(older);
  const std::string name = older.id.lowercaseString() + ".json";
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);

  TalvenorReport newer = older;
  newer.app.osVersion = "15.0";
  const TalvenorReport fresh = makeReport(200);
  const auto writeBoth = [&] {
    std::string answer;
    for (const TalvenorReport* report :
         std::initializer_list<const TalvenorReport*>{&newer, &fresh}) {
      answer += attemptWrite(store, *report).value_or("written");
      answer += '\n';
    }
    return answer;
  };
  const std::string answer = dropPrivileges ? inChild([&] {
    const std::string failure = dropPermissionOverride();
    return failure.empty() ? writeBoth() : failure;
  })
                                            : writeBoth();
  fs::permissions(directory, fs::perms::owner_all);

  const std::string refused = "Could not write the report file " + (directory / name).native() +
                              ".partial: Permission denied\n";
  const std::string refusedFresh = "Could not write the report file " +
                                   store.url(fresh.id).native() + ".partial: Permission denied\n";
  EXPECT_EQ(answer, refused + refusedFresh);
  EXPECT_THAT(namesIn(directory), ElementsAre(name));
  EXPECT_EQ(contentsOf(store.url(older.id)), olderBytes);
  const auto listed = store.reports();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(encodeReport(listed[0]), olderBytes);
}

TEST_F(ReportStoreFaultTest, ReadOnlyDirectoryKeepsItsReport) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the super-user; the unprivileged variant covers it";
  }
  expectReadOnlyDirectoryRefusesWrites(root() / "reports", false);
}

// Runs as the super-user too.
TEST_F(ReportStoreFaultTest, ReadOnlyDirectoryKeepsItsReportWithoutPermissionOverride) {
  expectReadOnlyDirectoryRefusesWrites(root() / "reports", true);
}

// A file system that fills up: the file-size limit makes write() stop part-way through
// the report (a short write, then EFBIG), as a full disk stops it with ENOSPC.
TEST_F(ReportStoreFaultTest, FullFileSystemFailsTheWriteAndKeepsTheOlderReport) {
  const TalvenorReportStore store(root());
  const TalvenorReport older = makeReport(100);
  store.write(older);
  const std::string olderBytes = encodeReport(older);

  TalvenorReport larger = makeReport(100, 16, 16);
  larger.id = older.id;
  const std::size_t size = encodeReport(larger).size();
  ASSERT_GT(size, 8192u);
  const TalvenorReport fresh = makeReport(200, 16, 16);

  for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{size - 1}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string answer = inChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit fileSize{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
        return std::string("setrlimit: ") + std::strerror(errno);
      }
      std::string errors;
      for (const TalvenorReport* report :
           std::initializer_list<const TalvenorReport*>{&larger, &fresh}) {
        errors += attemptWrite(store, *report).value_or("written");
        errors += '\n';
      }
      return errors;
    });
    EXPECT_EQ(answer, "Could not write the report file " + store.url(older.id).native() +
                          ".partial: File too large\n" + "Could not write the report file " +
                          store.url(fresh.id).native() + ".partial: File too large\n");
    // No partial or temporary file is left, the older report is whole and the only one.
    EXPECT_THAT(namesIn(root()), ElementsAre(older.id.lowercaseString() + ".json"));
    EXPECT_EQ(contentsOf(store.url(older.id)), olderBytes);
    const auto listed = store.reports();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(encodeReport(listed[0]), olderBytes);
  }
  // With room again, the same write succeeds.
  store.write(larger);
  EXPECT_EQ(contentsOf(store.url(older.id)), encodeReport(larger));
}

// A writer killed at an arbitrary moment (the extension's process can be ended at any
// time) never leaves a partial document under a report's name, and what it leaves
// behind never shows up as a report nor stops later writes.
TEST_F(ReportStoreFaultTest, WriterKilledMidWriteLeavesNoPartialReport) {
  const TalvenorReportStore store(root());
  TalvenorReport large = makeReport(100, 256, 64);
  const UUID rewritten = large.id;
  const auto started = std::chrono::steady_clock::now();
  store.write(large);
  // Kills spread over the first few writes, whatever this machine's speed: during the
  // encoding, the writing of the bytes, the flush and the renames.
  const auto oneWrite = std::chrono::steady_clock::now() - started;

  for (const int tenths : {2, 5, 8, 11, 14, 17, 23, 31, 9, 27}) {
    SCOPED_TRACE("killed after " + std::to_string(tenths) + " tenths of a write");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      // Fresh reports and new versions of one report, in turn, until killed.
      for (std::uint32_t round = 0;; ++round) {
        TalvenorReport report = large;
        if (round % 2 == 0) {
          report.id = UUID::random();
        }
        report.app.osVersion = "round " + std::to_string(round);
        try {
          store.write(report);
        } catch (...) {
          ::_exit(1);
        }
      }
    }
    std::this_thread::sleep_for(oneWrite * tenths / 10);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
  }

  // Every file under a report's name holds a whole document.
  std::size_t reportFiles = 0;
  for (const std::string& name : namesIn(root())) {
    if (fs::path(name).extension() != ".json") {
      continue;
    }
    ++reportFiles;
    SCOPED_TRACE(name);
    const auto decoded = decodeReport(contentsOf(root() / name));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id.lowercaseString() + ".json", name);
    EXPECT_EQ(decoded->threads.size(), 256u);
  }
  const auto listed = store.reports();
  EXPECT_EQ(listed.size(), reportFiles);

  // The leftovers of a killed write do not stand in the way of writing that report again.
  large.app.osVersion = "after the kills";
  store.write(large);
  EXPECT_EQ(contentsOf(store.url(rewritten)), encodeReport(large));
  EXPECT_FALSE(fs::exists(store.url(rewritten).native() + ".partial"));
  EXPECT_EQ(store.reports().size(), reportFiles);
}

// Writers of different reports and a reader listing them at the same time: the reader
// only ever sees whole reports, and no write is lost.
TEST_F(ReportStoreFaultTest, ConcurrentWritersAndAListerSeeOnlyWholeReports) {
  constexpr int writers = 8;
  constexpr int perWriter = 200;
  const TalvenorReportStore store(root() / "reports");
  std::vector<std::vector<TalvenorReport>> batches(writers);
  std::map<UUID, std::string> expected;
  for (int writer = 0; writer < writers; ++writer) {
    for (int index = 0; index < perWriter; ++index) {
      TalvenorReport report = makeReport(writer * perWriter + index);
      report.app.osVersion = "writer " + std::to_string(writer) + " #" + std::to_string(index);
      expected.emplace(report.id, encodeReport(report));
      batches[static_cast<std::size_t>(writer)].push_back(std::move(report));
    }
  }

  std::atomic<int> running{writers};
  std::atomic<int> writeFailures{0};
  std::vector<std::thread> threads;
  for (const std::vector<TalvenorReport>& batch : batches) {
    threads.emplace_back([&store, &batch, &running, &writeFailures] {
      for (const TalvenorReport& report : batch) {
        if (attemptWrite(store, report)) {
          ++writeFailures;
        }
      }
      --running;
    });
  }
  std::size_t listings = 0;
  std::size_t unexpected = 0;
  do {
    const std::vector<TalvenorReport> listed = store.reports();
    ++listings;
    for (const TalvenorReport& report : listed) {
      const auto found = expected.find(report.id);
      if (found == expected.end() || found->second != encodeReport(report)) {
        ++unexpected;
      }
    }
  } while (running.load() > 0);
  for (std::thread& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(unexpected, 0u) << "in " << listings << " listings";
  const std::vector<TalvenorReport> listed = store.reports();
  ASSERT_EQ(listed.size(), expected.size());
  std::map<UUID, std::string> found;
  for (const TalvenorReport& report : listed) {
    found.emplace(report.id, encodeReport(report));
  }
  EXPECT_TRUE(found == expected);
  // Nothing but the reports themselves remains.
  EXPECT_EQ(namesIn(store.directory()).size(), expected.size());
}

}  // namespace
}  // namespace talvenor
