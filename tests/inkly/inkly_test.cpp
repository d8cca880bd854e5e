// The operator's command, run as an operator runs it, on a temporary
// installation that the pages serve at the same time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cgi_run.h"

extern char** environ;

namespace {

using cgitest::Install;

struct Tool {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs inkly with `args`, `input` on standard input, in a session of its own
// (no controlling terminal, as under cron or a script).
Tool Inkly(const std::vector<std::string>& args, const std::string& input = "") {
    char dir_template[] = "/tmp/inkly-run-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp");
    const std::string dir = dir_template;
    { std::ofstream(dir + "/in", std::ios::binary) << input; }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir + "/in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> words = {INKLY_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Tool result;
    if (posix_spawn(&pid, INKLY_TOOL_PATH, &actions, &attr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    result.out = slurp(dir + "/out");
    result.err = slurp(dir + "/err");
    std::filesystem::remove_all(dir);
    return result;
}

std::string Show(const Tool& t) { return "status " + std::to_string(t.status) + "\nout: " + t.out + "\nerr: " + t.err; }

// Every file of a board folder with its bytes.
std::map<std::string, std::string> BoardFiles(const Install& in, const std::string& db) {
    std::map<std::string, std::string> files;
    for (const std::string& name : in.list("data/" + db)) files[name] = in.read("data/" + db + "/" + name).value_or("");
    return files;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A board with what a round trip must carry: text in UTF-8 and in EUC-KR
// Korean, comment lines ending in CR, an article with every field, a broken
// article, a hand-edited one, and a gap left by a deletion.
void FillBoard(Install& in, const std::string& db) {
    in.configured_board(db, "Message=\xEB\xB0\xA9\xEB\xAA\x85\xEB\xA1\x9D\nMailToAdmin=false\nWriteSex=true\n"
                            "WriteBirth=true\nWriteHomeTitle=true\nWritePhone=true\nWriteAddress=true\nWriteText=true\n");
    const std::string every =
        cgitest::form({{"Name", "\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98"},  // Kim Cheolsu, UTF-8
                       {"Sex", "Man"},
                       {"Birth", "77 year"},
                       {"Email", "kim@example.org"},
                       {"HomeURL", "http://example.org/kim/"},
                       {"HomeTitle", "Kim's page"},
                       {"Phone", "010-1234-5678"},
                       {"Address", "Seoul \xEC\x84\x9C\xEC\x9A\xB8"},
                       {"Text", "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94\r\nsecond line\r\n\r\nlast"}});
    auto post = [&](const std::string& body) {
        auto r = in.post("db=" + db + "&mode=writesave", body, {{"REMOTE_ADDR", "192.0.2.7"}, {"REMOTE_HOST", "h.example"}});
        ASSERT_EQ(r.status, 0) << r.body();
    };
    post(every);                                                                         // 1
    post(cgitest::form({{"Name", "\xB1\xE8"}, {"Text", "\xBE\xC8\xB3\xE7\r\n\xC7\xCF\xBC\xBC\xBF\xE4"}}));  // 2: EUC-KR
    post(cgitest::form({{"Name", "gone"}, {"Text", "deleted later"}}));                   // 3
    post(cgitest::form({{"Name", "no comment"}, {"Text", ""}, {"Email", "x@example.org"}}));  // 4: no comment
    in.remove("data/" + db + "/3.dat");
    in.write("data/" + db + "/5.dat", "time-year=2026\nquery-name=broken, no address\n");
    in.write("data/" + db + "/6.dat", "  time-year = 2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
                                     "remote-addr=a\nremote-host=\nquery-text1=x\nquery-text3=skipped\n\n\n");
    in.write("data/" + db + "/lastnum.conf", "8\n");
}

// ---------------------------------------------------------------------------

TEST(InklyTest, EverySubcommandHasHelpAndRefusesWrongUse) {
    for (const char* command : {"boards", "new", "passwd", "export", "import", "check", "delete"}) {
        SCOPED_TRACE(command);
        Tool help = Inkly({command, "--help"});
        EXPECT_EQ(help.status, 0) << Show(help);
        EXPECT_EQ(help.out.rfind(std::string("usage: inkly ") + command, 0), 0u) << help.out;
        Tool wrong = Inkly({command, "--no-such-option", "a", "b"});
        EXPECT_EQ(wrong.status, 2) << Show(wrong);
        EXPECT_EQ(std::count(wrong.err.begin(), wrong.err.end(), '\n'), 1) << wrong.err;
    }
    EXPECT_EQ(Inkly({}).status, 2);
    EXPECT_EQ(Inkly({"frobnicate"}).status, 2);
    Tool overview = Inkly({"--help"});
    EXPECT_EQ(overview.status, 0);
    EXPECT_NE(overview.out.find("export"), std::string::npos);
}

TEST(InklyTest, ErrorsAreOneLineAndNonZero) {
    Install in;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"boards", in.path("nowhere")}, 1, "No such file or directory"},
        {{"boards", in.path("message")}, 1, "is not a guestbook installation"},
        {{"export", in.dir(), "Missing"}, 1, "there is no board named 'Missing'"},
        {{"export", in.dir(), "bad/name"}, 2, "letters and digits only"},
        {{"new", in.dir(), "a.b"}, 2, "letters and digits only"},
        {{"new", in.dir(), "Guest1", "--owner", "no-such-user-here"}, 1, "no such user"},
        {{"delete", in.dir(), "Guest1", "x1"}, 2, "not an article number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Tool t = Inkly(c.args);
        EXPECT_EQ(t.status, c.status) << Show(t);
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
        EXPECT_EQ(t.err.rfind("inkly: ", 0), 0u) << t.err;
    }
    EXPECT_FALSE(in.exists("data/Guest1"));
}

TEST(InklyTest, NewMakesABoardThePagesServe) {
    Install in;
    Tool t = Inkly({"new", in.dir(), "Guest7"});
    ASSERT_EQ(t.status, 0) << Show(t);
    struct stat st {};
    ASSERT_EQ(stat(in.path("data/Guest7").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The first visit is the first-contact page.
    auto page = in.get("db=Guest7");
    ASSERT_TRUE(page.error().has_value()) << page.body();
    EXPECT_NE(page.error()->find("This is your first contact"), std::string::npos);
    // A second time leaves it as it is.
    in.write("data/Guest7/lastnum.conf", "3\n");
    Tool again = Inkly({"new", in.dir(), "Guest7"});
    EXPECT_EQ(again.status, 0) << Show(again);
    EXPECT_NE(again.out.find("already exists"), std::string::npos);
    EXPECT_EQ(in.read("data/Guest7/lastnum.conf"), "3\n");
}

TEST(InklyTest, BoardsDescribesEachBoard) {
    Install in;
    in.configured_board("Busy", "MailToAdmin=false\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(in.post("db=Busy&mode=writesave", "Name=a&Text=b").status, 0);
    in.board("Fresh");
    in.board("Hurt", "Password=x\n");
    in.write("data/Hurt/lastnum.conf", "not a number\n");
    in.write("data/notaboard.txt", "");
    Tool t = Inkly({"boards", in.dir()});
    ASSERT_EQ(t.status, 0) << Show(t);
    std::istringstream lines(t.out);
    std::string header, busy, fresh, hurt, extra;
    std::getline(lines, header);
    std::getline(lines, busy);
    std::getline(lines, fresh);
    std::getline(lines, hurt);
    EXPECT_FALSE(std::getline(lines, extra)) << t.out;
    EXPECT_EQ(header.rfind("BOARD", 0), 0u);
    auto words = [](const std::string& line) {
        std::istringstream s(line);
        std::vector<std::string> w;
        for (std::string x; s >> x;) w.push_back(x);
        return w;
    };
    // BOARD ARTICLES HIGHEST HELD SIZE DATE TIME SETUP GUARDED DAMAGED
    std::vector<std::string> b = words(busy);
    ASSERT_EQ(b.size(), 10u) << busy;
    EXPECT_EQ(b[0], "Busy");
    EXPECT_EQ(b[1], "3");
    EXPECT_EQ(b[2], "3");
    EXPECT_EQ(b[7], "yes");
    EXPECT_EQ(b[9], "no");
    std::vector<std::string> f = words(fresh);
    ASSERT_EQ(f.size(), 9u) << fresh;  // no last post: "-"
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[5], "-");
    EXPECT_EQ(f[6], "no");
    std::vector<std::string> h = words(hurt);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0], "Hurt");
    EXPECT_NE(h.back().find("yes:lastnum.conf"), std::string::npos) << hurt;
}

// ---------------------------------------------------------------------------

TEST(InklyTest, PasswdSetsAPasswordThePagesTakeAndRetiresOpenForms) {
    Install in;
    in.configured_board("Guest1", "Message=kept\nAdminName=Ann\n");
    // An admin form opened with the old password carries a token.
    auto form = in.post("", "db=Guest1&mode=admin&password=secret");
    ASSERT_EQ(form.status, 0) << form.body();
    const std::string mark = "name='password' value='";
    std::size_t p = form.body().find(mark);
    ASSERT_NE(p, std::string::npos) << form.body();
    p += mark.size();
    const std::string token = form.body().substr(p, form.body().find('\'', p) - p);
    const std::string save = "db=Guest1&mode=adminsave&cAdminName=Ann&cAdminEmail=ann%40example.org&password=";
    // (InklyTest.PasswdTokenWorksUntilThePasswordChanges: it works before)

    Tool t = Inkly({"passwd", in.dir(), "Guest1", "--stdin"}, "n3w-pass\n");
    ASSERT_EQ(t.status, 0) << Show(t);
    auto conf = in.read("data/Guest1/db.conf");
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->rfind("Password=", 0), 0u);
    EXPECT_NE(conf->find("Message=kept\nAdminName=Ann\n"), std::string::npos) << *conf;
    EXPECT_EQ(std::count(conf->begin(), conf->end(), '='), 3) << *conf;
    EXPECT_EQ(in.list("data/Guest1"), std::vector<std::string>{"db.conf"});  // no temporary left

