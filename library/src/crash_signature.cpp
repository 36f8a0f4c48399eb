#include "talvenor/crash_signature.h"

#include <sys/auxv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string_view>
#include <system_error>
#include <utility>

#include "crash_signature_names.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/process.h"

#if !defined(TALVENOR_BUILD_TREE) || !defined(TALVENOR_SIGNATURE_RULES_SOURCE) || \
    !defined(TALVENOR_SIGNATURE_RULES_INSTALLED) || !defined(TALVENOR_DATADIR_NAME)
#error "the build defines where the signature rules lie"
#endif

namespace talvenor {

enum class RuleVerb { strip, replace, skip, prefix, keep };

// One line of a rules file. Most are plain names, or a name's start, and are matched as
// text; the others' expressions are compiled the first time a name gets past the literal
// text every match must hold, so that a capture compiles only the few rules its frames
// come near, not the whole file.
struct SignatureRules::Rule {
  // Plain text; text that a name starts with (a whole-name rule "TEXT.*"); an expression.
  enum class Form { text, start, expression };

  RuleVerb verb = RuleVerb::skip;
  std::string line;  // as written, for saying which rule acted
  std::string pattern;
  std::string replacement;
  // Text every match holds: at the name's start for a rule of whole names or an
  // expression that starts with ^, anywhere in it otherwise. All of the expression for
  // Form::text, less its anchors.
  std::string literal;
  bool literalAtStart = false;
  Form form = Form::expression;
  bool anchoredAtStart = false;  // ^ (a whole-name rule always is)
  bool anchoredAtEnd = false;    // $ (likewise)

  mutable std::once_flag compiled;
  mutable std::unique_ptr<const std::regex> regex;  // null when the expression is invalid

  const std::regex* expression() const {
    std::call_once(compiled, [this] {
      try {
        regex = std::make_unique<const std::regex>(pattern, std::regex::ECMAScript);
      } catch (const std::exception&) {
        regex.reset();
      }
    });
    return regex.get();
  }

  bool mayMatch(std::string_view name) const {
    return literalAtStart ? name.starts_with(literal) : name.find(literal) != std::string::npos;
  }
};

struct SignatureRules::Data {
  // The strip and replace rules in their order, then each list of whole-name rules.
  std::vector<std::unique_ptr<const Rule>> normalisation;
  std::vector<std::unique_ptr<const Rule>> keeps;
  std::vector<std::unique_ptr<const Rule>> skips;
  std::vector<std::unique_ptr<const Rule>> prefixes;
  // FNV-1a over every text the rules were read from, each ended by a line feed.
  std::uint64_t digest = 0xcbf29ce484222325;
};

namespace {

// How many frames the signature joins, and its longest text in bytes.
constexpr std::size_t kSignatureFrames = 5;
constexpr std::size_t kSignatureBytes = 255;
// The longest component before the frames, so that frames always follow it.
constexpr std::size_t kComponentBytes = 128;
// Names are cut before they are normalised, and again before any expression sees them:
// a hostile debug file's name of a megabyte costs no more than a plain one.
constexpr std::size_t kNameBytes = 4096;
constexpr std::size_t kMatchedNameBytes = 512;
// A rules file larger than this is no rules file.
constexpr std::size_t kRulesFileBytes = 1 << 20;
// A fault this close to the stack pointer is the stack running out: the memory there is
// never unmapped while the stack has room, whichever way the frame was being grown.
constexpr std::uint64_t kStackReach = 64 * 1024;
constexpr std::string_view kStackOverflow = "stack overflow";
constexpr std::int32_t kSIGBUS = 7;
constexpr std::int32_t kSIGSEGV = 11;

constexpr std::string_view kRulesName = "signature-rules";
// How far up from a program's folder its installed tree's root may lie: bin/,
// libexec/talvenor/ and the extension bundle's Contents/MacOS/ inside it.
constexpr int kFoldersUp = 4;

// `text` cut to at most `limit` bytes, not within a character.
std::string_view cutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when the expression has a | outside every group and class: then no text is
// common to all its matches.
bool alternatesAtTop(std::string_view pattern) {
  int depth = 0;
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (inClass) {
      inClass = c != ']';
    } else if (c == '[') {
      inClass = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return true;
    }
  }
  return false;
}

// The literal characters an expression starts with (after a ^), which every match
// holds: up to the first character with a meaning of its own, less one that a
// quantifier after it makes optional; and what follows them.
struct LeadingLiteral {
  std::string text;
  std::string_view rest;
  bool shortened = false;  // a character was left out for its quantifier
};

LeadingLiteral leadingLiteral(std::string_view pattern) {
  LeadingLiteral literal;
  if (alternatesAtTop(pattern)) {
    literal.rest = pattern;
    return literal;
  }
  std::size_t i = pattern.starts_with('^') ? 1 : 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size() || isAlphanumeric(pattern[i + 1])) {
        break;  // a class (\d, \w) or an escape of its own (\x41, \b)
      }
      literal.text += pattern[i + 1];
      i += 2;
      continue;
    }
    if (std::string_view(".[](){}|?*+^$").find(c) != std::string_view::npos) {
      if ((c == '?' || c == '*' || c == '{') && !literal.text.empty()) {
        literal.text.pop_back();
        literal.shortened = true;
      }
      break;
    }
    literal.text += c;
    ++i;
  }
  literal.rest = pattern.substr(i);
  return literal;
}

