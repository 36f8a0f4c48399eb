#include "cfi_unwinder.h"

#include <elfutils/libdwfl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "cfi_steps.h"
#include "frameless_steps.h"
#include "unwind_elf.h"

namespace talvenor::live {
namespace {

#if defined(__x86_64__)
constexpr unsigned kStackPointerRegister = 7;  // rsp
#elif defined(__aarch64__)
constexpr unsigned kStackPointerRegister = 31;  // sp
#else
constexpr unsigned kStackPointerRegister = 0;
#endif

// Words of the crashed process, read a page at a time. An unwinder reads a few words
// per frame, mostly on the same stack pages, so one system call serves many frames.
// Direct-mapped: a page goes to the slot of its page number.
class PageCache final : public WordSource {
 public:
  explicit PageCache(const StoppedTask& task) : task_(task), pages_(kSlots * kPageSize) {
    tags_.fill(kEmpty);
  }

  // The 8 bytes at `address`, or absent when any of them is unreadable.
  std::optional<std::uint64_t> readWord(std::uint64_t address) override {
    constexpr std::size_t kSize = sizeof(std::uint64_t);
    if (address > std::numeric_limits<std::uint64_t>::max() - (kSize - 1)) {
      return std::nullopt;
    }
    const std::uint64_t page = address & ~(kPageSize - 1);
    const auto offset = static_cast<std::size_t>(address - page);
    const std::byte* first = pageAt(page);
    if (first == nullptr) {
      return std::nullopt;
    }
    std::array<std::byte, kSize> bytes{};
    const std::size_t head = std::min(kSize, kPageSize - offset);
    std::memcpy(bytes.data(), first + offset, head);
    if (head < kSize) {
      // The word runs into the next page, which lies below 2^64 as the word's end does.
      const std::byte* second = pageAt(page + kPageSize);
      if (second == nullptr) {
        return std::nullopt;
      }
      std::memcpy(bytes.data() + head, second, kSize - head);
    }
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data(), kSize);
    return word;
  }

 private:
  static constexpr std::size_t kPageSize = 0x1000;
  static constexpr std::size_t kSlots = 64;
  static constexpr std::uint64_t kEmpty = 1;  // no page starts there

  // The page's bytes, read now unless its slot holds them; null when unreadable.
  const std::byte* pageAt(std::uint64_t page) {
    const auto slot = static_cast<std::size_t>((page / kPageSize) % kSlots);
    std::byte* bytes = pages_.data() + slot * kPageSize;
    if (tags_[slot] == page) {
      return bytes;
    }
    tags_[slot] = kEmpty;  // the slot's old page is overwritten even when the read fails
    if (!task_.readMemory(page, std::span<std::byte>(bytes, kPageSize))) {
      return nullptr;
    }
    tags_[slot] = page;
    return bytes;
  }

  const StoppedTask& task_;
  std::vector<std::byte> pages_;
  std::array<std::uint64_t, kSlots> tags_{};
};

// Where a module's ELF comes from: a checked file, or the process's memory (the virtual
// shared object, read whole when the module is first needed).
struct ModuleSource {
  std::optional<UnwindImage> file;
  const StoppedTask* task = nullptr;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<std::byte> image;  // read from memory; the ELF handle reads it

