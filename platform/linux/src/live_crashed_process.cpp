#include "live_crashed_process.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "cfi_unwinder.h"
#include "elf_build_id.h"
#include "proc_files.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/symbolication/symbolizer.h"

namespace talvenor::live {
namespace {

// One image per mapped file: from the start of its lowest mapping to the end of its
// highest, in ascending address order.
std::vector<BinaryImageInfo> imagesOf(pid_t pid) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const proc::Mapping& mapping : proc::fileMappings(pid)) {
    auto [entry, added] = ranges.try_emplace(mapping.path, mapping.start, mapping.end);
    if (!added) {
      entry->second.first = std::min(entry->second.first, mapping.start);
      entry->second.second = std::max(entry->second.second, mapping.end);
    }
  }
  std::vector<BinaryImageInfo> images;
  images.reserve(ranges.size());
  for (const auto& [path, range] : ranges) {
    BinaryImageInfo image;
    image.path = path;
    image.baseAddress = range.first;
    image.size = range.second - range.first;
    if (auto id = elfBuildId(path)) {
      UUID uuid;
      std::copy(id->begin(), id->end(), uuid.bytes.begin());
      image.uuid = uuid;
    }
    images.push_back(std::move(image));
  }
  std::sort(images.begin(), images.end(), [](const BinaryImageInfo& a, const BinaryImageInfo& b) {
    return a.baseAddress < b.baseAddress;
  });
  return images;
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

// What the symbolizer needs to know of each image.
std::vector<symbolication::Module> modulesOf(const std::vector<BinaryImageInfo>& images) {
  std::vector<symbolication::Module> modules;
  modules.reserve(images.size());
  for (const BinaryImageInfo& image : images) {
    const auto layout = corpse::readImageLayout(std::filesystem::path(image.path));
    modules.push_back(
        {image.path, image.baseAddress, image.size, layout ? layout->linkAddress : 0});
  }
  return modules;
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

class LiveCrashedProcess final : public CrashedProcess {
 public:
  // Symbolication of the places the threads stopped at starts at once, on a thread of
  // its own, while the report is being built up to the point of asking for it.
  LiveCrashedProcess(pid_t pid, CrashReason reason, std::vector<StoppedThread> threads)
      : task_(std::make_shared<LiveTask>(pid, std::move(threads))),
        port_(task_),
        reason_(std::move(reason)),
        images_(imagesOf(pid)),
        modules_(modulesOf(images_)) {
    symbolizer_.prepare(modules_, stoppedAt(task_->threads()));
  }

  CrashReason reason() const override { return reason_; }
  mach::mach_port_t corpsePort() const override { return port_.port(); }
  std::vector<BinaryImageInfo> binaryImages() const override { return images_; }

  // Unwound by call-frame information, with one unwinder for all threads, made on the
  // first call.
  std::optional<std::vector<std::uint64_t>> unwoundStack(std::size_t thread,
                                                         std::size_t limit) const override {
    std::lock_guard lock(mutex_);
    if (!unwinderTried_) {
      unwinderTried_ = true;
      unwinder_ = CfiUnwinder::make(task_);
    }
    if (!unwinder_) {
      return std::nullopt;
    }
    auto stack = unwinder_->unwind(thread, limit);
    if (!stack) {
      return std::nullopt;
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
    return std::move(stack->frames);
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
  std::shared_ptr<LiveTask> task_;
  mach::ScopedTaskPort port_;
  CrashReason reason_;
  std::vector<BinaryImageInfo> images_;
  std::vector<symbolication::Module> modules_;
  mutable std::mutex mutex_;
  mutable symbolication::Symbolizer symbolizer_;
  mutable bool unwinderTried_ = false;
  mutable std::unique_ptr<CfiUnwinder> unwinder_;
  mutable ReturnAddresses returnAddresses_;
};

}  // namespace

std::shared_ptr<const CrashedProcess> makeLiveCrashedProcess(pid_t pid, CrashReason reason,
                                                             std::vector<StoppedThread> threads) {
  return std::make_shared<LiveCrashedProcess>(pid, std::move(reason), std::move(threads));
}

}  // namespace talvenor::live
