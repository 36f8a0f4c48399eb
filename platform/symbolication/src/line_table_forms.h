#pragma once

// Part of the symbolizer that sees LLVM: C++17.

#include <cstdint>
#include <string_view>

namespace talvenor::symbolication::detail {

// Whether the line table header at `offset` of a .debug_line section uses only the forms
// a line table may use for its directory and file entries. LLVM's DWARF reader reads
// version 5 headers' entries by the forms the header names, and takes a form it does not
// know for one that cannot occur: in an optimised build, a jump through its table of
// cases to wherever the form's number leads. Headers of other versions name no forms.
// A header cut short counts as readable: the reader checks lengths itself.
bool lineTableFormsKnown(std::string_view section, std::uint64_t offset, bool littleEndian);

}  // namespace talvenor::symbolication::detail
