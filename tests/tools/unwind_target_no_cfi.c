/* Compiled with frame pointers and without call-frame information (see
 * talvenor_run_unwind_test.cpp). Unwinding past middle must follow its frame pointer; past
 * inner, which has neither, must find its return address above its stack pointer; past
 * wait_without_cfi, whose frame holds nothing but its return address, must find it at the
 * top of its stack, as for the C library's clone3, whose call-frame information ends before
 * its system call. */

void leaf(void);

/* No frame pointer either: the return address lies above what it set aside. */
__attribute__((noinline, optimize("omit-frame-pointer"))) void inner(void) {
  leaf();
  __asm__ volatile("" ::: "memory"); /* keeps the call from being a tail call */
}

__attribute__((noinline)) void middle(void) {
  inner();
  __asm__ volatile("" ::: "memory");
}

/* pause(2), made without touching the stack. */
__attribute__((naked, noinline)) void wait_without_cfi(void) {
#if defined(__x86_64__)
  __asm__ volatile(
      "mov $34, %eax\n\t" /* SYS_pause */
      "syscall\n\t"
      "ret\n\t");
#endif
}
