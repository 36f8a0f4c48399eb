// Saved crashed processes: the corpse document, and the image files a corpse maps into
// its task. Every input is tried both ways: as a document (loaded with the fixture folder
// as the corpse's folder) and as the bytes of an image file. A loaded corpse is then used
// as the extension would use it: its reason, images, memory, threads and symbols.
//
// A document may name a sysroot only as "root", the fixture's one, so that no input maps
// or symbolicates files of this machine; inputs naming any other are refused.

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "talvenor/corpse/corpse_file.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/inspection/macho_image.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/inspection/thread_walker.h"
#include "talvenor/mach/task_provider.h"

namespace {

namespace fs = std::filesystem;
using talvenor::fuzz::require;

const fs::path kCorpseDirectory = TALVENOR_FUZZ_CORPSE_DIR;

// False when the document names a sysroot other than the fixture's.
bool staysInFixture(std::string_view document) {
  static simdjson::dom::parser parser;
  simdjson::dom::object top;
  if (parser.parse(document.data(), document.size()).get(top) != simdjson::SUCCESS) {
    return true;  // the loader refuses it before looking at any file
  }
  for (const auto member : top) {
    std::string_view sysroot;
    if (member.key == "sysroot" && member.value.get(sysroot) == simdjson::SUCCESS &&
        sysroot != "root") {
      return false;
    }
  }
  return true;
}

void checkLayout(const talvenor::corpse::ImageLayout& layout, std::uint64_t fileSize) {
  require(!layout.segments.empty(), "a layout without segments");
  std::uint64_t total = 0;
  for (const auto& segment : layout.segments) {
    require(segment.memorySize != 0 && segment.fileSize <= segment.memorySize,
            "a segment's file bytes exceed its memory");
    require(segment.fileOffset <= fileSize && segment.fileSize <= fileSize - segment.fileOffset,
            "a segment's file bytes lie outside the file");
    require(segment.address >= layout.linkAddress, "a segment below the link address");
    require(segment.memorySize - 1 <= UINT64_MAX - segment.address,
            "a segment past the end of the address space");
    total += segment.memorySize;
    require(total <= talvenor::corpse::kMaxImageMemory, "an image larger than the budget");
  }
  require(layout.extent() != 0, "a layout of extent 0");
}

// A path the corpse gives for one of its process's files lies in its sysroot, or nowhere.
void checkLocalPath(const talvenor::CrashedProcess& process, const std::string& processPath) {
  const fs::path local = process.localPath(processPath);
  if (local.string().starts_with("/dev/null/")) {
    return;
  }
  std::error_code error;
  const fs::path real = fs::weakly_canonical(local, error);
  static const fs::path realSysroot = fs::weakly_canonical(kCorpseDirectory / "root");
  require(
      !error &&
          std::mismatch(realSysroot.begin(), realSysroot.end(), real.begin(), real.end()).first ==
              realSysroot.end(),
      "a local path leaves the sysroot");
}

void useProcess(const talvenor::CrashedProcess& process) {
  (void)process.reason();
  const auto images = process.binaryImages();
  const talvenor::TaskMemory memory(process.corpsePort());
  std::vector<std::uint64_t> addresses;
  for (const auto& image : images) {
    if (const auto view = talvenor::MachOImage::make(memory, image.baseAddress)) {
      (void)view->sections();
      (void)view->uuid();
    }
    checkLocalPath(process, image.path);
    if (addresses.size() < 4) {
      addresses.push_back(image.baseAddress);
    }
  }
  const std::size_t rights = talvenor::mach::liveThreadRights();
  for (const auto& thread : talvenor::ThreadWalker::threads(memory, 16, 16)) {
    if (!thread.frames.empty() && addresses.size() < 8) {
      addresses.push_back(thread.frames.front());
    }
  }
  require(talvenor::mach::liveThreadRights() == rights, "thread rights were not released");
  require(process.symbolicateAddresses(addresses).size() == addresses.size(),
          "symbolication did not answer every address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto layout = talvenor::corpse::readImageLayout(talvenor::fuzz::bytesOf(data, size))) {
    checkLayout(*layout, size);
  }

  const std::string_view document(reinterpret_cast<const char*>(data), size);
  if (!staysInFixture(document)) {
    return -1;
  }
  auto loaded = talvenor::corpse::load(document, kCorpseDirectory);
  if (const auto* error = std::get_if<talvenor::corpse::LoadError>(&loaded)) {
    require(!error->message.empty(), "a load error without a message");
    require(error->message.find('\n') == std::string::npos, "a load error of several lines");
    return 0;
  }
  useProcess(*std::get<0>(loaded));
  return 0;
}
