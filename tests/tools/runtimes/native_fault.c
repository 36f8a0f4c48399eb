/* The JNI library of NullChecks: its native method writes through NULL, a crash in native
 * code of a JVM, whose own signal handler gives up on it. */

#include <jni.h>

__attribute__((noinline)) void write_through_null(volatile int* target) {
  *target = 1;
  __asm__ volatile("" ::: "memory"); /* keeps this frame from being a tail call */
}

JNIEXPORT void JNICALL Java_NullChecks_writeThroughNull(JNIEnv* env, jclass type) {
  (void)env;
  (void)type;
  write_through_null((volatile int*)0);
  __asm__ volatile("" ::: "memory");
}
