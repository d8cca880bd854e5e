// Serving FastCGI: one long-lived process answers many requests through
// libfcgi.  Each request gets its own request record, with libfcgi's
// variables, body stream and output stream, and is served by jot_run exactly
// as a CGI run is, so the page, the files and the mail are the same.
//
// The process accepts its connections itself: the listening socket is made
// non-blocking (other processes may share it, and one of them may take the
// connection first), every connection gets time limits for its reads and
// writes, and a connection that the server keeps open (FCGI_KEEP_CONN) is
// watched beside the listening socket for its next request.  With workers,
// a parent keeps that many such processes running on one socket.
#include <fcgiapp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jot.h"
#include "jot_driver.h"
#include "jot_i18n.h"
#include "jot_fastcgi.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_requested = 0, body_alarm = 0;

void on_terminate(int) { stop_requested = 1; }
void on_alarm(int) { body_alarm = 1; }

// SIGTERM asks for an end after the request in flight.  The handler restarts
// interrupted calls, so a request being read or written is never cut short;
// SIGTERM is blocked but while the process waits for a request, which is
// where it notices it.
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
    // The body's deadline: this one interrupts the read it ends.
    struct sigaction alarm {};
    alarm.sa_handler = on_alarm;
    sigemptyset(&alarm.sa_mask);
    sigaction(SIGALRM, &alarm, nullptr);
}

