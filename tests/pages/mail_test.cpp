// The notice mail to the administrator after a new article.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;
using cgitest::Fields;

// A board that mails its administrator; the comment is optional so that a
// post without a Text parameter is stored.
const char* const kMailBoard =
    "AdminName=Admin One\nAdminEmail=admin@example.com\nHomeURL=http://home.example/\n"
    "MailToAdmin=true\nWriteText=true\n";

// (the installation's address set, as the mail's links need it)
Env Server() {
    return {{"SERVER_NAME", "host1"},
            {"SERVER_PORT", "80"},
            {"SCRIPT_NAME", "/cgi-bin/InklyGuestbook.cgi"},
            {"INKLY_SITE_URL", "http://host1:80/cgi-bin/"},
            {"REMOTE_ADDR", "10.0.0.7"},
            {"REMOTE_HOST", "visitor.example"}};
}

using cgitest::Sign;

// Stops right after the Subject line, without the empty line that ends a header block. That empty
// line normally comes from mailhead.txt, so callers append the expected head text themselves.
std::string Headers(const std::string& admin) {
    const std::string sender = "Guestbook-Manager <" + admin + ">";
    return "From: " + sender + "\nReply-To: " + sender +
           "\nX-Mailer: InklyGuestbook.cgi 3.2.2\nTo: " + admin +
           "\nSubject: [Guestbook] New article inserted.\n";
}

// Combines the settings in kMailBoard with the variables from Server().
// UnsetServerVariablesPrintEmpty edits a copy by searching for exact text, so a changed label or
// spacing here must be repeated there.
const char* const kServerSection =
    "-- [ Server Information ] ----------------------------\n"
    "SoftWare            : InklyGuestbook.cgi Version 3.2.2\n"
    "Server Name         : host1\n"
    "Administrator Name  : Admin One\n"
    "Administrator Email : mailto:admin@example.com\n"
    "HomePage Location   : http://home.example/\n"
    "DB Name             : Guest1\n"
    "DB Location         : http://host1:80/cgi-bin/InklyGuestbook.cgi?db=Guest1\n"
    "\n";

const char* const kArticleStart = "-- [ Article Information ] -----------------------\n";

// The line break after the text belongs to the section, not to the text. An empty text therefore
// still leaves one blank line between the two rulers.
std::string TextSection(const std::string& text) {
    return "-- [ Text ] --------------------------------------\n" + text +
           "\n---[ End ] ---------------------------------------\n";
}

// The whole message for the standard board and templates.
std::string Message(const std::string& article_lines, const std::optional<std::string>& text) {
    // "X-Test: head" and the empty line after it are what mailhead.txt contributes, "[mailtail]"
    // is what mailtail.txt does. nullopt drops the text section, while an empty string keeps it.
    // The parentheses are needed because + binds tighter than ?:.
    return Headers("admin@example.com") + "X-Test: head\n\n" + kServerSection + kArticleStart +
           article_lines + (text ? TextSection(*text) : "") + "[mailtail]\n";
}

// Posts and expects exactly one mail, started with "-t -i".
std::string OneMail(const Install& in, const Fields& fields, const Env& env = Server()) {
    // The checks are EXPECT and not ASSERT, since ASSERT can only be used in functions returning
    // void. The test goes on after a failure, which is why the return below must cope with an
    // empty list.
    CgiResult r = Sign(in, fields, env);
    EXPECT_EQ(r.status, 0) << r.body();
    EXPECT_TRUE(r.has_timing());
    auto mails = in.mails();
    EXPECT_EQ(mails.size(), 1u);
    // With -t sendmail takes the recipients from the header lines, and with -i a line holding a
    // single dot does not end the message. The single entry also shows that the program was
    // started once.
    EXPECT_EQ(in.mail_args(), (std::vector<std::string>{"-t -i\n"}));
    return mails.empty() ? "" : mails.front();
}

