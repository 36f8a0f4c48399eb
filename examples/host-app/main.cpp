// An application hosting the crash reporter's library: it records a run identifier, its
// screen and a few breadcrumb lines, starts three named threads, and crashes on request.
//
//   host-app [segv|abort|assert|throw|divide|illegal]
//
// Without an argument it exits cleanly. It starts the crash handler first, so a crash is
// reported whether or not it runs under `talvenor run`; the report's breadcrumbs and thread
// names are the ones set here.

#undef NDEBUG  // the assert mode needs assert() live in every build type
#include <pthread.h>

#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "talvenor/crash_handler.h"
#include "talvenor/crumbs.h"

namespace {

namespace crumbs = talvenor::TalvenorCrumbs;

constexpr const char* kThreadNames[] = {"loader", "network", "renderer"};

// Volatile so that the compiler can neither prove the fault nor fold it away.
volatile int* volatile nullTarget = nullptr;
// Both operands unknown: the compiler turns 1 / x into no division at all.
volatile int one = 1;
volatile int zero = 0;

[[noreturn]] void crash(std::string_view mode) {
  if (mode == "segv") {
    *nullTarget = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "assert") {
    assert(mode == "a condition that does not hold");
  } else if (mode == "throw") {
    throw std::runtime_error("host-app: nobody catches this");
  } else if (mode == "divide") {
    std::printf("%d\n", one / zero);
  } else if (mode == "illegal") {
    __builtin_trap();
  }
  std::fprintf(stderr, "host-app: %.*s did not crash\n", static_cast<int>(mode.size()),
               mode.data());
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  // Unprotected, the application still runs: it says so and goes on.
  if (const int error = talvenor::CrashHandler::start(); error != 0) {
    std::fprintf(stderr, "host-app: no crash handler: %s\n", std::strerror(error));
  }
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "segv" && mode != "abort" && mode != "assert" && mode != "throw" &&
      mode != "divide" && mode != "illegal") {
    std::fprintf(stderr, "usage: host-app [segv|abort|assert|throw|divide|illegal]\n");
    return 2;
  }

  crumbs::beginRun("host-app-run-0001");
  crumbs::setScreen("Checkout");
  crumbs::note("launched");

  // Each worker names itself, then idles; the crash waits until all three are named so
  // that the report shows them.
  std::latch named(static_cast<std::ptrdiff_t>(std::size(kThreadNames)));
  std::vector<std::jthread> workers;
  for (const char* name : kThreadNames) {
    workers.emplace_back([&named, name](std::stop_token stop) {
      talvenor::CrashHandler::initThread();  // a stack overflow here is reported too
      pthread_setname_np(pthread_self(), name);
      named.count_down();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  named.wait();
  crumbs::note("workers started");

  if (mode.empty()) {
    crumbs::note("exiting");
    return 0;  // the jthreads stop and join
  }
  crumbs::note("crashing: " + std::string(mode));
  crash(mode);
}
