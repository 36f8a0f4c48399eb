#include "talvenor/inspection/cxx_exception_reader.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

#include "talvenor/inspection/thread_local_access.h"

namespace talvenor::CxxExceptionReader {
namespace {

// The runtime's exception header (__cxa_exception, and __cxa_dependent_exception with the
// same layout), which lies right before the thrown object.
namespace header {
inline constexpr std::uint64_t kSize = 112;
inline constexpr std::uint64_t kType = 0;             // std::type_info*
inline constexpr std::uint64_t kPrimary = 0;          // of a dependent header: the thrown object
inline constexpr std::uint64_t kExceptionClass = 80;  // unwindHeader.exception_class
inline constexpr std::uint64_t kRuntimeClass = 0x474E5543432B2B00;    // "GNUCC++\0"
inline constexpr std::uint64_t kDependentClass = 0x474E5543432B2B01;  // "GNUCC++\x01"
}  // namespace header

// std::type_info and the runtime's classes derived from it that describe class bases.
namespace typeinfo {
inline constexpr std::uint64_t kName = 8;
inline constexpr std::uint64_t kSingleBase = 16;  // __si_class_type_info::__base_type
inline constexpr std::uint64_t kBaseCount = 20;   // __vmi_class_type_info::__base_count
inline constexpr std::uint64_t kBases = 24;       // __base_info: the base's type_info, then
inline constexpr std::uint64_t kBaseSize = 16;    // its offset (shifted 8) and flags
inline constexpr std::uint64_t kVirtualFlag = 1;
// A vtable's address point follows the pointer to its class's type_info.
inline constexpr std::uint64_t kVtableTypeInfo = 8;
inline constexpr std::string_view kSingleClass = "N10__cxxabiv120__si_class_type_infoE";
inline constexpr std::string_view kMultipleClass = "N10__cxxabiv121__vmi_class_type_infoE";
}  // namespace typeinfo

// std::runtime_error and std::logic_error keep their message in a reference-counted
// string, a pointer to its characters, right after their vtable pointer.
inline constexpr std::array<std::string_view, 2> kMessageClasses = {"St13runtime_error",
                                                                    "St11logic_error"};
inline constexpr std::uint64_t kMessage = 8;

inline constexpr std::ptrdiff_t kNameMax = 1024;
inline constexpr std::ptrdiff_t kTextMax = 4096;
// How far and how much of a class hierarchy is searched for a class that has a message.
inline constexpr int kDepthMax = 16;
inline constexpr int kVisitsMax = 64;
inline constexpr std::uint32_t kBasesMax = 16;
// The most code of the function that returns the globals' address that is decoded.
inline constexpr std::ptrdiff_t kCodeSize = 64;

inline constexpr std::array<std::string_view, 6> kTerminateFunctions = {
    "std::terminate",       "std::__terminate",       "__cxxabiv1::__terminate",
    "__cxa_call_terminate", "__clang_call_terminate", "__gnu_cxx::__verbose_terminate_handler"};
inline constexpr std::array<std::string_view, 1> kPersonalityRoutines = {"__gxx_personality_v0"};
inline constexpr std::array<std::string_view, 1> kAbort = {"abort"};

// The value of type T at `offset` from `address`, absent past the top of the address space.
template <typename T>
std::optional<T> valueAt(const TaskMemory& memory, std::uint64_t address, std::uint64_t offset) {
  if (address > std::numeric_limits<std::uint64_t>::max() - offset) {
    return std::nullopt;
  }
  return memory.read<T>(address + offset);
}

std::optional<std::uint64_t> wordAt(const TaskMemory& memory, std::uint64_t address,
                                    std::uint64_t offset) {
  return valueAt<std::uint64_t>(memory, address, offset);
}

// The name of the type_info at `typeInfo` when it reads as a mangled type name (letters,
// digits and underscores, at most 1024 of them), without the mark of a type of internal
// linkage ('*').
std::optional<std::string> typeName(const TaskMemory& memory, std::uint64_t typeInfo) {
  const auto pointer = wordAt(memory, typeInfo, typeinfo::kName);
  if (!pointer) {
    return std::nullopt;
  }
  auto name = memory.readCString(*pointer, kNameMax + 2);
  if (name && name->starts_with('*')) {
    name->erase(0, 1);
  }
  const auto isNameCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!name || name->empty() || name->size() > static_cast<std::size_t>(kNameMax) ||
      !std::all_of(name->begin(), name->end(), isNameCharacter)) {
    return std::nullopt;
  }
  return name;
}

// The name as a type ("St13runtime_error" is "std::runtime_error", "i" is "int"), absent
// for a name that is no mangled type.
std::optional<std::string> demangled(const std::string& name) {
  int status = -1;
  const std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !text) {
    return std::nullopt;
  }
  return std::string(text.get());
}

