/* Compiled with frame pointers and without call-frame information (see
 * talvenor_run_unwind_test.cpp): unwinding past middle must follow its frame pointer. */

void leaf(void);

__attribute__((noinline)) void middle(void) {
  leaf();
  __asm__ volatile("" ::: "memory"); /* keeps the call from being a tail call */
}
