#include <cstdlib>
#include <string_view>

#include "jot.h"

int main(int argc, char** argv) {
    // A CGI run never looks at its arguments: a web server may put the words
    // of a visitor's query there.
    const bool cgi_request = std::getenv("GATEWAY_INTERFACE") || std::getenv("REQUEST_METHOD");
    if (!cgi_request && argc >= 2 && std::string_view(argv[1]) == "--fastcgi")
        return jot_fastcgi_listen(argc == 3 ? argv[2] : nullptr);
    if (jot_fastcgi_on_stdin()) return jot_fastcgi(0);
    return jot_cgi();
}