enum class Bases { kNone, kSingle, kMultiple };

// Which bases a class's type_info describes, by the class of the type_info itself: the
// type_info its vtable points at.
Bases basesOf(const TaskMemory& memory, std::uint64_t typeInfo) {
  const auto vtable = memory.read<std::uint64_t>(typeInfo);
  if (!vtable || *vtable < typeinfo::kVtableTypeInfo) {
    return Bases::kNone;
  }
  const auto classInfo = memory.read<std::uint64_t>(*vtable - typeinfo::kVtableTypeInfo);
  const auto className = classInfo ? typeName(memory, *classInfo) : std::nullopt;
  if (className == typeinfo::kSingleClass) {
    return Bases::kSingle;
  }
  if (className == typeinfo::kMultipleClass) {
    return Bases::kMultiple;
  }
  return Bases::kNone;
}

// Searches the class of the object at `object` and its bases, depth first, for a class
// that keeps a message; its subobject's address, or absent.
class MessageSearch {
 public:
  explicit MessageSearch(const TaskMemory& memory) : memory_(memory) {}

  std::optional<std::uint64_t> find(std::uint64_t typeInfo, std::uint64_t object, int depth) {
    if (++visits_ > kVisitsMax || depth > kDepthMax) {
      return std::nullopt;
    }
    const auto name = typeName(memory_, typeInfo);
    if (!name) {
      return std::nullopt;
    }
    if (std::find(kMessageClasses.begin(), kMessageClasses.end(), *name) != kMessageClasses.end()) {
      return object;
    }
    switch (basesOf(memory_, typeInfo)) {
      case Bases::kNone:
        return std::nullopt;
      case Bases::kSingle: {
        // A single base lies at the start of the object.
        const auto base = wordAt(memory_, typeInfo, typeinfo::kSingleBase);
        return base ? find(*base, object, depth + 1) : std::nullopt;
      }
      case Bases::kMultiple:
        break;
    }
    const auto count = valueAt<std::uint32_t>(memory_, typeInfo, typeinfo::kBaseCount);
    if (!count) {
      return std::nullopt;
    }
    const std::uint32_t bases = std::min(*count, kBasesMax);
    for (std::uint32_t i = 0; i < bases; ++i) {
      const std::uint64_t entry = typeinfo::kBases + i * typeinfo::kBaseSize;
      const auto base = wordAt(memory_, typeInfo, entry);
      const auto offsetFlags = wordAt(memory_, typeInfo, entry + 8);
      if (!base || !offsetFlags) {
        return std::nullopt;
      }
      const auto subobject = baseAddress(object, *offsetFlags);
      if (!subobject) {
        continue;
      }
      if (auto found = find(*base, *subobject, depth + 1)) {
        return found;
      }
    }
    return std::nullopt;
  }

 private:
  // Where a base lies: at its offset from the object, or, for a virtual base, at the
  // offset the object's vtable keeps at that (negative) offset from its address point.
  std::optional<std::uint64_t> baseAddress(std::uint64_t object, std::uint64_t offsetFlags) const {
    const auto offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(offsetFlags) >> 8);
    if ((offsetFlags & typeinfo::kVirtualFlag) == 0) {
      return object + offset;  // modulo 2^64, as the offset may be negative
    }
    const auto vtable = memory_.read<std::uint64_t>(object);
    if (!vtable) {
      return std::nullopt;
    }
    const auto virtualOffset = memory_.read<std::uint64_t>(*vtable + offset);
    if (!virtualOffset) {
      return std::nullopt;
    }
    return object + *virtualOffset;
  }

  const TaskMemory& memory_;
  int visits_ = 0;
};