  // The module's ELF handle and the descriptor it reads, which libdwfl takes over; -1
  // and no handle when there is none.
  int open(Elf** elf) {
    std::optional<UnwindElf> opened;
    if (file) {
      opened = openUnwindElf(file->path, file->file);
    } else {
      // The kernel's image takes a few pages: a larger mapping in its place is not it.
      constexpr std::uint64_t kMaxMemoryImage = std::uint64_t{1} << 20;
      if (!image.empty() || end - start > kMaxMemoryImage) {
        return -1;
      }
      image.resize(static_cast<std::size_t>(end - start));
      if (task == nullptr || !task->readMemory(start, image)) {
        image.clear();
        return -1;
      }
      opened = openUnwindElf(image);
    }
    if (!opened) {
      return -1;
    }
    *elf = opened->elf;
    return opened->descriptor;
  }
};

// Only the modules reported are given files, and only the files they were reported with:
// no path is opened by name, no file is looked for elsewhere.
int findElf(Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, char**, Elf** elf) {
  auto* source = static_cast<ModuleSource*>(*userdata);
  return source != nullptr ? source->open(elf) : -1;
}

// Separate debug files are not looked for: the files' own .eh_frame and .debug_frame
// serve, and a capture must not wait on a search of the disk or a debuginfo server.
int noSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kModuleCallbacks = {
    .find_elf = findElf,
    .find_debuginfo = noSeparateDebugInfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// The frames of one thread being gathered.
struct Walk {
  UnwoundStack* stack = nullptr;
  std::size_t limit = 0;
  std::optional<std::uint64_t> lastStackPointer;
};

}  // namespace

struct CfiUnwinder::State {
  State(std::shared_ptr<const StoppedTask> of, Dwfl* session)
      : task(std::move(of)), dwfl(session), memory(*task), steps(session), frameless(session) {}
  // The session ends first: its ELF handles read the sources' images.
  ~State() { dwfl_end(dwfl); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::shared_ptr<const StoppedTask> task;
  Dwfl* dwfl;
  PageCache memory;
  CfiSteps steps;
  FramelessSteps frameless;
  // One per reported module, each module's user data; never moved once reported.
  std::vector<std::unique_ptr<ModuleSource>> sources;
  // The thread being unwound: the only one the library is told of.
  const StoppedThread* requested = nullptr;
  // Whether threads are walked by the cached rows first.
  bool stepsHere = false;

  // Walks the thread by the cached rows, as libdwfl would walk it; false as soon as a
  // step must be libdwfl's, and the thread is then walked by libdwfl from its start.
  bool walkByRows(const StoppedThread& thread, std::size_t limit, UnwoundStack& stack) {
    if (kGeneralRegisterCount != CfiFrame::kRegisters) {
      return false;
    }
    const SavedRegisters& saved = *thread.registers;
    CfiFrame frame;
    for (unsigned regno = 0; regno < CfiFrame::kRegisters; ++regno) {
      frame.set(regno, saved.general[regno]);
    }
    frame.pc = saved.frame.pc;
    frame.initial = true;
    std::optional<std::uint64_t> lastStackPointer;
    for (;;) {
      // The step comes first, as libdwfl takes it to tell whether the frame was
      // interrupted (its caller a signal frame, which is left to libdwfl).
      CfiFrame caller;
      CfiSteps::Step step = steps.step(frame, memory, caller);
      if (step == CfiSteps::Step::kNoInformation) {
        // No call-frame information here: a return address that proves itself, or the end
        // (libdwfl takes a signal frame the frame pointer leads to).
        const std::optional<CfiFrame> found = frameless.step(frame, memory);
        if (!found && frameless.framePointerLeadsToSignalFrame(frame, memory)) {
          return false;
        }
        step = found ? CfiSteps::Step::kCaller : CfiSteps::Step::kEnd;
        if (found) {
          caller = *found;
        }
      }
      if (step == CfiSteps::Step::kUnsupported) {
        return false;
      }
      // As onFrame: a frame that repeats the one before it, at the same place on the
      // stack, ends the walk.
      const bool haveStackPointer = frame.has(CfiFrame::kStackPointer);
      const std::uint64_t stackPointer = frame.values[CfiFrame::kStackPointer];
      if (!stack.frames.empty() && stack.frames.back() == frame.pc && haveStackPointer &&
          lastStackPointer == stackPointer) {
        return true;
      }
      lastStackPointer =
          haveStackPointer ? std::optional<std::uint64_t>(stackPointer) : std::nullopt;
      stack.frames.push_back(frame.pc);
      stack.returnAddress.push_back(!frame.initial);
      if (stack.frames.size() >= limit || step == CfiSteps::Step::kEnd) {
        return true;
      }
      frame = caller;
    }
  }

  static const Dwfl_Thread_Callbacks callbacks;

  static State& of(void* argument) { return *static_cast<State*>(argument); }

  static pid_t nextThread(Dwfl*, void* argument, void** thread) {
    const std::vector<StoppedThread>& threads = of(argument).task->threads();
    const auto* previous = static_cast<const StoppedThread*>(*thread);
    const std::size_t next =
        previous == nullptr ? 0 : static_cast<std::size_t>(previous - threads.data()) + 1;
    if (next >= threads.size()) {
      return 0;
    }
    *thread = const_cast<StoppedThread*>(&threads[next]);
    return threads[next].tid;
  }

  static bool getThread(Dwfl*, pid_t tid, void* argument, void** thread) {
    const StoppedThread* requested = of(argument).requested;
    if (requested == nullptr || requested->tid != tid) {
      return false;
    }
    *thread = const_cast<StoppedThread*>(requested);
    return true;
  }

  static bool memoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* argument) {
    const auto word = of(argument).memory.readWord(address);
    if (!word) {
      return false;
    }
    *result = *word;
    return true;
  }

  static bool setInitialRegisters(Dwfl_Thread* thread, void* argument) {
    const auto* stopped = static_cast<const StoppedThread*>(argument);
    if (stopped == nullptr || !stopped->registers || kGeneralRegisterCount == 0) {
      return false;
    }
    const SavedRegisters& saved = *stopped->registers;
    std::array<Dwarf_Word, kGeneralRegisterCount> registers{};
    std::copy(saved.general.begin(), saved.general.end(), registers.begin());
    if (!dwfl_thread_state_registers(thread, 0, static_cast<unsigned>(registers.size()),
                                     registers.data())) {
      return false;
    }
    dwfl_thread_state_register_pc(thread, saved.frame.pc);
    return true;
  }

