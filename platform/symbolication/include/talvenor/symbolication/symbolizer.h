#pragma once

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

// Names code addresses from image files (Mach-O and ELF): the function, the offset from
// its start, and the source file and line where debug information has them, with the
// chain of inlined functions. Set up once per process being symbolicated; each file is
// opened and parsed once, on first use, and kept for the symbolizer's lifetime.
// Not safe to use from two threads at once; the work prepare() starts on a thread of its
// own is waited for by symbolicate().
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
  ~Symbolizer();
  Symbolizer(Symbolizer&&) noexcept;
  Symbolizer& operator=(Symbolizer&&) noexcept;
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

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
  // An address in no module, in a file that cannot be read, or without a symbol, gets an
  // empty list. Modules are found by [baseAddress, baseAddress + size); where modules
  // overlap, the one with the highest base address below the address is asked.
  std::vector<std::vector<SymbolicatedFrame>> symbolicate(
      const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses);

  // Starts looking up some addresses on another thread and returns: the files that hold
  // them are opened and parsed (a separate debug file inflated) while the caller does
  // other work, such as unwinding the stacks whose other addresses it will ask for next.
  // The answers are not kept. Calls made one after another are worked through in turn;
  // the next symbolicate() waits for all of them. Where no thread can be started, does
  // nothing.
  void prepare(std::vector<Module> modules, std::vector<std::uint64_t> addresses);

 private:
  struct Implementation;
  std::unique_ptr<Implementation> implementation_;
};

}  // namespace talvenor::symbolication
