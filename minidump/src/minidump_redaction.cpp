#include "talvenor/minidump/minidump_redaction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "talvenor/minidump/minidump_writer.h"
#include "talvenor/secret_redaction.h"

// Scrubbing a stored minidump: its directory is read with every entry checked against the
// file, and only the streams that may hold secrets are touched.
namespace talvenor::minidump {
namespace {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;        // the low half of the version field
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDirectoryEntrySize = 12;
constexpr std::size_t kMemoryDescriptorSize = 16;
constexpr std::size_t kThreadRecordSize = 48;
constexpr std::size_t kThreadStackOffset = 24;
constexpr std::uint64_t kAuxvRandom = 25;  // AT_RANDOM
constexpr std::uint64_t kAuxvExecFn = 31;  // AT_EXECFN
constexpr std::uint64_t kPageSize = 4096;

template <typename T>
std::optional<T> read(std::span<const std::byte> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return std::nullopt;
  }
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void write(std::vector<std::byte>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

struct Entry {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
  std::size_t at = 0;  // where the entry lies in the file

  std::span<const std::byte> in(std::span<const std::byte> bytes) const {
    return bytes.subspan(rva, size);
  }
};

// The directory, each stream within the file; absent for bytes that are no minidump.
std::optional<std::vector<Entry>> directory(std::span<const std::byte> bytes) {
  const auto signature = read<std::uint32_t>(bytes, 0);
  const auto version = read<std::uint32_t>(bytes, 4);
  const auto count = read<std::uint32_t>(bytes, 8);
  const auto rva = read<std::uint32_t>(bytes, 12);
  if (bytes.size() < kHeaderSize || signature != kSignature || !version ||
      (*version & 0xffff) != kVersion || !count || !rva ||
      std::uint64_t{*rva} + std::uint64_t{*count} * kDirectoryEntrySize > bytes.size()) {
    return std::nullopt;
  }
  std::vector<Entry> entries;
  entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Entry entry;
    entry.at = *rva + std::size_t{i} * kDirectoryEntrySize;
    entry.type = *read<std::uint32_t>(bytes, entry.at);
    entry.size = *read<std::uint32_t>(bytes, entry.at + 4);
    entry.rva = *read<std::uint32_t>(bytes, entry.at + 8);
    if (std::uint64_t{entry.rva} + entry.size > bytes.size()) {
      return std::nullopt;
    }
    entries.push_back(entry);
  }
  return entries;
}

// The NUL-separated arguments of a command line's stream, redacted; the stream's last NUL
// (absent when the writer cut it) stays where it was. `secrets` gets where in the stream
// each redacted argument's secret lies: from where it and its redacted form part.
std::string redactedCommandLine(std::string_view text,
                                std::vector<std::pair<std::size_t, std::size_t>>& secrets) {
  const bool ended = text.ends_with('\0');
  if (ended) {
    text.remove_suffix(1);
  }
  std::vector<std::string> arguments;
  std::vector<std::size_t> starts;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    arguments.emplace_back(text.substr(start, end - start));
    starts.push_back(start);
    if (end == text.size()) {
      break;
    }
    start = end + 1;
  }
  const std::vector<std::string> redacted = redactedArguments(arguments);
  std::string joined;
  for (std::size_t i = 0; i < redacted.size(); ++i) {
    if (redacted[i] != arguments[i]) {
      const std::size_t kept =
          static_cast<std::size_t>(std::mismatch(arguments[i].begin(), arguments[i].end(),
                                                 redacted[i].begin(), redacted[i].end())
                                       .first -
                                   arguments[i].begin());
      secrets.emplace_back(starts[i] + kept, arguments[i].size() - kept);
    }
    joined += redacted[i];
    joined += '\0';
  }
  if (!ended) {
    joined.pop_back();
  }
  return joined;
}

// Where the strings at the top of the main thread's stack lie, from the auxiliary vector:
// AT_RANDOM's 16 bytes are the lowest, AT_EXECFN's path the highest; a page past it covers
// the path and the end of the stack. Without AT_EXECFN, everything above AT_RANDOM.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stackStrings(
    std::span<const std::byte> auxv) {
  std::optional<std::uint64_t> random;
  std::optional<std::uint64_t> execFn;
  for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    const auto type = *read<std::uint64_t>(auxv, at);
    const auto value = *read<std::uint64_t>(auxv, at + 8);
    if (type == 0) {
      break;
    }
    if (type == kAuxvRandom) {
      random = value;
    } else if (type == kAuxvExecFn) {
      execFn = value;
    }
  }
  if (!random) {
    return std::nullopt;
  }
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end =
      execFn && *execFn >= *random && *execFn < top - kPageSize ? *execFn + kPageSize : top;
  return std::pair{*random, end};
}

