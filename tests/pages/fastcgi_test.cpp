// The FastCGI mode: how the program is started, one process serving many
// requests, a failing request, and the end on SIGTERM.  The rest of the page
// tests run in this mode as well (INKLY_TEST_MODE=fastcgi).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgi_run.h"
#include "fastcgi_client.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;

namespace fs = std::filesystem;

constexpr const char* kBoard = "AdminName=Boss\nAdminEmail=boss@example.com\nMailToAdmin=false\n";

std::optional<std::string> Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The program started with `args` and `env`, standard input from /dev/null,
// in `dir`; its exit status once it ended within `seconds`, or -1 (it is
// then ended with SIGKILL).
struct Started {
    pid_t pid = -1;
    int wait(int seconds) {
        for (int i = 0; i < seconds * 50; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) return cgitest::ExitStatus(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
};

Started Start(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env,
              int out_fd = -1, std::string program = INKLY_CGI_PATH) {
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    cgitest::AddRunMarker(env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Started s;
    s.pid = fork();
    if (s.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out_fd >= 0 ? out_fd : null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return s;
}

cgitest::Params ListRequest() {
    return {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "db=Guest1"}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
}

// Connects with `connect` until it works (the program is starting).
template <class Connect>
int ConnectWhenReady(Connect connect) {
    for (int i = 0; i < 250; ++i) {
        int fd = connect();
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int FreePort() { return cgitest::FreeLoopbackPort(); }

// TEST_PORTS narrows the ports every test takes: a port of the range, or an
// error for a value that is no range.
TEST(TestPorts, NarrowTheTestsPortsOrRefuseTheValue) {
    const char* saved = std::getenv("TEST_PORTS");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    // (within the caller's own range when it gave one)
    const std::pair<int, int> given = cgitest::TestPorts().value_or(std::make_pair(41000, 41009));
    const int lo = given.first, hi = std::min(given.first + 9, given.second);
    setenv("TEST_PORTS", (std::to_string(lo) + "-" + std::to_string(hi)).c_str(), 1);
    for (int i = 0; i < 20; ++i) {
        const int port = FreePort();
        EXPECT_GE(port, lo);
        EXPECT_LE(port, hi);
    }
    for (const char* bad : {"41000", "5-3", "0-10", "1-65536", "a-b", "-1"}) {
        setenv("TEST_PORTS", bad, 1);
        EXPECT_THROW(FreePort(), std::runtime_error) << bad;
    }
    if (old) setenv("TEST_PORTS", old->c_str(), 1);
    else unsetenv("TEST_PORTS");
    EXPECT_GT(FreePort(), 0);
}

// ---------------------------------------------------------------------------
// Starting the program.

TEST(FastcgiStart, ListensOnAUnixPathOrALoopbackPort) {
    Install in;
    in.configured_board("Guest1", kBoard);
    const int port = FreePort();
    struct Case {
        std::string address;
        std::function<int()> connect;
    };
    const std::string socket = in.path("fcgi.socket");
    const std::vector<Case> cases = {
        {socket, [&] { return cgitest::ConnectUnix(socket); }},
        {"127.0.0.1:" + std::to_string(port), [&] { return cgitest::ConnectLoopback(port); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Started s = Start(in.dir(), {"--fastcgi", c.address}, {});
        for (int i = 0; i < 3; ++i) {
            int fd = ConnectWhenReady(c.connect);
            ASSERT_GE(fd, 0);
            cgitest::FastcgiReply reply = cgitest::Exchange(fd, ListRequest(), "");
            close(fd);
            EXPECT_TRUE(reply.ended) << reply.failure;
            EXPECT_EQ(reply.app_status, 0);
            EXPECT_NE(reply.out.find("<!-- Running time "), std::string::npos) << reply.out;
        }
        kill(s.pid, SIGTERM);
        EXPECT_EQ(s.wait(10), 0);
    }
    // The unix socket the program made is gone with it.
    EXPECT_FALSE(in.exists("fcgi.socket"));
}

TEST(FastcgiStart, RefusesAddressesBeyondTheLoopback) {
    Install in;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--fastcgi"},
                                               {"--fastcgi", ":9000"},
                                               {"--fastcgi", "0.0.0.0:9000"},
                                               {"--fastcgi", "192.168.1.2:9000"},
                                               {"--fastcgi", "example.com:9000"},
                                               {"--fastcgi", "127.0.0.1:"},
                                               {"--fastcgi", "127.0.0.1:90x"},
                                               {"--fastcgi", ""}}) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
        EXPECT_EQ(Start(in.dir(), args, {}).wait(10), 2);
    }
}

TEST(FastcgiStart, ACgiRunNeverReadsItsArguments) {
    // A server may hand the words of a query to a CGI program as arguments:
    // they must not make it listen anywhere.
    Install in;
    in.configured_board("Guest1", kBoard);
    const std::string socket = in.path("fcgi.socket");
    for (const char* marker : {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET"}) {
        SCOPED_TRACE(marker);
        char name[] = "/tmp/inkly-fcgi-out-XXXXXX";
        int out = mkstemp(name);
        Started s = Start(in.dir(), {"--fastcgi", socket}, {marker, "QUERY_STRING=db=Guest1"}, out);
        EXPECT_EQ(s.wait(10), 0);
        close(out);
        std::string page = *Slurp(name);
        unlink(name);
        EXPECT_EQ(page.compare(0, 23, "Content-type: text/html"), 0) << page;
        EXPECT_NE(page.find("<!-- Running time "), std::string::npos);
        EXPECT_FALSE(in.exists("fcgi.socket"));
    }
}

TEST(FastcgiStart, ACgiRunIsEndedBySigterm) {
    // A server ends a CGI run it gives up on (its client left, a time limit)
    // with SIGTERM.  Telling CGI from FastCGI must leave the run's signals as
    // they were, with no handler that keeps it running: here a post whose
    // body never comes, standard input held open.
    Install in;
    in.configured_board("Guest1", kBoard);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "REQUEST_METHOD=POST",
                                    "QUERY_STRING=db=Guest1&mode=writesave", "CONTENT_LENGTH=100",
                                    "INKLY_BODY_TIMEOUT=60"};
    cgitest::AddRunMarker(env);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(input[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(input[1]);
        if (chdir(in.dir().c_str()) != 0) _exit(126);
        char* argv[] = {const_cast<char*>(INKLY_CGI_PATH), nullptr};
        execve(INKLY_CGI_PATH, argv, envp.data());
        _exit(127);
    }
    close(input[0]);
    ASSERT_GT(pid, 0);
    // Waiting for its body once it sleeps in the kernel.
    for (int i = 0; i < 250; ++i) {
        const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat").value_or("");
        if (stat.find(") S ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    Started run;
    run.pid = pid;
    EXPECT_EQ(run.wait(5), 128 + SIGTERM) << "the run went on after SIGTERM";
    close(input[1]);
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
}

// ---------------------------------------------------------------------------
// One process, many requests.

class FastcgiProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in.fastcgi()) GTEST_SKIP() << "runs in the FastCGI mode of the page tests";
        in.configured_board("Guest1", kBoard);
    }
    Install in;
};

TEST_F(FastcgiProcess, OneProcessServesEveryRequest) {
    const int pid = in.fastcgi_pid();
    ASSERT_GT(pid, 0);
    // A list page, then a post: the post has its own header and its body is
    // read (a second request once lost both).
    CgiResult list = in.get("db=Guest1");
    EXPECT_EQ(list.status, 0);
    CgiResult post = in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", "Hello"}}));
    EXPECT_EQ(post.status, 0) << post.out;
    EXPECT_EQ(post.out.compare(0, 23, "Content-type: text/html"), 0) << post.out;
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    CgiResult error = in.get("db=Nowhere");
    EXPECT_EQ(error.status, 1);
    CgiResult again = in.get("db=Guest1");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(cgitest::listed_numbers(again.page()), std::vector<int>{1});
    EXPECT_EQ(in.fastcgi_pid(), pid);
}

// The children of `parent` that have ended and were never reaped.
std::vector<int> Zombies(int parent) {
    std::vector<int> found;
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        std::ifstream f(proc.path() / "stat");
        std::string text;
        if (!f || !std::getline(f, text)) continue;
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state == 'Z') found.push_back(std::atoi(text.c_str()));
    }
    return found;
}

TEST_F(FastcgiProcess, MailProgramsLeaveNoZombie) {
    // The page does not wait for the mail program; the long-lived process
    // must still not collect ended ones.
    in.configured_board("Mailed", "AdminName=Boss\nAdminEmail=boss@example.com\nMailToAdmin=true\n");
    for (int i = 0; i < 5; ++i) {
        CgiResult post = in.post("db=Mailed&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", "Hi " + std::to_string(i)}}));
        ASSERT_EQ(post.status, 0) << post.out;
    }
    EXPECT_EQ(in.mails().size(), 5u);
    // (the harness has waited for the mail programs to end)
    EXPECT_EQ(Zombies(in.fastcgi_pid()), std::vector<int>{});
}

// ---------------------------------------------------------------------------
// Installation settings are the process's own.

// A FastCGI server of `in` started as a site starts one, with the settings in
// its environment; ended with SIGTERM (status 0 expected) when it goes.
struct OwnServer {
    explicit OwnServer(const Install& in, std::vector<std::string> env) : socket(in.path("own.socket")) {
        err = in.path("own.err");
        env.push_back("PATH=/usr/bin:/bin");
        pid = cgitest::StartFastcgiServer(socket, err, in.dir(), std::move(env));
    }
    ~OwnServer() {
        if (pid > 0) {
            EXPECT_EQ(cgitest::StopProcess(pid), 0);
        }
    }
    cgitest::FastcgiReply send(const cgitest::Params& params, const std::string& body = "") const {
        int fd = ConnectWhenReady([&] { return cgitest::ConnectUnix(socket); });
        if (fd < 0) return {};
        cgitest::FastcgiReply reply = cgitest::Exchange(fd, params, body);
        close(fd);
        return reply;
    }
    std::string socket, err;
    pid_t pid = -1;
};

// The message of an error page in a FastCGI reply, or none.
std::optional<std::string> ErrorOf(const cgitest::FastcgiReply& reply) {
    CgiResult r;
    r.out = reply.out;
    return r.error();
}

TEST(FastcgiSettings, ARequestSetsNoInstallationSetting) {
    // FastCGI has no authentication: whoever reaches the socket chooses a
    // request's variables.  The mail program, the limits and the password
    // gate stay those the process was started with.
    Install in;
    in.configured_board("Guest1", "AdminName=Boss\nAdminEmail=boss@example.com\nMailToAdmin=true\n");
    in.write("evil.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/evil-ran\"\ncat > /dev/null\n");
    ASSERT_EQ(chmod(in.path("evil.sh").c_str(), 0755), 0);
    fs::create_directories(in.path("evil-mail"));
    OwnServer server(in, {"INKLY_SENDMAIL=" + std::string(INKLY_SOURCE_DIR) + "/tools/mail-standin",
                          "MAIL_STANDIN_DIR=" + in.path("mail"), "INKLY_PASSWORD_HASH=des", "INKLY_CHARSET="});
    auto request = [&](const cgitest::Params& hostile, const std::string& body) {
        cgitest::Params params = {{"REQUEST_METHOD", "POST"},
                                  {"QUERY_STRING", ""},
                                  {"CONTENT_LENGTH", std::to_string(body.size())},
                                  {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                                  {"SERVER_NAME", "host1"},
                                  {"SERVER_PORT", "80"},
                                  {"SCRIPT_NAME", "/InklyGuestbook.cgi"},
                                  {"GATEWAY_INTERFACE", "CGI/1.1"},
                                  // (the client's address comes from the server in any case)
                                  {"REMOTE_ADDR", "192.0.2.7"}};
        params.insert(params.end(), hostile.begin(), hostile.end());
        return server.send(params, body);
    };
    // Waits (bounded) for the mail of the post before the last check; the
    // mailbox is read as it is (Install::mails waits for every process with
    // the mailbox in its environment, the server's own too).
    auto mail_of_post = [&](std::size_t count) -> std::string {
        std::vector<std::string> mails;
        for (int i = 0; i < 500; ++i) {
            mails.clear();
            for (const std::string& name : in.list("mail"))
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) mails.push_back(name);
            if (mails.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::sort(mails.begin(), mails.end(), [](const std::string& a, const std::string& b) {
            return std::atoi(a.c_str()) < std::atoi(b.c_str());
        });
        if (mails.size() != count) return "(no mail from the process's program)";
        // (the stand-in puts each file in place whole)
        return in.read("mail/" + mails.back()).value_or("");
    };
    struct Case {
        cgitest::Params hostile;
        std::function<void(const cgitest::FastcgiReply&)> check;  // after a post
    };
    std::size_t posts = 0;
    const std::vector<Case> cases = {
        {{{"INKLY_SENDMAIL", in.path("evil.sh")}, {"MAIL_STANDIN_DIR", in.path("evil-mail")}},
         [&](const cgitest::FastcgiReply&) {
             EXPECT_NE(mail_of_post(posts).find("Subject: [Guestbook] New article inserted."), std::string::npos);
             EXPECT_FALSE(in.exists("evil-ran")) << "the request's INKLY_SENDMAIL ran";
             EXPECT_EQ(in.list("evil-mail"), std::vector<std::string>{});
         }},
        {{{"INKLY_SITE_URL", "http://evil.example/"}},
         [&](const cgitest::FastcgiReply&) {
             const std::string mail = mail_of_post(posts);
             EXPECT_EQ(mail.find("evil.example"), std::string::npos) << mail;
             EXPECT_NE(mail.find("DB Location         : board Guest1; links need the installation's INKLY_SITE_URL"),
                       std::string::npos) << mail;
         }},
        {{{"INKLY_MAX_BODY", "10"}}, nullptr},
        {{{"INKLY_MAX_TEXT", "3"}}, nullptr},
        {{{"INKLY_CHARSET", "KOI8-R"}},
         [&](const cgitest::FastcgiReply& reply) {
             EXPECT_EQ(reply.out.compare(0, 24, "Content-type: text/html\n"), 0) << reply.out.substr(0, 80);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostile[0].first);
        ++posts;
        cgitest::FastcgiReply post =
            request(c.hostile, cgitest::form({{"db", "Guest1"}, {"mode", "writesave"}, {"Name", "Ann"},
                                              {"Text", "Hello " + std::to_string(posts)}}));
        ASSERT_TRUE(post.ended) << post.failure;
        EXPECT_EQ(ErrorOf(post), std::nullopt);
        EXPECT_EQ(post.app_status, 0) << post.out;
        EXPECT_TRUE(in.exists("data/Guest1/" + std::to_string(posts) + ".dat"));
        if (c.check) c.check(post);
        // Every post mails the notice: none left for a later case's count.
        mail_of_post(posts);
    }

    // Wrong passwords: the process's INKLY_GATE_TRIES (the default, 5) holds.
    std::vector<std::optional<std::string>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(ErrorOf(request({{"INKLY_GATE_TRIES", "1000"}, {"INKLY_GATE_WINDOW", "1"}},
                                          cgitest::form({{"db", "Guest1"}, {"mode", "admin"}, {"password", "wrong"}}))));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(answers[i], std::optional<std::string>("The password is incorrect.")) << i;
    EXPECT_EQ(answers[5].value_or("").rfind("Too many wrong passwords.", 0), 0u) << answers[5].value_or("(none)");
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(FastcgiProcess, ARequestOutOfMemoryLeavesTheProcessServing) {
    // The body limit is the process's setting.
    const Env settings = {{"INKLY_MAX_BODY", std::to_string(1024L * 1024 * 1024)}};
    ASSERT_EQ(in.get("db=Guest1", settings).status, 0);
    const int pid = in.fastcgi_pid();
    rlimit old{};
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &old), 0);
    // Room for today's pages but not for a body of 512 MiB.
    long vm = 0;
    {
        std::string status = *Slurp("/proc/" + std::to_string(pid) + "/statm");
        vm = std::stol(status) * sysconf(_SC_PAGESIZE);
    }
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(vm + 64L * 1024 * 1024);
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);
    Env env = {{"REQUEST_METHOD", "POST"},
               {"QUERY_STRING", "db=Guest1&mode=writesave"},
               {"CONTENT_LENGTH", std::to_string(512L * 1024 * 1024)},
               {"INKLY_MAX_BODY", settings.at("INKLY_MAX_BODY")},
               {"GATEWAY_INTERFACE", "CGI/1.1"}};
    CgiResult r = in.run(env, "Name=Ann&Text=x");
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &old, nullptr), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), std::optional<std::string>("The request could not be finished."));
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    CgiResult after = in.get("db=Guest1", settings);
    EXPECT_EQ(after.status, 0);
    EXPECT_TRUE(after.has_timing());
    EXPECT_EQ(in.fastcgi_pid(), pid);
}
#endif

