#pragma once

// The independent minidump reader's tools (scripts/bootstrap installs them) and the crashing
// program the minidump tests walk with them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compiled_images.h"
#include "program_runner.h"
#include "project_paths.h"
#include "talvenor/report.h"

namespace talvenor::test::minidumps {

namespace fs = std::filesystem;

inline fs::path readerTool(const std::string& name) {
  return fs::path(TALVENOR_MINIDUMP_READER) / "node_modules/minidump/bin/linux-x64" / name;
}

#define REQUIRE_READER()                                                                    \
  if (!std::filesystem::exists(::talvenor::test::minidumps::readerTool("minidump_dump"))) { \
    GTEST_SKIP() << "the minidump reader is not installed at " TALVENOR_MINIDUMP_READER     \
                    " (scripts/bootstrap installs it)";                                     \
  }

inline const fs::path kCrashingSource = kSourceDir / "tests" / "minidump" / "crashing_program.c";
inline const fs::path kLibrarySource = kSourceDir / "tests" / "minidump" / "crashing_library.c";
inline const fs::path kBuilt = kBinaryDir / "tests" / "minidump-crashing";

// The crashing program and its library, built once into a folder of their own.
inline std::string buildCrashingProgram() {
  fs::create_directories(kBuilt);
  const std::string flags = " -g -O0 -fno-omit-frame-pointer -Wl,--build-id ";
  std::string error =
      buildProgramOnce(kBuilt / "libcrashing.so", {kLibrarySource}, [&](const std::string& output) {
        return std::string(TALVENOR_C_COMPILER) + flags + "-shared -fPIC -o " + shellQuote(output) +
               " " + shellQuote(kLibrarySource.native());
      });
  if (!error.empty()) {
    return error;
  }
  return buildProgramOnce(kBuilt / "crashing-program", {kCrashingSource, kLibrarySource},
                          [&](const std::string& output) {
                            return std::string(TALVENOR_C_COMPILER) + flags + "-pthread -o " +
                                   shellQuote(output) + " " + shellQuote(kCrashingSource.native()) +
                                   " -L" + shellQuote(kBuilt.native()) +
                                   " -lcrashing -Wl,-rpath,'$ORIGIN'";
                          });
}

inline std::string firstSymbol(const TalvenorReport::Frame& frame) {
  return frame.symbols.empty() ? "" : frame.symbols.back().name;
}

// The crashed thread's frames as minidump_stackwalk's text gives them: after "Thread N
// (crashed)", a line "K  module!function [file : line + offset]" per frame, and its
// "rip = 0x..." below it; each as "function 0xrip".
inline std::vector<std::string> walkedFrames(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  bool inCrashed = false;
  std::string function;
  std::vector<std::string> frames;
  while (std::getline(lines, line)) {
    if (line.starts_with("Thread ")) {
      inCrashed = line.find("(crashed)") != std::string::npos;
      continue;
    }
    if (!inCrashed) {
      continue;
    }
    const auto bang = line.find('!');
    const auto rip = line.find("rip = 0x");
    if (rip != std::string::npos && !function.empty()) {
      const auto end = line.find_first_of(" \t", rip + 6);
      frames.push_back(function + " " + line.substr(rip + 6, end - rip - 6));
      function.clear();
    } else if (bang != std::string::npos && line.find(" [") != std::string::npos) {
      function = line.substr(bang + 1, line.find(" [") - bang - 1);
    }
  }
  return frames;
}

// Symbol files where the walker looks for them: NAME/ID/NAME.sym, ID from the file's first
// line; the identifier, or an error.
inline std::string dumpSymbols(const fs::path& binary, const fs::path& symbols) {
  const auto result = compiled::run("(" + compiled::quote(readerTool("dump_syms")) + " " +
                                    compiled::quote(binary.native()) + " 2>/dev/null)");
  std::istringstream header(result.output);
  std::string module, os, arch, id, name;
  header >> module >> os >> arch >> id >> name;
  if (!result.succeeded || module != "MODULE") {
    return "dump_syms failed for " + binary.native();
  }
  fs::create_directories(symbols / name / id);
  std::ofstream(symbols / name / id / (name + ".sym")) << result.output;
  return "";
}

}  // namespace talvenor::test::minidumps
