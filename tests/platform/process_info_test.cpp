/*
 * Checks the operating system version string against uname: it must end with the kernel's name,
 * release and machine, preceded by a distribution name when an os-release file exists.
 */
#include "talvenor/foundation/process_info.h"

#include <sys/utsname.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace talvenor {
namespace {

TEST(ProcessInfoTest, VersionNamesTheDistributionAndTheKernel) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const std::string kernel = std::string(names.sysname) + " " + names.release + " " + names.machine;
  const std::string version = operatingSystemVersionString();
  if (std::filesystem::exists("/etc/os-release") ||
      std::filesystem::exists("/usr/lib/os-release")) {
    // Guards the subtraction below from wrapping around; being strictly longer also demands a
    // nonempty distribution name.
    ASSERT_GT(version.size(), kernel.size() + 2);
    EXPECT_EQ(version.substr(version.size() - kernel.size() - 2), "; " + kernel);
    EXPECT_EQ(version.find('"'), std::string::npos);
  } else {
    EXPECT_EQ(version, kernel);
  }
}

}  // namespace
}  // namespace talvenor
