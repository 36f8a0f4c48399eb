// talvenor-symbolizer: the process that reads image files and their debug information for
// a Symbolizer, which starts it (server_process.cpp) with resource limits and its standard
// input as a socket to talk over (protocol.h). It answers requests in order, one file
// each, and ends when the socket closes. Files it is told to prepare it reads meanwhile,
// on a thread of their own at the lowest priority.
//
//   talvenor-symbolizer --debug-root DIR

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "llvm_symbolizer.h"
#include "protocol.h"

namespace talvenor::symbolication {
namespace {

constexpr int kSocket = STDIN_FILENO;

// A reply stops taking frames once it is this long, short of what the client accepts:
// the remaining addresses get empty lists. Only names of absurd length come near it.
constexpr std::size_t kReplyBudget = protocol::kMaxMessageBytes / 2;

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(kSocket, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
// Only the build the tests use: TALVENOR_SYMBOLIZER_FAULT="crash:PATH" or "hang:PATH"
// makes this server crash, or stop answering, on a request for a file whose path starts
// with PATH, or as it starts to prepare one (the preparing thread alone stops); "vanish:MARKER"
// makes it end before it starts on a request, as a server killed while idle would, if the file
// MARKER is there (which it removes: the next server does not vanish).
std::string_view faultSetting() {
  const char* fault = std::getenv("TALVENOR_SYMBOLIZER_FAULT");
  return fault != nullptr ? fault : "";
}

void vanishBeforeRequest() {
  const std::string_view setting = faultSetting();
  if (setting.starts_with("vanish:") &&
      unlink(std::string(setting.substr(std::string_view("vanish:").size())).c_str()) == 0) {
    _exit(0);
  }
}

// TALVENOR_SYMBOLIZER_PREPARED=PATH: "started FILE", then "read FILE" or "not read FILE",
// are added to the file PATH as this server prepares FILE, so that tests know how far it
// came.
void notePreparing(const std::string& what, const std::string& file) {
  const char* log = std::getenv("TALVENOR_SYMBOLIZER_PREPARED");
  if (log == nullptr) {
    return;
  }
  if (FILE* out = std::fopen(log, "a")) {
    std::fprintf(out, "%s %s\n", what.c_str(), file.c_str());
    std::fclose(out);
  }
}

void faultOn(const std::string& file) {
  const std::string_view setting = faultSetting();
  const auto matches = [&](std::string_view kind) {
    return setting.starts_with(kind) && file.starts_with(setting.substr(kind.size()));
  };
  if (matches("crash:")) {
    std::abort();
  }
  if (matches("hang:")) {
    for (;;) {
      pause();
    }
  }
}
#endif

// What the prepared files' inflated debug sections may take together: they stay in
// memory while the server waits, which may be the whole life of the program it serves.
// The C library's take about 15 MiB; a program whose debug information alone is larger
// than this is read when a crash asks for it.
constexpr std::uint64_t kPreparedBytes = std::uint64_t{128} << 20;

// Reads the files the client names ahead of the lookups, one after another, on a thread
// that runs only when a CPU has nothing else to do (SCHED_IDLE, and the idle I/O class):
// the program the server waits for is starting meanwhile and must not be slowed. SCHED_IDLE
// rather than a nice value of 19, which would still take a share of a busy CPU (about 1.5%
// against each ordinary thread) and preempt on waking. An unprivileged thread cannot
// come back from either, so lookups are never answered here: the main thread answers
// them at the server's ordinary priority, and takes up a file from here only once it is
// read, reading it itself meanwhile (see LlvmSymbolizer::prepare). Once lookups have
// begun, no file is begun here: this thread shares the process's memory map, whose lock
// it may hold while it waits for a CPU (see ReadOptions in llvm_symbolizer.cpp).
class Preparer {
 public:
  explicit Preparer(detail::LlvmSymbolizer& symbolizer) : symbolizer_(symbolizer) {}
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;

  void add(const std::vector<std::string>& files) {
    std::lock_guard lock(mutex_);
    for (const std::string& file : files) {
      if (queued_ < protocol::kMaxPreparedFiles) {
        files_.push_back(file);
        ++queued_;
      }
    }
    if (!thread_.joinable() && !files_.empty()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        files_.clear();  // no thread to spare: files are read when asked for
      }
    }
    added_.notify_one();
  }

  // Begins no further file.
  void stop() {
    std::lock_guard lock(mutex_);
    files_.clear();
    queued_ = protocol::kMaxPreparedFiles;
  }

 private:
  static void lowerPriority() {
    const sched_param parameters{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters) != 0) {
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    }
    // IOPRIO_WHO_PROCESS (1) with 0: this thread; IOPRIO_CLASS_IDLE (3).
    syscall(SYS_ioprio_set, 1, 0, 3 << 13);
  }

