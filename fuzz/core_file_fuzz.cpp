// Kernel core files: every input is read as a core (headers, notes, memory; no file it
// names is read) and the crashed process used as the extension uses one: its reason,
// images, memory, threads, unwound stacks and symbols. The input is also streamed through
// the core_pattern handler's spool, whose output must stay within its bound and is read
// the same way.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/inspection/thread_walker.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/linux/core_spool.h"
#include "talvenor/mach/task_provider.h"

namespace {

using talvenor::fuzz::require;

// A small limit, so that the spool's bound is met on small inputs too.
constexpr std::uint64_t kSpoolLimit = 1 << 16;

void useProcess(const talvenor::CrashedProcess& process) {
  (void)process.reason();
  std::vector<std::uint64_t> addresses;
  for (const auto& image : process.binaryImages()) {
    addresses.push_back(image.baseAddress);
    (void)process.localPath(image.path);
  }
  const talvenor::TaskMemory memory(process.corpsePort());
  const std::size_t rights = talvenor::mach::liveThreadRights();
  const auto threads = talvenor::ThreadWalker::threads(memory, 16, 16);
  require(talvenor::mach::liveThreadRights() == rights, "thread rights were not released");
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (const auto stack = process.unwindStack(i, 32)) {
      require(!stack->frames.empty() && stack->frames.size() <= 32,
              "an unwound stack out of its bounds");
      addresses.insert(addresses.end(), stack->frames.begin(), stack->frames.end());
    }
  }
  require(process.symbolicateAddresses(addresses).size() == addresses.size(),
          "symbolication did not answer every address");
}

void load(std::span<const std::byte> core) {
  talvenor::live::CoreOptions options;
  options.readMappedFiles = false;
  auto loaded = talvenor::live::loadCore(core, options);
  if (const auto* process = std::get_if<std::shared_ptr<const talvenor::CrashedProcess>>(&loaded)) {
    useProcess(**process);
  } else {
    const auto& message = std::get<talvenor::live::CoreError>(loaded).message;
    require(!message.empty() && message.find('\n') == std::string::npos,
            "an error that is not one line");
  }
}

// The bytes of a memory file.
std::vector<std::byte> contentsOf(int descriptor) {
  const off_t size = ::lseek(descriptor, 0, SEEK_END);
  std::vector<std::byte> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!bytes.empty() &&
      ::pread(descriptor, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
  }
  return bytes;
}

void spool(std::span<const std::byte> core) {
  const int input = ::memfd_create("core", MFD_CLOEXEC);
  const int output = ::memfd_create("spool", MFD_CLOEXEC);
  require(input >= 0 && output >= 0, "no memory file");
  require(::write(input, core.data(), core.size()) == static_cast<ssize_t>(core.size()),
          "the input was not written");
  ::lseek(input, 0, SEEK_SET);
  std::uint64_t seen = 0;
  const auto spooled = talvenor::live::spoolCore(
      input, output, [&seen](std::span<const std::byte> bytes) { seen += bytes.size(); },
      kSpoolLimit);
  if (const auto* result = std::get_if<talvenor::live::SpooledCore>(&spooled)) {
    require(seen == core.size(), "the sink did not see the whole input");
    require(result->memoryKept <= kSpoolLimit, "the spool kept more than its limit");
    require(result->bytesRead == core.size(), "the input was not read to its end");
    const std::vector<std::byte> bytes = contentsOf(output);
    // Headers and notes aside, which the input's own size bounds.
    require(bytes.size() <= 2 * core.size() + kSpoolLimit + 4096, "a spool out of its bound");
    load(bytes);
  }
  ::close(input);
  ::close(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> core = talvenor::fuzz::bytesOf(data, size);
  load(core);
  spool(core);
  return 0;
}
