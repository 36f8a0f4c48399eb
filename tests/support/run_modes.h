#pragma once

// The two ways `talvenor run` protects a program, for tests that must hold in both: the
// crash handler (the default for dynamically linked programs) and the ptrace supervisor
// (--trace).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_paths.h"

namespace talvenor::test {

enum class RunMode { kCrashHandler, kTrace };

inline const auto kRunModes = ::testing::Values(RunMode::kCrashHandler, RunMode::kTrace);

// `talvenor run` in that mode, up to and including the "--" before the program.
inline std::vector<std::string> talvenorRun(RunMode mode) {
  if (mode == RunMode::kTrace) {
    return {kTalvenor.native(), "run", "--trace", "--"};
  }
  return {kTalvenor.native(), "run", "--"};
}

// The name of a test instance of that mode.
inline std::string runModeName(const ::testing::TestParamInfo<RunMode>& info) {
  return info.param == RunMode::kTrace ? "Trace" : "CrashHandler";
}

}  // namespace talvenor::test
