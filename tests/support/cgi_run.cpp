#include "cgi_run.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fastcgi_client.h"

namespace fs = std::filesystem;

namespace cgitest {

namespace {

// Makes every later lock call of this process and its programs (flock, and
// fcntl taking a lock) fail with `error`.  False when the kernel refuses the
// filter.
bool FailLocks(int error) {
    const unsigned fail = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 6),
        // (the command: the low half of the second argument)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + sizeof(std::uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLK, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLKW, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLKW, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const char* const kTemplates[] = {"listhead.html", "listtail.html",  "writehead.html",
                                  "writetail.html", "adminhead.html", "admintail.html",
                                  "mailhead.txt",   "mailtail.txt",   "help.txt"};

// Gives each template a text that a test can find in the output: "listhead.html" becomes
// "[listhead]\n". The mail head is a header line and an empty line instead, so that it ends a
// mail's header block.
std::string marker(const std::string& file) {
    if (file == "mailhead.txt") return "X-Test: head\n\n";
    if (file == "mailtail.txt") return "[mailtail]\n";
    std::string m = "[";
    m.append(file, 0, file.find('.'));
    m += "]\n";
    return m;
}

}  // namespace

void CgiResult::take_status() {
    // Only the second line of a header block: a Status line anywhere else
    // stays in the bytes, where the page's comparisons see it.
    if (out.compare(0, 14, "Content-type: ") != 0) return;
    const std::size_t first = out.find('\n');
    if (first == std::string::npos || out.compare(first + 1, 8, "Status: ") != 0) return;
    const std::size_t end = out.find('\n', first + 1);
    if (end == std::string::npos) return;
    status_line = out.substr(first + 1, end - first - 1);
    const std::string code = status_line.substr(8, 3);
    http_status = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })
                      ? std::stoi(code)
                      : -1;
    out.erase(first + 1, end - first);
}

// Only a line at the very start of the output counts, and it must be complete: without a newline
// the result is nullopt. "Content-type: text/html\n" gives "text/html".
std::optional<std::string> CgiResult::content_type() const {
    static const std::string start = "Content-type: ";
    if (out.compare(0, start.size(), start) != 0) return std::nullopt;
    std::size_t end = out.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return out.substr(start.size(), end - start.size());
}

std::size_t CgiResult::header_size() const {
    // The Content-type line (plain, or with the character set a run with
    // INKLY_CHARSET declares), any further header lines and the empty line.
    std::optional<std::string> type = content_type();
    // A result of 0 means no usable header: the line is missing, names another type, or no empty
    // line follows. Callers take 0 as "no header block".
    if (!type || (*type != "text/html" && type->rfind("text/html; charset=", 0) != 0)) return 0;
    const std::size_t first_end = out.find('\n');
    // The search starts on the newline that ends the first line, so an empty line right after it
    // is found too. "Content-type: text/html\n\n" has that newline at 23, which gives a size of
    // 25.
    std::size_t end = out.find("\n\n", first_end);
    return end == std::string::npos ? 0 : end + 2;
}

