#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace talvenor::cli {

// A gzip file written as its bytes stream by, whose compressed size stays within a limit:
// when the next bytes could take it past the limit, the stream is finished there (a
// complete gzip file of what came before), and what follows is dropped.
//
// Example:
//   auto descriptor = folder.createFile("core.gz", 0600);
//   auto file = GzipFile::create(descriptor.value(), 1 << 30, error);
//   file->write(bytes);
//   if (!file->finish()) { report(file->error()); }
class GzipFile {
 public:
  // A gzip stream into `descriptor`, a file open for writing, which it owns from here on:
  // it is closed by finish(), by the object's end, or here when the stream cannot be set
  // up (null then, with `error` saying why).
  static std::unique_ptr<GzipFile> create(int descriptor, std::uint64_t limit,
                                          std::error_code& error);
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  void write(std::span<const std::byte> bytes);
  // Ends the stream and closes the file; false when anything could not be written.
  bool finish();
  // Why the file could not be written, once it could not.
  std::error_code error() const;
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
