#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::minidump {

// What the minidump says of the machine the crash happened on: the system info and the
// Linux streams that are not the process's own. A part left absent is a stream left out (or,
// for the counts, a zero).
struct MachineFacts {
  std::optional<std::uint32_t> cpuCount;
  // uname's release (the kernel's version), and its version text.
  std::optional<std::string> kernelRelease;
  std::optional<std::string> kernelVersion;
  // /proc/cpuinfo and /etc/os-release.
  std::optional<std::string> cpuInfo;
  std::optional<std::string> osRelease;
};

// This machine's facts, each file at most Limits::linuxStreamBytes. Never throws: what
// cannot be read stays absent.
MachineFacts machineFacts();

// Every size the writer takes from the crashed process has its bound here.
struct Limits {
  // The stack copied for each thread, from 128 bytes below its stack pointer (the red
  // zone) up: more for the crashed thread, whose frames a server walks first.
  std::size_t crashedStackBytes = 256 * 1024;
  std::size_t otherStackBytes = 32 * 1024;
  // The window around each register value of the crashed thread that points into readable
  // memory: this many bytes on each side at most, within the value's page and its
  // neighbours.
  std::size_t registerWindowBytes = 128;
  std::size_t threads = 2048;
  std::size_t modules = 2048;
  // Each Linux stream and each annotation value.
  std::size_t linuxStreamBytes = 1024 * 1024;
  std::size_t annotationBytes = 16 * 1024;
  // Entries of each dictionary of annotations.
  std::size_t annotations = 64;
  // The whole file. Memory is what gives way when it is reached: the other threads' stacks
  // first, from the last thread back, then the register windows; the crashed thread's
  // stack last.
  std::size_t fileBytes = 16 * 1024 * 1024;
};

// Annotations, each a dictionary of strings: the process's, and each module's, by the
// module's path.
using Annotations = std::map<std::string, std::string>;

struct Options {
  // The crashed thread's position in the corpse port's thread list.
  std::size_t crashedThread = 0;
  // The process's annotations (the report's headline, its signature, crumbs), and those of
  // the modules (by path) that have some.
  Annotations annotations;
  std::map<std::string, Annotations> moduleAnnotations;
  MachineFacts machine;
  // The process's environment, in its stream and at the top of the main thread's stack:
  // off unless asked for, since environments hold secrets.
  bool environment = false;
  Limits limits;
  // The time the minidump says it was written, in seconds since 1970; now when absent.
  std::optional<std::uint32_t> timeStamp;
};

struct MinidumpContents;

// What a minidump holds of a crashed process, copied out of it: every thread's registers and
// stack, the memory the crashed thread's registers point into, the modules, the dynamic
// linker's list, the process's facts and files. Copied while the process is held; the file is
// made from the copy once the process is let go, without it.
class MinidumpCopy {
 public:
  explicit MinidumpCopy(std::shared_ptr<const MinidumpContents> contents);

  // The file: the thread list with each thread's AMD64 context (with its floating-point
  // state where read) and stack, thread names, module list with each ELF image's GNU build
  // id as its CodeView record, the exception, memory list, system and misc info, the Linux
  // streams and the annotations. Empty only when not even the fixed parts fit in the file
  // limit.
  std::vector<std::byte> bytes() const;

 private:
  std::shared_ptr<const MinidumpContents> contents_;
};

// Copies what the minidump of `process` needs. Never throws for what the process holds:
// memory that cannot be read is left out, every size within `options.limits`.
MinidumpCopy copyMinidump(const CrashedProcess& process, const Options& options);

// Both at once: the minidump of a process that stays readable while it is made.
std::vector<std::byte> writeMinidump(const CrashedProcess& process, const Options& options);

// Writes the minidump to `path` atomically (a temporary file beside it, renamed over it),
// with `mode`; false with the reason in `why` when it could not be written.
bool writeMinidumpFile(const std::filesystem::path& path, const std::vector<std::byte>& bytes,
                       unsigned mode, std::string& why);

// The stream types this writer uses, as the format numbers them.
namespace stream {
inline constexpr std::uint32_t kThreadList = 3;
inline constexpr std::uint32_t kModuleList = 4;
inline constexpr std::uint32_t kMemoryList = 5;
inline constexpr std::uint32_t kException = 6;
inline constexpr std::uint32_t kSystemInfo = 7;
inline constexpr std::uint32_t kMiscInfo = 15;
inline constexpr std::uint32_t kMemoryInfoList = 16;
inline constexpr std::uint32_t kThreadNameList = 24;
inline constexpr std::uint32_t kLinuxCpuInfo = 0x47670003;
inline constexpr std::uint32_t kLinuxProcStatus = 0x47670004;
inline constexpr std::uint32_t kLinuxLsbRelease = 0x47670005;
inline constexpr std::uint32_t kLinuxCmdLine = 0x47670006;
inline constexpr std::uint32_t kLinuxEnviron = 0x47670007;
inline constexpr std::uint32_t kLinuxAuxv = 0x47670008;
inline constexpr std::uint32_t kLinuxMaps = 0x47670009;
inline constexpr std::uint32_t kLinuxDsoDebug = 0x4767000a;
inline constexpr std::uint32_t kAnnotations = 0x43500001;
}  // namespace stream

// Sizes of the format's fixed records.
inline constexpr std::size_t kAmd64ContextSize = 1232;
inline constexpr std::uint32_t kElfCodeViewSignature = 0x4270454c;

}  // namespace talvenor::minidump
