#pragma once

// Executables compiled at test time from a few lines of source: ELF files for this
// machine with the system compiler, and arm64 Mach-O files with clang and ld64.lld. The
// facts tests check them against (symbol addresses) come from llvm-nm, not from the code
// under test.

#include <stdio.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace talvenor::test::compiled {

inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The command's standard output and error together, and whether it succeeded.
struct CommandResult {
  bool succeeded = false;
  std::string output;
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 256> chunk;
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
    result.output += chunk.data();
  }
  result.succeeded = ::pclose(pipe) == 0;
  return result;
}

inline bool haveTool(const std::string& name) {
  return run("command -v " + quote(name)).succeeded;
}

// A compiled executable: `file` when the build worked; otherwise `skipReason` names the
// missing tool, or `failure` holds the failed command and its output.
struct CompiledImage {
  std::filesystem::path file;
  std::string skipReason;
  std::string failure;
};

inline CompiledImage compile(const std::string& compiler, const std::filesystem::path& directory,
                             const std::string& sourceName, const std::string& source,
                             const std::string& options, const std::string& output) {
  CompiledImage image;
  std::filesystem::create_directories(directory);
  const std::filesystem::path sourcePath = directory / sourceName;
  std::ofstream(sourcePath) << source;
  const std::filesystem::path outputPath = directory / output;
  const std::string command = compiler + " " + options + " -o " + quote(outputPath.native()) + " " +
                              quote(sourcePath.native());
  const CommandResult result = run(command);
  if (!result.succeeded) {
    image.failure = command + "\n" + result.output;
    return image;
  }
  image.file = outputPath;
  return image;
}

// An ELF executable for this machine, from a C or C++ source (by its name's extension).
inline CompiledImage compileElf(const std::filesystem::path& directory,
                                const std::string& sourceName, const std::string& source,
                                const std::string& options, const std::string& output) {
  const bool cplusplus = std::filesystem::path(sourceName).extension() == ".cpp";
  const std::string compiler = cplusplus ? "c++" : "cc";
  if (!haveTool(compiler)) {
    CompiledImage image;
    image.skipReason = compiler + " is not installed";
    return image;
  }
  return compile(compiler, directory, sourceName, source, options, output);
}

// An arm64 Mach-O executable without an SDK: no C library, `main` as the entry point.
inline CompiledImage compileArm64MachO(const std::filesystem::path& directory,
                                       const std::string& sourceName, const std::string& source,
                                       const std::string& output) {
  CompiledImage image;
  if (!haveTool("clang")) {
    image.skipReason = "clang is not installed; the arm64 Mach-O image needs it";
    return image;
  }
  std::string linker;
  const CommandResult beside = run("clang -target arm64-apple-macos13 -print-prog-name=ld64.lld");
  std::string besidePath = beside.output.substr(0, beside.output.find('\n'));
  if (beside.succeeded && std::filesystem::path(besidePath).is_absolute() &&
      std::filesystem::exists(besidePath)) {
    linker = "-fuse-ld=lld";
  } else {
    for (int version = 14; version <= 30 && linker.empty(); ++version) {
      const std::string name = "ld64.lld-" + std::to_string(version);
      const CommandResult found = run("command -v " + name);
      if (found.succeeded) {
        linker = "--ld-path=" + quote(found.output.substr(0, found.output.find('\n'))) +
                 " -Wl,-platform_version,macos,13.0,13.0";
      }
    }
  }
  if (linker.empty()) {
    image.skipReason = "ld64.lld is not installed; the arm64 Mach-O image needs it";
    return image;
  }
  return compile("clang", directory, sourceName, source,
                 "-target arm64-apple-macos13 -O0 -nostdlib -Wl,-e,_main " + linker, output);
}

struct Symbol {
  std::uint64_t value = 0;
  std::uint64_t size = 0;  // 0 when the table does not say
};

// The file's symbol table, as llvm-nm reads it (Mach-O names carry their leading
// underscore), by name. Each file's table is read once.
inline const std::map<std::string, Symbol>& symbolsOf(const std::filesystem::path& file) {
  static std::map<std::filesystem::path, std::map<std::string, Symbol>> tables;
  auto table = tables.find(file);
  if (table == tables.end()) {
    table = tables.emplace(file, std::map<std::string, Symbol>{}).first;
    for (const char* nm : {"llvm-nm", "llvm-nm-14"}) {
      const CommandResult result = run(std::string(nm) + " -P " + quote(file.native()));
      if (!result.succeeded) {
        continue;
      }
      std::istringstream lines(result.output);
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, type, value, length;
        fields >> name >> type >> value >> length;
        // Lines of symbols only: llvm-nm says "no symbols" for a stripped file.
        const auto hex = [](const std::string& text) {
          return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        };
        if (!value.empty() && hex(value) && hex(length)) {
          table->second.emplace(name,
                                Symbol{std::stoull(value, nullptr, 16),
                                       length.empty() ? 0 : std::stoull(length, nullptr, 16)});
        }
      }
      break;
    }
  }
  return table->second;
}

// A symbol of the file's symbol table, or absent.
inline std::optional<Symbol> findSymbol(const std::filesystem::path& file,
                                        const std::string& symbol) {
  const auto& table = symbolsOf(file);
  const auto found = table.find(symbol);
  return found != table.end() ? std::optional<Symbol>(found->second) : std::nullopt;
}

}  // namespace talvenor::test::compiled