std::unique_ptr<SignatureRules::Rule> parseRule(std::string_view line) {
  const std::size_t space = line.find_first_of(" \t");
  if (space == std::string_view::npos) {
    return nullptr;
  }
  const std::string_view word = line.substr(0, space);
  std::string_view pattern = trimmed(line.substr(space));
  auto rule = std::make_unique<SignatureRules::Rule>();
  if (word == "strip") {
    rule->verb = RuleVerb::strip;
  } else if (word == "replace") {
    rule->verb = RuleVerb::replace;
    const std::size_t arrow = pattern.rfind(" => ");
    if (arrow == std::string_view::npos) {
      return nullptr;
    }
    rule->replacement = std::string(trimmed(pattern.substr(arrow + 4)));
    pattern = trimmed(pattern.substr(0, arrow));
  } else if (word == "skip") {
    rule->verb = RuleVerb::skip;
  } else if (word == "prefix") {
    rule->verb = RuleVerb::prefix;
  } else if (word == "keep") {
    rule->verb = RuleVerb::keep;
  } else {
    return nullptr;
  }
  if (pattern.empty()) {
    return nullptr;
  }
  rule->line = std::string(line);
  rule->pattern = std::string(pattern);
  const LeadingLiteral literal = leadingLiteral(pattern);
  rule->literal = literal.text;
  const bool wholeName = rule->verb != RuleVerb::strip && rule->verb != RuleVerb::replace;
  rule->anchoredAtStart = wholeName || pattern.starts_with('^');
  rule->literalAtStart = rule->anchoredAtStart;
  if (!literal.shortened && (literal.rest.empty() || literal.rest == "$")) {
    rule->anchoredAtEnd = wholeName || !literal.rest.empty();
    // A replacement that names a group needs the expression's groups.
    if (rule->replacement.find('$') == std::string::npos) {
      rule->form = SignatureRules::Rule::Form::text;
    }
  } else if (wholeName && !literal.shortened && literal.rest == ".*") {
    rule->form = SignatureRules::Rule::Form::start;
  }
  return rule;
}

