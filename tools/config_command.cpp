// talvenor config: the settings in force, each with where it came from.

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "settings.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/utf8.h"

namespace talvenor::cli {
namespace {

// Comments start in this column, so that the values read as a table.
constexpr std::size_t kCommentColumn = 36;

// A TOML basic string: quotes, backslashes and control characters escaped (the text has been
// made safe for a terminal already).
std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The text as a JSON string, slashes escaped as the report documents write them.
std::string jsonString(std::string_view raw) {
  const std::string text = isValidUtf8(raw) ? std::string(raw) : repairUtf8(raw);
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "line 4", "default", or "line 7 (a minidump-upload destination)": one file is read, so
// the line says where.
std::string originComment(const SettingOrigin& origin) {
  if (origin.isDefault()) {
    return "default";
  }
  return "line " + std::to_string(origin.line) +
         (origin.implied ? " (a destination that takes minidumps)" : "");
}

void addLine(std::string& out, const std::string& setting, const SettingOrigin& origin) {
  out += setting;
  out += std::string(setting.size() < kCommentColumn ? kCommentColumn - setting.size() : 1, ' ');
  out += "# " + originComment(origin) + "\n";
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

std::vector<std::string> redactedURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> redacted;
  for (const std::string& url : urls) {
    redacted.push_back(redactedURL(url));
  }
  return redacted;
}

std::string fileComment(const LoadedSettings& loaded) {
  const ConfigFile& file = loaded.file;
  std::string text =
      "# " + terminalText(file.path.native()) + " (" + std::string(choiceText(file.choice));
  if (file.mustBeRoots) {
    text += ", read only when root's alone";
  }
  text += ")";
  if (loaded.missing) {
    text += ": no such file, every setting is its default";
  } else if (!loaded.read) {
    text += ": not read, every setting is its default";
  }
  return text + "\n";
}

// The settings as a TOML file that gives them, each line with its origin as a comment.
std::string settingsText(const LoadedSettings& loaded) {
  const Settings& settings = loaded.settings;
  std::string out = fileComment(loaded);
  addLine(out, "minidump = " + boolText(settings.minidump.value), settings.minidump.origin);
  addLine(out, "minidump-environment = " + boolText(settings.minidumpEnvironment.value),
          settings.minidumpEnvironment.origin);
  addLine(out, "submit = " + boolText(settings.submit.value), settings.submit.origin);
  addLine(out, "network = " + boolText(settings.network.value), settings.network.origin);
  std::string urls = "debuginfod-urls = [";
  for (const std::string& url : redactedURLs(settings.debuginfodURLs.value)) {
    urls += (urls.ends_with('[') ? "" : ", ") + tomlString(terminalText(url));
  }
  addLine(out, urls + "]", settings.debuginfodURLs.origin);
  for (const NumberSetting& number : kNumberSettings) {
    const Setting<std::uint64_t>& setting = settings.*number.member;
    addLine(out, std::string(number.key) + " = " + std::to_string(setting.value), setting.origin);
  }
  for (const Destination& destination : settings.destinations) {
    out += "\n";
    addLine(out, "[[destination]]", destination.origin);
    out += "kind = " + tomlString(destinationKindName(destination.kind)) + "\n";
    out += "url = " + tomlString(terminalText(redactedURL(destination.url))) + "\n";
    if (destination.kind == Destination::Kind::minidumpUpload) {
      addLine(out, "gzip = " + boolText(destination.gzip.value), destination.gzip.origin);
    }
  }
  return out;
}

// {"file": "FILE", "line": N} (with "implied": true when it is), or null for the default.
std::string originJson(const SettingOrigin& origin) {
  if (origin.isDefault()) {
    return "null";
  }
  return "{" + std::string(origin.implied ? "\"implied\":true," : "") +
         "\"file\":" + jsonString(origin.file.native()) +
         ",\"line\":" + std::to_string(origin.line) + "}";
}

std::string boolJson(const Setting<bool>& setting) {
  return "{\"from\":" + originJson(setting.origin) + ",\"value\":" + boolText(setting.value) + "}";
}

// {"chosenBy", "path", "problems", "read", "settings"}, keys in ascending order at every
// level, as the tool's other documents (the settings' whole numbers come after the others,
// in ascending order among themselves).
std::string settingsJson(const LoadedSettings& loaded) {
  const Settings& settings = loaded.settings;
  std::string out = "{\"chosenBy\":" + jsonString(choiceText(loaded.file.choice));
  out += ",\"path\":" + jsonString(loaded.file.path.native());
  out += ",\"problems\":[";
  for (std::size_t i = 0; i < loaded.problems.size(); ++i) {
    out += (i == 0 ? "" : ",") + jsonString(loaded.problems[i].text());
  }
  out += "],\"read\":" + boolText(loaded.read);
  out +=
      ",\"settings\":{\"debuginfod-urls\":{\"from\":" + originJson(settings.debuginfodURLs.origin) +
      ",\"value\":[";
  const std::vector<std::string> urls = redactedURLs(settings.debuginfodURLs.value);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    out += (i == 0 ? "" : ",") + jsonString(urls[i]);
  }
  out += "]},\"destination\":[";
  for (std::size_t i = 0; i < settings.destinations.size(); ++i) {
    const Destination& destination = settings.destinations[i];
    out += (i == 0 ? "{" : ",{");
    out += "\"from\":" + originJson(destination.origin);
    if (destination.kind == Destination::Kind::minidumpUpload) {
      out += ",\"gzip\":" + boolJson(destination.gzip);
    }
    out += ",\"kind\":" + jsonString(destinationKindName(destination.kind));
    out += ",\"url\":" + jsonString(redactedURL(destination.url)) + "}";
  }
  out += "],\"minidump\":" + boolJson(settings.minidump);
  out += ",\"minidump-environment\":" + boolJson(settings.minidumpEnvironment);
  out += ",\"network\":" + boolJson(settings.network);
  out += ",\"submit\":" + boolJson(settings.submit);
  // The whole numbers, each its own member, in the keys' order among themselves.
  for (const NumberSetting& number : kNumberSettings) {
    const Setting<std::uint64_t>& setting = settings.*number.member;
    out += ",\"" + std::string(number.key) + "\":{\"from\":" + originJson(setting.origin) +
           ",\"value\":" + std::to_string(setting.value) + "}";
  }
  out += "}}";
  return terminalJson(out) + "\n";
}

}  // namespace

int configCommand(const ConfigOptions& options) {
  const LoadedSettings loaded =
      loadSettings(chooseConfigFile(SettingsEnvironment::ofThisProcess(options.machine)));
  for (const SettingsProblem& problem : loaded.problems) {
    std::fprintf(stderr, "talvenor: %s\n", terminalText(problem.text()).c_str());
  }
  const std::string text = options.json ? settingsJson(loaded) : settingsText(loaded);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return loaded.problems.empty() ? kSuccess : kFailure;
}

}  // namespace talvenor::cli
