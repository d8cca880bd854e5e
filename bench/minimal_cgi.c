/* The floor of a process per request: a CGI program that writes a header
   and one line.  Built with cc, dynamically linked, like any small C CGI. */
#include <stdio.h>

int main(void) {
    fputs("Content-type: text/html\n\n", stdout);
    fputs("<p>minimal</p>\n", stdout);
    return 0;
}