  static int onFrame(Dwfl_Frame* frame, void* argument) {
    Walk& walk = *static_cast<Walk*>(argument);
    Dwarf_Addr pc = 0;
    bool isActivation = false;
    if (!dwfl_frame_pc(frame, &pc, &isActivation)) {
      return DWARF_CB_ABORT;
    }
    // A frame that repeats the one before it, at the same place on the stack, would
    // repeat for good: a corrupt stack can say so.
    Dwarf_Word stackPointer = 0;
    const bool haveStackPointer = dwfl_frame_reg(frame, kStackPointerRegister, &stackPointer) == 0;
    if (!walk.stack->frames.empty() && walk.stack->frames.back() == pc && haveStackPointer &&
        walk.lastStackPointer == stackPointer) {
      return DWARF_CB_ABORT;
    }
    walk.lastStackPointer =
        haveStackPointer ? std::optional<std::uint64_t>(stackPointer) : std::nullopt;
    walk.stack->frames.push_back(pc);
    walk.stack->returnAddress.push_back(!isActivation);
    return walk.stack->frames.size() < walk.limit ? DWARF_CB_OK : DWARF_CB_ABORT;
  }
};

const Dwfl_Thread_Callbacks CfiUnwinder::State::callbacks = {
    .next_thread = nextThread,
    .get_thread = getThread,
    .memory_read = memoryRead,
    .set_initial_registers = setInitialRegisters,
    .detach = nullptr,
    .thread_detach = nullptr,
};

CfiUnwinder::CfiUnwinder(std::unique_ptr<State> state) : state_(std::move(state)) {}
CfiUnwinder::~CfiUnwinder() = default;

std::unique_ptr<CfiUnwinder> CfiUnwinder::make(
    std::shared_ptr<const StoppedTask> task, std::vector<UnwindImage> images,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> vdso, Stepping stepping) {
  if (!task || kGeneralRegisterCount == 0) {
    return nullptr;
  }
  Dwfl* dwfl = dwfl_begin(&kModuleCallbacks);
  if (dwfl == nullptr) {
    return nullptr;
  }
  const pid_t pid = task->processId();
  auto state = std::make_unique<State>(std::move(task), dwfl);  // ends the session from here on
#if defined(__x86_64__)
  state->stepsHere = stepping == Stepping::kCachedRows;
#else
  static_cast<void>(stepping);
#endif
  for (UnwindImage& image : images) {
    auto source = std::make_unique<ModuleSource>();
    source->start = image.start;
    source->end = image.end;
    source->file = std::move(image);
    state->sources.push_back(std::move(source));
  }
  if (vdso && vdso->first < vdso->second) {
    auto source = std::make_unique<ModuleSource>();
    source->task = state->task.get();
    source->start = vdso->first;
    source->end = vdso->second;
    state->sources.push_back(std::move(source));
  }
  dwfl_report_begin(dwfl);
  for (const auto& source : state->sources) {
    const std::string name = source->file ? source->file->path : "[vdso]";
    Dwfl_Module* module = dwfl_report_module(dwfl, name.c_str(), source->start, source->end);
    void** userdata = nullptr;
    if (module != nullptr && dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr) != nullptr) {
      *userdata = source.get();
    }
  }
  if (dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    return nullptr;
  }
  if (!dwfl_attach_state(dwfl, nullptr, pid, &State::callbacks, state.get())) {
    return nullptr;
  }
  return std::unique_ptr<CfiUnwinder>(new CfiUnwinder(std::move(state)));
}

std::optional<UnwoundStack> CfiUnwinder::unwind(std::size_t thread, std::size_t limit) {
  const std::vector<StoppedThread>& threads = state_->task->threads();
  if (thread >= threads.size() || !threads[thread].registers) {
    return std::nullopt;
  }
  UnwoundStack stack;
  if (limit == 0) {
    return stack;
  }
  // Frames past the usual limit are rare; reserving more for every thread would cost.
  constexpr std::size_t kUsualLimit = 256;
  stack.frames.reserve(std::min(limit, kUsualLimit));
  stack.returnAddress.reserve(std::min(limit, kUsualLimit));
  if (state_->stepsHere && state_->walkByRows(threads[thread], limit, stack)) {
    return stack;
  }
  stack.frames.clear();
  stack.returnAddress.clear();
  Walk walk{&stack, limit, std::nullopt};
  state_->requested = &threads[thread];
  // The end of the stack and a step that cannot be taken both end the walk: the frames
  // gathered so far stand either way.
  dwfl_getthread_frames(state_->dwfl, threads[thread].tid, State::onFrame, &walk);
  state_->requested = nullptr;
  if (stack.frames.empty()) {
    return std::nullopt;
  }
  return stack;
}

}  // namespace talvenor::live
