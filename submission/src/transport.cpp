#include "talvenor/submission/transport.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "talvenor/utf8.h"

namespace talvenor::submission {
namespace {

// How much of an answer's body is kept: a crash service answers with an id or a short
// message, and a larger body is not worth the memory.
constexpr std::size_t kBodyKept = 64 * 1024;

// A journal field's name is at most this long; the journal refuses longer ones.
constexpr std::size_t kLongestFieldName = 64;

// The export format's field for an entry's wall-clock time, in microseconds since 1970.
constexpr std::string_view kRealtimeField = "__REALTIME_TIMESTAMP";

// What a minidump upload's file parts are called in the body.
constexpr std::string_view kMinidumpFilename = "minidump.dmp";
constexpr std::string_view kReportFilename = "report.json";

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeCleanup {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using Mime = std::unique_ptr<curl_mime, MimeCleanup>;

// Appends one header line to `list`, keeping the list whole when libcurl has no memory for
// it (the header is then left out and the request goes without it).
void addHeader(HeaderList& list, const std::string& line) {
  if (curl_slist* longer = curl_slist_append(list.get(), line.c_str())) {
    list.release();
    list.reset(longer);
  }
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const std::size_t length = size * count;
  const std::size_t room = kBodyKept - std::min(kBodyKept, answer.body.size());
  answer.body.append(data, std::min(length, room));
  // The rest is read and let go, so that the transfer ends as the server meant it to.
  return length;
}

// Called for each header line of each answer the transfer sees. A status line starts a new
// answer, whose headers replace any an earlier one (an interim 1xx) had.
std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    answer.retryAfter.reset();
    answer.rateLimits.reset();
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return length;
  }
  const std::string_view name = trimmed(line.substr(0, colon));
  const std::string value(trimmed(line.substr(colon + 1)));
  if (equalNoCase(name, "Retry-After")) {
    answer.retryAfter = value;
  } else if (equalNoCase(name, "X-Sentry-Rate-Limits")) {
    answer.rateLimits = value;
  }
  return length;
}

// Every occurrence of `secret` in `text` replaced by `mark`.
void replaceAll(std::string& text, std::string_view secret, std::string_view mark) {
  if (secret.empty()) {
    return;
  }
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mark.size())) {
    text.replace(at, secret.size(), mark);
  }
}

// libcurl's message without the URL, or any part of it that may hold a key: its user, its
// password, its path, its query and its fragment, and anything written as scheme://...
std::string withoutUrl(std::string message, const std::string& url) {
  constexpr std::string_view kMark = "<url>";
  replaceAll(message, url, kMark);
  if (CURLU* parsed = curl_url()) {
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                                   CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        char* text = nullptr;
        if (curl_url_get(parsed, part, &text, 0) == CURLUE_OK && text != nullptr) {
          // A path of "/" or a one-letter user tells nothing and would mark every slash.
          if (std::string_view(text).size() > 1) {
            replaceAll(message, text, kMark);
          }
          curl_free(text);
        }
      }
    }
    curl_url_cleanup(parsed);
  }
  for (std::size_t scheme = message.find("://"); scheme != std::string::npos;
       scheme = message.find("://", scheme + 1)) {
    std::size_t start = scheme;
    while (start > 0 && message[start - 1] != ' ' && message[start - 1] != '\'' &&
           message[start - 1] != '"') {
      --start;
    }
    const std::size_t end = message.find_first_of(" '\"", scheme);
    message.replace(start, (end == std::string::npos ? message.size() : end) - start, kMark);
    scheme = start;
  }
  return message;
}

// The settings every transfer shares: time limits, no signals (libcurl runs on any thread
// of the sender), no redirects (a POST is sent to the address configured, nowhere else),
// HTTP and HTTPS only. Proxies come from the environment and TLS is verified against the
// system's certificates, as libcurl does by default.
void setCommon(CURL* easy, const std::string& url, const TransferLimits& limits, Answer& answer,
               char* errorText) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, limits.connect.count())));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, limits.total.count())));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "talvenor");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
}

