// The live capture's crashed process, made of a real child stopped under ptrace at its
// fault: its registers are what the tracer reads of the thread, whether they come from the
// thread stopped at the fault (the supervisor's way) or from the signal context its
// handler was given (the crash handler's), and its facts are the child's own.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_capture.h"
#include "program_runner.h"
#include "project_paths.h"
#include "signal_context.h"
#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/linux/supervisor.h"
#include "thread_stops.h"

namespace talvenor::live {
namespace {

using Registers = std::map<std::string, std::uint64_t>;

// Written through by the child: an address in the page that is never mapped, not NULL
// itself, which the undefined-behaviour checks would stop at before the fault; a load from
// a volatile pointer keeps the compiler from turning the write into a trap of its own.
constexpr std::uintptr_t kNowhere = 0x10;
int* volatile gNowhere = reinterpret_cast<int*>(kNowhere);
int gReport = -1;  // the child's end of a pipe, for its handler
// What the child leaves in xmm0 as it faults, and where the FXSAVE area holds xmm0 and MXCSR.
constexpr std::uint64_t kXmm0Pattern = 0x0123456789ABCDEF;
constexpr std::size_t kXmm0Offset = 160;
constexpr std::size_t kMxcsrOffset = 24;

template <typename T>
std::optional<T> fieldOf(const std::optional<FloatingPointState>& state, std::size_t offset) {
  if (!state) {
    return std::nullopt;
  }
  T value;
  std::memcpy(&value, state->data() + offset, sizeof value);
  return value;
}

// Writes through kNowhere, with kXmm0Pattern in xmm0 on x86_64.
void faultWithPattern() {
#if defined(__x86_64__)
  // One statement, so that nothing the compiler puts between them can change xmm0.
  int* const nowhere = gNowhere;
  __asm__ volatile("movq %0, %%xmm0\n\tmovl $1, (%1)" ::"r"(kXmm0Pattern), "r"(nowhere)
                   : "xmm0", "memory");
#else
  *gNowhere = 1;
#endif
}

// The crash handler's way in: the handler says where its ucontext is and stops, as the
// library's handler waits for the handler process.
void sayWhereTheContextIs(int, siginfo_t*, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(context);
  if (write(gReport, &address, sizeof address) == static_cast<ssize_t>(sizeof address)) {
    raise(SIGSTOP);
  }
  _exit(3);
}

// Waits for the child's next stop; false, with a failure, when it did not stop with
// `signal`.
bool awaitStop(pid_t child, int signal) {
  int status = 0;
  if (waitpid(child, &status, __WALL) != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return false;
  }
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != signal) {
    ADD_FAILURE() << "status " << std::hex << status;
    return false;
  }
  return true;
}

// A child of this process, traced by it, that stops itself at once and then writes
// through NULL with kXmm0Pattern in xmm0 (x86_64); with a handler of SIGSEGV that tells where its
// ucontext lies, when asked. Killed when the test is done with it.
class FaultingChild {
 public:
  explicit FaultingChild(bool withHandler) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      alarm(30);  // whatever goes wrong, the child does not outlive the test for long
      close(report[0]);
      gReport = report[1];
      if (withHandler) {
        struct sigaction action {};
        action.sa_sigaction = sayWhereTheContextIs;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
      }
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) {
        _exit(2);
      }
      faultWithPattern();
      _exit(1);
    }
    close(report[1]);
    report_ = report[0];
  }
  ~FaultingChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, __WALL);
    }
    if (report_ >= 0) {
      close(report_);
    }
  }
  FaultingChild(const FaultingChild&) = delete;
  FaultingChild& operator=(const FaultingChild&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the child run up to the delivery of its fault.
  bool runToFault() {
    return pid_ > 0 && awaitStop(pid_, SIGSTOP) &&
           ptrace(PTRACE_CONT, pid_, nullptr, nullptr) == 0 && awaitStop(pid_, SIGSEGV);
  }

  // Lets the fault reach the handler, and returns where the handler's ucontext lies once
  // the handler has stopped.
  std::optional<std::uint64_t> runIntoHandler() {
    if (ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(SIGSEGV)) != 0 ||
        !awaitStop(pid_, SIGSTOP)) {
      return std::nullopt;
    }
    std::uintptr_t address = 0;
    if (read(report_, &address, sizeof address) != static_cast<ssize_t>(sizeof address)) {
      return std::nullopt;
    }
    return address;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

#if defined(__x86_64__)
// The registers as PTRACE_GETREGS gives them, by the names a report uses.
std::optional<Registers> tracerRegisters(pid_t tid) {
  user_regs_struct r{};
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &r) != 0) {
    return std::nullopt;
  }
  return Registers{
      {"rax", r.rax}, {"rbx", r.rbx},       {"rcx", r.rcx},         {"rdx", r.rdx},
      {"rsi", r.rsi}, {"rdi", r.rdi},       {"rbp", r.rbp},         {"rsp", r.rsp},
      {"r8", r.r8},   {"r9", r.r9},         {"r10", r.r10},         {"r11", r.r11},
      {"r12", r.r12}, {"r13", r.r13},       {"r14", r.r14},         {"r15", r.r15},
      {"rip", r.rip}, {"eflags", r.eflags}, {"fs_base", r.fs_base}, {"gs_base", r.gs_base}};
}
#endif

