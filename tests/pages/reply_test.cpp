// The owner's reply (a signed-in owner on a board with SignIn=yes): the
// "Reply" under each article, the form, the save, the edit and the removal
// with the page's token, the block every visitor sees under the article, and
// each request that must change nothing.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <ctime>
#include <functional>
#include <string>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;

const char kBoardConf[] = "AdminName=Owner <b>\nAdminEmail=owner@example.com\nSignIn=yes\n";
const char kReplyLink[] = "?db=Guest1&mode=reply&Num=2'>Reply</a>";

using cgitest::AdminToken;
using cgitest::CookieOf;
using cgitest::SignIn;
using cgitest::WithCookie;

void Fill(Install& in, const std::string& db, const std::string& conf = kBoardConf) {
    cgitest::FilledBoard(in, db, conf, 3);
}

// The signed-in owner's reply form for article 2, and the page token on it.
std::string FormToken(const Install& in, const std::string& cookie) {
    CgiResult form = in.get("db=Guest1&mode=reply&Num=2", WithCookie(cookie));
    EXPECT_EQ(form.http_status, 200) << form.body();
    return AdminToken(form.page());
}

CgiResult Save(const Install& in, const std::string& cookie, const std::string& token, const std::string& text,
               int num = 2) {
    return in.post("", "db=Guest1&mode=reply&Num=" + std::to_string(num) + "&password=" + token +
                           "&reply=" + cgitest::urlencode(text),
                   WithCookie(cookie));
}

TEST(ReplyTest, TheOwnerRepliesEditsAndRemovesAndEveryVisitorSeesTheReply) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in, "Guest1");
    const std::string before = *in.read("data/Guest1/2.dat");
    const std::string visitor_page = in.get("db=Guest1").page();
    EXPECT_EQ(visitor_page.find("Reply"), std::string::npos);
    const std::string cookie = SignIn(in);
    ASSERT_FALSE(cookie.empty());
    EXPECT_NE(in.get("db=Guest1", WithCookie(cookie)).page().find(kReplyLink), std::string::npos);
    const std::string token = FormToken(in, cookie);
    ASSERT_FALSE(token.empty());

    CgiResult saved = Save(in, cookie, token, "Thanks!\r\nsee you");
    EXPECT_NE(saved.page().find("The reply to article 2 was saved."), std::string::npos) << saved.body();
    const std::string stored = *in.read("data/Guest1/2.dat");
    // The article's own lines stay; the reply's stand before the comment.
    EXPECT_EQ(stored.rfind("time-year=2024\n", 0), 0u);
    EXPECT_NE(stored.find("reply-text1=Thanks!\nreply-text2=see you\nreply-time-year="), std::string::npos) << stored;
    EXPECT_NE(stored.find("\nquery-text1=hello 2\n"), std::string::npos);
    // A visitor's list page: the reply's block, signed with the owner's name (escaped).
    const std::string page = in.get("db=Guest1").page();
    EXPECT_NE(page.find("<tr class='reply'>"), std::string::npos) << page;
    EXPECT_NE(page.find("Owner &lt;b&gt; - "), std::string::npos);
    EXPECT_NE(page.find("Thanks!<br>see you</font></td></tr>"), std::string::npos);
    EXPECT_EQ(page.find(kReplyLink), std::string::npos);
    // The form shows the reply to edit and a removal button.
    CgiResult form = in.get("db=Guest1&mode=reply&Num=2", WithCookie(cookie));
    EXPECT_NE(form.page().find(">Thanks!\nsee you</textarea>"), std::string::npos) << form.body();
    EXPECT_NE(form.page().find("name='remove'"), std::string::npos);

    Save(in, cookie, AdminToken(form.page()), "edited");
    const std::string edited = *in.read("data/Guest1/2.dat");
    EXPECT_NE(edited.find("reply-text1=edited\nreply-time-year="), std::string::npos);
    EXPECT_EQ(edited.find("reply-text2"), std::string::npos);

    CgiResult removed = in.post("", "db=Guest1&mode=reply&Num=2&remove=1&password=" + token, WithCookie(cookie));
    EXPECT_NE(removed.page().find("The reply to article 2 was removed."), std::string::npos) << removed.body();
    EXPECT_EQ(*in.read("data/Guest1/2.dat"), before);
    EXPECT_EQ(in.get("db=Guest1").page().find("class='reply'"), std::string::npos);
}

