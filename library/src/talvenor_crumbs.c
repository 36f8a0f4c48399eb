#include "talvenor/talvenor_crumbs.h"

/* Only <stddef.h>, which the compiler provides itself, so the file builds for any target
 * with or without the platform's C library headers. The atomics are the compiler's
 * __atomic builtins, on which <stdatomic.h> is built; that header would pull in the C
 * library's <stdint.h>. */
#include <stddef.h>

/* Field offsets and sizes of the buffer; the C++ side keeps the same layout and
 * checks that the two agree. */
#define COUNTER_OFFSET 20
#define RUN_ID_OFFSET 24
#define RUN_ID_SIZE 40
#define SCREEN_OFFSET 64
#define SCREEN_SIZE 128
#define LINES_OFFSET 192
#define LINE_SIZE 160

/* The crash reporter looks the buffer up by section name, so the linker must place it
 * there and keep it even when nothing refers to it. */
#if defined(__APPLE__) && defined(__MACH__)
#define TALVENOR_CRUMBS_SECTION "__DATA,__talvenor"
#else
#define TALVENOR_CRUMBS_SECTION "__talvenor"
#endif

/* On Mach-O "used" alone marks the symbol as never dead-stripped; ELF linkers that
 * collect unused sections need "retain" as well. */
#if defined(__has_attribute)
#if __has_attribute(retain) && !defined(__APPLE__)
#define TALVENOR_CRUMBS_RETAIN __attribute__((retain))
#endif
#endif
#ifndef TALVENOR_CRUMBS_RETAIN
#define TALVENOR_CRUMBS_RETAIN
#endif

/* The initial contents are static data of the executable: magic "TALVENOR", version 1,
 * line width 160 and line count 24 (little-endian), zeros everywhere else. */
/* clang-format off */
_Alignas(8) __attribute__((used, section(TALVENOR_CRUMBS_SECTION))) TALVENOR_CRUMBS_RETAIN
unsigned char talvenor_crumbs[TALVENOR_CRUMBS_SIZE] = {
    'T', 'A', 'L', 'V', 'E', 'N', 'O', 'R',
    1, 0, 0, 0,                           /* version */
    LINE_SIZE, 0, 0, 0,                   /* line width */
    TALVENOR_CRUMBS_LINE_COUNT, 0, 0, 0,  /* line count */
};
/* clang-format on */

_Static_assert(LINES_OFFSET + LINE_SIZE * TALVENOR_CRUMBS_LINE_COUNT == TALVENOR_CRUMBS_SIZE,
               "the line slots end at the end of the buffer");
_Static_assert(sizeof(unsigned int) == 4, "the write counter is a 32-bit word");

/* Each byte is a relaxed atomic store: concurrent writers of one field may interleave
 * their bytes (the reader copes), but they never race in the memory model's sense. */
static void store_byte(unsigned char* at, unsigned char value) {
  __atomic_store_n(at, value, __ATOMIC_RELAXED);
}

/* The strlcpy contract: at most size - 1 bytes, up to the first zero byte, always
 * terminated. Bytes after the terminator keep their old values. */
static void copy_bounded(unsigned char* field, size_t size, const char* text) {
  size_t length = 0;
  if (text != NULL) {
    while (length + 1 < size && text[length] != '\0') {
      store_byte(field + length, (unsigned char)text[length]);
      ++length;
    }
  }
  store_byte(field + length, 0);
}

unsigned char* talvenor_crumbs_pointer(void) {
  return talvenor_crumbs;
}

void talvenor_crumbs_set_run_id(const char* run_id) {
  copy_bounded(talvenor_crumbs + RUN_ID_OFFSET, RUN_ID_SIZE, run_id);
}

void talvenor_crumbs_set_screen(const char* screen) {
  copy_bounded(talvenor_crumbs + SCREEN_OFFSET, SCREEN_SIZE, screen);
}

void talvenor_crumbs_append(const char* line) {
  if (line == NULL) {
    return;
  }
  /* Claiming the slot first lets concurrent appends write different slots. */
  unsigned int* counter = (unsigned int*)(void*)(talvenor_crumbs + COUNTER_OFFSET);
  const unsigned int previous = __atomic_fetch_add(counter, 1u, __ATOMIC_ACQ_REL);
  const unsigned int slot = previous % TALVENOR_CRUMBS_LINE_COUNT;
  copy_bounded(talvenor_crumbs + LINES_OFFSET + (size_t)slot * LINE_SIZE, LINE_SIZE, line);
}
