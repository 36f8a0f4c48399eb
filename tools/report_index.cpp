#include "report_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "talvenor/foundation/file_operations.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
namespace {

namespace fs = std::filesystem;

// The first line of an index of this form; the tool's version and the rules' digest follow.
constexpr std::string_view kHeader = "talvenor-list-index 1";
// The largest index read: far above what a store of a hundred thousand reports needs, and
// a bound on what a hostile file can make a listing hold.
constexpr std::size_t kLargestIndex = std::size_t{256} << 20;
// The fields of a line of a file that does not decode, and of one that does.
constexpr std::size_t kFailedFields = 6;
constexpr std::size_t kReportFields = 18;

// The file's identity and contents as stat tells them: a file whose inode, size and times
// all agree with the index's is the file the index read.
struct FileFacts {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::int64_t changed = 0;

  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// An open file descriptor, closed with it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Entry {
  FileFacts facts;
  // Absent for a file the strict reader refuses: it is never listed.
  std::optional<IndexedReport> report;
};

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Text of a field: bytes below 0x20, DEL and '%' as %XX, so that no field holds a tab or a
// line feed.
void appendEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      return std::nullopt;
    }
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (error != std::errc() || end != text.data() + i + 3) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// An optional text: "~" for none, else "+" and the text.
void appendOptional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += '~';
    return;
  }
  out += '+';
  appendEscaped(out, *text);
}

std::optional<std::optional<std::string>> optionalText(std::string_view field) {
  if (field == "~") {
    return std::optional<std::string>();
  }
  if (field.empty() || field.front() != '+') {
    return std::nullopt;
  }
  auto text = unescaped(field.substr(1));
  if (!text) {
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(*text));
}

template <typename Number>
std::optional<Number> number(std::string_view field) {
  Number value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return value;
}

// An optional number, "~" or "+" and the number; false for any other field.
bool optionalNumber(std::string_view field, std::optional<std::int32_t>& value) {
  value.reset();
  if (field == "~") {
    return true;
  }
  if (field.empty() || field.front() != '+') {
    return false;
  }
  value = number<std::int32_t>(field.substr(1));
  return value.has_value();
}

TalvenorReport emptyReport(const UUID& id, TalvenorReport::Timestamp capturedAt) {
  return TalvenorReport(id, capturedAt, {}, {}, {}, {}, {}, std::nullopt, 0, std::nullopt);
}

// What ReportFilter reads of the report, and nothing else.
TalvenorReport filterableOf(const TalvenorReport& report) {
  TalvenorReport kept = emptyReport(report.id, report.capturedAt);
  kept.app.executable = report.app.executable;
  kept.reason.signalName = report.reason.signalName;
  if (report.process) {
    TalvenorReport::Process process;
    process.pid = report.process->pid;
    process.namespacePid = report.process->namespacePid;
    process.executablePath = report.process->executablePath;
    if (report.process->signal) {
      TalvenorReport::Signal signal;
      signal.name = report.process->signal->name;
      process.signal = std::move(signal);
    }
    kept.process = std::move(process);
  }
  return kept;
}

std::string entryLine(const std::string& name, const Entry& entry) {
  std::string out;
  appendEscaped(out, name);
  const FileFacts& facts = entry.facts;
  out += '\t' + std::to_string(facts.inode) + '\t' + std::to_string(facts.size) + '\t' +
         std::to_string(facts.modified) + '\t' + std::to_string(facts.changed);
  if (!entry.report) {
    return out + "\t0\n";
  }
  const ListLine& line = entry.report->line;
  const TalvenorReport& report = entry.report->filterable;
  out += "\t1\t" + std::to_string(line.capturedAt.time_since_epoch().count()) + '\t' +
         line.id.string() + '\t';
  for (const std::string* text : {&line.application, &line.signal, &line.summary}) {
    appendEscaped(out, *text);
    out += '\t';
  }
  appendOptional(out, report.app.executable);
  const auto& process = report.process;
  out += process ? "\t1\t" + std::to_string(process->pid) + '\t' : "\t0\t0\t";
  if (process && process->namespacePid) {
    out += '+' + std::to_string(*process->namespacePid);
  } else {
    out += '~';
  }
  out += '\t';
  appendOptional(out, process ? process->executablePath : std::nullopt);
  out += '\t';
  appendOptional(out,
                 process && process->signal ? std::optional(process->signal->name) : std::nullopt);
  out += '\t';
  appendOptional(out, report.reason.signalName);
  return out + '\n';
}

