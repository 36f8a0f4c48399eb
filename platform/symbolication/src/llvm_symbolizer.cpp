#include "llvm_symbolizer.h"

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/Symbolize/Symbolize.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <utility>

namespace talvenor::symbolication::detail {
namespace {

using llvm::DILineInfo;

bool known(const std::string& text) {
  return !text.empty() && text != DILineInfo::BadString;
}

llvm::symbolize::LLVMSymbolizer::Options options() {
  llvm::symbolize::LLVMSymbolizer::Options options;
  options.PrintFunctions = llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName;
  options.PathStyle = llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath;
  // The symbol table is consulted separately (see lookUp): left to LLVM, the nearest
  // symbol below an address names it even when that symbol has no size and the debug
  // information knows better, as in a file whose table lost the function's symbol.
  options.UseSymbolTable = false;
  options.Demangle = true;
  options.RelativeAddresses = false;
  return options;
}

}  // namespace

struct LlvmSymbolizer::State {
  llvm::symbolize::LLVMSymbolizer symbolizer{options()};

  // The inline chain comes from the debug information. The containing function is named
  // by the symbol table when a symbol with a size holds the address (it has the full name
  // even where the debug information is reduced to line tables, and the start), else by
  // the debug information, else by the nearest symbol below the address, which is all
  // that a file without debug information (a Mach-O executable) offers.
  std::vector<Frame> lookUp(const std::string& file, std::uint64_t fileAddress) {
    const llvm::object::SectionedAddress where{fileAddress,
                                               llvm::object::SectionedAddress::UndefSection};
    auto inlining = symbolizer.symbolizeInlinedCode(file, where);
    if (!inlining) {
      llvm::consumeError(inlining.takeError());
      return {};
    }
    auto symbol = symbolizer.symbolizeData(file, where);
    if (!symbol) {
      llvm::consumeError(symbol.takeError());
      symbol = llvm::DIGlobal();
    }
    const std::uint32_t count = inlining->getNumberOfFrames();
    const DILineInfo outermost = count != 0 ? inlining->getFrame(count - 1) : DILineInfo();

    std::string name;
    std::optional<std::uint64_t> start;
    if (known(symbol->Name) && (symbol->Size != 0 || !known(outermost.FunctionName))) {
      name = symbol->Name;
      start = symbol->Start;
    } else if (known(outermost.FunctionName)) {
      name = outermost.FunctionName;
      // Only without inlining does the line lookup's function start belong to the
      // containing function.
      start = count == 1 ? functionStart(file, where) : std::nullopt;
    } else {
      return {};
    }

    std::vector<Frame> frames;
    frames.reserve(std::max<std::uint32_t>(count, 1));
    for (std::uint32_t index = 0; index + 1 < count; ++index) {
      const DILineInfo& info = inlining->getFrame(index);
      if (known(info.FunctionName)) {  // a nameless inlined entry says nothing useful
        frames.push_back(frameOf(info, info.FunctionName, 0, true));
      }
    }
    const std::uint64_t offset = start && *start <= fileAddress ? fileAddress - *start : 0;
    frames.push_back(frameOf(outermost, std::move(name), offset, false));
    return frames;
  }

  static Frame frameOf(const DILineInfo& info, std::string name, std::uint64_t offset,
                       bool isInline) {
    Frame frame;
    frame.symbol = std::move(name);
    frame.symbolOffset = offset;
    frame.isInline = isInline;
    if (known(info.FileName)) {
      frame.sourceFile = info.FileName;
    }
    if (info.Line != 0) {
      frame.sourceLine = info.Line;
    }
    return frame;
  }

  // The start of the function the debug information places the address in.
  std::optional<std::uint64_t> functionStart(const std::string& file,
                                             const llvm::object::SectionedAddress& where) {
    auto line = symbolizer.symbolizeCode(file, where);
    if (!line) {
      llvm::consumeError(line.takeError());
      return std::nullopt;
    }
    if (!line->StartAddress) {
      return std::nullopt;
    }
    return *line->StartAddress;
  }
};

LlvmSymbolizer::LlvmSymbolizer() : state_(std::make_unique<State>()) {}
LlvmSymbolizer::~LlvmSymbolizer() = default;

std::vector<Frame> LlvmSymbolizer::lookUp(const std::string& file, std::uint64_t fileAddress) {
  return state_->lookUp(file, fileAddress);
}

}  // namespace talvenor::symbolication::detail
