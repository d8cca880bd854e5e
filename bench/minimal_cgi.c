/* The floor of a process per request: a C CGI program that writes a page of
   PAGE_BYTES bytes, header included, in one write.  The bench builds it with
   PAGE_BYTES set to the size of the list page it measures and links it as
   the guestbook is linked (statically), so that a ratio to it is the cost of
   the guestbook's own work.

   With FLOOR_READ set to paths separated by colons, it first reads each of
   those files whole (open, fstat, read, close, as the guestbook reads a
   file): the floor of a page that must read them. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PAGE_BYTES
#define PAGE_BYTES 16384
#endif

static char page[PAGE_BYTES];

static void read_files(char* list) {
    static char buf[1 << 16];
    for (char* path = strtok(list, ":"); path; path = strtok(NULL, ":")) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            size_t want = (size_t)st.st_size < sizeof buf ? (size_t)st.st_size : sizeof buf;
            if (read(fd, buf, want) < 0) {
                /* nothing to do: the floor only pays for the call */
            }
        }
        close(fd);
    }
}

int main(void) {
    char* files = getenv("FLOOR_READ");
    if (files) read_files(files);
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
