/*
 * Formats a thread's register map as aligned hexadecimal text. registersText recognises the
 * machine by a marker key, then splits the map into the registers on that machine's list and all
 * the others. appendLines formats the two groups one after the other, each with its own column
 * width.
 */
#include "register_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "talvenor/foundation/terminal_text.h"

namespace talvenor::cli {
namespace {

using Named = std::vector<std::pair<std::string, std::uint64_t>>;

constexpr std::size_t kPerLine = 3;

// Built on first use and kept until the program ends, so registersText can hold a pointer to it.
const std::vector<std::string>& x86_64Order() {
  static const std::vector<std::string> order{
      "rip", "rsp", "rbp", "rax", "rbx", "rcx", "rdx", "rsi",    "rdi",     "r8",
      "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "eflags", "fs_base", "gs_base"};
  return order;
}

const std::vector<std::string>& aarch64Order() {
  static const std::vector<std::string> order = [] {
    std::vector<std::string> names;
    for (int index = 0; index <= 30; ++index) {
      names.push_back("x" + std::to_string(index));
    }
    names.insert(names.end(), {"sp", "pc", "pstate"});
    return names;
  }();
  return order;
}

// The characters of a name, which terminalText leaves as well-formed UTF-8.
std::size_t columns(const std::string& text) {
  // A UTF-8 continuation byte has the form 10xxxxxx; skipping those counts each character once.
  // "é" is two bytes and counts 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The names are shown escaped; their column is as wide as the widest of them.
void appendLines(std::string& out, const Named& registers) {
  std::size_t width = 0;
  for (const auto& [name, value] : registers) {
    width = std::max(width, columns(name));
  }
  for (std::size_t index = 0; index < registers.size(); ++index) {
    const auto& [name, value] = registers[index];
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
    // The width is the maximum over these same names, so the subtraction cannot wrap around.
    out += "  " + name + std::string(width - columns(name), ' ') + " " + text;
    // The second test ends a line that is not full: four registers break after indexes 2 and 3. An
    // empty group writes nothing.
    if (index % kPerLine == kPerLine - 1 || index + 1 == registers.size()) {
      out += "\n";
    }
  }
}

}  // namespace

std::string registersText(const std::map<std::string, std::uint64_t>& registers) {
  const std::vector<std::string>* order = nullptr;
  if (registers.count("rip") != 0) {
    order = &x86_64Order();
  } else if (registers.count("x0") != 0) {
    order = &aarch64Order();
  }
  Named own;
  Named others;
  if (order != nullptr) {
    // Walking the list instead of the map gives the listed order; names the map lacks are skipped.
    for (const std::string& name : *order) {
      if (const auto found = registers.find(name); found != registers.end()) {
        own.emplace_back(name, found->second);
      }
    }
  }
  // With no known machine, every register lands here, in the map's key order. Names are compared
  // raw and escaped only afterwards.
  for (const auto& [name, value] : registers) {
    if (order == nullptr || std::find(order->begin(), order->end(), name) == order->end()) {
      others.emplace_back(terminalText(name), value);
    }
  }
  std::string out;
  appendLines(out, own);
  appendLines(out, others);
  return out;
}

}  // namespace talvenor::cli
