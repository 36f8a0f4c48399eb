/*
 * The demo application: it records breadcrumbs, leaves a crash message and crashes by
 * storing through a document it never opened. It is built for arm64 macOS without an SDK,
 * so it uses no C library.
 */

#include "demo_app.h"

/* The crash-information record the crash reporter reads from __DATA,__crash_info
 * (version 5). The message pointer is slid by the loader like any other pointer. */
struct crash_info {
  unsigned long long version;
  const char* message;
  const char* signature;
  const char* backtrace;
  const char* message2;
  unsigned long long thread;
  unsigned long long dialog_mode;
  unsigned long long abort_cause;
};

__attribute__((used, section("__DATA,__crash_info"))) static struct crash_info crash_info_record = {
    5, DEMO_CRASH_MESSAGE, 0, 0, 0, 0, 0, 0};

/* Read through a volatile pointer so that the compiler cannot prove it NULL. */
static struct demo_document* volatile open_document;

__attribute__((noinline)) static unsigned int checksum_of(const char* text) {
  unsigned int sum = 5381;
  while (*text != '\0') {
    sum = sum * 33u + (unsigned char)*text++;
  }
  return sum;
}

__attribute__((noinline)) static void store_checksum(volatile unsigned int* slot,
                                                     unsigned int value) {
  *slot = value;
}

__attribute__((noinline)) static void save_document(const char* name) {
  demo_crumbs_saving();
  struct demo_document* document = open_document;
  store_checksum(&document->checksum, checksum_of(name));
}

__attribute__((noinline)) static void open_library(void) {
  demo_crumbs_library_opened();
  save_document("Notes");
}

int main(void) {
  demo_crumbs_launched();
  open_library();
  return 0;
}
