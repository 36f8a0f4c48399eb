#include "settings.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/secret_redaction.h"
#include "talvenor/url_parts.h"

namespace talvenor::cli {
namespace {

// "a string", "an integer", ... as a problem names what it found.
std::string_view typeText(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date and time";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::uint32_t lineOf(const toml::node& node) {
  return node.source().begin.line;
}

// Reads one file's table, gathering its problems.
class Reader {
 public:
  explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

  ParsedSettings read(const toml::table& root) {
    for (auto&& [key, node] : root) {
      const std::string name(key.str());
      if (name == "minidump") {
        readBool(name, node, parsed_.settings.minidump);
      } else if (name == "minidump-environment") {
        readBool(name, node, parsed_.settings.minidumpEnvironment);
      } else if (name == "submit") {
        readBool(name, node, parsed_.settings.submit);
      } else if (name == "network") {
        readBool(name, node, parsed_.settings.network);
      } else if (name == "debuginfod-urls") {
        readDebuginfodURLs(name, node);
      } else if (name == "destination") {
        readDestinations(name, node);
      } else if (const NumberSetting* number = numberSetting(name)) {
        readNumber(*number, node);
      } else {
        problem(key.source().begin.line, name, "unknown key");
      }
    }
    impliedMinidump();
    std::stable_sort(
        parsed_.problems.begin(), parsed_.problems.end(),
        [](const SettingsProblem& a, const SettingsProblem& b) { return a.line < b.line; });
    return std::move(parsed_);
  }

  void problem(std::uint32_t line, std::string key, std::string message) {
    parsed_.problems.push_back({file_, line, std::move(key), std::move(message)});
  }

  ParsedSettings& parsed() { return parsed_; }

 private:
  SettingOrigin origin(const toml::node& node) const { return {file_, lineOf(node), false}; }

  void wrongType(const std::string& key, const toml::node& node, std::string_view expected) {
    problem(lineOf(node), key,
            "expected " + std::string(expected) + ", found " + std::string(typeText(node.type())));
  }

  static const NumberSetting* numberSetting(std::string_view name) {
    for (const NumberSetting& number : kNumberSettings) {
      if (number.key == name) {
        return &number;
      }
    }
    return nullptr;
  }

  void readNumber(const NumberSetting& number, const toml::node& node) {
    const std::string key(number.key);
    const auto* value = node.as_integer();
    if (value == nullptr) {
      wrongType(key, node, "a whole number");
      return;
    }
    const std::int64_t given = value->get();
    if (given < 0 || static_cast<std::uint64_t>(given) < number.least ||
        static_cast<std::uint64_t>(given) > number.most) {
      problem(lineOf(node), key,
              "expected a whole number from " + std::to_string(number.least) + " to " +
                  std::to_string(number.most) + ", found " + std::to_string(given));
      return;
    }
    parsed_.settings.*number.member = {static_cast<std::uint64_t>(given), origin(node)};
  }

  bool readBool(const std::string& key, const toml::node& node, Setting<bool>& setting) {
    if (const auto* value = node.as_boolean()) {
      setting = {value->get(), origin(node)};
      return true;
    }
    wrongType(key, node, "true or false");
    return false;
  }

  // One string of URLs apart by white space (as DEBUGINFOD_URLS holds them), or a list of
  // strings; a URL that is none is left out.
  void readDebuginfodURLs(const std::string& key, const toml::node& node) {
    std::vector<std::string> urls;
    const auto take = [&](const toml::node& element) {
      const auto* text = element.as_string();
      if (text == nullptr) {
        wrongType(key, element, "a URL as a string");
        return;
      }
      const std::string& all = text->get();
      std::size_t start = 0;
      while (start < all.size()) {
        const std::size_t end = std::min(all.find_first_of(" \t\n", start), all.size());
        const std::string url = all.substr(start, end - start);
        if (!url.empty()) {
          if (auto why = urlProblem(url, {"http", "https", "file"})) {
            problem(lineOf(element), key, *why);
          } else {
            urls.push_back(url);
          }
        }
        start = end + 1;
      }
    };
    if (const auto* list = node.as_array()) {
      for (const toml::node& element : *list) {
        take(element);
      }
    } else if (node.is_string()) {
      take(node);
    } else {
      wrongType(key, node, "a URL or a list of URLs");
      return;
    }
    parsed_.settings.debuginfodURLs = {std::move(urls), origin(node)};
  }