// Compares the complete mail, so a wrong order, a changed space or an extra line fails as surely
// as a missing one.
TEST(MailTest, WholeMessages) {
    struct Case {
        const char* label;
        Fields fields;
        std::string lines;
        std::optional<std::string> text;
    };
    // In the second case the form sends Text first and Name last, yet the lines are expected from
    // Name to Address. In the last case CR and LF each turn into one blank, so "A\r\nTo:" becomes
    // "A  To:" with two blanks, while "x\ny" gets one.
    const std::vector<Case> cases = {
        {"name and text", {{"Name", "Ann"}, {"Text", "hello"}}, "@@ Name      : Ann\n", "hello"},
        {"every field, in fixed order",
         {{"Text", "hello"},
          {"Address", "Main St 1"},
          {"Phone", "555-1234"},
          {"HomeTitle", "My Page"},
          {"HomeURL", "http://ann.example/"},
          {"Email", "ann@example.com"},
          {"Birth", "77 year"},
          {"Sex", "Woman"},
          {"Name", "Ann"}},
         "@@ Name      : Ann\n@@ Sex       : Woman\n@@ Birth     : 77 year\n"
         "@@ Email     : ann@example.com\n@@ HomeURL   : http://ann.example/\n"
         "@@ HomeTitle : My Page\n@@ Phone     : 555-1234\n@@ Address   : Main St 1\n",
         "hello"},
        {"an empty parameter gets its line, an absent one none",
         {{"Name", "Ann"}, {"Phone", ""}, {"Text", "hi"}},
         "@@ Name      : Ann\n@@ Phone     : \n",
         "hi"},
        {"trimmed values; a short HomeURL is still listed",
         {{"Name", "  Ann  "}, {"Sex", "   "}, {"HomeURL", "http://"}, {"Email", " a@b.cd "},
          {"Text", "  hi  "}},
         "@@ Name      : Ann\n@@ Sex       : \n@@ Email     : a@b.cd\n@@ HomeURL   : http://\n",
         "hi"},
        {"no Text parameter: no text section", {{"Name", "Ann"}}, "@@ Name      : Ann\n",
         std::nullopt},
        {"an empty Text still has its section", {{"Name", "Ann"}, {"Text", ""}},
         "@@ Name      : Ann\n", ""},
        {"text lines kept, trailing line break trimmed", {{"Name", "Ann"}, {"Text", "a\r\nb\r\n"}},
         "@@ Name      : Ann\n", "a\r\nb"},
        {"a line holding a single dot", {{"Name", "Ann"}, {"Text", "first\n.\nlast"}},
         "@@ Name      : Ann\n", "first\n.\nlast"},
        {"line breaks inside single-line fields become blanks",
         {{"Name", "A\r\nTo: victim@example.com"}, {"HomeTitle", "x\ny"}, {"Text", "hi"}},
         "@@ Name      : A  To: victim@example.com\n@@ HomeTitle : x y\n",
         "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a fresh installation: the article is expected as number 1, and OneMail
        // accepts only a single mail in the box.
        Install in;
        in.configured_board("Guest1", kMailBoard);
        EXPECT_EQ(OneMail(in, c.fields), Message(c.lines, c.text));
        EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    }
}

// Without the installation's address the server section takes nothing of
// the request (its server variables unset here, set by a visitor's Host
// header on some servers: see the hostile tests).
TEST(MailTest, WithoutTheSiteSettingTheServerSectionNamesTheBoard) {
    Install in;
    in.configured_board("Guest1", kMailBoard);
    std::string server = kServerSection;
    auto replace = [&](const std::string& from, const std::string& to) {
        server.replace(server.find(from), from.size(), to);
    };
    replace("Server Name         : host1\n",
            "Server Name         : (unknown: links need the installation's INKLY_SITE_URL)\n");
    replace("http://host1:80/cgi-bin/InklyGuestbook.cgi?db=Guest1",
            "board Guest1; links need the installation's INKLY_SITE_URL");
    std::string expected = Headers("admin@example.com") + "X-Test: head\n\n" + server +
                           kArticleStart + "@@ Name      : Ann\n" + TextSection("hi") +
                           "[mailtail]\n";
    EXPECT_EQ(OneMail(in, {{"Name", "Ann"}, {"Text", "hi"}}, Env{}), expected);
}

TEST(MailTest, MissingTemplates) {
    {
        SCOPED_TRACE("no mailhead.txt: an empty line ends the header block");
        Install in;
        in.configured_board("Guest1", kMailBoard);
        in.remove("message/mailhead.txt");
        // Only the bare line break stands between Subject and the server section here. Without it
        // the server section would be read as header lines.
        EXPECT_EQ(OneMail(in, {{"Name", "Ann"}, {"Text", "hi"}}),
                  Headers("admin@example.com") + "\n" + kServerSection + kArticleStart +
                      "@@ Name      : Ann\n" + TextSection("hi") + "[mailtail]\n");
    }
    {
        SCOPED_TRACE("no mailtail.txt");
        Install in;
        in.configured_board("Guest1", kMailBoard);
        in.remove("message/mailtail.txt");
        EXPECT_EQ(OneMail(in, {{"Name", "Ann"}, {"Text", "hi"}}),
                  Headers("admin@example.com") + "X-Test: head\n\n" + kServerSection +
                      kArticleStart + "@@ Name      : Ann\n" + TextSection("hi"));
    }
    {
        SCOPED_TRACE("a mailhead.txt with header lines of its own is copied as it is");
        Install in;
        in.configured_board("Guest1", kMailBoard);
        // The first empty line in the template ends the headers, so "Body start" is already body
        // text and comes before the server section.
        in.write("message/mailhead.txt", "X-One: 1\nX-Two: 2\n\nBody start\n");
        EXPECT_EQ(OneMail(in, {{"Name", "Ann"}, {"Text", "hi"}}),
                  Headers("admin@example.com") + "X-One: 1\nX-Two: 2\n\nBody start\n" +
                      kServerSection + kArticleStart + "@@ Name      : Ann\n" +
                      TextSection("hi") + "[mailtail]\n");
    }
}

TEST(MailTest, OnlyExactlyTrueSendsAMail) {
    struct Case {
        std::string setting;
        bool mailed;
    };
    const std::vector<Case> cases = {
        {"MailToAdmin=true\n", true}, {"MailToAdmin=false\n", false},
        {"MailToAdmin=TRUE\n", false}, {"MailToAdmin=yes\n", false},
        {"MailToAdmin=\n", false},     {"", true},  // missing: the default "true"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Install in;
        in.configured_board("Guest1", c.setting + "AdminEmail=admin@example.com\n");
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, Server());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.has_timing());
        EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
        EXPECT_EQ(in.mails().size(), c.mailed ? 1u : 0u);
    }
}