std::optional<std::pair<std::string, Entry>> parsedLine(std::string_view text) {
  std::vector<std::string_view> fields;
  while (fields.size() <= kReportFields) {
    const std::size_t tab = text.find('\t');
    fields.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) {
      break;
    }
    text.remove_prefix(tab + 1);
  }
  if (fields.size() != kFailedFields && fields.size() != kReportFields) {
    return std::nullopt;
  }
  auto name = unescaped(fields[0]);
  const auto inode = number<std::uint64_t>(fields[1]);
  const auto size = number<std::uint64_t>(fields[2]);
  const auto modified = number<std::int64_t>(fields[3]);
  const auto changed = number<std::int64_t>(fields[4]);
  if (!name || !name->ends_with(".json") || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos || !inode || !size || !modified || !changed) {
    return std::nullopt;
  }
  Entry entry{FileFacts{*inode, *size, *modified, *changed}, std::nullopt};
  if (fields.size() == kFailedFields) {
    if (fields[5] != "0") {
      return std::nullopt;
    }
    return std::pair(std::move(*name), std::move(entry));
  }
  const auto captured = number<TalvenorReport::Timestamp::rep>(fields[6]);
  const auto id = UUID::parse(fields[7]);
  auto application = unescaped(fields[8]);
  auto signal = unescaped(fields[9]);
  auto summary = unescaped(fields[10]);
  auto executable = optionalText(fields[11]);
  const auto pid = number<std::int32_t>(fields[13]);
  std::optional<std::int32_t> namespacePid;
  const bool namespacePidRead = optionalNumber(fields[14], namespacePid);
  auto executablePath = optionalText(fields[15]);
  auto processSignal = optionalText(fields[16]);
  auto reasonSignal = optionalText(fields[17]);
  const bool hasProcess = fields[12] == "1";
  if (fields[5] != "1" || !captured || !id || !application || !signal || !summary || !executable ||
      (!hasProcess && fields[12] != "0") || !pid || !namespacePidRead || !executablePath ||
      !processSignal || !reasonSignal ||
      (!hasProcess && (*pid != 0 || namespacePid || *executablePath || *processSignal))) {
    return std::nullopt;
  }
  const TalvenorReport::Timestamp capturedAt{TalvenorReport::Timestamp::duration(*captured)};
  TalvenorReport filterable = emptyReport(*id, capturedAt);
  filterable.app.executable = std::move(*executable);
  filterable.reason.signalName = std::move(*reasonSignal);
  if (hasProcess) {
    TalvenorReport::Process process;
    process.pid = *pid;
    process.namespacePid = namespacePid;
    process.executablePath = std::move(*executablePath);
    if (*processSignal) {
      TalvenorReport::Signal processSignalRecord;
      processSignalRecord.name = std::move(**processSignal);
      process.signal = std::move(processSignalRecord);
    }
    filterable.process = std::move(process);
  }
  entry.report = IndexedReport{
      *name,
      ListLine{capturedAt, *id, std::move(*application), std::move(*signal), std::move(*summary)},
      std::move(filterable)};
  return std::pair(std::move(*name), std::move(entry));
}

std::string headerLine(const SignatureRules& rules) {
  return std::string(kHeader) + " " TALVENOR_VERSION " " + std::to_string(rules.digest()) + "\n";
}

// The store's folder, open, when it is the user's own: only then is an index in it read or
// written. Another user's folder could hold an index made to mislead, and one written into
// it would be a file of ours in their folder.
std::optional<Descriptor> ownFolder(const TalvenorReportStore& store) {
  const int fd = ::open(store.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  Descriptor folder(fd);
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return folder;
}

// The index's entries by file name; absent for an index that is missing or is not one this
// listing may trust: no regular file of the user's own that only they may write, too large,
// of another form, version or rules, or with any line that is not an entry.
std::optional<std::unordered_map<std::string, Entry>> readIndex(int folder,
                                                                const SignatureRules& rules) {
  const int fd =
      ::openat(folder, kListIndexName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  Descriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kLargestIndex) {
    return std::nullopt;
  }
  // One byte more than it claims tells a file that grew meanwhile.
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  if (have != static_cast<std::size_t>(status.st_size)) {
    return std::nullopt;
  }
  text.resize(have);
  std::string_view rest = text;
  const std::string header = headerLine(rules);
  if (!rest.starts_with(header)) {
    return std::nullopt;
  }
  rest.remove_prefix(header.size());
  std::unordered_map<std::string, Entry> entries;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    auto entry = parsedLine(rest.substr(0, end));
    if (!entry || entries.contains(entry->first)) {
      return std::nullopt;
    }
    entries.insert(std::move(*entry));
    rest.remove_prefix(end + 1);
  }
  return entries;
}

// Writes the index whole under a name of its own and moves it over the index, so that a
// listing never reads half of one. A folder that may not be written keeps what it has.
void writeIndex(int folder, const std::string& text) {
  if (text.size() > kLargestIndex) {
    return;
  }
  std::random_device random;
  const std::string temporary = std::string(kListIndexName) + "." + std::to_string(::getpid()) +
                                "." + std::to_string(random());
  const int fd = ::openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  bool written = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    written = put > 0;
    done += written ? static_cast<std::size_t>(put) : 0;
  }
  written = ::close(fd) == 0 && written;
  if (!written || ::renameat(folder, temporary.c_str(), folder, kListIndexName) != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
  }
}

