// The C++ exception a terminating thread handles, read out of process: from this test
// process's own runtime while it handles real exceptions, and from snapshot tasks laid out
// as the runtime lays out its exception headers and type_infos, well-formed and broken.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "macho_builder.h"
#include "snapshot_builder.h"
#include "talvenor/inspection/cxx_exception_reader.h"
#include "talvenor/inspection/thread_local_access.h"

#if defined(__x86_64__) && defined(__GLIBC__)
#include <asm/prctl.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace talvenor {
namespace {

using Exception = CxxExceptionReader::Exception;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Several names in one frame stand for inlined calls, and an empty list for an address without a
// symbol. The other symbol fields are filler.
TalvenorReport::Frame frameNamed(std::vector<std::string> names) {
  TalvenorReport::Frame frame;
  for (std::string& name : names) {
    frame.symbols.push_back({std::move(name), 0, std::nullopt, std::nullopt, false});
  }
  return frame;
}

TEST(CxxExceptionReaderTest, FindsTheFramesThatShowTheRuntimeTerminating) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Names> frames;  // top first
    std::vector<std::size_t> expected;
  };
  // The expected values are indexes into the stack, counted from the top. Frames naming a
  // terminate function count by themselves, and a frame counts once even if only one of its
  // inlined names matches. The personality routine counts only below an abort frame: with abort at
  // 0 it is reported at 3 in the third case, but with the two swapped, or without abort, the
  // result is empty. Names are compared whole, apart from a " (.cold)" suffix.
  const Case cases[] = {
      {"std::terminate from __cxa_throw",
       {{"raise"}, {"abort"}, {}, {"std::terminate()"}, {"__cxa_throw"}, {"main"}},
       {3}},
      {"the runtime's own names, with a cold part",
       {{"abort"},
        {"__gnu_cxx::__verbose_terminate_handler() (.cold)"},
        {"__cxxabiv1::__terminate(void (*)())"},
        {"__cxa_call_terminate"},
        {"__gxx_personality_v0"}},
       {1, 2, 3, 4}},
      {"a noexcept function left, in a runtime that exports none of those",
       {{"abort"}, {}, {}, {"__gxx_personality_v0"}, {}, {"_Unwind_RaiseException"}},
       {3}},
      {"Clang's terminate call, inlined into a frame",
       {{"abort"}, {"std::terminate()"}, {"helper", "__clang_call_terminate"}},
       {1, 2}},
      {"the personality routine without abort", {{"__gxx_personality_v0"}, {"main"}}, {}},
      {"the personality routine above abort", {{"__gxx_personality_v0"}, {"abort"}, {"main"}}, {}},
      {"an abort of the program's own", {{"abort"}, {"main"}}, {}},
      {"names that only start like them",
       {{"abort"}, {"std::terminate_all()"}, {"my::std::terminate()"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TalvenorReport::Frame> frames;
    for (const Names& names : c.frames) {
      frames.push_back(frameNamed(names));
    }
    EXPECT_EQ(CxxExceptionReader::terminatingFrames(frames), c.expected);
  }
}

// A snapshot of what the runtime holds while a thread handles a thrown app::Error (a
// class derived from std::runtime_error): its globals, the exception's header and object,
// the type_infos and the vtables of the runtime's type_info classes. Each case changes a
// part of it.
namespace layout {
constexpr std::uint64_t kGlobals = 0x10000;
constexpr std::uint64_t kHeader = 0x20000;
// The thrown object directly follows its 112-byte header, so the header is found by going back 112
// bytes from the object.
constexpr std::uint64_t kObject = kHeader + 112;
constexpr std::uint64_t kDependent = 0x21000;
constexpr std::uint64_t kDerived = 0x30000;       // app::Error's type_info
constexpr std::uint64_t kRuntimeError = 0x30100;  // std::runtime_error's
constexpr std::uint64_t kTag = 0x30200;           // app::Tag's: a class without bases
constexpr std::uint64_t kSingleClass = 0x30300;   // __si_class_type_info's
constexpr std::uint64_t kMultipleClass = 0x30400;
constexpr std::uint64_t kNames = 0x40000;         // one name every 0x100 bytes
// An object's vtable pointer holds the address point, 16 bytes into the table, after the offset to
// top and the type_info pointer.
constexpr std::uint64_t kSingleVtable = 0x50010;  // address points
constexpr std::uint64_t kMultipleVtable = 0x50110;
constexpr std::uint64_t kPlainVtable = 0x50210;
constexpr std::uint64_t kObjectVtable = 0x70100;
constexpr std::uint64_t kText = 0x60000;
constexpr std::uint64_t kUnmapped = 0x99990000;
constexpr std::uint64_t kRuntimeClass = 0x474E5543432B2B00;    // "GNUCC++\0"
// Only the last byte differs from the class above. It marks a dependent exception, the small
// header the runtime creates when an exception_ptr is rethrown.
constexpr std::uint64_t kDependentClass = 0x474E5543432B2B01;  // "GNUCC++\x01"
}  // namespace layout

void mapName(mach::SnapshotTask& task, std::uint64_t at, const std::string& name) {
  // The terminator is built with a count because appending the literal "\0" as a C string would
  // add nothing.
  test::mapText(task, at, name + std::string(1, '\0'));
}

// Sets the two header fields that the cases vary and leaves the rest zero. The word at 0 is the
// type_info of a primary exception, or the address of the original object for a dependent one; the
// word at 80 is the exception class, which says how the first is to be taken.
void mapHeader(mach::SnapshotTask& task, std::uint64_t at, std::uint64_t first,
               std::uint64_t exceptionClass) {
  std::vector<std::byte> header(112);
  test::put64(header, 0, first);
  test::put64(header, 80, exceptionClass);
  task.map(at, std::move(header));
}

void mapWellFormed(mach::SnapshotTask& task) {
  using namespace layout;
  // Zeros behind it all, as in a process's pages: strings are read a page at a time.
  task.map(kGlobals, std::vector<std::byte>(0x80000 - kGlobals));
  // The first word points to the header of the exception caught last, and is null when no
  // exception is being handled. The second is the runtime's count of uncaught exceptions.
  test::mapWords(task, kGlobals, {kHeader, 1});
  mapHeader(task, kHeader, kDerived, kRuntimeClass);
  // The object starts with its vtable pointer, and the pointer to the message text follows at
  // offset 8.
  test::mapWords(task, kObject, {kObjectVtable, kText});
  mapName(task, kText, "disk full");
  // type_infos: vtable, name, and the single base.
  test::mapWords(task, kDerived, {kSingleVtable, kNames, kRuntimeError});
  // The base is null because the search can stop at this class: it is recognized by its name, and
  // its message is then read from the object.
  test::mapWords(task, kRuntimeError, {kSingleVtable, kNames + 0x100, 0});
  test::mapWords(task, kTag, {kPlainVtable, kNames + 0x200});
  // This and the next entry describe the runtime's own type_info classes. Their names tell the
  // reader whether a type_info has a single base or a table of bases; their vtable words are not
  // needed and stay zero.
  test::mapWords(task, kSingleClass, {0, kNames + 0x300});
  test::mapWords(task, kMultipleClass, {0, kNames + 0x400});
  mapName(task, kNames, "N3app5ErrorE");
  mapName(task, kNames + 0x100, "St13runtime_error");
  mapName(task, kNames + 0x200, "N3app3TagE");
  mapName(task, kNames + 0x300, "N10__cxxabiv120__si_class_type_infoE");
  mapName(task, kNames + 0x400, "N10__cxxabiv121__vmi_class_type_infoE");
  // Each vtable's type_info pointer lies before its address point.
  test::mapWords(task, kSingleVtable - 16, {0, kSingleClass});
  test::mapWords(task, kMultipleVtable - 16, {0, kMultipleClass});
  // The class named here is neither of the two above, so a type_info with this vtable is taken to
  // have no bases.
  test::mapWords(task, kPlainVtable - 16, {0, kTag});
}

// app::Error as a class of two bases: `first` at offset 0 and `second` at `secondAt`
// (shifted 8, with the flags: 2 public, 1 virtual).
void makeMultiple(mach::SnapshotTask& task, std::uint64_t first, std::uint64_t second,
                  std::uint64_t secondAt) {
  using namespace layout;
  // The layout is 24 bytes (vtable, name, flags at 16, base count at 20) followed by 16 bytes for
  // each base, a type_info pointer and a word of offset and flags.
  std::vector<std::byte> info(24 + 32);
  test::put64(info, 0, kMultipleVtable);
  test::put64(info, 8, kNames);
  test::put32(info, 16, 0);
  test::put32(info, 20, 2);
  test::put64(info, 24, first);
  // Offset 0 and the public flag: (0 << 8) | 2.
  test::put64(info, 32, 2);
  test::put64(info, 40, second);
  test::put64(info, 48, secondAt);
  // Replaces the single-base type_info. Its 56 bytes end well before the next one at
  // kRuntimeError.
  task.map(kDerived, std::move(info));
}

TEST(CxxExceptionReaderTest, ReadsTheHandledExceptionAndHoldsAgainstBrokenMemory) {
  using namespace layout;
  using Change = std::function<void(mach::SnapshotTask&)>;
  const std::string longText(5000, 'x');
  struct Case {
    const char* name;
    Change change;
    std::optional<Exception> expected;
    // Placed last with a default, so only the case with unreadable globals has to give an address.
    std::uint64_t globals = kGlobals;
  };
  // The three outcomes differ in how far the reading got. A failure while looking for the message
  // still leaves the type's name, as in typeOnly, whereas a failure to establish the exception or
  // its type gives nullopt.
  const Exception derived{"app::Error", "disk full"};
  const Exception typeOnly{"app::Error", std::nullopt};
  // In the case of internal linkage the name starts with '*', the mark libstdc++ puts before type
  // names that must be compared by address. It is not part of the mangled name and has to be
  // dropped before demangling.
  const Case cases[] = {
      {"a class derived from std::runtime_error", [](auto&) {}, derived},
      {"std::logic_error itself",
       [](auto& task) {
         // The header now points straight at the base's type_info, which the next line renames, so
         // the thrown type itself is the class with the message and no base is followed.
         mapHeader(task, kHeader, kRuntimeError, kRuntimeClass);
         mapName(task, kNames + 0x100, "St11logic_error");
       },
       Exception{"std::logic_error", "disk full"}},
      {"a type of internal linkage",
       [](auto& task) { mapName(task, kNames, "*N12_GLOBAL__N_15LocalE"); },
       Exception{"(anonymous namespace)::Local", "disk full"}},
      {"a type without a message",
       [](auto& task) {
         // Tag's type_info serves as a fundamental type once it is named "i", the mangled form of
         // int. Without bases there is no place to look for a message.
         mapHeader(task, kHeader, kTag, kRuntimeClass);
         mapName(task, kNames + 0x200, "i");
       },
       Exception{"int", std::nullopt}},
      {"std::runtime_error as the second of two bases",
       [](auto& task) {
         // The word (16 << 8) | 2 is 0x1002: a public base 16 bytes into the object.
         makeMultiple(task, kTag, kRuntimeError, (16 << 8) | 2);
         // The second base begins at the third word, and its message pointer is the fourth, at
         // kObject + 24. Reading at kObject + 8, as for a single base, would find the null.
         test::mapWords(task, kObject, {kObjectVtable, 0, kObjectVtable, kText});
       },
       derived},
      {"std::runtime_error as a virtual base",
       [](auto& task) {
         // The vtable keeps the base's offset (32) 24 bytes before its address point.
         makeMultiple(task, kTag, kRuntimeError, (static_cast<std::uint64_t>(-24) << 8) | 3);
         // For a virtual base the upper bits hold a negative position in the vtable, so they must
         // be shifted down as a signed value. The word found at -24 says 32, which puts the base
         // at the fifth word of the object and the message pointer at kObject + 40.
         test::mapWords(task, kObjectVtable - 24, {32});
         test::mapWords(task, kObject, {kObjectVtable, 0, 0, 0, kObjectVtable, kText});
       },
       derived},
      {"a virtual base whose offset cannot be read",
       [](auto& task) {
         makeMultiple(task, kTag, kRuntimeError, (static_cast<std::uint64_t>(-24) << 8) | 3);
         // The vtable pointer leads nowhere, so the base's offset stays unknown. The text pointer
         // beside it would be picked up if the base were simply assumed to lie at offset 0.
         test::mapWords(task, kObject, {kUnmapped, kText});
       },
       typeOnly},
      {"a rethrown exception_ptr",
       [](auto& task) {
         test::mapWords(task, kGlobals, {kDependent});
         // The first word is the original object, so the reader goes back 112 bytes from kObject
         // to kHeader and takes the type from there.
         mapHeader(task, kDependent, kObject, kDependentClass);
       },
       derived},
      {"a long message", [&](auto& task) { mapName(task, kText, longText); },
       Exception{"app::Error", std::string(4096, 'x')}},
      {"an ill-formed message", [](auto& task) { mapName(task, kText, "bad \xC3 byte"); },
       Exception{"app::Error", "bad \xEF\xBF\xBD byte"}},
      {"an unreadable message", [](auto& task) { test::mapWords(task, kObject + 8, {kUnmapped}); },
       typeOnly},
      {"a class that is its own base",
       [](auto& task) { test::mapWords(task, kDerived + 16, {kDerived}); }, typeOnly},
      {"a base count no class has, with unreadable bases",
       [](auto& task) {
         makeMultiple(task, kTag, kTag, 2);
         std::vector<std::byte> count(4);
         test::put32(count, 0, 0xFFFFFFFF);
         // Offset 20 is the base count. At 16 bytes each, 0xFFFFFFFF bases would be a table of
         // almost 64 GiB, so the count cannot be used as a size unchecked; the type's name still
         // comes out.
         task.map(kDerived + 20, std::move(count));
       },
       typeOnly},
      {"bases that are each other's, many times",
       [](auto& task) {
         // Two classes, each with itself and the other as bases: a search without bounds
         // would go on for ever.
         makeMultiple(task, kDerived, kTag, 2);
         // Turns Tag into a class with several bases: the vtable and name go here, and the rest
         // follows at offset 16.
         test::mapWords(task, kTag, {kMultipleVtable, kNames + 0x200});
         std::vector<std::byte> tagBases(40);
         // The count is at offset 4 of this block, which is offset 20 of the type_info, and the
         // two base entries start at 8 and 24.
         test::put32(tagBases, 4, 2);
         test::put64(tagBases, 8, kDerived);
         test::put64(tagBases, 16, 2);
         test::put64(tagBases, 24, kTag);
         test::put64(tagBases, 32, 2);
         task.map(kTag + 16, std::move(tagBases));
       },
       typeOnly},
      {"no exception handled", [](auto& task) { test::mapWords(task, kGlobals, {0}); },
       std::nullopt},
      {"unreadable globals", [](auto&) {}, std::nullopt, kUnmapped},
      {"another runtime's exception",
       [](auto& task) { mapHeader(task, kHeader, kDerived, 0x434C4E47432B2B00); }, std::nullopt},
      {"a header at the top of the address space",
       [](auto& task) { test::mapWords(task, kGlobals, {~std::uint64_t{0} - 15}); }, std::nullopt},
      {"an unreadable type_info",
       [](auto& task) { mapHeader(task, kHeader, kUnmapped, kRuntimeClass); }, std::nullopt},
      {"a name that is no mangled name", [](auto& task) { mapName(task, kNames, "disk full"); },
       std::nullopt},
      {"a mangled name cut short", [](auto& task) { mapName(task, kNames, "N3app5Err"); },
       std::nullopt},
      {"a name too long for a type",
       [](auto& task) { mapName(task, kNames, "N3app" + std::string(1100, 'a') + "E"); },
       std::nullopt},
      {"a rethrown exception_ptr that leads to another runtime's header",
       [](auto& task) {
         test::mapWords(task, kGlobals, {kDependent});
         mapHeader(task, kDependent, kObject, kDependentClass);
         // The path is the same as for a good exception_ptr, but the header it ends at has class
         // 0. The class is therefore checked again after the step from the dependent header to the
         // original.
         mapHeader(task, kHeader, kDerived, 0);
       },
       std::nullopt},
      {"a rethrown exception_ptr that leads nowhere",
       [](auto& task) {
         test::mapWords(task, kGlobals, {kDependent});
         // Going back 112 bytes from address 16 would wrap below zero. The earlier case with a
         // header 16 bytes under the top of the address space wraps the other way, when the offset
         // 80 of the class is added.
         mapHeader(task, kDependent, 16, kDependentClass);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh task, because its changes overwrite the layout and would otherwise
    // reach the cases after it. They are applied last so that they cover what mapWellFormed put
    // there.
    const test::MappedTask task;
    mapWellFormed(*task.task);
    c.change(*task.task);
    EXPECT_EQ(CxxExceptionReader::read(task.memory(), c.globals), c.expected);
  }
}

#if defined(__x86_64__) && defined(__GLIBC__)

// This process's runtime, as a crashed process's would be read.
class OwnRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dl_info info{};
    // Finds the library that holds the runtime's function; its load address and path are what the
    // image is opened with below.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&abi::__cxa_get_globals), &info), 0);
    runtime_ = ElfImage::make(TaskMemory::current(),
                              reinterpret_cast<std::uint64_t>(info.dli_fbase), info.dli_fname);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // runtime_ without a check.
    ASSERT_TRUE(runtime_.has_value()) << info.dli_fname;
    // When the C++ runtime is linked statically, the file found is the test program itself, which
    // need not export the function. There is then no symbol to start from.
    if (!runtime_->symbolAddress("__cxa_get_globals")) {
      GTEST_SKIP() << info.dli_fname << " does not export __cxa_get_globals";
    }
  }

  static std::uint64_t threadPointer() {
    unsigned long base = 0;
    // On x86-64 Linux the FS base is the thread pointer. The call answers for the calling thread,
    // so it must run on the thread whose globals are wanted.
    EXPECT_EQ(::syscall(SYS_arch_prctl, ARCH_GET_FS, &base), 0);
    return base;
  }

  // The annotation read while this thread handles what `raise` throws.
  std::optional<CrashAnnotations::Annotation> whileHandling(const std::function<void()>& raise) {
    try {
      raise();
    } catch (...) {
      // The annotation has to be read inside the handler: when the handler ends, the runtime takes
      // the exception off the thread's globals.
      return CxxExceptionReader::annotation(*runtime_, "libstdc++.so.6", threadPointer());
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
  }

  std::optional<ElfImage> runtime_;
};

namespace thrown {
// The vtable pointer and the long take 16 bytes, which moves std::runtime_error away from the
// start of TwoBases, as in the snapshot case with two bases.
struct Tag {
  virtual ~Tag() = default;
  long tag = 7;
};
struct TwoBases : Tag, std::runtime_error {
  TwoBases() : std::runtime_error("second base") {}
};
// The position of a virtual base is found through the object's vtable, here one written by the
// real compiler.
struct VirtualBase : virtual std::logic_error {
  VirtualBase() : std::logic_error("virtual base") {}
};
// std::logic_error is two steps up from this class, so the search has to go beyond the direct
// base.
struct Config : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
}  // namespace thrown

namespace {
// This namespace is nested in the file's outer unnamed one, which is why the expected type name
// contains "(anonymous namespace)" twice.
struct Local {};
}  // namespace

TEST_F(OwnRuntimeTest, NamesWhatTheRuntimeHandles) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string type;
    std::optional<std::string> what;
  };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("disk full"); }, "std::runtime_error",
       "disk full"},
      {"int", [] { throw 42; }, "int", std::nullopt},
      {"a class derived from std::logic_error", [] { throw thrown::Config("port 70000"); },
       "talvenor::(anonymous namespace)::thrown::Config", "port 70000"},
      {"a std::runtime_error after another base", [] { throw thrown::TwoBases(); },
       "talvenor::(anonymous namespace)::thrown::TwoBases", "second base"},
      {"a virtual std::logic_error", [] { throw thrown::VirtualBase(); },
       "talvenor::(anonymous namespace)::thrown::VirtualBase", "virtual base"},
      {"std::system_error",
       [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "save"); },
       "std::system_error", "save: No space left on device"},
      {"a class without a message", [] { throw Local(); },
       "talvenor::(anonymous namespace)::(anonymous namespace)::Local", std::nullopt},
      {"a rethrown exception_ptr",
       [] { std::rethrow_exception(std::make_exception_ptr(std::range_error("stored"))); },
       "std::range_error", "stored"},
      {"the exception handled last",
       [] {
         // Leaving the inner handler by a throw ends the handling of "first", so "second" is the
         // exception the globals show when whileHandling reads them.
         try {
           throw std::runtime_error("first");
         } catch (...) {
           throw std::out_of_range("second");
         }
       },
       "std::out_of_range", "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto annotation = whileHandling(c.raise);
    ASSERT_TRUE(annotation.has_value());
    EXPECT_EQ(annotation->image, "libstdc++.so.6");
    // The wording is that of libstdc++'s verbose terminate handler. Its "what(): " line goes into
    // message2, which stays unset for a type without a message.
    EXPECT_EQ(annotation->message,
              "terminate called after throwing an instance of '" + c.type + "'");
    EXPECT_EQ(annotation->message2, c.what ? std::optional("what(): " + *c.what) : std::nullopt);
  }
}

