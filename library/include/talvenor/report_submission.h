#ifndef TALVENOR_REPORT_SUBMISSION_H
#define TALVENOR_REPORT_SUBMISSION_H

/* Sending stored reports on, as an application does at its next start: the library starts
 * the installed sender (`talvenor submit`), detached, for the application's store, so that no
 * HTTP stack is linked into the application. The sender sends what the settings allow (the
 * user's or the machine's configuration file: destinations and consent) and keeps each
 * report's state beside it.
 *
 * The sender is TALVENOR_SENDER when the environment names one (not in a program with
 * changed credentials), else the installed `talvenor`, else the build tree's.
 *
 * Example:
 *   talvenor_submit_pending("/home/me/.local/share/talvenor/containers/group.org.app/CrashReports");
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the sender for the store at `store_directory` and returns at once: 0 when it was
 * started, else an errno value (ENOENT: no sender is installed; EINVAL: no folder given). */
int talvenor_submit_pending(const char* store_directory);

#ifdef __cplusplus
}
#endif

#endif
