// The cost of checking a board password.
//
//   password_bench [ROUNDS] [CGI_PROGRAM]
//
// Prints, measured in one run:
//   - one yescrypt check (crypt_r on a stored "$y$" hash) for each cost
//     parameter 1..8, its peak memory, and its ratio to one DES check;
//   - the program's own check (password_matches on a password_hash made
//     under the default setting), which uses the cost the program chose;
//   - with CGI_PROGRAM, the whole admin request with the right password on a
//     yescrypt board and on a DES board (des setting), as a web server starts
//     it, and the ratio;
//   - with CGI_PROGRAM, the list page of the yescrypt board while 0, 10 and
//     40 wrong passwords from as many addresses are checked at once.
// It asserts nothing: the check should stay well under 100 ms.
#include <crypt.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jot.h"
#include "jot_admin.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int rounds, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string setting_for(unsigned long cost) {
    std::string salt(CRYPT_GENSALT_OUTPUT_SIZE, '\0');
    if (!crypt_gensalt_rn("$y$", cost, nullptr, 0, salt.data(), static_cast<int>(salt.size()))) return "";
    salt.resize(salt.find('\0'));
    return salt;
}

std::string crypt_string(const std::string& password, const std::string& setting) {
    crypt_data data{};
    const char* h = crypt_r(password.c_str(), setting.c_str(), &data);
    return h ? h : "";
}

// Peak memory of one check, in a child of its own so that the figures of
// the costs do not pile up.
long check_rss_kib(const std::string& stored) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        crypt_string("CorrectHorseBatteryStaple", stored);
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

// Starts the CGI program in `dir` with these variables and this body; its
// output goes nowhere.  The child's id.
pid_t start_cgi(const std::string& program, const std::string& dir, const std::vector<std::string>& vars,
                const std::string& body) {
    int in[2];
    if (pipe(in) != 0) std::abort();
    std::fflush(stdout);  // the child must not write the parent's buffer again
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(126);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> envp;
        std::vector<std::string> copy = vars;
        for (auto& v : copy) envp.push_back(v.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], body.data(), body.size()) < 0) std::perror("write");
    close(in[1]);
    return pid;
}

// Runs the CGI program once in `dir` with these variables; waits for it.
void run_cgi(const std::string& program, const std::string& dir, const std::vector<std::string>& vars,
             const std::string& body) {
    int status = 0;
    waitpid(start_cgi(program, dir, vars, body), &status, 0);
}

std::vector<std::string> admin_request(const std::string& db, const std::string& body, const std::string& address,
                                       const std::string& setting) {
    return {"REQUEST_METHOD=POST", "QUERY_STRING=db=" + db + "&mode=admin",
            "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=" + std::to_string(body.size()),
            "REMOTE_ADDR=" + address, "INKLY_PASSWORD_HASH=" + setting,
            // every wrong password of the flood is checked
            "INKLY_GATE_TRIES=100000"};
}

// The list page of `db` while `flood` wrong passwords from as many addresses
// arrive at the same moment: the median and the slowest of `rounds` list
// pages, each requested right after its flood was started.  With `flood` 0,
// the list page of a quiet board.
std::pair<double, double> list_during_flood(const std::string& program, const std::string& dir,
                                            const std::string& db, int flood, int rounds) {
    const std::string body = "password=wrong-guess";
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        std::filesystem::remove(dir + "/data/.gate/" + db);
        std::vector<pid_t> guesses;
        for (int i = 0; i < flood; ++i)
            guesses.push_back(start_cgi(program, dir,
                                        admin_request(db, body, "10.9." + std::to_string(r) + "." + std::to_string(i),
                                                      "yescrypt"),
                                        body));
        // (the guesses are on their way: a process started is as far as
        // a web server's would be)
        auto start = Clock::now();
        run_cgi(program, dir, {"REQUEST_METHOD=GET", "QUERY_STRING=db=" + db, "REMOTE_ADDR=192.0.2.1"}, "");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        for (pid_t pid : guesses) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string password = "CorrectHorseBatteryStaple";

    const std::string des = crypt_string(password, "Vw");
    const double des_ms = median_ms(rounds * 10, [&] { crypt_string(password, des); });
    std::printf("DES check                      %8.3f ms\n", des_ms);
    for (unsigned long cost = 1; cost <= 8; ++cost) {
        const std::string stored = crypt_string(password, setting_for(cost));
        const double ms = median_ms(cost <= 6 ? rounds : 3, [&] { crypt_string(password, stored); });
        std::printf("yescrypt cost %lu check         %8.3f ms  %7ld KiB peak  %8.0fx DES\n", cost, ms,
                    check_rss_kib(stored), ms / des_ms);
    }

    unsetenv("INKLY_PASSWORD_HASH");
    const std::optional<std::string> hash = password_hash(password);
    if (!hash) {
        std::fprintf(stderr, "password_hash failed\n");
        return 1;
    }
    const double own_ms = median_ms(rounds, [&] {
        if (!password_matches(password, *hash)) std::abort();
    });
    std::printf("the program's check (%.9s...) %8.3f ms  %8.0fx DES  (target: well under 100 ms)\n",
                hash->c_str(), own_ms, own_ms / des_ms);

    if (argc > 2) {
        namespace fs = std::filesystem;
        const std::string program = fs::absolute(argv[2]).string();
        const std::string dir = fs::temp_directory_path() / ("inkly-password-bench-" + std::to_string(getpid()));
        fs::create_directories(dir + "/data/Yes1");
        fs::create_directories(dir + "/data/Des1");
        fs::create_directories(dir + "/message");
        std::ofstream(dir + "/data/Yes1/db.conf") << "Password=" << *hash << "\n";
        std::ofstream(dir + "/data/Des1/db.conf") << "Password=" << crypt_string(password, "Vw") << "\n";
        const std::string body = "password=" + password;
        auto request = [&](const char* db, const char* setting) {
            return median_ms(rounds, [&] { run_cgi(program, dir, admin_request(db, body, "127.0.0.1", setting), body); });
        };
        const double yes_request = request("Yes1", "yescrypt");
        const double des_request = request("Des1", "des");
        std::printf("admin request, yescrypt board  %8.3f ms\n", yes_request);
        std::printf("admin request, DES board       %8.3f ms  (yescrypt/DES %.1fx)\n", des_request,
                    yes_request / des_request);
        // A guessing flood from many addresses (each within its own limit)
        // against a board's readers: the list page takes the board lock for
        // its access counter.
        for (int flood : {0, 10, 40}) {
            auto [median, slowest] = list_during_flood(program, dir, "Yes1", flood, rounds);
            std::printf("list page, %2d wrong passwords at once  median %8.3f ms  slowest %8.3f ms\n", flood,
                        median, slowest);
        }
        fs::remove_all(dir);
    }
    return 0;
}
