#include "talvenor/secret_redaction.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>

#include "talvenor/url_parts.h"

namespace talvenor {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isSchemeCharacter(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}
// White space and control characters end a URL inside text.
bool endsURL(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

// Lower case in ASCII only, whatever the C library's locale.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

bool holdsAny(std::string_view lower, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return lower.find(word) != std::string_view::npos;
  });
}

std::optional<int> hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return std::nullopt;
}

// The text with each "%XX" decoded, for matching a parameter's name.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto high = hexValue(text[i + 1]);
      const auto low = hexValue(text[i + 2]);
      if (high && low) {
        decoded += static_cast<char>(*high * 16 + *low);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

// A URL parameter whose value is a secret, by its name.
bool parameterNamesSecret(std::string_view name) {
  const std::string lower = lowerCase(percentDecoded(name));
  return lower == "sig" ||
         holdsAny(lower, {"key", "token", "secret", "pass", "auth", "credential", "signature"});
}

// "a=1&sentry_key=KEY" as "a=1&sentry_key=<redacted>".
std::string redactedParameters(std::string_view parameters) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(parameters.find('&', start), parameters.size());
    const std::string_view parameter = parameters.substr(start, end - start);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && parameterNamesSecret(parameter.substr(0, equals))) {
      out += parameter.substr(0, equals + 1);
      out += kRedacted;
    } else {
      out += parameter;
    }
    if (end == parameters.size()) {
      return out;
    }
    out += '&';
    start = end + 1;
  }
}

std::string joined(const URLParts& parts) {
  std::string out(parts.scheme);
  out += "://";
  if (parts.userInfo) {
    out += kRedacted;
    out += '@';
  }
  out += parts.host;
  if (parts.port) {
    out += ':';
    out += *parts.port;
  }
  out += parts.path;
  if (parts.query) {
    out += '?' + redactedParameters(*parts.query);
  }
  if (parts.fragment) {
    out += '#' + redactedParameters(*parts.fragment);
  }
  return out;
}

// Where the scheme ends before each "://" in the text that has one, and where it starts.
std::vector<std::pair<std::size_t, std::size_t>> schemes(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t colon = text.find("://"); colon != std::string_view::npos;
       colon = text.find("://", colon + 3)) {
    std::size_t start = colon;
    while (start > 0 && isSchemeCharacter(text[start - 1])) {
      --start;
    }
    while (start < colon && !isAlpha(text[start])) {
      ++start;
    }
    if (start < colon) {
      found.emplace_back(start, colon);
    }
  }
  return found;
}

// An option whose value is the next argument: "--password", "-token", "--client-secret".
bool takesSecretValue(std::string_view argument) {
  if (!argument.starts_with('-')) {
    return false;
  }
  argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
  const std::string name = lowerCase(argument);
  for (const std::string_view whole :
       {"password", "passwd", "token", "secret", "api-key", "api_key", "apikey"}) {
    if (name == whole) {
      return true;
    }
  }
  for (const std::string_view last : {"password", "token", "secret", "api-key", "api_key"}) {
    if (name.size() > last.size() && name.ends_with(last)) {
      const char before = name[name.size() - last.size() - 1];
      if (before == '-' || before == '_') {
        return true;
      }
    }
  }
  return false;
}

// The text before a "KEY=VALUE"'s '=' that is a key's name: letters, digits, '_', '-' and
// '.' after any leading dashes.
bool isKeyName(std::string_view key) {
  const std::size_t start = std::min(key.find_first_not_of('-'), key.size());
  key.remove_prefix(start);
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '.';
  });
}

// "KEY=VALUE" with the value of a secret's key redacted, looking into values that are
// "KEY=VALUE" themselves.
std::string redactedKeyValues(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || !isKeyName(text.substr(0, equals))) {
      out += text;
      return out;
    }
    out += text.substr(0, equals + 1);
    if (holdsAny(lowerCase(text.substr(0, equals)),
                 {"password", "passwd", "secret", "token", "key", "credential"})) {
      out += kRedacted;
      return out;
    }
    text.remove_prefix(equals + 1);
  }
}

}  // namespace

std::string redactedURLsIn(std::string_view text) {
  const auto found = schemes(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [start, colon] = found[i];
    // A URL ends at white space, or where the next one's scheme starts, so that one URL's
    // userinfo can never hide another's.
    std::size_t end = colon + 3;
    const std::size_t next = i + 1 < found.size() ? found[i + 1].first : text.size();
    while (end < next && !endsURL(text[end])) {
      ++end;
    }
    out += text.substr(copied, start - copied);
    const std::string_view url = text.substr(start, end - start);
    if (const auto parts = splitURL(url)) {
      out += joined(*parts);
    } else {
      out += text.substr(start, colon + 3 - start);
      out += kRedacted;
    }
    copied = end;
  }
  out += text.substr(copied);
  return out;
}

std::string redactedURL(std::string_view url) {
  const auto parts = splitURL(url);
  return parts ? joined(*parts) : std::string(kRedacted);
}

std::vector<std::string> redactedArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> redacted;
  redacted.reserve(arguments.size());
  bool valueIsSecret = false;
  for (const std::string& argument : arguments) {
    if (valueIsSecret) {
      redacted.emplace_back(kRedacted);
    } else {
      redacted.push_back(redactedKeyValues(redactedURLsIn(argument)));
    }
    valueIsSecret = takesSecretValue(argument);
  }
  return redacted;
}

TalvenorReport redactedForSubmission(TalvenorReport report) {
  if (report.process && report.process->commandLine) {
    report.process->commandLine = redactedArguments(*report.process->commandLine);
  }
  return report;
}

}  // namespace talvenor
