// inkly passwd: a board's new password.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "inkly.h"
#include "jot_admin.h"

namespace inkly {
namespace {

// The terminal's settings while echo is off, restored by the signal handler
// too: an interrupted prompt must not leave a terminal that shows nothing.
int g_tty = -1;
// Global because a signal handler receives only the signal's number. It is filled before the
// handlers are installed.
termios g_saved {};

// Uses only calls that are allowed inside a signal handler. _exit skips destructors and stdio
// flushing, which could deadlock or corrupt state if the signal came in the middle of them.
void restore_and_exit(int) {
    ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    ::_exit(130);
}

// Turns echo off for the length of a scope. The saved state lives in globals, so only one object
// may exist at a time.
class NoEcho {
public:
    explicit NoEcho(int tty) {
        if (::tcgetattr(tty, &g_saved) != 0) fail("cannot read the terminal's settings: " + error_text(errno));
        // Set before the handlers are installed, so the handler finds a valid descriptor.
        g_tty = tty;
        struct sigaction act {};
        act.sa_handler = restore_and_exit;
        // Installed before echo goes off; the other way round, a signal in between would end the
        // program with the terminal still silent.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &act, nullptr);
        termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The line feed is still echoed, so the cursor moves to a new line after the hidden input.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ~NoEcho() {
        ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
        // The handlers stay until the terminal is restored; a signal in between merely restores it
        // once more.
        struct sigaction act {};
        act.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &act, nullptr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
};

std::string read_line(int fd) {
    std::string line;
    char c;
    for (int interrupted = 0;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR && ++interrupted < hMaxRetries) continue;
        if (n < 0) fail("cannot read the password: " + error_text(errno));
        if (n == 0 || c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string ask_twice(const std::string& db) {
    // Opens the terminal itself, so the prompt works even when standard input or output is
    // redirected.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) fail("no terminal to read the password from (use --stdin)");
    std::string first, second;
    {
        // The inner block ends this object's life before the descriptor is closed, since its
        // destructor still needs it.
        NoEcho quiet(tty);
        const std::string prompt = "New password for " + db + ": ";
        const std::string again = "Again: ";
        if (::write(tty, prompt.data(), prompt.size()) < 0) {}
        first = read_line(tty);
        if (::write(tty, again.data(), again.size()) < 0) {}
        second = read_line(tty);
    }
    ::close(tty);
    if (first != second) fail("the two passwords differ; nothing changed");
    return first;
}

}  // namespace

int cmd_passwd(const std::vector<std::string>& words) {
    Args args = parse_args("passwd", words, {{"stdin", false, 0}}, 2, 2);
    const std::string& db = args.positional[1];
    enter_installation(args.positional[0]);
    need_board(db);
    const std::string password = args.has("stdin") ? read_line(0) : ask_twice(db);
    if (password.empty()) fail("the password is empty; nothing changed");
    if (password.find('\0') != std::string::npos) fail("the password holds a NUL byte; nothing changed");
    std::optional<std::string> hash = password_hash(password);
    if (!hash) fail("the password cannot be hashed; nothing changed");

    const PasswordChange change =
        StorePassword(db, *hash, std::nullopt, [&](const std::string& path) { Owner(db).apply(path); });
    const std::string path = BoardPath(db, "db.conf");
    switch (change.outcome) {
        case PasswordStore::Stored:
        case PasswordStore::Changed: break;  // (nothing expected, so never changed meanwhile)
        case PasswordStore::NoLock: fail("cannot lock " + BoardDir(db) + ": " + error_text(change.error));
        case PasswordStore::Unreadable: fail(path + ": " + error_text(change.error) + "; nothing changed");
        case PasswordStore::NotReplaced:
            fail(path + ": cannot be replaced: " + error_text(change.error) + "; nothing changed");
    }
    const bool created = change.created;
    const std::optional<std::string>& old_hash = change.old_hash;
    std::printf("password of %s set\n", db.c_str());
    if (created) std::printf("db.conf made; the other settings keep their defaults until the admin form saves them\n");
    if (old_hash && *old_hash == *hash)
        std::printf("the hash is the same as before: admin forms open now stay valid\n");
    else if (old_hash)
        std::printf("admin forms open with the old password no longer save\n");
    if (DesHash(*hash) && password.size() > 8)
        std::fprintf(stderr, "inkly: note: this installation's hash reads only the first 8 characters\n");
    if (old_hash && DesHash(*old_hash) && DesHash(*hash) && old_hash->substr(0, 2) != hash->substr(0, 2))
        std::fprintf(stderr,
                     "inkly: note: the old hash has the salt '%s', this one '%s' (INKLY_SALT): run inkly with "
                     "the web server's INKLY_SALT, or the pages will not take the password\n",
                     old_hash->substr(0, 2).c_str(), hash->substr(0, 2).c_str());
    return 0;
}

}  // namespace inkly
