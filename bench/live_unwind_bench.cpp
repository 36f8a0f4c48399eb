// Unwinding a live, stopped process: a child of 256 threads, each waiting 256 calls deep
// in a recursion, is stopped under ptrace as the supervisor stops a crashing program.
// One benchmark unwinds every thread by call-frame information (the unwinder set up
// anew each time, as once per capture), with a frame limit of 1 (what setting up and
// visiting the threads costs) and of 256; the next does the same with the unwinder alone,
// stepping by its cached rules (0) or by libdwfl alone (1); the last builds the whole
// report, symbols, files and lines included, and also reports the build's own measure of
// itself. The last one stops and lets go every thread of a second such workload.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "cfi_unwinder.h"
#include "live_crashed_process.h"
#include "live_images.h"
#include "proc_files.h"
#include "talvenor/inspection/reporter.h"
#include "talvenor/linux/crash_signal.h"
#include "thread_stops.h"

namespace {

constexpr int kThreads = 256;
constexpr int kDepth = 256;

pthread_barrier_t gReady;

// Always true; read through a volatile so the compiler cannot see that the bottom of
// the recursion never returns.
volatile bool gWaiting = true;

__attribute__((noinline)) int recurse(int level) {
  if (level >= kDepth) {
    pthread_barrier_wait(&gReady);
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

// The workload: returns only in the parent, once every thread waits at its deepest.
pid_t startWorkload() {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child != 0) {
    close(ready[1]);
    char byte = 0;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return child;
  }
  close(ready[0]);
  pthread_barrier_init(&gReady, nullptr, kThreads + 1);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  for (int i = 0; i < kThreads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, deepThread, nullptr) != 0) {
      _exit(2);
    }
  }
  pthread_barrier_wait(&gReady);
  const char byte = 1;
  if (write(ready[1], &byte, 1) != 1) {
    _exit(2);
  }
  for (;;) {
    pause();
  }
}

// Every thread of the workload, stopped under this thread's ptrace.
std::vector<talvenor::live::StoppedThread> stopAll(pid_t pid) {
  std::vector<talvenor::live::StoppedThread> threads;
  for (const pid_t tid : talvenor::live::proc::threadIds(pid)) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      continue;
    }
    int status = 0;
    while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR) {
    }
    talvenor::live::StoppedThread thread;
    thread.tid = tid;
    thread.registers = talvenor::live::readRegisters(tid);
    threads.push_back(thread);
  }
  return threads;
}

struct Workload {
  Workload() : pid(startWorkload()), threads(pid > 0 ? stopAll(pid) : decltype(threads){}) {}
  // Every thread is traced here, so each must be waited for before the process can be.
  ~Workload() {
    if (pid <= 0) {
      return;
    }
    kill(pid, SIGKILL);
    for (;;) {
      const pid_t reaped = waitpid(-1, nullptr, __WALL);
      if (reaped == pid || (reaped < 0 && errno != EINTR)) {
        break;
      }
    }
  }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  std::shared_ptr<const talvenor::CrashedProcess> process() const {
    talvenor::live::CrashSignal abort;
    abort.number = SIGABRT;
    abort.code = SI_TKILL;
    return talvenor::live::makeLiveCrashedProcess(pid, abort, threads);
  }

  pid_t pid;
  std::vector<talvenor::live::StoppedThread> threads;
};

Workload& workload() {
  static Workload instance;
  return instance;
}

void BM_UnwindEveryThread(benchmark::State& state) {
  const Workload& stopped = workload();
  if (stopped.threads.size() < kThreads) {
    state.SkipWithError("the workload's threads could not be stopped");
    return;
  }
  const auto limit = static_cast<std::size_t>(state.range(0));
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto process = stopped.process();
    frames = 0;
    for (std::size_t thread = 0; thread < stopped.threads.size(); ++thread) {
      const auto stack = process->unwindStack(thread, limit);
      frames += stack ? stack->frames.size() : 0;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_UnwindEveryThread)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnwinderStepping(benchmark::State& state) {
  using talvenor::live::CfiUnwinder;
  const Workload& stopped = workload();
  if (stopped.threads.size() < kThreads) {
    state.SkipWithError("the workload's threads could not be stopped");
    return;
  }
  const auto limit = static_cast<std::size_t>(state.range(0));
  const auto stepping = state.range(1) == 0 ? CfiUnwinder::Stepping::kCachedRows
                                            : CfiUnwinder::Stepping::kLibdwflOnly;
  const talvenor::live::ProcessImages images = talvenor::live::liveImagesOf(stopped.pid);
  std::vector<talvenor::live::UnwindImage> files;
  for (const talvenor::live::LiveImage& image : images.images) {
    if (image.file) {
      files.push_back({image.filePath, image.info.baseAddress,
                       image.info.baseAddress + image.info.size, *image.file});
    }
  }
  const auto task = std::make_shared<talvenor::live::LiveTask>(stopped.pid, stopped.threads);
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto unwinder = CfiUnwinder::make(task, files, images.vdso, stepping);
    frames = 0;
    for (std::size_t thread = 0; thread < stopped.threads.size(); ++thread) {
      const auto stack = unwinder ? unwinder->unwind(thread, limit) : std::nullopt;
      frames += stack ? stack->frames.size() : 0;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_UnwinderStepping)
    ->ArgsProduct({{64, 256}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReportOfStoppedProcess(benchmark::State& state) {
  const Workload& stopped = workload();
  if (stopped.threads.size() < kThreads) {
    state.SkipWithError("the workload's threads could not be stopped");
    return;
  }
  const talvenor::TalvenorReporter reporter(
      talvenor::TalvenorReportStore(std::filesystem::temp_directory_path()), "bench");
  double elapsed = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const talvenor::TalvenorReport report = reporter.report(stopped.process());
    elapsed = report.elapsedMilliseconds;
    frames = 0;
    for (const auto& thread : report.threads) {
      frames += thread.frames.size();
    }
    benchmark::DoNotOptimize(report);
  }
  state.counters["buildMs"] = elapsed;
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_ReportOfStoppedProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Stopping every thread of a second workload as the crash handler does (seize, interrupt,
// await every stop) and letting them all go again: what a capture waits for around its
// reading.
void BM_SeizeAndReleaseEveryThread(benchmark::State& state) {
  struct Running {
    Running() : pid(startWorkload()) {}
    ~Running() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    pid_t pid;
  };
  const Running running;
  std::size_t held = 0;
  for (auto _ : state) {
    talvenor::live::OtherStatuses others;
    const talvenor::live::ThreadStops stops = talvenor::live::seizeThreads(running.pid, others);
    held = stops.held.size();
    talvenor::live::releaseSeized(stops.seized, stops.held);
  }
  if (held < kThreads) {
    state.SkipWithError("the workload's threads could not be stopped");
  }
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_SeizeAndReleaseEveryThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
