#include "line_table_forms.h"

#include <llvm/BinaryFormat/Dwarf.h>

#include <vector>

namespace talvenor::symbolication::detail {
namespace {

// Reads the section from an offset; once a read runs past the end every later one fails
// too, and ok() says so.
class Reader {
 public:
  Reader(std::string_view bytes, std::uint64_t offset, bool littleEndian)
      : bytes_(bytes), offset_(offset), littleEndian_(littleEndian), ok_(offset <= bytes.size()) {}

  bool ok() const { return ok_; }

  std::uint64_t fixed(unsigned size) {
    if (!ok_ || bytes_.size() - offset_ < size) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      const auto byte =
          static_cast<unsigned char>(bytes_[offset_ + (littleEndian_ ? i : size - 1 - i)]);
      value |= std::uint64_t{byte} << (8 * i);
    }
    offset_ += size;
    return value;
  }

  std::uint64_t uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; ok_; shift += 7) {
      const std::uint64_t byte = fixed(1);
      if (shift < 64) {
        value |= (byte & 0x7F) << shift;
      }
      if ((byte & 0x80) == 0) {
        break;
      }
    }
    return value;
  }

  void skip(std::uint64_t size) {
    if (!ok_ || bytes_.size() - offset_ < size) {
      ok_ = false;
      return;
    }
    offset_ += size;
  }

  void skipString() {
    while (ok_ && fixed(1) != 0) {
    }
  }

 private:
  std::string_view bytes_;
  std::uint64_t offset_;
  bool littleEndian_;
  bool ok_;
};

// Skips an entry's value of the form; false for a form a line table does not use.
bool skipValue(Reader& reader, std::uint64_t form, unsigned offsetSize) {
  using namespace llvm::dwarf;
  switch (form) {
    case DW_FORM_string:
      reader.skipString();
      return true;
    case DW_FORM_data1:
    case DW_FORM_strx1:
      reader.skip(1);
      return true;
    case DW_FORM_data2:
    case DW_FORM_strx2:
      reader.skip(2);
      return true;
    case DW_FORM_strx3:
      reader.skip(3);
      return true;
    case DW_FORM_data4:
    case DW_FORM_strx4:
      reader.skip(4);
      return true;
    case DW_FORM_data8:
      reader.skip(8);
      return true;
    case DW_FORM_data16:
      reader.skip(16);
      return true;
    case DW_FORM_udata:
    case DW_FORM_sdata:
    case DW_FORM_strx:
      reader.uleb();
      return true;
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_strp_sup:
    case DW_FORM_sec_offset:
      reader.skip(offsetSize);
      return true;
    case DW_FORM_block1:
      reader.skip(reader.fixed(1));
      return true;
    case DW_FORM_block2:
      reader.skip(reader.fixed(2));
      return true;
    case DW_FORM_block4:
      reader.skip(reader.fixed(4));
      return true;
    case DW_FORM_block:
      reader.skip(reader.uleb());
      return true;
    default:
      return false;
  }
}

// Reads an entry format (pairs of content type and form); false where a form is unknown.
bool readFormat(Reader& reader, std::vector<std::uint64_t>& forms, unsigned offsetSize) {
  forms.clear();
  const std::uint64_t count = reader.fixed(1);
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    reader.uleb();  // the content type: an unknown one is skipped by its form
    const std::uint64_t form = reader.uleb();
    Reader probe = reader;
    if (!skipValue(probe, form, offsetSize)) {
      return false;
    }
    forms.push_back(form);
  }
  return true;
}

}  // namespace

bool lineTableFormsKnown(std::string_view section, std::uint64_t offset, bool littleEndian) {
  Reader reader(section, offset, littleEndian);
  unsigned offsetSize = 4;
  if (reader.fixed(4) == 0xFFFFFFFF) {
    offsetSize = 8;
    reader.fixed(8);
  }
  if (reader.fixed(2) != 5) {
    return true;
  }
  reader.skip(2);           // address size, segment selector size
  reader.skip(offsetSize);  // header length
  reader.skip(5);           // instruction length, operations, is_stmt, line base, line range
  const std::uint64_t opcodeBase = reader.fixed(1);
  reader.skip(opcodeBase == 0 ? 0 : opcodeBase - 1);
  std::vector<std::uint64_t> forms;
  if (!readFormat(reader, forms, offsetSize)) {
    return false;
  }
  const std::uint64_t directories = reader.uleb();
  // Every form takes at least a byte, so the section's end comes before a count that
  // claims more entries than it holds.
  for (std::uint64_t i = 0; i < directories && !forms.empty() && reader.ok(); ++i) {
    for (const std::uint64_t form : forms) {
      skipValue(reader, form, offsetSize);
    }
  }
  return readFormat(reader, forms, offsetSize) || !reader.ok();
}

}  // namespace talvenor::symbolication::detail
