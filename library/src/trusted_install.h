#ifndef TALVENOR_TRUSTED_INSTALL_H
#define TALVENOR_TRUSTED_INSTALL_H

/*
 * Whether a file may be run or read on behalf of a program whose credentials changed at
 * exec (setuid, setgid, file capabilities): only when nobody but root can have put it
 * there or can change it. Plain C, called at the crash handler's start.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when `path`, with every symbolic link resolved, is a file of `type` (S_IFREG or
 * S_IFDIR) that root owns and nobody else may write, in folders that root owns and nobody
 * else may write, all the way up to "/"; `resolved` (PATH_MAX bytes) then holds that
 * path, which names the same file for as long as only root changes those folders.
 * Otherwise an errno value: EPERM when a file or folder fails the check. */
int talvenor_trusted_install(const char* path, unsigned type, char* resolved);

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_TRUSTED_INSTALL_H */
