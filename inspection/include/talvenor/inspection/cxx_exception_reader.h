#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/inspection/crash_annotations.h"
#include "talvenor/inspection/elf_image.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/report.h"

// Reads, out of a crashed process, the C++ exception that a thread of it was handling when
// the C++ runtime (the GNU one, x86_64) terminated it: the exception's type, demangled,
// and, for the exceptions whose message the runtime keeps (std::runtime_error,
// std::logic_error and every class derived from them), the what() text. The runtime keeps
// the exceptions a thread handles in a list in thread-local memory, newest first; when it
// terminates because of an exception, that exception heads the list.
//
// Everything read is foreign: each pointer is followed only where it can be read, the
// exception header must carry the runtime's exception class, names must read as mangled
// type names, base classes are followed to a bounded depth and number, and texts are cut
// at 4096 bytes. Stateless; nothing is raised, a failure only gives no answer.
//
// Example:
//   for (std::size_t frame : CxxExceptionReader::terminatingFrames(thread.frames)) {
//     // open the image of thread.frames[frame] as `runtimeImage`
//     auto note = CxxExceptionReader::annotation(runtimeImage, "libstdc++.so.6", fsBase);
//   }
namespace talvenor::CxxExceptionReader {

// The exception a thread handles.
struct Exception {
  std::string type;  // demangled: "std::runtime_error", "int"
  // The message of a std::runtime_error or std::logic_error (or a class derived from
  // either), as UTF-8 (ill-formed bytes repaired); absent for other types.
  std::optional<std::string> what;

  friend bool operator==(const Exception&, const Exception&) = default;
};

// The positions of the frames of a stack (top first) that show the runtime terminating
// the thread, however the symbolizer spells their parameters: std::terminate, the
// runtime's __cxxabiv1::__terminate and verbose terminate handler, __cxa_call_terminate
// (an exception left a noexcept function) and Clang's __clang_call_terminate; and,
// for a runtime that does not export its own, the personality routine
// (__gxx_personality_v0) below a call of abort, as when an exception leaves a noexcept
// function. Empty for a thread that is not terminating so.
std::vector<std::size_t> terminatingFrames(const std::vector<TalvenorReport::Frame>& frames);

// The exception at the head of the handled-exception list whose runtime globals (the
// thread's __cxa_eh_globals) lie at `globals`: a runtime exception header with the
// runtime's own exception class ("GNUCC++\0"), or a dependent one ("GNUCC++\x01", made by
// std::rethrow_exception) that leads to such a header. Absent when the list is empty or
// anything read is not what the runtime writes.
std::optional<Exception> read(const TaskMemory& memory, std::uint64_t globals);

// The annotation the runtime image `runtime` gives the crash of the thread whose thread
// pointer (fs_base) is `threadPointer`: the image's name as `named`, the message as the
// runtime words it when it terminates ("terminate called after throwing an instance of
// 'std::runtime_error'"), and message2 "what(): " with the text where there is one. The
// thread's globals are found through the image's `__cxa_get_globals`, its symbol
// decoded (see ThreadLocalAccess). Absent when anything on the way is missing.
std::optional<CrashAnnotations::Annotation> annotation(const ElfImage& runtime,
                                                       std::string_view named,
                                                       std::uint64_t threadPointer);

}  // namespace talvenor::CxxExceptionReader
