#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "jot.h"
#include "jot_driver.h"
#include "jot_fastcgi.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: InklyGuestbook.cgi --fastcgi ADDRESS [--workers N|auto]\n"
                 "  ADDRESS is a unix socket path or HOST:PORT with a numeric loopback HOST (127.0.0.1)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A CGI run never looks at its arguments: a web server may put the words
    // of a visitor's query there.
    const bool cgi_request = std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD");
    if (!cgi_request && argc >= 2 && std::string_view(argv[1]) == "--fastcgi") {
        if (argc == 3) return jot_fastcgi_listen(argv[2], 0);
        // --workers alone: as many as the cores, at most 8.
        if ((argc == 4 || argc == 5) && std::string_view(argv[3]) == "--workers") {
            const std::optional<int> workers = jot_fastcgi_workers(argc == 5 ? argv[4] : "auto");
            if (!workers) return usage();
            return jot_fastcgi_listen(argv[2], *workers);
        }
        return usage();
    }
    if (jot_fastcgi_on_stdin()) {
        // A server that hands over its socket asks for workers by INKLY_WORKERS.
        const char* asked = std::getenv("INKLY_WORKERS");
        if (!asked || !*asked) return jot_fastcgi(0);
        const std::optional<int> workers = jot_fastcgi_workers(asked);
        if (!workers) {
            std::fprintf(stderr, "InklyGuestbook: INKLY_WORKERS must be a number from 1 to 256 or auto: %s\n", asked);
            return 2;
        }
        return jot_fastcgi_pool(0, *workers);
    }
    return jot_cgi();
}
