// What the alternate signal stack that the crash handler gives every new thread costs:
// creating and joining an empty thread, and the memory each live thread holds.
//
//   build/bench/thread_create_bench             links the library; main starts the crash
//                                               handler (the build's handler process and
//                                               extension unless TALVENOR_HANDLER and
//                                               TALVENOR_EXTENSION say otherwise)
//   build/tools/talvenor run -- build/bench/thread_create_bench_unlinked
//                                               does not link it: under the preload library
//   build/bench/thread_create_bench_unlinked    alone
//
// Each program measures two ways of starting a thread: "libc", the C library's own
// pthread_create called past anything that stands in for it (the program as without the
// crash handler), and "pthread_create", the one the program's calls bind to. Their difference
// is the crash handler's cost. The memory counters are what each live thread adds, with 128
// or 1,024 alive at once (within the bound of the pool of stacks, which the first round
// fills, and beyond it): address space mapped, anonymous memory touched, and mappings.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef TALVENOR_BENCH_UNLINKED
#include "talvenor/crash_handler.h"
#endif

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction cLibraryCreate() {
  void* library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  void* found = library != nullptr ? dlsym(library, "pthread_create") : nullptr;
  CreateFunction create = nullptr;
  std::memcpy(&create, &found, sizeof create);
  return create;
}

void* nothing(void* argument) {
  return argument;
}

void* hasAlternateStack(void*) {
  stack_t stack;
  const bool has = sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(has));
}

// 1 when a thread started with `create` has an alternate signal stack.
double protectedBy(CreateFunction create) {
  pthread_t thread;
  void* result = nullptr;
  if (create(&thread, nullptr, hasAlternateStack, nullptr) != 0 ||
      pthread_join(thread, &result) != 0) {
    return -1;
  }
  return static_cast<double>(reinterpret_cast<std::intptr_t>(result));
}

void BM_CreateJoin(benchmark::State& state, CreateFunction create) {
  if (create == nullptr) {
    state.SkipWithError("the C library's pthread_create cannot be found");
    return;
  }
  for (auto _ : state) {
    pthread_t thread;
    if (create(&thread, nullptr, nothing, nullptr) != 0 || pthread_join(thread, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      return;
    }
  }
  state.counters["alternate_stack"] = protectedBy(create);
}
BENCHMARK_CAPTURE(BM_CreateJoin, libc, cLibraryCreate());
BENCHMARK_CAPTURE(BM_CreateJoin, pthread_create, &pthread_create);

// The process's mapped and touched memory, in KiB, and its mappings.
struct Footprint {
  double mappedKiB = 0;
  double touchedKiB = 0;
  double mappings = 0;
};

Footprint footprint() {
  Footprint now;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) {
      now.mappedKiB = std::strtod(line.c_str() + 7, nullptr);
    } else if (line.starts_with("RssAnon:")) {
      now.touchedKiB = std::strtod(line.c_str() + 8, nullptr);
    }
  }
  std::ifstream maps("/proc/self/maps");
  now.mappings = static_cast<double>(
      std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
  return now;
}

void* waitAtGate(void* gate) {
  pthread_barrier_wait(static_cast<pthread_barrier_t*>(gate));
  return nullptr;
}

void BM_LiveThreads(benchmark::State& state, CreateFunction create) {
  if (create == nullptr) {
    state.SkipWithError("the C library's pthread_create cannot be found");
    return;
  }
  const auto kThreads = static_cast<unsigned>(state.range(0));
  Footprint added;
  for (auto _ : state) {
    pthread_barrier_t gate;
    pthread_barrier_init(&gate, nullptr, kThreads + 1);
    std::vector<pthread_t> threads(kThreads);
    const Footprint before = footprint();
    for (pthread_t& thread : threads) {
      if (create(&thread, nullptr, waitAtGate, &gate) != 0) {
        state.SkipWithError("pthread_create failed");
        return;
      }
    }
    const Footprint alive = footprint();
    added.mappedKiB += alive.mappedKiB - before.mappedKiB;
    added.touchedKiB += alive.touchedKiB - before.touchedKiB;
    added.mappings += alive.mappings - before.mappings;
    pthread_barrier_wait(&gate);
    for (const pthread_t& thread : threads) {
      pthread_join(thread, nullptr);
    }
    pthread_barrier_destroy(&gate);
  }
  const double threads = static_cast<double>(state.iterations()) * kThreads;
  state.counters["mapped_KiB"] = added.mappedKiB / threads;
  state.counters["touched_KiB"] = added.touchedKiB / threads;
  state.counters["mappings"] = added.mappings / threads;
}
// Within the pool's bound and beyond it.
BENCHMARK_CAPTURE(BM_LiveThreads, libc, cLibraryCreate())
    ->Arg(128)
    ->Arg(1024)
    ->Iterations(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LiveThreads, pthread_create, &pthread_create)
    ->Arg(128)
    ->Arg(1024)
    ->Iterations(8)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
#ifndef TALVENOR_BENCH_UNLINKED
  setenv("TALVENOR_HANDLER", TALVENOR_BINARY_DIR "/tools/talvenor-handler", 0);
  setenv("TALVENOR_EXTENSION", TALVENOR_BINARY_DIR "/OrvelleCrashReporter.appex", 0);
  const int error = talvenor_crash_handler_start(nullptr);
  if (error != 0) {
    std::fprintf(stderr, "thread_create_bench: the crash handler cannot start: %s\n",
                 std::strerror(error));
    return 1;
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
