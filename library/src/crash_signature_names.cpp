#include "crash_signature_names.h"

#include <array>

namespace talvenor::signature_names {
namespace {

constexpr std::string_view kAnonymousNamespace = "(anonymous namespace)";
constexpr std::string_view kInlinedLambda = "<lambda>";
constexpr std::string_view kOperator = "operator";
// The characters an operator's symbol is made of: operator<<=, operator->*, operator[].
constexpr std::string_view kOperatorSymbols = "+-*/%^&|~!=<>,[]";
// The words after a function's argument list that qualify it.
constexpr std::array<std::string_view, 6> kQualifiers = {"const",    "volatile", "restrict",
                                                         "noexcept", "&&",       "&"};

bool isIdentifier(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

bool isOpener(char c) {
  return c == '(' || c == '<' || c == '[' || c == '{';
}
bool isCloser(char c) {
  return c == ')' || c == '>' || c == ']' || c == '}';
}

// True when `word` stands at `at` as a whole word.
bool wordAt(std::string_view text, std::size_t at, std::string_view word) {
  return text.substr(at).starts_with(word) && (at == 0 || !isIdentifier(text[at - 1])) &&
         (at + word.size() == text.size() || !isIdentifier(text[at + word.size()]));
}

// True when the bracket at `at` is part of an operator's name ("operator<", "operator()")
// or of an arrow, not a bracket.
bool bracketIsSymbol(std::string_view text, std::size_t at) {
  if (text[at] == '>' && at > 0 && text[at - 1] == '-') {
    return true;
  }
  std::size_t start = at;
  while (start > 0 && kOperatorSymbols.find(text[start - 1]) != std::string_view::npos &&
         at - start < 3) {
    --start;
  }
  while (start > 0 && text[start - 1] == ' ') {
    --start;
  }
  return start >= kOperator.size() &&
         text.substr(start - kOperator.size(), kOperator.size()) == kOperator &&
         (start == kOperator.size() || !isIdentifier(text[start - kOperator.size() - 1]));
}

// The position just past the bracket that closes the one at `open`, or npos when it is
// never closed (text that is no demangled name).
std::size_t pastGroup(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '<' || c == '>' || c == '(' || c == ')') && i != open && bracketIsSymbol(text, i)) {
      continue;
    }
    if (isOpener(c)) {
      ++depth;
    } else if (isCloser(c) && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Copies the operator's name at `at` ("operator" and its symbol or words) to `out`, and
// returns the position after it.
std::size_t copyOperator(std::string_view text, std::size_t at, std::string& out) {
  out += kOperator;
  std::size_t i = at + kOperator.size();
  std::size_t words = i;
  while (words < text.size() && text[words] == ' ') {
    ++words;
  }
  if (text.substr(i).starts_with("()")) {
    out += "()";
    return i + 2;
  }
  if (i < text.size() && kOperatorSymbols.find(text[i]) != std::string_view::npos) {
    const std::size_t start = i;
    while (i < text.size() && i - start < 3 &&
           kOperatorSymbols.find(text[i]) != std::string_view::npos) {
      out += text[i++];
    }
    // "operator< <int>": the template's arguments follow a space.
    if (text.substr(i).starts_with(" <")) {
      out += ' ';
      ++i;
    }
    return i;
  }
  // A named operator: new, delete[], a conversion (operator unsigned long), a literal.
  if (words > i) {
    out += ' ';
    i = words;
  }
  while (i < text.size() && text[i] != '(') {
    out += text[i++];
  }
  return i;
}

// A Rust qualified path's inside, "alloc::vec::Vec<u8> as core::ops::drop::Drop": each
// side of "as" normalised on its own.
std::string qualifiedPath(std::string_view inside) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (isOpener(inside[i])) {
      ++depth;
    } else if (isCloser(inside[i]) && depth > 0) {
      --depth;
    } else if (depth == 0 && inside.substr(i).starts_with(" as ")) {
      return structural(inside.substr(0, i)) + " as " + structural(inside.substr(i + 4));
    }
  }
  return structural(inside);
}

}  // namespace

std::string structural(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (c == 'o' && wordAt(name, i, kOperator)) {
      i = copyOperator(name, i, out);
      continue;
    }
    const std::string_view rest = name.substr(i);
    if (c == '(' && rest.starts_with(kAnonymousNamespace)) {
      out += kAnonymousNamespace;
      i += kAnonymousNamespace.size();
      continue;
    }
    if (c == '<' && rest.starts_with(kInlinedLambda)) {
      out += "{lambda}";
      i += kInlinedLambda.size();
      continue;
    }
    if (isOpener(c)) {
      const std::size_t end = pastGroup(name, i);
      if (end == std::string_view::npos) {
        out += c;
        ++i;
        continue;
      }
      const std::string_view inside = name.substr(i + 1, end - i - 2);
      if (c == '<') {
        // A path that starts with one is Rust's <Type as Trait>; anywhere else it holds
        // template arguments.
        out += out.empty() || out.ends_with("::") ? "<" + qualifiedPath(inside) + ">" : "<T>";
      } else if (c == '{') {
        // {lambda(int)#1}, {unnamed type#2}: kind kept, arguments and number dropped;
        // anything else ({{closure}}) kept as it is.
        const std::size_t cut = inside.find_first_of("(#<");
        out += cut == std::string_view::npos ? std::string(name.substr(i, end - i))
                                             : "{" + std::string(inside.substr(0, cut)) + "}";
      }
      // An argument list, an ABI tag, a clone's [clone .cold], a hash in brackets: dropped.
      i = end;
      continue;
    }
    if (c == ' ') {
      std::size_t next = i;
      while (next < name.size() && name[next] == ' ') {
        ++next;
      }
      bool qualifier = false;
      for (const std::string_view word : kQualifiers) {
        if (name.substr(next).starts_with(word) &&
            (!isIdentifier(word.front()) || wordAt(name, next, word))) {
          next += word.size();
          qualifier = true;
          break;
        }
      }
      if (!qualifier && next < name.size() && !isOpener(name[next]) && !isCloser(name[next]) &&
          name[next] != '*' && name[next] != '&') {
        // A word after a space starts the name proper: what came before was a function
        // template's return type ("void f<int>(int)") or a thunk's description.
        out.clear();
      }
      i = next;
      continue;
    }
    out += c;
    ++i;
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out.empty() ? std::string(name) : out;
}

}  // namespace talvenor::signature_names
