#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records of a report that describe the crashed process itself (TalvenorReport::Process
// and TalvenorReport::Signal). They are plain values at namespace level rather than inside
// the report, so that they are complete types, with their member defaults, wherever an
// optional of them is made.
namespace talvenor {

// The signal that ended a Linux process, in Linux's numbers.
struct ReportSignal {
  std::int32_t number = 0;
  // Linux's name: "SIGSEGV", "SIGRTMIN+3"; see TalvenorReport::linuxSignalName().
  std::string name;
  // si_code, and the kernel's name of it where there is one; see
  // TalvenorReport::linuxSignalCodeName().
  std::int32_t code = 0;
  std::optional<std::string> codeName{};
  // Where the faulting access was, only for a fault the kernel raised.
  std::optional<std::uint64_t> address{};
  // Who sent it, only for a signal a process sent.
  std::optional<std::int32_t> senderPid{};
  std::optional<std::uint32_t> senderUid{};

  friend bool operator==(const ReportSignal&, const ReportSignal&) = default;
};

// The crashed process itself, where the platform knows it (a live Linux capture). Only
// the pid is always there; every other member is absent when it was not known.
struct ReportProcess {
  // The pid as the capturing side sees it.
  std::int32_t pid = 0;
  // The pid inside the process's own pid namespace, only where that is another one (a
  // container's process, seen from the machine) and the capture knows it.
  std::optional<std::int32_t> namespacePid{};
  std::optional<std::int32_t> parentPid{};
  std::optional<std::uint32_t> uid{};
  // At most the first 256 arguments, each at most 4096 bytes and all together at most
  // 64 KiB, cut at character boundaries; the arguments past the budget are left out.
  std::optional<std::vector<std::string>> commandLine{};
  std::optional<std::string> executablePath{};
  // Every thread of the process, also those past the thread limit.
  std::optional<std::uint64_t> threadCount{};
  std::optional<ReportSignal> signal{};

  friend bool operator==(const ReportProcess&, const ReportProcess&) = default;
};

}  // namespace talvenor