// Memory the file holds: where it was in the process and where it is in the file.
struct Memory {
  std::uint64_t start = 0;
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

// Every range of the memory list and every thread's stack, each within the file and its
// addresses within the address space; absent when one lies.
std::optional<std::vector<Memory>> memoryOf(std::span<const std::byte> bytes,
                                            const std::vector<Entry>& entries) {
  std::vector<Memory> ranges;
  for (const Entry& entry : entries) {
    std::size_t recordSize = 0;
    std::size_t descriptorAt = 0;
    if (entry.type == stream::kMemoryList) {
      recordSize = kMemoryDescriptorSize;
    } else if (entry.type == stream::kThreadList) {
      recordSize = kThreadRecordSize;
      descriptorAt = kThreadStackOffset;
    } else {
      continue;
    }
    const auto count = read<std::uint32_t>(entry.in(bytes), 0);
    if (!count || 4 + std::uint64_t{*count} * recordSize > entry.size) {
      return std::nullopt;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
      const std::uint64_t at = entry.rva + 4 + std::uint64_t{i} * recordSize + descriptorAt;
      const Memory range{*read<std::uint64_t>(bytes, at), *read<std::uint32_t>(bytes, at + 8),
                         *read<std::uint32_t>(bytes, at + 12)};
      if (std::uint64_t{range.rva} + range.size > bytes.size() ||
          range.start > std::numeric_limits<std::uint64_t>::max() - range.size) {
        return std::nullopt;
      }
      ranges.push_back(range);
    }
  }
  return ranges;
}

void zero(std::vector<std::byte>& out, std::uint64_t at, std::uint64_t count) {
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), count, std::byte{0});
}

// Zeroes what the memory holds of the addresses [from, to).
void zeroWithin(std::vector<std::byte>& out, const std::vector<Memory>& memory, std::uint64_t from,
                std::uint64_t to) {
  for (const Memory& range : memory) {
    const std::uint64_t first = std::max(range.start, from);
    const std::uint64_t last = std::min(range.start + range.size, to);
    if (first < last) {
      zero(out, range.rva + (first - range.start), last - first);
    }
  }
}

// The kernel lays the arguments out at the top of the main thread's stack as the command
// line's stream has them: wherever the memory holds that sequence, the secrets' bytes (each
// redacted argument from where it and its redacted form part) are zeroed there too.
void zeroArgumentCopies(std::span<const std::byte> bytes, std::vector<std::byte>& out,
                        const std::vector<Memory>& memory, std::string_view commandLine,
                        const std::vector<std::pair<std::size_t, std::size_t>>& secrets) {
  if (commandLine.ends_with('\0')) {
    commandLine.remove_suffix(1);
  }
  if (commandLine.empty() || secrets.empty()) {
    return;
  }
  const auto pattern = std::as_bytes(std::span(commandLine.data(), commandLine.size()));
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  for (const Memory& range : memory) {
    const auto held = bytes.subspan(range.rva, range.size);
    for (auto found = std::search(held.begin(), held.end(), searcher); found != held.end();
         found = std::search(found + 1, held.end(), searcher)) {
      const std::size_t at = range.rva + static_cast<std::size_t>(found - held.begin());
      for (const auto& [offset, length] : secrets) {
        zero(out, at + offset, length);
      }
    }
  }
}

std::string streamName(std::uint32_t type) {
  switch (type) {
    case 0:
      return "unused";
    case stream::kThreadList:
      return "thread list";
    case stream::kModuleList:
      return "module list";
    case stream::kMemoryList:
      return "memory list";
    case stream::kException:
      return "exception";
    case stream::kSystemInfo:
      return "system info";
    case stream::kMiscInfo:
      return "misc info";
    case stream::kMemoryInfoList:
      return "memory info list";
    case stream::kThreadNameList:
      return "thread names";
    case stream::kLinuxCpuInfo:
      return "cpu info";
    case stream::kLinuxProcStatus:
      return "process status";
    case stream::kLinuxLsbRelease:
      return "os release";
    case stream::kLinuxCmdLine:
      return "command line";
    case stream::kLinuxEnviron:
      return "environment";
    case stream::kLinuxAuxv:
      return "auxiliary vector";
    case stream::kLinuxMaps:
      return "memory maps";
    case stream::kLinuxDsoDebug:
      return "dynamic linker";
    case stream::kAnnotations:
      return "annotations";
    default: {
      char text[24];
      std::snprintf(text, sizeof text, "stream 0x%x", type);
      return text;
    }
  }
}

}  // namespace

