/* An experiment, not part of the program: a preload library that makes
   fdatasync and fsync return at once, to measure what the flushes cost.
   With NOSYNC_MATCH set, only files whose path contains that text skip the
   flush (e.g. NOSYNC_MATCH=count.conf: the access counter's temporary file).

     cc -O2 -shared -fPIC -o nosync.so bench/nosync.c -ldl
     CGI_BENCH_PRELOAD=$PWD/nosync.so INKLY_CGI=<a build with a dynamic libc> bench/run-bench.sh

   run-bench.sh hands it to the programs it starts and to lighttpd's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int skip(int fd) {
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
