#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

namespace talvenor::cli {

// A gzip file written as its bytes stream by, whose compressed size stays within a limit:
// when the next bytes could take it past the limit, the stream is finished there (a
// complete gzip file of what came before), and what follows is dropped.
//
// Example:
//   auto file = GzipFile::create(path, 1 << 30);
//   file->write(bytes);
//   file->finish();
class GzipFile {
 public:
  // A new file (never one that exists, never through a symbolic link), of mode 0600.
  static std::unique_ptr<GzipFile> create(const std::filesystem::path& path, std::uint64_t limit,
                                          std::error_code& error);
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  void write(std::span<const std::byte> bytes);
  // Ends the stream and closes the file; false when anything could not be written.
  bool finish();
  // True when bytes were dropped at the limit.
  bool cut() const;
  // The uncompressed bytes written.
  std::uint64_t taken() const;

 private:
  struct State;
  explicit GzipFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace talvenor::cli
