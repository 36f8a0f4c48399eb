#pragma once

#include <cstddef>

namespace talvenor::live {

// Readies the allocator for a capture, which allocates most of what it needs within a
// few milliseconds: every thread allocates from one heap, and that heap is grown at once
// and backed by huge pages where the kernel grants them (one fault per 2 MiB rather than
// per 4 KiB page; on virtual machines a fault can cost more than filling its page). On
// destruction, memory the capture freed goes back to the system. Only one at a time, on
// the supervisor's thread, before the capture starts threads of its own.
class CaptureHeap {
 public:
  CaptureHeap();
  ~CaptureHeap();
  CaptureHeap(const CaptureHeap&) = delete;
  CaptureHeap& operator=(const CaptureHeap&) = delete;
};

}  // namespace talvenor::live