TEST(MailTest, NoRecipientNoMailNoError) {
    for (const std::string conf : {"AdminEmail=\n", ""}) {
        Install in;
        in.configured_board("Guest1", conf + "MailToAdmin=true\n");
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, Server());
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.error().has_value());
        EXPECT_TRUE(r.has_timing());
        EXPECT_NE(r.page().find("<!-- Physical number 1 -->"), std::string::npos);
        EXPECT_TRUE(in.mails().empty());
        EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    }
}

TEST(MailTest, RefusedPostSendsNoMail) {
    Install in;
    in.configured_board("Guest1", kMailBoard);
    CgiResult r = Sign(in, {{"Text", "hi"}}, Server());
    EXPECT_EQ(r.error(), std::optional<std::string>("'Name' field must be specified."));
    CgiResult r2 = Sign(in, {{"Name", "Ann"}, {"Email", "ann@a"}}, Server());
    EXPECT_EQ(r2.error(), std::optional<std::string>("E-mail address(ann@a) is incorrect."));
    EXPECT_TRUE(in.mails().empty());
}

// The post reports an error with status 1, but the article file, the last number and the list must
// all show the article. This holds only if a failed mail start does not undo the saving.
TEST(MailTest, MailProgramThatCannotStartKeepsTheArticle) {
    // Missing, not executable, a directory.
    for (const std::string program : {"/nonexistent/sendmail", "/etc/passwd", "/tmp"}) {
        SCOPED_TRACE(program);
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Server();
        env["INKLY_SENDMAIL"] = program;
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), std::optional<std::string>("Sendmail(" + program + " -t -i) not found."));
        auto file = in.read("data/Guest1/1.dat");
        ASSERT_TRUE(file.has_value());
        EXPECT_NE(file->find("query-name=Ann\nquery-text1=hi\n"), std::string::npos) << *file;
        EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
        // The article is listed afterwards.
        CgiResult list = in.get("db=Guest1");
        EXPECT_NE(list.page().find("<!-- Physical number 1 -->"), std::string::npos);
    }
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process. The
// post has to survive that and still deliver its page.
TEST(MailTest, MailProgramThatReadsNothingDoesNotKillThePost) {
    // A comment far larger than a pipe holds, so the writes outlive the program.
    std::string text;
    // Comes to about 134,000 bytes, while a Linux pipe holds 65,536 by default.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a long comment text\r\n";
    text += "end";
    // Neither program reads its input; one exits with 0, the other with 1. The same result is
    // expected for both, so the exit status must not turn into an error.
    for (const std::string program : {"/bin/true", "/bin/false"}) {
        SCOPED_TRACE(program);
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Server();
        env["INKLY_SENDMAIL"] = program;
        // Both limits are raised above the size of this comment, which has 4001 lines.
        env["INKLY_MAX_TEXT"] = "1000000";
        env["INKLY_MAX_LINES"] = "10000";
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", text}}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(r.error().has_value());
        EXPECT_TRUE(r.has_timing());
        EXPECT_NE(r.page().find("<!-- Physical number 1 -->"), std::string::npos);
        auto file = in.read("data/Guest1/1.dat");
        ASSERT_TRUE(file.has_value());
        EXPECT_NE(file->find("query-text4001=end\n"), std::string::npos);
        EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
        EXPECT_TRUE(in.mails().empty());  // the stand-in was not used
    }
}