void addRules(SignatureRules::Data& data, std::string_view text) {
  for (const char c : text) {
    data.digest = (data.digest ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  data.digest = (data.digest ^ '\n') * 0x100000001b3;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    auto rule = parseRule(line);
    if (!rule) {
      continue;  // a line of no known form says nothing
    }
    switch (rule->verb) {
      case RuleVerb::strip:
      case RuleVerb::replace:
        data.normalisation.push_back(std::move(rule));
        break;
      case RuleVerb::keep:
        data.keeps.push_back(std::move(rule));
        break;
      case RuleVerb::skip:
        data.skips.push_back(std::move(rule));
        break;
      case RuleVerb::prefix:
        data.prefixes.push_back(std::move(rule));
        break;
    }
  }
}

// The first rule of the list that matches the whole name, or null.
const SignatureRules::Rule* firstMatch(
    const std::vector<std::unique_ptr<const SignatureRules::Rule>>& rules,
    const std::string& name) {
  for (const auto& rule : rules) {
    if (!rule->mayMatch(name)) {
      continue;
    }
    if (rule->form == SignatureRules::Rule::Form::text) {
      if (name == rule->literal) {
        return rule.get();
      }
      continue;
    }
    if (rule->form == SignatureRules::Rule::Form::start) {
      return rule.get();  // mayMatch saw the start
    }
    const std::regex* regex = rule->expression();
    try {
      if (regex != nullptr && std::regex_match(name, *regex)) {
        return rule.get();
      }
    } catch (const std::exception&) {
      // An expression too complex for the name matches nothing.
    }
  }
  return nullptr;
}

// One strip or replace rule applied to every match in the name.
void normaliseBy(const SignatureRules::Rule& rule, std::string& name) {
  if (!rule.mayMatch(name)) {
    return;
  }
  if (rule.form == SignatureRules::Rule::Form::text) {
    const std::string& text = rule.literal;
    if (text.empty()) {
      return;
    }
    if (rule.anchoredAtStart || rule.anchoredAtEnd) {
      const bool matches = (!rule.anchoredAtStart || name.starts_with(text)) &&
                           (!rule.anchoredAtEnd || name.ends_with(text)) &&
                           (!(rule.anchoredAtStart && rule.anchoredAtEnd) || name == text);
      if (matches) {
        name.replace(rule.anchoredAtStart ? 0 : name.size() - text.size(), text.size(),
                     rule.replacement);
      }
      return;
    }
    for (std::size_t at = name.find(text); at != std::string::npos;
         at = name.find(text, at + rule.replacement.size())) {
      name.replace(at, text.size(), rule.replacement);
    }
    return;
  }
  const std::regex* regex = rule.expression();
  if (regex == nullptr) {
    return;
  }
  try {
    std::string out;
    auto last = name.cbegin();
    for (std::sregex_iterator it(name.cbegin(), name.cend(), *regex), end; it != end; ++it) {
      const std::smatch& match = *it;
      if (match.length(0) == 0) {
        continue;
      }
      const bool group = rule.verb == RuleVerb::strip && match.size() > 1 && match[1].matched;
      const auto cutFrom = group ? match[1].first : match[0].first;
      const auto cutTo = group ? match[1].second : match[0].second;
      out.append(last, cutFrom);
      if (rule.verb == RuleVerb::replace) {
        out += match.format(rule.replacement);
      }
      last = cutTo;
    }
    if (last == name.cbegin()) {
      return;
    }
    out.append(last, name.cend());
    name = std::move(out);
  } catch (const std::exception&) {
    // The name stays as it was.
  }
}

std::string hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

// MODULE+0xOFFSET for a frame in an image, @0xADDRESS for one outside every image. Where
// the offset means nothing, MODULE alone.
std::string unnamedFrame(const TalvenorReport& report, const TalvenorReport::Frame& frame,
                         bool withOffset) {
  if (frame.imageIndex && *frame.imageIndex >= 0 &&
      static_cast<std::uint64_t>(*frame.imageIndex) < report.images.size()) {
    const TalvenorReport::Image& image = report.images[static_cast<std::size_t>(*frame.imageIndex)];
    if (!withOffset) {
      return image.name();
    }
    const std::uint64_t offset = frame.offsetInImage.value_or(frame.address - image.baseAddress);
    return image.name() + "+" + hex(offset);
  }
  return "@" + hex(frame.address);
}

std::string normalisedName(const SignatureRules::Data& rules, std::string_view raw) {
  std::string name = signature_names::structural(cutUtf8(raw, kNameBytes));
  name.resize(cutUtf8(name, kMatchedNameBytes).size());
  for (const auto& rule : rules.normalisation) {
    normaliseBy(*rule, name);
  }
  name = std::string(trimmed(name));
  return name;
}

// Numbers and addresses in a message made the same: every 0x... becomes 0xN and every
// other run of digits that is not part of a word becomes N.
std::string withoutNumbers(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size();) {
    const char c = message[i];
    const bool wordBefore = i > 0 && (isAlphanumeric(message[i - 1]) || message[i - 1] == '_');
    if (c >= '0' && c <= '9' && !wordBefore) {
      std::size_t end = i + 1;
      if (c == '0' && end < message.size() && (message[end] == 'x' || message[end] == 'X')) {
        ++end;
        while (end < message.size() && std::isxdigit(static_cast<unsigned char>(message[end]))) {
          ++end;
        }
        out += "0xN";
      } else {
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') {
          ++end;
        }
        out += 'N';
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::uint64_t> registerValue(const TalvenorReport::Thread& thread,
                                           std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const auto found = thread.registers.find(name); found != thread.registers.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

// A fault (SIGSEGV or SIGBUS the kernel raised, or a bad access) at an address within
// reach of the crashed thread's stack pointer.
bool overflowedItsStack(const TalvenorReport& report, const TalvenorReport::Thread& crashed) {
  std::optional<std::uint64_t> address;
  if (report.process && report.process->signal) {
    const ReportSignal& signal = *report.process->signal;
    if (signal.number == kSIGSEGV || signal.number == kSIGBUS) {
      address = signal.address;
    }
  } else if (report.reason.exceptionName == "EXC_BAD_ACCESS") {
    address = registerValue(crashed, {"far"});
  }
  const auto stackPointer = registerValue(crashed, {"rsp", "sp"});
  if (!address || !stackPointer) {
    return false;
  }
  const std::uint64_t distance =
      *address > *stackPointer ? *address - *stackPointer : *stackPointer - *address;
  return distance <= kStackReach;
}

bool diedOfAbort(const TalvenorReport& report) {
  if (report.process && report.process->signal) {
    return report.process->signal->name == "SIGABRT";
  }
  return report.reason.signalName == "SIGABRT";
}

// What the frames alone do not tell: the stack running out, the C++ runtime's uncaught
// exception (its type), a failed assertion (its expression), or the C library's message
// when it aborts; absent for any other crash.
std::optional<std::string> failureKind(const TalvenorReport& report,
                                       const TalvenorReport::Thread& crashed) {
  if (overflowedItsStack(report, crashed)) {
    return std::string(kStackOverflow);
  }
  const auto headline = std::find_if(
      report.annotations.begin(), report.annotations.end(),
      [](const TalvenorReport::Annotation& annotation) { return !annotation.texts().empty(); });
  if (headline == report.annotations.end()) {
    return std::nullopt;
  }
  const std::vector<std::string> texts = headline->texts();
  std::string_view message = texts.front();
  message = message.substr(0, message.find('\n'));
  constexpr std::string_view kTerminated = "terminate called after throwing an instance of '";
  if (message.starts_with(kTerminated) && message.ends_with('\'') &&
      message.size() > kTerminated.size() + 1) {
    return "uncaught " +
           std::string(message.substr(kTerminated.size(), message.size() - kTerminated.size() - 1));
  }
  // glibc: "PROGRAM: FILE:LINE: FUNCTION: Assertion `EXPRESSION' failed."
  constexpr std::string_view kAssertion = "Assertion `";
  const std::size_t assertion = message.find(kAssertion);
  const std::size_t failed = message.rfind("' failed");
  if (assertion != std::string_view::npos && failed != std::string_view::npos &&
      failed > assertion + kAssertion.size()) {
    const std::size_t start = assertion + kAssertion.size();
    return "assert: " + std::string(message.substr(start, failed - start));
  }
  if (diedOfAbort(report)) {
    return "abort: " + withoutNumbers(message);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> absoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto [inFolder, inPath] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return inFolder == folder.end() || (std::next(inFolder) == folder.end() && inFolder->empty());
}

// The rules that ship with the tool: in a build tree, the source tree's; beside an
// installed program, its tree's (which may have been installed under another prefix, or
// moved); else where installing puts them.
std::filesystem::path shippedRulesFile() {
  const auto running = currentExecutablePath();
  std::error_code error;
  const std::filesystem::path tree = std::filesystem::weakly_canonical(TALVENOR_BUILD_TREE, error);
  if (running && !tree.empty() && isWithin(*running, tree)) {
    return TALVENOR_SIGNATURE_RULES_SOURCE;
  }
  if (running) {
    std::filesystem::path folder = running->parent_path();
    for (int up = 0; up <= kFoldersUp && !folder.empty(); ++up) {
      const std::filesystem::path candidate =
          folder / TALVENOR_DATADIR_NAME / "talvenor" / kRulesName;
      if (std::filesystem::is_regular_file(candidate, error)) {
        return candidate;
      }
      if (folder == folder.root_path()) {
        break;
      }
      folder = folder.parent_path();
    }
  }
  return TALVENOR_SIGNATURE_RULES_INSTALLED;
}

// The user's own rules, $XDG_CONFIG_HOME/talvenor/signature-rules or else
// ~/.config/talvenor/signature-rules. A program whose environment is not its own user's
// (set-user-id, or with capabilities it did not inherit) takes none from it.
std::optional<std::filesystem::path> userRulesFile() {
  if (::getauxval(AT_SECURE) != 0) {
    return std::nullopt;
  }
  if (const auto config = absoluteEnvironment("XDG_CONFIG_HOME")) {
    return *config / "talvenor" / kRulesName;
  }
  if (const auto home = absoluteEnvironment("HOME")) {
    return *home / ".config" / "talvenor" / kRulesName;
  }
  return std::nullopt;
}

}  // namespace

SignatureRules::SignatureRules() : data(std::make_shared<const Data>()) {}

SignatureRules SignatureRules::installed() {
  // Where the program lies does not change while it runs; what the file says may.
  static const std::filesystem::path shipped = shippedRulesFile();
  std::vector<std::filesystem::path> files = {shipped};
  if (auto user = userRulesFile()) {
    files.push_back(std::move(*user));
  }
  return fromFiles(files);
}

SignatureRules SignatureRules::fromFiles(const std::vector<std::filesystem::path>& files) {
  auto parsed = std::make_shared<Data>();
  for (const std::filesystem::path& file : files) {
    const auto text = files::readFile(file, kRulesFileBytes);
    if (text) {
      addRules(*parsed, text.value());
    }
  }
  SignatureRules rules;
  rules.data = std::move(parsed);
  return rules;
}

std::uint64_t SignatureRules::digest() const {
  return data->digest;
}

SignatureRules SignatureRules::fromText(const std::string& text) {
  auto parsed = std::make_shared<Data>();
  addRules(*parsed, text);
  SignatureRules rules;
  rules.data = std::move(parsed);
  return rules;
}

namespace {

// The signature, with a step for every frame or, without `everyStep`, only for the frames
// up to the last one it joins.
CrashSignature make(const TalvenorReport& report, const SignatureRules& rules, bool everyStep) {
  CrashSignature signature;
  const auto crashed =
      std::find_if(report.threads.begin(), report.threads.end(),
                   [](const TalvenorReport::Thread& thread) { return thread.isCrashed; });
  if (crashed == report.threads.end() || crashed->frames.empty()) {
    return signature;
  }
  const SignatureRules::Data& data = *rules.data;
  const std::optional<std::string> kind = failureKind(report, *crashed);
  // Where the stack ran out is whichever instruction of the overflowing function grew it
  // past the end, which depends on where the stack started: the first frame of an
  // overflow is named by its function or, lacking one, by its image alone.
  const bool overflow = kind == kStackOverflow;
  std::vector<std::size_t> parts;  // the steps the signature joins
  for (std::size_t f = 0;
       f < crashed->frames.size() && (everyStep || parts.size() < kSignatureFrames); ++f) {
    const TalvenorReport::Frame& frame = crashed->frames[f];
    const std::size_t symbols = std::max<std::size_t>(frame.symbols.size(), 1);
    for (std::size_t s = 0; s < symbols; ++s) {
      SignatureStep& step = signature.steps.emplace_back();
      step.frame = f;
      step.symbol = s;
      if (s < frame.symbols.size() && !frame.symbols[s].name.empty()) {
        step.name = normalisedName(data, frame.symbols[s].name);
      }
      if (step.name.empty()) {
        step.name = unnamedFrame(report, frame, !overflow || f != 0);
      }
      if (parts.size() >= kSignatureFrames) {
        step.action = SignatureStep::Action::beyond;
        continue;
      }
      const SignatureRules::Rule* rule = nullptr;
      if (firstMatch(data.keeps, step.name) != nullptr) {
        step.action = SignatureStep::Action::kept;
      } else if ((rule = firstMatch(data.skips, step.name)) != nullptr) {
        step.action = SignatureStep::Action::skipped;
      } else if (!signature.firstKept && (rule = firstMatch(data.prefixes, step.name)) != nullptr) {
        step.action = SignatureStep::Action::prefix;
      }
      if (rule != nullptr) {
        step.rule = rule->line;
      }
      if (step.action == SignatureStep::Action::skipped) {
        continue;
      }
      if (step.action == SignatureStep::Action::kept && !signature.firstKept) {
        signature.firstKept = step;
      }
      parts.push_back(signature.steps.size() - 1);
    }
  }
  std::string text;
  if (kind) {
    text = std::string(cutUtf8(*kind, kComponentBytes));
  }
  for (const std::size_t part : parts) {
    if (!text.empty()) {
      text += " | ";
    }
    text += signature.steps[part].name;
    if (text.size() >= kSignatureBytes) {
      break;
    }
  }
  signature.text = std::string(cutUtf8(text, kSignatureBytes));
  return signature;
}

}  // namespace

CrashSignature crashSignature(const TalvenorReport& report, const SignatureRules& rules) {
  return make(report, rules, true);
}

std::string crashSignatureText(const TalvenorReport& report, const SignatureRules& rules) {
  return make(report, rules, false).text;
}

}  // namespace talvenor