TEST(ReplyTest, HostileReplyTextIsEscapedAsCommentsAreOrPassesTheAllowlist) {
    ASSERT_GE(sodium_init(), 0);
    const std::string hostile = "<script>alert(1)</script><b onclick=x>bold</b>";
    const struct {
        const char* label;
        std::string conf;
        const char* shown;
        const char* never;
    } rows[] = {
        {"text mode", kBoardConf, "&lt;script&gt;alert(1)&lt;/script&gt;&lt;b onclick=x&gt;bold&lt;/b&gt;", "<script>"},
        {"HTML mode", std::string(kBoardConf) + "HTMLMode=true\n", "<b>bold</b>", "<script>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Install in;
        Fill(in, "Guest1", row.conf);
        const std::string cookie = SignIn(in);
        Save(in, cookie, FormToken(in, cookie), hostile);
        const std::string page = in.get("db=Guest1").page();
        EXPECT_NE(page.find(row.shown), std::string::npos) << page;
        EXPECT_EQ(page.find(row.never), std::string::npos);
        // The reply form gives the text back escaped, in either mode.
        const std::string form = in.get("db=Guest1&mode=reply&Num=2", WithCookie(cookie)).page();
        EXPECT_NE(form.find(">&lt;script&gt;alert(1)&lt;/script&gt;&lt;b onclick=x&gt;bold&lt;/b&gt;</textarea>"),
                  std::string::npos)
            << form;
        EXPECT_EQ(form.find("<script>"), std::string::npos);
        if (row.conf != kBoardConf) {
            EXPECT_EQ(page.find("onclick"), std::string::npos);
        }
    }
}

TEST(ReplyTest, BadRequestsGetAnErrorPageAndChangeNothing) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in, "Guest1");
    Fill(in, "Other");
    const std::string cookie = SignIn(in);
    const std::string token = FormToken(in, cookie);
    const std::string other_cookie = SignIn(in, "Other");
    const std::string other_token = AdminToken(in.get("db=Other&mode=reply&Num=2", WithCookie(other_cookie)).page());
    const long now = std::time(nullptr);
    const struct {
        const char* label;
        std::function<CgiResult()> send;
        int status;
    } rows[] = {
        {"no session", [&] { return Save(in, "", token, "x"); }, 403},
        {"forged cookie",
         [&] { return Save(in, "inkly_Guest1=" + std::to_string(now + 600) + "." + std::string(64, 'a'), token, "x"); },
         403},
        {"another board's cookie", [&] { return Save(in, "inkly_Guest1=" + other_cookie.substr(11), token, "x"); }, 403},
        {"no token", [&] { return in.post("", "db=Guest1&mode=reply&Num=2&reply=x", WithCookie(cookie)); }, 200},
        {"another board's token", [&] { return Save(in, cookie, other_token, "x"); }, 403},
        {"altered token", [&] {
             std::string altered = token;
             altered.back() = altered.back() == '0' ? '1' : '0';
             return Save(in, cookie, altered, "x");
         }, 403},
        {"a token by GET", [&] { return in.get("db=Guest1&mode=reply&Num=2&reply=x&password=" + token, WithCookie(cookie)); },
         405},
        {"missing article", [&] { return Save(in, cookie, token, "x", 9); }, 404},
        {"no number", [&] { return Save(in, cookie, token, "x", 0); }, 400},
        {"empty reply", [&] { return Save(in, cookie, token, " \r\n "); }, 400},
        {"too long", [&] { return in.post("", "db=Guest1&mode=reply&Num=2&password=" + token + "&reply=" +
                                                  std::string(200, 'x'),
                                              {{"HTTP_COOKIE", cookie}, {"INKLY_MAX_TEXT", "100"}}); },
         400},
        {"form without session", [&] { return in.get("db=Guest1&mode=reply&Num=2"); }, 403},
        {"on a board without sign-in", [&] {
             std::string conf = *in.read("data/Other/db.conf");
             conf.replace(conf.find("SignIn=yes"), 10, "SignIn=no");
             in.write("data/Other/db.conf", conf);
             return in.get("db=Other&mode=reply&Num=2", WithCookie(other_cookie));
         }, 403},
    };
    const std::string before = *in.read("data/Guest1/2.dat");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        CgiResult r = row.send();
        EXPECT_EQ(r.http_status, row.status) << r.body();
        EXPECT_EQ(*in.read("data/Guest1/2.dat"), before);
        EXPECT_FALSE(in.exists("data/Guest1/9.dat"));
        EXPECT_EQ(*in.read("data/Other/2.dat"), cgitest::SampleArticle(2));
    }
}

}  // namespace
