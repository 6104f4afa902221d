/* A library the window tests preload into the application, for what its
 * start does to the process:
 *   - ZILVANE_PROBE_STARTS=FILE: each program that loads it (every exec)
 *     appends "PID EXECUTABLE" as one line to FILE;
 *   - ZILVANE_PROBE_FAIL_SETENV=1: setenv fails with ENOMEM, as in a
 *     process whose environment cannot grow. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fail_setenv;

__attribute__((constructor)) static void probe_start(void) {
  const char* fail = getenv("ZILVANE_PROBE_FAIL_SETENV");
  fail_setenv = fail != NULL && strcmp(fail, "1") == 0;
  const char* log = getenv("ZILVANE_PROBE_STARTS");
  if (log == NULL || *log == '\0') return;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  char line[PATH_MAX + 32];
  const int len = snprintf(line, sizeof line, "%d %s\n", (int)getpid(), exe);
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (len > 0) (void)!write(fd, line, (size_t)len);
  close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
  if (fail_setenv) {
    errno = ENOMEM;
    return -1;
  }
  int (*real)(const char*, const char*, int) = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  return real(name, value, overwrite);
}
