// The operator's command, run as an operator runs it, on a temporary
// installation that the pages serve at the same time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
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
#include "inkly_tool.h"

namespace {

using cgitest::Install;

using inklytest::Inkly;
using inklytest::InklyOnTerminal;
using inklytest::Show;
using inklytest::Tool;
using inklytest::slurp;

// Every file of a board folder with its bytes.
std::map<std::string, std::string> BoardFiles(const Install& in, const std::string& db) {
    // The map is keyed by name, so comparing two of them checks which files exist as well as their
    // bytes. A name that cannot be read as a file still appears, with an empty value.
    std::map<std::string, std::string> files;
    for (const std::string& name : in.list("data/" + db)) files[name] = in.read("data/" + db + "/" + name).value_or("");
    return files;
}

// Each line has to be a complete JSON document by itself: the parser throws on a damaged or empty
// line, which fails the calling test. The count of returned values is therefore the count of
// lines.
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
    // Mail is switched off because saving a post starts the mail program when MailToAdmin is
    // "true", and these posts must not depend on one being installed. The message is stored as
    // UTF-8 bytes to check that settings travel unchanged too.
    in.configured_board(db, "Message=\xEB\xB0\xA9\xEB\xAA\x85\xEB\xA1\x9D\nMailToAdmin=false\nWriteSex=true\n"
                            "WriteBirth=true\nWriteHomeTitle=true\nWritePhone=true\nWriteAddress=true\nWriteText=true\n");
    // The comment has four lines, the third of them empty, separated by CR LF. The export test
    // later expects exactly these four pieces, each but the last still ending in its CR.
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
    // A failed ASSERT returns from this lambda only, not from FillBoard or the test, so later
    // steps still run. The remote address and host are fixed so that the stored articles do not
    // depend on the machine running the test.
    auto post = [&](const std::string& body) {
        auto r = in.post("db=" + db + "&mode=writesave", body, {{"REMOTE_ADDR", "192.0.2.7"}, {"REMOTE_HOST", "h.example"}});
        ASSERT_EQ(r.status, 0) << r.body();
    };
    // Each post takes the counter plus one, so the order of these four calls decides the numbers 1
    // to 4 that the deletion below and the tests rely on.
    post(every);                                                                         // 1
    post(cgitest::form({{"Name", "\xB1\xE8"}, {"Text", "\xBE\xC8\xB3\xE7\r\n\xC7\xCF\xBC\xBC\xBF\xE4"}}));  // 2: EUC-KR
    post(cgitest::form({{"Name", "gone"}, {"Text", "deleted later"}}));                   // 3
    post(cgitest::form({{"Name", "no comment"}, {"Text", ""}, {"Email", "x@example.org"}}));  // 4: no comment
    in.remove("data/" + db + "/3.dat");
    // This article lacks the remote address and host and most of its time, which is what makes the
    // export mark it as broken. It must still come back byte for byte.
    in.write("data/" + db + "/5.dat", "time-year=2026\nquery-name=broken, no address\n");
    // The spaces around the first key, the jump from query-text1 to query-text3 and the blank
    // lines at the end would be lost if the file were rebuilt from its fields, so it can only
    // survive a round trip as a whole file.
    in.write("data/" + db + "/6.dat", "  time-year = 2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
                                     "remote-addr=a\nremote-host=\nquery-text1=x\nquery-text3=skipped\n\n\n");
    // The counter stands above the highest article, 6. That makes the files 5 and 6, which were
    // written by hand, count as stored, and it checks that the numbers 7 and 8, used but without a
    // file, stay used after an import.
    in.write("data/" + db + "/lastnum.conf", "8\n");
}

// ---------------------------------------------------------------------------

TEST(InklyTest, EverySubcommandHasHelpAndRefusesWrongUse) {
    for (const char* command :
         {"boards", "new", "passwd", "export", "import", "check", "delete", "held", "approve", "reject", "guard",
          "unlock", "forget"}) {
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
    // The statuses separate two kinds of failure: 2 for words that are wrong in themselves, such
    // as a board name with a slash or an article number "x1", and 1 for a request that is well
    // formed but cannot be carried out on this installation.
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
    // Guest1 was named together with an owner that does not exist. The refusal must come before
    // the folder is made, or a half-made board would be left behind.
    EXPECT_FALSE(in.exists("data/Guest1"));
}

TEST(InklyTest, NewMakesABoardThePagesServe) {
    Install in;
    Tool t = Inkly({"new", in.dir(), "Guest7"});
    ASSERT_EQ(t.status, 0) << Show(t);
    struct stat st {};
    ASSERT_EQ(stat(in.path("data/Guest7").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The exact permission bits are compared: the owner may write, everybody else may only read
    // and enter the folder.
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
    // The counter of 3 must survive the second run. Were it reset, the next posts would be given
    // numbers that had been used before.
    EXPECT_EQ(in.read("data/Guest7/lastnum.conf"), "3\n");
}

TEST(InklyTest, BoardsDescribesEachBoard) {
    Install in;
    // The three boards cover the shapes a row can have: one in use, one that was only created, and
    // one whose counter holds no number. The plain file in data/ is not a folder and must not be
    // listed.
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
    // The header and three boards make four lines; a fifth would mean that notaboard.txt was taken
    // for a board.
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
    // The date and the time of the last post are two words, which gives ten words for nine column
    // headings after splitting at spaces.
    ASSERT_EQ(b.size(), 10u) << busy;
    EXPECT_EQ(b[0], "Busy");
    EXPECT_EQ(b[1], "3");
    EXPECT_EQ(b[2], "3");
    EXPECT_EQ(b[7], "yes");
    EXPECT_EQ(b[9], "no");
    std::vector<std::string> f = words(fresh);
    ASSERT_EQ(f.size(), 9u) << fresh;  // no last post: "-"
    // Without a last post the two words of the date shrink to a single "-", so the later columns
    // move one place to the left: SETUP is word 6 here and word 7 in the row above.
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[5], "-");
    EXPECT_EQ(f[6], "no");
    std::vector<std::string> h = words(hurt);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0], "Hurt");
    // The last word names the damaged files after "yes:", so the check looks for the text inside
    // it and not for the whole word.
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
    // The position moves past the marker, so the token runs from there to the next single quote:
    // for value='abc' the result is abc. The admin page puts this token, not the password, into
    // its form.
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
    // Password, Message and AdminName make three equals signs, and a crypt hash contains none. A
    // fourth would mean that a second password line had been added instead of the old one being
    // replaced.
    EXPECT_EQ(std::count(conf->begin(), conf->end(), '='), 3) << *conf;
    EXPECT_EQ(in.list("data/Guest1"), std::vector<std::string>{"db.conf"});  // no temporary left

    // The old password and the old form no longer open the board; the new one does.
    EXPECT_EQ(in.post("", "db=Guest1&mode=admin&password=secret").error(), "The password is incorrect.");
    // The token was issued for the old password and has not been used yet, so this refusal comes
    // from the password change and not from earlier use. It is URL-encoded because it travels in a
    // form body.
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
    // The token is cut out of the form as in the test above. Here the password stays the same
    // between opening the form and saving it, and the save must pass.
    const std::string token = form.body().substr(p, form.body().find('\'', p) - p);
    auto saved = in.post("", "db=Guest1&mode=adminsave&cAdminName=Ann&cAdminEmail=ann%40example.org&password=" +
                                 cgitest::urlencode(token));
    EXPECT_FALSE(saved.error().has_value()) << saved.body();
}

TEST(InklyTest, PasswdRefusesWhatItCannotUse) {
    Install in;
    in.configured_board("Guest1");
    // The settings are kept as bytes, so each refusal can be shown to have changed nothing, not
    // even a hash rewritten with a new salt.
    const auto before = in.read("data/Guest1/db.conf");
    struct Case {
        std::vector<std::string> args;
        std::string input, message;
    };
    // A lone line end and no input at all both count as an empty password. The third case supplies
    // text on standard input without --stdin, and that text must not be taken for a typed
    // password.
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
    // The settings file is the only thing in the folder: the board got its password, and the write
    // left no temporary file beside it.
    EXPECT_EQ(in.list("data/Fresh"), std::vector<std::string>{"db.conf"});
    EXPECT_FALSE(in.post("", "db=Fresh&mode=admin&password=abc").error().has_value());
}

TEST(InklyTest, PasswdHashesAsTheAdminSaveHashes) {
    struct Case {
        const char* setting;  // INKLY_PASSWORD_HASH; null: not set
        std::string prefix;
        std::size_t size;     // 0: any
    };
    // The prefix tells which scheme made the hash. The length is checked only for traditional
    // crypt, where it is fixed at 13: two characters of salt and eleven of hash.
    const Case cases[] = {
        {nullptr, "$y$", 0},  // yescrypt by default, with a salt of its own
        {"yescrypt", "$y$", 0},
        {"des", "Vw", 13},    // traditional crypt with INKLY_SALT's default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(not set)");
        Install in;
        in.configured_board("Guest1");
        if (c.setting) setenv("INKLY_PASSWORD_HASH", c.setting, 1);
        else unsetenv("INKLY_PASSWORD_HASH");
        Tool t = Inkly({"passwd", in.dir(), "Guest1", "--stdin"}, "correct horse\n");
        // The variable is cleared before the ASSERT below, which would leave the test on failure
        // and hand the setting on to the tests that run later in this process.
        unsetenv("INKLY_PASSWORD_HASH");
        ASSERT_EQ(t.status, 0) << Show(t);
        const std::string conf = in.read("data/Guest1/db.conf").value_or("");
        // "Password=" is nine characters long, so the hash starts at 9 and its length is the
        // position of the line end minus 9. With a 13-character hash the line end is at 22, and 22
        // - 9 gives 13.
        const std::string hash = conf.substr(9, conf.find('\n') - 9);
        EXPECT_EQ(hash.rfind(c.prefix, 0), 0u) << hash;
        if (c.size) {
            EXPECT_EQ(hash.size(), c.size) << hash;
        }
        // A hash that merely looks right is not enough: the admin page has to accept the password
        // against it. The "+" is the form encoding of the space in the password.
        EXPECT_FALSE(in.post("", "db=Guest1&mode=admin&password=correct+horse").error().has_value());
    }
}

