// Runs the built guestbook program the way a web server does: a temporary
// installation tree as the working directory, CGI variables in the
// environment, the body on standard input; the page and exit status come back.
//
// With INKLY_TEST_MODE=fastcgi in the environment every request goes instead
// through a FastCGI client to one long-lived FastCGI process of the program
// per installation (started at the first request, with the listening socket
// as its standard input, and stopped with SIGTERM at the end, which must end
// it with status 0): the same variables as parameters, the body as its input
// stream, the page from its output stream and the status from its end record.
// The process takes the installation settings (INKLY_*, MAIL_*) from its own
// environment only, so it is started with the request's ones, and started
// anew when a request names others.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cgitest {

using Env = std::map<std::string, std::string>;
// An Env value that leaves the variable out of the program's environment
// (the harness's own defaults included).
inline const std::string kUnset = std::string("\0unset", 6);
// Request parameters in the order they are sent; a name may repeat.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct CgiResult {
    int status = -1;      // exit status, or 128+signal (FastCGI: the request's status)
    // Everything written to standard output, but the Status line of the
    // header block (the line after the Content-type line), which
    // http_status holds: the bytes of every page as they were before pages
    // named their status.
    std::string out;
    // The HTTP status of that Status line ("Status: 404 Not Found"), -1
    // without one; status_line is the whole line.
    int http_status = -1;
    std::string status_line;
    std::string err;      // everything written to standard error
                          // (FastCGI: the error stream and the process's)

    // The value of the Content-type line that starts the output, or none.
    std::optional<std::string> content_type() const;
    // The page after the header block and the banner comment.
    std::string body() const;
    // The bytes of the header block (its lines from "Content-type: text/html"
    // to the empty line that ends it), 0 when the output does not start with
    // one.
    std::size_t header_size() const;
    // The lines of the header block without their line feeds, the
    // Content-type line first.
    std::vector<std::string> headers() const;
    // body() without the trailing timing comment; has_timing() tells whether
    // it was there.
    std::string page() const;
    // Whether the output ends with the timing comment of a normal run:
    // "\n<!-- Running time " digits "." two digits " second(s) -->\n".
    // A malformed comment counts as none, so a page that writes one fails
    // both a positive check and a byte comparison of page().
    bool has_timing() const;
    // The message of an error page, or none when this is not an error page.
    std::optional<std::string> error() const;
    // Takes the Status line out of `out` into http_status and status_line
    // (the runs do this to every result).
    void take_status();
};

// A temporary installation: data/, message/ with small marker templates
// ("[listhead]\n", "[listtail]\n", ...), a mailbox for the mail stand-in.
class Install {
public:
    Install();
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

