#pragma once

#include <optional>
#include <string_view>

// A URL's parts, as the settings' checks and the redaction of secrets need them:
// "scheme://[userinfo@]host[:port][/path][?query][#fragment]". The parts are views of the
// text given.
namespace talvenor {

struct URLParts {
  std::string_view scheme;
  std::optional<std::string_view> userInfo;
  // With its brackets for an IPv6 address.
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// The parts of `url`; absent when it has no "scheme://", its scheme is no scheme (a letter,
// then letters, digits, '+', '-' and '.'), or its bracketed host is not closed or is followed
// by anything but a port.
std::optional<URLParts> splitURL(std::string_view url);

}  // namespace talvenor