  void readDestinations(const std::string& key, const toml::node& node) {
    // "destination = []" says there are none.
    if (const auto* list = node.as_array(); list != nullptr && list->empty()) {
      return;
    }
    if (!node.is_array_of_tables()) {
      wrongType(key, node, "tables written [[destination]]");
      return;
    }
    for (const toml::node& element : *node.as_array()) {
      if (auto destination = readDestination(key, *element.as_table())) {
        parsed_.settings.destinations.push_back(std::move(*destination));
      }
    }
  }

  std::optional<Destination> readDestination(const std::string& key, const toml::table& table) {
    Destination destination;
    destination.origin = origin(table);
    bool kindGiven = false;
    bool urlGiven = false;
    bool bad = false;
    const toml::node* gzip = nullptr;
    for (auto&& [memberKey, member] : table) {
      const std::string name = key + "." + std::string(memberKey.str());
      if (memberKey.str() == "kind") {
        const auto* text = member.as_string();
        if (text == nullptr) {
          wrongType(name, member, "\"minidump-upload\" or \"journal\"");
          bad = true;
        } else if (text->get() == "minidump-upload") {
          destination.kind = Destination::Kind::minidumpUpload;
          kindGiven = true;
        } else if (text->get() == "journal") {
          destination.kind = Destination::Kind::journal;
          kindGiven = true;
        } else {
          problem(lineOf(member), name,
                  "\"" + text->get() + "\" is no kind of destination (minidump-upload or journal)");
          bad = true;
        }
      } else if (memberKey.str() == "url") {
        const auto* text = member.as_string();
        if (text == nullptr) {
          wrongType(name, member, "a URL as a string");
          bad = true;
        } else if (auto why = urlProblem(text->get(), {"http", "https"})) {
          problem(lineOf(member), name, *why);
          bad = true;
        } else {
          destination.url = text->get();
          urlGiven = true;
        }
      } else if (memberKey.str() == "gzip") {
        if (readBool(name, member, destination.gzip)) {
          gzip = &member;
        }
      } else {
        problem(memberKey.source().begin.line, name, "unknown key");
      }
    }
    if (bad) {
      return std::nullopt;
    }
    if (!kindGiven || !urlGiven) {
      problem(destination.origin.line, key,
              std::string("a destination needs ") + (kindGiven ? "a url" : "a kind") +
                  "; this one is left out");
      return std::nullopt;
    }
    if (gzip != nullptr && destination.kind != Destination::Kind::minidumpUpload) {
      problem(lineOf(*gzip), key + ".gzip", "only a minidump-upload destination is compressed");
      destination.gzip = {};
    }
    for (const Destination& known : parsed_.settings.destinations) {
      if (known.kind == destination.kind && known.url == destination.url) {
        problem(destination.origin.line, key,
                "the same kind and url as the destination at line " +
                    std::to_string(known.origin.line) + "; this one is left out");
        return std::nullopt;
      }
    }
    return destination;
  }

  // A destination that takes minidumps asks for them, unless the file says otherwise.
  void impliedMinidump() {
    Settings& settings = parsed_.settings;
    if (!settings.minidump.origin.isDefault()) {
      return;
    }
    for (const Destination& destination : settings.destinations) {
      if (destination.kind == Destination::Kind::minidumpUpload) {
        settings.minidump = {true, destination.origin};
        settings.minidump.origin.implied = true;
        return;
      }
    }
  }

