#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "talvenor/crash_handler.h"

namespace talvenor {
namespace {

stack_t alternateStack() {
  stack_t stack{};
  sigaltstack(nullptr, &stack);
  return stack;
}

// Each thread gets a stack of its own, once: a second call keeps it, and so does a thread
// that set one up itself.
TEST(CrashHandlerThreadTest, GivesEachThreadOneAlternateStack) {
  // A sanitizer's runtime gives every thread a stack of its own before it runs: such a
  // thread keeps it, as the second thread below shows.
  bool threadsStartWithAStack = false;
  std::thread([&] {
    threadsStartWithAStack = (alternateStack().ss_flags & SS_DISABLE) == 0;
  }).join();
  std::thread([threadsStartWithAStack] {
    if (threadsStartWithAStack) {
      return;
    }
    ASSERT_EQ(CrashHandler::initThread(), 0);
    const stack_t first = alternateStack();
    EXPECT_EQ(first.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(first.ss_size, 64u * 1024u);
    ASSERT_EQ(talvenor_crash_handler_thread_init(), 0);
    EXPECT_EQ(alternateStack().ss_sp, first.ss_sp);
  }).join();

  std::thread([] {
    alignas(16) static char own[256 * 1024];
    const stack_t stack{own, 0, sizeof own};
    ASSERT_EQ(sigaltstack(&stack, nullptr), 0);
    ASSERT_EQ(CrashHandler::initThread(), 0);
    EXPECT_EQ(alternateStack().ss_sp, static_cast<void*>(own));
    const stack_t disable{nullptr, SS_DISABLE, 0};
    sigaltstack(&disable, nullptr);
  }).join();
}

}  // namespace
}  // namespace talvenor