TEST_F(OwnRuntimeTest, FindsEachThreadsOwnGlobals) {
  // Follows the route annotation() depends on, step by step: the exported function's code shows
  // how it reaches its thread-local variable, and that access combined with a thread pointer gives
  // the address for one thread.
  const auto function = *runtime_->symbolAddress("__cxa_get_globals");
  const auto code = TaskMemory::current().read(function, 64);
  ASSERT_TRUE(code.has_value());
  // The function's address goes along with its bytes, because x86-64 code can refer to data
  // relative to the instruction's own address.
  const auto access = ThreadLocalAccess::decode(*code, function);
  ASSERT_TRUE(access.has_value());
  // The thread pointer is fetched inside the lambda, so each call resolves for the thread that
  // makes it.
  const auto resolve = [&] {
    return ThreadLocalAccess::resolve(TaskMemory::current(), *access, threadPointer());
  };
  EXPECT_EQ(resolve(), reinterpret_cast<std::uint64_t>(abi::__cxa_get_globals()));
  std::optional<std::uint64_t> other;
  std::uint64_t expected = 0;
  // Both addresses are taken on the new thread and compared after join(), which makes the writes
  // visible here. resolve() goes first and so cannot lean on this thread having called the
  // runtime's function.
  std::thread([&] {
    other = resolve();
    expected = reinterpret_cast<std::uint64_t>(abi::__cxa_get_globals());
  }).join();
  EXPECT_EQ(other, expected);
  // The second resolve() runs on the main thread, so equal addresses would mean that the thread
  // pointer was ignored.
  EXPECT_NE(other, resolve());

  // With no exception handled, there is nothing to say; nor with a pointer that is no
  // thread's.
  EXPECT_FALSE(CxxExceptionReader::annotation(*runtime_, "libstdc++.so.6", threadPointer()));
  try {
    throw 1;
  } catch (...) {
    EXPECT_TRUE(CxxExceptionReader::annotation(*runtime_, "libstdc++.so.6", threadPointer()));
    // Shifted by 64 bytes, the pointer leads to memory that is not this thread's globals, so
    // nothing is reported although an exception is being handled.
    EXPECT_FALSE(CxxExceptionReader::annotation(*runtime_, "libstdc++.so.6", threadPointer() + 64));
  }
}

#endif

}  // namespace
}  // namespace talvenor