// Whether the bytes the scrubbing may zero (the environment's and the command line's
// streams, the memory's contents) stay clear of what the file is read by: the header, the
// directory, and the thread and memory lists. A file this writer made always keeps them
// apart; one that does not is no file to rewrite.
bool partsApart(std::span<const std::byte> bytes, const std::vector<Entry>& entries,
                const std::vector<Memory>& memory) {
  using Span = std::pair<std::uint64_t, std::uint64_t>;  // [from, to)
  std::vector<Span> structure = {{0, kHeaderSize}};
  const std::uint64_t directoryAt = *read<std::uint32_t>(bytes, 12);
  structure.push_back({directoryAt, directoryAt + entries.size() * kDirectoryEntrySize});
  std::vector<Span> zeroed;
  for (const Entry& entry : entries) {
    const Span span{entry.rva, std::uint64_t{entry.rva} + entry.size};
    if (entry.type == stream::kThreadList || entry.type == stream::kMemoryList) {
      structure.push_back(span);
    } else if (entry.type == stream::kLinuxEnviron || entry.type == stream::kLinuxCmdLine) {
      zeroed.push_back(span);
    }
  }
  for (const Memory& range : memory) {
    zeroed.push_back({range.rva, std::uint64_t{range.rva} + range.size});
  }
  return std::none_of(zeroed.begin(), zeroed.end(), [&](const Span& part) {
    return std::any_of(structure.begin(), structure.end(), [&](const Span& held) {
      return part.first < held.second && held.first < part.second;
    });
  });
}

std::optional<std::vector<std::byte>> redactedMinidump(std::span<const std::byte> bytes,
                                                       bool environment) {
  const auto entries = directory(bytes);
  const auto memory = entries ? memoryOf(bytes, *entries) : std::nullopt;
  if (!memory || !partsApart(bytes, *entries, *memory)) {
    return std::nullopt;
  }
  std::vector<std::byte> out(bytes.begin(), bytes.end());
  for (const Entry& entry : *entries) {
    if (entry.type == stream::kLinuxAuxv && !environment) {
      if (const auto strings = stackStrings(entry.in(bytes))) {
        zeroWithin(out, *memory, strings->first, strings->second);
      }
    } else if (entry.type == stream::kLinuxEnviron && !environment) {
      zero(out, entry.rva, entry.size);
      write<std::uint32_t>(out, entry.at, 0);
    } else if (entry.type == stream::kLinuxCmdLine && entry.size > 0) {
      const auto old = entry.in(bytes);
      const std::string_view text(reinterpret_cast<const char*>(old.data()), old.size());
      std::vector<std::pair<std::size_t, std::size_t>> secrets;
      const std::string redacted = redactedCommandLine(text, secrets);
      if (redacted == text) {
        continue;
      }
      zeroArgumentCopies(bytes, out, *memory, text, secrets);
      zero(out, entry.rva, entry.size);
      out.resize((out.size() + 7) / 8 * 8, std::byte{0});
      if (out.size() + redacted.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
      write<std::uint32_t>(out, entry.at + 4, static_cast<std::uint32_t>(redacted.size()));
      write<std::uint32_t>(out, entry.at + 8, static_cast<std::uint32_t>(out.size()));
      const auto appended = std::as_bytes(std::span(redacted.data(), redacted.size()));
      out.insert(out.end(), appended.begin(), appended.end());
    }
  }
  return out;
}

std::vector<StreamInfo> minidumpStreams(std::span<const std::byte> bytes) {
  std::vector<StreamInfo> streams;
  if (const auto entries = directory(bytes)) {
    for (const Entry& entry : *entries) {
      streams.push_back({entry.type, entry.size, streamName(entry.type)});
    }
  }
  return streams;
}

}  // namespace talvenor::minidump
