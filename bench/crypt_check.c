/* One password check in a process of its own, as the admin form makes it:
   crypt_r of $CHECK_PASSWORD with the stored hash $CHECK_HASH as its
   setting.  Without CHECK_HASH it checks nothing, which gives the cost of
   the process itself.  Writes a CGI header (and "match" or "differ") and
   exits 0 when the hash matched or nothing was checked.  Linked as the
   program is, with the same libcrypt, so that the difference of the two is
   what one check costs a process that starts cold. */
#include <crypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    const char* hash = getenv("CHECK_HASH");
    const char* password = getenv("CHECK_PASSWORD");
    fputs("Content-type: text/plain\n\n", stdout);
    if (!hash || !*hash) return 0;
    static struct crypt_data data;
    const char* got = crypt_r(password ? password : "", hash, &data);
    int match = got && strcmp(got, hash) == 0;
    puts(match ? "match" : "differ");
    return match ? 0 : 1;
}
