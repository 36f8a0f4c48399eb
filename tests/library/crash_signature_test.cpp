// Crash signatures made from reports built here, by the rules that ship with the tool (the
// source tree's file, as for every program of the build tree) and by rules of the tests'
// own: frames in, signature out.

#include "talvenor/crash_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

using Report = TalvenorReport;
using Action = SignatureStep::Action;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;

constexpr std::uint64_t kAppBase = 0x555500000000;
constexpr std::uint64_t kStack = 0x7ffc00100000;

Report::Frame named(const std::string& name, std::uint64_t offset = 0x1000) {
  Report::Frame frame;
  frame.address = kAppBase + offset;
  frame.imageIndex = 0;
  frame.offsetInImage = offset;
  frame.symbols.push_back({name, 4, std::nullopt, std::nullopt, false});
  return frame;
}

// A frame whose symbols are an inline chain: the inlined functions, innermost first, then
// the function that holds them.
Report::Frame inlined(const std::vector<std::string>& chain) {
  Report::Frame frame = named(chain.back());
  frame.symbols.clear();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    frame.symbols.push_back({chain[i], 4, std::nullopt, std::nullopt, i + 1 < chain.size()});
  }
  return frame;
}

Report::Frame unnamed(std::optional<std::int64_t> image, std::uint64_t address,
                      std::optional<std::uint64_t> offset = std::nullopt) {
  Report::Frame frame;
  frame.address = address;
  frame.imageIndex = image;
  frame.offsetInImage = offset;
  return frame;
}

// A report of a Linux crash by `signal` whose crashed thread (the second) has these frames
// and its stack pointer at kStack.
Report crash(std::vector<Report::Frame> frames, std::int32_t signal = SIGSEGV,
             std::optional<std::uint64_t> faultAddress = 0x10,
             std::vector<Report::Annotation> annotations = {}) {
  Report::Thread other;
  other.frames = {named("idle")};
  Report::Thread crashed;
  crashed.index = 1;
  crashed.isCrashed = true;
  crashed.frames = std::move(frames);
  crashed.registers = {{"rip", kAppBase + 0x1000}, {"rsp", kStack}};
  Report::Reason reason;
  reason.exception = 1;
  reason.exceptionName = signal == SIGABRT ? "EXC_CRASH" : "EXC_BAD_ACCESS";
  std::vector<Report::Image> images(2);
  images[0].path = "/opt/app/bin/app";
  images[0].baseAddress = kAppBase;
  images[0].size = 0x10000;
  images[1].path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  images[1].baseAddress = 0x7f0000000000;
  images[1].size = 0x200000;
  Report::App app;
  app.executable = "app";
  Report report(UUID::random(), Report::Timestamp{}, app, reason, std::move(images),
                {other, crashed}, std::move(annotations), std::nullopt, 1.0, std::nullopt);
  Report::Signal delivered{.number = signal, .name = Report::linuxSignalName(signal)};
  if (signal == SIGABRT) {
    delivered.code = -6;
  } else {
    delivered.code = 1;
    delivered.address = faultAddress;
  }
  report.process = Report::Process{.pid = 7, .signal = delivered};
  return report;
}

Report::Annotation annotation(const std::string& image, const std::string& message,
                              std::optional<std::string> message2 = std::nullopt) {
  return {image, message, std::move(message2), std::nullopt, 0};
}

const SignatureRules& shipped() {
  static const SignatureRules rules = SignatureRules::installed();
  return rules;
}

std::string signatureOf(const Report& report) {
  return crashSignature(report, shipped()).text;
}

