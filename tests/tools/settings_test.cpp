// The configuration file: which one is read, what its keys become, how a bad key or value is
// told, the rule a privileged read follows, and the secrets `talvenor config` never shows.

#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "other_users.h"
#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor::cli {
namespace {

using test::readText;
using test::TemporaryDirectory;
using test::writeText;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConfigFileChoice, OneFileByTheEnvironmentAndThePrivilegedOnlyTheMachines) {
  TemporaryDirectory temporary;
  const std::filesystem::path xdg = temporary.path() / "xdg";
  const std::filesystem::path home = temporary.path() / "home";
  const std::filesystem::path bare = temporary.path() / "bare";  // a home with no file
  std::filesystem::create_directories(xdg / "talvenor");
  std::filesystem::create_directories(home / ".config" / "talvenor");
  writeText(xdg / "talvenor" / "config.toml", "");
  writeText(home / ".config" / "talvenor" / "config.toml", "");
  const std::filesystem::path machine = kMachineConfigFile;
  const std::string named = (temporary.path() / "missing.toml").native();

  struct Case {
    const char* name;
    SettingsEnvironment environment;
    std::filesystem::path path;
    ConfigFile::Choice choice;
  };
  const Case cases[] = {
      {"named wins, whether or not it exists",
       {named, xdg.native(), home.native(), false},
       named,
       ConfigFile::Choice::named},
      {"an empty TALVENOR_CONFIG is none",
       {"", xdg.native(), home.native(), false},
       xdg / "talvenor" / "config.toml",
       ConfigFile::Choice::user},
      {"XDG_CONFIG_HOME before HOME",
       {std::nullopt, xdg.native(), home.native(), false},
       xdg / "talvenor" / "config.toml",
       ConfigFile::Choice::user},
      {"a relative XDG_CONFIG_HOME is ignored",
       {std::nullopt, "relative", home.native(), false},
       home / ".config" / "talvenor" / "config.toml",
       ConfigFile::Choice::user},
      {"XDG_CONFIG_HOME without the file: the machine's, not HOME's",
       {std::nullopt, bare.native(), home.native(), false},
       machine,
       ConfigFile::Choice::machine},
      {"no user's file",
       {std::nullopt, std::nullopt, bare.native(), false},
       machine,
       ConfigFile::Choice::machine},
      {"nothing set", {}, machine, ConfigFile::Choice::machine},
      {"privileged: the environment is not read",
       {named, xdg.native(), home.native(), true},
       machine,
       ConfigFile::Choice::machine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigFile file = chooseConfigFile(c.environment);
    EXPECT_EQ(file.path, c.path);
    EXPECT_EQ(file.choice, c.choice);
    EXPECT_EQ(file.mustBeRoots, c.environment.privileged);
  }
}

TEST(ConfigFileChoice, AUsersFileThatIsNoRegularFileIsReportedWithoutWaiting) {
  TemporaryDirectory temporary;
  std::filesystem::create_directories(temporary.path() / "talvenor");
  const std::filesystem::path fifo = temporary.path() / "talvenor" / "config.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const LoadedSettings loaded =
      loadSettings(chooseConfigFile({std::nullopt, temporary.path().native(), std::nullopt}));
  EXPECT_EQ(loaded.file.path, fifo);
  EXPECT_FALSE(loaded.read);
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_EQ(loaded.problems[0].text(),
            fifo.native() + ": not a regular file; not read; every setting is its default");

  // A named file that is missing is a problem; the machine's missing is none.
  EXPECT_EQ(
      loadSettings({temporary.path() / "none.toml", ConfigFile::Choice::named}).problems.size(),
      1u);
  const LoadedSettings none =
      loadSettings({temporary.path() / "none.toml", ConfigFile::Choice::machine, true});
  EXPECT_TRUE(none.missing);
  EXPECT_TRUE(none.problems.empty());
}

TEST(SettingsFile, EveryKeyWithItsLine) {
  const ParsedSettings parsed = parseSettings(R"(minidump-environment = true
submit = true
network = true
debuginfod-urls = ["https://debuginfod.example.org/", "file:///srv/debug"]

[[destination]]
kind = "journal"
url = "http://logs.example.org:19532/upload"

[[destination]]
kind = "minidump-upload"
url = "https://crashes.example.org/api/42/minidump/?sentry_key=KEY"
gzip = true
)",
                                              "c.toml");
  EXPECT_TRUE(parsed.problems.empty());
  const Settings& settings = parsed.settings;
  EXPECT_TRUE(settings.minidumpEnvironment.value);
  EXPECT_EQ(settings.minidumpEnvironment.origin.text(), "c.toml:1");
  EXPECT_TRUE(settings.submit.value);
  EXPECT_TRUE(settings.network.value);
  EXPECT_EQ(settings.network.origin.text(), "c.toml:3");
  EXPECT_THAT(settings.debuginfodURLs.value,
              ::testing::ElementsAre("https://debuginfod.example.org/", "file:///srv/debug"));
  ASSERT_EQ(settings.destinations.size(), 2u);
  EXPECT_EQ(settings.destinations[0].kind, Destination::Kind::journal);
  EXPECT_EQ(settings.destinations[0].origin.text(), "c.toml:6");
  EXPECT_TRUE(settings.destinations[0].gzip.origin.isDefault());
  EXPECT_EQ(settings.destinations[1].kind, Destination::Kind::minidumpUpload);
  EXPECT_EQ(settings.destinations[1].url,
            "https://crashes.example.org/api/42/minidump/?sentry_key=KEY");
  EXPECT_TRUE(settings.destinations[1].gzip.value);
  // A destination that takes minidumps asks for them where the file does not say.
  EXPECT_TRUE(settings.minidump.value);
  EXPECT_EQ(settings.minidump.origin.text(), "c.toml:10 (implied)");

  const ParsedSettings off = parseSettings(
      "minidump = false\n[[destination]]\nkind = \"minidump-upload\"\nurl = \"http://a\"\n",
      "c.toml");
  EXPECT_FALSE(off.settings.minidump.value);
  EXPECT_EQ(off.settings.minidump.origin.text(), "c.toml:1");

  // Defaults, and one string of URLs apart by spaces, as DEBUGINFOD_URLS holds them.
  const ParsedSettings plain =
      parseSettings("debuginfod-urls = \"http://a:8002 https://b\"\n", "c.toml");
  EXPECT_THAT(plain.settings.debuginfodURLs.value,
              ::testing::ElementsAre("http://a:8002", "https://b"));
  EXPECT_FALSE(plain.settings.minidump.value);
  EXPECT_TRUE(plain.settings.minidump.origin.isDefault());
  EXPECT_FALSE(plain.settings.submit.value);
  EXPECT_TRUE(plain.settings.destinations.empty());
  EXPECT_TRUE(parseSettings("destination = []\n", "c.toml").problems.empty());
}

