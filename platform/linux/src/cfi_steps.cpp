#include "cfi_steps.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace talvenor::live {
namespace {

// Longer lists are left to libdwfl, with its own bounds: a rule of the usual shapes takes
// at most three operations, a row of them about ten.
constexpr std::size_t kMaxOps = 32;
constexpr std::size_t kMaxRowOps = 64;
// The rows kept at once: more than a capture's stacks usually pass through, few enough
// that rows of hostile rules stay under 10 MiB (64 operations of 32 bytes a row). A full
// cache starts again.
constexpr std::size_t kMaxRows = 4096;

// A Dwarf_Frame, freed as its maker asks.
struct FrameHolder {
  Dwarf_Frame* frame = nullptr;
  ~FrameHolder() { std::free(frame); }
};

}  // namespace

CfiSteps::Step CfiSteps::step(const CfiFrame& frame, WordSource& memory, CfiFrame& caller) {
  // A return address is looked up one byte back, inside the call; a signal frame, which
  // would be looked up at its own address, never gets this far.
  const std::uint64_t address = frame.initial ? frame.pc : frame.pc - 1;
  const Row& row = rowAt(address);
  if (!row.usable) {
    return row.covered ? Step::kUnsupported : Step::kNoInformation;
  }
  caller = CfiFrame{};
  std::optional<Value> cfa;  // evaluated once, when a rule first asks for it
  for (unsigned regno = 0; regno < CfiFrame::kRegisters; ++regno) {
    const Rule& rule = row.rules[regno];
    std::uint64_t value = 0;
    switch (rule.kind) {
      case Rule::Kind::kUnset:
      case Rule::Kind::kUndefined:
        continue;
      case Rule::Kind::kSameValue:
        if (!frame.has(regno)) {
          continue;
        }
        value = frame.values[regno];
        break;
      case Rule::Kind::kOps: {
        const Value evaluated = evaluate(rule.ops, row, frame, memory, &cfa);
        if (evaluated.kind == Value::Kind::kUnsupported) {
          return Step::kUnsupported;
        }
        if (evaluated.kind == Value::Kind::kFailed) {
          continue;
        }
        value = evaluated.value;
        break;
      }
    }
    caller.set(regno, value);
  }
  // A return address that is undefined, not known or zero ends the stack.
  if (!caller.has(CfiFrame::kReturnAddress) || caller.values[CfiFrame::kReturnAddress] == 0) {
    return Step::kEnd;
  }
  caller.pc = caller.values[CfiFrame::kReturnAddress];
  return Step::kCaller;
}

const CfiSteps::Row& CfiSteps::rowAt(std::uint64_t address) {
  if (const auto found = rows_.find(address); found != rows_.end()) {
    return found->second;
  }
  if (rows_.size() >= kMaxRows) {
    rows_.clear();
    ops_.clear();
  }
  const std::size_t opsBefore = ops_.size();
  Row row = decode(address);
  if (!row.usable) {
    ops_.resize(opsBefore);  // a row that is not used keeps none of its operations
  }
  return rows_.emplace(address, row).first->second;
}

// The rules at the address from the module's .eh_frame, failing that its .debug_frame,
// as libdwfl looks for them.
CfiSteps::Row CfiSteps::decode(std::uint64_t address) {
  Row row;
  const std::size_t opsBefore = ops_.size();
  Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
  if (module == nullptr) {
    return row;
  }
  FrameHolder held;
  Dwarf_Addr bias = 0;
  Dwarf_CFI* cfi = dwfl_module_eh_cfi(module, &bias);
  if (cfi == nullptr || dwarf_cfi_addrframe(cfi, address - bias, &held.frame) != 0) {
    held.frame = nullptr;
    cfi = dwfl_module_dwarf_cfi(module, &bias);
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, address - bias, &held.frame) != 0) {
      held.frame = nullptr;
      return row;
    }
  }
  row.covered = true;
  Dwarf_Addr start = 0;
  Dwarf_Addr end = 0;
  bool signal = false;
  if (dwarf_frame_info(held.frame, &start, &end, &signal) !=
          static_cast<int>(CfiFrame::kReturnAddress) ||
      signal) {
    return row;
  }
  row.bias = bias;
  Dwarf_Op* ops = nullptr;
  std::size_t count = 0;
  if (dwarf_frame_cfa(held.frame, &ops, &count) == 0) {
    const std::optional<Ops> kept = keep(ops, count);
    if (!kept) {
      return row;
    }
    row.cfaKnown = true;
    row.cfa = *kept;
  }
  for (unsigned regno = 0; regno < CfiFrame::kRegisters; ++regno) {
    Dwarf_Op inPlace[3];
    ops = nullptr;
    count = 0;
    Rule& rule = row.rules[regno];
    if (dwarf_frame_register(held.frame, static_cast<int>(regno), inPlace, &ops, &count) != 0) {
      continue;  // unset
    }
    if (count == 0) {
      rule.kind = ops == inPlace   ? Rule::Kind::kUndefined
                  : ops == nullptr ? Rule::Kind::kSameValue
                                   : Rule::Kind::kUnset;
      continue;
    }
    const std::optional<Ops> kept = keep(ops, count);
    if (!kept) {
      return row;
    }
    rule.kind = Rule::Kind::kOps;
    rule.ops = *kept;
  }
  row.usable = ops_.size() - opsBefore <= kMaxRowOps;
  return row;
}

