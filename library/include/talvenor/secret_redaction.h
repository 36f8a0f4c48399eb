#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "talvenor/report.h"

// What leaves the machine is scrubbed: the secrets a command line or a URL carries are shown
// as kRedacted. Pure functions of text; they err on the side of hiding.
//
// Example:
//   redactedArguments({"app", "--token", "T0P", "db.password=pw", "https://u:p@host/"})
//   // {"app", "--token", "<redacted>", "db.password=<redacted>", "https://<redacted>@host/"}
namespace talvenor {

inline constexpr std::string_view kRedacted = "<redacted>";

// The arguments with their secrets redacted, each argument on its own but for one rule:
//  - the argument after a secret's option: "--password", "--passwd", "--token", "--secret",
//    "--api-key", "--api_key", "--apikey", or one ending in "-password", "-token", "-secret"
//    or "-api-key" (and the same with '_'), in any case, with one dash or two ("-token",
//    "--client-secret"). The following argument is redacted whatever it is, and is still
//    looked at as an option itself, so that "--token --password pw" hides "pw" too;
//  - "KEY=VALUE", where KEY is a name (letters, digits, '_', '-', '.', after leading dashes)
//    holding "password", "passwd", "secret", "token", "key" or "credential" in any case:
//    "KEY=<redacted>", so "--password=pw", "-Dapi.key=k" and "PGPASSWORD=pw" alike. A VALUE
//    that is "KEY=VALUE" itself is looked into ("--define=api_key=k" ->
//    "--define=api_key=<redacted>"). An argument without '=' ("monkey", "--keyboard") is
//    no key's value; "--keyboard=us" is, and is redacted;
//  - every URL anywhere in an argument, as redactedURLsIn() does.
std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments);

// The text with the credentials of every URL in it redacted: "scheme://user:pass@host" ->
// "scheme://<redacted>@host" (everything before the authority's last '@'), and the value of
// each query or fragment parameter whose name (percent-decoded) holds "key", "token",
// "secret", "pass", "auth", "credential" or "signature", or is "sig", in any case ->
// "name=<redacted>". A URL runs from its scheme to the next white space.
std::string redactedURLsIn(std::string_view text);

// One URL with its secrets redacted as redactedURLsIn() does; text that is not one URL
// ("scheme://host[:port][path][?query][#fragment]", the scheme a letter and then letters,
// digits, '+', '-' or '.') is redacted whole.
std::string redactedURL(std::string_view url);

// The report as it may be sent: its process's command line redacted. (The report holds no
// environment.)
TalvenorReport redactedForSubmission(TalvenorReport report);

}  // namespace talvenor