TEST_F(FastcgiProcess, SigtermEndsTheProcessAfterTheRequestInFlight) {
    const int pid = in.fastcgi_pid();
    ASSERT_GT(pid, 0);
    // The board's lock, held here, keeps a post waiting in the program.
    cgitest::HeldLock board(in.path("data/Guest1/.lock"));
    ASSERT_TRUE(board.held());
    CgiResult post;
    std::thread poster([&] {
        post = in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", "Hello"}}));
    });
    // The post is in flight once it waits for the lock.
    for (int i = 0; i < 250 && !in.exists("data/Guest1/1.dat"); ++i) {
        std::string wchan = Slurp("/proc/" + std::to_string(pid) + "/wchan").value_or("");
        if (wchan.find("flock") != std::string::npos || wchan.find("lock") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kill(pid, 0), 0) << "the process ended with a request in flight";
    board.release();
    poster.join();
    EXPECT_EQ(post.status, 0) << post.out << post.err;
    EXPECT_TRUE(post.has_timing());
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    // Then the process ends by itself, with status 0.
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
        ended = kill(pid, 0) != 0 || Slurp("/proc/" + std::to_string(pid) + "/stat")
                                             .value_or("")
                                             .find(") Z ") != std::string::npos;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(in.stop_fastcgi(), 0);
}


// ---------------------------------------------------------------------------
// The protocol as servers use it: kept connections, slow clients.

// The settings every server below is started with.
std::vector<std::string> Settings(const Install& in, std::vector<std::string> more = {}) {
    more.push_back("INKLY_SENDMAIL=" + std::string(INKLY_SOURCE_DIR) + "/tools/mail-standin");
    more.push_back("MAIL_STANDIN_DIR=" + in.path("mail"));
    more.push_back("INKLY_PASSWORD_HASH=des");
    more.push_back("INKLY_CHARSET=");
    return more;
}

cgitest::Params PostRequest(const std::string& query, const std::string& body) {
    return {{"REQUEST_METHOD", "POST"},
            {"QUERY_STRING", query},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
            {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REMOTE_ADDR", "192.0.2.1"}};
}

// Waits (at most `seconds`) until `done` holds; whether it did.
bool WaitUntil(const std::function<bool()>& done, int seconds = 10) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

TEST(FastcgiKeptConnection, ServesRequestAfterRequest) {
    Install in;
    in.configured_board("Guest1", kBoard);
    OwnServer server(in, Settings(in));
    const int fd = ConnectWhenReady([&] { return cgitest::ConnectUnix(server.socket); });
    ASSERT_GE(fd, 0);
    const std::string post = cgitest::form({{"Name", "Ann"}, {"Text", "Hello"}});
    struct Step {
        const char* what;
        cgitest::Params params;
        std::string body;
        int status;
    };
    const std::vector<Step> steps = {
        {"list", ListRequest(), "", 0},
        {"post", PostRequest("db=Guest1&mode=writesave", post), post, 0},
        // (a body the page never reads: passed over before the next request)
        {"error page before the body", PostRequest("db=Nowhere&mode=writesave", post), post, 1},
        {"list again", ListRequest(), "", 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        cgitest::FastcgiReply reply = cgitest::Exchange(fd, step.params, step.body, 15000, true);
        ASSERT_TRUE(reply.ended) << reply.failure;
        EXPECT_EQ(reply.app_status, step.status) << reply.out;
        EXPECT_EQ(reply.out.compare(0, 23, "Content-type: text/html"), 0) << reply.out;
    }
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    // A request without FCGI_KEEP_CONN: answered, and the connection closed.
    cgitest::FastcgiReply last = cgitest::Exchange(fd, ListRequest(), "", 15000, false);
    ASSERT_TRUE(last.ended) << last.failure;
    CgiResult page;
    page.out = last.out;
    EXPECT_EQ(cgitest::listed_numbers(page.page()), std::vector<int>{1});
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the connection stayed open";
    close(fd);
}

TEST(FastcgiKeptConnection, ABodyThatStopsAfterItsErrorPageEndsOnlyItsConnection) {
    // A post too large to be read gets its error page at once; on a kept
    // connection the process then passes over the rest of the body, which
    // never comes.  At the body's deadline it gives up on that connection
    // alone (the reply as it was, then the connection closed) and serves the
    // next client.
    Install in;
    in.configured_board("Guest1", kBoard);
    OwnServer server(in, Settings(in, {"INKLY_BODY_TIMEOUT=2", "INKLY_MAX_BODY=100"}));
    const std::string body = cgitest::form({{"Name", "Slow"}, {"Text", std::string(200, 'x')}});
    const std::string request =
        cgitest::EncodeRequest(PostRequest("db=Guest1&mode=writesave", body), body, 1, true);
    // (less of the body than the largest accepted: passed over, not refused)
    const std::size_t cut = request.find(body) + 50;
    const int slow = ConnectWhenReady([&] { return cgitest::ConnectUnix(server.socket); });
    ASSERT_GE(slow, 0);
    ASSERT_EQ(send(slow, request.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
    const cgitest::FastcgiReply refused = cgitest::ExchangeBytes(slow, "", 15000);
    EXPECT_TRUE(refused.ended) << refused.failure;
    EXPECT_EQ(refused.app_status, 1);
    EXPECT_EQ(ErrorOf(refused), std::optional<std::string>("The request is too large."));
    EXPECT_EQ(refused.out.find("did not arrive"), std::string::npos) << refused.out;
    pollfd p{slow, POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(recv(slow, &byte, 1, 0), 0) << "the connection stayed open";
    close(slow);
    const cgitest::FastcgiReply next = server.send(ListRequest());
    EXPECT_TRUE(next.ended) << next.failure;
    EXPECT_EQ(next.app_status, 0);
}

TEST(FastcgiBody, ASlowClientHoldsNoProcess) {
    // A client sends part of a post and waits.  The process gives up on it
    // after INKLY_BODY_TIMEOUT with the error page, stores nothing, and
    // answers the next client.
    Install in;
    in.configured_board("Guest1", kBoard);
    OwnServer server(in, Settings(in, {"INKLY_BODY_TIMEOUT=2"}));
    const std::string body = cgitest::form({{"Name", "Slow"}, {"Text", std::string(200, 'x')}});
    const std::string request = cgitest::EncodeRequest(PostRequest("db=Guest1&mode=writesave", body), body);
    const std::size_t in_body = request.find(body);
    ASSERT_NE(in_body, std::string::npos);
    struct Cut {
        const char* where;
        std::size_t bytes;
    };
    for (const Cut& cut : {Cut{"half the body", in_body + body.size() / 2},
                           Cut{"half the body's record header", in_body - 4}}) {
        SCOPED_TRACE(cut.where);
        const int slow = ConnectWhenReady([&] { return cgitest::ConnectUnix(server.socket); });
        ASSERT_GE(slow, 0);
        ASSERT_EQ(send(slow, request.data(), cut.bytes, MSG_NOSIGNAL), static_cast<ssize_t>(cut.bytes));
        // The process has read what came.
        EXPECT_TRUE(WaitUntil([&] { return cgitest::UnreadBytes(slow) == 0; }));
        const cgitest::FastcgiReply next = server.send(ListRequest());
        EXPECT_TRUE(next.ended) << next.failure;
        EXPECT_EQ(next.app_status, 0);
        const cgitest::FastcgiReply given_up = cgitest::ExchangeBytes(slow, "", 15000);
        close(slow);
        EXPECT_TRUE(given_up.ended) << given_up.failure;
        EXPECT_EQ(given_up.app_status, 1);
        EXPECT_EQ(ErrorOf(given_up), std::optional<std::string>("The request did not arrive within 2 seconds."));
        EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    }
}

// ---------------------------------------------------------------------------
// Workers.

// The children of `parent`, by /proc.
std::vector<int> Children(int parent) {
    std::vector<int> found;
    std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (int pid = 0; f >> pid;) found.push_back(pid);
    std::sort(found.begin(), found.end());
    return found;
}

// The processes whose working directory is `dir`: the program's, since no
// other process of the test runs there.
std::vector<int> ProcessesIn(const std::string& dir) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::error_code e;
        const fs::path cwd = fs::read_symlink(proc.path() / "cwd", e);
        if (!e && cwd == fs::path(dir)) found.push_back(std::atoi(proc.path().filename().c_str()));
    }
    return found;
}

std::string ExeOf(int pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The program as a pool of workers on a unix socket of the installation.
struct PoolServer {
    PoolServer(const Install& in, int workers, std::vector<std::string> env = {},
               const std::string& program = INKLY_CGI_PATH)
        : in(in), socket(in.path("pool.socket")) {
        started = Start(in.dir(), {"--fastcgi", socket, "--workers", std::to_string(workers)},
                        Settings(in, std::move(env)), -1, program);
        ready = WaitUntil([&] { return static_cast<int>(Children(started.pid).size()) == workers; }) &&
                WaitUntil([&] { return fs::exists(socket); });
    }
    ~PoolServer() {
        if (started.pid > 0) stop();
    }
    cgitest::FastcgiReply send(const cgitest::Params& params, const std::string& body = "") const {
        int fd = ConnectWhenReady([&] { return cgitest::ConnectUnix(socket); });
        if (fd < 0) return {};
        cgitest::FastcgiReply reply = cgitest::Exchange(fd, params, body, 30000);
        close(fd);
        return reply;
    }
    // SIGTERM; the exit status, and no process of the program left behind.
    int stop() {
        kill(started.pid, SIGTERM);
        const int status = started.wait(20);
        started.pid = -1;
        EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(in.dir()).empty(); }, 5))
            << ProcessesIn(in.dir()).size() << " processes left";
        return status;
    }
    const Install& in;
    std::string socket;
    Started started;
    bool ready = false;
};

// `count` connections, each sent the first half of a post's body to board
// Guest1 (Name=NAME0, NAME1, ...): the connections and the rest of each request.
std::vector<std::pair<int, std::string>> HalfPosts(const std::string& socket, int count) {
    std::vector<std::pair<int, std::string>> held;
    for (int i = 0; i < count; ++i) {
        const std::string body = cgitest::form({{"Name", "NAME" + std::to_string(i)}, {"Text", "Hello"}});
        const std::string request = cgitest::EncodeRequest(PostRequest("db=Guest1&mode=writesave", body), body);
        const std::size_t cut = request.find(body) + body.size() / 2;
        const int fd = ConnectWhenReady([&] { return cgitest::ConnectUnix(socket); });
        if (fd < 0 || send(fd, request.data(), cut, MSG_NOSIGNAL) != static_cast<ssize_t>(cut)) break;
        held.emplace_back(fd, request.substr(cut));
    }
    return held;
}

TEST(FastcgiWorkers, NWorkersServeNRequestsAtOnce) {
    // Three posts whose bodies are held back: three workers have read all
    // three at once (one process would not take the second connection
    // before the first request ended).
    Install in;
    in.configured_board("Guest1", kBoard);
    PoolServer pool(in, 3);
    ASSERT_TRUE(pool.ready);
    auto held = HalfPosts(pool.socket, 3);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& [fd, rest] : held)
            if (cgitest::UnreadBytes(fd) != 0) return false;
        return true;
    })) << "not every request was taken while the others were in flight";
    for (const auto& [fd, rest] : held) {
        const cgitest::FastcgiReply reply = cgitest::ExchangeBytes(fd, rest, 30000);
        close(fd);
        EXPECT_TRUE(reply.ended) << reply.failure;
        EXPECT_EQ(reply.app_status, 0) << reply.out;
    }
    for (const char* article : {"1.dat", "2.dat", "3.dat"})
        EXPECT_TRUE(in.exists(std::string("data/Guest1/") + article)) << article;
    EXPECT_FALSE(in.exists("data/Guest1/4.dat"));
    EXPECT_EQ(pool.stop(), 0);
}