  std::filesystem::path file_;
  ParsedSettings parsed_;
};

bool isControlOrSpace(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Why `status` is not of an entry only root may change, or absent when it is: root's, and
// writable by root alone, or (for a folder) root's with the sticky bit, where no one else
// may rename or remove root's entries.
std::optional<std::string> untrusted(const struct stat& status, bool folder) {
  if (status.st_uid != 0) {
    return "belongs to user " + std::to_string(status.st_uid) + ", not root";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(folder && (status.st_mode & S_ISVTX))) {
    return std::string("may be written by ") +
           ((status.st_mode & S_IWOTH) != 0 ? "anyone" : "its group");
  }
  return std::nullopt;
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(-1); }
  int get() const { return descriptor_; }
  // Closes the one held and holds `descriptor` in its place.
  void reset(int descriptor) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = descriptor;
  }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

std::string errorText(int error) {
  return std::generic_category().message(error);
}

}  // namespace

std::string SettingOrigin::text() const {
  if (isDefault()) {
    return "default";
  }
  return file.native() + ":" + std::to_string(line) + (implied ? " (implied)" : "");
}

std::string_view destinationKindName(Destination::Kind kind) {
  return kind == Destination::Kind::journal ? "journal" : "minidump-upload";
}

std::string SettingsProblem::text() const {
  std::string out = file.native();
  if (line != 0) {
    out += ":" + std::to_string(line);
  }
  if (!key.empty()) {
    out += ": " + key;
  }
  return out + ": " + message;
}

ParsedSettings parseSettings(std::string_view text, const std::filesystem::path& file) {
  Reader reader(file);
  try {
    const toml::table root = toml::parse(text, std::string_view(file.native()));
    return reader.read(root);
  } catch (const toml::parse_error& error) {
    reader.problem(error.source().begin.line, "",
                   std::string(error.description()) + "; every setting is its default");
    return std::move(reader.parsed());
  }
}

SettingsEnvironment SettingsEnvironment::ofThisProcess(bool privileged) {
  SettingsEnvironment environment;
  environment.privileged = privileged || ::getauxval(AT_SECURE) != 0;
  if (environment.privileged) {
    return environment;
  }
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  environment.config = variable("TALVENOR_CONFIG");
  environment.configHome = variable("XDG_CONFIG_HOME");
  environment.home = variable("HOME");
  return environment;
}

ConfigFile chooseConfigFile(const SettingsEnvironment& environment) {
  const ConfigFile machine{std::filesystem::path(kMachineConfigFile), ConfigFile::Choice::machine,
                           environment.privileged};
  if (environment.privileged) {
    return machine;
  }
  if (environment.config && !environment.config->empty()) {
    return {*environment.config, ConfigFile::Choice::named, false};
  }
  // Relative folders are ignored, as the base directory rules say.
  std::filesystem::path folder;
  if (environment.configHome && environment.configHome->starts_with('/')) {
    folder = *environment.configHome;
  } else if (environment.home && environment.home->starts_with('/')) {
    folder = std::filesystem::path(*environment.home) / ".config";
  }
  if (!folder.empty()) {
    const std::filesystem::path user = folder / "talvenor" / "config.toml";
    std::error_code error;
    if (std::filesystem::symlink_status(user, error).type() !=
            std::filesystem::file_type::not_found &&
        !error) {
      return {user, ConfigFile::Choice::user, false};
    }
  }
  return machine;
}

std::string_view choiceText(ConfigFile::Choice choice) {
  switch (choice) {
    case ConfigFile::Choice::named:
      return "TALVENOR_CONFIG";
    case ConfigFile::Choice::user:
      return "the user's";
    case ConfigFile::Choice::machine:
      break;
  }
  return "the machine's";
}

ConfigFileText readConfigFile(const std::filesystem::path& path) {
  auto contents = files::readFile(path, kMaximumConfigBytes);
  if (contents) {
    return {std::move(contents).value(), false, ""};
  }
  const std::error_code error = contents.error();
  if (error == std::errc::file_too_large) {
    return {std::nullopt, false,
            "larger than " + std::to_string(kMaximumConfigBytes) + " bytes; not read"};
  }
  if (error == std::errc::invalid_argument || error == std::errc::is_a_directory) {
    return {std::nullopt, false, "not a regular file; not read"};
  }
  return {std::nullopt, error == std::errc::no_such_file_or_directory, error.message()};
}

ConfigFileText readTrustedConfigFile(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return {std::nullopt, false, "not an absolute path"};
  }
  const auto refused = [](const std::string& what, const std::string& why) {
    return ConfigFileText{std::nullopt, false, what + " " + why + "; not read"};
  };
  Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    return {std::nullopt, false, errorText(errno)};
  }
  std::filesystem::path walked = "/";
  std::vector<std::string> names;
  for (const auto& component : path.relative_path()) {
    if (!component.empty()) {
      names.push_back(component.native());
    }
  }
  if (names.empty()) {
    return {std::nullopt, false, "not a file"};
  }
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) {
    return {std::nullopt, false, errorText(errno)};
  }
  if (auto why = untrusted(status, true)) {
    return refused("the folder /", *why);
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "." || names[i] == "..") {
      return {std::nullopt, false, "a path with \".\" or \"..\"; not read"};
    }
    walked /= names[i];
    Descriptor next(
        ::openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      if (error == ENOENT) {
        return {std::nullopt, true, errorText(error)};
      }
      if (error == ENOTDIR || error == ELOOP) {
        return refused(walked.native(), "is no folder (a symbolic link is not followed here)");
      }
      return {std::nullopt, false, errorText(error)};
    }
    if (::fstat(next.get(), &status) != 0) {
      return {std::nullopt, false, errorText(errno)};
    }
    if (auto why = untrusted(status, true)) {
      return refused("the folder " + walked.native(), *why);
    }
    folder.reset(next.release());
  }
  // Non-blocking, so that a FIFO in the file's place does not wait for a writer.
  Descriptor file(::openat(folder.get(), names.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT) {
      return {std::nullopt, true, errorText(error)};
    }
    if (error == ELOOP) {
      return refused("it", "is a symbolic link, which is not followed here");
    }
    return {std::nullopt, false, errorText(error)};
  }
  if (::fstat(file.get(), &status) != 0) {
    return {std::nullopt, false, errorText(errno)};
  }
  if (!S_ISREG(status.st_mode)) {
    return {std::nullopt, false, "not a regular file; not read"};
  }
  if (auto why = untrusted(status, false)) {
    return refused("it", *why);
  }
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {std::nullopt, false, errorText(errno)};
    }
    if (count == 0) {
      break;
    }
    if (text.size() + static_cast<std::size_t>(count) > kMaximumConfigBytes) {
      return {std::nullopt, false,
              "larger than " + std::to_string(kMaximumConfigBytes) + " bytes; not read"};
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return {std::move(text), false, ""};
}

