#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/foundation/uuid.h"
#include "talvenor/report_process.h"
#include "talvenor/resource_limit.h"
#include "talvenor/termination_reason.h"

namespace talvenor {

// One crash report: what crashed, the loaded images, every walked thread with its
// frames, the crash annotations, the application's breadcrumbs, two measurements of the
// capture itself and, where the platform tells them, the facts of the crashed process.
// Every record is a plain value; copying a report copies all of it.
//
// Example:
//   TalvenorReport report(UUID::random(), std::chrono::system_clock::now(), app, reason,
//                         images, threads, {}, std::nullopt, 12.5, std::nullopt);
//   if (auto crashed = report.crashedThread()) { ... }
//   std::string summary = report.headline().value_or("");
struct TalvenorReport {
  using Timestamp = std::chrono::system_clock::time_point;

  // The version every newly made report carries. (The instance field of the same
  // meaning is `formatVersion`; C++ cannot give both the same name.)
  static constexpr std::int64_t currentFormatVersion = 1;

  struct App {
    std::optional<std::string> bundleID;
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::optional<std::string> executable;
    std::string osVersion;
  };

  using TerminationReason = talvenor::TerminationReason;
  using ResourceLimit = talvenor::ResourceLimit;

  struct Reason {
    std::int32_t exception = 0;
    std::vector<std::uint64_t> codes;
    std::string exceptionName;
    std::optional<std::string> signalName;
    std::optional<TerminationReason> terminationReason;
    std::optional<ResourceLimit> resourceLimit;

    // The stored termination reason, or the one the codes carry when none is stored.
    std::optional<TerminationReason> termination() const;
  };

  struct Image {
    std::string path;
    std::optional<UUID> uuid;
    std::uint64_t baseAddress = 0;
    std::uint64_t size = 0;
    // The whole GNU build id of an ELF image as lower-case hexadecimal, two digits a byte,
    // 1 to 64 bytes; a document with any other text here is not read.
    std::optional<std::string> buildID{};
    // Why the image's file was not read for it (deleted, another build...), so that its
    // frames have no names: a short sentence, where the platform says.
    std::optional<std::string> fileNotUsed{};
    // True when the image's file was gone from `path` when the process crashed (deleted or
    // replaced by an upgrade), though the process still had it mapped; its frames were
    // named from the mapped file, which the kernel keeps while it is mapped.
    bool fileDeleted = false;

    // The last path component of `path`: "/usr/lib/dyld" gives "dyld", "/a/b/" gives
    // "b", "/" gives "/", "" gives "".
    std::string name() const;

    // The text `buildID` holds for these bytes; absent for none, or for more than 64.
    static std::optional<std::string> buildIDText(std::span<const std::uint8_t> bytes);
    // True for text of that form.
    static bool isBuildIDText(std::string_view text);
  };

  struct Symbol {
    std::string name;
    std::uint64_t offset = 0;
    std::optional<std::string> file;
    std::optional<std::int64_t> line;
    bool isInline = false;
    // True for a name added after the capture, by `talvenor symbolicate` from a debug file
    // found by the image's build id; the document writes it only when true.
    bool addedLater = false;
  };

  struct Frame {
    std::uint64_t address = 0;
    std::optional<std::int64_t> imageIndex;
    std::optional<std::uint64_t> offsetInImage;
    std::vector<Symbol> symbols;
  };

  struct Thread {
    std::int64_t index = 0;
    std::uint64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> queueName;
    bool isCrashed = false;
    std::vector<Frame> frames;
    // The thread state's registers, or, where the platform gives them, the machine's own
    // ("rip", "rsp"... or "x0", "pc"...) with the thread state's "exception" and "far".
    std::map<std::string, std::uint64_t> registers;
    // True when the frame limit stopped the walk with frames left below the last one.
    bool stackCut = false;
  };

  // The crashed process itself, where the platform knows it (a live Linux capture), and
  // the signal that ended it.
  using Process = ReportProcess;
  using Signal = ReportSignal;

  struct Annotation {
    std::string image;
    std::optional<std::string> message;
    std::optional<std::string> message2;
    std::optional<std::string> signature;
    std::uint64_t abortCause = 0;

    // The messages that read as text, joined by a line feed; absent when none does.
    // A message that is empty, or holds U+FFFD or a control character other than tab,
    // line feed and carriage return, is left out.
    std::optional<std::string> text() const;
    // The same messages, each on its own; empty when none reads as text.
    std::vector<std::string> texts() const;
  };

  struct Crumbs {
    std::optional<std::string> runID;
    std::optional<std::string> screen;
    std::vector<std::string> lines;

    friend bool operator==(const Crumbs&, const Crumbs&) = default;
  };

  TalvenorReport(UUID id, Timestamp capturedAt, App app, Reason reason, std::vector<Image> images,
                 std::vector<Thread> threads, std::vector<Annotation> annotations,
                 std::optional<Crumbs> crumbs, double elapsedMilliseconds,
                 std::optional<std::uint64_t> memoryFootprintBytes);

  // The name of a signal number: absent for 0, "SIGSEGV" and the like for the common
  // crash signals, "SIG" and the decimal number for any other.
  static std::optional<std::string> signalName(std::int32_t signal);

  // Linux's name of a Linux signal number as the kernel numbers them on x86_64 and
  // aarch64: "SIGHUP" to "SIGSYS" for 1 to 31, "SIGRTMIN" for 32, "SIGRTMIN+1" to
  // "SIGRTMIN+31", "SIGRTMAX" for 64 (the kernel's real-time numbers; the C library
  // keeps the first few for itself and so counts its SIGRTMIN from higher up), and "SIG"
  // with the decimal number for any other.
  static std::string linuxSignalName(std::int32_t signal);
  // The kernel's name of an si_code: the signal's own codes for SIGILL, SIGFPE, SIGSEGV,
  // SIGBUS, SIGTRAP and SIGSYS ("SEGV_MAPERR"), and for any signal the codes every signal
  // can have ("SI_USER", "SI_TKILL", "SI_KERNEL"...). Absent for any other code.
  static std::optional<std::string> linuxSignalCodeName(std::int32_t signal, std::int32_t code);

  // The first thread marked as crashed, or absent.
  std::optional<Thread> crashedThread() const;
  // The build id of the image the process ran as its executable (by its path), where the
  // report has the process's facts and lists that image.
  std::optional<std::string> executableBuildID() const;
  // The text of the first annotation that has one, or absent.
  std::optional<std::string> headline() const;
  // The messages that make up the headline, each on its own; empty without a headline.
  std::vector<std::string> headlineMessages() const;

  std::int64_t formatVersion = currentFormatVersion;
  UUID id;
  Timestamp capturedAt;
  App app;
  Reason reason;
  std::vector<Image> images;
  std::vector<Thread> threads;
  std::vector<Annotation> annotations;
  std::optional<Crumbs> crumbs;
  double elapsedMilliseconds = 0;
  std::optional<std::uint64_t> memoryFootprintBytes;
  // Absent for a crashed process whose platform does not tell these facts.
  std::optional<Process> process;
  // Which crash this is, as the signature rules made it when the report was captured
  // (see crash_signature.h); absent for a report made without them.
  std::optional<std::string> signature;
};

}  // namespace talvenor