// Limits one read or one write on a connection to `ms` milliseconds (at
// least one): libfcgi reads a record in several reads and would otherwise
// wait as long as the client likes.
void set_io_limit(int fd, long long ms) {
    ms = std::max(ms, 1LL);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

long long body_timeout_ms() { return std::min(hSettings().body_timeout, 1L << 30) * 1000LL; }

// The body of one request, read against its deadline: INKLY_BODY_TIMEOUT
// from the first read, as a CGI run has it.
struct BodyReader {
    explicit BodyReader(FCGX_Request* c) : connection(c) { body_alarm = 0; }
    FCGX_Request* connection;
    std::optional<Clock::time_point> deadline;
    bool timed_out = false;
    bool limit_changed = false;

    long long left_ms() {
        if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(body_timeout_ms());
        return std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    }

    // Up to `size` bytes: the count, 0 at the end, -1 on an error; the error
    // page when the deadline passed.  libfcgi reads ahead into a buffer of
    // its own, so the socket cannot tell whether more has come: a timer
    // interrupts a read still waiting at the deadline, and the socket's own
    // limit backs it up should the timer go off just before a read.
    long read(char* buffer, std::size_t size) {
        FCGX_Stream* in = connection->in;
        const int wanted = static_cast<int>(size > INT_MAX ? INT_MAX : size);
        // What the library holds already needs no wait.
        if (in->stop - in->rdNext >= wanted || (in->isClosed && in->rdNext == in->stop)) {
            const int n = FCGX_GetStr(buffer, wanted, in);
            if (n == 0 && FCGX_GetError(in) != 0) {
                // (a stream the timer broke off stays broken)
                if (body_alarm || left_ms() <= 0) give_up();
                return -1;
            }
            return n;
        }
        const long long left = left_ms();
        if (left <= 0) give_up();
        set_io_limit(connection->ipcFd, left);
        limit_changed = true;
        body_alarm = 0;
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(left / 1000);
        timer.it_value.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        ::setitimer(ITIMER_REAL, &timer, nullptr);
        const int n = FCGX_GetStr(buffer, wanted, in);
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        if (n == 0 && FCGX_GetError(in) != 0) {
            if (body_alarm || left_ms() <= 0) give_up();
            return -1;
        }
        return n;
    }

    [[noreturn]] void give_up() {
        timed_out = true;
        hError(hRequestTimeout, "%s",
               Tf("The request did not arrive within %s seconds.", {std::to_string(hSettings().body_timeout)}));
    }
};

// Serves the request that FCGX_Accept_r read on `connection`; whether the
// connection's read and write limits are no longer the body's time.
bool serve_one(FCGX_Request& connection) {
    hRequest request;
    request.envp = connection.envp;
    FCGX_Stream* out = connection.out;
    BodyReader body(&connection);
    request.read_body = [&body](char* buffer, std::size_t size) -> long { return body.read(buffer, size); };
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
    if (body.timed_out) {
        // The rest of the body may never come: the connection ends with the
        // reply, without lingering for the client.
        connection.keepConnection = 0;
        connection.detached = 1;
        return true;
    }
    if (!connection.keepConnection) return body.limit_changed;
    // A kept connection must be read to the end of this request's body
    // before the next request can be read from it: what the page did not
    // read is passed over, within the body's deadline and size limit.
    std::string rest(8192, '\0');
    long long skipped = 0;
    try {
        // The body's deadline ends the skipping by a throw, as it ends a
        // page, not the process (outside a driver's frame the record's end
        // would end it).
        hDriverFrame frame;
        while (skipped <= hSettings().max_body) {
            long n = body.read(rest.data(), rest.size());
            if (n <= 0) {
                if (n < 0) connection.keepConnection = 0;
                break;
            }
            skipped += n;
        }
        if (skipped > hSettings().max_body) connection.keepConnection = 0;
    } catch (...) {
        // (the deadline passed: the error page is not sent after the reply)
        connection.keepConnection = 0;
        connection.detached = 1;
    }
    return body.limit_changed;
}

// One connection and libfcgi's record of its current request.
struct Connection {
    FCGX_Request request{};
    bool limited = false;  // reads and writes are bounded by the body's time
    explicit Connection(int fd) {
        // No listening socket of its own: libfcgi never accepts for it.
        FCGX_InitRequest(&request, -1, 0);
        request.ipcFd = fd;
        // (FCGX_Accept_r first finishes the previous request, which would
        // close a connection not marked as kept)
        request.keepConnection = 1;
    }
    ~Connection() { FCGX_Free(&request, 1); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// Reads and serves the next request on `c`; false when the connection is
// over (closed by the server, broken, or not kept after its request).
bool serve_connection(Connection& c) {
    // The request's records must arrive within the body's time.
    if (!c.limited) set_io_limit(c.request.ipcFd, body_timeout_ms());
    c.limited = true;
    if (FCGX_Accept_r(&c.request) < 0) return false;
    try {
        if (serve_one(c.request)) c.limited = false;
    } catch (...) {
        // Nothing of a failed request outlives it; the process goes on.
        c.request.keepConnection = 0;
    }
    FCGX_Finish_r(&c.request);
    return c.request.ipcFd >= 0;
}

bool accept_failure_is_the_clients(int error) {
    // A connection that failed before it was taken, or that another process
    // on the same socket took first.
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR ||
           error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN ||
           error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH;
}

// The most connections a process keeps open for their next request; a
// server keeps a few per process.
constexpr std::size_t kMaxKept = 256;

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
    // Templates, settings and articles stay in the process while their files
    // are unchanged.
    hKeepFiles(true);
    // Several processes may wait on this socket; the one that loses the race
    // for a connection must not sleep in accept, where SIGTERM would not end
    // it.
    const int flags = ::fcntl(listen_fd, F_GETFL);
    if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "InklyGuestbook: the FastCGI socket cannot be used: %s\n", std::strerror(errno));
        return 1;
    }
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &previous);
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGTERM);

    std::vector<std::unique_ptr<Connection>> kept;
    std::vector<pollfd> watched;
    int status = 0;
    while (!stop_requested) {
        watched.assign(1, pollfd{listen_fd, POLLIN, 0});
        for (const auto& c : kept) watched.push_back(pollfd{c->request.ipcFd, POLLIN, 0});
        // SIGTERM is let in only here, so one that comes just before the
        // wait is not missed.
        const int n = ::ppoll(watched.data(), watched.size(), nullptr, &waiting);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "InklyGuestbook: waiting for FastCGI requests failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        // The next requests on kept connections, then a new connection.
        std::vector<std::size_t> over;
        for (std::size_t i = 0; i < kept.size() && !stop_requested; ++i)
            if (watched[i + 1].revents && !serve_connection(*kept[i])) over.push_back(i);
        for (auto i = over.rbegin(); i != over.rend(); ++i) kept.erase(kept.begin() + static_cast<long>(*i));
        if (stop_requested || !(watched[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (accept_failure_is_the_clients(errno)) continue;
            std::fprintf(stderr, "InklyGuestbook: accepting FastCGI connections failed: %s\n",
                         std::strerror(errno));
            status = 1;
            break;
        }
        auto c = std::make_unique<Connection>(fd);
        if (serve_connection(*c) && kept.size() < kMaxKept) kept.push_back(std::move(c));
    }
    kept.clear();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

// ===========================================================================
// Workers: one parent, N processes of the program on its socket.

namespace {

volatile std::sig_atomic_t pool_stop = 0, pool_reload = 0;
void on_pool_stop(int) { pool_stop = 1; }
void on_pool_reload(int) { pool_reload = 1; }
void on_pool_child(int) {}

struct Worker {
    Clock::time_point started;
    unsigned generation = 0;
    bool retiring = false;  // sent SIGTERM to make room for a new program
};

class Pool {
public:
    Pool(int listen_fd, int size) : listen_fd_(listen_fd), size_(size) {}

    int run() {
        if (!find_program()) return 1;
        for (char** e = environ; e && *e; ++e)
            if (std::string_view(*e).substr(0, 14) != "INKLY_WORKERS=") environment_.push_back(*e);
        environment_.push_back(nullptr);
        // Each signal is handled here only while the parent waits in ppoll.
        sigset_t handled, previous;
        sigemptyset(&handled);
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
        sigprocmask(SIG_BLOCK, &handled, &previous);
        handle(SIGTERM, on_pool_stop);
        handle(SIGINT, on_pool_stop);
        handle(SIGHUP, on_pool_reload);
        handle(SIGCHLD, on_pool_child);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
        sigset_t waiting = previous;
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigdelset(&waiting, s);
        previous_mask_ = previous;

        bool stopping = false;
        while (true) {
            reap(stopping);
            if (pool_stop && !stopping) {
                stopping = true;
                for (auto& [pid, w] : workers_) kill(pid, SIGTERM);
            }
            if (stopping && workers_.empty()) break;
            if (pool_reload) {
                pool_reload = 0;
                ++generation_;
            }
            Clock::duration wait = std::chrono::hours(1);
            if (!stopping) wait = std::min(wait, keep_up());
            timespec ts{};
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            ::ppoll(nullptr, 0, &ts, &waiting);
        }
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return 0;
    }

private:
    static void handle(int signal, void (*fn)(int)) {
        struct sigaction a {};
        a.sa_handler = fn;
        sigemptyset(&a.sa_mask);
        sigaction(signal, &a, nullptr);
    }

    // The program's file as it was started: a new install put at the same
    // path is what SIGHUP's workers run.
    bool find_program() {
        std::string path(PATH_MAX, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n <= 0) {
            std::fprintf(stderr, "InklyGuestbook: cannot find the program for its workers\n");
            return false;
        }
        path.resize(static_cast<std::size_t>(n));
        program_ = path;
        return true;
    }

    void start_worker() {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::fprintf(stderr, "InklyGuestbook: cannot start a FastCGI worker: %s\n", std::strerror(errno));
            fast_deaths_ = std::max(fast_deaths_, 1);
            next_start_ = Clock::now() + std::chrono::seconds(1);
            return;
        }
        if (pid == 0) {
            // The worker is the program started with the socket as its
            // standard input, as a server starts one; it ends with the parent.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) _exit(0);
            for (int s : {SIGTERM, SIGINT, SIGCHLD}) signal(s, SIG_DFL);
            signal(SIGHUP, SIG_IGN);  // a hangup is the parent's to handle
            sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
            if (listen_fd_ != 0 && (::dup2(listen_fd_, 0) != 0 || ::close(listen_fd_) != 0)) _exit(127);
            char* argv[] = {program_.data(), nullptr};
            ::execve(program_.c_str(), argv, environment_.data());
            std::fprintf(stderr, "InklyGuestbook: cannot start %s: %s\n", program_.c_str(), std::strerror(errno));
            _exit(127);
        }
        workers_[pid] = Worker{Clock::now(), generation_, false};
    }

    void reap(bool stopping) {
        int st = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0) {
            auto it = workers_.find(pid);
            if (it == workers_.end()) continue;
            const Worker w = it->second;
            workers_.erase(it);
            if (stopping || w.retiring) continue;
            // An end nobody asked for: another worker takes its place, at
            // once after a long life, later and later when they keep dying.
            if (WIFSIGNALED(st))
                std::fprintf(stderr, "InklyGuestbook: FastCGI worker %d ended by signal %d; starting another\n",
                             static_cast<int>(pid), WTERMSIG(st));
            else
                std::fprintf(stderr, "InklyGuestbook: FastCGI worker %d ended with status %d; starting another\n",
                             static_cast<int>(pid), WEXITSTATUS(st));
            if (Clock::now() - w.started < std::chrono::seconds(1)) {
                fast_deaths_ = std::min(fast_deaths_ + 1, 8);
                next_start_ = Clock::now() + std::chrono::milliseconds(100 << (fast_deaths_ - 1));
            } else {
                fast_deaths_ = 0;
            }
        }
    }

    // Starts the workers that are missing and replaces one of an older
    // generation; how long until the next start may be due.
    Clock::duration keep_up() {
        const auto now = Clock::now();
        int current = 0, old = 0;
        bool retiring = false;
        for (const auto& [pid, w] : workers_) {
            if (w.retiring) retiring = true;
            else if (w.generation == generation_) ++current;
            else ++old;
        }
        if (now < next_start_) return next_start_ - now;
        // After SIGHUP: a worker of the new program first, then one old one
        // ends after its request in flight, the next once it is gone; never
        // while the new program's workers keep dying.
        while (current + old < size_ && Clock::now() >= next_start_) {
            start_worker();
            ++current;
        }
        if (Clock::now() < next_start_) return next_start_ - Clock::now();
        if (old > 0 && !retiring) {
            if (current + old == size_) {
                start_worker();
                ++current;
            }
            // The newest worker of the new generation must have run a while.
            Clock::time_point newest{};
            for (const auto& [pid, w] : workers_)
                if (w.generation == generation_) newest = std::max(newest, w.started);
            if (now - newest < std::chrono::milliseconds(500)) return std::chrono::milliseconds(500) - (now - newest);
            for (auto& [pid, w] : workers_)
                if (w.generation != generation_ && !w.retiring) {
                    w.retiring = true;
                    kill(pid, SIGTERM);
                    break;
                }
        }
        return std::chrono::hours(1);
    }

    int listen_fd_;
    int size_;
    std::string program_;
    std::vector<char*> environment_;
    sigset_t previous_mask_{};
    std::map<pid_t, Worker> workers_;
    unsigned generation_ = 0;
    int fast_deaths_ = 0;
    Clock::time_point next_start_{};
};

}  // namespace

int jot_fastcgi_pool(int listen_fd, int workers) { return Pool(listen_fd, workers).run(); }

std::optional<int> jot_fastcgi_workers(std::string_view text) {
    if (text == "auto") {
        unsigned cores = std::thread::hardware_concurrency();
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
        return static_cast<int>(std::clamp(cores, 1U, 8U));
    }
    if (text.empty() || text.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 256) return std::nullopt;
    return n;
}

namespace {

// A listening address: a unix socket path, or HOST:PORT with a numeric
// loopback HOST (127.x.x.x; a name would need the resolver libraries that a
// static program lacks).  FastCGI carries no authentication (whoever
// connects chooses REMOTE_ADDR), so the program never listens beyond this
// machine.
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

int jot_fastcgi_listen(const char* address, int workers) {
    if (!address || !loopback_address(address)) {
        std::fprintf(stderr,
                     "usage: InklyGuestbook.cgi --fastcgi ADDRESS [--workers N|auto]\n"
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
    // (the workers get the socket as their standard input; nothing else
    // of the parent's goes to them)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int status = workers > 0 ? jot_fastcgi_pool(fd, workers) : jot_fastcgi(fd);
    ::close(fd);
    if (unix_path) ::unlink(address);
    return status;
}
