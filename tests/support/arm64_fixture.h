#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "macho_loader.h"
#include "temp_directory.h"

#ifndef TALVENOR_SOURCE_DIR
#error "TALVENOR_SOURCE_DIR must name the source tree: the fixture compiles the recorder's C file"
#endif

namespace talvenor::test {

// The texts the fixture executable's crash-information record points to.
inline constexpr const char* kFixtureMessage = "fixture message";
inline constexpr const char* kFixtureMessage2 = "fixture second message";
inline constexpr const char* kFixtureSignature = "fixture signature";
inline constexpr std::uint64_t kFixtureAbortCause = 0x2A;

// A real arm64 Mach-O executable, compiled and linked at test time with clang's
// arm64-apple-macos13 target and ld64.lld, without an SDK: the breadcrumbs recorder's
// own C source (so its buffer lands in __DATA,__talvenor exactly as in an application)
// and a main that keeps a version-5 crash-information record in __DATA,__crash_info.
// It is dead-stripped and never refers to the buffer, which must survive regardless.
//
// `file` is present when the build worked; otherwise `skipReason` says which tool is
// missing, or `failure` holds the failed command and its output.
struct Arm64Fixture {
  std::optional<MachOFile> file;
  std::string skipReason;
  std::string failure;
};

namespace detail {

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The command's standard output, or absent when it fails.
inline std::optional<std::string> capture(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string output;
  std::array<char, 256> chunk;
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
    output += chunk.data();
  }
  if (::pclose(pipe) != 0) {
    return std::nullopt;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.pop_back();
  }
  return output;
}

// The clang options that make it link arm64 Mach-O with ld64.lld, or absent when no
// ld64.lld can be found. Clang finds "ld64.lld" beside itself with -fuse-ld=lld; a
// versioned one elsewhere on the PATH is named with --ld-path, and then the driver no
// longer passes the platform version, so it is given here.
inline std::optional<std::string> linkerOptions() {
  const auto beside = capture("clang -target arm64-apple-macos13 -print-prog-name=ld64.lld");
  if (beside && std::filesystem::path(*beside).is_absolute() && std::filesystem::exists(*beside)) {
    return std::string("-fuse-ld=lld");
  }
  for (int version = 0; version <= 30; ++version) {
    const std::string name = version == 0 ? "ld64.lld" : "ld64.lld-" + std::to_string(version);
    if (auto path = capture("command -v " + name); path && !path->empty()) {
      return "--ld-path=" + shellQuote(*path) + " -Wl,-platform_version,macos,13.0,13.0";
    }
  }
  return std::nullopt;
}

inline Arm64Fixture buildArm64Fixture() {
  Arm64Fixture fixture;
  if (!capture("clang --version")) {
    fixture.skipReason = "clang is not installed; the arm64 Mach-O fixture needs clang";
    return fixture;
  }
  const auto linker = linkerOptions();
  if (!linker) {
    fixture.skipReason = "ld64.lld is not installed; the arm64 Mach-O fixture needs it";
    return fixture;
  }

  TemporaryDirectory directory;
  const auto path = [&](const char* name) {
    return shellQuote((directory.path() / name).native());
  };
  {
    std::ofstream main(directory.path() / "main.c");
    main << "struct crash_info {\n"
            "  unsigned long long version;\n"
            "  const char* message;\n"
            "  const char* signature;\n"
            "  const char* backtrace;\n"
            "  const char* message2;\n"
            "  unsigned long long thread;\n"
            "  unsigned long long dialog_mode;\n"
            "  unsigned long long abort_cause;\n"
            "};\n"
            "__attribute__((used, section(\"__DATA,__crash_info\")))\n"
            "static struct crash_info crash_info_record = {5, \""
         << kFixtureMessage << "\", \"" << kFixtureSignature << "\", 0, \"" << kFixtureMessage2
         << "\", 0, 0, " << kFixtureAbortCause
         << "};\n"
            "int main(void) { return 0; }\n";
  }
  const std::string source = TALVENOR_SOURCE_DIR;
  const std::string target = "clang -target arm64-apple-macos13 ";
  const std::vector<std::string> steps = {
      target +
          "-std=c11 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wconversion "
          "-Wsign-conversion -Werror -I" +
          shellQuote(source + "/library/include") + " -c " +
          shellQuote(source + "/library/src/talvenor_crumbs.c") + " -o " + path("crumbs.o"),
      target + "-std=c11 -O2 -c " + path("main.c") + " -o " + path("main.o"),
      target + *linker + " -nostdlib -Wl,-e,_main -Wl,-dead_strip " + path("crumbs.o") + " " +
          path("main.o") + " -o " + path("fixture"),
  };
  for (const auto& step : steps) {
    const std::string log = (directory.path() / "log").native();
    if (std::system((step + " >" + shellQuote(log) + " 2>&1").c_str()) != 0) {
      std::ifstream output(log);
      std::stringstream text;
      text << output.rdbuf();
      fixture.failure = "failed: " + step + "\n" + text.str();
      return fixture;
    }
  }
  std::ifstream input(directory.path() / "fixture", std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  std::transform(raw.begin(), raw.end(), bytes.begin(),
                 [](char c) { return static_cast<std::byte>(c); });
  fixture.file = MachOFile::parse(std::move(bytes));
  return fixture;
}

}  // namespace detail

// Built once per test process.
inline const Arm64Fixture& arm64Fixture() {
  static const Arm64Fixture fixture = detail::buildArm64Fixture();
  return fixture;
}

}  // namespace talvenor::test

// Skips the test when the tools are missing and fails it when the build failed.
#define TALVENOR_REQUIRE_ARM64_FIXTURE()                                      \
  do {                                                                        \
    const auto& talvenorFixture = ::talvenor::test::arm64Fixture();           \
    if (!talvenorFixture.skipReason.empty()) {                                \
      GTEST_SKIP() << talvenorFixture.skipReason;                             \
    }                                                                         \
    ASSERT_TRUE(talvenorFixture.file.has_value()) << talvenorFixture.failure; \
  } while (false)
