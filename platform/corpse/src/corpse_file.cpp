/*
 * Loads a saved crashed process from JSON and presents it through the CrashedProcess interface.
 * Both load functions end in parse, which has a DocumentReader check the whole document into a
 * plain Corpse before assemble builds anything from it. Assemble maps image files found under the
 * sysroot, lays the recorded memory over them, adds the threads and hands the lot to a
 * CorpseProcess. Expected faults travel as absent values plus one recorded message, and exceptions
 * become a LoadError at the outer edge. Paths of the crashed process reach the local disk by way
 * of underSysroot.
 */
#include "talvenor/corpse/corpse_file.h"

#include <simdjson.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base64.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"
#include "talvenor/symbolication/symbolizer.h"

namespace talvenor::corpse {
namespace {

namespace fs = std::filesystem;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Image files mapped into one task may take this much memory together (2 GiB); images
// past it are left unmapped rather than exhausting memory.
constexpr std::uint64_t kMaxMappedBytes = std::uint64_t{2} << 30;

using SymbolTable = std::map<std::uint64_t, std::vector<SymbolicatedFrame>>;

// What the document says, checked.
struct Corpse {
  // As written in the document; assemble resolves it against the corpse file's folder.
  std::optional<std::string> sysroot;
  CrashReason reason;
  std::vector<BinaryImageInfo> images;
  // Start address and contents of each region, in document order. The reader has checked that none
  // runs past the end of the address space.
  std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> memory;
  std::vector<mach::SnapshotTask::Thread> threads;
  // Absent and empty differ: an empty table still answers for all addresses, with empty lists, and
  // keeps the symbolizer from being used.
  std::optional<SymbolTable> symbols;
};

// Builds the path shown in faults: "threads[0]" and "state" give "threads[0].state", while the
// empty path of the top level gives just the key.
std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The path of an array element, counted from 0: "images" and 2 give "images[2]".
std::string item(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Words the type that was found for the "expected ..., found ..." faults. Both integer types read
// the same, because they differ only in the size of the number.
const char* describe(element value) {
  switch (value.type()) {
    case element_type::OBJECT:
      return "an object";
    case element_type::ARRAY:
      return "an array";
    case element_type::STRING:
      return "a string";
    case element_type::INT64:
    case element_type::UINT64:
      return "an integer";
    case element_type::DOUBLE:
      return "a number with a fraction or an exponent";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

// Reads the document's members, keeping the first fault with the path where it lies.
// Every reading function returns absent exactly when it recorded a fault.
class DocumentReader {
 public:
  // Checks the version before the other members, so a document of another version is reported as
  // such and not by some member that differs. The rest is read in a fixed order and stops at the
  // first fault.
  std::optional<Corpse> read(element root) {
    Corpse corpse;
    const auto top = asObject(root, "the corpse");
    if (!top) {
      return std::nullopt;
    }
    if (!readVersion(*top)) {
      return std::nullopt;
    }
    const auto sysroot = optionalMember(*top, "sysroot");
    if (sysroot) {
      const auto text = asPath(*sysroot, "sysroot");
      if (!text) {
        return std::nullopt;
      }
      corpse.sysroot = std::string(*text);
    }
    // The short-circuiting keeps later sections from being read after a fault. The sections fill
    // the corpse in place, but a partly filled one is dropped here and never returned.
    if (!readReason(*top, corpse.reason) || !readImages(*top, corpse.images) ||
        !readMemory(*top, corpse.memory) || !readThreads(*top, corpse.threads) ||
        !readSymbols(*top, corpse.symbols)) {
      return std::nullopt;
    }
    return corpse;
  }

  // Meaningful once read has returned absent; until a fault is recorded it is empty.
  const std::string& problem() const { return problem_; }

 private:
  // Returns nullopt so that a caller can record a fault and return absent in one statement,
  // whatever its optional type. A message already recorded is kept, so the fault reported is the
  // first one met.
  std::nullopt_t fail(const std::string& path, const std::string& what) {
    if (problem_.empty()) {
      problem_ = path + ": " + what;
    }
    return std::nullopt;
  }

  // Only a missing key fails here. A null is handed on as a value, and the type check that follows
  // then reports it as "found null".
  std::optional<element> requiredMember(object parent, const std::string& path,
                                        std::string_view key) {
    element value;
    if (parent[key].get(value) != simdjson::SUCCESS) {
      return fail(member(path, key), "required member is missing");
    }
    return value;
  }

  // Absent both when the member is missing and when it is null, which never fails.
  static std::optional<element> optionalMember(object parent, std::string_view key) {
    element value;
    if (parent[key].get(value) != simdjson::SUCCESS || value.is_null()) {
      return std::nullopt;
    }
    return value;
  }

  // This and the readers below leave conversion to simdjson, whose get fails on a type mismatch;
  // the value's real type is then named in the fault.
  std::optional<object> asObject(element value, const std::string& path) {
    object result;
    if (value.get(result) != simdjson::SUCCESS) {
      return fail(path, std::string("expected an object, found ") + describe(value));
    }
    return result;
  }

  std::optional<array> asArray(element value, const std::string& path) {
    array result;
    if (value.get(result) != simdjson::SUCCESS) {
      return fail(path, std::string("expected an array, found ") + describe(value));
    }
    return result;
  }

  // The view points into the parser's own storage, so text that has to outlive parsing is copied
  // into a std::string by the callers.
  std::optional<std::string_view> asString(element value, const std::string& path) {
    std::string_view result;
    if (value.get(result) != simdjson::SUCCESS) {
      return fail(path, std::string("expected a string, found ") + describe(value));
    }
    return result;
  }

  // A string that names a file: no NUL, which would cut the name short.
  std::optional<std::string_view> asPath(element value, const std::string& path) {
    // An absent text already has its fault recorded by asString and just passes through.
    const auto text = asString(value, path);
    if (text && text->find('\0') != std::string_view::npos) {
      return fail(path, "a path may not contain a NUL character");
    }
    return text;
  }

  std::optional<bool> asBool(element value, const std::string& path) {
    bool result = false;
    if (value.get(result) != simdjson::SUCCESS) {
      return fail(path, std::string("expected a boolean, found ") + describe(value));
    }
    return result;
  }

  // Integers within [minimum, maximum], named `kind` in faults. simdjson keeps every
  // integer that fits in a signed 64-bit one as INT64, larger ones as UINT64.
  template <typename T>
  std::optional<T> asInteger(element value, const std::string& path, const char* kind) {
    // The limits come from T, so one function serves all widths. With T a 32-bit unsigned type,
    // 4294967295 is accepted and 4294967296 is reported as out of range.
    constexpr auto minimum = std::numeric_limits<T>::min();
    constexpr auto maximum = std::numeric_limits<T>::max();
    const std::string expected = std::string("expected ") + kind;
    if (value.type() == element_type::INT64) {
      const std::int64_t number = value.get_int64().value_unsafe();
      // Gives a negative number its own wording for unsigned types; without this test it would
      // still be refused below, as out of range.
      if (number < 0 && !std::numeric_limits<T>::is_signed) {
        return fail(path, expected + ", found the negative number " + std::to_string(number));
      }
      // The cmp functions compare by mathematical value. With plain operators a signed number
      // would be converted to unsigned when T is 64-bit unsigned, and -1 would look like the
      // largest value.
      if (std::cmp_less(number, minimum) || std::cmp_greater(number, maximum)) {
        return fail(path, expected + ", found " + std::to_string(number) + " (out of range)");
      }
      return static_cast<T>(number);
    }
    // Numbers of this type lie above the signed 64-bit maximum, so only the upper limit needs a
    // test; they fit no T but the unsigned 64-bit one.
    if (value.type() == element_type::UINT64) {
      const std::uint64_t number = value.get_uint64().value_unsafe();
      if (std::cmp_greater(number, maximum)) {
        return fail(path, expected + ", found " + std::to_string(number) + " (out of range)");
      }
      return static_cast<T>(number);
    }
    // A number such as 1.0 or 1e3 arrives as a double and ends here, so it is refused even though
    // its value is whole.
    return fail(path, expected + ", found " + describe(value));
  }

  std::optional<std::uint64_t> asU64(element value, const std::string& path) {
    return asInteger<std::uint64_t>(value, path, "an unsigned 64-bit integer");
  }

  // Looks up and converts in one step. The value is absent if either part failed, and the fault
  // names the member's full path.
  std::optional<std::uint64_t> requiredU64(object parent, const std::string& path,
                                           std::string_view key) {
    const auto value = requiredMember(parent, path, key);
    return value ? asU64(*value, member(path, key)) : std::nullopt;
  }

  template <typename T>
  std::optional<T> requiredInteger(object parent, const std::string& path, std::string_view key,
                                   const char* kind) {
    const auto value = requiredMember(parent, path, key);
    return value ? asInteger<T>(*value, member(path, key), kind) : std::nullopt;
  }

  // The elements of a required array member, each handed to `each` with its path.
  template <typename Each>
  bool forEach(object parent, const std::string& path, std::string_view key, Each each) {
    // A missing or null member is a fault, while an empty array succeeds without a call. The
    // callback returns false after recording its own fault, which ends the walk at that element.
    const auto value = requiredMember(parent, path, key);
    if (!value) {
      return false;
    }
    const std::string where = member(path, key);
    const auto list = asArray(*value, where);
    if (!list) {
      return false;
    }
    std::size_t index = 0;
    for (element entry : *list) {
      if (!each(entry, item(where, index))) {
        return false;
      }
      ++index;
    }
    return true;
  }

  // The type is tested first, so that a version such as "1" or 1.0 is called a wrong type and not
  // an unsupported version.
  bool readVersion(object top) {
    const auto value = requiredMember(top, "", "corpseVersion");
    if (!value) {
      return false;
    }
    if (value->type() != element_type::INT64 && value->type() != element_type::UINT64) {
      fail("corpseVersion", std::string("expected an integer, found ") + describe(*value));
      return false;
    }
    // The unsigned type is ruled out before the signed value is read: it holds only numbers too
    // large to be 1, and value_unsafe may be used only where the type is known to match.
    if (value->type() == element_type::UINT64 || value->get_int64().value_unsafe() != 1) {
      fail("corpseVersion",
           "unsupported version " + simdjson::minify(*value) + " (this reader knows version 1)");
      return false;
    }
    return true;
  }

  bool readReason(object top, CrashReason& reason) {
    const auto value = requiredMember(top, "", "reason");
    // When the member is missing, nothing more is asked of it, so the single test below covers
    // both a missing reason and one that is not an object.
    const auto fields = value ? asObject(*value, "reason") : std::nullopt;
    if (!fields) {
      return false;
    }
    const auto exception =
        requiredInteger<std::int32_t>(*fields, "reason", "exception", "a signed 32-bit integer");
    if (!exception) {
      return false;
    }
    reason.exception = *exception;
    // Codes are appended in document order, which is the order the crash reason shows them in.
    return forEach(*fields, "reason", "codes", [&](element entry, const std::string& path) {
      const auto code = asU64(entry, path);
      if (code) {
        reason.codes.push_back(*code);
      }
      return code.has_value();
    });
  }

  bool readImages(object top, std::vector<BinaryImageInfo>& images) {
    return forEach(top, "", "images", [&](element entry, const std::string& path) {
      const auto fields = asObject(entry, path);
      if (!fields) {
        return false;
      }
      BinaryImageInfo image;
      const auto pathValue = requiredMember(*fields, path, "path");
      const auto text = pathValue ? asPath(*pathValue, member(path, "path")) : std::nullopt;
      if (!text) {
        return false;
      }
      image.path = std::string(*text);
      // A missing or null uuid leaves the image without one; text that is present but does not
      // parse is a fault.
      if (const auto uuid = optionalMember(*fields, "uuid")) {
        const auto uuidText = asString(*uuid, member(path, "uuid"));
        if (!uuidText) {
          return false;
        }
        image.uuid = UUID::parse(*uuidText);
        if (!image.uuid) {
          // Quoted as JSON, escapes and all, so that the text cannot break the message's
          // one line.
          fail(member(path, "uuid"), simdjson::minify(*uuid) + " is not a UUID");
          return false;
        }
      }
      const auto base = requiredU64(*fields, path, "baseAddress");
      const auto size = base ? requiredU64(*fields, path, "size") : std::nullopt;
      if (!size) {
        return false;
      }
      // Tests the last byte, not the end, so an image may finish exactly at the top of the address
      // space. With base 0xFFFFFFFFFFFFF000, size 0x1000 passes (0xFFF against 0xFFF) and 0x1001
      // does not. Size 0 is let through first, since subtracting 1 from it would wrap.
      if (*size != 0 && *size - 1 > UINT64_MAX - *base) {
        fail(path, "baseAddress + size passes the end of the address space");
        return false;
      }
      image.baseAddress = *base;
      image.size = *size;
      images.push_back(std::move(image));
      return true;
    });
  }

  bool readMemory(object top,
                  std::vector<std::pair<std::uint64_t, std::vector<std::byte>>>& memory) {
    return forEach(top, "", "memory", [&](element entry, const std::string& path) {
      const auto fields = asObject(entry, path);
      // Each step runs only if the one before it succeeded, so the last value stands for the whole
      // chain and the first failure is the one recorded. The thread and frame readers use the same
      // pattern.
      const auto address = fields ? requiredU64(*fields, path, "address") : std::nullopt;
      const auto encoded = address ? requiredMember(*fields, path, "base64") : std::nullopt;
      const auto text = encoded ? asString(*encoded, member(path, "base64")) : std::nullopt;
      if (!text) {
        return false;
      }
      auto decoded = detail::decodeBase64(*text);
      // The decoder reports a fault as a string in its result; it is recorded here under the
      // member's path.
      if (const auto* fault = std::get_if<std::string>(&decoded)) {
        fail(member(path, "base64"), *fault);
        return false;
      }
      auto& bytes = std::get<std::vector<std::byte>>(decoded);
      // The same last-byte test as for images, with an empty region exempt.
      if (!bytes.empty() && bytes.size() - 1 > UINT64_MAX - *address) {
        fail(path, "the region's " + std::to_string(bytes.size()) +
                       " bytes run past the end of the address space");
        return false;
      }
      memory.emplace_back(*address, std::move(bytes));
      return true;
    });
  }

  // Parts a thread lacks stay unset in the Thread and are no fault. A part that is present must be
  // complete: a state without "sp", for example, fails the document.
  bool readThreads(object top, std::vector<mach::SnapshotTask::Thread>& threads) {
    return forEach(top, "", "threads", [&](element entry, const std::string& path) {
      const auto fields = asObject(entry, path);
      if (!fields) {
        return false;
      }
      mach::SnapshotTask::Thread thread;
      if (const auto id = optionalMember(*fields, "id")) {
        thread.id = asU64(*id, member(path, "id"));
        if (!thread.id) {
          return false;
        }
      }
      if (const auto name = optionalMember(*fields, "name")) {
        const auto text = asString(*name, member(path, "name"));
        if (!text) {
          return false;
        }
        thread.name = std::string(*text);
      }
      if (const auto state = optionalMember(*fields, "state")) {
        const std::string where = member(path, "state");
        const auto registers = asObject(*state, where);
        if (!registers) {
          return false;
        }
        // Only the last register needs testing, since a failure in an earlier one leaves it absent
        // too.
        const auto pc = requiredU64(*registers, where, "pc");
        const auto lr = pc ? requiredU64(*registers, where, "lr") : std::nullopt;
        const auto fp = lr ? requiredU64(*registers, where, "fp") : std::nullopt;
        const auto sp = fp ? requiredU64(*registers, where, "sp") : std::nullopt;
        if (!sp) {
          return false;
        }
        thread.state = mach::ThreadRegisters{.fp = *fp, .lr = *lr, .sp = *sp, .pc = *pc};
      }
      // All three parts are required once the object is there; "far" takes 64 bits, the other two
      // 32.
      if (const auto state = optionalMember(*fields, "exceptionState")) {
        const std::string where = member(path, "exceptionState");
        const auto parts = asObject(*state, where);
        const auto far = parts ? requiredU64(*parts, where, "far") : std::nullopt;
        const auto esr =
            far ? requiredInteger<std::uint32_t>(*parts, where, "esr", "an unsigned 32-bit integer")
                : std::nullopt;
        const auto exception = esr ? requiredInteger<std::uint32_t>(*parts, where, "exception",
                                                                    "an unsigned 32-bit integer")
                                   : std::nullopt;
        if (!exception) {
          return false;
        }
        thread.exceptionState =
            mach::ExceptionState{.far = *far, .esr = *esr, .exception = *exception};
      }
      threads.push_back(std::move(thread));
      return true;
    });
  }

  // Appends one frame to the list. It does so only after all members have been read, so a faulty
  // frame never gets in.
  bool readFrame(element entry, const std::string& path, std::vector<SymbolicatedFrame>& frames) {
    const auto fields = asObject(entry, path);
    const auto symbolValue = fields ? requiredMember(*fields, path, "symbol") : std::nullopt;
    const auto symbol = symbolValue ? asString(*symbolValue, member(path, "symbol")) : std::nullopt;
    const auto offset = symbol ? requiredU64(*fields, path, "symbolOffset") : std::nullopt;
    const auto inlineValue = offset ? requiredMember(*fields, path, "isInline") : std::nullopt;
    const auto isInline =
        inlineValue ? asBool(*inlineValue, member(path, "isInline")) : std::nullopt;
    if (!isInline) {
      return false;
    }
    SymbolicatedFrame frame;
    frame.symbol = std::string(*symbol);
    frame.symbolOffset = *offset;
    frame.isInline = *isInline;
    if (const auto file = optionalMember(*fields, "sourceFile")) {
      const auto text = asString(*file, member(path, "sourceFile"));
      if (!text) {
        return false;
      }
      frame.sourceFile = std::string(*text);
    }
    if (const auto line = optionalMember(*fields, "sourceLine")) {
      frame.sourceLine =
          asInteger<std::int64_t>(*line, member(path, "sourceLine"), "a signed 64-bit integer");
      // The member is known to be present and not null, so an absent number can only mean a
      // recorded fault.
      if (!frame.sourceLine) {
        return false;
      }
    }
    frames.push_back(std::move(frame));
    return true;
  }

  bool readSymbols(object top, std::optional<SymbolTable>& symbols) {
    // A missing or null member is success and leaves the table absent, which later selects the
    // symbolizer where images were mapped.
    if (!optionalMember(top, "symbols")) {
      return true;
    }
    // Created before the entries are read, so that an empty array still yields a table.
    symbols.emplace();
    return forEach(top, "", "symbols", [&](element entry, const std::string& path) {
      const auto fields = asObject(entry, path);
      const auto address = fields ? requiredU64(*fields, path, "address") : std::nullopt;
      if (!address) {
        return false;
      }
      std::vector<SymbolicatedFrame> frames;
      const bool read = forEach(*fields, path, "frames", [&](element frame, const std::string& at) {
        return readFrame(frame, at, frames);
      });
      if (!read) {
        return false;
      }
      // The map keeps one entry per address and emplace does not replace an existing one, so a
      // false result means the address came up before.
      if (!symbols->emplace(*address, std::move(frames)).second) {
        fail(member(path, "address"), std::to_string(*address) + " is listed twice");
        return false;
      }
      return true;
    });
  }

  // The first fault, path included; empty as long as there is none.
  std::string problem_;
};

// A path of the crashed process under the sysroot, or absent when it leaves it: ".."
// past the top, or a symbolic link that resolves outside.
std::optional<fs::path> underSysroot(const fs::path& sysroot, const fs::path& realSysroot,
                                     const fs::path& processPath) {
  // Dropping the root matters because joining an absolute path would replace the sysroot.
  // Normalizing moves any excess ".." to the front, so looking at the first component is enough:
  // "/a/../../etc" becomes "../etc" and is refused, while "/usr/lib/../bin" becomes "usr/bin".
  const fs::path relative = processPath.relative_path().lexically_normal();
  if (!relative.empty() && *relative.begin() == "..") {
    return std::nullopt;
  }
  fs::path local = sysroot / relative;
  std::error_code error;
  // Resolves symbolic links in the part of the path that exists. The rest may be missing, so a
  // path can be translated without its file being there.
  const fs::path real = fs::weakly_canonical(local, error);
  if (error) {
    return std::nullopt;
  }
  // Compares whole components, not characters: with a sysroot of /srv/root, the path /srv/root2/a
  // differs at "root2" and counts as outside. The path lies inside only if all components of the
  // sysroot were matched.
  const auto rootEnd =
      std::mismatch(realSysroot.begin(), realSysroot.end(), real.begin(), real.end()).first;
  if (rootEnd != realSysroot.end()) {
    return std::nullopt;
  }
  return local;
}

// A path no file can have: below a character device, which is not a directory.
const fs::path kNowhere = "/dev/null/not-on-this-machine";

// Answers the CrashedProcess queries from data fixed at construction; the symbolizer is the one
// part that const methods may change. The symbol table, when present, takes precedence over the
// image files.
class CorpseProcess final : public CrashedProcess {
 public:
  CorpseProcess(CrashReason reason, std::vector<BinaryImageInfo> images,
                std::shared_ptr<mach::SnapshotTask> task, std::optional<fs::path> sysroot,
                fs::path realSysroot, std::vector<symbolication::Module> modules,
                std::optional<SymbolTable> symbols)
      : reason_(std::move(reason)),
        images_(std::move(images)),
        port_(std::move(task)),
        sysroot_(std::move(sysroot)),
        realSysroot_(std::move(realSysroot)),
        modules_(std::move(modules)),
        symbols_(std::move(symbols)) {
    // The symbolizer's server starts now and gets ready while the report is built.
    if (!symbols_ && !modules_.empty()) {
      // Created under the same condition in which symbolicateAddresses gets as far as using it.
      // The two must stay in step, or an empty optional would be dereferenced there.
      symbolizer_.emplace();
    }
  }

  CrashReason reason() const override { return reason_; }
  mach::mach_port_t corpsePort() const override { return port_.port(); }
  std::vector<BinaryImageInfo> binaryImages() const override { return images_; }

  std::vector<std::vector<SymbolicatedFrame>> symbolicateAddresses(
      const std::vector<std::uint64_t>& addresses) const override {
    // One list per requested address, in the order asked, with repeated addresses answered each
    // time. Addresses are matched exactly, not by the nearest entry below.
    if (symbols_) {
      std::vector<std::vector<SymbolicatedFrame>> answers;
      answers.reserve(addresses.size());
      for (const std::uint64_t address : addresses) {
        const auto found = symbols_->find(address);
        answers.push_back(found != symbols_->end() ? found->second
                                                   : std::vector<SymbolicatedFrame>{});
      }
      return answers;
    }
    if (modules_.empty()) {
      // Without mapped images there is no symbolizer, but the result still has one empty list per
      // address.
      return std::vector<std::vector<SymbolicatedFrame>>(addresses.size());
    }
    // Callers may share this object between threads, and the symbolizer is used and changed
    // through a const method, so calls to it are taken one at a time.
    std::lock_guard lock(mutex_);
    return symbolizer_->symbolicate(modules_, addresses);
  }

  fs::path localPath(const fs::path& processPath) const override {
    if (!sysroot_) {
      return kNowhere;
    }
    return underSysroot(*sysroot_, realSysroot_, processPath).value_or(kNowhere);
  }

 private:
  CrashReason reason_;
  std::vector<BinaryImageInfo> images_;
  // Held as a member so that the port lasts as long as this object.
  mach::ScopedTaskPort port_;
  std::optional<fs::path> sysroot_;
  // The sysroot with its links resolved, used only to test whether a path stays inside; local
  // paths are built from sysroot_.
  fs::path realSysroot_;
  std::vector<symbolication::Module> modules_;
  std::optional<SymbolTable> symbols_;
  // One symbolizer for the process's lifetime, where there are images to read: it keeps
  // every image file it has opened.
  mutable std::mutex mutex_;
  // Empty when a symbol table is given or no image was mapped.
  mutable std::optional<symbolication::Symbolizer> symbolizer_;
};

// Maps the image file's segments at the image's base address, or nothing when a segment
// would leave the address space or the budget is spent. The layout, when mapped.
std::optional<ImageLayout> mapImage(mach::SnapshotTask& task, const fs::path& file,
                                    std::uint64_t baseAddress, std::uint64_t& budget) {
  const auto reader = files::RegularFile::open(file);
  const auto layout = reader ? readImageLayout(*reader) : std::nullopt;
  if (!layout) {
    return std::nullopt;
  }
  // The first pass checks all segments and adds up their memory before anything is mapped, so a
  // refused image leaves neither segments in the task nor a dent in the budget.
  std::uint64_t total = 0;
  for (const auto& segment : layout->segments) {
    // Cannot wrap, because the layout holds no segment below linkAddress. The memorySize - 1 below
    // cannot wrap either, since a segment's size is never 0.
    const std::uint64_t offset = segment.address - layout->linkAddress;
    if (offset > UINT64_MAX - baseAddress ||
        segment.memorySize - 1 > UINT64_MAX - (baseAddress + offset)) {
      return std::nullopt;
    }
    total += segment.memorySize;  // at most kMaxImageMemory in all
  }
  // An image that does not fit is skipped by itself; a smaller one later in the list may still
  // fit.
  if (total > budget) {
    return std::nullopt;
  }
  for (const auto& segment : layout->segments) {
    // The buffer starts out as zeros and only its first fileSize bytes are read from the file,
    // which gives the zero tail: with 0x1000 bytes in the file and 0x3000 in memory, the last
    // 0x2000 stay zero.
    std::vector<std::byte> bytes(static_cast<std::size_t>(segment.memorySize));
    if (!reader->read(segment.fileOffset,
                      std::span(bytes).first(static_cast<std::size_t>(segment.fileSize)))) {
      continue;  // the file changed under us; leave the segment out
    }
    // Moves the segment by the image's slide: linked at 0x100004000 in an image linked at
    // 0x100000000 and loaded at 0x104000000, it goes to 0x104004000.
    task.map(baseAddress + (segment.address - layout->linkAddress), std::move(bytes));
  }
  // Charges the full total, including segments that were left out because they could not be read.
  budget -= total;
  return layout;
}

// Takes the corpse by value so that its buffers can be moved on instead of copied. Nothing in here
// fails the load: a sysroot or image that cannot be used is dropped and the rest carries on.
std::shared_ptr<const CrashedProcess> assemble(Corpse corpse, const fs::path& directory) {
  auto task = std::make_shared<mach::SnapshotTask>();
  std::vector<symbolication::Module> modules;
  std::optional<fs::path> sysroot;
  fs::path realSysroot;
  if (corpse.sysroot) {
    // Absolute, so that later changes of the working directory do not move it.
    std::error_code error;
    // Joining with an absolute path yields that path alone, so an absolute sysroot ignores the
    // directory.
    sysroot = fs::absolute(directory / *corpse.sysroot, error);
    // The second call would overwrite the error of the first, so it runs only after a success.
    if (!error) {
      realSysroot = fs::weakly_canonical(*sysroot, error);
    }
    if (!realSysroot.has_filename()) {
      realSysroot = realSysroot.parent_path();  // a trailing separator would match nothing
    }
    if (error) {
      sysroot.reset();  // a sysroot that cannot be placed holds nothing
    }
  }
  if (sysroot) {
    std::uint64_t budget = kMaxMappedBytes;
    for (const BinaryImageInfo& image : corpse.images) {
      const auto file = underSysroot(*sysroot, realSysroot, image.path);
      if (!file) {
        continue;
      }
      if (const auto layout = mapImage(*task, *file, image.baseAddress, budget)) {
        // Records only images that were mapped, which limits symbolication to them. A size of 0 is
        // replaced by the span of the file's segments, so that the module covers some addresses.
        modules.push_back({*file, image.baseAddress,
                           image.size != 0 ? image.size : layout->extent(), layout->linkAddress});
      }
    }
  }
  // Has to come after the images, because recorded memory wins where the two overlap.
  for (auto& [address, bytes] : corpse.memory) {
    task->map(address, std::move(bytes));
  }
  for (auto& thread : corpse.threads) {
    task->addThread(std::move(thread));
  }
  return std::make_shared<CorpseProcess>(
      std::move(corpse.reason), std::move(corpse.images), std::move(task), std::move(sysroot),
      std::move(realSysroot), std::move(modules), std::move(corpse.symbols));
}

// The shared end of both load functions: JSON text in, process or error out. The directory is only
// passed on, to place a relative sysroot.
std::variant<std::shared_ptr<const CrashedProcess>, LoadError> parse(
    const simdjson::padded_string& text, const fs::path& directory) {
  // padded_string signals a failed allocation by null data and does not throw, so it has to be
  // tested for.
  if (text.data() == nullptr) {
    return LoadError{"the corpse could not be loaded: out of memory"};
  }
  // Owns the parsed document that the elements and string views refer to, so it must outlive the
  // reading. The corpse holds copies and does not depend on it afterwards.
  simdjson::dom::parser parser;
  element root;
  if (const auto error = parser.parse(text).get(root); error != simdjson::SUCCESS) {
    return LoadError{std::string("the corpse is not valid JSON: ") +
                     simdjson::error_message(error)};
  }
  DocumentReader reader;
  auto corpse = reader.read(root);
  if (!corpse) {
    return LoadError{reader.problem()};
  }
  return assemble(std::move(*corpse), directory);
}

std::string tooLarge(std::uint64_t size) {
  return "the corpse is " + std::to_string(size) + " bytes, more than the " +
         std::to_string(kMaxDocumentBytes) + " accepted";
}

}  // namespace

std::variant<std::shared_ptr<const CrashedProcess>, LoadError> load(std::string_view document,
                                                                    const fs::path& directory) {
  try {
    // Tested before the text is copied into a padded buffer. A document of exactly the limit is
    // accepted.
    if (document.size() > kMaxDocumentBytes) {
      return LoadError{tooLarge(document.size())};
    }
    return parse(simdjson::padded_string(document), directory);
  } catch (const std::exception& error) {
    return LoadError{std::string("the corpse could not be loaded: ") + error.what()};
  }
}

std::variant<std::shared_ptr<const CrashedProcess>, LoadError> load(const fs::path& corpseFile) {
  try {
    const auto reader = files::RegularFile::open(corpseFile);
    // Opening gives no reason for a failure, so the status is queried afterwards, just to word the
    // message.
    if (!reader) {
      std::error_code error;
      const auto status = fs::status(corpseFile, error);
      const std::string why =
          error ? error.message()
                : (fs::is_regular_file(status) ? "cannot be opened" : "not a regular file");
      return LoadError{"cannot read the corpse file " + corpseFile.string() + ": " + why};
    }
    // Refuses by the file's size before a buffer of that size is allocated.
    if (reader->size() > kMaxDocumentBytes) {
      return LoadError{tooLarge(reader->size())};
    }
    simdjson::padded_string text(static_cast<std::size_t>(reader->size()));
    // Tested here as well as in parse, because the read below writes into the buffer first.
    if (text.data() == nullptr) {
      return LoadError{"the corpse could not be loaded: out of memory"};
    }
    // The buffer was sized when the file was opened, so a file that has since become shorter
    // cannot fill it; that is reported instead of parsing a partial text.
    if (!reader->read(0, std::as_writable_bytes(std::span(text.data(), text.size())))) {
      return LoadError{"cannot read the corpse file " + corpseFile.string() +
                       ": it changed while being read"};
    }
    // The file's own folder becomes the base for a relative sysroot.
    return parse(text, corpseFile.parent_path());
  } catch (const std::exception& error) {
    return LoadError{std::string("the corpse could not be loaded: ") + error.what()};
  }
}

}  // namespace talvenor::corpse
