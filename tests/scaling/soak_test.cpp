// One FastCGI process under a long mixed run of requests: posts, list pages,
// the signing form, the admin prompt, form and save with the password by
// POST, deletions, error pages and hostile input, sent one after another
// through the test FastCGI client.  Every reply must be a whole page of the
// kind asked for, and after the first thousand requests (and the seconds
// before the files it reads are kept) the process must
// neither grow (peak memory, VmHWM, less than 1 MiB more) nor keep
// descriptors (the count of /proc/PID/fd back where it was).
//
// SOAK_REQUESTS sets the number of requests (default 200000); the
// installation lies in /dev/shm when there is one (SOAK_TMPDIR chooses).  The board
// stays small (the oldest articles are deleted as new ones come), so that
// what grows is the process, not the data it reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cgi_run.h"
#include "fastcgi_client.h"

namespace fs = std::filesystem;
using cgitest::Install;
using cgitest::Params;

namespace {

// The FastCGI process of one installation, listening on a unix socket given
// as its standard input (as lighttpd and spawn-fcgi start it).
class Process {
public:
    explicit Process(const Install& in) {
        std::string tmpl = (fs::temp_directory_path() / "inkly-soak-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        socket_ = dir_ + "/socket";
        err_ = dir_ + "/stderr";
        // The settings in its environment, as a site starts it: mail is off,
        // the mail program is the stand-in in case a save turns it on.
        pid_ = cgitest::StartFastcgiServer(
            socket_, err_, in.dir(),
            {"PATH=/usr/bin:/bin", "INKLY_SENDMAIL=" + std::string(INKLY_SOURCE_DIR) + "/tools/mail-standin",
             "MAIL_STANDIN_DIR=" + in.path("mail"), "INKLY_CHARSET=", "INKLY_PASSWORD_HASH=des"});
    }
    ~Process() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    bool alive() const {
        int st = 0;
        return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
    }
    // SIGTERM; the exit status (128+signal), -1 when none ran.
    int stop() { return cgitest::StopProcess(pid_); }
    std::string errors() const {
        std::ifstream f(err_, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string dir_, socket_, err_;
    pid_t pid_ = -1;
};

// A kB figure of /proc/PID/status ("VmHWM", "VmRSS"), -1 when missing.
long StatusKb(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// The open descriptors of the process, as /proc/PID/fd lists them.
std::vector<std::string> ListDescriptors(pid_t pid) {
    std::vector<std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        fds.push_back(e.path().filename().string() + " -> " + fs::read_symlink(e.path(), lec).string());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The same once the process is idle: the connection of the request just
// answered may still be open for a moment after its end record.  Waits up to
// a second for the process to hold no socket but its listening one (fd 0).
std::vector<std::string> Descriptors(pid_t pid) {
    std::vector<std::string> fds;
    for (int i = 0; i < 200; ++i) {
        fds = ListDescriptors(pid);
        const bool busy = std::any_of(fds.begin(), fds.end(), [](const std::string& f) {
            return f.rfind("0 ", 0) != 0 && f.find("socket:") != std::string::npos;
        });
        if (!busy) break;
        ::usleep(5000);
    }
    return fds;
}

// `fds` with the one folder of the installation that the file layer keeps
// open (the folder it opened last, so which one, and under which number,
// depends on the request before) shown as such, sorted.
std::vector<std::string> WithKeptFolder(std::vector<std::string> fds, const std::string& dir) {
    for (std::string& f : fds) {
        const std::size_t arrow = f.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = f.substr(arrow + 4);
        std::error_code ec;
        if (target.rfind(dir + "/", 0) == 0 && fs::is_directory(target, ec)) f = "(the folder kept open)";
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

struct Sample {
    long request = 0, hwm = 0, rss = 0;
    std::size_t fds = 0;
};

// What a reply must be.
enum class Expect { List, Write, Prompt, AdminForm, Error, Page };

struct Reply {
    cgitest::FastcgiReply fcgi;
    // The error page's message, or none.
    std::optional<std::string> message() const {
        cgitest::CgiResult c;
        c.out = fcgi.out;
        return c.error();
    }
    bool list() const { return fcgi.out.find("[listtail]\n") != std::string::npos; }
    bool error() const { return fcgi.out.find("<B>Error !!!</B>") != std::string::npos; }
};

// What a failure message shows of a reply: an error page's message, or the
// page's last bytes.
std::string shown(const Reply& r) {
    if (std::optional<std::string> m = r.message()) return "error page: " + *m;
    const std::string& out = r.fcgi.out;
    return cgitest::show(out.size() > 400 ? out.substr(out.size() - 400) : out);
}

}  // namespace

TEST(Soak, OneFastcgiProcessServesLongMixedRunsWithoutGrowing) {
    long total = 200000;
    if (const char* n = std::getenv("SOAK_REQUESTS")) total = std::max(2000L, std::atol(n));
    const long warmup = 1000;
    // Files changed less than two seconds before a read are not kept: the
    // first sample waits until the installation's templates and settings are.
    const auto warm_after = std::chrono::seconds(4);

    // In memory where the machine has it: the flushes of a post cost disk
    // time and measure nothing here.
    if (!std::getenv("SOAK_TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    else if (const char* dir = std::getenv("SOAK_TMPDIR")) ::setenv("TMPDIR", dir, 1);
    Install in;
    in.configured_board("Soak", "MailToAdmin=false\nArticlesPerPage=10\nAdminEmail=a@example.com\n");
    in.configured_board("Other", "MailToAdmin=false\n");
    Process proc(in);

    auto params = [&](const std::string& method, const std::string& query, const std::string& body,
                      const Params& extra) {
        Params p = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                    {"REQUEST_METHOD", method},
                    {"QUERY_STRING", query},
                    {"SCRIPT_NAME", "/InklyGuestbook.cgi"},
                    {"SERVER_NAME", "127.0.0.1"},
                    {"SERVER_PORT", "80"},
                    {"REMOTE_ADDR", "127.0.0.1"},
                    {"PATH", "/usr/bin:/bin"}};
        if (method == "POST") {
            p.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
            p.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
        }
        for (const auto& e : extra) p.push_back(e);
        return p;
    };
    auto send = [&](const Params& p, const std::string& body) {
        Reply r;
        int fd = cgitest::ConnectUnix(proc.socket());
        if (fd < 0) {
            r.fcgi.failure = std::string("connect: ") + std::strerror(errno);
            return r;
        }
        r.fcgi = cgitest::Exchange(fd, p, body, 30000);
        ::close(fd);
        return r;
    };

    // The admin save as the form sends it, with the password.
    const std::string save_body = cgitest::form(cgitest::AdminSaveFields(
        "Soak", "secret",
        {{"Message", "Soak board"}, {"ViewMode", "0"}, {"HTMLMode", "false"}, {"AdminName", "Admin"},
         {"AdminEmail", "a@example.com"}, {"MailToAdmin", "false"}, {"TableWidth", "600"},
         {"ArticlesPerPage", "10"}, {"WriteName", "must"}, {"WriteSex", "false"}, {"WriteBirth", "false"},
         {"WriteEmail", "true"}, {"WriteHomeURL", "true"}, {"WriteHomeTitle", "false"},
         {"WritePhone", "false"}, {"WriteAddress", "false"}, {"WriteText", "must"}}));
    std::string many_pairs;
    for (int i = 0; i < 5000; ++i) {
        many_pairs += 'x';
        many_pairs += std::to_string(i);
        many_pairs += "=y&";
    }
    const std::string long_text = "Text=" + std::string(100000, 'A') + "&Name=Long&db=Soak&mode=writesave";

    std::deque<int> live;  // article numbers on the board, oldest first
    long posted = 0;
    std::vector<std::string> faults;
    auto fault = [&](long i, const std::string& what, const Reply& r) {
        if (faults.size() < 20)
            faults.push_back("request " + std::to_string(i) + ": " + what + (r.fcgi.failure.empty() ? "" : " (" + r.fcgi.failure + ")") +
                             "\n  " + shown(r));
        else if (faults.size() == 20)
            faults.push_back("(more)");
    };

    // One kind of request: how it is made and what must come back.
    struct Kind {
        const char* name;
        int weight;
        std::function<void(long)> run;
    };
    auto expect = [&](long i, const char* name, const Reply& r, Expect e) {
        if (!r.fcgi.ended) return fault(i, std::string(name) + ": no end record", r);
        if (r.fcgi.out.rfind("Content-type: text/html", 0) != 0) return fault(i, std::string(name) + ": no page", r);
        bool ok = true;
        switch (e) {
            case Expect::List: ok = r.list() && !r.error(); break;
            case Expect::Write: ok = r.fcgi.out.find("[writetail]\n") != std::string::npos && !r.error(); break;
            case Expect::Prompt: ok = r.fcgi.out.find("name='password'") != std::string::npos && !r.error(); break;
            case Expect::AdminForm:
                ok = r.fcgi.out.find("name='cMessage' id=cMessage value='Soak board'") != std::string::npos && !r.error();
                break;
            case Expect::Error: ok = r.error(); break;
            case Expect::Page:
                // Hostile input may still make an article: it is deleted
                // in its turn like any other.
                if (r.list() && !r.error()) {
                    const std::vector<int> numbers = cgitest::listed_numbers(r.fcgi.out);
                    if (!numbers.empty() && (live.empty() || numbers.front() > live.back()))
                        live.push_back(numbers.front());
                }
                break;
        }
        if (!ok) fault(i, std::string(name) + ": not the page expected", r);
    };
    const std::vector<Kind> kinds = {
        {"list", 30, [&](long i) { expect(i, "list", send(params("GET", "db=Soak", "", {}), ""), Expect::List); }},
        {"list from a number", 8,
         [&](long i) {
             const int from = live.empty() ? 1 : live[live.size() / 2];
             expect(i, "list from a number",
                    send(params("GET", "db=Soak&mode=list&Num=" + std::to_string(from), "", {}), ""), Expect::List);
         }},
        {"signing form", 8,
         [&](long i) { expect(i, "signing form", send(params("GET", "db=Soak&mode=write", "", {}), ""), Expect::Write); }},
        {"post", 12,
         [&](long i) {
             const std::string marker = "M" + std::to_string(i) + "Z";
             const std::string body = cgitest::form({{"Name", "Visitor " + marker},
                                                     {"Email", "v@example.com"},
                                                     {"HomeURL", "http://"},
                                                     {"Text", "soak " + marker + "\r\nsecond line"}});
             Reply r = send(params("POST", "db=Soak&mode=writesave", body, {}), body);
             expect(i, "post", r, Expect::List);
             const std::vector<int> numbers = cgitest::listed_numbers(r.fcgi.out);
             if (!numbers.empty() && r.fcgi.out.find(marker) != std::string::npos) {
                 live.push_back(numbers.front());
                 ++posted;
             } else {
                 fault(i, "post: the page does not start at the new article", r);
             }
         }},
        // (more deletions than posts, hostile input's articles among them:
        // the board stays near 30 articles)
        {"delete", 20,
         [&](long i) {
             // The oldest article while the board holds more than 30, else
             // the deletion's password prompt.
             if (live.size() <= 30) {
                 expect(i, "delete prompt", send(params("GET", "db=Soak&mode=delete&Num=" + std::to_string(live.empty() ? 1 : live.front()), "", {}), ""),
                        Expect::Prompt);
                 return;
             }
             const std::string body = "db=Soak&mode=delete&Num=" + std::to_string(live.front()) + "&password=secret";
             live.pop_front();
             expect(i, "delete", send(params("POST", "", body, {}), body), Expect::List);
         }},
        {"admin prompt", 4,
         [&](long i) { expect(i, "admin prompt", send(params("GET", "db=Soak&mode=admin", "", {}), ""), Expect::Prompt); }},
        {"admin form", 4,
         [&](long i) {
             const std::string body = "password=secret";
             expect(i, "admin form", send(params("POST", "db=Soak&mode=admin", body, {}), body), Expect::AdminForm);
         }},
        {"admin save", 3,
         [&](long i) {
             expect(i, "admin save", send(params("POST", "db=Soak&mode=adminsave", save_body, {}), save_body),
                    Expect::List);
         }},
        {"wrong password", 3,
         [&](long i) {
             const std::string body = "password=wrong";
             // (on a board of its own: the guessing limit it soon reaches
             // must not lock the soak board)
             expect(i, "wrong password", send(params("POST", "db=Other&mode=admin", body, {}), body), Expect::Error);
         }},
        {"change by GET", 3,
         [&](long i) {
             expect(i, "change by GET",
                    send(params("GET", "db=Soak&mode=writesave&Name=x&Text=y", "", {}), ""), Expect::Error);
         }},
        {"unknown mode", 2,
         [&](long i) { expect(i, "unknown mode", send(params("GET", "db=Soak&mode=nosuch", "", {}), ""), Expect::Error); }},
        {"unknown board", 2,
         [&](long i) { expect(i, "unknown board", send(params("GET", "db=NoSuch", "", {}), ""), Expect::Error); }},
        {"no board", 2,
         [&](long i) { expect(i, "no board", send(params("GET", "", "", {}), ""), Expect::Error); }},
        {"path in the board name", 2,
         [&](long i) {
             expect(i, "path in the board name", send(params("GET", "db=..%2Fetc&mode=list", "", {}), ""),
                    Expect::Error);
         }},
        {"broken encoding", 2,
         [&](long i) {
             const std::string body = "db=Soak&mode=writesave&Name=%zz%&Text=%F0%28%8C%BC%00%&%%%=&==&";
             expect(i, "broken encoding", send(params("POST", "", body, {}), body), Expect::Page);
         }},
        {"too many pairs", 1,
         [&](long i) {
             const std::string body = many_pairs + "db=Soak&mode=writesave&Name=x&Text=y";
             expect(i, "too many pairs", send(params("POST", "", body, {}), body), Expect::Page);
         }},
        {"long comment", 1,
         [&](long i) { expect(i, "long comment", send(params("POST", "", long_text, {}), long_text), Expect::Page); }},
        {"body shorter than declared", 1,
         [&](long i) {
             Params p = params("POST", "db=Soak&mode=writesave", "Name=x&Text=y", {});
             for (auto& [k, v] : p)
                 if (k == "CONTENT_LENGTH") v = "100000";
             expect(i, "body shorter than declared", send(p, "Name=x&Text=y"), Expect::Page);
         }},
        {"junk cookie and method", 1,
         [&](long i) {
             expect(i, "junk cookie and method",
                    send(params("BREW", "db=Soak", "", {{"HTTP_COOKIE", std::string("a=\x01\xff;;=;") + std::string(5000, 'c')}}),
                         ""),
                    Expect::Page);
         }},
    };

    // Blocks of requests: each block holds every kind by its weight, in a
    // shuffled order (a fixed seed: a failure can be repeated).
    std::vector<std::size_t> block;
    for (std::size_t k = 0; k < kinds.size(); ++k)
        for (int w = 0; w < kinds[k].weight; ++w) block.push_back(k);
    std::mt19937 shuffle(20261222);

    std::vector<Sample> samples;
    auto sample = [&](long i) {
        samples.push_back({i, StatusKb(proc.pid(), "VmHWM"), StatusKb(proc.pid(), "VmRSS"), Descriptors(proc.pid()).size()});
    };
    std::vector<std::string> fds_after_warmup;
    long warm_at = 0;  // the request of the first sample
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    while (sent < total) {
        std::shuffle(block.begin(), block.end(), shuffle);
        for (std::size_t k : block) {
            if (sent == total) break;
            kinds[k].run(sent);
            ++sent;
            // (a short run takes its first sample halfway at the latest)
            if (!warm_at && sent >= warmup &&
                (std::chrono::steady_clock::now() - start >= warm_after || sent >= total / 2)) {
                warm_at = sent;
                sample(sent);
                fds_after_warmup = Descriptors(proc.pid());
            } else if (warm_at && (sent % 20000 == 0 || sent == total)) {
                sample(sent);
            }
            if (faults.size() > 20 || (sent % 1000 == 0 && !proc.alive())) break;
        }
        if (faults.size() > 20 || !proc.alive()) break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_TRUE(proc.alive()) << "the FastCGI process ended after " << sent << " requests\n" << proc.errors();
    EXPECT_EQ(sent, total);
    EXPECT_TRUE(faults.empty()) << [&] {
        std::string all;
        for (const auto& f : faults) all += f + "\n";
        return all;
    }();

    std::cout << "soak: " << sent << " requests in " << seconds << " s (" << static_cast<long>(sent / seconds)
              << " per second), " << posted << " posts\n";
    for (const Sample& s : samples)
        std::cout << "soak: after " << s.request << " requests VmHWM " << s.hwm << " kB, VmRSS " << s.rss
                  << " kB, " << s.fds << " descriptors\n";
    ASSERT_GE(samples.size(), 2u);
    // Memory is held against the first sample a quarter into the run: until
    // then the kept files' set still settles (it follows the board's churn,
    // which a loaded machine slows), and a leak of a few bytes a request
    // still shows over the other three quarters.
    const Sample& first = *std::find_if(samples.begin(), samples.end() - 1,
                                        [&](const Sample& s) { return s.request >= total / 4; });
    const Sample& last = samples.back();
    ASSERT_GT(first.hwm, 0) << "no VmHWM in /proc/" << proc.pid() << "/status";
    EXPECT_LT(last.hwm - first.hwm, 1024) << "peak memory grew from " << first.hwm << " kB to " << last.hwm << " kB";
    EXPECT_LT(last.rss - first.rss, 1024) << "resident memory grew from " << first.rss << " kB to " << last.rss << " kB";
    const std::vector<std::string> fds_end = Descriptors(proc.pid());
    EXPECT_EQ(WithKeptFolder(fds_end, in.dir()), WithKeptFolder(fds_after_warmup, in.dir()))
        << "descriptors after " << warm_at << " requests and at the end differ";
    RecordProperty("requests", static_cast<int>(sent));
    RecordProperty("hwm_growth_kb", static_cast<int>(last.hwm - first.hwm));

    // The board is still whole: the articles the run left are the ones it
    // knows of, each where its number says.
    for (int n : live) EXPECT_TRUE(in.exists("data/Soak/" + std::to_string(n) + ".dat")) << n;
    // and it stayed small: what grew would be the data, not the process
    EXPECT_LE(live.size(), 60u);
    EXPECT_EQ(proc.stop(), 0) << "SIGTERM ends the process cleanly";
    const std::string errors = proc.errors();
    EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
}