// Runs the prepared transfer and reads what came of it into `answer`.
void perform(CURL* easy, const std::string& url, Answer& answer, const char* errorText) {
  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A server may refuse a body before it has all of it (413, 401) and close: its answer
  // stands though the sending failed. Any other failure leaves no answer to go by.
  if (result == CURLE_OK || (result == CURLE_SEND_ERROR && status >= 400)) {
    answer.status = status;
    return;
  }
  answer.body.clear();
  answer.retryAfter.reset();
  answer.rateLimits.reset();
  const std::string_view detail(errorText);
  answer.error = withoutUrl(
      detail.empty() ? std::string(curl_easy_strerror(result)) : std::string(detail), url);
}

// A form part's name as a Content-Disposition header holds it, quoted: the quote and line
// breaks percent-encoded as browsers do.
std::string quotedName(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    switch (c) {
      case '"':
        quoted += "%22";
        break;
      case '\r':
        quoted += "%0D";
        break;
      case '\n':
        quoted += "%0A";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

struct FilePart {
  std::string_view name;
  std::string_view filename;
  std::string_view contentType;
  const std::string* bytes;
};

std::vector<FilePart> fileParts(const MinidumpUpload& upload) {
  std::vector<FilePart> parts;
  if (upload.minidump) {
    parts.push_back(
        {"upload_file_minidump", kMinidumpFilename, "application/octet-stream", &*upload.minidump});
  }
  parts.push_back({"upload_file_report", kReportFilename, "application/json", &upload.report});
  return parts;
}

// A boundary that occurs in no part of the upload, so that the body parses back into the
// parts it was made of. Random, so that no report can be made to hold it on purpose.
std::string boundaryFor(const MinidumpUpload& upload) {
  std::random_device device;
  std::mt19937_64 generator((std::uint64_t{device()} << 32) ^ device());
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (;;) {
    std::string boundary = "talvenor-";
    for (int i = 0; i < 32; ++i) {
      boundary += kDigits[generator() % kDigits.size()];
    }
    bool clear = upload.report.find(boundary) == std::string::npos &&
                 (!upload.minidump || upload.minidump->find(boundary) == std::string::npos);
    for (const auto& [name, value] : upload.fields) {
      clear = clear && name.find(boundary) == std::string::npos &&
              value.find(boundary) == std::string::npos;
    }
    if (clear) {
      return boundary;
    }
  }
}

// The upload's multipart/form-data body, as curl_mime would lay it out.
std::string multipartBody(const MinidumpUpload& upload, const std::string& boundary) {
  std::string body;
  for (const auto& [name, value] : upload.fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quotedName(name) +
            "\r\n\r\n" + value + "\r\n";
  }
  for (const FilePart& part : fileParts(upload)) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quotedName(part.name) +
            "; filename=" + quotedName(part.filename) + "\r\nContent-Type: ";
    body += part.contentType;
    body += "\r\n\r\n" + *part.bytes + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// `bytes` compressed in gzip's wrapping; absent when zlib fails (no memory).
std::optional<std::string> gzipped(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  // zlib counts in 32 bits, so a larger body goes in in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::string compressed;
  std::size_t taken = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    const std::size_t piece = std::min(kPiece, bytes.size() - taken);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + taken));
    stream.avail_in = static_cast<uInt>(piece);
    const bool last = taken + piece == bytes.size();
    const std::size_t start = compressed.size();
    const std::size_t room = deflateBound(&stream, static_cast<uLong>(piece)) + 64;
    compressed.resize(start + room);
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data() + start);
    stream.avail_out = static_cast<uInt>(room);
    result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    compressed.resize(start + room - stream.avail_out);
    taken += piece - stream.avail_in;
  }
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return std::nullopt;
  }
  return compressed;
}

