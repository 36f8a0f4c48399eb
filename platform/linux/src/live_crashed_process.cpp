#include "live_crashed_process.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "cfi_unwinder.h"
#include "live_images.h"
#include "proc_files.h"
#include "talvenor/symbolication/symbolizer.h"
#include "thread_stops.h"

namespace talvenor::live {
namespace {

// What a report lists of the images: every mapped file.
std::vector<BinaryImageInfo> binaryImagesOf(const std::vector<LiveImage>& images) {
  std::vector<BinaryImageInfo> infos;
  infos.reserve(images.size());
  for (const LiveImage& image : images) {
    infos.push_back(image.info);
  }
  return infos;
}

// Says on standard error which images' files are not read, and why: their frames will
// have no names.
void tellUnusedFiles(const std::vector<LiveImage>& images) {
  for (const LiveImage& image : images) {
    const std::string notice = noticeOf(image);
    if (!notice.empty()) {
      std::fprintf(stderr, "%s\n", notice.c_str());
    }
  }
}

// The addresses of the unwound stacks that are return addresses, and those that are
// not, each sorted without repeats once symbolication asks.
class ReturnAddresses {
 public:
  void add(const UnwoundStack& stack) {
    for (std::size_t i = 0; i < stack.frames.size(); ++i) {
      (stack.returnAddress[i] ? returns_ : exact_).push_back(stack.frames[i]);
    }
    sorted_ = false;
  }

  // Where an address is looked up: a return address one byte back, inside the call it
  // returns from. A call to a function that does not return can be the last instruction
  // of its caller, and the address after it another function's. An address that is
  // also some thread's interrupted instruction is taken as it is.
  std::uint64_t lookUpAddress(std::uint64_t address) {
    if (!sorted_) {
      for (auto* list : {&returns_, &exact_}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
      sorted_ = true;
    }
    const bool isReturn = address != 0 &&
                          std::binary_search(returns_.begin(), returns_.end(), address) &&
                          !std::binary_search(exact_.begin(), exact_.end(), address);
    return isReturn ? address - 1 : address;
  }

 private:
  std::vector<std::uint64_t> returns_;
  std::vector<std::uint64_t> exact_;
  bool sorted_ = true;
};

// What the symbolizer needs to know of the images whose files are the mapped ones: no
// other file is handed to it.
std::vector<symbolication::Module> modulesOf(const std::vector<LiveImage>& images) {
  std::vector<symbolication::Module> modules;
  for (const LiveImage& image : images) {
    if (image.file) {
      modules.push_back(
          {image.filePath, image.info.baseAddress, image.info.size, image.linkAddress});
    }
  }
  return modules;
}

// The files the unwinder may read call-frame information from: the same.
std::vector<UnwindImage> unwindImagesOf(const std::vector<LiveImage>& images) {
  std::vector<UnwindImage> unwindImages;
  for (const LiveImage& image : images) {
    if (image.file) {
      unwindImages.push_back({image.filePath, image.info.baseAddress,
                              image.info.baseAddress + image.info.size, *image.file});
    }
  }
  return unwindImages;
}

// Where every thread stopped, the crashing thread's first: the addresses every report
// names, and the files (the C library's above all) that the rest of the stacks mostly
// lie in.
std::vector<std::uint64_t> stoppedAt(const std::vector<StoppedThread>& threads) {
  std::vector<std::uint64_t> addresses;
  addresses.reserve(threads.size());
  for (const StoppedThread& thread : threads) {
    if (thread.registers) {
      addresses.push_back(thread.registers->frame.pc);
    }
  }
  return addresses;
}

// What /proc says of the held process, and the signal it is dying of.
ProcessFacts factsOf(pid_t pid, const CrashSignal& signal, std::size_t threadCount) {
  ProcessFacts facts;
  facts.pid = pid;
  if (const auto status = proc::processStatus(pid)) {
    facts.parentPid = status->parentPid;
    facts.uid = status->realUid;
    if (!status->namespacePids.empty()) {
      facts.namespacePid = status->namespacePids.back();
    }
  }
  facts.commandLine = proc::commandLine(pid);
  facts.executablePath = proc::executablePath(pid);
  facts.threadCount = threadCount;
  // A capture the application asked for has no signal.
  if (signal.number != 0) {
    facts.signal = ProcessSignal{signal.number, signal.code, signal.faultAddress, signal.senderPid,
                                 signal.senderUid};
  }
  return facts;
}

class LiveCrashedProcess final : public CrashedProcess {
 public:
  // Symbolication of the places the threads stopped at starts at once, on a thread of
  // its own, while the report is being built up to the point of asking for it.
  LiveCrashedProcess(std::shared_ptr<StoppedTask> task, CrashReason reason, ProcessImages images,
                     LocalFiles localFiles, std::optional<ProcessFacts> facts,
                     ProcessFilesSource files, FloatingPointSource floatingPoint)
      : task_(std::move(task)),
        port_(task_),
        reason_(std::move(reason)),
        images_(std::move(images)),
        localFiles_(std::move(localFiles)),
        facts_(std::move(facts)),
        files_(std::move(files)),
        floatingPoint_(std::move(floatingPoint)),
        modules_(modulesOf(images_.images)) {
    symbolizer_.prepare(modules_, stoppedAt(task_->threads()));
    tellUnusedFiles(images_.images);
  }

