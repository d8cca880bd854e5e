// Serving FastCGI: one long-lived process answers many requests through
// libfcgi.  Each request gets its own request record, with libfcgi's
// variables, body stream and output stream, and is served by jot_run exactly
// as a CGI run is, so the page, the files and the mail are the same.
#include <fcgiapp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "jot.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_terminate(int) {
    stop_requested = 1;
    FCGX_ShutdownPending();
}

// SIGTERM asks for an end after the request in flight.  The handler restarts
// interrupted calls, so a request being read or written is never cut short;
// the wait for the next connection is where the process notices it.
void install_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A server that drops a connection must not end the process.
    sigaction(SIGPIPE, &ignore, nullptr);
    // The mail programs the requests start are never waited for: the kernel
    // reaps them, so none is left a zombie in a long-lived process.
    sigaction(SIGCHLD, &ignore, nullptr);
    struct sigaction term {};
    term.sa_handler = on_terminate;
    sigemptyset(&term.sa_mask);
    term.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &term, nullptr);
}

// Waits until a connection can be accepted: true then, false once SIGTERM
// came.  SIGTERM is blocked but while ppoll waits, so a signal that arrives
// just before the wait is not missed.
bool wait_for_connection(int listen_fd) {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &previous);
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGTERM);
    bool ready = false;
    while (!stop_requested) {
        pollfd p{listen_fd, POLLIN, 0};
        int n = ::ppoll(&p, 1, nullptr, &waiting);
        if (n > 0) {
            ready = true;
            break;
        }
        if (n < 0 && errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return ready && !stop_requested;
}

void serve_one(FCGX_Request& connection) {
    hRequest request;
    request.envp = connection.envp;
    FCGX_Stream* in = connection.in;
    FCGX_Stream* out = connection.out;
    request.read_body = [in](char* buffer, std::size_t size) -> long {
        int n = FCGX_GetStr(buffer, static_cast<int>(size > INT_MAX ? INT_MAX : size), in);
        if (n == 0 && FCGX_GetError(in) != 0) return -1;
        return n;
    };
    request.sink = [out](std::string_view bytes) {
        while (!bytes.empty()) {
            const int piece = static_cast<int>(bytes.size() > (1U << 30) ? (1U << 30) : bytes.size());
            if (FCGX_PutStr(bytes.data(), piece, out) != piece) return;  // the server went away
            bytes.remove_prefix(static_cast<std::size_t>(piece));
        }
    };
    hRequestScope scope(request);
    const int status = jot_run();
    FCGX_SetExitStatus(status, out);
}

}  // namespace

bool jot_fastcgi_on_stdin() {
    // A FastCGI server hands the program a listening socket as its standard
    // input; a CGI run has a pipe, a file or nothing there, and is told so
    // without the library.  The library's check puts its own handlers on
    // SIGPIPE, SIGUSR1 and SIGTERM, which would keep a CGI run going when its
    // server ends it: where it says CGI, the signals are put back.
    struct stat st {};
    if (::fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    const int signals[] = {SIGPIPE, SIGUSR1, SIGTERM};
    struct sigaction saved[3] {};
    for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &saved[i]);
    if (!FCGX_IsCGI()) return true;
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);
    return false;
}

int jot_fastcgi(int listen_fd) {
    if (FCGX_Init() != 0) {
        std::fprintf(stderr, "InklyGuestbook: the FastCGI library cannot start\n");
        return 1;
    }
    install_signals();
    FCGX_Request connection;
    if (FCGX_InitRequest(&connection, listen_fd, FCGI_FAIL_ACCEPT_ON_INTR) != 0) return 1;
    int status = 0;
    while (wait_for_connection(listen_fd)) {
        if (FCGX_Accept_r(&connection) < 0) {
            if (stop_requested) break;
            // A connection that failed before its request arrived is the
            // client's affair; anything else about the socket ends the loop.
            if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO || errno == EAGAIN) continue;
            std::fprintf(stderr, "InklyGuestbook: accepting FastCGI connections failed: %s\n",
                         std::strerror(errno));
            status = 1;
            break;
        }
        try {
            serve_one(connection);
        } catch (...) {
            // Nothing of a failed request outlives it; the process goes on.
        }
        FCGX_Finish_r(&connection);
    }
    FCGX_Free(&connection, 0);
    return status;
}

namespace {

// A listening address: a unix socket path, or HOST:PORT with a numeric
// loopback HOST (127.x.x.x; a name would need the resolver libraries that a
// static program lacks).  FastCGI carries no authentication and its
// variables set the installation's settings, so the program never listens
// beyond this machine.
bool loopback_address(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return !address.empty();
    std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    if (host.substr(0, 4) != "127.") return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

}  // namespace

int jot_fastcgi_listen(const char* address) {
    if (!address || !loopback_address(address)) {
        std::fprintf(stderr,
                     "usage: InklyGuestbook.cgi --fastcgi ADDRESS\n"
                     "  ADDRESS is a unix socket path or HOST:PORT with a numeric loopback HOST (127.0.0.1)\n");
        return 2;
    }
    if (FCGX_Init() != 0) return 1;
    const std::string_view text(address);
    const bool unix_path = text.find(':') == std::string_view::npos;
    int fd = FCGX_OpenSocket(address, 128);
    if (fd < 0) {
        std::fprintf(stderr, "InklyGuestbook: cannot listen on %s: %s\n", address, std::strerror(errno));
        return 1;
    }
    int status = jot_fastcgi(fd);
    ::close(fd);
    if (unix_path) ::unlink(address);
    return status;
}