std::vector<std::string> CgiResult::headers() const {
    std::vector<std::string> lines;
    const std::size_t size = header_size();
    // The bound size - 1 leaves out the empty line: with size 25 the first line ends at 23, pos
    // becomes 24 and the loop stops. Testing size first keeps 0 - 1 from wrapping to a huge bound.
    for (std::size_t pos = 0; size && pos < size - 1;) {
        std::size_t nl = out.find('\n', pos);
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string CgiResult::body() const {
    // The header block: the Content-type line, any further header lines and
    // the empty line.
    const std::size_t header = header_size();
    // Output without a recognised HTML header comes back whole, so a test sees exactly what was
    // printed.
    if (header == 0) return out;
    // The banner is eleven comment lines and an empty line.
    std::size_t pos = header;
    // Each turn moves pos just past one newline. Output with fewer than twelve lines after the
    // header ends at npos and gives an empty body.
    for (int i = 0; i < 12 && pos != std::string::npos; ++i) {
        pos = out.find('\n', pos);
        if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? std::string() : out.substr(pos);
}

static const char kTimingStart[] = "\n<!-- Running time ";

bool CgiResult::has_timing() const {
    // The whole output, not body(): a run too short to hold the banner must
    // not pass for one without the comment.
    static const std::string kTimingEnd = " second(s) -->\n";
    const std::string start = kTimingStart;
    std::size_t p = out.rfind(start);
    // The closing text must be the last bytes of the output; a timing comment followed by anything
    // else does not count.
    if (p == std::string::npos || out.size() < kTimingEnd.size() ||
        out.compare(out.size() - kTimingEnd.size(), kTimingEnd.size(), kTimingEnd) != 0)
        return false;
    std::string number = out.substr(p + start.size(), out.size() - kTimingEnd.size() - p - start.size());
    std::size_t dot = number.find('.');
    // Demands at least one digit before the dot and exactly two after it: "0.02" has size 4 and
    // its dot at 1, and 4 - 1 is 3. The loop below then rejects anything but digits around that
    // dot.
    if (dot == std::string::npos || dot == 0 || number.size() - dot != 3) return false;
    for (std::size_t i = 0; i < number.size(); ++i)
        if (i != dot && (number[i] < '0' || number[i] > '9')) return false;
    return true;
}

std::string CgiResult::page() const {
    std::string b = body();
    std::size_t p = b.rfind(kTimingStart);
    // has_timing judges the whole output while p is a position in the body, so both must hold
    // before anything is cut. The cut starts at the newline that opens kTimingStart, so that
    // newline goes as well.
    if (has_timing() && p != std::string::npos) b.erase(p);
    return b;
}

std::optional<std::string> CgiResult::error() const {
    static const std::string open = "  <font size=3><b><i>";
    static const std::string close = "</i></b></font><br><br>\n\n";
    std::string b = body();
    std::size_t start = b.find("<html>\n<body bgcolor=white>\n\n  <font color=red size=6><B>Error !!!</B></font><br><br>\n\n");
    if (start == std::string::npos) return std::nullopt;
    std::size_t m = b.find(open, start);
    // When open was not found, m is npos and this search yields npos too, so one check after both
    // searches is enough.
    std::size_t e = b.find(close, m);
    if (m == std::string::npos || e == std::string::npos) return std::nullopt;
    return b.substr(m + open.size(), e - m - open.size());
}

// The installation's FastCGI process: its listening socket lives in a
// directory of its own, its standard error goes to a file whose new bytes
// each reply carries.
struct Install::FastcgiProcess {
    std::string socket_dir;
    std::string socket_path;
    std::string err_path;
    pid_t pid = -1;
    std::size_t err_seen = 0;
    // The environment the running process was started with.
    std::vector<std::string> environment;

    // New bytes of the process's standard error.
    std::string new_errors() {
        std::ifstream f(err_path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        std::string all = s.str();
        if (all.size() <= err_seen) return "";
        std::string fresh = all.substr(err_seen);
        err_seen = all.size();
        return fresh;
    }
    // The exit status when the process ended (reaped now), else -1.
    int ended() {
        // A pid of -1 means there is nothing to wait for. It is set as soon as the process is
        // reaped, since the system may give the number to another process afterwards.
        if (pid <= 0) return -1;
        int st = 0;
        // With WNOHANG waitpid returns 0 while the process still runs, which is reported as -1
        // here.
        if (waitpid(pid, &st, WNOHANG) != pid) return -1;
        pid = -1;
        return ExitStatus(st);
    }
    // StopProcess takes the pid by reference and sets it to -1, so a second stop does nothing and
    // returns -1.
    int stop() { return StopProcess(pid); }
};

Install::Install() {
    if (const char* mode = std::getenv("INKLY_TEST_MODE")) fastcgi_mode_ = std::string(mode) == "fastcgi";
    // A program that ends before reading its whole body must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "inkly-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ + "/data");
    fs::create_directories(dir_ + "/message");
    fs::create_directories(dir_ + "/mail");
    for (const char* t : kTemplates) write(std::string("message/") + t, marker(t));
    std::error_code ec;
    if (fs::exists(INKLY_LOCALE_DIR, ec)) fs::copy(INKLY_LOCALE_DIR, dir_ + "/locale", fs::copy_options::recursive, ec);
}

Install::~Install() {
    if (fastcgi_) {
        // The process is stopped and reaped before its errors are read, so output from its
        // shutdown is included. The socket directory holds the error file and is therefore removed
        // last.
        const int status = fastcgi_->stop();
        const std::string errors = fastcgi_->new_errors();
        // SIGTERM ends the process cleanly, and it writes nothing on its way
        // out (where a sanitizer would report a leak).
        if (status != -1 && status != 0) ADD_FAILURE() << "the FastCGI process ended with status " << status;
        if (!errors.empty()) ADD_FAILURE() << "the FastCGI process wrote to standard error at its end:\n" << errors;
        std::error_code ec;
        fs::remove_all(fastcgi_->socket_dir, ec);
    }
    // The error_code form of remove_all reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

int Install::fastcgi_pid() const {
    if (!fastcgi_mode_) return -1;
    std::lock_guard<std::mutex> lock(fastcgi_mutex_);
    if (fastcgi_ && fastcgi_->pid > 0 && fastcgi_->ended() == -1) return fastcgi_->pid;
    return fastcgi_process(process_environment(with_defaults({}))).pid;
}

int Install::stop_fastcgi() const {
    std::lock_guard<std::mutex> lock(fastcgi_mutex_);
    // The record and its paths are kept after the stop, so the next request starts a new process
    // on the same socket path. The result is -1 when nothing was running.
    return fastcgi_ ? fastcgi_->stop() : -1;
}

std::vector<std::string> Install::process_environment(const Env& env) {
    // What a server's start of the process sets: the settings, and the
    // variables of a process (a request's have no say in the process's locale,
    // time zone or home).
    static const std::set<std::string> kProcess = {"PATH", "HOME", "USER", "LOGNAME", "LANG",
                                                   "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};
    std::vector<std::string> entries;
    for (const auto& [k, v] : env)
        if (v != kUnset && (k.rfind("INKLY_", 0) == 0 || k.rfind("MAIL_", 0) == 0 || kProcess.count(k)))
            entries.push_back(k + "=" + v);
    return entries;
}

Install::FastcgiProcess& Install::fastcgi_process(const std::vector<std::string>& environment) const {
    if (fastcgi_ && fastcgi_->pid > 0 && fastcgi_->ended() == -1) {
        if (fastcgi_->environment == environment) return *fastcgi_;
        // Other settings: a site gives them to the process it starts.
        const int status = fastcgi_->stop();
        if (status != 0) ADD_FAILURE() << "the FastCGI process ended with status " << status;
    }
    if (!fastcgi_) {
        auto p = std::make_unique<FastcgiProcess>();
        std::string tmpl = (fs::temp_directory_path() / "inkly-fcgi-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        p->socket_dir = tmpl;
        p->socket_path = tmpl + "/socket";
        p->err_path = tmpl + "/stderr";
        fastcgi_ = std::move(p);
    }
    FastcgiProcess& p = *fastcgi_;
    ::unlink(p.socket_path.c_str());
    // The process's own environment, where a server puts the installation
    // settings; each request's variables arrive as its parameters (the
    // settings among them too, which the process ignores).
    const pid_t pid = StartFastcgiServer(p.socket_path, p.err_path, dir_, environment);
    p.pid = pid;
    p.environment = environment;
    return p;
}

namespace {

// Whether a process other than `except` whose environment holds `entry` is
// running (a mail program a request of this installation started).
bool ProcessWithEnvironment(const std::string& entry, pid_t except) {
    // With an error_code, a /proc that cannot be opened gives an empty loop and the answer false.
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename();
        // Process directories in /proc are named by number; other entries are skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        if (std::atoi(name.c_str()) == except) continue;
        std::ifstream f(proc.path() / "environ", std::ios::binary);
        if (!f) continue;
        std::ostringstream text;
        text << f.rdbuf();
        const std::optional<std::string> environ = text.str();
        // The text is a run of NUL-terminated NAME=value entries. Whole entries are compared, so a
        // directory whose name merely begins with the wanted one does not match.
        for (std::size_t pos = 0; pos < environ->size();) {
            std::size_t end = environ->find('\0', pos);
            if (end == std::string::npos) end = environ->size();
            if (environ->compare(pos, end - pos, entry) == 0) return true;
            pos = end + 1;
        }
    }
    return false;
}

}  // namespace

CgiResult Install::run_fastcgi(const Env& env, const std::string& body) const {
    std::unique_lock<std::mutex> lock(fastcgi_mutex_);
    const std::string socket = fastcgi_process(process_environment(env)).socket_path;
    lock.unlock();
    Params params;
    for (const auto& [k, v] : env)
        if (v != kUnset) params.emplace_back(k, v);
    CgiResult r;
    int fd = ConnectUnix(socket);
    if (fd < 0) {
        r.err = "cannot connect to the FastCGI process: " + std::string(std::strerror(errno));
        return r;
    }
    FastcgiReply reply = Exchange(fd, params, body);
    ::close(fd);
    r.out = std::move(reply.out);
    r.take_status();
    r.err = std::move(reply.err);
    r.status = reply.ended ? reply.app_status : -1;
    lock.lock();
    if (!reply.ended) {
        r.err += reply.failure + "\n";
        // A process that died shows as a CGI run ended by its signal would.
        int st = fastcgi_->ended();
        if (st != -1) r.status = st;
    }
    r.err += fastcgi_->new_errors();
    return r;
}

void Install::board(const std::string& name, const std::optional<std::string>& dbconf) {
    fs::create_directories(path("data/" + name));
    // Without a dbconf only the directory is made, which gives a board that has no db.conf; an
    // empty string gives an empty file.
    if (dbconf) write("data/" + name + "/db.conf", *dbconf);
}

void Install::configured_board(const std::string& name, const std::string& extra_conf) {
    // extra_conf is appended as it stands after the password line, so it must bring its own
    // newlines. The password is "secret", hashed.
    board(name, "Password=" + SecretHash() + "\n" + extra_conf);
}

void Install::write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + rel);
}

std::optional<std::string> Install::read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Install::exists(const std::string& rel) const { return fs::exists(path(rel)); }

void Install::remove(const std::string& rel) const { fs::remove(path(rel)); }

std::vector<std::string> Install::list(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path(rel)))
        if (e.path().filename() != ".lock") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the contents of the files with this extension, ordered by file name rather than by
// content or time.
static std::vector<std::string> mailbox_files(const std::string& dir, const std::string& ext) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> contents;
    for (const auto& n : names) {
        std::ifstream f(n, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        contents.push_back(s.str());
    }
    return contents;
}

void Install::wait_for_mail() const {
    // The mail program runs on its own after the page, under a reaper that
    // writes its line in the mail log once it has ended; both carry the
    // mailbox in their environment (the reaper as a copy of the program).
    pid_t except = -1;
    {
        std::lock_guard<std::mutex> lock(fastcgi_mutex_);
        if (fastcgi_) except = fastcgi_->pid;
    }
    const std::string mail_entry = "MAIL_STANDIN_DIR=" + path("mail");
    for (int i = 0; i < 4000 && ProcessWithEnvironment(mail_entry, except); ++i) ::usleep(5000);
}

std::vector<std::string> Install::mails() const {
    wait_for_mail();
    return mailbox_files(path("mail"), ".eml");
}
std::vector<std::string> Install::mail_args() const {
    wait_for_mail();
    return mailbox_files(path("mail"), ".args");
}
std::string Install::mail_log() const {
    wait_for_mail();
    return read("data/.mail.log").value_or("");
}

CgiResult Install::get(const std::string& query, const Env& extra) const {
    Env env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
    // Assignment lets extra replace the defaults above; a value of kUnset there removes the
    // variable from the request.
    for (const auto& [k, v] : extra) env[k] = v;
    return run(env);
}

CgiResult Install::post(const std::string& query, const std::string& body, const Env& extra) const {
    Env env = {{"REQUEST_METHOD", "POST"},
               {"QUERY_STRING", query},
               {"CONTENT_LENGTH", std::to_string(body.size())},
               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
               {"GATEWAY_INTERFACE", "CGI/1.1"}};
    // Extra variables win here too, so a test can announce a CONTENT_LENGTH that differs from the
    // real size of the body.
    for (const auto& [k, v] : extra) env[k] = v;
    return run(env, body);
}

CgiResult Install::run(const Env& given, const std::string& body) const { return run(given, body, false); }

Env Install::with_defaults(const Env& given) const {
    Env env = given;
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("INKLY_SENDMAIL", std::string(INKLY_SOURCE_DIR) + "/tools/mail-standin");
    env.emplace("MAIL_STANDIN_DIR", path("mail"));
    // Pages exactly as they have always been, unless a test names a set.
    env.emplace("INKLY_CHARSET", "");
    // The pages compare traditional crypt hashes unless a test asks for
    // another password hash.
    env.emplace("INKLY_PASSWORD_HASH", "des");
    // (the run's marker: a process a request leaves is found)
    for (const std::string& entry : RunMarker()) {
        const std::size_t eq = entry.find('=');
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

CgiResult Install::run(const Env& given, const std::string& body, bool hold_input) const {
    const Env env = with_defaults(given);
    // (a body held back is a CGI run's: a FastCGI server reads the whole
    // body before it passes the request on; so is a failing lock, which is
    // injected into one run's process)
    return fastcgi_mode_ && !hold_input && !lock_errno ? run_fastcgi(env, body) : run_cgi(env, body, hold_input);
}

CgiResult Install::run_cgi(const Env& env, const std::string& body, bool hold_input) const {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env)
        if (v != kUnset) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        if (lock_errno && !FailLocks(lock_errno)) _exit(125);
        char* argv[] = {const_cast<char*>(INKLY_CGI_PATH), nullptr};
        execve(INKLY_CGI_PATH, argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed the body and read both outputs together so that no pipe fills up.
    CgiResult r;
    std::size_t written = 0;
    int wfd = in[1];
    // A held input stays open, without more bytes, until the program ends:
    // a visitor whose body never arrives.
    int held = -1;
    auto done_writing = [&] {
        if (hold_input) held = wfd;
        else close(wfd);
        wfd = -1;
    };
    if (body.empty()) done_writing();
    int ofd = out[0], efd = err[0];
    while (ofd >= 0 || efd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (ofd >= 0) fds[n++] = {ofd, POLLIN, 0};
        if (efd >= 0) fds[n++] = {efd, POLLIN, 0};
        if (wfd >= 0) fds[n++] = {wfd, POLLOUT, 0};
        // A program kept waiting for input is ended after a while, so that a
        // test of one that waits for ever fails instead of hanging.
        int ready = poll(fds, n, held >= 0 ? 20000 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0) {
            kill(pid, SIGKILL);
            close(held);
            held = -1;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == wfd) {
                ssize_t w = ::write(wfd, body.data() + written, body.size() - written);
                if (w > 0) written += w;
                if (w < 0 || written == body.size()) done_writing();
                continue;
            }
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                (fds[i].fd == ofd ? ofd : efd) = -1;
            } else {
                (fds[i].fd == ofd ? r.out : r.err).append(buf, got);
            }
        }
    }
    if (wfd >= 0) close(wfd);
    if (held >= 0) close(held);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = ExitStatus(st);
    r.take_status();
    return r;
}

std::optional<std::pair<int, int>> TestPorts() {
    const char* text = std::getenv("TEST_PORTS");
    if (!text || !*text) return std::nullopt;
    const std::string s = text;
    const std::size_t dash = s.find('-');
    auto number = [](const std::string& digits) {
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return -1;
        return std::stoi(digits);
    };
    const int lo = dash == std::string::npos ? -1 : number(s.substr(0, dash));
    const int hi = dash == std::string::npos ? -1 : number(s.substr(dash + 1));
    if (lo < 1 || hi > 65535 || lo > hi) throw std::runtime_error("TEST_PORTS must be LOW-HIGH (1-65535): " + s);
    return std::make_pair(lo, hi);
}

int FreeLoopbackPort() {
    // Taken when a socket can bind it (and so is not listening there).
    auto bound = [](int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof addr;
        int got = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            got = ntohs(addr.sin_port);
        close(fd);
        return got;
    };
    const std::optional<std::pair<int, int>> range = TestPorts();
    if (!range) {
        const int port = bound(0);
        if (port > 0) return port;
        throw std::runtime_error("no free loopback port");
    }
    const int span = range->second - range->first + 1;
    const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int i = 0; i < span && i < 1000; ++i) {
        const int port = range->first + (start + i) % span;
        if (bound(port) == port) return port;
    }
    throw std::runtime_error("no free loopback port in TEST_PORTS " + std::to_string(range->first) + "-" +
                             std::to_string(range->second));
}

Env Visitor() { return {{"REMOTE_ADDR", "10.0.0.7"}, {"REMOTE_HOST", "visitor.example"}, {"TZ", "UTC"}}; }

CgiResult Sign(const Install& in, const Fields& fields, const Env& env) {
    return in.post("db=Guest1&mode=writesave", form(fields), env);
}

std::string SampleArticle(int n) {
    return "time-year=2024\ntime-mon=5\ntime-day=6\ntime-hour=7\ntime-min=8\nremote-addr=10.0.0.1\n"
           "remote-host=h.example\nquery-name=writer" + std::to_string(n) + "\nquery-text1=hello " +
           std::to_string(n) + "\n";
}

void FilledBoard(Install& in, const std::string& db, const std::string& conf, int count) {
    in.configured_board(db, conf);
    for (int n = 1; n <= count; ++n) in.write("data/" + db + "/" + std::to_string(n) + ".dat", SampleArticle(n));
    in.write("data/" + db + "/lastnum.conf", std::to_string(count) + "\n");
}

std::string SetCookieOf(const CgiResult& r) {
    for (const std::string& h : r.headers())
        if (h.rfind("Set-Cookie: ", 0) == 0) return h.substr(12);
    return "";
}

std::string CookieOf(const CgiResult& r) {
    const std::string line = SetCookieOf(r);
    return line.substr(0, line.find(';'));
}

std::string SignIn(const Install& in, const std::string& db) {
    return CookieOf(in.post("", "db=" + db + "&mode=admin&password=secret"));
}

Env WithCookie(const std::string& cookie) { return {{"HTTP_COOKIE", cookie}}; }

Env With(Env env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

std::string AdminToken(const std::string& page) {
    const std::string mark = "<input type='hidden' name='password' value='";
    const std::size_t p = page.find(mark);
    if (p == std::string::npos) return "";
    const std::size_t end = page.find('\'', p + mark.size());
    return end == std::string::npos ? "" : page.substr(p + mark.size(), end - p - mark.size());
}

std::string hash(const std::string& password) {
    // The work area is local, so threads may hash at the same time. The two-character salt selects
    // traditional crypt, and being fixed it gives the same hash for the same password each time.
    crypt_data data{};
    const char* h = crypt_r(password.c_str(), "Vw", &data);
    return h ? h : "";
}

std::string SecretHash() { return hash("secret"); }

std::string urlencode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for values above 127. Everything but
    // letters and digits is escaped: a space becomes %20, not a plus sign, and byte 0xE9 becomes
    // %E9.
    for (unsigned char c : text) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else { out += '%'; out += hex[c >> 4]; out += hex[c & 15]; }
    }
    return out;
}

const std::vector<std::string>& AdminSettings() {
    static const std::vector<std::string> names = {
        "Message",   "HomeURL",    "HomeTarget", "BackURL",      "BackTarget",   "LinkTarget",
        "ViewMode",  "HTMLMode",   "AdminName",  "AdminEmail",   "MailToAdmin",  "TableWidth",
        "ArticlesPerPage",         "WriteName",  "WriteSex",     "WriteBirth",   "WriteEmail",
        "WriteHomeURL", "WriteHomeTitle",        "WritePhone",   "WriteAddress", "WriteText"};
    return names;
}

Fields AdminSaveFields(const std::string& db, const std::string& password,
                       const std::map<std::string, std::string>& values) {
    Fields f = {{"db", db}, {"mode", "adminsave"}, {"password", password}, {"cPassword", ""}, {"cPassword2", ""}};
    // Every setting is sent, with an empty string where values has none. Keys in values carry no
    // prefix: "HomeURL" is sent as "cHomeURL", and a key that AdminSettings lacks is ignored.
    for (const std::string& name : AdminSettings()) {
        auto it = values.find(name);
        f.emplace_back("c" + name, it == values.end() ? std::string() : it->second);
    }
    return f;
}

std::string form(const Fields& fields) {
    std::string out;
    // Fields keep their order. The pairs a=1 and b="x y" give "a=1&b=x%20y".
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += urlencode(k) + "=" + urlencode(v);
    }
    return out;
}

