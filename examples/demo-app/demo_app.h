#ifndef TALVENOR_DEMO_APP_H
#define TALVENOR_DEMO_APP_H

/*
 * What the demo application does before it crashes, shared with the program that writes
 * the demo's corpse: that program replays the same breadcrumb steps in its own process to
 * obtain the buffer exactly as the application left it, and places the faulting address
 * the application's code computes.
 */

#include "talvenor/talvenor_crumbs.h"

/* The application's document record. The crash is a store into the checksum of a
 * document that was never opened: the address is the field's offset from NULL. */
struct demo_document {
  const char* name;
  unsigned long long size;
  unsigned long long modified;
  unsigned int checksum;
};
#define DEMO_FAULT_ADDRESS 0x18u
#ifdef __cplusplus
static_assert(__builtin_offsetof(struct demo_document, checksum) == DEMO_FAULT_ADDRESS,
              "the corpse places the fault at the checksum's offset");
#else
_Static_assert(__builtin_offsetof(struct demo_document, checksum) == DEMO_FAULT_ADDRESS,
               "the corpse places the fault at the checksum's offset");
#endif

/* The text the application leaves in its crash-information record. */
#define DEMO_CRASH_MESSAGE "Could not save \"Notes\": the document was never opened"

/* Breadcrumbs, in the order the application records them. */
static inline void demo_crumbs_launched(void) {
  talvenor_crumbs_set_run_id("run-7F3A");
  talvenor_crumbs_set_screen("Launch");
  talvenor_crumbs_append("launched Demo 1.2 (42)");
}

static inline void demo_crumbs_library_opened(void) {
  talvenor_crumbs_set_screen("Library");
  talvenor_crumbs_append("opened the library: 3 documents");
}

static inline void demo_crumbs_saving(void) {
  talvenor_crumbs_set_screen("Editor");
  talvenor_crumbs_append("edited \"Notes\"");
  talvenor_crumbs_append("saving \"Notes\"");
}

#endif /* TALVENOR_DEMO_APP_H */
