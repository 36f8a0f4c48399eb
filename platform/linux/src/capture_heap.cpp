#include "capture_heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace talvenor::live {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Large enough for the report of 256 threads 256 frames deep, and below the largest
// threshold above which the allocator maps each block on its own.
constexpr std::size_t kReserve = std::size_t{30} << 20;
// The allocator's own defaults, restored afterwards.
constexpr int kDefaultThreshold = 128 * 1024;

}  // namespace

CaptureHeap::CaptureHeap() {
  mallopt(M_ARENA_MAX, 1);  // the capture's threads share the heap readied here
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReserve + kHugePage));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReserve * 2));
  // Grows the heap by the reserve; freed, the space stays at its top for what follows.
  void* block = std::malloc(kReserve);
  if (block == nullptr) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + kReserve) & ~(kHugePage - 1);
  if (first < end) {
    // Advice only: without transparent huge pages the heap works as before.
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
  std::free(block);
}

CaptureHeap::~CaptureHeap() {
  mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
  malloc_trim(0);
}

}  // namespace talvenor::live
