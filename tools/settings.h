#pragma once

// The tool's settings: one configuration file (TOML), chosen and read here alone, and handed
// to the commands that need it as a plain value. One file is read, never a merge of several:
//
//   - TALVENOR_CONFIG=FILE, when set in the tool's own environment;
//   - else the user's, $XDG_CONFIG_HOME/talvenor/config.toml (~/.config/talvenor/...), when
//     it exists;
//   - else the machine's, /etc/talvenor/config.toml.
//
// A privileged capture (a program with changed credentials, `coredump` as the kernel runs
// it) takes nothing from a less privileged user's environment: it reads the machine's file
// alone, and only when root owns it and the folders above it and no one else may write them.
//
// An unknown key or a bad value is one problem naming the file, the line and the key; that
// setting keeps its default and the rest of the file still counts.
//
// Example:
//   const Settings settings = toolSettings({});  // problems go to standard error
//   if (settings.minidump.value) { ... }

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::cli {

// Where a setting's value came from: a line of the configuration file, or the default.
struct SettingOrigin {
  // Empty for the default.
  std::filesystem::path file;
  std::uint32_t line = 0;
  // The value follows from another setting at that line (minidump from a destination that
  // takes minidumps) rather than being written there.
  bool implied = false;

  bool isDefault() const { return file.empty(); }
  // "default", "FILE:LINE", or "FILE:LINE (implied)".
  std::string text() const;
};

template <typename T>
struct Setting {
  T value{};
  SettingOrigin origin;
};

// Where reports are sent: a [[destination]] table. A destination is known by its kind and
// URL.
struct Destination {
  enum class Kind { minidumpUpload, journal };
  Kind kind = Kind::minidumpUpload;
  // As written, secrets and all: shown only through redactedURL.
  std::string url;
  // Whether the upload's body is gzip-compressed (minidump-upload only).
  Setting<bool> gzip;
  // The line of the table's [[destination]] header.
  SettingOrigin origin;
};

// "minidump-upload" or "journal".
std::string_view destinationKindName(Destination::Kind kind);

struct Settings {
  // Write a minidump beside each report. False by default, true when a destination takes
  // minidumps and the file does not say otherwise.
  Setting<bool> minidump;
  // Put the crashed process's environment into the minidump.
  Setting<bool> minidumpEnvironment;
  // Consent: nothing leaves the machine without it.
  Setting<bool> submit;
  // Whether a privileged capture may use the network (debuginfod).
  Setting<bool> network;
  // Servers of debug files by build id, in order.
  Setting<std::vector<std::string>> debuginfodURLs;
  std::vector<Destination> destinations;
  // How the sender tries and what it lets wait (see NumberSetting).
  Setting<std::uint64_t> retryFirstSeconds{60, {}};
  Setting<std::uint64_t> retryLongestSeconds{6 * 3600, {}};
  Setting<std::uint64_t> connectTimeoutSeconds{10, {}};
  Setting<std::uint64_t> transferTimeoutSeconds{60, {}};
  Setting<std::uint64_t> perSignaturePerDay{10, {}};
  Setting<std::uint64_t> maxWaitingDays{30, {}};
  Setting<std::uint64_t> maxWaitingBytes{std::uint64_t{512} << 20, {}};
  Setting<std::uint64_t> maxStoreBytes{std::uint64_t{1} << 30, {}};
  // The debuginfod look-ups after a capture, all of one report's together.
  Setting<std::uint64_t> debuginfodDeadlineSeconds{8, {}};
};

// The settings that are whole numbers: each key, its member, and the values it may take.
struct NumberSetting {
  std::string_view key;
  Setting<std::uint64_t> Settings::*member;
  std::uint64_t least;
  std::uint64_t most;
};
inline constexpr NumberSetting kNumberSettings[] = {
    {"connect-timeout-seconds", &Settings::connectTimeoutSeconds, 1, 3600},
    {"debuginfod-deadline-seconds", &Settings::debuginfodDeadlineSeconds, 1, 60},
    {"max-store-bytes", &Settings::maxStoreBytes, 0, std::uint64_t{1} << 50},
    {"max-waiting-bytes", &Settings::maxWaitingBytes, 0, std::uint64_t{1} << 50},
    {"max-waiting-days", &Settings::maxWaitingDays, 1, 36500},
    {"per-signature-per-day", &Settings::perSignaturePerDay, 0, 1'000'000},
    {"retry-first-seconds", &Settings::retryFirstSeconds, 1, 30 * 86400},
    {"retry-longest-seconds", &Settings::retryLongestSeconds, 1, 365 * 86400},
    {"transfer-timeout-seconds", &Settings::transferTimeoutSeconds, 1, 86400},
};

// One unknown key or bad value: "FILE:LINE: KEY: message", or "FILE: message" for a file
// that could not be read.
struct SettingsProblem {
  std::filesystem::path file;
  std::uint32_t line = 0;  // 0: the file as a whole
  std::string key;         // empty: no key (a file that is no TOML)
  std::string message;

  std::string text() const;
};

struct ParsedSettings {
  Settings settings;
  // In the order of their lines.
  std::vector<SettingsProblem> problems;
};

// The settings a configuration file's text gives, `file` naming it in origins and problems.
// Text that is no TOML gives the defaults and one problem at the line the parser stopped at.
ParsedSettings parseSettings(std::string_view text, const std::filesystem::path& file);

// What picks the configuration file.
struct SettingsEnvironment {
  std::optional<std::string> config;      // TALVENOR_CONFIG
  std::optional<std::string> configHome;  // XDG_CONFIG_HOME
  std::optional<std::string> home;        // HOME
  // Only the machine's file, and only when root's alone (see above).
  bool privileged = false;

  // This process's: its environment, and privileged when it runs with changed credentials
  // (AT_SECURE) or `privileged` says so (`coredump` as the kernel's core handler).
  static SettingsEnvironment ofThisProcess(bool privileged = false);
};

inline constexpr std::string_view kMachineConfigFile = "/etc/talvenor/config.toml";

// The most bytes a configuration file may hold.
inline constexpr std::size_t kMaximumConfigBytes = std::size_t{1} << 20;

struct ConfigFile {
  enum class Choice { named, user, machine };
  std::filesystem::path path;
  Choice choice = Choice::machine;
  // Read only when root owns it and its folders and no one else may write them.
  bool mustBeRoots = false;
};

// Which file the environment picks. Only the user's is looked for on disk (it is taken when
// there is an entry of its name, whatever it is, so that a bad one is reported rather than
// passed over); a file named by TALVENOR_CONFIG is taken whether it exists or not.
ConfigFile chooseConfigFile(const SettingsEnvironment& environment);

// "TALVENOR_CONFIG", "the user's" or "the machine's".
std::string_view choiceText(ConfigFile::Choice choice);

// A configuration file's text, or why it was not read (`missing` when there is no file).
struct ConfigFileText {
  std::optional<std::string> text;
  bool missing = false;
  std::string failure;
};

// At most kMaximumConfigBytes of a regular file: anything else (a FIFO, a device, a folder)
// is refused without blocking.
ConfigFileText readConfigFile(const std::filesystem::path& path);

// As readConfigFile, for an absolute path whose every component is walked without following
// a symbolic link: the file must be root's and writable by root alone, and so must every
// folder above it, except that a root-owned folder with the sticky bit (where only an
// entry's owner may rename it) may be writable by others.
ConfigFileText readTrustedConfigFile(const std::filesystem::path& path);

struct LoadedSettings {
  ConfigFile file;
  // Whether the file was there and read (its problems aside), or there was none.
  bool read = false;
  bool missing = false;
  Settings settings;
  std::vector<SettingsProblem> problems;
};

// The chosen file's settings; a missing machine's file is no problem, every other failure
// to read is one.
LoadedSettings loadSettings(const ConfigFile& file);

// The settings in force for this process, each problem written as one line on standard
// error ("talvenor: FILE:LINE: KEY: message").
Settings toolSettings(const SettingsEnvironment& environment);

// The URL with its secrets shown as "<redacted>": the user and password before '@', and
// the value of each query or fragment parameter whose name holds "key", "token", "secret",
// "pass", "auth", "credential" or "signature" (or is "sig"), in any case. Text that is no
// URL is redacted whole.
std::string redactedURL(std::string_view url);

// Why the text is no URL of one of these schemes (lower-case names), or absent when it is
// one: "scheme://host[:port][/path][?query][#fragment]", the host not empty (but for
// "file"), no white space or control characters anywhere. The reason never repeats the URL.
std::optional<std::string> urlProblem(std::string_view url,
                                      const std::vector<std::string_view>& schemes);

}  // namespace talvenor::cli
