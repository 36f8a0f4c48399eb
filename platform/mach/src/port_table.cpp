// The kernel's task and thread calls over one process-wide table of port names.
//
// The table is the only global state: a kernel keeps one name space per task, and
// this process stands in for both. Names are handed out fresh and never reused while
// they are live, so a stale name fails instead of reaching another task or thread.
// Providers are called outside the table's lock, so a slow provider (a process under
// ptrace) does not hold up calls on other ports.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "self_task.h"
#include "talvenor/mach/mach.h"
#include "talvenor/mach/task_provider.h"

namespace talvenor::mach {
namespace {

// The name reserved for the process's own task, outside the range of fresh names
// until they wrap around, and skipped then.
constexpr mach_port_t kSelfTaskName = 0x103;
constexpr mach_port_t kFirstFreshName = 0x203;
constexpr mach_port_t kNullName = 0;
constexpr mach_port_t kDeadName = 0xFFFFFFFF;

// Byte sizes of the structures the calls fill in.
constexpr std::size_t kThreadStateBytes = ARM_THREAD_STATE64_COUNT * 4;
constexpr std::size_t kExceptionStateBytes = ARM_EXCEPTION_STATE64_COUNT * 4;
constexpr std::size_t kIdentifierInfoBytes = THREAD_IDENTIFIER_INFO_COUNT * 4;
constexpr std::size_t kExtendedInfoBytes = THREAD_EXTENDED_INFO_COUNT * 4;
constexpr std::size_t kTaskVmInfoBytes = TASK_VM_INFO_COUNT * 4;

static_assert(sizeof(std::size_t) == sizeof(vm_size_t), "a read's size must fit in memory");

// Reads of up to this many bytes are staged on the stack.
constexpr std::size_t kStackStagingBytes = 256;

struct Port {
  std::shared_ptr<TaskProvider> provider;
  // Set for a thread port: the thread's index in its provider.
  std::optional<std::size_t> thread;
};

class PortTable {
 public:
  PortTable() { ports_.emplace(kSelfTaskName, Port{std::make_shared<detail::SelfTask>(), {}}); }

  mach_port_t addTask(std::shared_ptr<TaskProvider> provider) {
    std::lock_guard lock(mutex_);
    const mach_port_t name = freshName();
    ports_.emplace(name, Port{std::move(provider), {}});
    return name;
  }

  void removeTask(mach_port_t name) {
    std::lock_guard lock(mutex_);
    const auto found = ports_.find(name);
    if (name != kSelfTaskName && found != ports_.end() && !found->second.thread) {
      ports_.erase(found);
    }
  }

