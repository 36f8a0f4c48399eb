#include "symbol_table.h"

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <tuple>

namespace talvenor::symbolication::detail {
namespace {

// Functions and data, and symbols without a type, which assembly code often leaves its
// functions; not sections or files. Defined in a section of the file: not undefined,
// absolute or common. Not the mapping symbols ($x, $d) some architectures mark code and
// data with.
template <typename Symbol>
bool names(const Symbol& symbol, llvm::StringRef name) {
  const std::uint8_t type = symbol.getType();
  return (type == llvm::ELF::STT_FUNC || type == llvm::ELF::STT_GNU_IFUNC ||
          type == llvm::ELF::STT_OBJECT || type == llvm::ELF::STT_NOTYPE) &&
         symbol.st_shndx != llvm::ELF::SHN_UNDEF &&
         (symbol.st_shndx < llvm::ELF::SHN_LORESERVE || symbol.st_shndx == llvm::ELF::SHN_XINDEX) &&
         !name.empty() && name.front() != '$';
}

// Read through the ELF file's own types: the generic symbol interface looks the section
// table up again for every symbol, which for a C library's ten thousand symbols costs
// milliseconds.
template <typename ELFT>
void read(const llvm::object::ELFFile<ELFT>& file, SymbolTable::Tables tables,
          std::vector<TableSymbol>& symbols) {
  auto sections = file.sections();
  if (!sections) {
    llvm::consumeError(sections.takeError());
    return;
  }
  // A table of only its null entry, as strip can leave one, holds nothing.
  const typename ELFT::Shdr* staticTable = nullptr;
  const typename ELFT::Shdr* dynamicTable = nullptr;
  for (const auto& section : *sections) {
    if (section.sh_type == llvm::ELF::SHT_SYMTAB && staticTable == nullptr &&
        section.sh_size > sizeof(typename ELFT::Sym)) {
      staticTable = &section;
    } else if (section.sh_type == llvm::ELF::SHT_DYNSYM && dynamicTable == nullptr) {
      dynamicTable = &section;
    }
  }
  const typename ELFT::Shdr* table =
      staticTable != nullptr || tables == SymbolTable::Tables::kStatic ? staticTable : dynamicTable;
  if (table == nullptr) {
    return;
  }
  auto entries = file.symbols(table);
  auto strings = file.getStringTableForSymtab(*table, *sections);
  if (!entries || !strings) {
    llvm::consumeError(entries.takeError());
    llvm::consumeError(strings.takeError());
    return;
  }
  // 32-bit ARM marks Thumb code by the lowest bit of a function's address.
  const bool thumb = file.getHeader().e_machine == llvm::ELF::EM_ARM;
  symbols.reserve(entries->size());
  for (const auto& entry : *entries) {
    auto name = entry.getName(*strings);
    if (!name) {
      llvm::consumeError(name.takeError());
      continue;
    }
    if (!names(entry, *name)) {
      continue;
    }
    std::uint64_t address = entry.st_value;
    if (thumb && entry.getType() == llvm::ELF::STT_FUNC) {
      address &= ~std::uint64_t{1};
    }
    symbols.push_back({address, entry.st_size, *name});
  }
}

void readAny(const llvm::object::ELFObjectFileBase& file, SymbolTable::Tables tables,
             std::vector<TableSymbol>& symbols) {
  using namespace llvm::object;
  if (const auto* elf = llvm::dyn_cast<ELF64LEObjectFile>(&file)) {
    return read(elf->getELFFile(), tables, symbols);
  }
  if (const auto* elf = llvm::dyn_cast<ELF64BEObjectFile>(&file)) {
    return read(elf->getELFFile(), tables, symbols);
  }
  if (const auto* elf = llvm::dyn_cast<ELF32LEObjectFile>(&file)) {
    return read(elf->getELFFile(), tables, symbols);
  }
  if (const auto* elf = llvm::dyn_cast<ELF32BEObjectFile>(&file)) {
    return read(elf->getELFFile(), tables, symbols);
  }
}

}  // namespace

SymbolTable::SymbolTable(const llvm::object::ELFObjectFileBase& file, Tables tables) {
  readAny(file, tables, symbols_);
  // Of the symbols at one address only the one with the largest size is kept, and of
  // several of that size the last in the table (a global symbol over its local alias).
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const TableSymbol& a, const TableSymbol& b) {
                     return std::tie(a.address, a.size) < std::tie(b.address, b.size);
                   });
  const auto kept = std::unique(
      symbols_.rbegin(), symbols_.rend(),
      [](const TableSymbol& a, const TableSymbol& b) { return a.address == b.address; });
  symbols_.erase(symbols_.begin(), kept.base());
}

const TableSymbol* SymbolTable::at(std::uint64_t address) const {
  auto above = std::upper_bound(
      symbols_.begin(), symbols_.end(), address,
      [](std::uint64_t wanted, const TableSymbol& symbol) { return wanted < symbol.address; });
  if (above == symbols_.begin()) {
    return nullptr;
  }
  const TableSymbol& below = *std::prev(above);
  if (below.size != 0 && address - below.address >= below.size) {
    return nullptr;
  }
  return &below;
}

}  // namespace talvenor::symbolication::detail
