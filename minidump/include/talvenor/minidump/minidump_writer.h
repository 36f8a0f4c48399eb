#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::minidump {

// What the minidump says of the machine and of the process beyond its memory: the system
// facts and the Linux streams, each the raw bytes of its file. A part left absent is a stream
// left out (or, for the system facts, a zero). liveSources() fills them for a process of this
// machine; a core's are made from its notes by the caller.
struct Sources {
  std::optional<std::uint32_t> cpuCount;
  // uname's release (the kernel's version), and its machine name.
  std::optional<std::string> kernelRelease;
  std::optional<std::string> kernelVersion;
  // /proc/cpuinfo and /etc/os-release.
  std::optional<std::string> cpuInfo;
  std::optional<std::string> osRelease;
  // /proc/PID/status, cmdline, environ, auxv and maps.
  std::optional<std::string> status;
  std::optional<std::string> commandLine;
  std::optional<std::string> environment;
  std::optional<std::string> auxv;
  std::optional<std::string> maps;
  // When the process started, in seconds since 1970.
  std::optional<std::uint32_t> startTime;
};

// The sources of a live process of this machine, read from /proc while it is held, each
// file at most Limits::linuxStreamBytes; the environment only when asked for (it holds
// secrets). Never throws: what cannot be read stays absent.
Sources liveSources(std::int32_t pid, bool environment);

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
  std::size_t annotations = 64;
  // The whole file. Memory is what gives way when it is reached: the other threads' stacks
  // first, from the last thread back, then the register windows; the crashed thread's
  // stack last.
  std::size_t fileBytes = 16 * 1024 * 1024;
};

struct Options {
  // The crashed thread's position in the corpse port's thread list.
  std::size_t crashedThread = 0;
  // Process-wide annotations (the report's headline, its signature, crumbs).
  std::map<std::string, std::string> annotations;
  Sources sources;
  Limits limits;
  // The time the minidump says it was written, in seconds since 1970; now when absent.
  std::optional<std::uint32_t> timeStamp;
};

// The minidump of the crashed process: the thread list with each thread's AMD64 context and
// stack, thread names, module list with each ELF image's GNU build id as its CodeView record,
// the exception, memory list, system and misc info, the Linux streams that `sources` holds
// and the annotations. Never throws for what the process holds; an empty result only when
// not even the fixed parts fit in the file limit.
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
