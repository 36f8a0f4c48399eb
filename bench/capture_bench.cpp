// The capture of a saved crashed process, as `talvenor capture` runs it: the corpse is
// loaded (its images mapped from this machine's files), the report built with every
// distinct code address symbolicated from the image files (function, offset, file, line,
// inline chain), encoded and written into a report directory.
//
// The corpse is written here, once: 256 threads of 256 frame records each, whose return
// addresses lie in the C library, a file that is the same whatever this program was built
// with: 1024 distinct ones spread over its code, and, at the bottom of each stack, 16 of
// its functions. Its separate debug file is read when the system has one (Debian's
// libc6-dbg); without one, the names come from its symbol table alone.
//
// BM_SymbolizerFirstUse measures what a new symbolizer pays before its first answers from
// the C library, in a fresh process: opening the file, its symbol table and its debug
// information.
//
// BM_SymbolizerStartedAhead measures the same answers from a server started ahead and
// idle, as a crash handler's is: /0 only started, /1 told to prepare the C library too
// (Symbolizer::prepareAhead), which it has done before the symbolizer is made. The
// counter serverCpuMs is the server's CPU time from then to the answers.
//
// TALVENOR_BENCH_CORPSE=DIR keeps the corpse in DIR (corpse.json) for `talvenor capture`.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "talvenor/corpse/corpse_file.h"
#include "talvenor/inspection/reporter.h"
#include "talvenor/symbolication/symbolizer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kThreads = 256;
constexpr std::size_t kFrames = 256;
constexpr std::size_t kDistinctAddresses = 1024;
constexpr std::uint64_t kFrameSpacing = 64;
constexpr std::uint64_t kStacks = 0x7E0000000000;

// An image of this process as the symbolizer and the corpse see it.
struct LoadedImage {
  std::string path;
  std::uint64_t base = 0;  // where its lowest segment starts
  std::uint64_t size = 0;
  std::uint64_t linkAddress = 0;
  std::uint64_t codeStart = 0;  // its executable segment
  std::uint64_t codeEnd = 0;
};

// The first loaded library whose path holds `name`.
LoadedImage loadedImage(const std::string& name) {
  struct Search {
    const std::string* name;
    LoadedImage found;
  } search{&name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& wanted = *static_cast<Search*>(data);
        const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const bool matches = path.find(*wanted.name) != std::string::npos;
        if (!matches || !wanted.found.path.empty()) {
          return 0;
        }
        std::uint64_t low = UINT64_MAX;
        std::uint64_t high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) {
            continue;
          }
          low = std::min<std::uint64_t>(low, header.p_vaddr & ~std::uint64_t{0xFFF});
          high = std::max<std::uint64_t>(high, header.p_vaddr + header.p_memsz);
          if ((header.p_flags & PF_X) != 0) {
            wanted.found.codeStart = info->dlpi_addr + header.p_vaddr;
            wanted.found.codeEnd = wanted.found.codeStart + header.p_memsz;
          }
        }
        wanted.found.path = path;
        wanted.found.linkAddress = low;
        wanted.found.base = info->dlpi_addr + low;
        wanted.found.size = high - low;
        return 1;
      },
      &search);
  if (search.found.path.empty() || search.found.codeEnd == 0) {
    throw std::runtime_error("no loaded image named " + name);
  }
  return search.found;
}

