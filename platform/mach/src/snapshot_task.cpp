/*
 * Serves a task's memory and threads from data held in `regions_` and `threads_`. Mapping keeps
 * the regions non-empty and free of overlap, newer bytes replacing older ones at the same
 * addresses, and reading relies on this when it steps from one region to the next. The thread
 * getters answer by index into `threads_`, with absent for an index past its end.
 */
#include "talvenor/mach/snapshot_task.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace talvenor::mach {

void SnapshotTask::map(std::uint64_t address, std::vector<std::byte> bytes) {
  if (bytes.empty()) {
    return;
  }
  // Bytes past the top of the address space have nowhere to live.
  const std::uint64_t room = UINT64_MAX - address;
  if (bytes.size() - 1 > room) {
    bytes.resize(static_cast<std::size_t>(room) + 1);
  }
  // The range is kept by its last address, since one past the end would wrap to 0 for a region
  // that touches UINT64_MAX.
  const std::uint64_t last = address + (bytes.size() - 1);

  // Trim every region that overlaps [address, last], keeping what lies outside it.
  auto it = regions_.upper_bound(address);
  // The nearest region starting at or below `address` may reach into the new range, in which case
  // the walk starts there.
  if (it != regions_.begin()) {
    const auto before = std::prev(it);
    if (before->first + (before->second.size() - 1) >= address) {
      it = before;
    }
  }
  while (it != regions_.end() && it->first <= last) {
    const std::uint64_t start = it->first;
    std::vector<std::byte>& old = it->second;
    const std::uint64_t oldLast = start + (old.size() - 1);
    // An old region can stick out on both sides: with 0x1000..0x1FFF mapped and 0x1400..0x14FF
    // new, the tail moves to 0x1500 and the head shrinks to 0x400 bytes. The tail must be copied
    // before the resize or erase below discards it.
    if (oldLast > last) {
      const auto keep = static_cast<std::ptrdiff_t>(last + 1 - start);
      regions_.emplace(last + 1, std::vector<std::byte>(old.begin() + keep, old.end()));
    }
    if (start < address) {
      old.resize(static_cast<std::size_t>(address - start));
      ++it;
    } else {
      it = regions_.erase(it);
    }
  }
  regions_.emplace(address, std::move(bytes));
}

void SnapshotTask::map(std::uint64_t address, const void* bytes, std::size_t size) {
  const auto* first = static_cast<const std::byte*>(bytes);
  map(address, std::vector<std::byte>(first, first + size));
}

bool SnapshotTask::read(std::uint64_t address, std::span<std::byte> out) {
  if (out.empty()) {
    return true;
  }
  if (address > UINT64_MAX - (out.size() - 1)) {
    return false;
  }
  auto first = regions_.upper_bound(address);
  if (first == regions_.begin()) {
    return false;
  }
  --first;
  // Check that the regions cover the whole range before copying anything.
  std::uint64_t cursor = address;
  std::uint64_t left = out.size();
  auto it = first;
  for (;;) {
    // A gap anywhere fails the read with `out` still untouched.
    if (it == regions_.end() || it->first > cursor) {
      return false;
    }
    if (cursor - it->first >= it->second.size()) {
      return false;
    }
    const std::uint64_t available = it->second.size() - (cursor - it->first);
    if (available >= left) {
      break;
    }
    left -= available;
    cursor += available;
    ++it;
  }
  std::size_t done = 0;
  cursor = address;
  for (it = first; done < out.size(); ++it) {
    const auto offset = static_cast<std::size_t>(cursor - it->first);
    const std::size_t take = std::min(it->second.size() - offset, out.size() - done);
    std::memcpy(out.data() + done, it->second.data() + offset, take);
    done += take;
    cursor += take;
  }
  return true;
}

std::optional<std::size_t> SnapshotTask::threadCount() {
  // The flag affects only the count; the getters below do not consult it.
  if (threadListFails_) {
    return std::nullopt;
  }
  return threads_.size();
}

std::optional<ThreadRegisters> SnapshotTask::threadState(std::size_t thread) {
  return thread < threads_.size() ? threads_[thread].state : std::nullopt;
}

std::optional<ExceptionState> SnapshotTask::exceptionState(std::size_t thread) {
  return thread < threads_.size() ? threads_[thread].exceptionState : std::nullopt;
}

std::optional<std::uint64_t> SnapshotTask::threadId(std::size_t thread) {
  return thread < threads_.size() ? threads_[thread].id : std::nullopt;
}

std::optional<std::string> SnapshotTask::threadName(std::size_t thread) {
  return thread < threads_.size() ? threads_[thread].name : std::nullopt;
}

}  // namespace talvenor::mach
