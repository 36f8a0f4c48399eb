#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvenor/foundation/uuid.h"
#include "talvenor/mach/mach.h"

namespace talvenor {

// The crash reason as the platform reports it: a Mach exception type and its codes.
struct CrashReason {
  std::int32_t exception = 0;
  std::vector<std::uint64_t> codes;
};

// One image loaded in the crashed task.
struct BinaryImageInfo {
  std::string path;
  std::optional<UUID> uuid;
  std::uint64_t baseAddress = 0;
  std::uint64_t size = 0;
  // The whole GNU build id of an ELF image (usually 20 bytes); empty when it has none.
  std::vector<std::uint8_t> buildID{};
  // Why the file at `path` was not read for the image (deleted, unreadable, another build),
  // as a short sentence; absent when it was read, or never looked at.
  std::optional<std::string> fileNotUsed{};
  // True when the mapped file was no longer at `path` (deleted, or replaced by another),
  // and was read all the same through the kernel's own hold on it.
  bool fileDeleted = false;
};

// What symbolication says about one address; several describe an inline chain.
struct SymbolicatedFrame {
  std::string symbol;
  std::uint64_t symbolOffset = 0;
  std::optional<std::string> sourceFile;
  std::optional<std::int64_t> sourceLine;
  bool isInline = false;
};

// The signal that ended a process, as its siginfo tells it, in the numbers of the
// process's own system (Linux's signal numbers and si_code values).
struct ProcessSignal {
  std::int32_t number = 0;
  std::int32_t code = 0;
  // Where the faulting access was, for a fault the kernel raised (si_code above 0).
  std::optional<std::uint64_t> address{};
  // Who sent it, for a signal a process sent (si_code 0 or below).
  std::optional<std::int32_t> senderPid{};
  std::optional<std::uint32_t> senderUid{};
};

// What the system says about the crashed process itself. Every part but the pid may be
// unknown (the process can be gone, /proc unreadable); the command line is the raw bytes of
// each argument, as many as the provider read (the report keeps a bounded part of them).
struct ProcessFacts {
  // As the capturing side knows it, and inside its own pid namespace where that differs.
  std::int32_t pid = 0;
  std::optional<std::int32_t> namespacePid{};
  std::optional<std::int32_t> parentPid{};
  std::optional<std::uint32_t> uid{};
  std::optional<std::vector<std::string>> commandLine{};
  std::optional<std::string> executablePath{};
  // Every thread of the process, also those past the report's thread limit.
  std::optional<std::uint64_t> threadCount{};
  std::optional<ProcessSignal> signal{};
};

// The system's own files about the process, raw, as a minidump carries them: for a live
// process /proc/PID/maps, status, cmdline, environ and auxv as read while it was held; for a
// core, the same made from its notes. Each is at most ProcessFiles::kLimit bytes; a file
// that could not be read or made is absent.
struct ProcessFiles {
  static constexpr std::size_t kLimit = 1024 * 1024;
  std::optional<std::string> maps;
  std::optional<std::string> status;
  std::optional<std::string> commandLine;
  std::optional<std::string> environment;
  std::optional<std::string> auxv;
  // When the process started, in seconds since 1970.
  std::optional<std::uint64_t> startTime;
};

// A thread's x87, SSE and MXCSR state in the FXSAVE layout (the 512 bytes that
// PTRACE_GETFPREGS, a core's NT_PRFPREG note and a signal frame's fpstate hold alike).
using FloatingPointState = std::array<std::byte, 512>;

// A thread's stack as an unwinder gives it.
struct UnwoundFrames {
  // The program counter first, then return addresses, outermost last.
  std::vector<std::uint64_t> frames;
  // True when the limit stopped the unwinding with frames still below the last one.
  bool cut = false;
};

// A crashed process as the platform hands it to the extension. The corpse port stays
// valid, and owned by the platform, for as long as this object lives.
class CrashedProcess {
 public:
  virtual ~CrashedProcess() = default;

  virtual CrashReason reason() const = 0;
  virtual mach::mach_port_t corpsePort() const = 0;
  virtual std::vector<BinaryImageInfo> binaryImages() const = 0;
  // One list per address, in the order of the addresses.
  virtual std::vector<std::vector<SymbolicatedFrame>> symbolicateAddresses(
      const std::vector<std::uint64_t>& addresses) const = 0;

  // The stack of the thread at that position of the corpse port's thread list, unwound by
  // something better than frame records where the platform has it (call-frame
  // information), at most `limit` frames, and whether the limit cut it (a provider finds
  // out by trying one step more). Absent where the frame-record walk is all there is.
  virtual std::optional<UnwoundFrames> unwindStack(std::size_t thread, std::size_t limit) const {
    (void)thread;
    (void)limit;
    return std::nullopt;
  }

  // The registers of the thread at that position of the corpse port's thread list under
  // this machine's own names: on x86_64 "rip", "rsp", "rbp", "rax" ... "r15", "eflags",
  // "fs_base", "gs_base"; on aarch64 "x0" ... "x30", "sp", "pc", "pstate". Empty where the
  // provider has none, and the report keeps the thread state's registers.
  virtual std::map<std::string, std::uint64_t> nativeRegisters(std::size_t thread) const {
    (void)thread;
    return {};
  }

  // The process's own facts (pid, command line, the signal that ended it...); absent
  // where the platform has none, as for a saved crashed process of another system.
  virtual std::optional<ProcessFacts> processFacts() const { return std::nullopt; }

  // The floating-point and vector state of the thread at that position of the corpse port's
  // thread list, where it was read.
  virtual std::optional<FloatingPointState> floatingPointState(std::size_t thread) const {
    (void)thread;
    return std::nullopt;
  }

  // The system's files about the process (see ProcessFiles); the environment only when
  // asked for, since it holds secrets. Empty where the platform has none. Reads a live
  // process's files when called: call it while the process is held.
  virtual ProcessFiles processFiles(bool environment) const {
    (void)environment;
    return {};
  }

  // Where a path of the crashed process's file system lies on this machine: the path
  // itself for a process of this machine, a folder under its root for a saved one.
  virtual std::filesystem::path localPath(const std::filesystem::path& processPath) const {
    return processPath;
  }
};

}  // namespace talvenor
