#include "talvenor/foundation/property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace talvenor {
namespace {

// Property-list dates count from 2001-01-01T00:00:00Z.
constexpr std::int64_t referenceDateUnixSeconds = 978307200;

// libplist materialises a binary list as a tree, so an object referenced many times is copied
// each time: a few hundred bytes of nested shared references would otherwise expand to billions
// of nodes.
constexpr std::uint64_t maximumValues = maximumPropertyListValues;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// libplist recurses once per nesting level while parsing and freeing, so a deeply nested file
// would exhaust the stack. This scan errs on the side of counting too deep or too many: every
// tag that opens an element counts as a value, comments and CDATA are skipped.
bool xmlWithinLimits(std::string_view text) {
  // No XML document holds a NUL character, and libplist's accessors assert that text has none.
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t depth = 0;
  std::uint64_t values = 0;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    std::string_view terminator;
    if (startsWith(rest, "<!--")) {
      terminator = "-->";
    } else if (startsWith(rest, "<![CDATA[")) {
      terminator = "]]>";
    } else if (startsWith(rest, "<?")) {
      terminator = "?>";
    } else if (startsWith(rest, "<!")) {
      terminator = ">";
    }
    if (!terminator.empty()) {
      const std::size_t end = text.find(terminator, at + 2);
      if (end == std::string_view::npos) {
        return false;
      }
      at = end + terminator.size();
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t nameEnd = at + (closing ? 2 : 1);
    const std::size_t nameStart = nameEnd;
    while (nameEnd < text.size() && std::isalpha(static_cast<unsigned char>(text[nameEnd]))) {
      ++nameEnd;
    }
    const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    const std::size_t end = text.find('>', nameEnd);
    if (end == std::string_view::npos) {
      return false;
    }
    const bool container = name == "array" || name == "dict";
    if (closing) {
      if (container && depth > 0) {
        --depth;
      }
    } else {
      if (++values > maximumValues) {
        return false;
      }
      if (container && text[end - 1] != '/' && ++depth > maximumPropertyListDepth) {
        return false;
      }
    }
    at = end + 1;
  }
  return true;
}

// A bounded look at a binary list's object graph: the offset table, the container objects and
// their references, and the text objects. It finds the nesting depth and the number of values
// libplist would make, refusing cycles and anything that lies outside the bytes.
class BinaryGraph {
 public:
  explicit BinaryGraph(std::string_view bytes) : bytes_(bytes) {}

  bool withinLimits() {
    if (bytes_.size() < 8 + trailerSize) {
      return false;
    }
    objectsEnd_ = bytes_.size() - trailerSize;
    offsetSize_ = byteAt(objectsEnd_ + 6);
    referenceSize_ = byteAt(objectsEnd_ + 7);
    objectCount_ = bigEndian(objectsEnd_ + 8, 8);
    const std::uint64_t top = bigEndian(objectsEnd_ + 16, 8);
    tableOffset_ = bigEndian(objectsEnd_ + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8 ||
        objectCount_ == 0 || objectCount_ > maximumValues || top >= objectCount_ ||
        tableOffset_ < 8 || tableOffset_ > objectsEnd_ ||
        (objectsEnd_ - tableOffset_) / offsetSize_ < objectCount_) {
      return false;
    }
    return measure(top);
  }

 private:
  static constexpr std::uint64_t trailerSize = 32;

  struct Container {
    std::uint64_t references = 0;  // offset of the first reference
    std::uint64_t count = 0;       // number of references (keys and values for a dictionary)
  };

  struct Frame {
    std::uint64_t object;
    Container container;
    std::uint64_t next = 0;
    std::uint32_t height = 0;
    std::uint64_t values = 1;
  };