TEST(FastcgiWorkers, AKilledWorkerIsReplaced) {
    Install in;
    in.configured_board("Guest1", kBoard);
    PoolServer pool(in, 2);
    ASSERT_TRUE(pool.ready);
    const std::vector<int> before = Children(pool.started.pid);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<int> now = Children(pool.started.pid);
        return now.size() == 2 && std::find(now.begin(), now.end(), before[0]) == now.end();
    })) << "no worker took the killed one's place";
    for (int i = 0; i < 10; ++i) {
        const cgitest::FastcgiReply reply = pool.send(ListRequest());
        EXPECT_TRUE(reply.ended) << i << ": " << reply.failure;
        EXPECT_EQ(reply.app_status, 0) << i;
    }
    EXPECT_EQ(Zombies(pool.started.pid), std::vector<int>{});
    EXPECT_EQ(pool.stop(), 0);
}

TEST(FastcgiWorkers, SigtermFinishesTheRequestsInFlight) {
    Install in;
    in.configured_board("Guest1", kBoard);
    PoolServer pool(in, 2);
    ASSERT_TRUE(pool.ready);
    auto held = HalfPosts(pool.socket, 2);
    ASSERT_EQ(held.size(), 2u);
    ASSERT_TRUE(WaitUntil([&] {
        return cgitest::UnreadBytes(held[0].first) == 0 && cgitest::UnreadBytes(held[1].first) == 0;
    }));
    ASSERT_EQ(kill(pool.started.pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Children(pool.started.pid).size(), 2u) << "a worker ended with its request in flight";
    for (const auto& [fd, rest] : held) {
        const cgitest::FastcgiReply reply = cgitest::ExchangeBytes(fd, rest, 30000);
        close(fd);
        EXPECT_TRUE(reply.ended) << reply.failure;
        EXPECT_EQ(reply.app_status, 0) << reply.out;
    }
    EXPECT_TRUE(in.exists("data/Guest1/2.dat"));
    // Then the workers end, and the parent with status 0.
    EXPECT_EQ(pool.started.wait(20), 0);
    pool.started.pid = -1;
    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(in.dir()).empty(); }, 5));
}

