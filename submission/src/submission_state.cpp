// A report's submission state: ID.submission beside ID.json, one small JSON document,
//
//   {"destinations": {KEY: {"attempts": 2, "httpStatus": 503, "lastTry": "...Z",
//                           "nextTry": "...Z", "reason": "...", "sentAt": "...Z",
//                           "serverId": "...", "shown": "...", "status": "failed"}}}
//
// members in ascending key order, those without a value left out. It is read strictly:
// unknown members are ignored, but a member of the wrong form refuses the whole file, so
// that the sender never acts on a state it half understood.

#include "talvenor/submission/submission_state.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "state_files.h"

namespace talvenor::submission {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

constexpr std::array<std::pair<Status, std::string_view>, 6> kStatusNames{{
    {Status::pending, "pending"},
    {Status::sent, "sent"},
    {Status::failed, "failed"},
    {Status::held, "held"},
    {Status::final, "final"},
    {Status::dropped, "dropped"},
}};

// The value forms of a state's members. Each returns false when the value has another
// form; null is taken as absent by the optional ones.

bool read(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  out.assign(text);
  return true;
}

bool read(element value, unsigned& out) {
  std::uint64_t wide = 0;
  if (value.get_uint64().get(wide) != simdjson::SUCCESS ||
      wide > std::numeric_limits<unsigned>::max()) {
    return false;
  }
  out = static_cast<unsigned>(wide);
  return true;
}

bool read(element value, long& out) {
  std::int64_t wide = 0;
  if (value.get_int64().get(wide) != simdjson::SUCCESS) {
    return false;
  }
  out = static_cast<long>(wide);
  return true;
}

bool read(element value, Time& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  const std::optional<Time> time = detail::timeNamed(text);
  if (!time) {
    return false;
  }
  out = *time;
  return true;
}

bool read(element value, Status& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  const std::optional<Status> status = statusNamed(text);
  if (!status) {
    return false;
  }
  out = *status;
  return true;
}

template <typename T>
bool read(element value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  T inner{};
  if (!read(value, inner)) {
    return false;
  }
  out = std::move(inner);
  return true;
}

// One destination's state; false with the member at fault in `why`.
bool readDestination(element value, DestinationState& out, std::string& why) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    why = "a destination is not an object";
    return false;
  }
  bool hasStatus = false;
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "status") {
      ok = read(member.value, out.status);
      hasStatus = true;
    } else if (key == "shown") {
      ok = read(member.value, out.shown);
    } else if (key == "attempts") {
      ok = read(member.value, out.attempts);
    } else if (key == "lastTry") {
      ok = read(member.value, out.lastTry);
    } else if (key == "nextTry") {
      ok = read(member.value, out.nextTry);
    } else if (key == "serverId") {
      ok = read(member.value, out.serverId);
    } else if (key == "sentAt") {
      ok = read(member.value, out.sentAt);
    } else if (key == "httpStatus") {
      ok = read(member.value, out.httpStatus);
    } else if (key == "reason") {
      ok = read(member.value, out.reason);
    }
    if (!ok) {
      why = "its member \"" + std::string(key) + "\" has the wrong form";
      return false;
    }
  }
  if (!hasStatus) {
    why = "a destination has no status";
    return false;
  }
  return true;
}

}  // namespace

std::string_view statusName(Status status) {
  for (const auto& [value, name] : kStatusNames) {
    if (value == status) {
      return name;
    }
  }
  return "pending";
}

std::optional<Status> statusNamed(std::string_view name) {
  for (const auto& [value, known] : kStatusNames) {
    if (known == name) {
      return value;
    }
  }
  return std::nullopt;
}

std::string destinationKey(std::string_view kind, std::string_view url) {
  // FNV-1a, 64 bits. The key only names a destination in the files of the store; it is no
  // secret store and need not resist a search for a URL that gives the same key. What it
  // must not do is hold the URL's secrets, which a digest of them does not.
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3u;
    }
  };
  mix(kind);
  mix("\n");
  mix(url);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(kind);
  key += '-';
  for (int shift = 60; shift >= 0; shift -= 4) {
    key += kHex[(hash >> shift) & 0xF];
  }
  return key;
}

std::filesystem::path stateBeside(const std::filesystem::path& reportPath) {
  std::filesystem::path path = reportPath;
  path.replace_extension(".submission");
  return path;
}

std::optional<SubmissionState> readSubmissionState(const std::filesystem::path& path,
                                                   std::string& why) {
  std::string problem;
  detail::FileText file = detail::readStateFile(path, problem);
  if (file.missing) {
    return SubmissionState{};
  }
  if (!file.text) {
    why = std::move(problem);
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  element document;
  if (const auto error = parser.parse(*file.text).get(document); error != simdjson::SUCCESS) {
    why = std::string("it is not JSON: ") + simdjson::error_message(error);
    return std::nullopt;
  }
  object top;
  if (document.get_object().get(top) != simdjson::SUCCESS) {
    why = "it is not a JSON object";
    return std::nullopt;
  }
  SubmissionState state;
  for (const simdjson::dom::key_value_pair member : top) {
    if (member.key != "destinations") {
      continue;
    }
    object destinations;
    if (member.value.get_object().get(destinations) != simdjson::SUCCESS) {
      why = "its member \"destinations\" is not an object";
      return std::nullopt;
    }
    // A key that occurs twice is read both times; the later one is kept.
    state.destinations.clear();
    for (const simdjson::dom::key_value_pair destination : destinations) {
      DestinationState one;
      if (!readDestination(destination.value, one, why)) {
        return std::nullopt;
      }
      state.destinations[std::string(destination.key)] = std::move(one);
    }
  }
  return state;
}

bool writeSubmissionState(const std::filesystem::path& path, const SubmissionState& state,
                          std::string& why) {
  detail::JsonText json;
  json.open();
  json.key("destinations");
  json.open();
  for (const auto& [key, destination] : state.destinations) {
    json.key(key);
    json.open();
    json.key("attempts");
    json.integer(std::uint64_t{destination.attempts});
    if (destination.httpStatus) {
      json.key("httpStatus");
      json.integer(std::int64_t{*destination.httpStatus});
    }
    if (destination.lastTry) {
      json.key("lastTry");
      json.time(*destination.lastTry);
    }
    if (destination.nextTry) {
      json.key("nextTry");
      json.time(*destination.nextTry);
    }
    if (destination.reason) {
      json.key("reason");
      json.string(*destination.reason);
    }
    if (destination.sentAt) {
      json.key("sentAt");
      json.time(*destination.sentAt);
    }
    if (destination.serverId) {
      json.key("serverId");
      json.string(*destination.serverId);
    }
    json.key("shown");
    json.string(destination.shown);
    json.key("status");
    json.string(statusName(destination.status));
    json.close();
  }
  json.close();
  json.close();
  return detail::writeStateFile(path, json.text(), why);
}

}  // namespace talvenor::submission