    // The old password and the old form no longer open the board; the new one does.
    EXPECT_EQ(in.post("", "db=Guest1&mode=admin&password=secret").error(), "The password is incorrect.");
    EXPECT_EQ(in.post("", save + cgitest::urlencode(token)).error(), "The password is incorrect.");
    auto opened = in.post("", "db=Guest1&mode=admin&password=n3w-pass");
    EXPECT_EQ(opened.status, 0);
    EXPECT_FALSE(opened.error().has_value()) << opened.body();
}

TEST(InklyTest, PasswdTokenWorksUntilThePasswordChanges) {
    // The control for the test above: the same save with a fresh token passes.
    Install in;
    in.configured_board("Guest1");
    auto form = in.post("", "db=Guest1&mode=admin&password=secret");
    const std::string mark = "name='password' value='";
    std::size_t p = form.body().find(mark) + mark.size();
    const std::string token = form.body().substr(p, form.body().find('\'', p) - p);
    auto saved = in.post("", "db=Guest1&mode=adminsave&cAdminName=Ann&cAdminEmail=ann%40example.org&password=" +
                                 cgitest::urlencode(token));
    EXPECT_FALSE(saved.error().has_value()) << saved.body();
}

TEST(InklyTest, PasswdRefusesWhatItCannotUse) {
    Install in;
    in.configured_board("Guest1");
    const auto before = in.read("data/Guest1/db.conf");
    struct Case {
        std::vector<std::string> args;
        std::string input, message;
    };
    const Case cases[] = {
        {{"passwd", in.dir(), "Guest1", "--stdin"}, "\n", "the password is empty"},
        {{"passwd", in.dir(), "Guest1", "--stdin"}, "", "the password is empty"},
        // No terminal (a session of its own) and no --stdin.
        {{"passwd", in.dir(), "Guest1"}, "typed\ntyped\n", "no terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Tool t = Inkly(c.args, c.input);
        EXPECT_EQ(t.status, 1) << Show(t);
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_EQ(in.read("data/Guest1/db.conf"), before);
    }
    // A board without settings gets them, with the password alone.
    in.board("Fresh");
    Tool t = Inkly({"passwd", in.dir(), "Fresh", "--stdin"}, "abc\n");
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_EQ(in.list("data/Fresh"), std::vector<std::string>{"db.conf"});
    EXPECT_FALSE(in.post("", "db=Fresh&mode=admin&password=abc").error().has_value());
}

// ---------------------------------------------------------------------------

TEST(InklyTest, ExportThenImportGivesBackEveryFileByteForByte) {
    Install in;
    FillBoard(in, "Old");
    in.board("New");
    const auto old_files = BoardFiles(in, "Old");
    ASSERT_EQ(old_files.count("5.dat"), 1u);

    Tool ex = Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl"), "--with-password"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    const std::string exported = in.read("old.jsonl").value_or("");
    struct stat st {};
    ASSERT_EQ(stat(in.path("old.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // addresses and the hash: the owner's alone

    // What the lines say: settings first, then each article in order.
    std::vector<nlohmann::json> lines = JsonLines(exported);
    ASSERT_EQ(lines.size(), 1u + 5u) << exported;
    EXPECT_EQ(lines[0]["type"], "settings");
    EXPECT_EQ(lines[0]["lastnum"], 8);
    EXPECT_EQ(lines[0]["settings"]["Password"], cgitest::SecretHash());
    std::vector<int> numbers;
    for (std::size_t i = 1; i < lines.size(); ++i) numbers.push_back(lines[i]["number"]);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5, 6}));
    const auto& every = lines[1]["fields"];
    EXPECT_EQ(every["query-name"], "\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98");
    EXPECT_EQ(every["query-text"],
              nlohmann::json::array({"\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94\r", "second line\r", "\r", "last"}));
    for (const char* key : {"query-sex", "query-birth", "query-email", "query-homeurl", "query-hometitle", "query-phone", "query-address"})
        EXPECT_TRUE(every.contains(key)) << key;
    // EUC-KR is not UTF-8: marked base64.
    EXPECT_TRUE(lines[2]["fields"]["query-name"].contains("base64")) << lines[2];
    EXPECT_EQ(lines[4]["broken"], true);
    EXPECT_TRUE(lines[4].contains("file"));
    EXPECT_TRUE(lines[5].contains("file"));  // hand-edited: travels whole

    Tool im = Inkly({"import", in.dir(), "New", in.path("old.jsonl"), "--keep-numbers"});
    ASSERT_EQ(im.status, 0) << Show(im);
    auto new_files = BoardFiles(in, "New");
    EXPECT_EQ(new_files, old_files);
    for (const auto& [name, bytes] : old_files) EXPECT_EQ(new_files[name], bytes) << name;

    // The board serves the same list page as the old one.
    auto a = in.get("db=Old&Num=8");
    auto b = in.get("db=New&Num=8");
    std::string pa = a.page(), pb = b.page();
    for (std::string* page : {&pa, &pb})
        for (std::size_t at; (at = page->find("db=Old")) != std::string::npos || (at = page->find("db=New")) != std::string::npos;)
            page->replace(at, 6, "db=X");
    EXPECT_EQ(pa, pb);
}

TEST(InklyTest, ExportLeavesThePasswordOutUnlessAsked) {
    Install in;
    in.configured_board("Guest1", "Message=m\n");
    Tool ex = Inkly({"export", in.dir(), "Guest1"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    EXPECT_EQ(ex.out.find(cgitest::SecretHash()), std::string::npos) << ex.out;
    EXPECT_EQ(ex.err, "");  // no bar, no summary: standard output is the export
    // db.conf that cannot be split exactly travels whole, still without it.
    in.write("data/Guest1/db.conf", "Password=" + cgitest::SecretHash() + "\nno equals sign\n Password = other\nMessage=m\n");
    ex = Inkly({"export", in.dir(), "Guest1"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    EXPECT_EQ(ex.out.find("Password"), std::string::npos) << ex.out;
    EXPECT_NE(ex.out.find("no equals sign"), std::string::npos) << ex.out;
}

TEST(InklyTest, ImportAppendsAfterTheHighestNumberInOrder) {
    Install in;
    FillBoard(in, "Old");
    in.configured_board("Busy", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Busy&mode=writesave", "Name=local&Text=t").status, 0);
    in.write("data/Busy/lastnum.conf", "4\n");  // 3 and 4 were deleted
    ASSERT_EQ(Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl")}).status, 0);

    Tool dry = Inkly({"import", in.dir(), "Busy", in.path("old.jsonl"), "--dry-run"});
    ASSERT_EQ(dry.status, 0) << Show(dry);
    EXPECT_NE(dry.out.find("would import 5 articles into Busy as numbers 5..9"), std::string::npos) << dry.out;
    EXPECT_EQ(in.list("data/Busy").size(), 5u);  // nothing written

    Tool im = Inkly({"import", in.dir(), "Busy", in.path("old.jsonl")});
    ASSERT_EQ(im.status, 0) << Show(im);
    const int from[] = {1, 2, 4, 5, 6};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(in.read("data/Busy/" + std::to_string(5 + i) + ".dat"), in.read("data/Old/" + std::to_string(from[i]) + ".dat"));
    EXPECT_EQ(in.read("data/Busy/lastnum.conf"), "9\n");
    EXPECT_EQ(in.read("data/Busy/db.conf"), "Password=" + cgitest::SecretHash() + "\nMailToAdmin=false\n");  // its own settings
    // Standard input, as a pipe would give it, works the same.
    Tool piped = Inkly({"import", in.dir(), "Busy", "-"}, in.read("old.jsonl").value_or(""));
    ASSERT_EQ(piped.status, 0) << Show(piped);
    EXPECT_EQ(in.read("data/Busy/lastnum.conf"), "14\n");
}

TEST(InklyTest, ADamagedLineIsReportedAndNothingIsWritten) {
    Install in;
    FillBoard(in, "Old");
    ASSERT_EQ(Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl")}).status, 0);
    const std::string good = in.read("old.jsonl").value_or("");
    std::vector<std::string> lines;
    {
        std::istringstream s(good);
        for (std::string l; std::getline(s, l);) lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 4u);
    const std::string time = R"("time-year":"2026","time-mon":"1","time-day":"2","time-hour":"3","time-min":"4")";
    struct Case {
        const char* what;
        std::string line;
        std::string message;
        bool keep = false;
    };
    const Case cases[] = {
        {"not JSON", "{\"type\":\"article\",", "not a JSON object"},
        {"unknown type", R"({"type":"poem"})", "unknown type"},
        {"no number", R"({"type":"article","fields":{}})", "without a \"number\""},
        {"number zero", R"({"type":"article","number":0,"file":"x"})", "not a number from 1"},
        {"no address", R"({"type":"article","number":9,"fields":{)" + time + R"(,"remote-addr":"a"}})", "has no remote-host"},
        {"line feed in a value", R"({"type":"article","number":9,"fields":{)" + time + R"(,"remote-addr":"a","remote-host":"b","query-name":"x\nquery-homeurl=javascript:1"}})", "line feed"},
        {"line the reader would split", R"({"type":"article","number":9,"fields":{)" + time + R"(,"remote-addr":"a","remote-host":")" + std::string(1200, 'h') + R"("}})", "longer than 1000 bytes"},
        {"bad base64", R"({"type":"article","number":9,"file":{"base64":"!!!"}})", "neither text nor"},
        {"key with =", R"({"type":"article","number":9,"fields":{)" + time + R"(,"remote-addr":"a","remote-host":"b","x=y":"z"}})", "cannot stand in the file"},
        {"out of order", R"({"type":"article","number":1,"file":"x"})", "in the order of their numbers", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in.board("New");
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += lines[i] + "\n";
            if (i == 2) text += c.line + "\n";  // line 4
        }
        in.write("bad.jsonl", text);
        std::vector<std::string> args = {"import", in.dir(), "New", in.path("bad.jsonl")};
        if (c.keep) args.push_back("--keep-numbers");
        Tool t = Inkly(args);
        EXPECT_EQ(t.status, 1) << Show(t);
        EXPECT_NE(t.err.find("bad.jsonl:4: "), std::string::npos) << t.err;
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_NE(t.err.find("nothing imported"), std::string::npos) << t.err;
        EXPECT_TRUE(in.list("data/New").empty());
    }
}

TEST(InklyTest, KeepNumbersNeedsAnEmptyBoard) {
    Install in;
    FillBoard(in, "Old");
    ASSERT_EQ(Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl")}).status, 0);
    const auto before = BoardFiles(in, "Old");
    Tool t = Inkly({"import", in.dir(), "Old", in.path("old.jsonl"), "--keep-numbers"});
    EXPECT_EQ(t.status, 1) << Show(t);
    EXPECT_NE(t.err.find("not empty"), std::string::npos) << t.err;
    EXPECT_EQ(BoardFiles(in, "Old"), before);
}

TEST(InklyTest, ImportWhileThePagesPostLosesNothingAndNumbersNothingTwice) {
    constexpr int kImported = 400, kWriters = 4, kPostsEach = 15;
    Install in;
    in.configured_board("Src", "MailToAdmin=false\n");
    in.configured_board("Live", "MailToAdmin=false\n");
    // An export of kImported articles, each named for its place.
    std::string text = "{\"type\":\"settings\",\"board\":\"Src\"}\n";
    for (int i = 1; i <= kImported; ++i)
        text += "{\"type\":\"article\",\"number\":" + std::to_string(i) +
                ",\"fields\":{\"time-year\":\"2026\",\"time-mon\":\"1\",\"time-day\":\"1\",\"time-hour\":\"0\","
                "\"time-min\":\"0\",\"remote-addr\":\"a\",\"remote-host\":\"\",\"query-name\":\"imported" +
                std::to_string(i) + "\"}}\n";
    in.write("many.jsonl", text);

    std::atomic<bool> started{false};
    Tool result;
    std::thread importer([&] {
        started = true;
        result = Inkly({"import", in.dir(), "Live", in.path("many.jsonl")});
    });
    while (!started) std::this_thread::yield();
    cgitest::RunTogether(kWriters, [&](int w) {
        for (int i = 0; i < kPostsEach; ++i) {
            auto r = in.post("db=Live&mode=writesave", "Name=post" + std::to_string(w) + "-" + std::to_string(i) + "&Text=t");
            ASSERT_EQ(r.status, 0) << r.body();
        }
    });
    importer.join();
    ASSERT_EQ(result.status, 0) << Show(result);

    const int total = kImported + kWriters * kPostsEach;
    std::set<std::string> names;
    int last_imported = 0;
    for (int n = 1; n <= total; ++n) {
        auto file = in.read("data/Live/" + std::to_string(n) + ".dat");
        ASSERT_TRUE(file) << n;
        std::size_t p = file->find("query-name=");
        ASSERT_NE(p, std::string::npos);
        std::string name = file->substr(p + 11, file->find('\n', p) - p - 11);
        EXPECT_TRUE(names.insert(name).second) << name;
        if (name.rfind("imported", 0) == 0) {
            const int i = std::stoi(name.substr(8));
            EXPECT_GT(i, last_imported) << "imported articles keep their order";
            last_imported = i;
        }
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(last_imported, kImported);
    EXPECT_FALSE(in.exists("data/Live/" + std::to_string(total + 1) + ".dat"));
    EXPECT_EQ(in.read("data/Live/lastnum.conf"), std::to_string(total) + "\n");
}

// ---------------------------------------------------------------------------

void MakeOld(const std::string& path) {
    utimbuf old{std::time(nullptr) - 3600, std::time(nullptr) - 3600};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
}

TEST(InklyTest, CheckFindsAndRepairsAStrayTemporaryFileAndACounterBehind) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    in.write("data/Guest1/lastnum.conf", "1\n");      // behind articles 2 and 3
    in.write("data/Guest1/4.dat.Ab12Cd", "time-");    // an interrupted write
    MakeOld(in.path("data/Guest1/4.dat.Ab12Cd"));
    in.configured_board("Fine");

    Tool look = Inkly({"check", in.dir()});
    EXPECT_EQ(look.status, 1) << Show(look);
    EXPECT_NE(look.out.find("Guest1: data/Guest1/lastnum.conf says 1 but article 3 exists"), std::string::npos) << look.out;
    EXPECT_NE(look.out.find("Guest1: stray temporary file data/Guest1/4.dat.Ab12Cd"), std::string::npos) << look.out;
    EXPECT_EQ(look.out.find("Fine:"), std::string::npos) << look.out;
    EXPECT_TRUE(in.exists("data/Guest1/4.dat.Ab12Cd"));  // a look changes nothing
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "1\n");

    Tool fix = Inkly({"check", in.dir(), "Guest1", "--repair"});
    EXPECT_EQ(fix.status, 0) << Show(fix);
    EXPECT_NE(fix.out.find("repaired: removed data/Guest1/4.dat.Ab12Cd"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("repaired: data/Guest1/lastnum.conf raised to 3"), std::string::npos) << fix.out;
    EXPECT_FALSE(in.exists("data/Guest1/4.dat.Ab12Cd"));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "3\n");

    Tool again = Inkly({"check", in.dir()});
    EXPECT_EQ(again.status, 0) << Show(again);
    EXPECT_NE(again.out.find("no problems found in 2 boards"), std::string::npos) << again.out;
    // The next post gets a new number and no article is replaced.
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=next&Text=b").status, 0);
    EXPECT_TRUE(in.exists("data/Guest1/4.dat"));
}

TEST(InklyTest, CheckReportsWhatItMustNotRepair) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    in.write("data/Guest1/3.dat", "query-name=no time, no address\n");
    in.write("data/Guest1/lastnum.conf", "3\n");
    in.write("data/Guest1/db.conf.Zz99Yy", "Password=");  // young: a save going on now
    chmod(in.path("data/Guest1/1.dat").c_str(), 0444);   // the owner cannot write it
    chmod(in.path("data/Guest1/2.dat").c_str(), 0666);   // everybody can

    Tool fix = Inkly({"check", in.dir(), "--repair"});
    EXPECT_EQ(fix.status, 1) << Show(fix);
    EXPECT_NE(fix.out.find("article 3 broken"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("younger than a minute"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("1.dat not readable and writable by its owner"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("2.dat writable by everybody"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("repaired: 2 modes set"), std::string::npos) << fix.out;
    EXPECT_TRUE(in.exists("data/Guest1/3.dat"));
    EXPECT_TRUE(in.exists("data/Guest1/db.conf.Zz99Yy"));
    struct stat st {};
    stat(in.path("data/Guest1/1.dat").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    stat(in.path("data/Guest1/2.dat").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(InklyTest, DeleteRemovesArticlesAndKeepsTheirNumbersUsed) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    Tool t = Inkly({"delete", in.dir(), "Guest1", "3", "9", "1"});
    EXPECT_EQ(t.status, 1) << Show(t);
    EXPECT_NE(t.err.find("Guest1 has no article 9"), std::string::npos) << t.err;
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    EXPECT_TRUE(in.exists("data/Guest1/2.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/3.dat"));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "3\n");
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    EXPECT_TRUE(in.exists("data/Guest1/4.dat"));
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1").page()), (std::vector<int>{4, 2}));
}

}  // namespace
