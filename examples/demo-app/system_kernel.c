/*
 * A stand-in for the system library in which a process's idle threads wait: a work-queue
 * thread parked in the kernel, and a thread waiting for a message. The demo's corpse puts
 * its idle threads here.
 */

__attribute__((noinline, used)) long workq_kernreturn(long operation) {
  register long x0 __asm__("x0") = operation;
  __asm__ volatile("svc #0x80" : "+r"(x0) : : "memory");
  return x0;
}

__attribute__((noinline, used)) void start_wqthread(void) {
  for (;;) {
    workq_kernreturn(32);
  }
}

__attribute__((noinline, used)) long mach_msg2_trap(long options) {
  register long x0 __asm__("x0") = options;
  __asm__ volatile("svc #0x80" : "+r"(x0) : : "memory");
  return x0;
}

__attribute__((noinline, used)) long mach_msg(long options) {
  long result = mach_msg2_trap(options);
  return result == 0 ? 0 : result + 1;
}

__attribute__((noinline, used)) void thread_start(void) {
  for (;;) {
    mach_msg(3);
  }
}