std::string show(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // A newline shows as the two characters \n followed by a real line break, so long output
        // stays readable line by line. Other bytes outside printable ASCII appear as hex, such as
        // \x09 for a tab.
        if (c == '\n') out += "\\n\n";
        else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::vector<int> listed_numbers(const std::string& page) {
    std::vector<int> numbers;
    const std::string mark = "<!-- Physical number ";
    // Numbers come in page order with repeats kept. stoi stops at the first character after the
    // digits, so "<!-- Physical number 12 -->" gives 12; it throws when no number follows the
    // mark.
    for (std::size_t p = page.find(mark); p != std::string::npos; p = page.find(mark, p + 1))
        numbers.push_back(std::stoi(page.substr(p + mark.size())));
    return numbers;
}

std::string child_output_path(const std::string& name) {
    // The final 0 keeps an existing value. The first process to get here records its pid, and
    // processes that inherit its environment then build the same path although their own pids
    // differ.
    setenv("INKLY_TEST_PARENT", std::to_string(getpid()).c_str(), 0);
    return (fs::temp_directory_path() /
            ("inkly-test-" + name + "-" + std::string(getenv("INKLY_TEST_PARENT")) + ".out"))
        .string();
}

std::string read_and_remove(const std::string& path) {
    // A missing file reads as an empty string, and removing it is no error.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    fs::remove(path);
    return s.str();
}

HeldLock::HeldLock(const std::string& path, int byte) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    if (fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLKW, &range) != 0) release();
}

void HeldLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RunTogether(int count, const std::function<void(int)>& fn) {
    std::vector<std::thread> threads;
    // Each thread gets its own copy of fn and an index from 0 to count - 1. The call returns once
    // all have finished; an exception leaving fn would end the test process.
    for (int i = 0; i < count; ++i) threads.emplace_back(fn, i);
    for (auto& t : threads) t.join();
}

std::vector<std::string> RunMarker() {
    const char* run = std::getenv("INKLY_TEST_RUN");
    if (!run || !*run) return {};
    return {std::string("INKLY_TEST_RUN=") + run, std::string("MAIL_TEST_RUN=") + run};
}

void AddRunMarker(std::vector<std::string>& env) {
    for (const std::string& entry : RunMarker()) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
}

pid_t StartFastcgiServer(const std::string& socket_path, const std::string& err_path, const std::string& dir,
                         std::vector<std::string> env) {
    return StartFastcgiServers(socket_path, err_path, dir, std::move(env), 1).at(0);
}

std::vector<pid_t> StartFastcgiServers(const std::string& socket_path, const std::string& err_path,
                                       const std::string& dir, std::vector<std::string> env, int count) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || socket_path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("cannot make the FastCGI socket " + socket_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on " + socket_path);
    }
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    AddRunMarker(env);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(listener, 0);
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(err, 2);
            if (chdir(dir.c_str()) != 0) _exit(126);
            char* argv[] = {const_cast<char*>(INKLY_CGI_PATH), nullptr};
            execve(INKLY_CGI_PATH, argv, envp.data());
            _exit(127);
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    ::close(listener);
    if (err >= 0) ::close(err);
    if (static_cast<int>(pids.size()) < count) {
        for (pid_t& pid : pids) StopProcess(pid);
        throw std::runtime_error("fork failed");
    }
    return pids;
}

int ExitStatus(int wait_status) {
    // Follows the shell's convention: exit code 3 gives 3, and an end by SIGKILL, signal 9, gives
    // 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int StopProcess(pid_t& pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int st = 0;
    // Waits for as long as the process takes to end, and starts again when a signal interrupts the
    // wait.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return ExitStatus(st);
}

std::string SourceFile(const std::string& rel) {
    std::ifstream in(std::string(INKLY_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace cgitest
