#include "talvenor/symbolication/symbolizer.h"

#include <algorithm>
#include <future>
#include <numeric>
#include <optional>
#include <system_error>
#include <utility>

#include "llvm_symbolizer.h"

namespace talvenor::symbolication {

struct Symbolizer::Implementation {
  explicit Implementation(std::string debugRoot) : llvm(std::move(debugRoot)) {}

  detail::LlvmSymbolizer llvm;
  // The lookups prepare() started; destroyed (so waited for) before the symbolizer.
  std::future<void> preparing;

  void waitForPreparation() {
    if (preparing.valid()) {
      preparing.get();
    }
  }

  std::vector<std::vector<SymbolicatedFrame>> symbolicate(
      const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses);

  std::vector<SymbolicatedFrame> lookUp(const Module& module, std::uint64_t address) {
    // Modular arithmetic: the image offset moved to the file's link address.
    const std::uint64_t fileAddress = address - module.baseAddress + module.linkAddress;
    std::vector<SymbolicatedFrame> frames;
    for (detail::Frame& found : llvm.lookUp(module.file.string(), fileAddress)) {
      frames.push_back({.symbol = std::move(found.symbol),
                        .symbolOffset = found.symbolOffset,
                        .sourceFile = std::move(found.sourceFile),
                        .sourceLine = found.sourceLine,
                        .isInline = found.isInline});
    }
    return frames;
  }
};

Symbolizer::Symbolizer(const std::filesystem::path& debugRoot)
    : implementation_(std::make_unique<Implementation>(debugRoot.string())) {}
Symbolizer::~Symbolizer() = default;
Symbolizer::Symbolizer(Symbolizer&&) noexcept = default;
Symbolizer& Symbolizer::operator=(Symbolizer&&) noexcept = default;

std::vector<std::vector<SymbolicatedFrame>> Symbolizer::symbolicate(
    const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses) {
  implementation_->waitForPreparation();
  return implementation_->symbolicate(modules, addresses);
}

void Symbolizer::prepare(std::vector<Module> modules, std::vector<std::uint64_t> addresses) {
  Implementation& implementation = *implementation_;
  try {
    // On a thread of its own, once the lookups of earlier calls have ended.
    implementation.preparing = std::async(
        std::launch::async, [&implementation, before = std::move(implementation.preparing),
                             modules = std::move(modules), addresses = std::move(addresses)] {
          if (before.valid()) {
            before.wait();
          }
          implementation.symbolicate(modules, addresses);
        });
  } catch (const std::system_error&) {
    // No thread to spare: the files are opened when they are first asked for.
  }
}

std::vector<std::vector<SymbolicatedFrame>> Symbolizer::Implementation::symbolicate(
    const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses) {
  std::vector<std::vector<SymbolicatedFrame>> results(addresses.size());

  std::vector<const Module*> byBase;
  byBase.reserve(modules.size());
  for (const Module& module : modules) {
    if (module.size != 0) {
      byBase.push_back(&module);
    }
  }
  std::stable_sort(byBase.begin(), byBase.end(), [](const Module* left, const Module* right) {
    return left->baseAddress < right->baseAddress;
  });

  // Addresses in ascending order, so that modules are met in order and repeated
  // addresses are looked up once.
  std::vector<std::size_t> order(addresses.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return addresses[left] < addresses[right];
  });

  std::size_t next = 0;  // the first module whose base lies above the current address
  std::optional<std::size_t> previous;
  for (const std::size_t index : order) {
    const std::uint64_t address = addresses[index];
    if (previous && addresses[*previous] == address) {
      results[index] = results[*previous];
      continue;
    }
    previous = index;
    while (next < byBase.size() && byBase[next]->baseAddress <= address) {
      ++next;
    }
    if (next == 0) {
      continue;
    }
    const Module& module = *byBase[next - 1];
    if (address - module.baseAddress >= module.size) {
      continue;
    }
    results[index] = lookUp(module, address);
  }
  return results;
}

}  // namespace talvenor::symbolication
