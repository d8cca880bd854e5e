// Runs CGI programs the way a web server does, one process per request, and
// reports per-request wall time and peak memory.
//
//   cgi_bench ROUNDS CASEFILE [PEAK_RSS_HELPER]   (run in the installation directory)
//
// CASEFILE has one case a line, fields separated by tabs:
//   name  program  method  query-string  body  [environment]
// (an empty method leaves REQUEST_METHOD unset; "-" as the body means none,
// "@PATH" the contents of the file PATH; the environment is NAME=VALUE words separated by spaces, set for this case
// over the common CGI environment; the word =exit:N says the program exits
// with status N, as an error page does).
//
// The cases are run interleaved, one request of each per round, in an order
// shuffled afresh every round, so that they share the machine's state and are
// measured side by side.  For each case it prints one line:
//   name median_us p10_us p90_us peak_kib failures
// A failure is a request whose program did not exit with its status (0
// unless =exit:N) or wrote no header (a check whose hash differs); it is counted, never fatal.  The
// peak memory is the program's own high-water mark (VmHWM) in a few further
// requests of each case run through PEAK_RSS_HELPER (peak_rss.c); -1 without
// it.
//
//   cgi_bench --make-board DIR FIRST LAST
// writes the article files DIR/FIRST.dat .. DIR/LAST.dat.
//
// CGI_BENCH_PRELOAD=lib.so (and NOSYNC_MATCH, NOSYNC_SKIP) in the environment
// are handed to every program started, for experiments such as nosync.c.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name, program, method, query, body;
    std::vector<std::string> env;
    std::vector<double> micros;
    long peak_kib = -1;
    int failures = 0;
    int exit_status = 0;
};

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep))
        if (sep != ' ' || !field.empty()) out.push_back(field);
    return out;
}

// Sets NAME=VALUE in env, over an earlier value of NAME.
void set_env(std::vector<std::string>& env, const std::string& pair) {
    const std::string name = pair.substr(0, pair.find('=') + 1);
    for (std::string& e : env)
        if (e.compare(0, name.size(), name) == 0) {
            e = pair;
            return;
        }
    env.push_back(pair);
}

// One request: the program with the CGI environment, the body on its
// standard input, its page read from a pipe as a server reads it.
void run_once(Case& c, const char* helper = nullptr) {
    std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1", "SERVER_SOFTWARE=cgi_bench",
        "SERVER_NAME=127.0.0.1",     "SERVER_PORT=80",           "SCRIPT_NAME=/InklyGuestbook.cgi",
        "REMOTE_ADDR=127.0.0.1",     "PATH=/usr/bin:/bin",       "INKLY_SENDMAIL=/bin/true",
        "QUERY_STRING=" + c.query,
    };
    if (!c.method.empty()) env.push_back("REQUEST_METHOD=" + c.method);
    // For experiments: a library preloaded into every program (nosync.c).
    if (const char* p = std::getenv("CGI_BENCH_PRELOAD")) {
        env.push_back(std::string("LD_PRELOAD=") + p);
        for (const char* name : {"NOSYNC_MATCH", "NOSYNC_SKIP"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    const bool has_body = c.body != "-";
    if (has_body) {
        env.push_back("CONTENT_LENGTH=" + std::to_string(c.body.size()));
        env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    }
    for (const std::string& pair : c.env) set_env(env, pair);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string helper_path = helper ? helper : "";
    char* argv[] = {c.program.data(), nullptr, nullptr};
    if (helper) {
        argv[0] = helper_path.data();
        argv[1] = c.program.data();
    }

    int in[2], out[2], rss[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(rss, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (helper) posix_spawn_file_actions_adddup2(&fa, rss[1], 3);

    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) {
        std::perror(argv[0]);
        std::exit(2);
    }
    close(in[0]);
    close(out[1]);
    close(rss[1]);
    // The whole body before the page is read, as a server that buffers the
    // request sends it: the program reads its body before it writes the
    // page (a body larger than the pipe is taken in as it is read).
    for (std::size_t done = 0; has_body && done < c.body.size();) {
        ssize_t n = write(in[1], c.body.data() + done, c.body.size() - done);
        if (n <= 0) break;  // the program stopped reading: it refused the request
        done += static_cast<std::size_t>(n);
    }
    close(in[1]);
    char buf[65536];
    std::size_t total = 0;
    bool header = false;
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        if (total == 0) header = n >= 13 && std::memcmp(buf, "Content-type:", 13) == 0;
        total += static_cast<std::size_t>(n);
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    char rss_text[32] = {0};
    ssize_t got = read(rss[0], rss_text, sizeof rss_text - 1);
    close(rss[0]);

    if (helper) {
        if (got > 0) c.peak_kib = std::max(c.peak_kib, std::atol(rss_text));
    } else {
        c.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != c.exit_status || !header) ++c.failures;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

int make_board(const char* dir, long first, long last) {
    for (long n = first; n <= last; ++n) {
        std::string path = std::string(dir) + "/" + std::to_string(n) + ".dat";
        std::ofstream f(path, std::ios::binary);
        f << "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
             "remote-addr=127.0.0.1\nremote-host=\n"
             "query-name=Visitor " << n << "\nquery-email=visitor" << n << "@example.com\n"
             "query-homeurl=http://example.com/~v" << n << "\n"
             "query-text1=Hello from visitor " << n << ", see http://example.com/ and write to me.\n"
             "query-text2=A second line <b>with markup</b> & an ampersand.\n";
        if (!f) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--make-board") == 0)
        return make_board(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: cgi_bench ROUNDS CASEFILE [PEAK_RSS_HELPER] | --make-board DIR FIRST LAST\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    // A program that refuses a request may stop reading its body.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<Case> cases;
    std::ifstream file(argv[2]);
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto f = split(line, '\t');
        while (f.size() < 6) f.emplace_back();
        Case c{f[0], f[1], f[2], f[3], f[4], {}, {}, -1, 0, 0};
        if (c.body.size() > 1 && c.body[0] == '@') {
            std::ifstream body(c.body.substr(1), std::ios::binary);
            std::ostringstream text;
            text << body.rdbuf();
            if (!body) {
                std::perror(c.body.c_str() + 1);
                return 2;
            }
            c.body = text.str();
        }
        for (const std::string& word : split(f[5], ' ')) {
            if (word.rfind("=exit:", 0) == 0)
                c.exit_status = std::atoi(word.c_str() + 6);
            else
                c.env.push_back(word);
        }
        cases.push_back(c);
    }
    std::vector<std::size_t> order(cases.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffle_rng(12);
    // A few unmeasured rounds warm the page cache.
    for (int r = 0; r < 3; ++r)
        for (Case& c : cases) run_once(c);
    for (Case& c : cases) {
        c.micros.clear();
        c.failures = 0;
    }
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), shuffle_rng);
        for (std::size_t i : order) run_once(cases[i]);
    }
    if (argc == 4)
        for (int r = 0; r < 5; ++r)
            for (Case& c : cases) run_once(c, argv[3]);
    for (const Case& c : cases)
        std::printf("%s %.1f %.1f %.1f %ld %d\n", c.name.c_str(), percentile(c.micros, 0.5),
                    percentile(c.micros, 0.1), percentile(c.micros, 0.9), c.peak_kib, c.failures);
    return 0;
}