TEST(CrashSignatureTest, FramesInSignatureOut) {
  const auto abortFrames = [](const std::string& from) {
    return std::vector<Report::Frame>{named("__pthread_kill_implementation"), named("raise"),
                                      named("abort"), named(from), named("main")};
  };
  struct Case {
    const char* what;
    Report report;
    std::string signature;
    std::optional<std::string> firstKept;
  };
  const Case cases[] = {
      {"a fault in the program's own code", crash({named("parse"), named("load"), named("main")}),
       "parse | load | main", "parse"},
      {"the delivery of an abort skipped", crash(abortFrames("give_up"), SIGABRT), "give_up | main",
       "give_up"},
      {"the C library's aliases and clones skipped as what they name",
       crash({named("__GI_raise"), named("__GI_abort"), named("__assert_fail_base.cold"),
              named("check"), named("main")},
             SIGABRT),
       "check | main", "check"},
      {"symptom frames kept, counted among the five",
       crash({named("__memmove_avx_unaligned_erms"), named("copy"), named("a"), named("b"),
              named("c"), named("d")}),
       "memmove | copy | a | b | c", "copy"},
      {"a symptom frame after the first kept one is an ordinary frame",
       crash({named("__GI___libc_free"), named("_int_free"), named("drop"), named("free"),
              named("main")}),
       "free | _int_free | drop | free | main", "drop"},
      {"inline frames expanded, innermost first",
       crash({inlined({"std::vector<int>::at(unsigned long)", "lookup(int)"}), named("main")}),
       "std::vector<T>::at | lookup | main", "std::vector<T>::at"},
      {"frames without a name: offset in the image, address outside every image",
       crash({unnamed(0, kAppBase + 0x1234, 0x1234), unnamed(std::nullopt, 0xdead0),
              unnamed(1, 0x7f0000000040), unnamed(9, 0x40)}),
       "app+0x1234 | @0xdead0 | libc.so.6+0x40 | @0x40", "app+0x1234"},
      {"a frame with an empty name is an unnamed one", crash({named(""), named("main")}),
       "app+0x1000 | main", "app+0x1000"},
      {"only delivery frames", crash({named("raise"), named("abort")}, SIGABRT), "", std::nullopt},
      {"no frames", crash({}), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CrashSignature signature = crashSignature(c.report, shipped());
    EXPECT_EQ(signature.text, c.signature);
    EXPECT_EQ(crashSignatureText(c.report, shipped()), c.signature);
    EXPECT_EQ(signature.firstKept ? std::optional(signature.firstKept->name) : std::nullopt,
              c.firstKept);
  }
}

TEST(CrashSignatureTest, StepsSayWhatTheRulesDidToEveryFrame) {
  std::vector<Report::Frame> frames = {named("raise"), named("memcpy"),
                                       inlined({"inner", "outer"})};
  for (int i = 0; i < 5; ++i) {
    frames.push_back(named("f" + std::to_string(i)));
  }
  const CrashSignature signature = crashSignature(crash(frames, SIGABRT), shipped());
  EXPECT_EQ(signature.text, "memcpy | inner | outer | f0 | f1");
  using S = SignatureStep;
  EXPECT_THAT(
      signature.steps,
      ElementsAre(AllOf(Field(&S::name, "raise"), Field(&S::action, Action::skipped),
                        Field(&S::rule, "skip raise"), Field(&S::frame, 0u)),
                  AllOf(Field(&S::name, "memcpy"), Field(&S::action, Action::prefix),
                        Field(&S::rule, "prefix memcpy")),
                  AllOf(Field(&S::name, "inner"), Field(&S::action, Action::kept),
                        Field(&S::rule, ""), Field(&S::frame, 2u), Field(&S::symbol, 0u)),
                  AllOf(Field(&S::name, "outer"), Field(&S::frame, 2u), Field(&S::symbol, 1u)),
                  Field(&S::name, "f0"), Field(&S::name, "f1"),
                  AllOf(Field(&S::name, "f2"), Field(&S::action, Action::beyond)),
                  Field(&S::action, Action::beyond), Field(&S::action, Action::beyond)));
  ASSERT_TRUE(signature.firstKept);
  EXPECT_EQ(signature.firstKept->frame, 2u);
  EXPECT_EQ(signature.firstKept->symbol, 0u);
}

TEST(CrashSignatureTest, NamesAreNormalised) {
  struct Case {
    const char* name;
    const char* normalised;
  };
  const Case cases[] = {
      {"ns::Parser::parse(char const*, unsigned long)", "ns::Parser::parse"},
      {"ns::Box<std::vector<int, std::allocator<int> > >::put<2>(int const&) const",
       "ns::Box<T>::put<T>"},
      {"void std::__invoke_impl<void, F>(std::__invoke_other, F&&)", "std::__invoke_impl<T>"},
      {"char const* name_of<int>()", "name_of<T>"},
      {"(anonymous namespace)::recurse(int)", "(anonymous namespace)::recurse"},
      {"worker(int) [clone .cold]", "worker"},
      {"worker(int) [clone .isra.0] [clone .cold]", "worker"},
      {"worker.cold", "worker"},
      {"worker.isra.0", "worker"},
      {"worker.constprop.3", "worker"},
      {"worker.part.0.cold.1", "worker"},
      {"main::{lambda(int)#2}::operator()(int) const", "main::{lambda}::operator()"},
      {"main::<lambda>::operator()", "main::{lambda}::operator()"},
      {"main::$_12::operator()() const", "main::$_::operator()"},
      {"std::__cxx11::basic_string<char>::_M_create[abi:cxx11](unsigned long&)",
       "std::__cxx11::basic_string<T>::_M_create"},
      {"std::ostream& operator<< <char>(std::ostream&, char)", "operator<< <T>"},
      {"Matrix::operator()(int, int)", "Matrix::operator()"},
      {"Matrix::operator[](int)", "Matrix::operator[]"},
      {"operator new[](unsigned long)", "operator new[]"},
      {"Handle::operator bool() const", "Handle::operator bool"},
      {"bool std::operator< <int>(std::set<int> const&, std::set<int> const&)",
       "std::operator< <T>"},
      {"ptr::operator->() const", "ptr::operator->"},
      {"Item::~Item() &&", "Item::~Item"},
      {"non-virtual thunk to Derived::run()", "Derived::run"},
      {"app::config::load::h0123456789abcdef", "app::config::load"},
      {"<alloc::vec::Vec<u8> as core::ops::drop::Drop>::drop",
       "<alloc::vec::Vec<T> as core::ops::drop::Drop>::drop"},
      {"app::main::{{closure}}", "app::main::{{closure}}"},
      {"__strlen_avx2", "strlen"},
      {"memcpy@@GLIBC_2.14", "memcpy"},
      // Text that is no demangled name is kept as far as it cannot be read.
      {"broken<name(", "broken<name("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signatureOf(crash({named(c.name)})), c.normalised);
  }
}

TEST(CrashSignatureTest, TheKindOfFailureLeadsWhereTheFramesDoNotTellIt) {
  const std::vector<Report::Frame> frames = {named("raise"), named("abort"), named("check"),
                                             named("main")};
  const std::string assertion =
      "app: /src/app.c:123: check: Assertion `answer == 42 && \"the answer\"' failed.";
  const std::string terminated = "terminate called after throwing an instance of ";
  struct Case {
    const char* what;
    Report report;
    std::string signature;
  };
  const Case cases[] = {
      {"a failed assertion: its expression, not its line",
       crash(frames, SIGABRT, std::nullopt, {annotation("libc.so.6", assertion)}),
       "assert: answer == 42 && \"the answer\" | check | main"},
      {"an uncaught exception: its type, not its text",
       crash(frames, SIGABRT, std::nullopt,
             {annotation("libstdc++.so.6", terminated + "'std::runtime_error'",
                         "what(): disk full at 4242")}),
       "uncaught std::runtime_error | check | main"},
      {"the C library's message, numbers and addresses made the same",
       crash(
           frames, SIGABRT, std::nullopt,
           {annotation("libc.so.6", "free(): double free detected in tcache 2 at 0x55d0c0ffee10")}),
       "abort: free(): double free detected in tcache N at 0xN | check | main"},
      {"the first annotation that reads as text",
       crash(frames, SIGABRT, std::nullopt,
             {annotation("libfoo.so", ""), annotation("libc.so.6", assertion)}),
       "assert: answer == 42 && \"the answer\" | check | main"},
      {"a fault at the stack pointer", crash({named("recurse"), named("recurse")}, SIGSEGV, kStack),
       "stack overflow | recurse | recurse"},
      {"an overflow in code without names: its first frame by its image alone",
       crash({unnamed(0, kAppBase + 0x1287, 0x1287), unnamed(0, kAppBase + 0x128c, 0x128c)},
             SIGSEGV, kStack),
       "stack overflow | app | app+0x128c"},
      {"a fault just below it", crash({named("recurse")}, SIGSEGV, kStack - 4096),
       "stack overflow | recurse"},
      {"a fault far from it", crash({named("recurse")}, SIGSEGV, kStack - 1024 * 1024), "recurse"},
      {"a fault at address 0", crash({named("store")}, SIGSEGV, 0), "store"},
      {"a fault whose annotation is not why it crashed",
       crash({named("store")}, SIGSEGV, 0x10, {annotation("libfoo.so", "loading 3 plugins")}),
       "store"},
      {"an abort without a message", crash(frames, SIGABRT), "check | main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(signatureOf(c.report), c.signature);
  }
}

// A saved crashed process of the other platform has no process record: its fault address
// is its exception state's.
TEST(CrashSignatureTest, ABadAccessWithoutAProcessRecordIsJudgedByItsRegisters) {
  Report report = crash({named("recurse")});
  report.process.reset();
  report.threads[1].registers = {{"sp", kStack}, {"far", kStack - 16}};
  EXPECT_EQ(signatureOf(report), "stack overflow | recurse");
  report.threads[1].registers["far"] = 0x10;
  EXPECT_EQ(signatureOf(report), "recurse");
}

TEST(CrashSignatureTest, TheTextIsCutAt255BytesBetweenCharacters) {
  // Each name is 100 bytes: two of them and the separators come to 206, the third would
  // pass 255 and is cut within its run of two-byte characters, 48 bytes in.
  const std::string ascii(100, 'a');
  std::string wide;
  for (int i = 0; i < 50; ++i) {
    wide += "\xC3\xA9";  // U+00E9
  }
  const std::string text = signatureOf(crash({named(ascii), named(ascii), named(wide)}));
  EXPECT_EQ(text, ascii + " | " + ascii + " | " + wide.substr(0, 48));
  EXPECT_LE(text.size(), 255u);
}

TEST(CrashSignatureTest, RulesOfTheirOwn) {
  const SignatureRules rules = SignatureRules::fromText(
      "# comment\n"
      "\n"
      "  skip   log_.*  \n"
      "prefix lock\n"
      "strip _v[0-9]+$\n"
      "strip _unlocked\n"
      "replace ^legacy_(.*) => $1\n"
      "keep log_fatal\n"
      "frobnicate nothing\n"
      "skip\n"
      "skip (unclosed\n");
  const Report report =
      crash({named("log_write"), named("log_fatal"), named("lock_unlocked_unlocked"),
             named("legacy_store_v2"), named("(unclosed"), named("main")});
  const CrashSignature signature = crashSignature(report, rules);
  EXPECT_EQ(signature.text, "log_fatal | lock | store | (unclosed | main");
  ASSERT_TRUE(signature.firstKept);
  EXPECT_EQ(signature.firstKept->name, "log_fatal");
  EXPECT_EQ(signature.steps.at(0).rule, "skip   log_.*");
  // A symptom frame is one only before the first kept frame.
  EXPECT_EQ(signature.steps.at(2).action, Action::kept);
  // No rules: names normalised by their syntax only.
  EXPECT_EQ(crashSignature(report, SignatureRules()).text,
            "log_write | log_fatal | lock_unlocked_unlocked | legacy_store_v2 | (unclosed");
}

TEST(CrashSignatureTest, AUserFileAddsToTheShippedRules) {
  const test::TemporaryDirectory config;
  const test::ScopedEnvironment home("XDG_CONFIG_HOME", config.path().native());
  const Report report =
      crash({named("raise"), named("report_failure"), named("handle"), named("main")}, SIGABRT);
  EXPECT_EQ(crashSignature(report, SignatureRules::installed()).text,
            "report_failure | handle | main");

  std::filesystem::create_directories(config.path() / "talvenor");
  std::ofstream(config.path() / "talvenor" / "signature-rules")
      << "# Our own reporting function only says that something failed.\nskip report_failure\n";
  EXPECT_EQ(crashSignature(report, SignatureRules::installed()).text, "handle | main");

  // Files are read in order, each adding to those before; one that is missing adds nothing.
  const SignatureRules files = SignatureRules::fromFiles(
      {config.path() / "missing", config.path() / "talvenor" / "signature-rules"});
  EXPECT_EQ(crashSignature(report, files).text, "raise | handle | main");
}

}  // namespace
}  // namespace talvenor