  std::uint8_t byteAt(std::uint64_t offset) const {
    return static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset)]);
  }

  // The caller has checked that [offset, offset + size) lies within the bytes.
  std::uint64_t bigEndian(std::uint64_t offset, std::uint64_t size) const {
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
      value = (value << 8) | byteAt(offset + i);
    }
    return value;
  }

  // The references of a container object; a zero count for any other object; absent when the
  // object lies outside the bytes or is text holding a NUL character (libplist's accessors
  // assert that text has none).
  std::optional<Container> objectAt(std::uint64_t object) const {
    const std::uint64_t offset = bigEndian(tableOffset_ + object * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= objectsEnd_) {
      return std::nullopt;
    }
    const std::uint8_t marker = byteAt(offset);
    const unsigned kind = marker >> 4;
    const bool text = kind == 0x5 || kind == 0x6;  // ASCII, UTF-16
    const bool dictionary = kind == 0xD;
    if (!text && kind != 0xA && kind != 0xC && !dictionary) {
      return Container{};
    }
    std::uint64_t count = marker & 0x0F;
    std::uint64_t start = offset + 1;
    if (count == 0x0F) {
      if (start >= objectsEnd_ || (byteAt(start) & 0xF0) != 0x10 || (byteAt(start) & 0x0F) > 3) {
        return std::nullopt;
      }
      const std::uint64_t size = std::uint64_t{1} << (byteAt(start) & 0x0F);
      if (objectsEnd_ - start - 1 < size) {
        return std::nullopt;
      }
      count = bigEndian(start + 1, size);
      start += 1 + size;
    }
    if (text) {
      const std::uint64_t unit = kind == 0x5 ? 1 : 2;
      if ((objectsEnd_ - start) / unit < count) {
        return std::nullopt;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        if (bigEndian(start + i * unit, unit) == 0) {
          return std::nullopt;
        }
      }
      return Container{};
    }
    if (count > maximumValues) {
      return std::nullopt;
    }
    if (dictionary) {
      count *= 2;
    }
    if ((objectsEnd_ - start) / referenceSize_ < count) {
      return std::nullopt;
    }
    return Container{start, count};
  }

  // Depth-first over the graph, each object measured once: its height (nesting levels below
  // and including it) and the number of values it expands to.
  bool measure(std::uint64_t top) {
    const auto objects = static_cast<std::size_t>(objectCount_);
    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(objects, unseen);
    std::vector<std::uint32_t> height(objects, 0);
    std::vector<std::uint64_t> values(objects, 0);

    std::vector<Frame> stack;
    const auto enter = [&](std::uint64_t object) {
      const std::optional<Container> container = objectAt(object);
      if (!container) {
        return false;
      }
      state[static_cast<std::size_t>(object)] = open;
      stack.push_back(Frame{object, *container});
      // Only containers make a level; anything else leaves the stack at once.
      return container->references == 0 || stack.size() <= maximumPropertyListDepth;
    };
    if (!enter(top)) {
      return false;
    }
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.container.count) {
        const auto index = static_cast<std::size_t>(frame.object);
        state[index] = done;
        height[index] = frame.container.references == 0 ? 0 : frame.height + 1;
        values[index] = frame.values;
        stack.pop_back();
        if (!stack.empty()) {
          Frame& parent = stack.back();
          parent.height = std::max(parent.height, height[index]);
          parent.values += values[index];
          if (parent.values > maximumValues) {
            return false;
          }
        }
        continue;
      }
      const std::uint64_t child =
          bigEndian(frame.container.references + frame.next * referenceSize_, referenceSize_);
      ++frame.next;
      if (child >= objectCount_) {
        return false;
      }
      switch (state[static_cast<std::size_t>(child)]) {
        case open:
          return false;  // a cycle
        case done:
          // Reached before along a shorter path: its height still adds to this one.
          if (stack.size() + height[static_cast<std::size_t>(child)] > maximumPropertyListDepth) {
            return false;
          }
          frame.height = std::max(frame.height, height[static_cast<std::size_t>(child)]);
          frame.values += values[static_cast<std::size_t>(child)];
          if (frame.values > maximumValues) {
            return false;
          }
          break;
        default:
          if (!enter(child)) {
            return false;
          }
          break;
      }
    }
    return true;
  }

  std::string_view bytes_;
  std::uint64_t objectsEnd_ = 0;
  std::uint64_t offsetSize_ = 0;
  std::uint64_t referenceSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t tableOffset_ = 0;
};

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
};
using Malloced = std::unique_ptr<char, MallocFree>;