TEST(MailTest, LongCommentArrivesWhole) {
    Install in;
    in.configured_board("Guest1", kMailBoard);
    std::string text;
    // Every seventh line, beginning with the very first, is a single dot. A mail path that took
    // such a line for the end of the message would lose nearly everything.
    for (int i = 0; i < 3000; ++i) text += (i % 7 == 0 ? std::string(".") : "row " + std::to_string(i)) + "\n";
    // Ends without a line break, because a trailing one is trimmed and the mail would then differ
    // from text.
    text += "last";
    Env env = Server();
    // Exactly the number of lines sent, 3000 plus "last", so this also checks that a comment right
    // at the limit is accepted. The size stays below 27,000 bytes, far from its own limit.
    env["INKLY_MAX_LINES"] = "3001";
    env["INKLY_MAX_TEXT"] = "100000";
    EXPECT_EQ(OneMail(in, {{"Name", "Ann"}, {"Text", text}}, env),
              Message("@@ Name      : Ann\n", text));
}

// A mail program of the test's own: a shell script in the installation.
std::string MailScript(const Install& in, const std::string& name, const std::string& body) {
    const std::string path = in.path(name);
    in.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Whether process `pid` is still there (and not yet a zombie of its parent).
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(MailTest, SlowMailProgramDoesNotHoldThePage) {
    // A relay that takes its time before it reads anything: the page comes
    // while it still sleeps, whatever the size of the message (one past a
    // pipe's room too), and the mail arrives whole once it goes on.
    std::string big;
    for (int i = 0; i < 250; ++i) big += std::string(400, static_cast<char>('a' + i % 26)) + "\r\n";
    big += "end";
    for (const std::string& text : {std::string("a short comment"), big}) {
        SCOPED_TRACE(text.size());
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Server();
        // (the sleep is the bound: a page held by it comes after it ended)
        env["INKLY_SENDMAIL"] = MailScript(in, "slow-mail",
                                           "sleep 20 &\necho $! > \"$MAIL_STANDIN_DIR/sleeper\"\nwait $!\n"
                                           "cat > \"$MAIL_STANDIN_DIR/1.eml\"\necho relayed\n");
        env["INKLY_MAX_TEXT"] = "200000";
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", text}}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.page().find("<!-- Physical number 1 -->"), std::string::npos);
        std::optional<std::string> sleeper;
        // (whole once its line feed is there: a number and a line feed)
        auto whole = [](const std::optional<std::string>& s) {
            return s && s->size() >= 2 && s->ends_with('\n') &&
                   s->find_first_not_of("0123456789") == s->size() - 1;
        };
        for (int i = 0; i < 2000 && !whole(sleeper = in.read("mail/sleeper")); ++i) ::usleep(5000);
        ASSERT_TRUE(whole(sleeper)) << "the sleeper's number: " << (sleeper ? "'" + *sleeper + "'" : "none");
        const pid_t pid = static_cast<pid_t>(std::stol(*sleeper));
        EXPECT_TRUE(Running(pid)) << "the page came only after the mail program had ended";
        ::kill(pid, SIGTERM);
        const std::vector<std::string> mails = in.mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0], Message("@@ Name      : Ann\n", text));
        const std::string log = in.mail_log();
        EXPECT_NE(log.find("relayed\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" board=Guest1 article=1 " + env["INKLY_SENDMAIL"] + ": exit status 0\n"),
                  std::string::npos)
            << log;
    }
}