TEST(SettingsFile, EachBadKeyOrValueIsOneLineAndTheRestStillCounts) {
  struct Case {
    const char* text;
    const char* problem;
  };
  // Each text also sets submit on its first line, which must hold whatever follows.
  const Case cases[] = {
      {"submit = true\nminidmp = true\n", "c.toml:2: minidmp: unknown key"},
      {"submit = true\nnetwork = \"yes\"\n",
       "c.toml:2: network: expected true or false, found a string"},
      {"submit = true\nminidump = 1\n",
       "c.toml:2: minidump: expected true or false, found an integer"},
      {"submit = true\n[network]\n", "c.toml:2: network: expected true or false, found a table"},
      {"submit = true\ndebuginfod-urls = 3\n",
       "c.toml:2: debuginfod-urls: expected a URL or a list of URLs, found an integer"},
      {"submit = true\ndebuginfod-urls = [\n\"http://a\",\n2]\n",
       "c.toml:4: debuginfod-urls: expected a URL as a string, found an integer"},
      {"submit = true\ndebuginfod-urls = \"ftp://a\"\n",
       "c.toml:2: debuginfod-urls: the scheme must be http, https or file, not ftp"},
      {"submit = true\n[destination]\nkind = \"journal\"\n",
       "c.toml:2: destination: expected tables written [[destination]], found a table"},
      {"submit = true\n[[destination]]\nkind = \"mail\"\nurl = \"http://a\"\n",
       "c.toml:3: destination.kind: \"mail\" is no kind of destination (minidump-upload or "
       "journal)"},
      {"submit = true\n[[destination]]\nkind = 2\nurl = \"http://a\"\n",
       "c.toml:3: destination.kind: expected \"minidump-upload\" or \"journal\", found an integer"},
      {"submit = true\n[[destination]]\nurl = \"http://a\"\n",
       "c.toml:2: destination: a destination needs a kind; this one is left out"},
      {"submit = true\n[[destination]]\nkind = \"journal\"\n",
       "c.toml:2: destination: a destination needs a url; this one is left out"},
      {"submit = true\n[[destination]]\nkind = \"journal\"\nurl = \"http://a\"\nwho = 1\n",
       "c.toml:5: destination.who: unknown key"},
      {"submit = true\n[[destination]]\nkind = \"journal\"\nurl = \"http://a\"\ngzip = true\n",
       "c.toml:5: destination.gzip: only a minidump-upload destination is compressed"},
      {"submit = true\n[[destination]]\nkind = \"journal\"\nurl = \"http://a\"\n"
       "[[destination]]\nkind = \"journal\"\nurl = \"http://a\"\n",
       "c.toml:5: destination: the same kind and url as the destination at line 2; this one is "
       "left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedSettings parsed = parseSettings(c.text, "c.toml");
    ASSERT_EQ(parsed.problems.size(), 1u);
    EXPECT_EQ(parsed.problems[0].text(), c.problem);
    EXPECT_TRUE(parsed.settings.submit.value);
  }

  // Bad URLs: the reason never repeats the URL, which may hold a secret.
  const std::vector<std::string_view> web = {"http", "https"};
  const std::pair<const char*, const char*> urls[] = {
      {"https://crashes.example.org/api/42/minidump/?sentry_key=KEY", nullptr},
      {"http://u:p@[::1]:19532/upload", nullptr},
      {"crashes.example.org/upload?key=KEY", "not a URL (scheme://host/path)"},
      {"ftp://example.org/?key=KEY", "the scheme must be http or https, not ftp"},
      {"https:///path?key=KEY", "a URL with no host"},
      {"https://exa mple.org/?key=KEY", "a URL holds no white space or control characters"},
      {"https://example.org:0/?key=KEY", "a URL whose port is no number from 1 to 65535"},
      {"https://example.org:65536/", "a URL whose port is no number from 1 to 65535"},
      {"https://example.org:/", "a URL whose port is no number from 1 to 65535"},
      {"https://[fe80::1/", "not a URL (scheme://host/path)"},
      {"https://exam\"ple.org/", "a URL whose host holds characters no host name has"},
  };
  for (const auto& [url, problem] : urls) {
    SCOPED_TRACE(url);
    const auto why = urlProblem(url, web);
    EXPECT_EQ(why.value_or("none"), problem ? problem : "none");
  }

  // Text that is no TOML: the defaults, and the line the parser stopped at.
  const ParsedSettings broken = parseSettings("submit = true\nsubmit = false\n", "c.toml");
  ASSERT_EQ(broken.problems.size(), 1u);
  EXPECT_THAT(broken.problems[0].text(), ::testing::StartsWith("c.toml:2: "));
  EXPECT_THAT(broken.problems[0].text(), ::testing::EndsWith("; every setting is its default"));
  EXPECT_FALSE(broken.settings.submit.value);
  EXPECT_EQ(parseSettings("submit = \"\xff\"\n", "c.toml").problems.size(), 1u);
}

TEST(SettingsFile, SecretsInURLsAreRedacted) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://crashes.example.org/api/42/minidump/?sentry_key=KEY",
       "https://crashes.example.org/api/42/minidump/?sentry_key=<redacted>"},
      {"https://user:password@example.org:8443/upload",
       "https://<redacted>@example.org:8443/upload"},
      {"https://PUBLICKEY@example.org/42", "https://<redacted>@example.org/42"},
      {"http://a/?x=1&API_Token=T&access%5Fkey=K&secret=S&password=P&sig=G&auth=A&y=2",
       "http://a/?x=1&API_Token=<redacted>&access%5Fkey=<redacted>&secret=<redacted>&password="
       "<redacted>&sig=<redacted>&auth=<redacted>&y=2"},
      {"http://a/#access_token=T&state=s", "http://a/#access_token=<redacted>&state=s"},
      {"http://logs.example.org:19532/upload", "http://logs.example.org:19532/upload"},
      {"http://a/?key", "http://a/?key"},
      {"no url with a SECRET", "<redacted>"},
  };
  for (const auto& [url, redacted] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redactedURL(url), redacted);
  }
}

