/* The floor of a long-lived FastCGI program: a libfcgi responder that
   answers every request with a page of PAGE_BYTES bytes, header included,
   and nothing else.  Started with a listening socket as its standard input
   (as spawn-fcgi starts a program); with FLOOR_PROCS=N it forks so that N
   processes accept on the socket, and SIGTERM to the first ends them all.
   bench/workers-bench.sh sets PAGE_BYTES to the size of the list page it
   measures, so that a ratio to it is the cost of the guestbook's own work. */
#include <fcgiapp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PAGE_BYTES
#define PAGE_BYTES 16384
#endif

static char page[PAGE_BYTES];

int main(void) {
    static const char header[] = "Content-type: text/html\r\n\r\n";
    memset(page, 'x', sizeof page);
    memcpy(page, header, sizeof header - 1);
    const char* procs_text = getenv("FLOOR_PROCS");
    int procs = procs_text ? atoi(procs_text) : 1;
    for (int i = 1; i < procs; ++i) {
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            break;
        }
    }
    if (FCGX_Init() != 0) return 1;
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) >= 0) FCGX_PutStr(page, sizeof page, request.out);
    return 0;
}
