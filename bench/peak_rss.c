/* peak_rss PROGRAM: runs PROGRAM (same environment and file descriptors) in
   a child made with fork, waits for it, writes its peak resident set size
   in KiB to file descriptor 3 and exits with its status.
   Started from a small process, the child's peak is its own: a child made
   by vfork or posix_spawn from a large parent counts the parent's memory as
   its peak (the kernel records the old address space's peak at exec). */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        close(3);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) return 2;
    dprintf(3, "%ld\n", ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
