// Runs the operator's command as an operator runs it, for the tests.
#include "inkly_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cgi_run.h"

extern char** environ;

namespace inklytest {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// A fresh folder for one run's files.
std::string RunDir() {
    char dir_template[] = "/tmp/inkly-run-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp");
    return dir_template;
}

// How one of the command's standard streams is opened: the file and the
// open() flags.
struct Stream {
    std::string path;
    int flags;
};

// Starts inkly with `args` in a session of its own (no controlling terminal,
// as under cron or a script), its standard input, output and error opened as
// `streams` say. The process id, or 0 when it did not start.
pid_t StartInkly(const std::vector<std::string>& args, const std::array<Stream, 3>& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        const Stream& s = streams[static_cast<std::size_t>(fd)];
        posix_spawn_file_actions_addopen(&actions, fd, s.path.c_str(), s.flags, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> words = {INKLY_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, INKLY_TOOL_PATH, &actions, &attr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

using cgitest::ExitStatus;

constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;

}  // namespace

Tool Inkly(const std::vector<std::string>& args, const std::string& input) {
    const std::string dir = RunDir();
    { std::ofstream(dir + "/in", std::ios::binary) << input; }
    Tool result;
    if (pid_t pid = StartInkly(args, {{{dir + "/in", O_RDONLY}, {dir + "/out", kWrite}, {dir + "/err", kWrite}}})) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        result.status = ExitStatus(status);
        result.max_rss_kib = usage.ru_maxrss;
    }
    result.out = slurp(dir + "/out");
    result.err = slurp(dir + "/err");
    std::filesystem::remove_all(dir);
    return result;
}

Tool InklyOnTerminal(const std::vector<std::string>& args) {
    Tool result;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    const std::string slave = ptsname(master);
    const std::string dir = RunDir();
    if (pid_t pid = StartInkly(args, {{{"/dev/null", O_RDONLY}, {dir + "/out", kWrite}, {slave, O_RDWR | O_NOCTTY}}})) {
        // Read as it comes: a full terminal would hold the command up.
        char buffer[4096];
        for (bool running = true;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0) {
                    result.err.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
            }
            if (!running) break;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                result.status = ExitStatus(status);
                running = false;  // one more read for what is left
            }
        }
    }
    close(master);
    result.out = slurp(dir + "/out");
    std::filesystem::remove_all(dir);
    return result;
}

pid_t StartInklyInBackground(const std::vector<std::string>& args) {
    return StartInkly(args, {{{"/dev/null", O_RDONLY}, {"/dev/null", O_WRONLY}, {"/dev/null", O_WRONLY}}});
}

std::string Show(const Tool& t) { return "status " + std::to_string(t.status) + "\nout: " + t.out + "\nerr: " + t.err; }

}  // namespace inklytest