LoadedSettings loadSettings(const ConfigFile& file) {
  LoadedSettings loaded;
  loaded.file = file;
  ConfigFileText text =
      file.mustBeRoots ? readTrustedConfigFile(file.path) : readConfigFile(file.path);
  if (!text.text) {
    loaded.missing = text.missing;
    if (!(text.missing && file.choice == ConfigFile::Choice::machine)) {
      loaded.problems.push_back(
          {file.path, 0, "", text.failure + "; every setting is its default"});
    }
    return loaded;
  }
  loaded.read = true;
  ParsedSettings parsed = parseSettings(*text.text, file.path);
  loaded.settings = std::move(parsed.settings);
  loaded.problems = std::move(parsed.problems);
  return loaded;
}

Settings toolSettings(const SettingsEnvironment& environment) {
  LoadedSettings loaded = loadSettings(chooseConfigFile(environment));
  for (const SettingsProblem& problem : loaded.problems) {
    std::fprintf(stderr, "talvenor: %s\n", terminalText(problem.text()).c_str());
  }
  return std::move(loaded.settings);
}

std::string redactedURL(std::string_view url) {
  return talvenor::redactedURL(url);
}

std::optional<std::string> urlProblem(std::string_view url,
                                      const std::vector<std::string_view>& schemes) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return isControlOrSpace(static_cast<unsigned char>(c)); })) {
    return "a URL holds no white space or control characters";
  }
  const auto parts = splitURL(url);
  if (!parts) {
    return "not a URL (scheme://host/path)";
  }
  const std::string scheme = lowerCase(parts->scheme);
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    std::string names;
    for (std::size_t i = 0; i < schemes.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == schemes.size() ? " or " : ", ") + std::string(schemes[i]);
    }
    return "the scheme must be " + names + ", not " + terminalText(scheme);
  }
  if (parts->host.empty() && scheme != "file") {
    return "a URL with no host";
  }
  if (parts->host.starts_with('[')) {
    const std::string_view address = parts->host.substr(1, parts->host.size() - 2);
    if (address.empty() || !std::all_of(address.begin(), address.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return "a URL whose host is no IPv6 address";
    }
  } else if (!std::all_of(parts->host.begin(), parts->host.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                      c == '_' || c == '~' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
             })) {
    return "a URL whose host holds characters no host name has";
  }
  if (parts->port) {
    const std::string_view port = *parts->port;
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return "a URL whose port is no number from 1 to 65535";
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::cli
