#pragma once

// The kernel's task and thread calls, with the kernel's names and shapes, over this
// process's table of port names. A port names a task or a thread; tasks come from
// providers (task_provider.h). On a system with the real calls this header is what
// gets swapped out.

#include <cstdint>

namespace talvenor::mach {

using kern_return_t = int;
using natural_t = std::uint32_t;
using integer_t = std::int32_t;
using mach_port_t = std::uint32_t;
using mach_port_name_t = mach_port_t;
using task_t = mach_port_t;
using thread_act_t = mach_port_t;
using thread_act_array_t = thread_act_t*;
using mach_msg_type_number_t = natural_t;
using vm_address_t = std::uint64_t;
using vm_size_t = std::uint64_t;
using thread_state_flavor_t = int;
using thread_flavor_t = natural_t;
using task_flavor_t = natural_t;
using thread_state_t = natural_t*;
using thread_info_t = integer_t*;
using task_info_t = integer_t*;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;

// Thread-state flavors and their sizes in 32-bit words.
inline constexpr thread_state_flavor_t ARM_THREAD_STATE64 = 6;
inline constexpr mach_msg_type_number_t ARM_THREAD_STATE64_COUNT = 68;
inline constexpr thread_state_flavor_t ARM_EXCEPTION_STATE64 = 7;
inline constexpr mach_msg_type_number_t ARM_EXCEPTION_STATE64_COUNT = 4;

// Thread-info flavors.
inline constexpr thread_flavor_t THREAD_IDENTIFIER_INFO = 4;
inline constexpr mach_msg_type_number_t THREAD_IDENTIFIER_INFO_COUNT = 6;
inline constexpr thread_flavor_t THREAD_EXTENDED_INFO = 5;
inline constexpr mach_msg_type_number_t THREAD_EXTENDED_INFO_COUNT = 28;

// Task-info flavor for the virtual-memory statistics (task_vm_info).
inline constexpr task_flavor_t TASK_VM_INFO = 22;
inline constexpr mach_msg_type_number_t TASK_VM_INFO_COUNT = 93;

// Byte offsets of the fields that callers read from the kernel's structures.
namespace layout {
inline constexpr unsigned kThreadStateFp = 232;
inline constexpr unsigned kThreadStateLr = 240;
inline constexpr unsigned kThreadStateSp = 248;
inline constexpr unsigned kThreadStatePc = 256;
inline constexpr unsigned kExceptionStateFar = 0;
inline constexpr unsigned kExceptionStateEsr = 8;
inline constexpr unsigned kExceptionStateException = 12;
inline constexpr unsigned kIdentifierInfoThreadId = 0;
inline constexpr unsigned kExtendedInfoName = 48;
inline constexpr unsigned kExtendedInfoNameSize = 64;
inline constexpr unsigned kTaskVmInfoPhysFootprint = 144;
}  // namespace layout

// The calling process's own task port.
extern const mach_port_t mach_task_self_;

kern_return_t vm_read_overwrite(task_t task, vm_address_t address, vm_size_t size,
                                vm_address_t data, vm_size_t* outsize);
kern_return_t task_threads(task_t task, thread_act_array_t* threads, mach_msg_type_number_t* count);
kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor,
                               thread_state_t state, mach_msg_type_number_t* count);
kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count);
kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t info,
                        mach_msg_type_number_t* count);
kern_return_t mach_port_deallocate(task_t task, mach_port_name_t name);
kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t size);

}  // namespace talvenor::mach
