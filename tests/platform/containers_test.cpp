#include "talvenor/foundation/containers.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_environment.h"

namespace talvenor::containers {
namespace {

using Text = std::optional<std::string>;

// An absent value leaves the variable unset, while "" sets it to nothing. The cases need both, and
// expect both to fall through to the next variable.
struct Environment {
  Text containers;
  Text dataHome;
  Text home;
};

// Puts exactly the given variables in place for one case.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const Environment& environment)
      : containers_("TALVENOR_CONTAINERS", environment.containers),
        dataHome_("XDG_DATA_HOME", environment.dataHome),
        home_("HOME", environment.home) {}

 private:
  test::ScopedEnvironment containers_;
  test::ScopedEnvironment dataHome_;
  test::ScopedEnvironment home_;
};

// The base under the home directory the password database gives this user, where the
// environment names none.
Text passwordBase() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/'
             ? Text(std::string(entry->pw_dir) + "/.local/share/talvenor/containers")
             : std::nullopt;
}

TEST(ContainersTest, BaseDirectoryFallsBackThroughTheEnvironment) {
  const std::nullopt_t unset = std::nullopt;
  const Text fromPasswords = passwordBase();
  const struct {
    Environment environment;
    Text base;
  } cases[] = {
      {{"/configured", "/data", "/home/me"}, "/configured"},
      // A relative setting names no base at all rather than one in whatever folder a
      // process happens to be in, or another one than it asks for.
      {{"relative/configured", unset, unset}, unset},
      {{"relative/configured", "/data", "/home/me"}, unset},
      {{"", "/data", "/home/me"}, "/data/talvenor/containers"},
      {{unset, "/data/", "/home/me"}, "/data/talvenor/containers"},
      {{unset, "", "/home/me"}, "/home/me/.local/share/talvenor/containers"},
      {{unset, "relative/data", "/home/me"}, "/home/me/.local/share/talvenor/containers"},
      {{unset, unset, "/home/me/"}, "/home/me/.local/share/talvenor/containers"},
      // Without a usable HOME, the password database's home directory.
      {{unset, unset, "relative/home"}, fromPasswords},
      {{unset, unset, ""}, fromPasswords},
      {{"", "", unset}, fromPasswords},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.environment.containers.value_or("(unset)") + " | " +
                 testCase.environment.dataHome.value_or("(unset)") + " | " +
                 testCase.environment.home.value_or("(unset)"));
    EnvironmentScope scope(testCase.environment);
    const auto base = baseDirectory();
    EXPECT_EQ(base ? Text(base->native()) : unset, testCase.base);
    const auto container = containerURL("group.com.example");
    EXPECT_EQ(container ? Text(container->native()) : unset,
              testCase.base ? Text(*testCase.base + "/group.com.example") : unset);
  }
}

TEST(ContainersTest, GroupsThatCannotNameOneFolderHaveNoContainer) {
  EnvironmentScope scope({"/containers", std::nullopt, std::nullopt});
  using namespace std::string_literals;
  // The s suffix keeps the length of "a\0b" at 3. As a plain C string it would end at "a", which
  // is a valid group name.
  for (const std::string& group : {""s, "."s, ".."s, "a/b"s, "/"s, "group/"s, "a\0b"s}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(containerURL(group));
  }
  for (const std::string& group : {"..."s, " group "s, ".hidden"s, "group.com.example"s}) {
    SCOPED_TRACE(group);
    const auto container = containerURL(group);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->native(), "/containers/" + group);
  }
}

TEST(ContainersTest, AppendingPathJoinsTextWithOneSlash) {
  const struct {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"/c/G", "Reports", "/c/G/Reports"},
      {"/c/G", "Crash/Reports", "/c/G/Crash/Reports"},
      {"/c/G/", "Reports", "/c/G/Reports"},
      {"/c/G", "/abs", "/c/G/abs"},
      {"/c/G/", "/abs", "/c/G/abs"},
      {"/c/G", "//double//", "/c/G//double//"},
      {"/c/G", "trailing/", "/c/G/trailing/"},
      {"/c/G", " spaced out ", "/c/G/ spaced out "},
      {"/c/G", "../up/./here", "/c/G/../up/./here"},
      {"/c/G", "/", "/c/G/"},
      {"/c/G", "", "/c/G"},
      {"/", "abs", "/abs"},
      {"relative", "x", "relative/x"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string(testCase.base) + " + " + testCase.path);
    // At most one slash is taken from the path: "/c/G" with "//double//" gives "/c/G//double//".
    // An empty path adds none, so "/c/G" stays as it is.
    EXPECT_EQ(appendingPath(testCase.base, testCase.path).native(), testCase.joined);
  }
}

}  // namespace
}  // namespace talvenor::containers