// The rule for a privileged read, on a path a test can make: root's file in root's folders,
// none of them writable by anyone else (a sticky folder aside).
TEST(TrustedConfigFile, OnlyRootsAloneIsRead) {
  if (!test::runningAsRoot()) {
    GTEST_SKIP() << "needs root: only root can make root's files and give one to another user";
  }
  TemporaryDirectory temporary;
  const std::filesystem::path folder = temporary.path() / "talvenor";
  const std::filesystem::path file = folder / "config.toml";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  writeText(file, "submit = true\n");
  ::chmod(file.c_str(), 0644);
  const ConfigFileText good = readTrustedConfigFile(file);
  if (!good.text) {
    GTEST_SKIP() << "the temporary folder " << temporary.path()
                 << " lies below a folder that is not root's alone: " << good.failure;
  }
  EXPECT_EQ(*good.text, "submit = true\n");

  constexpr uid_t kOtherUser = 12345;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    std::optional<std::string> failure;  // absent: read
  };
  const std::string prefix = "the folder " + folder.native();
  const Case cases[] = {
      {"the file another user's", [&] { ::chown(file.c_str(), kOtherUser, 0); },
       [&] { ::chown(file.c_str(), 0, 0); }, "it belongs to user 12345, not root; not read"},
      {"the file writable by anyone", [&] { ::chmod(file.c_str(), 0646); },
       [&] { ::chmod(file.c_str(), 0644); }, "it may be written by anyone; not read"},
      {"the file writable by its group", [&] { ::chmod(file.c_str(), 0664); },
       [&] { ::chmod(file.c_str(), 0644); }, "it may be written by its group; not read"},
      {"its folder another user's", [&] { ::chown(folder.c_str(), kOtherUser, 0); },
       [&] { ::chown(folder.c_str(), 0, 0); },
       prefix + " belongs to user 12345, not root; not read"},
      {"its folder writable by anyone", [&] { ::chmod(folder.c_str(), 0777); },
       [&] { ::chmod(folder.c_str(), 0755); }, prefix + " may be written by anyone; not read"},
      {"its folder writable by anyone but sticky", [&] { ::chmod(folder.c_str(), 01777); },
       [&] { ::chmod(folder.c_str(), 0755); }, std::nullopt},
      {"the file a link to root's file",
       [&] {
         std::filesystem::rename(file, folder / "real.toml");
         std::filesystem::create_symlink("real.toml", file);
       },
       [&] {
         std::filesystem::remove(file);
         std::filesystem::rename(folder / "real.toml", file);
       },
       "it is a symbolic link, which is not followed here; not read"},
      {"the file a FIFO",
       [&] {
         std::filesystem::rename(file, folder / "real.toml");
         ::mkfifo(file.c_str(), 0644);
       },
       [&] {
         std::filesystem::remove(file);
         std::filesystem::rename(folder / "real.toml", file);
       },
       "not a regular file; not read"},
      {"the file past the size bound",
       [&] { writeText(file, std::string(kMaximumConfigBytes + 1, '#')); },
       [&] { writeText(file, "submit = true\n"); },
       "larger than " + std::to_string(kMaximumConfigBytes) + " bytes; not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const ConfigFileText read = readTrustedConfigFile(file);
    c.undo();
    if (c.failure) {
      EXPECT_FALSE(read.text);
      EXPECT_EQ(read.failure, *c.failure);
    } else {
      EXPECT_TRUE(read.text);
    }
  }
  // A link among the folders is not followed either, and a missing file is only missing.
  const std::filesystem::path linked = temporary.path() / "linked";
  std::filesystem::create_directory_symlink(folder, linked);
  EXPECT_EQ(readTrustedConfigFile(linked / "config.toml").failure,
            linked.native() + " is no folder (a symbolic link is not followed here); not read");
  EXPECT_TRUE(readTrustedConfigFile(folder / "none.toml").missing);
  // The same file, read as the user's, is not held to the rule.
  ::chown(file.c_str(), kOtherUser, 0);
  EXPECT_TRUE(readConfigFile(file).text);
  EXPECT_FALSE(loadSettings({file, ConfigFile::Choice::machine, true}).read);
}

