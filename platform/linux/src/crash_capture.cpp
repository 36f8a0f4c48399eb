#include "crash_capture.h"

#include <cstdio>
#include <string>

#include "capture_heap.h"
#include "live_crashed_process.h"
#include "proc_files.h"
#include "talvenor/linux/crash_signal.h"
#include "thread_stops.h"

namespace talvenor::live {

AfterRelease reportCrash(pid_t pid, const CrashingThread& crashing,
                         const std::vector<pid_t>& others, const std::map<pid_t, int>& held,
                         const CrashHandler& onCrash) {
  try {
    const CaptureHeap heap;
    const CrashSignal crashSignal = crashSignalOf(crashing.info);
    const CrashReason reason = crashReasonFor(crashSignal);
    std::vector<StoppedThread> threads;
    threads.reserve(others.size() + 1);
    StoppedThread first;
    first.tid = crashing.tid;
    first.name = proc::threadName(pid, crashing.tid);
    first.registers = crashing.registers;
    if (first.registers) {
      first.nativeRegisters = nativeRegistersOf(*first.registers);
    }
    first.floatingPoint = crashing.floatingPoint;
    first.exceptionState = {crashSignal.faultAddress.value_or(0), 0,
                            static_cast<std::uint32_t>(reason.exception)};
    threads.push_back(std::move(first));
    for (pid_t tid : others) {
      StoppedThread thread;
      thread.tid = tid;
      thread.name = proc::threadName(pid, tid);
      if (held.contains(tid)) {
        thread.registers = readRegisters(tid);
        if (thread.registers) {
          thread.nativeRegisters = nativeRegistersOf(*thread.registers);
        }
      }
      threads.push_back(std::move(thread));
    }
    auto process = makeLiveCrashedProcess(pid, crashSignal, std::move(threads));
    // A program killed while it was being stopped and read leaves fragments (threads
    // without registers, no images): no report is better than one that looks whole and
    // is not. Killed later, while the report is made, it leaves a whole snapshot of
    // registers and images; only stacks read after the kill come out shorter.
    if (isHeld(crashing.tid)) {
      return onCrash(std::move(process));
    } else {
      std::fprintf(stderr, "talvenor: the program was killed before its crash was captured\n");
    }
  } catch (...) {
    // Whatever went wrong, the program still gets its signal.
  }
  return {};
}

void afterRelease(const AfterRelease& work) {
  if (!work) {
    return;
  }
  try {
    work();
  } catch (...) {
    // What comes after a report costs only itself.
  }
}

}  // namespace talvenor::live
