#include "talvenor/inspection/report_builder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "talvenor/clock/continuous_clock.h"
#include "talvenor/inspection/crash_annotations.h"
#include "talvenor/inspection/crumbs_reader.h"
#include "talvenor/inspection/cxx_exception_reader.h"
#include "talvenor/inspection/elf_image.h"
#include "talvenor/inspection/macho_image.h"
#include "talvenor/inspection/process_record.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/process_info.h"
#include "talvenor/mach/mach.h"

namespace talvenor {
namespace {

// What one pass over the opened images finds.
struct ImagePass {
  std::optional<std::size_t> executableIndex;
  std::vector<TalvenorReport::Annotation> annotations;
  std::optional<TalvenorReport::Crumbs> crumbs;
};

// Takes what one opened image offers: whether it is the executable (a Mach-O MH_EXECUTE
// image, or an ELF main program), its annotation, and the breadcrumbs while none are found.
template <typename View>
void takeFrom(const View& view, std::size_t index, const TalvenorReport::Image& image,
              ImagePass& pass) {
  if (view.isExecutable() && !pass.executableIndex) {
    pass.executableIndex = index;
  }
  if (auto found = CrashAnnotations::read(view, image.name())) {
    pass.annotations.push_back({std::move(found->image), std::move(found->message),
                                std::move(found->message2), std::move(found->signature),
                                found->abortCause});
  }
  if (!pass.crumbs) {
    pass.crumbs = CrumbsReader::read(view);
  }
}

// Each image is opened once: as Mach-O, and failing that as ELF, whose section table is
// read from its file.
ImagePass passOverImages(const TaskMemory& memory, const std::vector<TalvenorReport::Image>& sorted,
                         const TalvenorReportBuilder::LocalPath& localPath) {
  ImagePass pass;
  for (std::size_t index = 0; index < sorted.size(); ++index) {
    const TalvenorReport::Image& image = sorted[index];
    if (const auto macho = MachOImage::make(memory, image.baseAddress)) {
      takeFrom(*macho, index, image, pass);
      continue;
    }
    const std::filesystem::path path(image.path);
    if (const auto elf =
            ElfImage::make(memory, image.baseAddress, localPath ? localPath(path) : path)) {
      takeFrom(*elf, index, image, pass);
    }
  }
  return pass;
}

// The crashed thread: the first that faulted, else the first whose stack passes through
// one of the functions that end a process by a signal, else the first thread.
void markCrashedThread(const std::vector<ThreadSnapshot>& snapshots,
                       std::vector<TalvenorReport::Thread>& threads) {
  if (threads.empty()) {
    return;
  }
  for (std::size_t i = 0; i < snapshots.size() && i < threads.size(); ++i) {
    if (snapshots[i].faulted()) {
      threads[i].isCrashed = true;
      return;
    }
  }
  static constexpr std::array<std::string_view, 5> kSignalling = {
      "__pthread_kill", "abort", "__abort_with_payload", "pthread_kill", "raise"};
  for (TalvenorReport::Thread& thread : threads) {
    for (const TalvenorReport::Frame& frame : thread.frames) {
      for (const TalvenorReport::Symbol& symbol : frame.symbols) {
        if (std::find(kSignalling.begin(), kSignalling.end(), symbol.name) != kSignalling.end()) {
          thread.isCrashed = true;
          return;
        }
      }
    }
  }
  threads.front().isCrashed = true;
}

// The path without its last component, by URL path arithmetic: trailing slashes do not
// make an empty last component ("/a/b/" gives "/a", where parent_path gives "/a/b").
std::filesystem::path withoutLastComponent(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return std::filesystem::path(text).parent_path();
}

// The application's identity, from the bundle that holds its executable: the directory of
// the executable (a flat bundle), then three levels up (Contents/MacOS/executable).
TalvenorReport::App applicationFacts(const std::optional<TalvenorReport::Image>& executable,
                                     const TalvenorReportBuilder::BundleInfo& bundleInfo) {
  TalvenorReport::App app;
  app.osVersion = operatingSystemVersionString();
  if (!executable) {
    return app;
  }
  app.executable = executable->name();
  const std::filesystem::path flat = withoutLastComponent(executable->path);
  const std::filesystem::path nested = withoutLastComponent(withoutLastComponent(flat));
  for (const auto& candidate : {flat, nested}) {
    auto info = bundleInfo(candidate);
    if (!info || !info->contains("CFBundleIdentifier")) {
      continue;
    }
    app.bundleID = textEntry(*info, "CFBundleIdentifier");
    app.version = textEntry(*info, "CFBundleShortVersionString");
    app.build = textEntry(*info, "CFBundleVersion");
    break;
  }
  return app;
}

// The physical footprint of this process (the reporter, not the crashed task).
std::optional<std::uint64_t> ownFootprint() {
  std::array<mach::integer_t, mach::TASK_VM_INFO_COUNT> info{};
  mach::mach_msg_type_number_t count = mach::TASK_VM_INFO_COUNT;
  if (mach::task_info(mach::mach_task_self_, mach::TASK_VM_INFO, info.data(), &count) !=
      mach::KERN_SUCCESS) {
    return std::nullopt;
  }
  std::uint64_t footprint = 0;
  std::memcpy(
      &footprint,
      reinterpret_cast<const std::byte*>(info.data()) + mach::layout::kTaskVmInfoPhysFootprint,
      sizeof footprint);
  return footprint;
}

// The images in ascending address order, as the report lists them.
std::vector<TalvenorReport::Image> sortedReportImages(
    const std::vector<TalvenorReportBuilder::Image>& images) {
  std::vector<TalvenorReport::Image> sorted;
  sorted.reserve(images.size());
  for (const TalvenorReportBuilder::Image& image : images) {
    sorted.push_back({image.path, image.uuid, image.baseAddress, image.size,
                      TalvenorReport::Image::buildIDText(image.buildID), image.fileNotUsed,
                      image.fileDeleted});
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TalvenorReport::Image& a, const TalvenorReport::Image& b) {
                     return a.baseAddress < b.baseAddress;
                   });
  return sorted;
}

// Whether a faulted thread's "far" names a fault address: not when the signal is known
// to have none (a signal a process sent, or one the kernel raised for no access), by the
// same rule as the process record's address.
bool signalHasFaultAddress(const std::optional<ProcessFacts>& facts) {
  if (!facts || !facts->signal) {
    return true;
  }
  return facts->signal->code > 0 && facts->signal->address.has_value();
}

// The machine's own registers in place of the thread state's, for every thread that has
// them; the exception state's keys that the crashed-thread rule and readers look at stay.
void takeNativeRegisters(const TalvenorReportBuilder::NativeRegisters& native,
                         const std::vector<ThreadSnapshot>& snapshots, bool faultAddressKnown,
                         std::vector<TalvenorReport::Thread>& threads) {
  if (!native) {
    return;
  }
  for (std::size_t i = 0; i < threads.size() && i < snapshots.size(); ++i) {
    std::map<std::string, std::uint64_t> registers = native(i);
    if (registers.empty()) {
      continue;
    }
    const std::map<std::string, std::uint64_t>& state = snapshots[i].registers;
    if (const auto exception = state.find("exception"); exception != state.end()) {
      registers.insert_or_assign("exception", exception->second);
    }
    if (const auto far = state.find("far");
        far != state.end() && snapshots[i].faulted() && faultAddressKnown) {
      registers.insert_or_assign("far", far->second);
    }
    threads[i].registers = std::move(registers);
  }
}

// When the crashed thread is being terminated by the C++ runtime, the annotation of the
// runtime's image that names the exception: the runtime is the image of one of the
// frames that show it terminating the thread (innermost first), and the thread's thread pointer
// leads to its thread-local list of handled exceptions.
std::optional<TalvenorReport::Annotation> uncaughtException(
    const TaskMemory& memory, const std::vector<TalvenorReport::Image>& sorted,
    const std::vector<TalvenorReport::Thread>& threads,
    const TalvenorReportBuilder::LocalPath& localPath) {
  const auto crashed = std::find_if(threads.begin(), threads.end(),
                                    [](const TalvenorReport::Thread& t) { return t.isCrashed; });
  if (crashed == threads.end()) {
    return std::nullopt;
  }
  const auto threadPointer = crashed->registers.find("fs_base");
  if (threadPointer == crashed->registers.end()) {
    return std::nullopt;
  }
  std::vector<std::size_t> runtimes;
  for (const std::size_t frame : CxxExceptionReader::terminatingFrames(crashed->frames)) {
    const auto index = FrameResolution::attribute(crashed->frames[frame].address, sorted);
    if (index && std::find(runtimes.begin(), runtimes.end(), *index) == runtimes.end()) {
      runtimes.push_back(*index);
    }
  }
  for (const std::size_t index : runtimes) {
    const TalvenorReport::Image& image = sorted[index];
    const std::filesystem::path path(image.path);
    const auto elf = ElfImage::make(memory, image.baseAddress, localPath ? localPath(path) : path);
    if (!elf) {
      continue;
    }
    if (auto found = CxxExceptionReader::annotation(*elf, image.name(), threadPointer->second)) {
      return TalvenorReport::Annotation{std::move(found->image), std::move(found->message),
                                        std::move(found->message2), std::move(found->signature),
                                        found->abortCause};
    }
  }
  return std::nullopt;
}

std::optional<InfoDictionary> openBundleInfo(const std::filesystem::path& directory) {
  auto bundle = Bundle::open(directory);
  if (!bundle) {
    return std::nullopt;
  }
  return bundle->infoDictionary();
}

}  // namespace