// The report in the file as the store's listing reads it, or absent when it would skip it.
std::optional<TalvenorReport> decodedFile(const fs::path& path) {
  const auto contents = files::readFile(path, TalvenorReportStore::maximumFileSize);
  if (!contents) {
    return std::nullopt;
  }
  const std::string& bytes = contents.value();
  return decodeReport(bytes.data(), bytes.size(), bytes.capacity());
}

struct Listing {
  std::vector<IndexedReport> reports;  // oldest first
};

Listing listing(const TalvenorReportStore& store, const SignatureRules& rules) {
  auto names = files::listDirectory(store.directory());
  if (!names) {
    return {};
  }
  const bool enabled = listIndexEnabled();
  // Names are looked up from the folder open, not along the whole path each time.
  const int fd = ::open(store.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const Descriptor opened(fd);
  std::optional<Descriptor> folder = enabled ? ownFolder(store) : std::nullopt;
  auto previous = folder ? readIndex(folder->get(), rules)
                         : std::optional<std::unordered_map<std::string, Entry>>();
  bool changed = !previous;
  std::vector<std::pair<std::string, Entry>> entries;
  // Every "*.json" name's modification time, for the order (see reportsOldestFirst).
  std::unordered_map<std::string, std::int64_t> modified;
  modified.reserve(names.value().size());
  entries.reserve(names.value().size());
  for (const fs::path& path : names.value()) {
    if (path.extension() != ".json") {
      continue;
    }
    struct stat status {};
    if ((fd >= 0 ? ::fstatat(fd, path.filename().c_str(), &status, 0)
                 : ::stat(path.c_str(), &status)) != 0) {
      continue;
    }
    std::string name = path.filename().native();
    modified.emplace(name, nanoseconds(status.st_mtim));
    // What the store's reader would refuse unread.
    if (!S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > TalvenorReportStore::maximumFileSize) {
      continue;
    }
    const FileFacts facts{static_cast<std::uint64_t>(status.st_ino),
                          static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                          nanoseconds(status.st_ctim)};
    if (previous) {
      if (const auto found = previous->find(name);
          found != previous->end() && found->second.facts == facts) {
        entries.emplace_back(std::move(name), std::move(found->second));
        previous->erase(found);
        continue;
      }
    }
    changed = true;
    Entry entry{facts, std::nullopt};
    if (const auto report = decodedFile(path)) {
      entry.report = IndexedReport{name, listLine(*report, rules), filterableOf(*report)};
    }
    entries.emplace_back(std::move(name), std::move(entry));
  }
  // Entries of files gone.
  changed = changed || !previous->empty();
  if (folder && changed) {
    std::string text = headerLine(rules);
    for (const auto& [name, entry] : entries) {
      text += entryLine(name, entry);
    }
    writeIndex(folder->get(), text);
  }

  Listing result;
  std::vector<std::int64_t> written;
  for (auto& [name, entry] : entries) {
    if (entry.report) {
      const auto found = modified.find(store.url(entry.report->line.id).filename().native());
      written.push_back(found == modified.end() ? std::numeric_limits<std::int64_t>::min()
                                                : found->second);
      result.reports.push_back(std::move(*entry.report));
    }
  }
  std::vector<std::size_t> order(result.reports.size());
  for (std::size_t index = 0; index < order.size(); ++index) {
    order[index] = index;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    const ListLine& a = result.reports[left].line;
    const ListLine& b = result.reports[right].line;
    if (a.capturedAt != b.capturedAt) {
      return a.capturedAt < b.capturedAt;
    }
    if (written[left] != written[right]) {
      return written[left] < written[right];
    }
    return a.id < b.id;
  });
  std::vector<IndexedReport> sorted;
  sorted.reserve(order.size());
  for (const std::size_t index : order) {
    sorted.push_back(std::move(result.reports[index]));
  }
  result.reports = std::move(sorted);
  return result;
}

}  // namespace

bool listIndexEnabled() {
  const char* off = std::getenv("TALVENOR_NO_LIST_INDEX");
  return off == nullptr || std::string_view(off) != "1";
}

std::vector<IndexedReport> indexedReportsOldestFirst(const TalvenorReportStore& store,
                                                     const SignatureRules& rules) {
  return listing(store, rules).reports;
}

std::optional<TalvenorReport> newestIndexedReport(const TalvenorReportStore& store,
                                                  const SignatureRules& rules) {
  const std::vector<IndexedReport> reports = listing(store, rules).reports;
  for (auto report = reports.rbegin(); report != reports.rend(); ++report) {
    if (auto decoded = decodedFile(store.directory() / report->name)) {
      return decoded;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::cli