TEST(FastcgiWorkers, SighupServesTheNewProgramWithoutARefusedRequest) {
    // The installed program is replaced (a new file put in its place, as an
    // install does); SIGHUP brings the workers of the new one, while a
    // client keeps asking for pages.  The new program here declares a
    // character set, so its pages tell.
    Install in;
    in.configured_board("Guest1", kBoard);
    fs::create_directories(in.path("bin"));
    const std::string program = in.path("bin/InklyGuestbook.cgi");
    fs::copy_file(INKLY_CGI_PATH, program);
    fs::copy_file(INKLY_CGI_PATH, in.path("bin/new.cgi"));
    PoolServer pool(in, 2, {}, program);
    ASSERT_TRUE(pool.ready);
    std::atomic<bool> asking{true};
    std::atomic<int> failures{0}, answered{0}, new_pages{0};
    std::thread client([&] {
        while (asking) {
            const cgitest::FastcgiReply reply = pool.send(ListRequest());
            if (!reply.ended || reply.app_status != 0) ++failures;
            ++answered;
            if (reply.out.rfind("Content-type: text/html; charset=UTF-8\n", 0) == 0) ++new_pages;
            else new_pages = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    WaitUntil([&] { return answered > 20; });
    in.write("bin/next", "#!/bin/sh\nINKLY_CHARSET=UTF-8 exec \"" + in.path("bin/new.cgi") + "\" \"$@\"\n");
    ASSERT_EQ(chmod(in.path("bin/next").c_str(), 0755), 0);
    ASSERT_EQ(rename(in.path("bin/next").c_str(), program.c_str()), 0);
    ASSERT_EQ(kill(pool.started.pid, SIGHUP), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<int> workers = Children(pool.started.pid);
            if (workers.size() != 2) return false;
            for (int w : workers)
                if (ExeOf(w) != in.path("bin/new.cgi")) return false;
            return new_pages > 20;
        },
        30))
        << "the workers are not the new program's";
    asking = false;
    client.join();
    EXPECT_EQ(failures, 0) << "of " << answered << " requests";
    EXPECT_EQ(Zombies(pool.started.pid), std::vector<int>{});
    EXPECT_EQ(pool.stop(), 0);
}

TEST(FastcgiWorkers, SigtermEndsProcessesWaitingForConnections) {
    // Processes that share one socket all wake for a connection and one of
    // them takes it: the others must still end on SIGTERM, at once.  A pool
    // of workers, and four processes started on one socket as spawn-fcgi -F 4
    // starts them.
    for (const bool own_pool : {false, true}) {
        SCOPED_TRACE(own_pool ? "--workers 4" : "four processes on one socket");
        Install in;
        in.configured_board("Guest1", kBoard);
        std::vector<Started> processes;
        std::string socket = in.path("pool.socket");
        if (own_pool) {
            PoolServer pool(in, 4);
            ASSERT_TRUE(pool.ready);
            for (int i = 0; i < 8; ++i) EXPECT_EQ(pool.send(ListRequest()).app_status, 0);
            processes.push_back(pool.started);
            pool.started.pid = -1;
        } else {
            for (pid_t pid : cgitest::StartFastcgiServers(socket, in.path("err"), in.dir(), Settings(in), 4))
                processes.push_back(Started{pid});
            for (int i = 0; i < 8; ++i) {
                const int fd = ConnectWhenReady([&] { return cgitest::ConnectUnix(socket); });
                EXPECT_EQ(cgitest::Exchange(fd, ListRequest(), "", 15000).app_status, 0);
                close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (Started& p : processes) kill(p.pid, SIGTERM);
        for (Started& p : processes) EXPECT_EQ(p.wait(3), 0) << "still running 3 s after SIGTERM";
        EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(in.dir()).empty(); }, 5));
    }
}


