#pragma once

#include <elfutils/libdwfl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

// One step of a stack walk by call-frame information, taken the way libdwfl takes it but
// with each address's rules looked up and decoded once. A capture unwinds many threads
// through the same few functions (a thread pool's workers, a recursion): libdwfl runs the
// call-frame program and interns every register's rule again at each frame, which is most
// of the unwinding's cost. Only the common shapes are stepped here: a step this cannot take
// exactly as libdwfl would (a signal frame, no call-frame information, an expression with
// branches) says so, and the caller unwinds that thread by libdwfl instead.
namespace talvenor::live {

// The words of the crashed process, as the unwinder reads them.
class WordSource {
 public:
  virtual ~WordSource() = default;
  virtual std::optional<std::uint64_t> readWord(std::uint64_t address) = 0;
};

// A frame's registers by DWARF number (those the machine's unwinder has), each set or not.
struct CfiFrame {
  static constexpr std::size_t kRegisters = 17;  // x86_64: rax..r15, and the return address
  static constexpr unsigned kReturnAddress = 16;
  static constexpr unsigned kStackPointer = 7;

  std::array<std::uint64_t, kRegisters> values{};
  std::uint32_t known = 0;  // bit n: register n is set
  std::uint64_t pc = 0;
  bool initial = false;  // the thread's interrupted frame, looked up at its own pc

  bool has(unsigned regno) const { return regno < kRegisters && (known >> regno & 1) != 0; }
  void set(unsigned regno, std::uint64_t value) {
    values[regno] = value;
    known |= std::uint32_t{1} << regno;
  }
};

class CfiSteps {
 public:
  enum class Step {
    kCaller,         // `caller` is the next frame
    kEnd,            // the stack ends here (the return address is undefined or zero)
    kUnsupported,    // libdwfl must take this step
    kNoInformation,  // no call-frame information covers the address
  };

  // The modules reported to `dwfl`, whose call-frame information is read through it.
  explicit CfiSteps(Dwfl* dwfl) : dwfl_(dwfl) {}

  // The caller of `frame`, its registers read through `memory`.
  Step step(const CfiFrame& frame, WordSource& memory, CfiFrame& caller);

 private:
  // An operation list in ops_: where it starts and how long it is.
  struct Ops {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  struct Rule {
    enum class Kind : std::uint8_t { kUnset, kUndefined, kSameValue, kOps };
    Kind kind = Kind::kUnset;
    Ops ops;
  };
  // The rules that hold at one address.
  struct Row {
    bool usable = false;
    bool covered = false;  // some module's call-frame information holds the address
    std::uint64_t bias = 0;
    bool cfaKnown = false;
    Ops cfa;
    std::array<Rule, CfiFrame::kRegisters> rules{};
  };
  // What evaluating an expression came to: a value, a failure that leaves the register
  // unset (as libdwfl leaves it), or an operation this does not evaluate.
  struct Value {
    enum class Kind : std::uint8_t { kValue, kFailed, kUnsupported };
    Kind kind = Kind::kFailed;
    std::uint64_t value = 0;
  };

  const Row& rowAt(std::uint64_t address);
  Row decode(std::uint64_t address);
  std::optional<Ops> keep(const Dwarf_Op* ops, std::size_t count);
  // `cfa` holds the frame's CFA once evaluated; null while the CFA itself is evaluated.
  Value evaluate(Ops ops, const Row& row, const CfiFrame& frame, WordSource& memory,
                 std::optional<Value>* cfa) const;

  Dwfl* dwfl_;
  std::unordered_map<std::uint64_t, Row> rows_;
  std::vector<Dwarf_Op> ops_;  // every row's operations
};

}  // namespace talvenor::live