Answer failed(std::string why) {
  Answer answer;
  answer.error = std::move(why);
  return answer;
}

// A journal field's name as the journal accepts it: upper case letters, digits and '_', not
// starting with a digit, at most 64 bytes.
bool isFieldName(std::string_view name) {
  if (name.empty() || name.size() > kLongestFieldName || (name[0] >= '0' && name[0] <= '9')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether a value can go in the text form NAME=value: well-formed UTF-8 without control
// characters other than the tab, C1 controls included, as the journal's own export writes it.
bool isPrintable(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return false;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return isValidUtf8(value);
}

}  // namespace

Answer postMinidumpUpload(const std::string& url, const MinidumpUpload& upload,
                          const TransferLimits& limits) {
  initialiseCurlOnce();
  const Easy easy(curl_easy_init());
  if (!easy) {
    return failed("could not start a transfer");
  }
  Answer answer;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  setCommon(easy.get(), url, limits, answer, errorText.data());
  HeaderList headers;
  // The body goes at once, without waiting for a 100 Continue some servers never send.
  addHeader(headers, "Expect:");
  Mime mime;
  std::string body;
  if (upload.gzip) {
    // libcurl compresses no request, so the body is laid out here and sent compressed.
    const std::string boundary = boundaryFor(upload);
    std::optional<std::string> compressed = gzipped(multipartBody(upload, boundary));
    if (!compressed) {
      return failed("could not compress the upload");
    }
    body = std::move(*compressed);
    addHeader(headers, "Content-Type: multipart/form-data; boundary=" + boundary);
    addHeader(headers, "Content-Encoding: gzip");
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    mime.reset(curl_mime_init(easy.get()));
    if (!mime) {
      return failed("could not lay out the upload");
    }
    for (const auto& [name, value] : upload.fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
          curl_mime_data(part, value.data(), value.size()) != CURLE_OK) {
        return failed("could not lay out the upload");
      }
    }
    for (const FilePart& file : fileParts(upload)) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr || curl_mime_name(part, std::string(file.name).c_str()) != CURLE_OK ||
          curl_mime_filename(part, std::string(file.filename).c_str()) != CURLE_OK ||
          curl_mime_type(part, std::string(file.contentType).c_str()) != CURLE_OK ||
          curl_mime_data(part, file.bytes->data(), file.bytes->size()) != CURLE_OK) {
        return failed("could not lay out the upload");
      }
    }
    curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
  }
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  perform(easy.get(), url, answer, errorText.data());
  return answer;
}

std::string journalExportEntry(const Fields& fields) {
  std::string entry;
  bool dated = false;
  for (const auto& [name, value] : fields) {
    if (!isFieldName(name)) {
      continue;
    }
    dated = dated || name == kRealtimeField;
    if (isPrintable(value)) {
      entry += name + "=" + value + "\n";
      continue;
    }
    entry += name + "\n";
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i) {
      entry += static_cast<char>(length & 0xFF);
      length >>= 8;
    }
    entry += value + "\n";
  }
  if (!dated) {
    // The listener drops an entry without its time, though it answers 202 all the same.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    entry = std::string(kRealtimeField) + "=" + std::to_string(now.count()) + "\n" + entry;
  }
  return entry + "\n";
}

Answer postJournalEntry(const std::string& url, const std::string& entry,
                        const TransferLimits& limits) {
  initialiseCurlOnce();
  const Easy easy(curl_easy_init());
  if (!easy) {
    return failed("could not start a transfer");
  }
  Answer answer;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  setCommon(easy.get(), url, limits, answer, errorText.data());
  HeaderList headers;
  addHeader(headers, "Expect:");
  addHeader(headers, "Content-Type: application/vnd.fdo.journal");
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, entry.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(entry.size()));
  perform(easy.get(), url, answer, errorText.data());
  return answer;
}

}  // namespace talvenor::submission