// The crashed process the capture hands over for the child stopped at its fault, the
// crashing thread's registers and floating-point state as given.
std::shared_ptr<const CrashedProcess> capture(
    pid_t pid, const siginfo_t& info, std::optional<SavedRegisters> registers,
    std::optional<FloatingPointState> floatingPoint = std::nullopt) {
  CrashingThread crashing;
  crashing.tid = pid;
  crashing.info = info;
  crashing.registers = std::move(registers);
  crashing.floatingPoint = floatingPoint;
  std::shared_ptr<const CrashedProcess> captured;
  reportCrash(pid, crashing, {}, {}, [&](std::shared_ptr<const CrashedProcess> process) {
    captured = std::move(process);
    return AfterRelease{};
  });
  return captured;
}

std::vector<std::string> ownCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return arguments;
}

// The floating-point state too, and from the handler's signal frame, not the handler's own.
TEST(LiveCrashedProcessTest, RegistersAreWhatTheTracerReadAtTheFault) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "compared with PTRACE_GETREGS, which is x86_64's";
#else
  for (const bool fromHandler : {false, true}) {
    SCOPED_TRACE(fromHandler ? "from the handler's signal context" : "stopped at the fault");
    FaultingChild child(fromHandler);
    ASSERT_TRUE(child.runToFault());
    const std::optional<Registers> expected = tracerRegisters(child.pid());
    ASSERT_TRUE(expected.has_value());
    const std::optional<FloatingPointState> expectedFloatingPoint = readFloatingPoint(child.pid());
    ASSERT_EQ(fieldOf<std::uint64_t>(expectedFloatingPoint, kXmm0Offset), kXmm0Pattern);
    siginfo_t info{};
    ASSERT_EQ(ptrace(PTRACE_GETSIGINFO, child.pid(), nullptr, &info), 0);

    std::optional<SavedRegisters> registers;
    std::optional<FloatingPointState> floatingPoint;
    if (fromHandler) {
      const std::optional<std::uint64_t> context = child.runIntoHandler();
      ASSERT_TRUE(context.has_value());
      // Inside the handler, the live registers are the handler's own.
      const std::optional<Registers> inHandler = tracerRegisters(child.pid());
      ASSERT_TRUE(inHandler.has_value());
      EXPECT_NE(inHandler->at("rip"), expected->at("rip"));
      registers = readSignalContextRegisters(child.pid(), *context, readRegisters(child.pid()));
      EXPECT_NE(fieldOf<std::uint64_t>(readFloatingPoint(child.pid()), kXmm0Offset), kXmm0Pattern);
      floatingPoint = readSignalContextFloatingPoint(child.pid(), *context);

      // Without the thread's live registers, a signal context tells no segment bases.
      const auto alone = readSignalContextRegisters(child.pid(), *context, std::nullopt);
      ASSERT_TRUE(alone.has_value());
      Registers withoutBases = *expected;
      withoutBases.erase("fs_base");
      withoutBases.erase("gs_base");
      EXPECT_EQ(nativeRegistersOf(*alone), withoutBases);
    } else {
      registers = readRegisters(child.pid());
      floatingPoint = readFloatingPoint(child.pid());
    }
    const auto process = capture(child.pid(), info, registers, floatingPoint);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->nativeRegisters(0), *expected);
    EXPECT_EQ(process->nativeRegisters(1), Registers{});
    const std::optional<FloatingPointState> state = process->floatingPointState(0);
    EXPECT_EQ(fieldOf<std::uint64_t>(state, kXmm0Offset), kXmm0Pattern);
    EXPECT_EQ(fieldOf<std::uint32_t>(state, kMxcsrOffset),
              fieldOf<std::uint32_t>(expectedFloatingPoint, kMxcsrOffset));
    EXPECT_EQ(process->floatingPointState(1), std::nullopt);
  }
