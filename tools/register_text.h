#pragma once

// A thread's registers as the report's text shows them.

#include <cstdint>
#include <map>
#include <string>

namespace talvenor::cli {

// The registers, three to a line, each line starting with two spaces and ending with a
// line feed: "rip 0x0000000000401136  rsp 0x00007ffc9a5d0e30  ...". The machine's own
// registers come first, in the order its debuggers list them (x86_64: rip, rsp, rbp,
// rax, rbx, rcx, rdx, rsi, rdi, r8 to r15, eflags, fs_base, gs_base; aarch64: x0 to x30,
// sp, pc, pstate; told apart by "rip" and "x0"), then every other key in name order on
// lines of its own. Names go through terminalText.
std::string registersText(const std::map<std::string, std::uint64_t>& registers);

}  // namespace talvenor::cli
