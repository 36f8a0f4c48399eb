#include "talvenor/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvenor/foundation/uuid.h"

namespace talvenor {
namespace {

using Arguments = std::vector<std::string>;

struct ArgumentsCase {
  Arguments given;
  Arguments expected;
};

TEST(SecretRedactionTest, ArgumentsHideSecretsAndKeepTheRest) {
  const ArgumentsCase cases[] = {
      // An option's value in the next argument, in any case, one dash or two.
      {{"app", "--password", "pw", "x"}, {"app", "--password", "<redacted>", "x"}},
      {{"--TOKEN", "t"}, {"--TOKEN", "<redacted>"}},
      {{"-secret", "s"}, {"-secret", "<redacted>"}},
      {{"--api-key", "k", "--client-secret", "c", "--db_password", "d"},
       {"--api-key", "<redacted>", "--client-secret", "<redacted>", "--db_password", "<redacted>"}},
      // The value is redacted whatever it is, and still read as an option.
      {{"--token", "--password", "pw"}, {"--token", "<redacted>", "<redacted>"}},
      // The option as the last argument: nothing follows to hide.
      {{"app", "--token"}, {"app", "--token"}},
      // KEY=VALUE, the option's own and any other's.
      {{"--password=pw", "--Api-Key=k"}, {"--password=<redacted>", "--Api-Key=<redacted>"}},
      {{"PGPASSWORD=pw", "-Dapi.key=k", "aws_secret=s", "credentials=c"},
       {"PGPASSWORD=<redacted>", "-Dapi.key=<redacted>", "aws_secret=<redacted>",
        "credentials=<redacted>"}},
      {{"--define=api_key=k", "--password=a=b"},
       {"--define=api_key=<redacted>", "--password=<redacted>"}},
      // "key" within a key's name counts; without '=' no argument is a key's value.
      {{"--keyboard=us", "monkey=1"}, {"--keyboard=<redacted>", "monkey=<redacted>"}},
      // Left alone: no secret's name, no '=', an option that only holds the word.
      {{"--keyboard", "us", "monkey", "--tokens-per-batch", "8", "--verbose=2", "a=b", "="},
       {"--keyboard", "us", "monkey", "--tokens-per-batch", "8", "--verbose=2", "a=b", "="}},
      {{"--token-file", "/run/t", "SELECT a=1 FROM key"},
       {"--token-file", "/run/t", "SELECT a=1 FROM key"}},
      // URLs anywhere in an argument.
      {{"--proxy=http://u:p@proxy:3128", "see https://h/x?page=2&access_token=t#frag"},
       {"--proxy=http://<redacted>@proxy:3128",
        "see https://h/x?page=2&access_token=<redacted>#frag"}},
      {{}, {}},
  };
  for (const ArgumentsCase& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.given));
    EXPECT_EQ(redactedArguments(test.given), test.expected);
  }
}

TEST(SecretRedactionTest, URLsInTextLoseTheirCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pass@example.com/path", "https://<redacted>@example.com/path"},
      // The authority's last '@', as a password with an '@' in it leaves it.
      {"ftp://u:p@ss@host:21", "ftp://<redacted>@host:21"},
      {"https://[::1]:8443/?Sentry_Key=abc&x=1", "https://[::1]:8443/?Sentry_Key=<redacted>&x=1"},
      {"https://h/?sig=abc&signature=d&auth=e&passwd=f&X-Amz-Credential=g&%6Bey=h",
       "https://h/?sig=<redacted>&signature=<redacted>&auth=<redacted>&passwd=<redacted>&"
       "X-Amz-Credential=<redacted>&%6Bey=<redacted>"},
      {"https://h/#access_token=t&state=s", "https://h/#access_token=<redacted>&state=s"},
      // Several URLs, joined without space: one's userinfo never hides the next.
      {"https://a:b@h1,https://c:d@h2", "https://<redacted>@h1,https://<redacted>@h2"},
      {"https://h/r?next=https://c:d@h2/", "https://h/r?next=https://<redacted>@h2/"},
      {"curl 'https://u:p@h/' -o x", "curl 'https://<redacted>@h/' -o x"},
      // No URL's credentials: left alone.
      {"https://example.com/a?page=2", "https://example.com/a?page=2"},
      {"mailto:user@example.com and :// alone", "mailto:user@example.com and :// alone"},
      // A URL that cannot be read is hidden after its scheme.
      {"see http://[::1/x", "see http://<redacted>"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(redactedURLsIn(given), expected);
  }
  EXPECT_EQ(redactedURL("https://u:p@h/?token=t"), "https://<redacted>@h/?token=<redacted>");
  EXPECT_EQ(redactedURL("no url"), "<redacted>");
}

TEST(SecretRedactionTest, ReportForSubmissionHasItsCommandLineRedacted) {
  TalvenorReport report(UUID::random(), std::chrono::system_clock::now(), {}, {}, {}, {}, {},
                        std::nullopt, 1, std::nullopt);
  EXPECT_FALSE(redactedForSubmission(report).process) << "no process, nothing to do";
  report.process = ReportProcess{.pid = 7, .commandLine = Arguments{"app", "--token", "t"}};
  report.process->executablePath = "/opt/app";
  const TalvenorReport redacted = redactedForSubmission(report);
  ASSERT_TRUE(redacted.process && redacted.process->commandLine);
  EXPECT_EQ(*redacted.process->commandLine, (Arguments{"app", "--token", "<redacted>"}));
  EXPECT_EQ(redacted.process->executablePath, "/opt/app");
  EXPECT_EQ(redacted.id, report.id);
}

}  // namespace
}  // namespace talvenor