TEST(ConfigCommand, PrintsWhereEachSettingCameFromAndNoSecret) {
  TemporaryDirectory temporary;
  const std::filesystem::path file = temporary.path() / "config.toml";
  writeText(file,
            "submit = true\nminidmp = true\n\n[[destination]]\nkind = \"minidump-upload\"\n"
            "url = \"https://user:hunter2@crashes.example.org/api/42/minidump/"
            "?sentry_key=KEY1234\"\n");
  test::ScopedEnvironment config("TALVENOR_CONFIG", file.native());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> command = {test::kTalvenor.native(), "config"};
    if (json) {
      command.push_back("--json");
    }
    const test::Outcome outcome = test::runProgram(command, temporary.path());
    EXPECT_EQ(outcome.status, 1);  // the unknown key
    EXPECT_THAT(outcome.err,
                HasSubstr("talvenor: " + file.native() + ":2: minidmp: unknown key\n"));
    for (const std::string secret : {"hunter2", "KEY1234", "user:"}) {
      EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr(secret)));
    }
    if (json) {
      EXPECT_THAT(outcome.out, HasSubstr("\"submit\":{\"from\":{\"file\":"));
      EXPECT_THAT(outcome.out, HasSubstr(",\"line\":1},\"value\":true}"));
      EXPECT_THAT(outcome.out, HasSubstr("\"network\":{\"from\":null,\"value\":false}"));
    } else {
      EXPECT_THAT(outcome.out, HasSubstr("# " + file.native() + " (TALVENOR_CONFIG)\n"));
      EXPECT_THAT(outcome.out, HasSubstr("\nsubmit = true                       # line 1\n"));
      EXPECT_THAT(outcome.out, HasSubstr("\nnetwork = false                     # default\n"));
      EXPECT_THAT(outcome.out,
                  HasSubstr("\nurl = \"https://<redacted>@crashes.example.org/api/42/minidump/"
                            "?sentry_key=<redacted>\"\n"));
    }
  }
  writeText(file, "network = true\n");
  const test::Outcome clean =
      test::runProgram({test::kTalvenor.native(), "config"}, temporary.path());
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
}

}  // namespace
}  // namespace talvenor::cli
