#include "talvenor/oslog/logger.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "talvenor/foundation/terminal_text.h"

namespace talvenor {
namespace {

// Widths and precisions beyond this are cut to it, so that no format can ask for gigabytes.
constexpr int maximumFieldWidth = 4096;

enum class Length { none, hh, h, l, ll, j, z, t, L };

// Reads one printf conversion, after its '%' and annotation, into a plain printf spec.
struct Conversion {
  // Grows piece by piece into what snprintf receives, with annotations left out: "%{public}-8lld"
  // ends as "%-8lld".
  std::string spec = "%";
  Length length = Length::none;
  char type = '\0';
};

bool isFlag(char c) {
  // strchr also finds the terminating zero, so without the first test the flag loop would run past
  // the end of the format.
  return c != '\0' && std::strchr("-+ #0'", c) != nullptr;
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits of a width or precision, cut to the limit.
int readNumber(const char*& cursor) {
  int number = 0;
  while (isDigit(*cursor)) {
    // Cutting at each digit also keeps the sum from overflowing: "99999" goes 9, 99, 999, 4096,
    // 4096, and all digits are still consumed.
    number = std::min(number * 10 + (*cursor - '0'), maximumFieldWidth);
    ++cursor;
  }
  return number;
}

// Whether an annotation such as "public", "private" or "private, mask.hash" hides the argument.
bool hidesArgument(std::string_view annotation) {
  while (!annotation.empty()) {
    const std::size_t comma = annotation.find(',');
    // With no comma, substr takes the whole rest. Words must match exactly, so "private,
    // mask.hash" hides the argument and "mask.hash" alone does not.
    std::string_view word = annotation.substr(0, comma);
    while (!word.empty() && word.front() == ' ') {
      word.remove_prefix(1);
    }
    while (!word.empty() && word.back() == ' ') {
      word.remove_suffix(1);
    }
    if (word == "private" || word == "sensitive") {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    annotation.remove_prefix(comma + 1);
  }
  return false;
}

template <typename Value>
void appendFormatted(std::string& out, const std::string& spec, Value value) {
  char buffer[128];
  // snprintf returns the length the full text needs, without the terminator. Up to 127 characters
  // fit here; from 128 on the text is rendered again into a string of the right size.
  const int size = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  if (size < 0) {
    return;
  }
  if (static_cast<std::size_t>(size) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(size));
    return;
  }
  // The extra byte is for snprintf's terminator and is trimmed off afterwards.
  std::string large(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(large.data(), large.size(), spec.c_str(), value);
  large.resize(static_cast<std::size_t>(size));
  out += large;
}

// Takes the conversion's argument and appends it (or "<private>"). False when the conversion
// is not one this formatter takes, in which case no argument has been taken.
bool appendArgument(std::string& out, const Conversion& conversion, bool hidden,
                    va_list* arguments) {
  const auto emit = [&](auto value) {
    if (hidden) {
      out += "<private>";
    } else {
      appendFormatted(out, conversion.spec, value);
    }
  };
  switch (conversion.type) {
    case 'd':
    case 'i':
      switch (conversion.length) {
        case Length::none:
        case Length::hh:
        case Length::h:
          emit(va_arg(*arguments, int));
          return true;
        case Length::l:
          emit(va_arg(*arguments, long));
          return true;
        case Length::ll:
          emit(va_arg(*arguments, long long));
          return true;
        case Length::j:
          emit(va_arg(*arguments, std::intmax_t));
          return true;
        case Length::z:
          emit(va_arg(*arguments, std::make_signed_t<std::size_t>));
          return true;
        case Length::t:
          emit(va_arg(*arguments, std::ptrdiff_t));
          return true;
        case Length::L:
          return false;
      }
      return false;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (conversion.length) {
        case Length::none:
        case Length::hh:
        case Length::h:
          emit(va_arg(*arguments, unsigned int));
          return true;
        case Length::l:
          emit(va_arg(*arguments, unsigned long));
          return true;
        case Length::ll:
          emit(va_arg(*arguments, unsigned long long));
          return true;
        case Length::j:
          emit(va_arg(*arguments, std::uintmax_t));
          return true;
        case Length::z:
          emit(va_arg(*arguments, std::size_t));
          return true;
        case Length::t:
          emit(va_arg(*arguments, std::make_unsigned_t<std::ptrdiff_t>));
          return true;
        case Length::L:
          return false;
      }
      return false;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (conversion.length == Length::none || conversion.length == Length::l) {
        emit(va_arg(*arguments, double));
        return true;
      }
      if (conversion.length == Length::L) {
        emit(va_arg(*arguments, long double));
        return true;
      }
      return false;
    case 'c':
      if (conversion.length != Length::none) {
        return false;
      }
      emit(va_arg(*arguments, int));
      return true;
    case 's': {
      if (conversion.length != Length::none) {
        return false;
      }
      const char* text = va_arg(*arguments, const char*);
      emit(text != nullptr ? text : "(null)");
      return true;
    }
    case 'p':
      if (conversion.length != Length::none) {
        return false;
      }
      emit(va_arg(*arguments, void*));
      return true;
    default:
      return false;  // "%n" among them: nothing is ever written through an argument
  }
}

// Parses the conversion that starts after a '%' (and after its annotation). Returns false for
// anything malformed; `*` widths and precisions take their int arguments as they are read.
bool readConversion(const char*& cursor, Conversion& conversion, va_list* arguments) {
  while (isFlag(*cursor)) {
    conversion.spec += *cursor++;
  }
  if (*cursor == '*') {
    ++cursor;
    // A negative width is a '-' flag and its magnitude.
    const long long width = va_arg(*arguments, int);
    if (width < 0) {
      conversion.spec += '-';
    }
    conversion.spec +=
        std::to_string(std::min(width < 0 ? -width : width, 0LL + maximumFieldWidth));
  } else if (isDigit(*cursor)) {
    conversion.spec += std::to_string(readNumber(cursor));
  }
  if (*cursor == '.') {
    ++cursor;
    if (*cursor == '*') {
      ++cursor;
      // A negative precision counts as none.
      if (const int precision = va_arg(*arguments, int); precision >= 0) {
        conversion.spec += '.' + std::to_string(std::min(precision, maximumFieldWidth));
      }
    } else {
      // A '.' without digits reads as 0, which is what printf means by it.
      conversion.spec += '.' + std::to_string(readNumber(cursor));
    }
  }
  // Longer modifiers precede their own prefixes; with "h" first, "%hhd" would stop after one 'h'
  // and take the second as the type. "q" is rewritten as "ll".
  const std::pair<const char*, Length> lengths[] = {
      {"hh", Length::hh}, {"h", Length::h}, {"ll", Length::ll}, {"l", Length::l}, {"q", Length::ll},
      {"j", Length::j},   {"z", Length::z}, {"t", Length::t},   {"L", Length::L}};
  for (const auto& [text, length] : lengths) {
    const std::size_t size = std::strlen(text);
    if (std::strncmp(cursor, text, size) == 0) {
      conversion.length = length;
      conversion.spec.append(length == Length::ll ? "ll" : text);
      cursor += size;
      break;
    }
  }
  if (*cursor == '\0') {
    return false;
  }
  conversion.type = *cursor++;
  conversion.spec += conversion.type;
  return true;
}

}  // namespace

std::string formatLogMessageV(const char* format, va_list arguments) {
  std::string out;
  if (format == nullptr) {
    return out;
  }
  // The helpers need a `va_list*`. Where `va_list` is an array type, the parameter has decayed to
  // a pointer and its address would have the wrong type, so a local copy is used.
  va_list remaining;
  va_copy(remaining, arguments);
  const char* cursor = format;
  while (*cursor != '\0') {
    const char* percent = std::strchr(cursor, '%');
    if (percent == nullptr) {
      out += cursor;
      break;
    }
    out.append(cursor, static_cast<std::size_t>(percent - cursor));
    cursor = percent + 1;
    if (*cursor == '%') {
      out += '%';
      ++cursor;
      continue;
    }
    bool hidden = false;
    if (*cursor == '{') {
      const char* close = std::strchr(cursor, '}');
      if (close == nullptr) {
        // An annotation that is never closed is shown from its '%' to the end of the format.
        out += percent;
        break;
      }
      hidden =
          hidesArgument(std::string_view(cursor + 1, static_cast<std::size_t>(close - cursor - 1)));
      cursor = close + 1;
    }
    Conversion conversion;
    // The type is known only after parsing, and any `*` arguments come before the value, so this
    // order is fixed. "a %d %n b %d" with 5 gives "a 5 %n b %d".
    if (!readConversion(cursor, conversion, &remaining) ||
        !appendArgument(out, conversion, hidden, &remaining)) {
      out += percent;
      break;
    }
  }
  va_end(remaining);
  return out;
}

std::string formatLogMessage(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string message = formatLogMessageV(format, arguments);
  va_end(arguments);
  return message;
}

Logger::Logger(std::string subsystem, std::string category)
    : Logger(std::move(subsystem), std::move(category), systemLogSink()) {}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

bool Logger::isEnabled(LogLevel level) const {
  return sink_ != nullptr && sink_->isEnabled(level);
}

void Logger::log(LogLevel level, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  logV(level, {}, format, arguments);
  va_end(arguments);
}

void Logger::logWithFields(LogLevel level, const LogFields& fields, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  logV(level, fields, format, arguments);
  va_end(arguments);
}

void Logger::logV(LogLevel level, const LogFields& fields, const char* format,
                  va_list arguments) const {
  if (format == nullptr || !isEnabled(level)) {
    return;
  }
  sink_->write(level, subsystem_, category_, formatLogMessageV(format, arguments), fields);
}

}  // namespace talvenor
