// A program with one crash for each kind the crash signatures tell apart, for the tests of
// the signatures end to end:
//
//   signature_program null-write|abort|assert|raise|runtime-error|int|stack-overflow|
//                     double-free|memcpy
//
// null-write writes through NULL in a shared library (libsignature_library.so);
// abort calls abort() from a helper; assert fails an assertion; raise raises SIGSEGV;
// runtime-error throws a std::runtime_error whose text changes from run to run, and int
// an int, from two other functions; stack-overflow recurses until the stack is gone;
// double-free frees a block twice, which the C library catches; memcpy copies into an
// address that is not mapped.
//
// Built with SIGNATURE_LINKED, it starts the crash handler of the host library itself.
// Built with SIGNATURE_UNRELATED, it has code that has nothing to do with the crashes
// before and after the crashing functions, which moves them in the file and in the source.

#include <assert.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef SIGNATURE_LINKED
#include "talvenor/crash_handler.h"
#endif

extern "C" void signature_store(int* where, int value);

#define NOINLINE __attribute__((noinline))

namespace {

#ifdef SIGNATURE_UNRELATED
// Unrelated code before the crashing functions.
NOINLINE long unrelated_sum(const char* text) {
  long sum = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    sum = sum * 31 + *c;
  }
  return sum;
}
NOINLINE std::string unrelated_text(long value) {
  return "value " + std::to_string(value) + " of " + std::to_string(unrelated_sum("text"));
}
#endif

NOINLINE void store_through_library() {
  signature_store(nullptr, 1);
}

NOINLINE void give_up() {
  std::abort();
}

NOINLINE void check_answer(int answer) {
  assert(answer == 42 && "the answer");
}

NOINLINE void raise_fault() {
  raise(SIGSEGV);
}

NOINLINE void load_config() {
  throw std::runtime_error("disk full at " + std::to_string(getpid()));
}

NOINLINE void parse_number() {
  throw 42;
}

NOINLINE int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

NOINLINE void release_twice() {
  char* volatile block = static_cast<char*>(std::malloc(24));
  std::free(block);
  std::free(block);
}

NOINLINE void copy_record(char* to, const char* from, std::size_t size) {
  std::memcpy(to, from, size);
}

#ifdef SIGNATURE_UNRELATED
// Unrelated code after them.
NOINLINE long unrelated_product(long a, long b) {
  return unrelated_text(a).size() * b;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGNATURE_LINKED
  if (talvenor_crash_handler_start(nullptr) != 0) {
    std::fprintf(stderr, "the crash handler did not start\n");
    return 3;
  }
#endif
#ifdef SIGNATURE_UNRELATED
  if (argc > 2) {
    return static_cast<int>(unrelated_product(argc, unrelated_sum(argv[2])));
  }
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "null-write") {
    store_through_library();
  } else if (mode == "abort") {
    give_up();
  } else if (mode == "assert") {
    check_answer(argc);
  } else if (mode == "raise") {
    raise_fault();
  } else if (mode == "runtime-error") {
    load_config();
  } else if (mode == "int") {
    parse_number();
  } else if (mode == "stack-overflow") {
    return recurse(0);
  } else if (mode == "double-free") {
    release_twice();
  } else if (mode == "memcpy") {
    static char source[4096];
    copy_record(reinterpret_cast<char*>(16), source, sizeof source);
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