// The header's exception class, when it is the runtime's and not a foreign exception's.
std::optional<std::uint64_t> runtimeClassOf(const TaskMemory& memory, std::uint64_t header) {
  const auto exceptionClass = wordAt(memory, header, header::kExceptionClass);
  if (exceptionClass != header::kRuntimeClass && exceptionClass != header::kDependentClass) {
    return std::nullopt;
  }
  return exceptionClass;
}

}  // namespace

std::vector<std::size_t> terminatingFrames(const std::vector<TalvenorReport::Frame>& frames) {
  const auto named = [](const TalvenorReport::Frame& frame, const auto& names) {
    return std::any_of(frame.symbols.begin(), frame.symbols.end(), [&](const auto& symbol) {
      const std::string_view function =
          std::string_view(symbol.name).substr(0, std::string_view(symbol.name).find('('));
      return std::find(names.begin(), names.end(), function) != names.end();
    });
  };
  std::vector<std::size_t> found;
  bool belowAbort = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (named(frames[i], kTerminateFunctions) ||
        (belowAbort && named(frames[i], kPersonalityRoutines))) {
      found.push_back(i);
    }
    belowAbort = belowAbort || named(frames[i], kAbort);
  }
  return found;
}

std::optional<Exception> read(const TaskMemory& memory, std::uint64_t globals) {
  // The globals start with the handled list's head (caughtExceptions).
  std::optional<std::uint64_t> header = memory.read<std::uint64_t>(globals);
  if (!header || *header == 0) {
    return std::nullopt;
  }
  const auto exceptionClass = runtimeClassOf(memory, *header);
  if (!exceptionClass) {
    return std::nullopt;
  }
  std::uint64_t object = 0;
  if (*exceptionClass == header::kDependentClass) {
    // A rethrown exception_ptr: its header leads to the thrown object, and that one's.
    const auto primary = wordAt(memory, *header, header::kPrimary);
    if (!primary || *primary < header::kSize ||
        runtimeClassOf(memory, *primary - header::kSize) != header::kRuntimeClass) {
      return std::nullopt;
    }
    object = *primary;
    header = *primary - header::kSize;
  } else if (*header > std::numeric_limits<std::uint64_t>::max() - header::kSize) {
    return std::nullopt;
  } else {
    object = *header + header::kSize;
  }

  const auto typeInfo = wordAt(memory, *header, header::kType);
  const auto name = typeInfo ? typeName(memory, *typeInfo) : std::nullopt;
  auto type = name ? demangled(*name) : std::nullopt;
  if (!type) {
    return std::nullopt;
  }
  Exception exception{std::move(*type), std::nullopt};
  MessageSearch search(memory);
  if (const auto holder = search.find(*typeInfo, object, 0)) {
    const auto text = wordAt(memory, *holder, kMessage);
    if (text) {
      exception.what = memory.readCString(*text, kTextMax);
    }
  }
  return exception;
}

std::optional<CrashAnnotations::Annotation> annotation(const ElfImage& runtime,
                                                       std::string_view named,
                                                       std::uint64_t threadPointer) {
  const auto function = runtime.symbolAddress("__cxa_get_globals");
  if (!function) {
    return std::nullopt;
  }
  const TaskMemory& memory = runtime.memory();
  // A function near the end of its mapping has less code after it.
  auto code = memory.read(*function, kCodeSize);
  if (!code) {
    code = memory.read(*function, kCodeSize / 2);
  }
  const auto access = code ? ThreadLocalAccess::decode(*code, *function) : std::nullopt;
  const auto globals =
      access ? ThreadLocalAccess::resolve(memory, *access, threadPointer) : std::nullopt;
  const auto exception = globals ? read(memory, *globals) : std::nullopt;
  if (!exception) {
    return std::nullopt;
  }
  CrashAnnotations::Annotation result;
  result.image = std::string(named);
  result.message = "terminate called after throwing an instance of '" + exception->type + "'";
  if (exception->what && !exception->what->empty()) {
    result.message2 = "what(): " + *exception->what;
  }
  return result;
}

}  // namespace talvenor::CxxExceptionReader