#endif
}

TEST(LiveCrashedProcessTest, FactsAreTheChildsOwnAndItsFault) {
  FaultingChild child(false);
  ASSERT_TRUE(child.runToFault());
  siginfo_t info{};
  ASSERT_EQ(ptrace(PTRACE_GETSIGINFO, child.pid(), nullptr, &info), 0);

  const auto process = capture(child.pid(), info, readRegisters(child.pid()));

  ASSERT_NE(process, nullptr);
  const std::optional<ProcessFacts> facts = process->processFacts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->pid, child.pid());
  EXPECT_EQ(facts->parentPid, getpid());
  EXPECT_EQ(facts->uid, getuid());
  // A fork runs this program, with its arguments.
  EXPECT_EQ(facts->executablePath, std::filesystem::read_symlink("/proc/self/exe").native());
  EXPECT_EQ(facts->commandLine, ownCommandLine());
  EXPECT_EQ(facts->threadCount, 1U);
  ASSERT_TRUE(facts->signal.has_value());
  EXPECT_EQ(facts->signal->number, SIGSEGV);
  EXPECT_EQ(facts->signal->code, SEGV_MAPERR);
  EXPECT_EQ(facts->signal->address, kNowhere);
  EXPECT_EQ(facts->signal->senderPid, std::nullopt);
  EXPECT_EQ(process->reason().exception, 1);  // a bad access, as the signal makes it
}

// A real crash through the ptrace supervisor: the crashed thread's state as it faulted,
// and the other thread's read where it was held.
TEST(LiveCrashedProcessTest, TheSupervisorReadsEachThreadsFloatingPointState) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the fixture puts its pattern in xmm0, which is x86_64's";
#else
  const std::filesystem::path source = test::kSourceDir / "tests" / "tools" / "core_program.c";
  const std::filesystem::path program = test::kBinaryDir / "tests" / "core-program";
  const std::string error = test::buildProgramOnce(program, {source}, [&](const std::string& out) {
    return std::string(TALVENOR_C_COMPILER) + " -g -O1 -pthread -o " + test::shellQuote(out) + " " +
           test::shellQuote(source.native());
  });
  ASSERT_EQ(error, "");
  std::vector<std::optional<FloatingPointState> > states;
  const int status = runSupervised(
      {program.native(), "segv"}, [&states](std::shared_ptr<const CrashedProcess> process) {
        states = {process->floatingPointState(0), process->floatingPointState(1)};
        return std::function<void()>{};
      });
  EXPECT_EQ(status, 128 + SIGSEGV);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(fieldOf<std::uint64_t>(states[0], kXmm0Offset), kXmm0Pattern);
  EXPECT_TRUE(states[1].has_value());
#endif
}

}  // namespace
}  // namespace talvenor::live