    // Creates data/<name>; with `dbconf`, writes data/<name>/db.conf.
    void board(const std::string& name, const std::optional<std::string>& dbconf = std::nullopt);
    // A configured board whose password is "secret" (hash with salt "Vw").
    void configured_board(const std::string& name, const std::string& extra_conf = "");
    void write(const std::string& rel, const std::string& content) const;
    std::optional<std::string> read(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    void remove(const std::string& rel) const;
    // The files below a relative directory, sorted, without a board's lock
    // file ".lock" (made by the first change and never removed; the lock
    // tests look at it themselves).
    std::vector<std::string> list(const std::string& rel) const;

    // Mails the stand-in stored, oldest first (each the whole message), and
    // the arguments each was started with.
    // Each waits first (at most 20 s) until no mail program of this
    // installation runs any more.
    std::vector<std::string> mails() const;
    std::vector<std::string> mail_args() const;
    // data/.mail.log: what the mail programs wrote, and a line for each.
    std::string mail_log() const;
    // Waits (at most 20 s) until no mail program of this installation runs.
    void wait_for_mail() const;

    // A GET request with this query string.
    CgiResult get(const std::string& query, const Env& extra = {}) const;
    // A POST request with this query string and URL-encoded body.
    CgiResult post(const std::string& query, const std::string& body, const Env& extra = {}) const;
    // Any request: `env` is the whole CGI environment given to the program
    // (the harness adds PATH, the mail program setting, an empty
    // INKLY_CHARSET and INKLY_PASSWORD_HASH=des unless given).
    CgiResult run(const Env& env, const std::string& body = "") const;
    // The same; with `hold_input` the program's standard input stays open
    // after the body until the program has ended.
    CgiResult run(const Env& env, const std::string& body, bool hold_input) const;

    // When not 0, every lock call of the program (flock, fcntl's locks)
    // fails with this errno (a seccomp filter set up before it starts), as
    // on a file system without working locks.
    int lock_errno = 0;

    // Whether requests go to a FastCGI process (INKLY_TEST_MODE=fastcgi).
    bool fastcgi() const { return fastcgi_mode_; }
    // The FastCGI process's id (started with the harness's settings when
    // there is none), or -1 in CGI mode.
    int fastcgi_pid() const;
    // Stops the FastCGI process with SIGTERM and returns its exit status
    // (128+signal when a signal ended it); -1 when none runs.  The next
    // request starts a new one.
    int stop_fastcgi() const;

private:
    struct FastcgiProcess;
    // `given` with the harness's defaults added.
    Env with_defaults(const Env& given) const;
    // PATH and the installation settings of `env`, as "NAME=value".
    static std::vector<std::string> process_environment(const Env& env);
    CgiResult run_cgi(const Env& env, const std::string& body, bool hold_input) const;
    CgiResult run_fastcgi(const Env& env, const std::string& body) const;
    // The running process with this environment (started when there is none
    // or the running one has another).
    FastcgiProcess& fastcgi_process(const std::vector<std::string>& environment) const;

    std::string dir_;
    bool fastcgi_mode_ = false;
    mutable std::mutex fastcgi_mutex_;
    mutable std::unique_ptr<FastcgiProcess> fastcgi_;
};

// The bytes of a file of the source tree (a shipped template, a document).
std::string SourceFile(const std::string& rel);
// The CGI variables of a visitor (address 10.0.0.7, host visitor.example,
// the clock in UTC), as the page tests send them.
Env Visitor();
// A post of the signing form of board Guest1 with these fields.
CgiResult Sign(const Install& in, const Fields& fields, const Env& env = Visitor());

// The sample articles of the list, session and reply tests: article `n`
// (writer N, "hello N", from 10.0.0.1 on 2024-05-06), as its file holds it.
std::string SampleArticle(int n);
// Board `db` configured with `conf` (password "secret") holding the sample
// articles 1 to `count`.
void FilledBoard(Install& in, const std::string& db, const std::string& conf, int count);
// The value of a page's Set-Cookie header line, or "".
std::string SetCookieOf(const CgiResult& r);
// Its "name=value" part, as a browser sends it back; "" when none.
std::string CookieOf(const CgiResult& r);
// The owner's sign-in cookie of board `db` (SignIn=yes): the password
// "secret" given to its admin page.
std::string SignIn(const Install& in, const std::string& db = "Guest1");
// A request's variables with `cookie` sent back.
Env WithCookie(const std::string& cookie);
// `env` with the variable `name` set to `value`.
Env With(Env env, const std::string& name, const std::string& value);
// The token in a page's admin form (its hidden password field), "" when
// there is none.
std::string AdminToken(const std::string& page);

// The crypt() hash of `password` with the salt "Vw", as the admin form
// stores it.
std::string hash(const std::string& password);
// hash("secret"), the password of configured_board().
std::string SecretHash();
// Percent-encodes every byte but letters and digits.
std::string urlencode(const std::string& text);
// A URL-encoded body: name=value pairs joined with '&'.
std::string form(const Fields& fields);
// The admin form's settings in its order, as db.conf names them (the form
// sends each as "c" and the name); the password is not one of them.
const std::vector<std::string>& AdminSettings();
// A complete admin save of board `db`: db, mode=adminsave, password, empty
// cPassword and cPassword2, then every setting of AdminSettings() in order,
// its value from `values` (by its db.conf name; empty when not there).
Fields AdminSaveFields(const std::string& db, const std::string& password,
                       const std::map<std::string, std::string>& values);
// Bytes made readable in a failure message: non-printable bytes as \xNN, and
// each newline shown as \n and kept, so that two pages differ line by line.
std::string show(const std::string& bytes);
// The article numbers of a list page ("<!-- Physical number N -->"), in page
// order.
std::vector<int> listed_numbers(const std::string& page);
// A file for the standard output of a death-test child: the child is a fresh
// run of the test program and inherits the environment, so the parent's id,
// kept there, names the file both sides use.
std::string child_output_path(const std::string& name);
// The file's bytes; the file is removed.
std::string read_and_remove(const std::string& path);
// Runs `fn` in `count` threads at once, each with its index.
void RunTogether(int count, const std::function<void(int)>& fn);
// Holds a lock of a board from outside the program, as another process would:
// the exclusive lock of byte `byte` of the lock file `path` (a board's
// "data/<board>/.lock": byte 0 is the board's lock, which every change
// takes, byte 1 the access counter's), made when missing; released at the
// end of its scope or by release().
class HeldLock {
public:
    static constexpr int kBoard = 0;
    static constexpr int kCounter = 1;
    explicit HeldLock(const std::string& path, int byte = kBoard);
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};
// The marker of the test run (INKLY_TEST_RUN, which ctest gives every test),
// as entries of an environment the harness builds: INKLY_TEST_RUN=RUN for the
// program, and MAIL_TEST_RUN=RUN, which reaches the mail program too (it gets
// only the MAIL_ variables of the program's environment). Each process a test
// starts carries them, so that processes_left finds one that is left over.
// None when the test runs without the marker.
std::vector<std::string> RunMarker();
// `env` with the run's marker added where it lacks it.
void AddRunMarker(std::vector<std::string>& env);
// Starts the program as a FastCGI server the way lighttpd and spawn-fcgi do:
// a unix socket listening at `socket_path` as its standard input, standard
// output to /dev/null, standard error appended to `err_path`, `dir` as its
// working directory and `env` (and the run's marker) as its whole
// environment.  Its process id;
// throws when the socket cannot be made or the process started.
pid_t StartFastcgiServer(const std::string& socket_path, const std::string& err_path, const std::string& dir,
                         std::vector<std::string> env);
// `count` such processes on the one socket, as spawn-fcgi -F starts a pool.
std::vector<pid_t> StartFastcgiServers(const std::string& socket_path, const std::string& err_path,
                                       const std::string& dir, std::vector<std::string> env, int count);
// A loopback TCP port nothing listens on now: from the range TEST_PORTS
// names (LOW-HIGH), tried from a random start; without TEST_PORTS, one the
// kernel picks.  Throws for a TEST_PORTS that is no such range, or when no
// port of it is free.
int FreeLoopbackPort();
// The range of TEST_PORTS: none when it is not set; throws when it is no
// range LOW-HIGH within 1-65535.
std::optional<std::pair<int, int>> TestPorts();
// A process's end as a shell shows it: its exit status, or 128 + the signal
// that ended it (from waitpid's status).
int ExitStatus(int wait_status);
// Ends the process `pid` (when above 0) with SIGTERM and reaps it: its
// ExitStatus, -1 when there was none; `pid` is -1 afterwards.
int StopProcess(pid_t& pid);

}  // namespace cgitest