  [[noreturn]] void run() {
    lowerPriority();
    std::uint64_t budget = kPreparedBytes;
    for (;;) {
      std::string file;
      {
        std::unique_lock lock(mutex_);
        added_.wait(lock, [&] { return !files_.empty(); });
        file = std::move(files_.front());
        files_.pop_front();
      }
#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
      notePreparing("started", file);
      faultOn(file);
#endif
      bool read = false;
      try {
        read = symbolizer_.prepare(file, budget);
      } catch (const std::bad_alloc&) {
        budget = 0;  // the server's memory limit: what is left is for the lookups
      }
#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
      notePreparing(read ? "read" : "not read", file);
#endif
      static_cast<void>(read);
    }
  }

  detail::LlvmSymbolizer& symbolizer_;
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<std::string> files_;
  std::size_t queued_ = 0;  // files ever queued: a client names a few
  std::thread thread_;
};

protocol::Reply answer(detail::LlvmSymbolizer& symbolizer, const protocol::Request& request) {
#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
  faultOn(request.file);
#endif
  protocol::Reply reply;
  reply.id = request.id;
  if (request.wantsAnswers) {
    reply.answers.resize(request.addresses.size());
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < request.addresses.size(); ++i) {
    std::vector<detail::Frame> frames = symbolizer.lookUp(request.file, request.addresses[i]);
    if (!request.wantsAnswers) {
      continue;  // the file is read, which is what was asked
    }
    for (const detail::Frame& frame : frames) {
      size += 32 + frame.symbol.size() + (frame.sourceFile ? frame.sourceFile->size() : 0);
    }
    if (size > kReplyBudget) {
      break;
    }
    for (detail::Frame& frame : frames) {
      reply.answers[i].push_back({.symbol = std::move(frame.symbol),
                                  .symbolOffset = frame.symbolOffset,
                                  .sourceFile = std::move(frame.sourceFile),
                                  .sourceLine = frame.sourceLine,
                                  .isInline = frame.isInline});
    }
  }
  return reply;
}

int serve(const std::string& debugRoot) {
  // Never destroyed: the server ends with _exit, whatever file the preparing thread is
  // reading then.
  auto& symbolizer = *new detail::LlvmSymbolizer(debugRoot);
  auto& preparer = *new Preparer(symbolizer);
  if (!writeAll(protocol::encodeHello())) {
    return 1;
  }
  protocol::MessageReader reader;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(kSocket, buffer, sizeof(buffer));
    if (got == 0) {
      return 0;  // the client is done
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 1;
    }
    reader.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    while (std::optional<protocol::Message> message = reader.next()) {
      if (message->kind == protocol::Message::Kind::kPrepare) {
        preparer.add(message->prepare);
        continue;
      }
      if (message->kind != protocol::Message::Kind::kRequest) {
        return 1;
      }
      preparer.stop();
#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
      vanishBeforeRequest();
#endif
      if (!writeAll(protocol::encodeStarted(message->request.id)) ||
          !writeAll(protocol::encode(answer(symbolizer, message->request)))) {
        return 1;
      }
    }
    if (reader.broken()) {
      return 1;
    }
  }
}

}  // namespace
}  // namespace talvenor::symbolication

int main(int argc, char** argv) {
  std::string debugRoot = "/usr/lib/debug";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--debug-root" && i + 1 < argc) {
      debugRoot = argv[++i];
    } else {
      std::fprintf(stderr, "usage: talvenor-symbolizer [--debug-root DIR]\n");
      return 2;
    }
  }
  // A client that went away ends the server at its next write.
  signal(SIGPIPE, SIG_DFL);
  // Paths come absolute; the DWARF reader's own look for a package of split units
  // (".dwp", relative) then finds nothing of the working directory's.
  if (chdir("/") != 0) {
    return 1;
  }
  // Ended without unwinding: the thread preparing files may be in the middle of one.
  _exit(talvenor::symbolication::serve(debugRoot));
}
