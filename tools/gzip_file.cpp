#include "gzip_file.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace talvenor::cli {
namespace {

// gzip's wrapper around deflate's stream, in deflateInit2's terms.
constexpr int kGzipWindowBits = 15 + 16;
// Cores are large and mostly zeros or code: the fastest level compresses them well.
constexpr int kLevel = 1;
// The most taken at once, so that deflateBound stays meaningful for the limit.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// What ending the stream may add: an empty last block and gzip's trailer.
constexpr std::uint64_t kTrailerRoom = 64;

}  // namespace

struct GzipFile::State {
  int descriptor = -1;
  z_stream stream{};
  bool started = false;
  bool failed = false;
  std::error_code error;
  bool cut = false;
  bool finished = false;
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
  std::uint64_t taken = 0;
  std::array<unsigned char, 1 << 16> buffer{};

  ~State() {
    if (started) {
      deflateEnd(&stream);
    }
    if (descriptor >= 0) {
      ::close(descriptor);
    }
  }

  void fail(int number) {
    if (!failed) {
      failed = true;
      error = std::error_code(number, std::generic_category());
    }
  }

  void writeOut(std::size_t count) {
    const unsigned char* next = buffer.data();
    while (!failed && count > 0) {
      const ssize_t done = ::write(descriptor, next, count);
      if (done < 0 && errno == EINTR) {
        continue;
      }
      if (done <= 0) {
        fail(done < 0 ? errno : EIO);
        return;
      }
      next += done;
      count -= static_cast<std::size_t>(done);
      written += static_cast<std::uint64_t>(done);
    }
  }

  // Runs deflate over the input given until it is all taken (or, finishing, until the
  // stream ends), writing what it makes.
  void pump(int flush) {
    for (;;) {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int result = deflate(&stream, flush);
      writeOut(buffer.size() - stream.avail_out);
      if (result == Z_STREAM_ERROR) {
        fail(EIO);
      }
      if (result == Z_STREAM_END || failed) {
        return;
      }
      if (flush != Z_FINISH && stream.avail_in == 0 && stream.avail_out != 0) {
        return;
      }
    }
  }
};

std::unique_ptr<GzipFile> GzipFile::create(int descriptor, std::uint64_t limit,
                                           std::error_code& error) {
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  state->descriptor = descriptor;
  if (deflateInit2(&state->stream, kLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  state->started = true;
  state->limit = limit;
  return std::unique_ptr<GzipFile>(new GzipFile(std::move(state)));
}

GzipFile::GzipFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipFile::~GzipFile() = default;

void GzipFile::write(std::span<const std::byte> bytes) {
  State& s = *state_;
  while (!bytes.empty() && !s.cut && !s.failed && !s.finished) {
    // Each chunk is flushed out whole, so its bound and the stream's end bound what it
    // adds; near the limit the chunks get smaller, down to none.
    std::size_t length = std::min(bytes.size(), kChunk);
    while (length > 0 &&
           s.written + deflateBound(&s.stream, static_cast<uLong>(length)) + kTrailerRoom >
               s.limit) {
      length /= 2;
    }
    if (length == 0) {
      s.cut = true;
      return;
    }
    s.stream.next_in =
        const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));  // deflate reads only
    s.stream.avail_in = static_cast<uInt>(length);
    s.pump(Z_SYNC_FLUSH);
    s.taken += length;
    bytes = bytes.subspan(length);
  }
}

bool GzipFile::finish() {
  State& s = *state_;
  if (!s.finished) {
    s.finished = true;
    s.stream.next_in = nullptr;
    s.stream.avail_in = 0;
    s.pump(Z_FINISH);
    if (::close(s.descriptor) != 0 && errno != EINTR) {
      s.fail(errno);
    }
    s.descriptor = -1;
  }
  return !s.failed;
}

bool GzipFile::cut() const {
  return state_->cut;
}

std::error_code GzipFile::error() const {
  return state_->error;
}

std::uint64_t GzipFile::taken() const {
  return state_->taken;
}

}  // namespace talvenor::cli