// The admin form's upgrade of a DES board and `inkly passwd` store a new
// password by one rule: the first Password line changes where it stands, a
// later one goes (the reader takes the first), every other line stays byte
// for byte.  (The upgrade used to leave a second Password line; passwd moved
// the line to the top.)
TEST(InklyTest, PasswdAndTheUpgradeChangeThePasswordLineAlike) {
    struct Case {
        const char* label;
        std::string before;    // HASH: the board's DES hash of "secret"
        std::string expected;  // NEW: the hash stored
    };
    const Case cases[] = {
        {"first line", "Password=HASH\nMessage=m\n  TableWidth = 500 \n", "Password=NEW\nMessage=m\n  TableWidth = 500 \n"},
        {"after other lines", "Message=m\n AdminName = Ann \nPassword = HASH \nWriteText=must\n",
         "Message=m\n AdminName = Ann \nPassword=NEW\nWriteText=must\n"},
        {"a second Password line", "Password=HASH\nMessage=m\nPassword=older\nWriteText=must\n",
         "Password=NEW\nMessage=m\nWriteText=must\n"},
        {"carriage returns", "Message=m\r\nPassword=HASH\r\nWriteText=must\r\n",
         "Message=m\r\nPassword=NEW\nWriteText=must\r\n"},
        {"no line feed at the end", "Password=HASH\nMessage=m", "Password=NEW\nMessage=m\n"},
    };
    auto fill = [](std::string text, const std::string& mark, const std::string& value) {
        text.replace(text.find(mark), mark.size(), value);
        return text;
    };
    const cgitest::Env yescrypt = {{"INKLY_PASSWORD_HASH", "yescrypt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* way : {"upgrade", "passwd"}) {
            SCOPED_TRACE(way);
            Install in;
            in.board("Guest1", fill(c.before, "HASH", cgitest::SecretHash()));
            if (std::string_view(way) == "upgrade") {
                auto opened = in.post("db=Guest1&mode=admin", "password=secret", yescrypt);
                ASSERT_NE(opened.body().find("Admin Configuration"), std::string::npos) << opened.body();
            } else {
                setenv("INKLY_PASSWORD_HASH", "yescrypt", 1);
                Tool t = Inkly({"passwd", in.dir(), "Guest1", "--stdin"}, "secret\n");
                unsetenv("INKLY_PASSWORD_HASH");
                ASSERT_EQ(t.status, 0) << Show(t);
            }
            const std::string conf = in.read("data/Guest1/db.conf").value_or("");
            const std::size_t at = conf.find("Password=") + 9;
            const std::string hash = conf.substr(at, conf.find('\n', at) - at);
            EXPECT_EQ(hash.rfind("$y$", 0), 0u) << conf;
            EXPECT_EQ(conf, fill(c.expected, "NEW", hash));
            EXPECT_NE(in.post("db=Guest1&mode=admin", "password=secret", yescrypt).body().find("Admin Configuration"),
                      std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------

TEST(InklyTest, ExportThenImportGivesBackEveryFileByteForByte) {
    Install in;
    FillBoard(in, "Old");
    in.board("New");
    const auto old_files = BoardFiles(in, "Old");
    // FillBoard's own assertions do not stop this test, so this makes sure the broken article is
    // there before the round trip is judged.
    ASSERT_EQ(old_files.count("5.dat"), 1u);

    Tool ex = Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl"), "--with-password"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    const std::string exported = in.read("old.jsonl").value_or("");
    struct stat st {};
    ASSERT_EQ(stat(in.path("old.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // addresses and the hash: the owner's alone

    // What the lines say: settings first, then each article in order.
    std::vector<nlohmann::json> lines = JsonLines(exported);
    // One settings line and the five articles 1, 2, 4, 5 and 6; the deleted number 3 has no line.
    ASSERT_EQ(lines.size(), 1u + 5u) << exported;
    EXPECT_EQ(lines[0]["type"], "settings");
    EXPECT_EQ(lines[0]["lastnum"], 8);
    EXPECT_EQ(lines[0]["settings"]["Password"], cgitest::SecretHash());
    std::vector<int> numbers;
    for (std::size_t i = 1; i < lines.size(); ++i) numbers.push_back(lines[i]["number"]);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5, 6}));
    const auto& every = lines[1]["fields"];
    EXPECT_EQ(every["query-name"], "\xEA\xB9\x80\xEC\xB2\xA0\xEC\x88\x98");
    // The comment is split at line feeds only, so each piece but the last keeps its CR and the
    // empty line is a lone "\r". Dropping the CR would make the restored file differ from the
    // original.
    EXPECT_EQ(every["query-text"],
              nlohmann::json::array({"\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94\r", "second line\r", "\r", "last"}));
    for (const char* key : {"query-sex", "query-birth", "query-email", "query-homeurl", "query-hometitle", "query-phone", "query-address"})
        EXPECT_TRUE(every.contains(key)) << key;
    // EUC-KR is not UTF-8: marked base64.
    EXPECT_TRUE(lines[2]["fields"]["query-name"].contains("base64")) << lines[2];
    // A broken article is flagged, and it also carries its raw file, because its fields alone
    // would not be enough to write it again.
    EXPECT_EQ(lines[4]["broken"], true);
    EXPECT_TRUE(lines[4].contains("file"));
    EXPECT_TRUE(lines[5].contains("file"));  // hand-edited: travels whole

    Tool im = Inkly({"import", in.dir(), "New", in.path("old.jsonl"), "--keep-numbers"});
    ASSERT_EQ(im.status, 0) << Show(im);
    auto new_files = BoardFiles(in, "New");
    EXPECT_EQ(new_files, old_files);
    // Repeats the comparison file by file so that a failure names the file. It has to follow the
    // comparison of the whole maps, since looking up a missing name here adds an empty entry to
    // `new_files`.
    for (const auto& [name, bytes] : old_files) EXPECT_EQ(new_files[name], bytes) << name;

    // The board serves the same list page as the old one.
    auto a = in.get("db=Old&Num=8");
    auto b = in.get("db=New&Num=8");
    // The two pages differ in the board's name inside links, so both names are replaced by the
    // same short text before comparing. The loop ends because "db=X" contains neither searched
    // name.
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
    // The word must be missing altogether, which also covers the line written with spaces around
    // its key. Removing only lines that start exactly with "Password=" would leave that one in the
    // export.
    EXPECT_EQ(ex.out.find("Password"), std::string::npos) << ex.out;
    EXPECT_NE(ex.out.find("no equals sign"), std::string::npos) << ex.out;
}

TEST(InklyTest, ImportAppendsAfterTheHighestNumberInOrder) {
    Install in;
    FillBoard(in, "Old");
    in.configured_board("Busy", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Busy&mode=writesave", "Name=local&Text=t").status, 0);
    // The counter and not the highest existing file decides where the import starts: the files end
    // at 2, the counter says 4, and so the first new number is 5.
    in.write("data/Busy/lastnum.conf", "4\n");  // 3 and 4 were deleted
    ASSERT_EQ(Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl")}).status, 0);

    Tool dry = Inkly({"import", in.dir(), "Busy", in.path("old.jsonl"), "--dry-run"});
    ASSERT_EQ(dry.status, 0) << Show(dry);
    EXPECT_NE(dry.out.find("would import 5 articles into Busy as numbers 5..9"), std::string::npos) << dry.out;
    // The two articles and the files count.conf, db.conf and lastnum.conf: five entries before the
    // dry run and after it.
    EXPECT_EQ(in.list("data/Busy").size(), 5u);  // nothing written

    Tool im = Inkly({"import", in.dir(), "Busy", in.path("old.jsonl")});
    ASSERT_EQ(im.status, 0) << Show(im);
    // The imported articles close the gap in the old numbers but keep their order. For i = 2,
    // article 7 of Busy must equal article 4 of Old, since the old number 3 was deleted.
    const int from[] = {1, 2, 4, 5, 6};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(in.read("data/Busy/" + std::to_string(5 + i) + ".dat"), in.read("data/Old/" + std::to_string(from[i]) + ".dat"));
    EXPECT_EQ(in.read("data/Busy/lastnum.conf"), "9\n");
    EXPECT_EQ(in.read("data/Busy/db.conf"), "Password=" + cgitest::SecretHash() + "\nMailToAdmin=false\n");  // its own settings
    // Standard input, as a pipe would give it, works the same.
    Tool piped = Inkly({"import", in.dir(), "Busy", "-"}, in.read("old.jsonl").value_or(""));
    ASSERT_EQ(piped.status, 0) << Show(piped);
    // The second import of the same five articles starts after 9 and ends at 14: an import appends
    // and does not look for articles already there.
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
    // The damaged line goes in after the third line, so at least one good line has to follow it.
    // That puts the damage in the middle of the file and not at its end.
    ASSERT_GE(lines.size(), 4u);
    // The five time fields, shared by the cases below, so that each line is refused for the one
    // thing its case names and not for a missing time.
    const std::string time = R"("time-year":"2026","time-mon":"1","time-day":"2","time-hour":"3","time-min":"4")";
    struct Case {
        const char* what;
        std::string line;
        std::string message;
        bool keep = false;
    };
    // Two of these lines would change meaning once stored. A line feed inside a value would begin
    // a new line in the article file and so forge another field, here a home page address; a line
    // over 1000 bytes would be split when read back. The last case is wrong only with
    // --keep-numbers, because article 1 then follows article 2.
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
        // Two good articles stand before the damaged line, so an empty folder shows that the whole
        // input is checked before the first file is written.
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
    // The source board itself is the target, so a wrongly accepted import would overwrite articles
    // that exist; the comparison covers names and bytes.
    EXPECT_EQ(BoardFiles(in, "Old"), before);
}

TEST(InklyTest, ImportWhileThePagesPostLosesNothingAndNumbersNothingTwice) {
    // The sizes give 400 + 4 * 15 = 460 articles. The import has to be long enough for the posts
    // to fall into the middle of it.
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

    // The posts wait for this flag, so they start when the import's thread is already running and
    // the two compete for the board's numbers.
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
    // `result` is written by the importing thread, so it may be read only after the join.
    importer.join();
    ASSERT_EQ(result.status, 0) << Show(result);

    const int total = kImported + kWriters * kPostsEach;
    std::set<std::string> names;
    int last_imported = 0;
    // Together the checks in this loop prove that nothing was lost or overwritten: each number
    // from 1 to the total has a file, and no name appears in two of them. A post that replaced an
    // imported article would leave a number or a name missing.
    for (int n = 1; n <= total; ++n) {
        auto file = in.read("data/Live/" + std::to_string(n) + ".dat");
        ASSERT_TRUE(file) << n;
        std::size_t p = file->find("query-name=");
        ASSERT_NE(p, std::string::npos);
        // "query-name=" is eleven characters long; the name runs from there to the end of the
        // line, hence the length of line end minus p minus 11.
        std::string name = file->substr(p + 11, file->find('\n', p) - p - 11);
        EXPECT_TRUE(names.insert(name).second) << name;
        if (name.rfind("imported", 0) == 0) {
            // The place in the import follows the eight letters of "imported". Posts may stand
            // between imported articles, so the places only have to grow from number to number,
            // not by one together with it.
            const int i = std::stoi(name.substr(8));
            EXPECT_GT(i, last_imported) << "imported articles keep their order";
            last_imported = i;
        }
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(last_imported, kImported);
    EXPECT_FALSE(in.exists("data/Live/" + std::to_string(total + 1) + ".dat"));
    // The counter must equal the highest number given out. A lower value would let the next post
    // take the number of an article that exists.
    EXPECT_EQ(in.read("data/Live/lastnum.conf"), std::to_string(total) + "\n");
}

// ---------------------------------------------------------------------------

void MakeOld(const std::string& path) {
    // Sets the file's times back by an hour. The check leaves temporary files younger than a
    // minute alone, because a write may still be going on, so a leftover has to be aged before it
    // counts as stray.
    utimbuf old{std::time(nullptr) - 3600, std::time(nullptr) - 3600};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
}

TEST(InklyTest, CheckFindsAndRepairsAStrayTemporaryFileAndACounterBehind) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    // The counter is two behind on purpose. A single article just above the counter is treated as
    // the trace of a stopped post and removed by a repair, while here the counter itself has to be
    // raised.
    in.write("data/Guest1/lastnum.conf", "1\n");      // behind articles 2 and 3
    in.write("data/Guest1/4.dat.Ab12Cd", "time-");    // an interrupted write
    MakeOld(in.path("data/Guest1/4.dat.Ab12Cd"));
    // A healthy second board shows that the report names only boards with problems, while the
    // final summary still counts both.
    in.configured_board("Fine");

    Tool look = Inkly({"check", in.dir()});
    // Status 1 tells a script that problems were found, although the command itself ran as asked;
    // after the repair the same check ends with 0.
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
    // The counter was raised to 3, so the new post is article 4. With the counter left at 1 it
    // would have been written as article 2, over an existing one.
    EXPECT_TRUE(in.exists("data/Guest1/4.dat"));
}

TEST(InklyTest, CheckReportsWhatItMustNotRepair) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    in.write("data/Guest1/3.dat", "query-name=no time, no address\n");
    // With the counter at 3 the broken article counts as stored. Were it above the counter, the
    // repair would remove it as the file of a stopped post, and the test would check something
    // else.
    in.write("data/Guest1/lastnum.conf", "3\n");
    in.write("data/Guest1/db.conf.Zz99Yy", "Password=");  // young: a save going on now
    chmod(in.path("data/Guest1/1.dat").c_str(), 0444);   // the owner cannot write it
    chmod(in.path("data/Guest1/2.dat").c_str(), 0666);   // everybody can

    Tool fix = Inkly({"check", in.dir(), "--repair"});
    // The modes are repaired, but the broken article and the young temporary file stay, and with
    // problems left the status must be 1 even after --repair.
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
    // Only the bits at fault change: 0444 gains the owner's write bit and becomes 0644, and 0666
    // loses the write bit for others and becomes 0664.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    stat(in.path("data/Guest1/2.dat").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST(InklyTest, DeleteRemovesArticlesAndKeepsTheirNumbersUsed) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    // The missing number 9 stands between two that exist, which shows that it is reported without
    // keeping article 1, named after it, from being deleted.
    Tool t = Inkly({"delete", in.dir(), "Guest1", "3", "9", "1"});
    EXPECT_EQ(t.status, 1) << Show(t);
    EXPECT_NE(t.err.find("Guest1 has no article 9"), std::string::npos) << t.err;
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    EXPECT_TRUE(in.exists("data/Guest1/2.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/3.dat"));
    // Article 3 was the highest and is gone, yet the counter stays at 3. The next post becomes 4,
    // so an old link to article 3 never leads to a different article.
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "3\n");
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    EXPECT_TRUE(in.exists("data/Guest1/4.dat"));
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1").page()), (std::vector<int>{4, 2}));
}

// ---------------------------------------------------------------------------
// The password gate.

TEST(InklyTest, UnlockLiftsThePasswordGatesLockout) {
    Install in;
    in.configured_board("Guest1");
    in.configured_board("Other1");
    auto admin = [&](const std::string& db, const std::string& password, const std::string& addr) {
        return in.post("db=" + db + "&mode=admin", "password=" + password,
                       {{"REMOTE_ADDR", addr}, {"INKLY_GATE_TRIES", "1"}});
    };
    auto opens = [](const cgitest::CgiResult& r) { return r.body().find("Admin Configuration") != std::string::npos; };
    const std::optional<std::string> locked("Too many wrong passwords. Try again in 15 minutes.");
    for (const auto& [db, addr] : std::vector<std::pair<std::string, std::string>>{
             {"Guest1", "192.0.2.1"}, {"Guest1", "2001:db8:1:2::1"}, {"Other1", "192.0.2.1"}}) {
        admin(db, "wrong", addr);
        ASSERT_EQ(admin(db, "secret", addr).error(), locked) << db << " " << addr;
    }
    // More than twenty addresses: the whole board is slowed down.
    for (int i = 0; i < 19; ++i) admin("Guest1", "wrong", "10.0.0." + std::to_string(i));
    ASSERT_EQ(in.read("data/.gate/Guest1").value_or("").rfind("board=21 ", 0), 0u);

    // One address: its network's count only (an IPv6 address by its /64).
    Tool t = Inkly({"unlock", in.dir(), "Guest1", "2001:db8:1:2::99"});
    EXPECT_EQ(t.status, 0) << Show(t);
    EXPECT_EQ(t.out, "cleared the wrong passwords of 2001:db8:1:2::/64 on Guest1: it may sign in again\n");
    EXPECT_EQ(admin("Guest1", "secret", "192.0.2.1").error(), locked);
    t = Inkly({"unlock", in.dir(), "Guest1", "2001:db8:1:2::1"});
    EXPECT_EQ(t.status, 0) << Show(t);
    EXPECT_EQ(t.out, "Guest1 counts no wrong password from 2001:db8:1:2::/64\n");
    EXPECT_EQ(in.read("data/.gate/Guest1").value_or("").rfind("board=21 ", 0), 0u);

    // Every count of the board, the board-wide one too; the other board's stay.
    t = Inkly({"unlock", in.dir(), "Guest1"});
    EXPECT_EQ(t.status, 0) << Show(t);
    EXPECT_EQ(t.out, "cleared every count of wrong passwords on Guest1: every address may sign in again\n");
    EXPECT_EQ(in.read("data/.gate/Guest1").value_or("").find("board="), std::string::npos);
    EXPECT_TRUE(opens(admin("Guest1", "secret", "192.0.2.1")));
    EXPECT_TRUE(opens(admin("Guest1", "secret", "2001:db8:1:2::1")));
    EXPECT_EQ(admin("Other1", "secret", "192.0.2.1").error(), locked);
    // The gate still counts after the command wrote its file.
    admin("Guest1", "wrong", "192.0.2.7");
    EXPECT_EQ(admin("Guest1", "secret", "192.0.2.7").error(), locked);
    t = Inkly({"unlock", in.dir(), "Other1"});
    EXPECT_EQ(t.status, 0) << Show(t);
    EXPECT_FALSE(in.exists("data/.gate/Other1"));  // nothing left to count
    t = Inkly({"unlock", in.dir(), "Other1"});
    EXPECT_EQ(t.out, "Other1 counts no wrong password\n");

    EXPECT_EQ(Inkly({"unlock", in.dir(), "Guest1", "example.com"}).status, 2);
    Tool missing = Inkly({"unlock", in.dir(), "Missing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("there is no board named 'Missing'"), std::string::npos) << missing.err;
}

// ---------------------------------------------------------------------------
// Held articles and the guard.

// A moderated board whose guard lets the test's posts through.
void ModeratedBoard(Install& in, const std::string& db) {
    // Settings missing from guard.conf count as off, so the one line written here turns on
    // moderation and nothing else. A plain post without a form token is then accepted and held.
    in.configured_board(db, "MailToAdmin=false\n");
    in.write("data/" + db + "/guard.conf", "Moderate=on\n");
}

void Post(Install& in, const std::string& db, const std::string& name, const std::string& text = "t") {
    // Sends only a name and a comment, with no form token, so it works on a board whose guard does
    // not ask for one. The ASSERT below leaves this helper only; the calling test goes on.
    auto r = in.post("db=" + db + "&mode=writesave", cgitest::form({{"Name", name}, {"Text", text}}),
                     {{"REMOTE_ADDR", "192.0.2.9"}});
    ASSERT_EQ(r.status, 0) << r.body();
}

TEST(InklyTest, HeldApproveAndRejectWorkAsTheHeldPage) {
    Install in;
    ModeratedBoard(in, "Mod");
    Post(in, "Mod", "first");
    Post(in, "Mod", "second");
    // The comment starts with the terminal sequence that clears the screen, contains a line break
    // and is too long for one row, so this single article tests three rules of the listing.
    Post(in, "Mod", "\xEA\xB9\x80 third", "\x1b[2Jclears the screen\r\n" + std::string(100, 'x'));
    ASSERT_EQ(in.list("data/Mod/held").size(), 3u);

    Tool list = Inkly({"held", in.dir(), "Mod"});
    ASSERT_EQ(list.status, 0) << Show(list);
    std::vector<std::string> rows;
    {
        std::istringstream s(list.out);
        for (std::string l; std::getline(s, l);) rows.push_back(l);
    }
    ASSERT_EQ(rows.size(), 5u) << list.out;  // header, newest first, summary
    EXPECT_EQ(rows[1].rfind("3 ", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].find("\xEA\xB9\x80 third"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("192.0.2.9"), std::string::npos) << rows[1];
    // The escape character has become "?" and the CR LF a single space, so a visitor's text can
    // neither control the operator's terminal nor break the row.
    EXPECT_NE(rows[1].find("?[2Jclears the screen xxx"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("x..."), std::string::npos) << rows[1];  // cut
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);  // no escape reaches the terminal
    EXPECT_EQ(rows[2].rfind("2 ", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("1 ", 0), 0u) << rows[3];

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The cases run in this order on one board, and each depends on what the earlier ones did: 2
    // can no longer be approved because it was rejected, and 1 can no longer be rejected because
    // it was approved.
    const Case cases[] = {
        {{"approve", in.dir(), "Mod", "1"}, 0, "approved article 1 of Mod", ""},
        {{"reject", in.dir(), "Mod", "2"}, 0, "rejected article 2 of Mod", ""},
        {{"approve", in.dir(), "Mod", "2"}, 1, "", "Mod has no held article 2"},   // rejected: gone
        {{"reject", in.dir(), "Mod", "1"}, 1, "", "Mod has no held article 1"},    // approved: listed
        {{"approve", in.dir(), "Mod", "9", "x"}, 2, "", "'x' is not an article number"},
        {{"reject", in.dir(), "Nope", "3"}, 1, "", "there is no board named 'Nope'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[3]);
        Tool t = Inkly(c.args);
        EXPECT_EQ(t.status, c.status) << Show(t);
        // An empty expected text is found at position 0 of any string, so the cases that leave
        // `out` or `err` empty make no demand on that stream.
        EXPECT_NE(t.out.find(c.out), std::string::npos) << t.out;
        EXPECT_NE(t.err.find(c.err), std::string::npos) << t.err;
    }
    // What the pages see: 1 listed, 3 still held, 2 gone.
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Mod").page()), std::vector<int>{1});
    EXPECT_EQ(in.list("data/Mod/held"), std::vector<std::string>{"3.dat"});
    EXPECT_FALSE(in.exists("data/Mod/2.dat"));
    // An article put under a held number by hand is never replaced.
    in.write("data/Mod/3.dat", "by hand\n");
    Tool clash = Inkly({"approve", in.dir(), "Mod", "3"});
    EXPECT_EQ(clash.status, 1) << Show(clash);
    EXPECT_NE(clash.err.find("exists already"), std::string::npos) << clash.err;
    EXPECT_EQ(in.read("data/Mod/3.dat"), "by hand\n");
    EXPECT_TRUE(in.exists("data/Mod/held/3.dat"));
    // With the file written by hand out of the way, the held article can be dealt with again: the
    // refused approval left it where it was.
    in.remove("data/Mod/3.dat");
    ASSERT_EQ(Inkly({"reject", in.dir(), "Mod", "3"}).status, 0);
    Tool none = Inkly({"held", in.dir(), "Mod"});
    EXPECT_EQ(none.status, 0) << Show(none);
    EXPECT_NE(none.out.find("no article of Mod waits for approval"), std::string::npos) << none.out;
    // inkly delete removes a held article as the delete page does.
    Post(in, "Mod", "fourth");
    // Held articles take their numbers from the same counter as listed ones, so after 1, 2 and 3
    // this one is number 4, whatever became of the others.
    ASSERT_TRUE(in.exists("data/Mod/held/4.dat"));
    Tool del = Inkly({"delete", in.dir(), "Mod", "4"});
    EXPECT_EQ(del.status, 0) << Show(del);
    EXPECT_FALSE(in.exists("data/Mod/held/4.dat"));
}

// The complete guard.conf that the command writes, compared byte for byte, so the order of the
// settings and the last line end count as well.
const std::string kRecommended =
    "FormToken=on\nMinSeconds=3\nMaxAge=86400\nHoneypot=on\nRateLimit=3/600\nMaxLinks=2\nDuplicates=on\n"
    "Blocklist=on\nModerate=off\nNoFollow=on\n";

TEST(InklyTest, GuardShowsAndSetsWhatTheGuardPageSets) {
    Install in;
    in.configured_board("G", "MailToAdmin=false\n");
    Tool look = Inkly({"guard", in.dir(), "G"});
    ASSERT_EQ(look.status, 0) << Show(look);
    EXPECT_NE(look.out.find("G is not guarded"), std::string::npos) << look.out;
    EXPECT_FALSE(in.exists("data/G/guard.conf"));

    // A board without a guard starts from the recommended settings, as the page does.
    Tool set = Inkly({"guard", in.dir(), "G", "Moderate=on", " RateLimit = off "});
    ASSERT_EQ(set.status, 0) << Show(set);
    // The expected file is the recommended one with two values changed; the counts 12 and 15 are
    // the lengths of the texts replaced. The second argument of the command has spaces around its
    // name and value, and the stored line must have none.
    std::string expected = kRecommended;
    expected.replace(expected.find("Moderate=off"), 12, "Moderate=on");
    expected.replace(expected.find("RateLimit=3/600"), 15, "RateLimit=off");
    EXPECT_EQ(in.read("data/G/guard.conf"), expected);
    look = Inkly({"guard", in.dir(), "G"});
    ASSERT_EQ(look.status, 0) << Show(look);
    EXPECT_NE(look.out.find("Moderate=on"), std::string::npos) << look.out;
    EXPECT_NE(look.out.find("# New articles wait for approval"), std::string::npos) << look.out;

    // The pages go by it: the form's token is asked for, and a post is held.
    EXPECT_NE(in.get("db=G&mode=write").body().find("name=FormToken"), std::string::npos);
    // The token and the honeypot are switched off because the plain post that follows carries no
    // form fields for them. Moderation is not named here and must stay on, so the post is held.
    ASSERT_EQ(Inkly({"guard", in.dir(), "G", "FormToken=off", "Honeypot=off"}).status, 0);
    Post(in, "G", "waits");
    EXPECT_TRUE(in.exists("data/G/held/1.dat"));

    const std::string before = in.read("data/G/guard.conf").value_or("");
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    // Status 1 is for a known setting with a value it does not take, status 2 for a word that is
    // no setting at all. In the fifth case each value is valid alone, but 100 seconds at least and
    // 10 at most contradict each other; the NoFollow=off before them must not be stored either.
    const Case cases[] = {
        {{"RateLimit=3"}, 1, "'3' is not a value RateLimit takes (At most N posts in S seconds"},
        {{"MaxLinks=-1"}, 1, "is not a value MaxLinks takes"},
        {{"Moderate=yes"}, 1, "is not a value Moderate takes"},
        {{"MinSeconds=3s"}, 1, "is not a value MinSeconds takes"},
        {{"NoFollow=off", "MinSeconds=100", "MaxAge=10"}, 1, "MinSeconds must not be larger than MaxAge."},
        {{"Bogus=on"}, 2, "'Bogus' is not a guard setting (FormToken, MinSeconds,"},
        {{"Moderate"}, 2, "'Moderate' is not NAME=VALUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<std::string> args = {"guard", in.dir(), "G"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        Tool t = Inkly(args);
        EXPECT_EQ(t.status, c.status) << Show(t);
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_EQ(std::count(t.err.begin(), t.err.end(), '\n'), 1) << t.err;
        EXPECT_EQ(in.read("data/G/guard.conf"), before);
    }
    Tool reset = Inkly({"guard", in.dir(), "G", "--recommended"});
    ASSERT_EQ(reset.status, 0) << Show(reset);
    EXPECT_EQ(in.read("data/G/guard.conf"), kRecommended);
    // The held folder comes from the post above. Resetting the guard replaces guard.conf, keeps
    // the other files and leaves no temporary one.
    EXPECT_EQ(in.list("data/G"), (std::vector<std::string>{"count.conf", "db.conf", "guard.conf", "held", "lastnum.conf"}));
}

TEST(InklyTest, NewGuardsABoardAsNewBoardDoes) {
    Install in;
    in.write("InklyGuestbook.cgi", "");  // what new-board looks for
    ASSERT_EQ(std::system(("INKLY=" INKLY_TOOL_PATH " sh " INKLY_SOURCE_DIR "/tools/new-board " + in.dir() + " ByScript >/dev/null").c_str()), 0);
    Tool t = Inkly({"new", in.dir(), "ByInkly"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_NE(t.out.find("guarded against spam"), std::string::npos) << t.out;
    EXPECT_EQ(in.read("data/ByInkly/guard.conf"), in.read("data/ByScript/guard.conf"));
    EXPECT_EQ(in.read("data/ByInkly/guard.conf"), kRecommended);
    // A board that has a guard keeps it.
    in.write("data/ByInkly/guard.conf", "Moderate=on\n");
    ASSERT_EQ(Inkly({"new", in.dir(), "ByInkly"}).status, 0);
    EXPECT_EQ(in.read("data/ByInkly/guard.conf"), "Moderate=on\n");
}

TEST(InklyTest, BoardsCountsHeldArticlesAndTellsTheGuard) {
    Install in;
    ModeratedBoard(in, "Mod");
    for (const char* name : {"a", "b", "c"}) Post(in, "Mod", name);
    ASSERT_EQ(Inkly({"approve", in.dir(), "Mod", "2"}).status, 0);
    in.configured_board("Open");
    in.configured_board("Hurt");
    // A folder with the name of the settings file makes reading fail whoever runs the tests, which
    // taking away permissions would not do for root.
    std::filesystem::create_directory(in.path("data/Hurt/guard.conf"));  // cannot be read
    Tool t = Inkly({"boards", in.dir()});
    ASSERT_EQ(t.status, 0) << Show(t);
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(t.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream s(line);
        std::vector<std::string> w;
        for (std::string x; s >> x;) w.push_back(x);
        // The rows are found by their first word, so the test does not depend on their order; the
        // header simply becomes the row named BOARD.
        if (!w.empty()) rows[w[0]] = w;
    }
    // BOARD ARTICLES HIGHEST HELD SIZE [DATE TIME | -] SETUP GUARDED DAMAGED
    ASSERT_EQ(rows["Mod"].size(), 10u) << t.out;
    // Three numbers were given out, but only article 2 is listed. The count is therefore 1 and the
    // highest is 2, although a held article has the number 3.
    EXPECT_EQ(rows["Mod"][1], "1");
    EXPECT_EQ(rows["Mod"][2], "2");
    EXPECT_EQ(rows["Mod"][3], "2");  // 1 and 3 wait
    EXPECT_EQ(rows["Mod"][8], "yes");
    EXPECT_EQ(rows["Mod"][9], "no");
    ASSERT_EQ(rows["Open"].size(), 9u) << t.out;
    EXPECT_EQ(rows["Open"][3], "0");
    EXPECT_EQ(rows["Open"][7], "no");
    ASSERT_EQ(rows["Hurt"].size(), 9u) << t.out;
    // The guard cannot be read, so the board is reported as neither guarded nor unguarded but with
    // "?", and the file is named under damage. The column is word 7 here because the missing date
    // takes one word, not two.
    EXPECT_EQ(rows["Hurt"][7], "?");
    EXPECT_NE(rows["Hurt"][8].find("guard.conf"), std::string::npos) << t.out;
}

TEST(InklyTest, HeldArticlesTravelAndComeBackHeld) {
    Install in;
    ModeratedBoard(in, "Old");
    in.write("data/Old/guard.conf", "Moderate=on\nMaxLinks=5\n");
    Post(in, "Old", "approved");
    Post(in, "Old", "\xEA\xB9\x80 waits", "line one\r\nline two");
    Post(in, "Old", "listed too");
    ASSERT_EQ(Inkly({"approve", in.dir(), "Old", "1", "3"}).status, 0);
    Tool ex = Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl"), "--with-password"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    EXPECT_NE(ex.out.find("exported 2 articles of Old and 1 held articles"), std::string::npos) << ex.out;
    std::vector<nlohmann::json> lines = JsonLines(in.read("old.jsonl").value_or(""));
    // One settings line and three articles: the held one has its own line like the others and
    // differs from them by its mark.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["guard"]["Moderate"], "on");
    EXPECT_EQ(lines[0]["guard"]["MaxLinks"], "5");
    // guard.conf names only two settings, but the export spells out the others as well, with the
    // values in force when a setting is missing.
    EXPECT_EQ(lines[0]["guard"]["FormToken"], "off");
    std::vector<int> numbers;
    for (std::size_t i = 1; i < lines.size(); ++i) numbers.push_back(lines[i]["number"]);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));  // in the order of their numbers
    EXPECT_EQ(lines[2]["held"], true);
    EXPECT_FALSE(lines[1].contains("held"));

    // Restored with their numbers: every file as it was, the held one held.
    in.board("New");
    Tool im = Inkly({"import", in.dir(), "New", in.path("old.jsonl"), "--keep-numbers"});
    ASSERT_EQ(im.status, 0) << Show(im);
    EXPECT_NE(im.out.find("(1 held)"), std::string::npos) << im.out;
    EXPECT_NE(im.out.find("wrote the guard settings"), std::string::npos) << im.out;
    for (const char* file : {"1.dat", "3.dat", "held/2.dat", "lastnum.conf"})
        EXPECT_EQ(in.read(std::string("data/New/") + file), in.read(std::string("data/Old/") + file)) << file;
    // guard.conf through the guard page's writer: every setting named.
    EXPECT_EQ(in.read("data/New/guard.conf"), "FormToken=off\nMinSeconds=3\nMaxAge=86400\nHoneypot=off\nRateLimit=off\n"
                                              "MaxLinks=5\nDuplicates=off\nBlocklist=off\nModerate=on\nNoFollow=off\n");
    EXPECT_EQ(in.list("data/New/held"), std::vector<std::string>{"2.dat"});
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=New").page()), (std::vector<int>{3, 1}));

    // Appended to a board in use: new numbers, and the held one waits there too.
    in.configured_board("Busy", "MailToAdmin=false\n");
    Post(in, "Busy", "own");
    // The board's own guard is written after its first post and before the import, so the import
    // finds settings in place and has to leave them alone.
    in.write("data/Busy/guard.conf", "NoFollow=on\n");
    im = Inkly({"import", in.dir(), "Busy", in.path("old.jsonl")});
    ASSERT_EQ(im.status, 0) << Show(im);
    EXPECT_NE(im.out.find("kept the board's own guard settings"), std::string::npos) << im.out;
    EXPECT_EQ(in.read("data/Busy/guard.conf"), "NoFollow=on\n");
    // Busy already has article 1, so the old numbers 1, 2 and 3 become 2, 3 and 4. The held
    // article 2 is now held as 3, and the listed article 3 is now 4.
    EXPECT_EQ(in.read("data/Busy/held/3.dat"), in.read("data/Old/held/2.dat"));
    EXPECT_EQ(in.read("data/Busy/4.dat"), in.read("data/Old/3.dat"));
    EXPECT_EQ(in.read("data/Busy/lastnum.conf"), "4\n");
    EXPECT_EQ(Inkly({"approve", in.dir(), "Busy", "3"}).status, 0);
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Busy").page()), (std::vector<int>{4, 3, 2, 1}));
}

// What a post stopped between its article and its number leaves: a file
// above lastnum.conf, maybe cut short, which no page shows and the next post
// replaces.
TEST(InklyTest, AStoppedPostsFileIsNeitherExportedNorCountedAndGoesOnRepair) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 3; ++i) Post(in, "Guest1", std::to_string(i) + "p");
    // The counter says 3, so this file is exactly one above it, which is what a post leaves when
    // it stops after writing its article and before advancing the counter.
    in.write("data/Guest1/4.dat", "time-year=2026\ntime-mo");  // cut short
    // Leftovers of replacements (under the board lock: stale whatever their
    // age) and of files made once without unnamed files (stale when old).
    in.write("data/Guest1/db.conf.new", "Password=half");
    in.write("data/Guest1/guard.conf.new", "Moder");
    in.write("data/Guest1/guard.conf.new.4242", "FormToken=on\n");  // tools/new-board's
    MakeOld(in.path("data/Guest1/guard.conf.new.4242"));
    in.write("data/.admin-secret.Qw3rTy", "12345");
    MakeOld(in.path("data/.admin-secret.Qw3rTy"));

    Tool ex = Inkly({"export", in.dir(), "Guest1"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    // The settings and the three stored articles; the cut file above the counter is left out.
    EXPECT_EQ(JsonLines(ex.out).size(), 1u + 3u) << ex.out;

    Tool boards = Inkly({"boards", in.dir()});
    EXPECT_NE(boards.out.find("yes:temporary files"), std::string::npos) << boards.out;
    // One file just above the counter is the normal trace of a stopped post, so the counter must
    // not be called behind, here or in the check below.
    EXPECT_EQ(boards.out.find("behind"), std::string::npos) << boards.out;

    Tool look = Inkly({"check", in.dir()});
    EXPECT_EQ(look.status, 1) << Show(look);
    // The third text ends in a space, so it matches guard.conf.new itself and not the longer name
    // with the number after it, which has an entry of its own.
    for (const char* said : {"data/Guest1/4.dat is above lastnum.conf (3): left by a post that stopped",
                             "stray temporary file data/Guest1/db.conf.new (left by an interrupted replacement)",
                             "stray temporary file data/Guest1/guard.conf.new ",
                             "stray temporary file data/Guest1/guard.conf.new.4242",
                             "data: stray temporary file data/.admin-secret.Qw3rTy"})
        EXPECT_NE(look.out.find(said), std::string::npos) << said << "\n" << look.out;
    EXPECT_EQ(look.out.find("raised"), std::string::npos) << look.out;

    Tool fix = Inkly({"check", in.dir(), "--repair"});
    EXPECT_EQ(fix.status, 0) << Show(fix);
    EXPECT_NE(fix.out.find("repaired: removed data/Guest1/4.dat"), std::string::npos) << fix.out;
    // The cut article is not made visible by raising the counter.
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "3\n");
    // What remains is what an undisturbed board with three posts would hold: the cut article and
    // the three leftovers of replacements are gone.
    EXPECT_EQ(in.list("data/Guest1"),
              (std::vector<std::string>{"1.dat", "2.dat", "3.dat", "count.conf", "db.conf", "lastnum.conf"}));
    EXPECT_FALSE(in.exists("data/.admin-secret.Qw3rTy"));
    EXPECT_EQ(Inkly({"check", in.dir()}).status, 0);

    // An import takes the number as the next post would.
    in.write("data/Guest1/4.dat", "time-year=2026\ntime-mo");
    const std::string one = "{\"type\":\"article\",\"number\":1,\"file\":\"whole\\n\"}\n";
    Tool im = Inkly({"import", in.dir(), "Guest1", "-"}, one);
    ASSERT_EQ(im.status, 0) << Show(im);
    // The import took number 4, the counter plus one, and replaced the cut file there. This is the
    // rule a new post follows, so such a leftover never blocks a number.
    EXPECT_EQ(in.read("data/Guest1/4.dat"), "whole\n");
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "4\n");

    // A counter behind by more than one post is damage, not a stopped post:
    // the export leaves nothing out.
    in.remove("data/Guest1/lastnum.conf");
    Tool all = Inkly({"export", in.dir(), "Guest1"});
    ASSERT_EQ(all.status, 0) << Show(all);
    // Without the counter file no article has a number known to be stored, so four articles lie
    // beyond it and not just one. They are exported in full, with a warning on standard error and
    // status 0.
    EXPECT_EQ(JsonLines(all.out).size(), 1u + 4u) << all.out;
    EXPECT_NE(all.err.find("lastnum.conf of Guest1 is behind article 4"), std::string::npos) << all.err;
}

// The start time of this process (field 22 of /proc/self/stat): with the
// pid, the name of a staging folder of an import that is going on.
std::string OwnStartTime() {
    std::ifstream f("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

TEST(InklyTest, AStoppedImportIsRemovedNeverPublished) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=post&Text=b").status, 0);
    // What an import killed while it placed its batch leaves: its staging
    // folder (a process that does not run), two articles renamed above the
    // counter, a held one, and the rest of the batch still staged.
    const std::string article = "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=a\n"
                                "remote-host=\nquery-name=imported\n\n";
    const std::string stopped = "data/Guest1/.import.4999999.12345";  // (above any pid the kernel gives)
    in.write(stopped + "/index", "0 a\n0 a\n0 h\n0 a\n");
    in.write(stopped + "/4", article);
    in.write("data/Guest1/3.dat", article);
    in.write("data/Guest1/4.dat", "");  // (cut short)
    in.write("data/Guest1/held/5.dat", article);
    const std::string batch = "{\"type\":\"article\",\"number\":1,\"file\":" + nlohmann::json(article).dump() + "}\n";

    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1").page()), (std::vector<int>{2, 1}));
    Tool refused = Inkly({"import", in.dir(), "Guest1", "-"}, batch);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("an import into Guest1 stopped before its end (" + stopped + ")"), std::string::npos)
        << Show(refused);
    Tool look = Inkly({"check", in.dir()});
    EXPECT_EQ(look.status, 1) << Show(look);
    for (const std::string& said :
         {"Guest1: " + stopped + ": the staging folder of an import that stopped before its end",
          std::string("Guest1: 3 files (first data/Guest1/3.dat) are above lastnum.conf (2): left by an import that "
                      "stopped before it counted them; no page shows them")})
        EXPECT_NE(look.out.find(said), std::string::npos) << said << "\n" << look.out;
    EXPECT_EQ(look.out.find("broken"), std::string::npos) << look.out;
    EXPECT_EQ(look.out.find("raised"), std::string::npos) << look.out;
    Tool boards = Inkly({"boards", in.dir()});
    EXPECT_NE(boards.out.find("stopped import"), std::string::npos) << boards.out;
    EXPECT_EQ(boards.out.find("behind"), std::string::npos) << boards.out;

    Tool fix = Inkly({"check", in.dir(), "--repair"});
    EXPECT_EQ(fix.status, 0) << Show(fix);
    EXPECT_NE(fix.out.find("repaired: removed 3 files (first data/Guest1/3.dat) (the stopped import's batch)"),
              std::string::npos)
        << fix.out;
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "2\n");
    EXPECT_FALSE(in.exists(stopped));
    EXPECT_FALSE(in.exists("data/Guest1/3.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/held/5.dat"));
    EXPECT_EQ(Inkly({"check", in.dir()}).status, 0);

    // The import run again stores its article once, under the next number.
    Tool again = Inkly({"import", in.dir(), "Guest1", "-"}, batch);
    ASSERT_EQ(again.status, 0) << Show(again);
    EXPECT_NE(again.out.find("imported 1 articles into Guest1 as number 3"), std::string::npos) << again.out;
    EXPECT_EQ(in.read("data/Guest1/3.dat"), article);
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "3\n");
    EXPECT_EQ(in.list("data/Guest1"),
              (std::vector<std::string>{"1.dat", "2.dat", "3.dat", "count.conf", "db.conf", "held", "lastnum.conf"}));

    // The staging folder of an import that runs (this process's name) is
    // left alone, and a second import waits for none: it is refused.
    const std::string running = "data/Guest1/.import." + std::to_string(::getpid()) + "." + OwnStartTime();
    in.write(running + "/index", "");
    Tool busy = Inkly({"import", in.dir(), "Guest1", "-"}, batch);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("another import into Guest1 is going on"), std::string::npos) << Show(busy);
    Tool note = Inkly({"check", in.dir(), "--repair"});
    EXPECT_EQ(note.status, 0) << Show(note);
    EXPECT_NE(note.out.find("note: an import is going on (" + running + ")"), std::string::npos) << note.out;
    EXPECT_TRUE(in.exists(running + "/index"));
}

TEST(InklyTest, KeepNumbersNeverGivesANumberOutTwice) {
    Install in;
    FillBoard(in, "Old");
    ASSERT_EQ(Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl")}).status, 0);
    in.board("Emptied");
    // The counter says that the numbers 1 to 3 were given out, although no article is left. The
    // export begins with article 1, so the restore must be refused; an empty folder alone is not
    // enough.
    in.write("data/Emptied/lastnum.conf", "3\n");  // its articles were deleted
    Tool t = Inkly({"import", in.dir(), "Emptied", in.path("old.jsonl"), "--keep-numbers"});
    EXPECT_EQ(t.status, 1) << Show(t);
    EXPECT_NE(t.err.find("cannot restore article 1 (numbers are never given out twice)"), std::string::npos) << t.err;
    EXPECT_EQ(in.list("data/Emptied"), std::vector<std::string>{"lastnum.conf"});
}

// ---------------------------------------------------------------------------

TEST(InklyTest, LongWorkShowsABarOnATerminalAndNothingElsewhere) {
    Install in;
    in.configured_board("Big", "MailToAdmin=false\n");
    std::string text = "{\"type\":\"settings\",\"board\":\"Big\"}\n";
    // Each article is a file of two bytes: the bar needs a number of articles to count, and their
    // content plays no part.
    for (int i = 1; i <= 300; ++i)
        text += "{\"type\":\"article\",\"number\":" + std::to_string(i) + ",\"file\":\"x\\n\"}\n";
    in.write("big.jsonl", text);
    in.board("Copy");
    struct Case {
        std::vector<std::string> args;
        std::string bar, result;
    };
    // The order matters: the import fills the board with the 300 articles that the export and the
    // check then work through. The common "100% 300/300" below relies on that.
    const Case cases[] = {
        {{"import", in.dir(), "Big", in.path("big.jsonl")}, "import Big [", "imported 300 articles into Big"},
        {{"export", in.dir(), "Big", "-o", in.path("big.out")}, "export Big [", "exported 300 articles of Big"},
        {{"check", in.dir(), "Big"}, "check [", "Big: articles: 300 files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Tool tty = InklyOnTerminal(c.args);
        EXPECT_NE(tty.out.find(c.result), std::string::npos) << tty.out;
        EXPECT_NE(tty.err.find(c.bar), std::string::npos) << cgitest::show(tty.err);
        EXPECT_NE(tty.err.find("100% 300/300"), std::string::npos) << cgitest::show(tty.err);
        // The bar is cleared at the end, leaving the terminal's line empty.
        EXPECT_GE(tty.err.size(), 4u);
        // The last four bytes are a carriage return and the three-byte sequence that erases to the
        // end of the line, so the operator's prompt does not appear behind a leftover bar.
        EXPECT_EQ(tty.err.substr(tty.err.size() - 4), "\r\x1b[K") << cgitest::show(tty.err);
        // The same work without a terminal (the import into another board).
        std::vector<std::string> again = c.args;
        // The repeated import goes into the empty board, at the third word of its arguments. A
        // second import into Big would double its articles and spoil the counts of the next two
        // cases.
        if (again[0] == "import") again[2] = "Copy";
        Tool plain = Inkly(again);
        EXPECT_EQ(plain.err, "") << plain.err;  // results only, on standard output
        EXPECT_FALSE(plain.out.empty());
    }
}

// The web server's user owns the boards and may plant links in them; root
// runs inkly.  No link leads a repair, a new board's owner or an export to a
// file elsewhere: a root-only file stays root's and is never published.
TEST(InklyTest, TheBoardsLockFileIsNeitherArticleNorLeftoverAndCannotBeMissed) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    ASSERT_TRUE(in.exists("data/Guest1/.lock"));
    // Known: nothing to report, nothing exported, nothing removed.
    Tool check = Inkly({"check", in.dir(), "--repair"});
    EXPECT_EQ(check.status, 0) << Show(check);
    EXPECT_EQ(check.out.find(".lock"), std::string::npos) << check.out;
    Tool boards = Inkly({"boards", in.dir()});
    ASSERT_EQ(boards.status, 0) << Show(boards);
    EXPECT_NE(boards.out.find(" no\n"), std::string::npos) << boards.out;  // not damaged
    Tool exported = Inkly({"export", in.dir(), "Guest1"});
    ASSERT_EQ(exported.status, 0) << Show(exported);
    EXPECT_EQ(exported.out.find(".lock"), std::string::npos);
    EXPECT_EQ(JsonLines(exported.out).size(), 3u);  // the settings and two articles
    EXPECT_TRUE(in.exists("data/Guest1/.lock"));
    // A lock file that cannot be opened for writing (a folder in its place)
    // is told: every change of the board is refused.
    std::filesystem::remove(in.path("data/Guest1/.lock"));
    ASSERT_EQ(mkdir(in.path("data/Guest1/.lock").c_str(), 0755), 0);
    Tool hurt = Inkly({"check", in.dir()});
    EXPECT_EQ(hurt.status, 1) << Show(hurt);
    EXPECT_NE(hurt.out.find("Guest1: cannot lock data/Guest1 (its lock file data/Guest1/.lock): "), std::string::npos)
        << hurt.out;
    Tool listed = Inkly({"boards", in.dir()});
    EXPECT_NE(listed.out.find("yes:.lock"), std::string::npos) << listed.out;
    Tool refused = Inkly({"export", in.dir(), "Guest1"});
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_NE(refused.err.find("cannot lock data/Guest1"), std::string::npos) << refused.err;
}

TEST(InklyTest, RunAsRootItMakesTheLockFileTheBoardOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "owners change only as root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || nobody->pw_uid == 0) GTEST_SKIP() << "no user 'nobody'";
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    ASSERT_EQ(chown(in.path("data/Guest1").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_FALSE(in.exists("data/Guest1/.lock"));
    Tool t = Inkly({"passwd", in.dir(), "Guest1", "--stdin"}, "another\n");
    ASSERT_EQ(t.status, 0) << Show(t);
    struct stat st {};
    ASSERT_EQ(lstat(in.path("data/Guest1/.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody->pw_uid);  // so that the web server's user can open it for writing
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A board that `new --owner` makes: its lock file (made while the board
    // was still root's) is the owner's too, and the program can save.
    Tool made = Inkly({"new", in.dir(), "Fresh", "--owner", "nobody"});
    ASSERT_EQ(made.status, 0) << Show(made);
    ASSERT_EQ(lstat(in.path("data/Fresh/.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST(InklyTest, RunAsRootItFollowsNoLinkPlantedInABoard) {
    if (geteuid() != 0) GTEST_SKIP() << "owners change only as root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || nobody->pw_uid == 0) GTEST_SKIP() << "no user 'nobody'";
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=mine&Text=t").status, 0);
    // Root's own files, outside every board.
    ASSERT_EQ(mkdir(in.path("private").c_str(), 0700), 0);
    const std::string article = "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=a\n"
                                "remote-host=b\nquery-name=ROOT-ONLY\n\n";
    for (const char* name : {"private/secret", "private/2.dat"}) {
        in.write(name, article);
        ASSERT_EQ(chmod(in.path(name).c_str(), 0600), 0);
    }
    auto root_only = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(lstat(in.path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_mode & 0777, std::string(name) == "private" ? 0700u : 0600u) << name;
    };
    auto plant = [&](const std::string& target, const std::string& link) {
        ASSERT_EQ(symlink(in.path(target).c_str(), in.path(link).c_str()), 0) << link;
    };

    // check --repair --user: through a held/ that is a link, a board folder
    // that is one, and a file that is one.
    plant("private", "data/Guest1/held");
    plant("private", "data/Linked");
    in.remove("data/Guest1/count.conf");
    plant("private/secret", "data/Guest1/count.conf");
    Tool check = Inkly({"check", in.dir(), "--repair", "--user", "nobody"});
    EXPECT_EQ(check.status, 1) << Show(check);
    EXPECT_NE(check.out.find("data/Linked: a symbolic link, which inkly does not follow"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("Guest1: 2 files (first "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("): symbolic links, which nothing of the guestbook makes; not followed, left alone"),
              std::string::npos)
        << check.out;
    for (const char* name : {"private", "private/secret", "private/2.dat"}) root_only(name);
    struct stat st {};
    ASSERT_EQ(stat(in.path("data/Guest1/1.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);  // the board's own files are given all the same
    // Named on its own, the linked board is refused.
    Tool linked = Inkly({"check", in.dir(), "Linked", "--repair", "--user", "nobody"});
    EXPECT_EQ(linked.status, 1) << Show(linked);
    EXPECT_NE(linked.err.find("data/Linked: a symbolic link, which inkly does not follow"), std::string::npos)
        << linked.err;
    root_only("private");

    // new --owner with guard.conf planted as a link.
    ASSERT_EQ(mkdir(in.path("data/Fresh").c_str(), 0755), 0);
    plant("private/secret", "data/Fresh/guard.conf");
    Tool fresh = Inkly({"new", in.dir(), "Fresh", "--owner", "nobody"});
    EXPECT_EQ(fresh.status, 1) << Show(fresh);
    EXPECT_NE(fresh.err.find("guard.conf: cannot give it to nobody: a symbolic link"), std::string::npos) << fresh.err;
    root_only("private/secret");
    Tool new_linked = Inkly({"new", in.dir(), "Linked", "--owner", "nobody"});
    EXPECT_EQ(new_linked.status, 1) << Show(new_linked);
    root_only("private");

    Tool boards = Inkly({"boards", in.dir()});
    EXPECT_EQ(boards.status, 0) << Show(boards);
    EXPECT_NE(boards.out.find("yes:folder"), std::string::npos) << boards.out;  // held/ cannot be read through
    EXPECT_EQ(boards.out.find("Linked"), std::string::npos) << boards.out;       // no board

    // export with 2.dat planted as a link: refused, nothing written, so no
    // import can publish the file as an article.
    in.remove("data/Guest1/held");
    in.remove("data/Guest1/count.conf");
    plant("private/2.dat", "data/Guest1/2.dat");
    in.write("data/Guest1/lastnum.conf", "2\n");
    Tool ex = Inkly({"export", in.dir(), "Guest1", "-o", in.path("backup.jsonl")});
    EXPECT_EQ(ex.status, 1) << Show(ex);
    EXPECT_NE(ex.err.find("data/Guest1/2.dat: a symbolic link, which inkly does not follow"), std::string::npos)
        << ex.err;
    EXPECT_FALSE(in.exists("backup.jsonl"));
    Tool to_stdout = Inkly({"export", in.dir(), "Guest1"});
    EXPECT_EQ(to_stdout.out.find("ROOT-ONLY"), std::string::npos) << to_stdout.out;
    root_only("private/2.dat");
}

// A hostile backup: settings the admin form would refuse, and numbers that
// would end the board's numbering or leave a gap of billions.  Each is
// refused naming its line, and nothing is written; what stays within reach
// goes in.
TEST(InklyTest, AHostileBackupIsRefusedNamingItsLine) {
    Install in;
    const std::string time = R"J("time-year":"2026","time-mon":"1","time-day":"2","time-hour":"3","time-min":"4")J";
    auto article = [&](long long number) {
        return R"J({"type":"article","number":)J" + std::to_string(number) + R"J(,"fields":{)J" + time +
               R"J(,"remote-addr":"a","remote-host":"b","query-name":"n"}})J";
    };
    const std::string url_rule = "must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:.";
    struct Case {
        const char* what;
        std::string settings;  // line 1
        std::vector<long long> numbers;  // lines 2...
        long line;             // the line named; 0: imported
        std::string message;
    };
    const Case cases[] = {
        {"a script as HomeURL", R"J({"type":"settings","settings":{"HomeURL":"javascript:alert(1)"}})J", {1}, 1,
         "settings: The HomePage URL " + url_rule},
        {"a script as BackURL, blanks around it",
         R"J({"type":"settings","settings":{"HomeURL":"http://h/","BackURL":"  javascript:alert(1)"}})J", {1}, 1,
         "settings: The Back URL " + url_rule},
        {"a script after a line the reader splits",
         R"J({"type":"settings","settings_file":"Message=)J" + std::string(995, 'm') + R"J(BackURL=javascript:x\n"})J", {1},
         1, "settings: line 1 is longer than 1000 bytes"},
        {"a script as the first of two HomeURL lines",
         R"J({"type":"settings","settings_file":"HomeURL=javascript:x\nHomeURL=http://h/\n"})J", {1}, 1,
         "settings: The HomePage URL " + url_rule},
        {"no administrator's address", R"J({"type":"settings","settings":{"AdminName":"a","AdminEmail":"x"}})J", {1}, 1,
         "settings: Administrator's e-mail address is incorrect."},
        {"an empty administrator's name", R"J({"type":"settings","settings":{"AdminName":""}})J", {1}, 1,
         "settings: The field for the administrator's name must be specify."},
        {"the last number", R"J({"type":"settings"})J", {1, 2147483647}, 3, "article 2147483647 is numbered beyond 1000002"},
        {"one past the reach", R"J({"type":"settings"})J", {1, 1000003}, 3, "article 1000003 is numbered beyond 1000002"},
        {"lastnum at the end", R"J({"type":"settings","lastnum":2147483647})J", {1}, 1,
         "\"lastnum\" 2147483647 is beyond 1000001"},
        {"within reach", R"J({"type":"settings","lastnum":1000002,"settings":{"HomeURL":"http://h/","BackURL":""}})J",
         {1, 1000002}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(in.path("data/New"));
        in.board("New");
        std::string text = c.settings + "\n";
        for (long long n : c.numbers) text += article(n) + "\n";
        in.write("hostile.jsonl", text);
        Tool t = Inkly({"import", in.dir(), "New", in.path("hostile.jsonl"), "--keep-numbers"});
        if (!c.line) {
            EXPECT_EQ(t.status, 0) << Show(t);
            EXPECT_EQ(in.read("data/New/lastnum.conf"), std::optional<std::string>("1000002\n"));
            // The board goes on: a post gets the next number, the list page
            // shows both ends of the gap, and check walks it.
            in.write("data/New/db.conf", "Password=" + cgitest::SecretHash() + "\nMailToAdmin=false\n");
            EXPECT_EQ(in.post("db=New&mode=writesave", "Name=next&Text=t").status, 0);
            EXPECT_TRUE(in.exists("data/New/1000003.dat"));
            Tool check = Inkly({"check", in.dir(), "New"});
            EXPECT_EQ(check.status, 0) << Show(check);
            continue;
        }
        EXPECT_EQ(t.status, 1) << Show(t);
        EXPECT_NE(t.err.find("hostile.jsonl:" + std::to_string(c.line) + ": "), std::string::npos) << t.err;
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_NE(t.err.find("nothing imported"), std::string::npos) << t.err;
        EXPECT_TRUE(in.list("data/New").empty());
    }
}

// A board that has a number at the end of the numbers (a backup imported
// before they were bounded): inkly check and export walk it in one listing.
TEST(InklyTest, CheckAndExportWalkAGapOfTwoBillionNumbers) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=a&Text=b").status, 0);
    in.write("data/Guest1/2147483646.dat", in.read("data/Guest1/2.dat").value_or(""));
    in.write("data/Guest1/lastnum.conf", "2147483646\n");
    Tool check = Inkly({"check", in.dir()});
    EXPECT_EQ(check.status, 0) << Show(check);
    Tool ex = Inkly({"export", in.dir(), "Guest1"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    std::vector<int> numbers;
    for (const nlohmann::json& line : JsonLines(ex.out))
        if (line["type"] == "article") numbers.push_back(line["number"]);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 2147483646}));
}

// Run as root on a board of the web server's user, an import leaves nothing
// that user cannot write: the articles, the counter and a held/ it made.
TEST(InklyTest, AsRootAnImportGivesWhatItMakesToTheBoardsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "owners change only as root";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || nobody->pw_uid == 0) GTEST_SKIP() << "no user 'nobody'";
    Install in;
    in.board("Guest1");
    ASSERT_EQ(chown(in.path("data/Guest1").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string fields = R"J("fields":{"time-year":"2026","time-mon":"1","time-day":"2","time-hour":"3",)J"
                               R"J("time-min":"4","remote-addr":"a","remote-host":"b"})J";
    in.write("in.jsonl", R"J({"type":"article","number":1,)J" + fields + "}\n" +
                             R"J({"type":"article","number":2,"held":true,)J" + fields + "}\n");
    Tool t = Inkly({"import", in.dir(), "Guest1", in.path("in.jsonl")});
    ASSERT_EQ(t.status, 0) << Show(t);
    for (const char* name : {"data/Guest1/1.dat", "data/Guest1/lastnum.conf", "data/Guest1/held", "data/Guest1/held/2.dat"}) {
        struct stat st {};
        ASSERT_EQ(lstat(in.path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << name;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A new board's display settings, and forgetting visitors' addresses

namespace {

const std::string kNewBoardConf = "LineBreaks=yes\nShowAddress=no\nShowEmail=no\nPager=yes\nLanguage=\nSignIn=yes\nMailLinks=yes\n";

}  // namespace

TEST(InklyTest, NewBoardsKeepLineBreaksAndShowNoAddressAsNewBoardDoes) {
    Install in;
    in.write("InklyGuestbook.cgi", "");  // what new-board looks for
    ASSERT_EQ(std::system(("INKLY=" INKLY_TOOL_PATH " sh " INKLY_SOURCE_DIR "/tools/new-board " + in.dir() + " ByScript >/dev/null").c_str()), 0);
    Tool t = Inkly({"new", in.dir(), "ByInkly"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_EQ(in.read("data/ByInkly/db.conf"), kNewBoardConf);
    EXPECT_EQ(in.read("data/ByScript/db.conf"), kNewBoardConf);
    // Still the first contact, until the admin form (which shows the rows) saves.
    for (const char* db : {"ByInkly", "ByScript"}) {
        SCOPED_TRACE(db);
        auto page = in.get(std::string("db=") + db);
        ASSERT_TRUE(page.error().has_value()) << page.body();
        EXPECT_NE(page.error()->find("This is your first contact"), std::string::npos);
        const std::string form = in.get(std::string("db=") + db + "&mode=admin").page();
        EXPECT_NE(form.find("name='cLineBreaks' value='yes' checked"), std::string::npos) << form;
        EXPECT_NE(form.find("name='cShowAddress' value='no' checked"), std::string::npos);
        EXPECT_NE(form.find("name='cShowEmail' value='no' checked"), std::string::npos);
    }
    // A board that has a db.conf keeps it.
    in.write("data/ByInkly/db.conf", "Message=mine\n");
    ASSERT_EQ(Inkly({"new", in.dir(), "ByInkly"}).status, 0);
    EXPECT_EQ(in.read("data/ByInkly/db.conf"), "Message=mine\n");
    ASSERT_EQ(std::system(("INKLY=" INKLY_TOOL_PATH " sh " INKLY_SOURCE_DIR "/tools/new-board " + in.dir() + " ByInkly >/dev/null").c_str()), 0);
    EXPECT_EQ(in.read("data/ByInkly/db.conf"), "Message=mine\n");
}

TEST(InklyTest, TheSettingsTravelAndABoardNotSetUpTakesThem) {
    Install in;
    in.configured_board("Old", "Message=hello\nLineBreaks=yes\nShowAddress=no\nShowEmail=link\n");
    ASSERT_EQ(Inkly({"new", in.dir(), "New"}).status, 0);
    in.configured_board("SetUp", "Message=own\n");
    Tool ex = Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl"), "--with-password"});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    std::vector<nlohmann::json> lines = JsonLines(in.read("old.jsonl").value_or(""));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["settings"]["LineBreaks"], "yes");
    EXPECT_EQ(lines[0]["settings"]["ShowAddress"], "no");
    EXPECT_EQ(lines[0]["settings"]["ShowEmail"], "link");
    Tool im = Inkly({"import", in.dir(), "New", in.path("old.jsonl")});
    ASSERT_EQ(im.status, 0) << Show(im);
    EXPECT_NE(im.out.find("wrote the settings"), std::string::npos) << im.out;
    EXPECT_EQ(in.read("data/New/db.conf"), in.read("data/Old/db.conf"));
    // A board that is set up keeps its own.
    const auto own = in.read("data/SetUp/db.conf");
    ASSERT_EQ(Inkly({"import", in.dir(), "SetUp", in.path("old.jsonl")}).status, 0);
    EXPECT_EQ(in.read("data/SetUp/db.conf"), own);
}

namespace {

std::string OldArticle(int n) {
    return "time-year=2020\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=192.0.2." + std::to_string(n) +
           "\nremote-host=host" + std::to_string(n) + ".example\nquery-name=Visitor " + std::to_string(n) +
           "\nquery-email=v@example.org\nquery-text1=hello\r\nquery-text2=again\n";
}
std::string Forgotten(int n) {
    std::string text = OldArticle(n);
    const std::string addr = "remote-addr=192.0.2." + std::to_string(n) + "\n";
    const std::string host = "remote-host=host" + std::to_string(n) + ".example\n";
    text.replace(text.find(addr), addr.size(), "remote-addr=\n");
    text.replace(text.find(host), host.size(), "remote-host=\n");
    return text;
}

}  // namespace

TEST(InklyTest, ForgetEmptiesTheAddressesOfOldArticlesOnly) {
    Install in;
    in.configured_board("Guest1");
    in.write("data/Guest1/1.dat", OldArticle(1));
    in.write("data/Guest1/2.dat", OldArticle(2));
    // Written in the future: never older than any number of days.
    const std::string recent = "time-year=2999\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
                               "remote-addr=198.51.100.9\nremote-host=new.example\nquery-text1=new\n";
    in.write("data/Guest1/4.dat", recent);
    in.write("data/Guest1/held/5.dat", OldArticle(5));
    const std::string broken = "time-year=2020\nquery-name=no address\n";
    in.write("data/Guest1/6.dat", broken);
    // A line with blanks around its name and value, and a second address line.
    in.write("data/Guest1/7.dat", " remote-addr = 192.0.2.7 \r\ntime-year=2020\ntime-mon=1\ntime-day=2\ntime-hour=3\n"
                                  "time-min=4\nremote-host=\nremote-addr=again\nquery-text1=x");
    in.write("data/Guest1/lastnum.conf", "7\n");

    Tool t = Inkly({"forget", in.dir(), "Guest1", "--older-than", "30"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_EQ(t.out, "forgot the address and host of 4 articles of Guest1 older than 30 days\n");
    EXPECT_EQ(in.read("data/Guest1/1.dat"), Forgotten(1));
    EXPECT_EQ(in.read("data/Guest1/2.dat"), Forgotten(2));
    EXPECT_EQ(in.read("data/Guest1/4.dat"), recent);
    EXPECT_EQ(in.read("data/Guest1/held/5.dat"), Forgotten(5));
    EXPECT_EQ(in.read("data/Guest1/6.dat"), broken);
    EXPECT_EQ(in.read("data/Guest1/7.dat"), " remote-addr =\r\ntime-year=2020\ntime-mon=1\ntime-day=2\ntime-hour=3\n"
                                            "time-min=4\nremote-host=\nremote-addr=\nquery-text1=x");
    // The articles stay whole: the list page shows them, without the address.
    const std::string page = in.get("db=Guest1").page();
    EXPECT_EQ(page.find("brocken", page.find("Physical number 1 ")), std::string::npos);
    EXPECT_NE(page.find("2020. 1. 2 ( 3: 4) from '' of ''"), std::string::npos) << page;
    EXPECT_NE(page.find("Visitor 1"), std::string::npos);
    EXPECT_NE(page.find("hello again "), std::string::npos);
    EXPECT_EQ(page.find("192.0.2."), std::string::npos);
    EXPECT_NE(page.find("198.51.100.9"), std::string::npos);
    // Again: nothing left to forget.
    Tool again = Inkly({"forget", in.dir(), "Guest1", "--older-than", "30"});
    EXPECT_EQ(again.out, "forgot the address and host of 0 articles of Guest1 older than 30 days\n");
    // Without DIR, in the installation's folder: the same command.
    in.write("data/Guest1/3.dat", OldArticle(3));
    const std::string here = "cd '" + in.dir() + "' && '" INKLY_TOOL_PATH "' forget Guest1 --older-than 30 > out.txt";
    ASSERT_EQ(std::system(here.c_str()), 0);
    EXPECT_EQ(in.read("out.txt"), "forgot the address and host of 1 article of Guest1 older than 30 days\n");
    EXPECT_EQ(in.read("data/Guest1/3.dat"), Forgotten(3));
    // Refused: no days, days that are no number.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"forget", in.dir(), "Guest1"},
          std::vector<std::string>{"forget", in.dir(), "Guest1", "--older-than", "-1"},
          std::vector<std::string>{"forget", in.dir(), "Guest1", "--older-than", "ten"}}) {
        Tool wrong = Inkly(args);
        EXPECT_EQ(wrong.status, 2) << Show(wrong);
    }
    EXPECT_EQ(Inkly({"forget", in.dir(), "Missing", "--older-than", "1"}).status, 1);
}

TEST(InklyTest, ForgetStoppedAnywhereLeavesEveryArticleWhole) {
    Install in;
    in.configured_board("Guest1");
    constexpr int kArticles = 400;
    for (int n = 1; n <= kArticles; ++n) in.write("data/Guest1/" + std::to_string(n) + ".dat", OldArticle(n));
    in.write("data/Guest1/lastnum.conf", std::to_string(kArticles) + "\n");
    // Killed at a few moments of its run: each article is the old or the
    // forgotten file, never a part of one.
    for (int delay_ms : {2, 5, 10, 20}) {
        pid_t pid = inklytest::StartInklyInBackground({"forget", in.dir(), "Guest1", "--older-than", "1"});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        for (int n = 1; n <= kArticles; ++n) {
            const std::optional<std::string> file = in.read("data/Guest1/" + std::to_string(n) + ".dat");
            ASSERT_TRUE(file == OldArticle(n) || file == Forgotten(n)) << n << ": " << file.value_or("(none)");
        }
    }
    // A run to the end forgets the rest, and the board is sound.
    Tool t = Inkly({"forget", in.dir(), "Guest1", "--older-than", "1"});
    ASSERT_EQ(t.status, 0) << Show(t);
    for (int n = 1; n <= kArticles; ++n) EXPECT_EQ(in.read("data/Guest1/" + std::to_string(n) + ".dat"), Forgotten(n));
    Tool check = Inkly({"check", in.dir(), "Guest1", "--repair"});
    EXPECT_EQ(check.status, 0) << Show(check);
}

namespace {

// The owner's reply made through the pages (signed in, with the reply form's
// token) on article `num` of board `db`.
void ReplyThroughThePages(const Install& in, const std::string& db, int num, const std::string& text) {
    std::string cookie;
    for (const std::string& h : in.post("", "db=" + db + "&mode=admin&password=secret").headers())
        if (h.rfind("Set-Cookie: ", 0) == 0) cookie = h.substr(12, h.find(';') - 12);
    ASSERT_FALSE(cookie.empty());
    const cgitest::Env with = {{"HTTP_COOKIE", cookie}};
    const std::string form = in.get("db=" + db + "&mode=reply&Num=" + std::to_string(num), with).page();
    const std::string open = "name='password' value='";
    const std::size_t at = form.find(open);
    ASSERT_NE(at, std::string::npos) << form;
    const std::string token = form.substr(at + open.size(), form.find('\'', at + open.size()) - at - open.size());
    in.post("", "db=" + db + "&mode=reply&Num=" + std::to_string(num) + "&password=" + token + "&reply=" + text, with);
}

}  // namespace

TEST(InklyTest, RepliesTravelThroughExportAndImportAndCheckKnowsThem) {
    Install in;
    in.configured_board("Old", "MailToAdmin=false\nAdminName=Owner\nSignIn=yes\n");
    in.configured_board("New", "MailToAdmin=false\n");
    ASSERT_EQ(in.post("db=Old&mode=writesave", "Name=a&Text=first%0D%0Aline").status, 0);
    ASSERT_EQ(in.post("db=Old&mode=writesave", "Name=b&Text=x").status, 0);
    // (an article without a comment, as a board that asks for none stores it)
    in.write("data/Old/2.dat", "time-year=2024\ntime-mon=5\ntime-day=6\ntime-hour=7\ntime-min=8\n"
                               "remote-addr=10.0.0.1\nremote-host=h\nquery-name=b\n\n");
    ASSERT_EQ(in.post("db=Old&mode=writesave", "Name=c&Text=third").status, 0);
    ReplyThroughThePages(in, "Old", 1, "thanks%0D%0A%3Cb%3E");
    ReplyThroughThePages(in, "Old", 2, "to+b");
    const std::string one = in.read("data/Old/1.dat").value_or("");
    const std::string two = in.read("data/Old/2.dat").value_or("");
    ASSERT_NE(one.find("reply-text2=<b>\n"), std::string::npos) << one;
    ASSERT_NE(two.find("reply-text1=to b\n"), std::string::npos) << two;

    Tool check = Inkly({"check", in.dir()});
    EXPECT_EQ(check.status, 0) << Show(check);
    EXPECT_EQ(check.out.find("broken"), std::string::npos) << check.out;

    Tool ex = Inkly({"export", in.dir(), "Old", "-o", in.path("old.jsonl")});
    ASSERT_EQ(ex.status, 0) << Show(ex);
    std::vector<nlohmann::json> lines = JsonLines(in.read("old.jsonl").value_or(""));
    ASSERT_EQ(lines.size(), 4u);
    // Articles with replies travel as fields, not as whole files.
    EXPECT_EQ(lines[1]["fields"]["reply-text2"], "<b>") << lines[1];
    EXPECT_EQ(lines[2]["fields"]["reply-text1"], "to b") << lines[2];
    EXPECT_FALSE(lines[1].contains("broken"));
    Tool im = Inkly({"import", in.dir(), "New", in.path("old.jsonl"), "--keep-numbers"});
    ASSERT_EQ(im.status, 0) << Show(im);
    EXPECT_EQ(in.read("data/New/1.dat"), one);
    EXPECT_EQ(in.read("data/New/2.dat"), two);
    EXPECT_EQ(in.read("data/New/3.dat"), in.read("data/Old/3.dat"));
    EXPECT_NE(in.get("db=New").page().find("<b>"), std::string::npos);
}