  CrashReason reason() const override { return reason_; }
  std::filesystem::path localPath(const std::filesystem::path& processPath) const override {
    const auto local = localFiles_.find(processPath.native());
    return local != localFiles_.end() ? std::filesystem::path(local->second) : processPath;
  }
  mach::mach_port_t corpsePort() const override { return port_.port(); }
  std::vector<BinaryImageInfo> binaryImages() const override {
    return binaryImagesOf(images_.images);
  }

  // Unwound by call-frame information, with one unwinder for all threads, made on the
  // first call. One frame more than the limit tells whether the limit cut the stack.
  std::optional<UnwoundFrames> unwindStack(std::size_t thread, std::size_t limit) const override {
    std::lock_guard lock(mutex_);
    if (!unwinderTried_) {
      unwinderTried_ = true;
      unwinder_ = CfiUnwinder::make(task_, unwindImagesOf(images_.images), images_.vdso);
    }
    if (!unwinder_) {
      return std::nullopt;
    }
    auto stack = unwinder_->unwind(thread, limit < SIZE_MAX ? limit + 1 : limit);
    if (!stack) {
      return std::nullopt;
    }
    const bool cut = stack->frames.size() > limit;
    if (cut) {
      stack->frames.resize(limit);
      stack->returnAddress.resize(limit);
    }
    returnAddresses_.add(*stack);
    if (thread == 0) {
      // The crashing thread's stack reaches the files most stacks pass through (the C
      // library's thread start): they are read while the other threads are unwound.
      std::vector<std::uint64_t> addresses;
      addresses.reserve(stack->frames.size());
      for (const std::uint64_t address : stack->frames) {
        addresses.push_back(returnAddresses_.lookUpAddress(address));
      }
      symbolizer_.prepare(modules_, std::move(addresses));
    }
    return UnwoundFrames{std::move(stack->frames), cut};
  }

  // Every register read of the thread when it was stopped (or saved in a core), under the
  // machine's names.
  std::map<std::string, std::uint64_t> nativeRegisters(std::size_t thread) const override {
    const auto& threads = task_->threads();
    return thread < threads.size() ? threads[thread].nativeRegisters
                                   : std::map<std::string, std::uint64_t>{};
  }

  std::optional<ProcessFacts> processFacts() const override { return facts_; }

  std::optional<FloatingPointState> floatingPointState(std::size_t thread) const override {
    const auto& threads = task_->threads();
    if (thread >= threads.size()) {
      return std::nullopt;
    }
    if (!threads[thread].floatingPoint && floatingPoint_) {
      return floatingPoint_(thread, threads[thread]);
    }
    return threads[thread].floatingPoint;
  }

  ProcessFiles processFiles(bool environment) const override {
    return files_ ? files_(environment) : ProcessFiles{};
  }

  // The return addresses of stacks unwound before are looked up inside their calls; the
  // offsets still count from the address itself. Every entry's offset, an inlined
  // instance's as the function's, was measured from the address looked up.
  std::vector<std::vector<SymbolicatedFrame>> symbolicateAddresses(
      const std::vector<std::uint64_t>& addresses) const override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> lookUp;
    lookUp.reserve(addresses.size());
    for (const std::uint64_t address : addresses) {
      lookUp.push_back(returnAddresses_.lookUpAddress(address));
    }
    auto lists = symbolizer_.symbolicate(modules_, lookUp);
    for (std::size_t i = 0; i < lists.size() && i < addresses.size(); ++i) {
      const std::uint64_t moved = addresses[i] - lookUp[i];
      for (SymbolicatedFrame& frame : lists[i]) {
        frame.symbolOffset += moved;
      }
    }
    return lists;
  }

 private:
  std::shared_ptr<StoppedTask> task_;
  mach::ScopedTaskPort port_;
  CrashReason reason_;
  ProcessImages images_;
  LocalFiles localFiles_;
  std::optional<ProcessFacts> facts_;
  ProcessFilesSource files_;
  FloatingPointSource floatingPoint_;
  std::vector<symbolication::Module> modules_;
  mutable std::mutex mutex_;
  mutable symbolication::Symbolizer symbolizer_;
  mutable bool unwinderTried_ = false;
  mutable std::unique_ptr<CfiUnwinder> unwinder_;
  mutable ReturnAddresses returnAddresses_;
};

}  // namespace

std::shared_ptr<const CrashedProcess> makeLiveCrashedProcess(pid_t pid, const CrashSignal& signal,
                                                             std::vector<StoppedThread> threads) {
  ProcessFacts facts = factsOf(pid, signal, threads.size());
  return makeStoppedCrashedProcess(
      std::make_shared<LiveTask>(pid, std::move(threads)), crashReasonFor(signal),
      liveImagesOf(pid), {}, std::move(facts),
      [pid](bool environment) { return proc::processFiles(pid, environment); },
      // The crashing thread's state is the one its crash's way in read (its signal frame's,
      // not the handler's it runs now); every other thread that was held is read now.
      [](std::size_t position, const StoppedThread& thread) -> std::optional<FloatingPointState> {
        if (position == 0 || !thread.registers) {
          return std::nullopt;
        }
        return readFloatingPoint(thread.tid);
      });
}

std::shared_ptr<const CrashedProcess> makeStoppedCrashedProcess(
    std::shared_ptr<StoppedTask> task, CrashReason reason, ProcessImages images,
    LocalFiles localFiles, std::optional<ProcessFacts> facts, ProcessFilesSource files,
    FloatingPointSource floatingPoint) {
  return std::make_shared<LiveCrashedProcess>(std::move(task), std::move(reason), std::move(images),
                                              std::move(localFiles), std::move(facts),
                                              std::move(files), std::move(floatingPoint));
}

}  // namespace talvenor::live