TalvenorReportBuilder::TalvenorReportBuilder(TaskMemory memory, std::vector<Image> images,
                                             TalvenorReport::Reason reason, Symbolicate symbolicate)
    : bundleInfo(openBundleInfo),
      localPath([](const std::filesystem::path& path) { return path; }),
      memory_(memory),
      images_(std::move(images)),
      reason_(std::move(reason)),
      symbolicate_(std::move(symbolicate)) {}

TalvenorReport TalvenorReportBuilder::build() const {
  const auto start = ContinuousClock::now();

  const std::vector<TalvenorReport::Image> sorted = sortedReportImages(images_);
  ImagePass pass = passOverImages(memory_, sorted, localPath);
  // The process says which file it runs: that is its executable, whatever its mapped headers
  // claim (a program may rewrite its own, and the C library has an interpreter too).
  if (processFacts && processFacts->executablePath) {
    for (std::size_t index = 0; index < sorted.size(); ++index) {
      if (sorted[index].path == *processFacts->executablePath) {
        pass.executableIndex = index;
        break;
      }
    }
  }

  const std::ptrdiff_t frameBound = std::max<std::ptrdiff_t>(frameLimit, 0);
  auto snapshots = ThreadWalker::threads(memory_, frameBound,
                                         std::max<std::ptrdiff_t>(threadLimit, 0), unwoundStack);
  FrameResolution::Result resolved =
      FrameResolution::resolve(snapshots, sorted, pass.executableIndex, symbolicate_);
  markCrashedThread(snapshots, resolved.threads);
  takeNativeRegisters(nativeRegisters, snapshots, signalHasFaultAddress(processFacts),
                      resolved.threads);
  // It says what ended the process, so it leads the annotations and makes the headline.
  if (auto exception = uncaughtException(memory_, sorted, resolved.threads, localPath)) {
    pass.annotations.insert(pass.annotations.begin(), std::move(*exception));
  }
  std::optional<TalvenorReport::Process> process;
  if (processFacts) {
    process = ProcessRecord::make(*processFacts);
  } else {
    // A saved process's report keeps the document's own members: where the limit cut a
    // stack is a fact of the Linux captures alone.
    for (TalvenorReport::Thread& thread : resolved.threads) {
      thread.stackCut = false;
    }
  }

  const ContinuousClock::Duration duration = start.duration(ContinuousClock::now());

  std::optional<TalvenorReport::Image> executable;
  if (pass.executableIndex) {
    executable = sorted[*pass.executableIndex];
  }
  TalvenorReport::App app = applicationFacts(executable, bundleInfo);
  std::vector<TalvenorReport::Image> listed =
      FrameResolution::reportImages(resolved.usedImages, sorted);
  const double elapsedMilliseconds = static_cast<double>(duration.seconds) * 1000.0 +
                                     static_cast<double>(duration.attoseconds) / 1e15;
  const std::optional<std::uint64_t> footprint = ownFootprint();

  TalvenorReport report(UUID::random(), std::chrono::system_clock::now(), std::move(app), reason_,
                        std::move(listed), std::move(resolved.threads), std::move(pass.annotations),
                        std::move(pass.crumbs), elapsedMilliseconds, footprint);
  report.process = std::move(process);
  return report;
}

}  // namespace talvenor
