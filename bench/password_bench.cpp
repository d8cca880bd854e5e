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
//     it, and the ratio.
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
#include <vector>

#include "jot.h"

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

// Runs the CGI program once in `dir` with these variables; waits for it.
void run_cgi(const std::string& program, const std::string& dir, const std::vector<std::string>& vars,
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
    int status = 0;
    waitpid(pid, &status, 0);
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
            return median_ms(rounds, [&] {
                run_cgi(program, dir,
                        {"REQUEST_METHOD=POST", std::string("QUERY_STRING=db=") + db + "&mode=admin",
                         "CONTENT_TYPE=application/x-www-form-urlencoded",
                         "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_ADDR=127.0.0.1",
                         std::string("INKLY_PASSWORD_HASH=") + setting},
                        body);
            });
        };
        const double yes_request = request("Yes1", "yescrypt");
        const double des_request = request("Des1", "des");
        std::printf("admin request, yescrypt board  %8.3f ms\n", yes_request);
        std::printf("admin request, DES board       %8.3f ms  (yescrypt/DES %.1fx)\n", des_request,
                    yes_request / des_request);
        fs::remove_all(dir);
    }
    return 0;
}