struct FileDescriptor {
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  const int fd;
};

std::optional<PropertyValue> convert(plist_t node, std::size_t depth);

std::optional<PropertyValue::Dictionary> convertDictionary(plist_t node, std::size_t depth) {
  PropertyValue::Dictionary dictionary;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  if (iterator == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<void, MallocFree> iteratorOwner(iterator);
  while (true) {
    char* rawKey = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, iterator, &rawKey, &item);
    const Malloced key(rawKey);
    if (item == nullptr) {
      break;
    }
    if (key == nullptr) {
      continue;
    }
    if (std::optional<PropertyValue> value = convert(item, depth + 1)) {
      dictionary.insert_or_assign(std::string(key.get()), std::move(*value));
    }
  }
  return dictionary;
}

// Values of a kind that has no place here (keyed-archive UIDs) are left out of their container.
std::optional<PropertyValue> convert(plist_t node, std::size_t depth) {
  if (depth > maximumPropertyListDepth) {
    return std::nullopt;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PropertyValue{value != 0};
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return PropertyValue{static_cast<std::int64_t>(value)};
      }
      return PropertyValue{value};
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PropertyValue{value};
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      const Malloced text(raw);
      return PropertyValue{std::string(text ? text.get() : "")};
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      return PropertyValue{PropertyValue::Date(
          std::chrono::seconds(std::int64_t{seconds} + referenceDateUnixSeconds) +
          std::chrono::microseconds(microseconds))};
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      const Malloced data(raw);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(data.get());
      return PropertyValue{data ? PropertyValue::Data(begin, begin + length)
                                : PropertyValue::Data{}};
    }
    case PLIST_ARRAY: {
      PropertyValue::Array array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i) {
        if (plist_t item = plist_array_get_item(node, i)) {
          if (std::optional<PropertyValue> value = convert(item, depth + 1)) {
            array.push_back(std::move(*value));
          }
        }
      }
      return PropertyValue{std::move(array)};
    }
    case PLIST_DICT: {
      std::optional<PropertyValue::Dictionary> dictionary = convertDictionary(node, depth);
      if (!dictionary) {
        return std::nullopt;
      }
      return PropertyValue{std::move(*dictionary)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> PropertyValue::text() const {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return *text;
  }
  return std::nullopt;
}

std::optional<std::string> textEntry(const InfoDictionary& dictionary, const std::string& key) {
  const auto entry = dictionary.find(key);
  if (entry == dictionary.end()) {
    return std::nullopt;
  }
  return entry->second.text();
}

std::optional<InfoDictionary> decodePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > maximumPropertyListBytes) {
    return std::nullopt;
  }
  const bool binary = startsWith(bytes, "bplist");
  if (binary ? !BinaryGraph(bytes).withinLimits() : !xmlWithinLimits(bytes)) {
    return std::nullopt;
  }
  plist_t raw = nullptr;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  if (binary) {
    plist_from_bin(bytes.data(), length, &raw);
  } else {
    plist_from_xml(bytes.data(), length, &raw);
  }
  const PlistNode root(raw);
  if (root == nullptr || plist_get_node_type(root.get()) != PLIST_DICT) {
    return std::nullopt;
  }
  return convertDictionary(root.get(), 1);
}

std::optional<InfoDictionary> readPropertyList(const std::filesystem::path& file) {
  // Non-blocking, so that a FIFO planted under the name cannot stall the reader.
  const FileDescriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat status {};
  if (descriptor.fd < 0 || ::fstat(descriptor.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size < 0 ||
      static_cast<std::uintmax_t>(status.st_size) > maximumPropertyListBytes) {
    return std::nullopt;
  }
  // One byte more than the file holds, to notice a file that grows while it is read.
  std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(descriptor.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled == bytes.size()) {
    return std::nullopt;
  }
  bytes.resize(filled);
  return decodePropertyList(bytes);
}

}  // namespace talvenor