TEST(MailTest, MailLogTellsHowTheProgramEnded) {
    struct Case {
        const char* script;
        std::vector<std::string> logged;  // in this order
    };
    const std::vector<Case> cases = {
        {"cat > /dev/null\n", {"article=1 ", ": exit status 0\n"}},
        {"exit 3\n", {": exit status 3\n"}},
        {"echo 'relay refused: 554' >&2\nexit 75\n", {"relay refused: 554\n", "article=1 ", ": exit status 75\n"}},
        {"echo said\ncat > /dev/null\nkill -9 $$\n", {"said\n", ": ended by signal 9\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Server();
        env["INKLY_SENDMAIL"] = MailScript(in, "mailer", c.script);
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.has_timing());
        EXPECT_EQ(r.page().find("said"), std::string::npos);
        EXPECT_EQ(r.err.find("relay refused"), std::string::npos);
        const std::string log = in.mail_log();
        std::size_t at = 0;
        for (const std::string& piece : c.logged) {
            at = log.find(piece, at);
            EXPECT_NE(at, std::string::npos) << "missing " << piece << " in " << log;
            if (at == std::string::npos) break;
        }
        // one notice line, the last one
        EXPECT_EQ(log.find(" board=Guest1 "), log.rfind(" board=Guest1 ")) << log;
        EXPECT_EQ(log.find('\n', log.find(" board=Guest1 ")), log.size() - 1) << log;
    }
    {
        SCOPED_TRACE("a program that cannot be started: the error page, and a line");
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Server();
        env["INKLY_SENDMAIL"] = "/nonexistent/sendmail";
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
        EXPECT_EQ(r.error(), std::optional<std::string>("Sendmail(/nonexistent/sendmail -t -i) not found."));
        EXPECT_NE(in.mail_log().find(" board=Guest1 article=1 /nonexistent/sendmail: cannot be started: "),
                  std::string::npos)
            << in.mail_log();
    }
}

TEST(MailTest, MailLogKeepsItsNewerHalfPastOneMebibyte) {
    Install in;
    in.configured_board("Guest1", kMailBoard);
    std::string old;
    for (int i = 0; old.size() <= (1u << 20) + 1000; ++i) old += "old line " + std::to_string(i) + "\n";
    in.write("data/.mail.log", old);
    Env env = Server();
    env["INKLY_SENDMAIL"] = MailScript(in, "mailer", "cat > /dev/null\n");
    ASSERT_EQ(Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env).status, 0);
    const std::string log = in.mail_log();
    EXPECT_LT(log.size(), old.size() / 2 + 1000);
    EXPECT_GT(log.size(), old.size() / 2 - 1000);
    // whole lines, the newest old one and the notice at the end
    const std::string first = log.substr(0, log.find('\n') + 1);
    EXPECT_NE(old.find("\n" + first), std::string::npos) << first;  // a whole line, not the end of one
    const std::string last_old = old.substr(old.rfind('\n', old.size() - 2) + 1);
    EXPECT_NE(log.find(last_old), std::string::npos);
    EXPECT_NE(log.find(" board=Guest1 article=1 "), std::string::npos);
    EXPECT_EQ(log.back(), '\n');
    EXPECT_FALSE(in.exists("data/.mail.log.new"));
}