std::optional<CfiSteps::Ops> CfiSteps::keep(const Dwarf_Op* ops, std::size_t count) {
  if (count > kMaxOps || (count > 0 && ops == nullptr)) {
    return std::nullopt;
  }
  Ops kept{static_cast<std::uint32_t>(ops_.size()), static_cast<std::uint32_t>(count)};
  ops_.insert(ops_.end(), ops, ops + count);
  return kept;
}

// Evaluates as libdwfl does: a register read that is not set, a word that cannot be read
// or a stack that runs dry fails; DW_OP_call_frame_cfa makes the result a location, read
// at the end unless DW_OP_stack_value follows.
CfiSteps::Value CfiSteps::evaluate(Ops ops, const Row& row, const CfiFrame& frame,
                                   WordSource& memory, std::optional<Value>* cfa) const {
  using Kind = Value::Kind;
  if (ops.count == 0) {
    return {};
  }
  std::array<std::uint64_t, kMaxOps> stack;  // each operation adds at most one entry
  std::size_t used = 0;
  const auto push = [&](std::uint64_t value) { stack[used++] = value; };
  bool isLocation = false;
  for (std::uint32_t i = 0; i < ops.count; ++i) {
    const Dwarf_Op& op = ops_[ops.first + i];
    const std::uint8_t atom = op.atom;
    if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
      push(atom - DW_OP_lit0);
    } else if ((atom >= DW_OP_reg0 && atom <= DW_OP_reg31) || atom == DW_OP_regx) {
      const std::uint64_t regno = atom == DW_OP_regx ? op.number : atom - DW_OP_reg0;
      if (!frame.has(static_cast<unsigned>(std::min<std::uint64_t>(regno, 64)))) {
        return {};
      }
      push(frame.values[regno]);
    } else if ((atom >= DW_OP_breg0 && atom <= DW_OP_breg31) || atom == DW_OP_bregx) {
      const std::uint64_t regno = atom == DW_OP_bregx ? op.number : atom - DW_OP_breg0;
      if (!frame.has(static_cast<unsigned>(std::min<std::uint64_t>(regno, 64)))) {
        return {};
      }
      push(frame.values[regno] + (atom == DW_OP_bregx ? op.number2 : op.number));
    } else {
      switch (atom) {
        case DW_OP_addr:
          push(op.number + row.bias);
          break;
        case DW_OP_const1u:
        case DW_OP_const1s:
        case DW_OP_const2u:
        case DW_OP_const2s:
        case DW_OP_const4u:
        case DW_OP_const4s:
        case DW_OP_const8u:
        case DW_OP_const8s:
        case DW_OP_constu:
        case DW_OP_consts:
          push(op.number);
          break;
        case DW_OP_dup:
          if (used == 0) {
            return {};
          }
          push(stack[used - 1]);
          break;
        case DW_OP_drop:
          if (used == 0) {
            return {};
          }
          --used;
          break;
        case DW_OP_deref:
        case DW_OP_deref_size: {
          if (used == 0) {
            return {};
          }
          const auto word = memory.readWord(stack[used - 1]);
          if (!word) {
            return {};
          }
          std::uint64_t value = *word;
          if (atom == DW_OP_deref_size) {
            if (op.number > 8) {
              return {};
            }
            if (op.number < 8) {
              value &= (std::uint64_t{1} << (op.number * 8)) - 1;
            }
          }
          stack[used - 1] = value;
          break;
        }
        case DW_OP_plus_uconst:
          if (used == 0) {
            return {};
          }
          stack[used - 1] += op.number;
          break;
        case DW_OP_plus:
        case DW_OP_minus:
          if (used < 2) {
            return {};
          }
          stack[used - 2] = atom == DW_OP_plus ? stack[used - 2] + stack[used - 1]
                                               : stack[used - 2] - stack[used - 1];
          --used;
          break;
        case DW_OP_nop:
          break;
        case DW_OP_call_frame_cfa: {
          // Not within the CFA's own expression.
          if (cfa == nullptr || !row.cfaKnown) {
            return {};
          }
          if (!*cfa) {
            *cfa = evaluate(row.cfa, row, frame, memory, nullptr);
          }
          if ((*cfa)->kind != Kind::kValue) {
            return **cfa;
          }
          push((*cfa)->value);
          isLocation = true;
          break;
        }
        case DW_OP_stack_value:
          isLocation = false;
          break;
        default:
          return {Kind::kUnsupported, 0};
      }
    }
  }
  if (used == 0) {
    return {};
  }
  std::uint64_t result = stack[used - 1];
  if (isLocation) {
    const auto word = memory.readWord(result);
    if (!word) {
      return {};
    }
    result = *word;
  }
  return {Kind::kValue, result};
}

}  // namespace talvenor::live