// ---------------------------------------------------------------------------
// Files kept in the process.

// Rewrites the file in place, as an editor that writes into the file does:
// the same inode, and here the same size.
void EditInPlace(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    close(fd);
}

TEST(FastcgiKeptFiles, EveryChangeShowsAtTheNextRequest) {
    // A FastCGI process keeps templates, settings and articles while their
    // files are unchanged.  Each is changed here after the process has kept
    // it (the files are older than the two seconds it asks of a file to keep
    // it), in the ways that happen: in place with the same size within the
    // same second, replaced by rename, and by the operator's command.
    Install in;
    in.configured_board("Guest1", std::string(kBoard) + "Message=First words\n");
    in.write("data/Guest1/guard.conf", "FormToken=off\nHoneypot=off\n");
    OwnServer server(in, Settings(in));
    const std::string post = cgitest::form({{"Name", "Ann"}, {"Text", "Hello"}});
    ASSERT_EQ(server.send(PostRequest("db=Guest1&mode=writesave", post), post).app_status, 0);
    const cgitest::Params write_form = {
        {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "db=Guest1&mode=write"}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
    // Old enough to be kept; then read (and kept) twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    for (int i = 0; i < 2; ++i) {
        const std::string list = server.send(ListRequest()).out;
        ASSERT_NE(list.find("[listhead]"), std::string::npos) << list;
        ASSERT_NE(list.find("First words"), std::string::npos);
        ASSERT_NE(list.find("Hello"), std::string::npos);
        ASSERT_EQ(server.send(write_form).out.find("name=Subject"), std::string::npos);
    }
    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<bool()> seen;
    };
    const std::vector<Change> changes = {
        {"a template edited in place",
         [&] { EditInPlace(in.path("message/listhead.html"), "[LISTHEAD]\n"); },
         [&] { return server.send(ListRequest()).out.find("[LISTHEAD]") != std::string::npos; }},
        {"an article edited in place",
         [&] {
             std::string article = *in.read("data/Guest1/1.dat");
             const std::size_t at = article.find("Hello");
             ASSERT_NE(at, std::string::npos);
             article.replace(at, 5, "Howdy");
             EditInPlace(in.path("data/Guest1/1.dat"), article);
         },
         [&] { return server.send(ListRequest()).out.find("Howdy") != std::string::npos; }},
        {"db.conf replaced by another process",
         [&] {
             std::string conf = *in.read("data/Guest1/db.conf");
             conf.replace(conf.find("First words"), 11, "Other words");
             in.write("data/Guest1/db.conf.new", conf);
             ASSERT_EQ(rename(in.path("data/Guest1/db.conf.new").c_str(), in.path("data/Guest1/db.conf").c_str()), 0);
         },
         [&] { return server.send(ListRequest()).out.find("Other words") != std::string::npos; }},
        {"guard.conf set by inkly",
         [&] {
             const std::string command = std::string(INKLY_TOOL_PATH) + " guard '" + in.dir() +
                                         "' Guest1 Honeypot=on > /dev/null 2>&1";
             ASSERT_EQ(std::system(command.c_str()), 0);
         },
         [&] { return server.send(write_form).out.find("name=Subject") != std::string::npos; }},
        {"the article deleted",
         [&] { in.remove("data/Guest1/1.dat"); },
         [&] { return server.send(ListRequest()).out.find("Howdy") == std::string::npos; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        EXPECT_TRUE(change.seen()) << "not seen at the next request";
    }
}

}  // namespace