// Addresses inside 16 functions of the C library, a few bytes past their starts.
std::vector<std::uint64_t> libcAddresses() {
  std::vector<std::uint64_t> addresses;
  for (const char* name :
       {"malloc", "free", "qsort", "strtol", "fopen", "fclose", "fwrite", "getenv", "setlocale",
        "sprintf", "pthread_create", "abort", "atoi", "fflush", "bsearch", "strerror"}) {
    if (void* function = dlsym(RTLD_DEFAULT, name)) {
      addresses.push_back(reinterpret_cast<std::uintptr_t>(function) + 4);
    }
  }
  return addresses;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    text += kAlphabet[(chunk >> 18) & 63];
    text += kAlphabet[(chunk >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return text;
}

std::string imageJson(const LoadedImage& image) {
  return "{\"path\":\"" + image.path + "\",\"baseAddress\":" + std::to_string(image.base) +
         ",\"size\":" + std::to_string(image.size) + "}";
}

// Writes the corpse into `directory`; its path.
fs::path writeCorpse(const fs::path& directory) {
  const LoadedImage libc = loadedImage("libc.so");
  const std::uint64_t codeStep = (libc.codeEnd - libc.codeStart) / kDistinctAddresses;
  const std::vector<std::uint64_t> inLibc = libcAddresses();

  std::string memory;
  std::string threads;
  for (std::size_t thread = 0; thread < kThreads; ++thread) {
    const std::uint64_t stack = kStacks + thread * 0x100000;
    std::vector<std::uint8_t> bytes(kFrames * kFrameSpacing);
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      const std::uint64_t caller = frame + 1 < kFrames ? stack + (frame + 1) * kFrameSpacing : 0;
      // Each thread passes through its own run of the code, and ends in a function.
      const std::uint64_t returnAddress =
          frame + 1 < kFrames
              ? libc.codeStart + ((thread * 7 + frame) % kDistinctAddresses) * codeStep + 1
              : inLibc[thread % inLibc.size()];
      std::memcpy(bytes.data() + frame * kFrameSpacing, &caller, 8);
      std::memcpy(bytes.data() + frame * kFrameSpacing + 8, &returnAddress, 8);
    }
    memory += (thread == 0 ? "" : ",");
    memory += "{\"address\":" + std::to_string(stack) + ",\"base64\":\"" + base64(bytes) + "\"}";
    const std::uint64_t pc = libc.codeStart + thread * codeStep + 3;
    threads += (thread == 0 ? "" : ",");
    threads += "{\"id\":" + std::to_string(1000 + thread) + ",\"name\":\"worker\",\"state\":{" +
               "\"pc\":" + std::to_string(pc) + ",\"lr\":0,\"fp\":" + std::to_string(stack) +
               ",\"sp\":" + std::to_string(stack) + "}" +
               (thread == 0 ? ",\"exceptionState\":{\"far\":0,\"esr\":0,\"exception\":1}" : "") +
               "}";
  }
  const fs::path file = directory / "corpse.json";
  std::ofstream out(file, std::ios::binary);
  out << "{\"corpseVersion\":1,\"sysroot\":\"/\",\"reason\":{\"exception\":1,\"codes\":[1,0]},"
      << "\"images\":[" << imageJson(libc) << "],"
      << "\"memory\":[" << memory << "],\"threads\":[" << threads << "]}";
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
  return file;
}

// A directory of its own under the system's temporary directory, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "capture_bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_CaptureCorpse(benchmark::State& state) {
  const ScratchDirectory scratch;
  fs::path corpseDirectory = scratch.path();
  if (const char* keep = std::getenv("TALVENOR_BENCH_CORPSE")) {
    corpseDirectory = keep;
    fs::create_directories(corpseDirectory);
  }
  const fs::path corpse = writeCorpse(corpseDirectory);
  const talvenor::TalvenorReporter reporter(
      talvenor::TalvenorReportStore(scratch.path() / "reports"),
      talvenor::Logger("capture_bench", "extension", nullptr));

  double elapsedMilliseconds = 0;
  std::size_t frames = 0;
  std::size_t symbols = 0;
  for (auto _ : state) {
    auto loaded = talvenor::corpse::load(corpse);
    if (const auto* error = std::get_if<talvenor::corpse::LoadError>(&loaded)) {
      state.SkipWithError(error->message.c_str());
      return;
    }
    const auto written = reporter.process(std::get<0>(loaded));
    if (!written) {
      state.SkipWithError("the report was not written");
      return;
    }
    elapsedMilliseconds += written->elapsedMilliseconds;
    frames = 0;
    symbols = 0;
    for (const auto& thread : written->threads) {
      frames += thread.frames.size();
      for (const auto& frame : thread.frames) {
        symbols += frame.symbols.empty() ? 0U : 1U;
      }
    }
    state.PauseTiming();
    fs::remove(reporter.store().url(written->id));
    state.ResumeTiming();
  }
  // A few of the spread addresses fall between functions (padding, the PLT).
  if (frames != kThreads * kFrames || symbols < frames * 9 / 10) {
    state.SkipWithError("the capture missed frames or symbols");
  }
  state.counters["elapsedMilliseconds"] =
      benchmark::Counter(elapsedMilliseconds, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_CaptureCorpse)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each use runs in a child process of its own: a capture meets the C library once, in a
// process whose memory is fresh, and a use in this process after the first would find
// the memory a previous one freed already in place.
void BM_SymbolizerFirstUse(benchmark::State& state) {
  const LoadedImage libc = loadedImage("libc.so");
  const talvenor::symbolication::Module module{libc.path, libc.base, libc.size, libc.linkAddress};
  const std::vector<std::uint64_t> addresses = libcAddresses();
  for (auto _ : state) {
    int channel[2];
    if (pipe(channel) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      const auto start = std::chrono::steady_clock::now();
      talvenor::symbolication::Symbolizer symbolizer;
      const auto lists = symbolizer.symbolicate({module}, addresses);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const auto& list : lists) {
        seconds = list.empty() ? -1 : seconds;  // every address must get its name
      }
      const bool sent = write(channel[1], &seconds, sizeof seconds) == sizeof seconds;
      _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    double seconds = -1;
    const bool received = child > 0 && read(channel[0], &seconds, sizeof seconds) == sizeof seconds;
    close(channel[0]);
    if (child > 0) {
      waitpid(child, nullptr, 0);
    }
    if (!received || seconds < 0) {
      state.SkipWithError("the C library's addresses were not all named");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SymbolizerFirstUse)->Unit(benchmark::kMillisecond)->UseManualTime();

// The processes this process started and that have not been reaped.
std::vector<std::string> childProcesses() {
  std::vector<std::string> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string child;
    while (in >> child) {
      children.push_back(child);
    }
  }
  return children;
}

// The CPU time of all the threads of the process, in nanoseconds, and whether every one
// of them sleeps.
struct ProcessCpu {
  std::uint64_t nanoseconds = 0;
  bool asleep = true;
};

ProcessCpu processCpu(const std::string& pid) {
  ProcessCpu cpu;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t onCpu = 0;
    schedstat >> onCpu;
    cpu.nanoseconds += onCpu;
    std::ifstream stat(task.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t state = line.rfind(") ");
    cpu.asleep = cpu.asleep && state != std::string::npos && state + 2 < line.size() &&
                 line[state + 2] == 'S';
  }
  return cpu;
}

std::uint64_t childrenCpu() {
  std::uint64_t total = 0;
  for (const std::string& child : childProcesses()) {
    total += processCpu(child).nanoseconds;
  }
  return total;
}

// Waits until every child process has slept through a few checks in a row (its start-up
// and preparing done), for at most 30 seconds.
bool awaitIdleChildren() {
  int quiet = 0;
  for (int check = 0; check < 3000 && quiet < 5; ++check) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> children = childProcesses();
    bool asleep = !children.empty();
    for (const std::string& child : children) {
      asleep = asleep && processCpu(child).asleep;
    }
    quiet = asleep ? quiet + 1 : 0;
  }
  return quiet >= 5;
}

void BM_SymbolizerStartedAhead(benchmark::State& state) {
  const bool prepared = state.range(0) != 0;
  const LoadedImage libc = loadedImage("libc.so");
  const talvenor::symbolication::Module module{libc.path, libc.base, libc.size, libc.linkAddress};
  const std::vector<std::uint64_t> addresses = libcAddresses();
  double serverMilliseconds = 0;
  for (auto _ : state) {
    int channel[2];
    if (pipe(channel) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      talvenor::symbolication::Symbolizer::startAhead();
      if (prepared) {
        talvenor::symbolication::Symbolizer::prepareAhead({libc.path});
      }
      double measured[2] = {-1, 0};  // seconds to the answers, the server's CPU seconds
      if (awaitIdleChildren()) {
        const std::uint64_t cpuBefore = childrenCpu();
        const auto start = std::chrono::steady_clock::now();
        talvenor::symbolication::Symbolizer symbolizer;
        const auto lists = symbolizer.symbolicate({module}, addresses);
        measured[0] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        measured[1] = static_cast<double>(childrenCpu() - cpuBefore) / 1e9;
        for (const auto& list : lists) {
          measured[0] = list.empty() ? -1 : measured[0];  // every address must get its name
        }
      }
      const bool sent = write(channel[1], measured, sizeof measured) == sizeof measured;
      _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    double measured[2] = {-1, 0};
    const bool received =
        child > 0 && read(channel[0], measured, sizeof measured) == sizeof measured;
    close(channel[0]);
    if (child > 0) {
      waitpid(child, nullptr, 0);
    }
    if (!received || measured[0] < 0) {
      state.SkipWithError("the server did not settle, or the addresses were not all named");
      return;
    }
    state.SetIterationTime(measured[0]);
    serverMilliseconds += measured[1] * 1000;
  }
  state.counters["serverCpuMs"] =
      benchmark::Counter(serverMilliseconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SymbolizerStartedAhead)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
