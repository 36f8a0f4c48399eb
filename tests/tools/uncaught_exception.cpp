// A program that ends in std::terminate with an exception, for the tests of the reports
// of uncaught C++ exceptions.
//
//   uncaught_exception runtime-error|int|logic-derived|noexcept|thread|rethrown|
//                      terminate|abort-in-catch
//
// runtime-error throws std::runtime_error("disk full") out of main; int throws 42;
// logic-derived throws app::config_error (a std::invalid_argument) with "port 70000";
// noexcept throws std::out_of_range("index 7") through a noexcept function; thread throws
// std::runtime_error("worker failed") out of a second thread's function while the main
// thread waits; rethrown rethrows a std::range_error("stored") kept in an exception_ptr.
// Two end in abort with no exception to blame: terminate calls std::terminate with none
// thrown, and abort-in-catch aborts while it handles a std::runtime_error("handled").

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace app {
struct config_error : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
}  // namespace app

namespace {

[[noreturn]] __attribute__((noinline)) void throwOutOfRange() {
  throw std::out_of_range("index 7");
}

__attribute__((noinline)) void guarded() noexcept {
  throwOutOfRange();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "runtime-error") == 0) {
    throw std::runtime_error("disk full");
  }
  if (std::strcmp(mode, "int") == 0) {
    throw 42;
  }
  if (std::strcmp(mode, "logic-derived") == 0) {
    throw app::config_error("port 70000");
  }
  if (std::strcmp(mode, "noexcept") == 0) {
    guarded();
  }
  if (std::strcmp(mode, "thread") == 0) {
    std::thread worker([] { throw std::runtime_error("worker failed"); });
    worker.join();
  }
  if (std::strcmp(mode, "rethrown") == 0) {
    const std::exception_ptr stored = std::make_exception_ptr(std::range_error("stored"));
    std::rethrow_exception(stored);
  }
  if (std::strcmp(mode, "terminate") == 0) {
    std::terminate();
  }
  if (std::strcmp(mode, "abort-in-catch") == 0) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      std::abort();
    }
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
