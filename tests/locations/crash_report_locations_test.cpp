#include "talvenor/locations/crash_report_locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_environment.h"
#include "talvenor/orvelle/orvelle_crash_engine.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using Keys = CrashReportLocations::InfoKeys;

// The keys are an argument of make() and store(), so these tests look up "Group" and "Directory"
// and do not depend on the names OrvelleCrashEngine::keys holds.
const Keys kKeys{"Group", "Directory"};

PropertyValue text(std::string value) {
  return PropertyValue{std::move(value)};
}

// Runs a test with the containers' base directory named by the environment alone.
class ContainersEnvironment {
 public:
  explicit ContainersEnvironment(std::optional<std::string> base)
      : containers_("TALVENOR_CONTAINERS", std::move(base)) {}

 private:
  test::ScopedEnvironment containers_;
  // The base directory falls back to XDG_DATA_HOME and then HOME, so both are unset here. Left in
  // place, they would give the test without a base a directory under the user's own data folder.
  test::ScopedEnvironment data_{"XDG_DATA_HOME", std::nullopt};
  test::ScopedEnvironment home_{"HOME", std::nullopt};
};

TEST(CrashReportLocationsTest, ResolvesOnlyTextValuesOfBothKeys) {
  // The list and the map both wrap a valid text, so a lookup that unwrapped a container to find
  // text inside would fail the cases using them.
  const PropertyValue list{PropertyValue::Array{text("g")}};
  const PropertyValue map{PropertyValue::Dictionary{{"Group", text("g")}}};
  const struct {
    const char* label;
    InfoDictionary info;
    std::optional<CrashReportLocations> expected;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"both text",
       {{"Group", text("group.a")}, {"Directory", text("Reports")}},
       CrashReportLocations{"group.a", "Reports"}},
      {"other entries ignored",
       {{"Group", text("g")}, {"Directory", text("d")}, {"Other", PropertyValue{true}}},
       CrashReportLocations{"g", "d"}},
      {"no group", {{"Directory", text("Reports")}}, std::nullopt},
      {"no directory", {{"Group", text("group.a")}}, std::nullopt},
      {"keys compared exactly", {{"group", text("g")}, {"Directory", text("d")}}, std::nullopt},
      {"numeric group",
       {{"Group", PropertyValue{std::int64_t{7}}}, {"Directory", text("d")}},
       std::nullopt},
      {"large numeric directory",
       {{"Group", text("g")}, {"Directory", PropertyValue{std::uint64_t{1} << 63}}},
       std::nullopt},
      {"real directory", {{"Group", text("g")}, {"Directory", PropertyValue{1.5}}}, std::nullopt},
      {"list directory", {{"Group", text("g")}, {"Directory", list}}, std::nullopt},
      {"map group", {{"Group", map}, {"Directory", text("d")}}, std::nullopt},
      {"data group",
       {{"Group", PropertyValue{PropertyValue::Data{0x67}}}, {"Directory", text("d")}},
       std::nullopt},
      {"empty directory accepted",
       {{"Group", text("g")}, {"Directory", text("")}},
       CrashReportLocations{"g", ""}},
      {"empty group accepted",
       {{"Group", text("")}, {"Directory", text("d")}},
       CrashReportLocations{"", "d"}},
      {"white space and slashes verbatim",
       {{"Group", text(" group.a ")}, {"Directory", text("/Crash Reports/ ")}},
       CrashReportLocations{" group.a ", "/Crash Reports/ "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing optionals covers refusal and values at once. An empty group passes here as {"",
    // "d"}, although directory() later finds no container for it: make() checks only the type of
    // the two entries, not whether they are usable.
    EXPECT_EQ(CrashReportLocations::make(c.info, kKeys), c.expected);
  }
}

TEST(CrashReportLocationsTest, EqualityComparesEveryField) {
  const CrashReportLocations location{"g", "d"};
  EXPECT_EQ(location, (CrashReportLocations{"g", "d"}));
  EXPECT_NE(location, (CrashReportLocations{"h", "d"}));
  EXPECT_NE(location, (CrashReportLocations{"g", "e"}));
  // The same two texts in swapped fields must differ, and below so must "d" and "d/": the path is
  // compared as text, not by the folder it leads to.
  EXPECT_NE(location, (CrashReportLocations{"d", "g"}));
  EXPECT_NE(location, (CrashReportLocations{"g", "d/"}));

  EXPECT_EQ(kKeys, (Keys{"Group", "Directory"}));
  EXPECT_NE(kKeys, (Keys{"Group", "directory"}));
  EXPECT_NE(kKeys, (Keys{"Groups", "Directory"}));
  EXPECT_NE(kKeys, (Keys{"Directory", "Group"}));
}

TEST(CrashReportLocationsTest, TheExtensionsKeys) {
  // The key names are spelled out as literals, so renaming one in the engine fails here. Info
  // dictionaries written with the old name would no longer resolve.
  EXPECT_EQ(OrvelleCrashEngine::keys, (Keys{"OrvelleCrashAppGroup", "OrvelleCrashDirectory"}));
}

TEST(CrashReportLocationsTest, TheDirectoryLiesInTheGroupsContainer) {
  // Declared before the environment and so destroyed after it: the folder exists for as long as
  // the variable names it.
  const test::TemporaryDirectory temporary;
  const ContainersEnvironment environment(temporary.path().native());
  const fs::path container = temporary.path() / "group.a";
  const struct {
    CrashReportLocations location;
    std::optional<fs::path> expected;
  } cases[] = {
      {{"group.a", "Reports"}, container.native() + "/Reports"},
      {{"group.a", "/Reports/"}, container.native() + "/Reports/"},
      {{"group.a", " a/../b "}, container.native() + "/ a/../b "},
      {{"group.a", ""}, container},
      // A group that cannot name a folder has no container.
      {{"a/b", "Reports"}, std::nullopt},
      {{"", "Reports"}, std::nullopt},
      {{"..", "Reports"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.appGroup + " " + c.location.groupRelativePath);
    // A trailing slash counts in this comparison, since fs::path sees an empty last element after
    // it: "Reports" and "Reports/" are different expectations.
    EXPECT_EQ(c.location.directory(), c.expected);
  }
  // Nothing is created while resolving.
  EXPECT_TRUE(fs::is_empty(temporary.path()));

  // This overload is handed the container itself, so /containers/g need not lie under the base
  // that the environment names.
  EXPECT_EQ((CrashReportLocations{"g", "/Crash Reports/"}).directory("/containers/g"),
            fs::path("/containers/g/Crash Reports/"));
  EXPECT_EQ((CrashReportLocations{"g", "r"}).directory("/containers/g/"),
            fs::path("/containers/g/r"));
}

// A relative TALVENOR_CONTAINERS names no base at all (the home directory is not used).
TEST(CrashReportLocationsTest, WithoutAContainerBaseThereIsNoDirectory) {
  const ContainersEnvironment environment("relative/containers");
  EXPECT_EQ((CrashReportLocations{"group.a", "Reports"}).directory(), std::nullopt);
  EXPECT_FALSE(
      CrashReportLocations::store(kKeys, {{"Group", text("g")}, {"Directory", text("d")}}));
}

TEST(CrashReportLocationsTest, StoreOpensOnTheResolvedDirectory) {
  const test::TemporaryDirectory temporary;
  const ContainersEnvironment environment(temporary.path().native());
  const auto store = CrashReportLocations::store(
      kKeys, {{"Group", text("group.a")}, {"Directory", text("Crash Reports")}});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->directory(), temporary.path() / "group.a" / "Crash Reports");

  // The first two calls fail for want of an entry. The third has both texts and fails later,
  // because "a/b" cannot name one folder and so has no container.
  EXPECT_FALSE(CrashReportLocations::store(kKeys, {{"Group", text("group.a")}}));
  EXPECT_FALSE(CrashReportLocations::store(kKeys, {}));
  EXPECT_FALSE(CrashReportLocations::store(
      kKeys, {{"Group", text("a/b")}, {"Directory", text("Crash Reports")}}));
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

}  // namespace
}  // namespace talvenor