  std::optional<Port> find(mach_port_t name) {
    std::lock_guard lock(mutex_);
    const auto found = ports_.find(name);
    if (found == ports_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  // Gives every thread of the provider a fresh port and returns the array of names,
  // which the table owns until vm_deallocate frees it by its address.
  mach_port_t* addThreads(const std::shared_ptr<TaskProvider>& provider, std::size_t count) {
    auto names = std::make_unique<mach_port_t[]>(count);
    mach_port_t* array = names.get();
    std::lock_guard lock(mutex_);
    const auto slot = arrays_.emplace(reinterpret_cast<std::uintptr_t>(array), nullptr).first;
    std::size_t added = 0;
    try {
      for (; added < count; ++added) {
        names[added] = freshName();
        ports_.emplace(names[added], Port{provider, added});
      }
    } catch (...) {
      // Out of memory half-way: no right is handed out.
      for (std::size_t index = 0; index < added; ++index) {
        ports_.erase(array[index]);
      }
      arrays_.erase(slot);
      throw;
    }
    slot->second = std::move(names);
    threadRights_ += count;
    return array;
  }

  kern_return_t releaseThread(mach_port_t name) {
    std::lock_guard lock(mutex_);
    const auto found = ports_.find(name);
    if (found == ports_.end()) {
      return KERN_INVALID_NAME;
    }
    // Task ports are owned by whoever registered them; only thread rights are
    // released here.
    if (!found->second.thread) {
      return KERN_INVALID_ARGUMENT;
    }
    ports_.erase(found);
    --threadRights_;
    return KERN_SUCCESS;
  }

  kern_return_t freeArray(vm_address_t address) {
    std::lock_guard lock(mutex_);
    return arrays_.erase(address) == 1 ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
  }

  std::size_t threadRights() {
    std::lock_guard lock(mutex_);
    return threadRights_;
  }

 private:
  // Called with the lock held.
  mach_port_t freshName() {
    for (;;) {
      const mach_port_t name = next_++;
      if (name != kNullName && name != kDeadName && name != kSelfTaskName &&
          ports_.find(name) == ports_.end()) {
        return name;
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<mach_port_t, Port> ports_;
  std::unordered_map<std::uintptr_t, std::unique_ptr<mach_port_t[]>> arrays_;
  mach_port_t next_ = kFirstFreshName;
  std::size_t threadRights_ = 0;
};

// Never destroyed, so calls made while other static objects are torn down still
// find it.
PortTable& table() {
  static PortTable* const instance = new PortTable;
  return *instance;
}

// Makes the table, and with it the own task port, exist before main.
[[maybe_unused]] const bool kSelfTaskRegistered = (table(), true);

std::optional<Port> findTask(task_t name) {
  auto port = table().find(name);
  if (!port || port->thread) {
    return std::nullopt;
  }
  return port;
}

std::optional<Port> findThread(thread_act_t name) {
  auto port = table().find(name);
  if (!port || !port->thread) {
    return std::nullopt;
  }
  return port;
}

kern_return_t missing(mach_port_t name) {
  return table().find(name) ? KERN_INVALID_ARGUMENT : KERN_INVALID_NAME;
}

template <typename T>
void put(void* base, std::size_t offset, T value) {
  std::memcpy(static_cast<std::byte*>(base) + offset, &value, sizeof value);
}

// Runs one call's body; a provider that throws fails the call instead of unwinding
// through the kernel interface.
template <typename Body>
kern_return_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return KERN_FAILURE;
  }
}

}  // namespace

const mach_port_t mach_task_self_ = kSelfTaskName;

mach_port_t registerTask(std::shared_ptr<TaskProvider> provider) {
  if (!provider) {
    return kNullName;
  }
  return table().addTask(std::move(provider));
}

void unregisterTask(mach_port_t task) {
  table().removeTask(task);
}

std::size_t liveThreadRights() {
  return table().threadRights();
}

kern_return_t vm_read_overwrite(task_t task, vm_address_t address, vm_size_t size,
                                vm_address_t data, vm_size_t* outsize) {
  return guarded([&]() -> kern_return_t {
    if (outsize == nullptr) {
      return KERN_INVALID_ARGUMENT;
    }
    *outsize = 0;
    const auto port = findTask(task);
    if (!port) {
      return missing(task);
    }
    if (size == 0) {
      return KERN_SUCCESS;
    }
    if (data == 0 || data > UINT64_MAX - (size - 1)) {
      return KERN_INVALID_ARGUMENT;
    }
    if (address > UINT64_MAX - (size - 1)) {
      return KERN_INVALID_ADDRESS;
    }
    const auto bytes = static_cast<std::size_t>(size);
    // The destination is written only once the whole range has been read.
    std::array<std::byte, kStackStagingBytes> small;
    std::vector<std::byte> large;
    std::span<std::byte> staging;
    if (bytes <= small.size()) {
      staging = std::span(small).first(bytes);
    } else {
      large.resize(bytes);
      staging = large;
    }
    if (!port->provider->read(address, staging)) {
      return KERN_INVALID_ADDRESS;
    }
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(data)), staging.data(), bytes);
    *outsize = size;
    return KERN_SUCCESS;
  });
}

kern_return_t task_threads(task_t task, thread_act_array_t* threads,
                           mach_msg_type_number_t* count) {
  return guarded([&]() -> kern_return_t {
    if (threads == nullptr || count == nullptr) {
      return KERN_INVALID_ARGUMENT;
    }
    const auto port = findTask(task);
    if (!port) {
      return missing(task);
    }
    const auto threadCount = port->provider->threadCount();
    if (!threadCount || *threadCount > UINT32_MAX) {
      return KERN_FAILURE;
    }
    *threads = *threadCount == 0 ? nullptr : table().addThreads(port->provider, *threadCount);
    *count = static_cast<mach_msg_type_number_t>(*threadCount);
    return KERN_SUCCESS;
  });
}

kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor,
                               thread_state_t state, mach_msg_type_number_t* count) {
  return guarded([&]() -> kern_return_t {
    if (state == nullptr || count == nullptr) {
      return KERN_INVALID_ARGUMENT;
    }
    const auto port = findThread(thread);
    if (!port) {
      return missing(thread);
    }
    if (flavor == ARM_THREAD_STATE64) {
      if (*count < ARM_THREAD_STATE64_COUNT) {
        return KERN_INVALID_ARGUMENT;
      }
      const auto registers = port->provider->threadState(*port->thread);
      if (!registers) {
        return KERN_FAILURE;
      }
      std::memset(state, 0, kThreadStateBytes);
      put(state, layout::kThreadStateFp, registers->fp);
      put(state, layout::kThreadStateLr, registers->lr);
      put(state, layout::kThreadStateSp, registers->sp);
      put(state, layout::kThreadStatePc, registers->pc);
      *count = ARM_THREAD_STATE64_COUNT;
      return KERN_SUCCESS;
    }
    if (flavor == ARM_EXCEPTION_STATE64) {
      if (*count < ARM_EXCEPTION_STATE64_COUNT) {
        return KERN_INVALID_ARGUMENT;
      }
      const auto exception = port->provider->exceptionState(*port->thread);
      if (!exception) {
        return KERN_FAILURE;
      }
      std::memset(state, 0, kExceptionStateBytes);
      put(state, layout::kExceptionStateFar, exception->far);
      put(state, layout::kExceptionStateEsr, exception->esr);
      put(state, layout::kExceptionStateException, exception->exception);
      *count = ARM_EXCEPTION_STATE64_COUNT;
      return KERN_SUCCESS;
    }
    return KERN_INVALID_ARGUMENT;
  });
}

kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count) {
  return guarded([&]() -> kern_return_t {
    if (info == nullptr || count == nullptr) {
      return KERN_INVALID_ARGUMENT;
    }
    const auto port = findThread(thread);
    if (!port) {
      return missing(thread);
    }
    if (flavor == THREAD_IDENTIFIER_INFO) {
      if (*count < THREAD_IDENTIFIER_INFO_COUNT) {
        return KERN_INVALID_ARGUMENT;
      }
      const auto id = port->provider->threadId(*port->thread);
      if (!id) {
        return KERN_FAILURE;
      }
      std::memset(info, 0, kIdentifierInfoBytes);
      put(info, layout::kIdentifierInfoThreadId, *id);
      *count = THREAD_IDENTIFIER_INFO_COUNT;
      return KERN_SUCCESS;
    }
    if (flavor == THREAD_EXTENDED_INFO) {
      if (*count < THREAD_EXTENDED_INFO_COUNT) {
        return KERN_INVALID_ARGUMENT;
      }
      const auto name = port->provider->threadName(*port->thread);
      if (!name) {
        return KERN_FAILURE;
      }
      std::memset(info, 0, kExtendedInfoBytes);
      // At most 63 bytes, so the name is always zero-terminated.
      const std::size_t length =
          std::min<std::size_t>(name->size(), layout::kExtendedInfoNameSize - 1);
      std::memcpy(reinterpret_cast<std::byte*>(info) + layout::kExtendedInfoName, name->data(),
                  length);
      *count = THREAD_EXTENDED_INFO_COUNT;
      return KERN_SUCCESS;
    }
    return KERN_INVALID_ARGUMENT;
  });
}

kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t info,
                        mach_msg_type_number_t* count) {
  return guarded([&]() -> kern_return_t {
    if (info == nullptr || count == nullptr) {
      return KERN_INVALID_ARGUMENT;
    }
    const auto port = findTask(task);
    if (!port) {
      return missing(task);
    }
    if (flavor != TASK_VM_INFO || *count < TASK_VM_INFO_COUNT) {
      return KERN_INVALID_ARGUMENT;
    }
    const auto footprint = port->provider->physicalFootprint();
    if (!footprint) {
      return KERN_FAILURE;
    }
    std::memset(info, 0, kTaskVmInfoBytes);
    put(info, layout::kTaskVmInfoPhysFootprint, *footprint);
    *count = TASK_VM_INFO_COUNT;
    return KERN_SUCCESS;
  });
}

kern_return_t mach_port_deallocate(task_t task, mach_port_name_t name) {
  if (task != mach_task_self_) {
    return KERN_INVALID_ARGUMENT;
  }
  return guarded([&] { return table().releaseThread(name); });
}

kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t /*size*/) {
  if (task != mach_task_self_) {
    return KERN_INVALID_ARGUMENT;
  }
  return guarded([&] { return table().freeArray(address); });
}

}  // namespace talvenor::mach
