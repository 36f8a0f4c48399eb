#ifndef TALVENOR_TALVENOR_CRUMBS_H
#define TALVENOR_TALVENOR_CRUMBS_H

/*
 * The breadcrumbs recorder's C interface. The application notes its run identifier,
 * the screen it shows and short lines of text; they go straight into a fixed buffer in
 * a named section of its executable, where the crash reporter reads them out of the
 * crashed process's memory.
 *
 * Every function may be called from any thread at any time, takes no lock, allocates
 * nothing and makes no system call. Texts are zero-terminated UTF-8; a longer text is
 * cut to fit its field (even inside a character; the reader repairs that).
 *
 * Example:
 *   talvenor_crumbs_set_run_id("4F1C-run-17");
 *   talvenor_crumbs_set_screen("Checkout");
 *   talvenor_crumbs_append("tapped Pay");
 */

#ifdef __cplusplus
extern "C" {
#endif

/* The size of the buffer and the most bytes of text each field keeps. */
#define TALVENOR_CRUMBS_SIZE 4032
#define TALVENOR_CRUMBS_RUN_ID_MAX 39
#define TALVENOR_CRUMBS_SCREEN_MAX 127
#define TALVENOR_CRUMBS_LINE_MAX 159
/* The number of lines kept; older lines are overwritten, oldest first. */
#define TALVENOR_CRUMBS_LINE_COUNT 24

/* The buffer itself, in the layout the crash reporter decodes. Write it only through
 * the functions below. */
extern unsigned char talvenor_crumbs[TALVENOR_CRUMBS_SIZE];

/* The address of talvenor_crumbs; never NULL. */
unsigned char* talvenor_crumbs_pointer(void);

/* Notes the run identifier (at most 39 bytes kept); NULL clears it. */
void talvenor_crumbs_set_run_id(const char* run_id);

/* Notes the current screen (at most 127 bytes kept); NULL clears it. */
void talvenor_crumbs_set_screen(const char* screen);

/* Appends one line (at most 159 bytes kept) in place of the oldest of the last 24;
 * NULL does nothing. */
void talvenor_crumbs_append(const char* line);

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_TALVENOR_CRUMBS_H */
