/* An experiment, not part of the program: a preload library that makes
   fdatasync and fsync return at once, to measure what the flushes cost.
   NOSYNC_SKIP chooses the flushes skipped: "all" (the default), "dirs" (only
   those of directories: the flush that makes a new or renamed name durable),
   "none" (none: the same preload with every flush done, the comparison's
   baseline).  With NOSYNC_MATCH set, only files whose path contains that text
   skip the flush (e.g. NOSYNC_MATCH=count.conf).

     cc -O2 -shared -fPIC -o nosync.so bench/nosync.c -ldl

   A statically linked program takes no preload: run-bench.sh builds the
   program a second time with a dynamic C library for these comparisons, and
   hands CGI_BENCH_PRELOAD=nosync.so to every program it starts if asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int skip(int fd) {
    const char* mode = getenv("NOSYNC_SKIP");
    if (mode && strcmp(mode, "none") == 0) return 0;
    if (mode && strcmp(mode, "dirs") == 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    }
    const char* match = getenv("NOSYNC_MATCH");
    if (!match || !*match) return 1;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = '\0';
    return strstr(path, match) != NULL;
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (skip(fd)) return 0;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

int fsync(int fd) {
    static int (*real)(int);
    if (skip(fd)) return 0;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
