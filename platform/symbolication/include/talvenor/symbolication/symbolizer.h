#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::symbolication {

// One image of a process, as the symbolizer needs it: the file on this machine, where
// the image lies in the process, and the address the file itself was linked for (the
// Mach-O __TEXT segment's vmaddr, the ELF file's lowest PT_LOAD p_vaddr rounded down to
// the page). An address A of the process is looked up in the file at
// A - baseAddress + linkAddress.
struct Module {
  std::filesystem::path file;
  std::uint64_t baseAddress = 0;
  // The bytes from baseAddress that belong to the image.
  std::uint64_t size = 0;
  std::uint64_t linkAddress = 0;
};

// How long the symbolizer waits on its server without hearing from it (an answer, or
// its greeting once started) before it kills it: the server answers for one file at a
// time, and reading one file, a large program's debug information inflated, takes a few
// seconds at most on a slow machine. Longer, the server is stuck in a damaged file.
inline constexpr std::chrono::milliseconds kProgressDeadline{10'000};

// How many server processes one symbolizer lets fail (crash, hang, run out of its limits)
// before it names nothing more. Each failure costs only the file it happened in, but a
// fault that follows every server (a machine out of memory, a broken installation) must
// not multiply the time a capture takes.
inline constexpr int kMaxServerFailures = 3;

struct SymbolizerOptions {
  // Where the system's separate debug files are installed.
  std::filesystem::path debugRoot = "/usr/lib/debug";
  // The server executable; empty for the one of this build (the build tree's for a
  // program run from the build tree, else LIBEXECDIR/talvenor/talvenor-symbolizer).
  std::filesystem::path server;
  std::chrono::milliseconds progressDeadline = kProgressDeadline;
};

// Names code addresses from image files (Mach-O and ELF): the function, the offset from
// its start, and the source file and line where debug information has them, with the
// chain of inlined functions.
//
// Image files are foreign input, and the readers of debug information are large and not
// made for damaged files. They run in a server process of their own (talvenor-symbolizer),
// with limits on its memory and CPU time, which this class starts and talks to. A server
// that crashes, runs out of its limits, or stays silent past the deadline costs only the
// names of the file it was reading: it is killed, that file is left unnamed from then on,
// and a fresh server answers for the rest. After kMaxServerFailures failed servers, or a
// server that cannot start at all, addresses get no names.
//
// The server is started when the symbolizer is made, so that it is ready (LLVM's start-up
// done) by the time addresses come: make the symbolizer early, or start one ahead with
// startAhead(). It keeps each file it has opened and parsed for the symbolizer's
// lifetime, and is killed with the symbolizer. It is also killed when the thread that
// started it ends: make and use a symbolizer on a thread that outlives it.
// Not safe to use from two threads at once.
//
// Example:
//   Symbolizer symbolizer;
//   auto frames = symbolizer.symbolicate({{"/usr/bin/demo", 0x555555554000, 0x5000, 0}},
//                                        {0x555555555139});
//   // frames[0]: {"main", 0x10, "/src/demo.c", 7, false}
class Symbolizer {
 public:
  // Where the system's separate debug files are installed.
  static constexpr const char* kSystemDebugRoot = "/usr/lib/debug";

  // Separate debug files, as distributions' debug packages install them, are looked for
  // by the file's build identifier under `debugRoot`:
  // DEBUGROOT/.build-id/ab/cdef....debug; else, where the file has no debug information
  // of its own, by its debug link: beside it, in .debug beside it, or under `debugRoot`
  // at the file's directory.
  explicit Symbolizer(const std::filesystem::path& debugRoot = kSystemDebugRoot);
  explicit Symbolizer(SymbolizerOptions options);
  ~Symbolizer();
  Symbolizer(Symbolizer&&) noexcept;
  Symbolizer& operator=(Symbolizer&&) noexcept;
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // Starts a server now and keeps it idle for the next symbolizer made in this process
  // with the same debug root and server executable, which takes it over instead of
  // starting its own; once that symbolizer is gone, another is started to wait (on a
  // thread of its own, which outlives it: the symbolizer's owner does not wait for it).
  // For a program that captures crashes it has not seen yet (`talvenor run`): the
  // server's start-up is then paid before the crash.
  static void startAhead(const SymbolizerOptions& options = {});

  // Has the server startAhead() keeps waiting, and each started to wait after it, read
  // these image files and their separate debug files while it is idle, as prepare()
  // does: the files a crash will most likely ask for (the C library first). It reads
  // them on a thread of its own at the lowest priority (SCHED_IDLE), which lookups never
  // wait for: a file not read yet when a crash asks for it is read then, as without. Their
  // inflated debug sections take at most 128 MiB together, a file beyond that is read
  // when asked for; a file read is used only while its path still names that file. A
  // server used for a crash is never kept for the next (it read the crashed program's
  // files, which may be hostile): the one started after it reads the files again. A
  // server that fails while it prepares (or while it waits, or the first time while it
  // answers, its preparing thread sharing its fate) costs only what it prepared: no file
  // goes unnamed, the failure counts toward no kMaxServerFailures, and no server started
  // after it prepares anything until prepareAhead() is called again. At most 64 files;
  // calling again replaces the list.
  static void prepareAhead(const std::vector<std::filesystem::path>& files);

  // One list per address, in the order of the addresses. A list holds the inlined
  // functions first (isInline true, innermost first) and the function that contains them
  // last (isInline false).
  //
  // The containing function is named by a symbol-table symbol with a size that holds the
  // address (from the image's tables, else from its separate debug file's), else by the
  // debug information, else by the nearest symbol at or below the address. Names are
  // demangled: C++, Rust's v0 names, and Rust's legacy names as Rust writes them
  // ("core::ptr::drop_in_place<T>", hash dropped); the underscore the Mach-O symbol table
  // puts before every name is dropped. An inlined function is named by its linkage name,
  // or where the debug information has none (GCC writes none for template instances and
  // lambdas that exist only inlined) by its name within its namespaces, classes and
  // enclosing function: "std::thread::_Invoker<...>::_M_invoke<0>",
  // "main::<lambda>::operator()".
  //
  // symbolOffset is the address's distance from the entry's start: for the containing
  // function, the start of the symbol that names it, or of the function as the debug
  // information gives it (its low_pc, or for a function in several ranges the start of
  // the one that holds the address); for an inlined entry, the start of its inlined
  // instance (likewise). A start that is not known is never written as 0. Starts are
  // missing only where LLVM's symbolizer reads the debug information (files other than
  // ELF), as it gives only the innermost entry's: an inlined entry without one counts
  // from the start of the entry it is inlined into, and a containing function without
  // one is named as the symbol table names the address (the nearest symbol at or below
  // it) and counts from that symbol; with no such symbol the address gets an empty list.
  //
  // An address in no module, in a file that cannot be read (or that a server failed on),
  // or without a symbol, gets an empty list. Modules are found by
  // [baseAddress, baseAddress + size); where modules overlap, the one with the highest
  // base address below the address is asked.
  std::vector<std::vector<SymbolicatedFrame>> symbolicate(
      const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses);

  // Hands some addresses to the server and returns at once: the files that hold them are
  // opened and parsed (a separate debug file inflated) while the caller does other work,
  // such as unwinding the stacks whose other addresses it will ask for next. The answers
  // are not kept. The server works through calls in turn; the next symbolicate() is
  // answered after them.
  void prepare(const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses);

 private:
  struct Implementation;
  std::unique_ptr<Implementation> implementation_;
};

}  // namespace talvenor::symbolication
