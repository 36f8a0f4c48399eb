/*
 * Builds full function names from DWARF entries and finds where the range around an address
 * starts. A linkage name is demangled and used as it is; without one, nameOf() asks scopeOf() for
 * the prefix of the enclosing scopes, and scopeOf() calls itself for outer scopes and nameOf() for
 * an enclosing function. Both store results in maps, whose references survive the insertions made
 * deeper in the recursion. The depth passed between them bounds that recursion on damaged input.
 */
#include "dwarf_functions.h"

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/Support/Error.h>

namespace talvenor::symbolication::detail {
namespace {

// References and nesting come from the file: a damaged one could lead round in a circle.
constexpr int kMaxDepth = 32;

bool isUnitTag(llvm::dwarf::Tag tag) {
  return tag == llvm::dwarf::DW_TAG_compile_unit || tag == llvm::dwarf::DW_TAG_partial_unit ||
         tag == llvm::dwarf::DW_TAG_type_unit || tag == llvm::dwarf::DW_TAG_skeleton_unit;
}

bool isTypeTag(llvm::dwarf::Tag tag) {
  return tag == llvm::dwarf::DW_TAG_class_type || tag == llvm::dwarf::DW_TAG_structure_type ||
         tag == llvm::dwarf::DW_TAG_union_type || tag == llvm::dwarf::DW_TAG_interface_type ||
         tag == llvm::dwarf::DW_TAG_enumeration_type;
}

// Entries that give the names inside them a prefix; lexical blocks and the like do not.
bool isScopeTag(llvm::dwarf::Tag tag) {
  return isUnitTag(tag) || isTypeTag(tag) || tag == llvm::dwarf::DW_TAG_namespace ||
         tag == llvm::dwarf::DW_TAG_subprogram;
}

// A type without a name: a lambda's closure (it has an operator()), or another.
std::string unnamedType(const llvm::DWARFDie& type) {
  for (const llvm::DWARFDie& member : type.children()) {
    if (member.getTag() == llvm::dwarf::DW_TAG_subprogram) {
      const char* name = member.getShortName();
      if (name != nullptr && llvm::StringRef(name) == "operator()") {
        return "<lambda>";
      }
    }
  }
  return "<unnamed>";
}

}  // namespace

const std::string& DwarfFunctions::nameOf(const llvm::DWARFDie& function) {
  return nameOf(function, 0);
}

const std::string& DwarfFunctions::nameOf(const llvm::DWARFDie& function, int depth) {
  // The unit is part of the key because split units have sections of their own, where the same
  // offset can name another entry.
  const Key key{function.getDwarfUnit(), function.getOffset()};
  if (auto found = names_.find(key); found != names_.end()) {
    return found->second;
  }
  std::string name;
  if (const char* linkageName = function.getLinkageName()) {
    name = demangler_(linkageName);
  } else if (const char* shortName = function.getShortName()) {
    // The entry that declares the function, where its scopes enclose it.
    llvm::DWARFDie declaration = function;
    // For example, an inlined instance leads to its abstract origin, and that by
    // DW_AT_specification to the declaration inside the class. A member defined outside its class
    // has the unit as parent, so its own parent would give no prefix.
    for (int step = 0; step < kMaxDepth; ++step) {
      llvm::DWARFDie next =
          declaration.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin);
      if (!next.isValid()) {
        next = declaration.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
      }
      if (!next.isValid()) {
        break;
      }
      declaration = next;
    }
    const std::string& scope = scopeOf(declaration.getParent(), depth + 1);
    name = scope.empty() ? std::string(shortName) : scope + "::" + shortName;
  }
  // If references run in a circle, a deeper call may have stored this key already; emplace then
  // keeps that name and returns it.
  return names_.emplace(key, std::move(name)).first->second;
}

const std::string& DwarfFunctions::scopeOf(const llvm::DWARFDie& entry, int depth) {
  static const std::string kNone;
  llvm::DWARFDie scope = entry;
  while (scope.isValid() && !isScopeTag(scope.getTag())) {
    scope = scope.getParent();
  }
  // Called from nameOf() at depth 1, nested namespaces and types are named down to depth 32; at 33
  // the prefix ends, so a longer name loses its outermost scopes.
  if (!scope.isValid() || isUnitTag(scope.getTag()) || depth > kMaxDepth) {
    return kNone;
  }
  const Key key{scope.getDwarfUnit(), scope.getOffset()};
  if (auto found = scopes_.find(key); found != scopes_.end()) {
    return found->second;
  }

  std::string name;
  if (scope.getTag() == llvm::dwarf::DW_TAG_subprogram) {
    name = nameOf(scope, depth + 1);  // a function's local class
  } else {
    // A type defined apart from its declaration is nested where it is declared.
    llvm::DWARFDie declaration =
        scope.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
    if (!declaration.isValid()) {
      declaration = scope;
    }
    const char* ownName = scope.getShortName();
    std::string own = ownName != nullptr                                ? std::string(ownName)
                      : scope.getTag() == llvm::dwarf::DW_TAG_namespace ? "(anonymous namespace)"
                                                                        : unnamedType(scope);
    const std::string& outer = scopeOf(declaration.getParent(), depth + 1);
    name = outer.empty() ? std::move(own) : outer + "::" + own;
  }
  return scopes_.emplace(key, std::move(name)).first->second;
}

std::optional<std::uint64_t> DwarfFunctions::startOf(const llvm::DWARFDie& function,
                                                     std::uint64_t address) {
  auto ranges = function.getAddressRanges();
  if (!ranges) {
    // An llvm::Expected's error has to be consumed, or LLVM builds with error checking abort when
    // it is destroyed.
    llvm::consumeError(ranges.takeError());
    return std::nullopt;
  }
  for (const llvm::DWARFAddressRange& range : *ranges) {
    // HighPC is exclusive. With ranges 0x1000-0x1040 and 0x2000-0x2010, address 0x2004 gives
    // 0x2000, and 0x2010 gives nothing.
    if (range.LowPC <= address && address < range.HighPC) {
      return range.LowPC;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::symbolication::detail
