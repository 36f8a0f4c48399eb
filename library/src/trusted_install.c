#define _GNU_SOURCE
#include "trusted_install.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Root's, and writable by root alone: group and other write bits clear. */
static int held_by_root(const struct stat* status) {
  return status->st_uid == 0 && (status->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int talvenor_trusted_install(const char* path, unsigned type, char* resolved) {
  if (path == NULL || path[0] != '/') {
    return EINVAL;
  }
  if (realpath(path, resolved) == NULL) {
    return errno;
  }
  struct stat status;
  if (lstat(resolved, &status) != 0) {
    return errno;
  }
  if ((status.st_mode & S_IFMT) != type || !held_by_root(&status)) {
    return EPERM;
  }
  /* Every folder above it, from the nearest up: the resolved path holds no link, so each
   * is a real folder, and whoever may write one could swap what lies below. */
  char folder[PATH_MAX];
  memcpy(folder, resolved, strlen(resolved) + 1);
  for (char* slash = strrchr(folder, '/'); slash != NULL; slash = strrchr(folder, '/')) {
    if (slash == folder) {
      slash[1] = '\0'; /* "/" itself, last */
    } else {
      *slash = '\0';
    }
    if (lstat(folder, &status) != 0) {
      return errno;
    }
    if (!S_ISDIR(status.st_mode) || !held_by_root(&status)) {
      return EPERM;
    }
    if (slash == folder) {
      break;
    }
  }
  return 0;
}