TEST(MailTest, MailProgramHoldsNoDescriptorOfTheServer) {
    Install in;
    in.configured_board("Guest1", kMailBoard);
    Env env = Server();
    const std::string script = MailScript(
        in, "fd-mail",
        // (ls in a background process: the shell's own table is listed unchanged)
        "ls -l /proc/$$/fd/ > \"$MAIL_STANDIN_DIR/fds\" &\nwait\ncat > \"$MAIL_STANDIN_DIR/1.eml\"\n");
    env["INKLY_SENDMAIL"] = script;
    CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(in.mails().size(), 1u);
    const std::string fds = in.read("mail/fds").value_or("");
    std::istringstream lines(fds);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        // "lrwx------ 1 user group 64 Jan  2 10:00 0 -> /memfd:... (deleted)"
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        SCOPED_TRACE(line);
        const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        const std::string target = line.substr(arrow + 4);
        EXPECT_EQ(target.find("pipe:"), std::string::npos);
        EXPECT_EQ(target.find("socket:"), std::string::npos);
        if (fd == "0") EXPECT_NE(target.find("(deleted)"), std::string::npos);  // the unnamed message file
        else if (fd == "1" || fd == "2") EXPECT_EQ(target, in.path("data/.mail.log"));
        else EXPECT_EQ(target, script);  // the shell reading its script
        ++seen;
    }
    EXPECT_GE(seen, 3) << fds;
}

// A mail program runs on after the page, in a session of its own: the run's
// marker reaches it (as MAIL_TEST_RUN, a MAIL_ variable the program hands
// on), so that the check that ends the test run finds one that is left.
TEST(MailTest, TheMailProgramCarriesTheRunsMarker) {
    const std::vector<std::string> marker = cgitest::RunMarker();
    if (marker.empty()) GTEST_SKIP() << "not run by ctest (no INKLY_TEST_RUN)";
    Install in;
    in.configured_board("Guest1", kMailBoard);
    Env env = Server();
    env["INKLY_SENDMAIL"] =
        MailScript(in, "env-mail", "env > \"$MAIL_STANDIN_DIR/env\"\ncat > \"$MAIL_STANDIN_DIR/1.eml\"\n");
    CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(in.mails().size(), 1u);
    const std::string recorded = "\n" + in.read("mail/env").value_or("");
    EXPECT_NE(recorded.find("\n" + marker.at(1) + "\n"), std::string::npos) << recorded;
}

TEST(MailTest, SenderFromTheInstallation) {
    struct Case {
        const char* mail_from;  // none: unset
        std::string from, reply_to;
    };
    const std::vector<Case> cases = {
        {nullptr, "admin@example.com", "admin@example.com"},
        {"", "admin@example.com", "admin@example.com"},
        {"guestbook@site.example", "guestbook@site.example", "admin@example.com"},
        // not an address: the owner's, as without the setting
        {"Eve <eve@x.example>", "admin@example.com", "admin@example.com"},
        {"a@b.example\r\nBcc: c@d.example", "admin@example.com", "admin@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mail_from ? c.mail_from : "(unset)");
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Server();
        if (c.mail_from) env["INKLY_MAIL_FROM"] = c.mail_from;
        const std::string mail = OneMail(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
        const std::string head = "From: Guestbook-Manager <" + c.from + ">\nReply-To: Guestbook-Manager <" +
                                 c.reply_to + ">\nX-Mailer: ";
        EXPECT_EQ(mail.substr(0, head.size()), head);
        EXPECT_EQ(mail.substr(mail.find("\nTo: ")), Message("@@ Name      : Ann\n", "hi").substr(
                                                        Message("@@ Name      : Ann\n", "hi").find("\nTo: ")));
    }
}

}  // namespace
