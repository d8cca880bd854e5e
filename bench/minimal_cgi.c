/* The floor of a process per request: a C CGI program that writes a page of
   PAGE_BYTES bytes, header included, in one write.  The bench builds it with
   PAGE_BYTES set to the size of the list page it measures and links it as
   the guestbook is linked (statically), so that a ratio to it is the cost of
   the guestbook's own work. */
#include <string.h>
#include <unistd.h>

#ifndef PAGE_BYTES
#define PAGE_BYTES 16384
#endif

static char page[PAGE_BYTES];

int main(void) {
    static const char header[] = "Content-type: text/html\n\n";
    size_t head = sizeof header - 1 < PAGE_BYTES ? sizeof header - 1 : PAGE_BYTES;
    memcpy(page, header, head);
    memset(page + head, 'x', PAGE_BYTES - head);
    for (size_t i = head + 79; i < PAGE_BYTES; i += 80) page[i] = '\n';
    size_t done = 0;
    while (done < PAGE_BYTES) {
        ssize_t n = write(1, page + done, PAGE_BYTES - done);
        if (n <= 0) return 1;
        done += (size_t)n;
    }
    return 0;
}
