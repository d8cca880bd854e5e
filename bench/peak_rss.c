/* peak_rss PROGRAM [ARG...]: runs PROGRAM (same environment and file
   descriptors) as a traced child and, when it is about to exit, reads its own
   high-water mark of resident memory, VmHWM in /proc/PID/status; writes it in
   KiB to file descriptor 3 and exits with the program's status.
   VmHWM belongs to the address space the program was started into, so it is
   the program's own peak whatever its parent: the maximum resident set size
   that wait4 reports also counts the pages of the process before its exec.
   The program's own children (a mail program it starts) are not counted. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static long vm_hwm_kib(pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
    fclose(f);
    return kib;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        close(3);
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(126);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    long kib = -1;
    /* The first stop is the exec; from there on the exit is reported too. */
    if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return 2;
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    for (;;) {
        if (waitpid(pid, &status, 0) < 0) return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            kib = vm_hwm_kib(pid);
        else if (WSTOPSIG(status) != SIGTRAP)
            signal = WSTOPSIG(status); /* handed on to the program */
        ptrace(PTRACE_CONT, pid, NULL, (void*)(long)signal);
    }
    dprintf(3, "%ld\n", kib);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
