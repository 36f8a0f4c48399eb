// The unwinder's cached rules against libdwfl's own steps: a child of this process, its
// threads stopped in a recursion, in the C library, in a signal handler and below a call
// that ends its function, is unwound both ways, from its real registers and from registers that
// lead nowhere, at several frame limits; the stacks must be the same, frame for frame.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfi_unwinder.h"
#include "live_images.h"
#include "live_task.h"
#include "proc_files.h"

namespace talvenor::live {
namespace {

constexpr int kDepth = 40;
int gReady = -1;  // the child's end of a pipe: one byte per thread in place

void sayReady() {
  const char byte = 1;
  if (write(gReady, &byte, 1) != 1) {
    _exit(2);
  }
}

// Always true; read through a volatile so the compiler cannot see that the bottom of the
// recursion never returns.
volatile bool gWaiting = true;

__attribute__((noinline)) int recurse(int level) {
  if (level >= kDepth) {
    sayReady();
    while (gWaiting) {
      pause();
    }
    return 0;
  }
  const int below = recurse(level + 1);
  __asm__ volatile("" ::: "memory");  // keeps the recursion a recursion
  return below + 1;
}

void* deepThread(void*) {
  recurse(0);
  return nullptr;
}

// Stopped inside the handler, below the kernel's signal frame.
void waitInHandler(int) {
  sayReady();
  for (;;) {
    pause();
  }
}

// Called as the last instruction of talvenor_test_call_last, so that the return address is
// the first of the next function, whose rules are not the caller's: a return address is
// looked up one byte back.
extern "C" [[noreturn]] __attribute__((noinline, used)) void talvenor_test_park() {
  sayReady();
  for (;;) {
    pause();
  }
}

extern "C" void talvenor_test_call_last();

#if defined(__x86_64__)
__asm__(R"(
  .text
  .p2align 4
  .type talvenor_test_call_last, @function
talvenor_test_call_last:
  .cfi_startproc
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call talvenor_test_park
  .cfi_endproc
  .size talvenor_test_call_last, .-talvenor_test_call_last
  .type talvenor_test_after_call, @function
talvenor_test_after_call:
  .cfi_startproc
  ud2
  .cfi_endproc
  .size talvenor_test_after_call, .-talvenor_test_after_call
)");
#else
extern "C" void talvenor_test_call_last() {
  talvenor_test_park();
}
#endif

void* callingLastThread(void*) {
  talvenor_test_call_last();
  return nullptr;
}

// Signals itself once running its own code: a signal sent from outside could land while a
// sanitizer's runtime still sets the thread up under a lock the other threads then wait for,
// and its handler never returns.
void* signalledThread(void*) {
  raise(SIGUSR1);
  for (;;) {
    pause();
  }
  return nullptr;
}

// The child: its main thread in the C library, one thread deep in a recursion, one in a
// signal handler, one below a call that ends its function. Killed, and every thread waited for,
// when the test is done with it.
class Child {
 public:
  Child() {
    int ready[2];
    if (pipe(ready) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      alarm(30);  // whatever goes wrong, the child does not outlive the test for long
      close(ready[0]);
      gReady = ready[1];
      struct sigaction action {};
      action.sa_handler = waitInHandler;
      sigaction(SIGUSR1, &action, nullptr);
      pthread_t deep;
      pthread_t signalled;
      pthread_t callingLast;
      if (pthread_create(&deep, nullptr, deepThread, nullptr) != 0 ||
          pthread_create(&callingLast, nullptr, callingLastThread, nullptr) != 0 ||
          pthread_create(&signalled, nullptr, signalledThread, nullptr) != 0) {
        _exit(2);
      }
      for (;;) {
        pause();
      }
    }
    close(ready[1]);
    char bytes[3];
    std::size_t got = 0;
    while (pid_ > 0 && got < sizeof bytes) {
      const ssize_t n = read(ready[0], bytes + got, sizeof bytes - got);
      if (n <= 0 && errno != EINTR) {
        break;
      }
      got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    close(ready[0]);
    usleep(20 * 1000);  // the main thread into its pause
    for (const pid_t tid : proc::threadIds(pid_)) {
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
          ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        continue;
      }
      int status = 0;
      while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR) {
      }
      StoppedThread thread;
      thread.tid = tid;
      thread.registers = readRegisters(tid);
      threads_.push_back(thread);
    }
  }
  ~Child() {
    if (pid_ <= 0) {
      return;
    }
    kill(pid_, SIGKILL);
    for (;;) {
      const pid_t reaped = waitpid(-1, nullptr, __WALL);
      if (reaped == pid_ || (reaped < 0 && errno != EINTR)) {
        break;
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<StoppedThread>& threads() const { return threads_; }

 private:
  pid_t pid_ = -1;
  std::vector<StoppedThread> threads_;
};

std::unique_ptr<CfiUnwinder> unwinderOf(pid_t pid, const std::vector<StoppedThread>& threads,
                                        CfiUnwinder::Stepping stepping) {
  ProcessImages images = liveImagesOf(pid);
  std::vector<UnwindImage> files;
  for (const LiveImage& image : images.images) {
    if (image.file) {
      files.push_back({image.filePath, image.info.baseAddress,
                       image.info.baseAddress + image.info.size, *image.file});
    }
  }
  return CfiUnwinder::make(std::make_shared<LiveTask>(pid, threads), std::move(files), images.vdso,
                           stepping);
}

std::string describe(const std::optional<UnwoundStack>& stack) {
  if (!stack) {
    return "none";
  }
  std::string text;
  for (std::size_t i = 0; i < stack->frames.size(); ++i) {
    text += (stack->returnAddress[i] ? " r" : " i") + std::to_string(stack->frames[i]);
  }
  return text;
}

TEST(CfiUnwinderTest, CachedRulesUnwindAsLibdwflDoes) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the cached rules step x86_64's frames only";
#endif
  const Child child;
  ASSERT_EQ(child.threads().size(), 4u);
  std::vector<StoppedThread> threads = child.threads();
  // The same threads again from registers that lead nowhere: a stack in no mapping, whose
  // every read fails, and a program counter in no image.
  for (const StoppedThread& real : child.threads()) {
    StoppedThread lost = real;
    lost.registers->general[6] = 0x1000;  // rbp
    lost.registers->general[7] = 0x1000;  // rsp
    threads.push_back(lost);
    StoppedThread nowhere = real;
    nowhere.registers->general[16] = 0x1234;  // rip
    nowhere.registers->frame.pc = 0x1234;
    threads.push_back(nowhere);
  }
  // Both unwinders live through every case, so that rules and pages cached for one
  // thread are reused for the next, as in a capture.
  const auto cached = unwinderOf(child.pid(), threads, CfiUnwinder::Stepping::kCachedRows);
  const auto reference = unwinderOf(child.pid(), threads, CfiUnwinder::Stepping::kLibdwflOnly);
  ASSERT_TRUE(cached && reference);
  std::size_t deepest = 0;
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
    for (std::size_t thread = 0; thread < threads.size(); ++thread) {
      SCOPED_TRACE("thread " + std::to_string(thread) + ", limit " + std::to_string(limit));
      const std::optional<UnwoundStack> expected = reference->unwind(thread, limit);
      const std::optional<UnwoundStack> got = cached->unwind(thread, limit);
      EXPECT_EQ(describe(got), describe(expected));
      if (got) {
        deepest = std::max(deepest, got->frames.size());
      }
    }
  }
  // The recursion was unwound through, not cut short the same way by both.
  EXPECT_GT(deepest, static_cast<std::size_t>(kDepth));
}

}  // namespace
}  // namespace talvenor::live
