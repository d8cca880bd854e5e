// The owner's sign-in (SignIn=yes): the cookie a right password starts, the
// pages it opens, the changes it never makes without the page's token, the
// attacks on it, the confirmation before a deletion, several held articles
// at once, the line that says what was done, and the sign-out.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;

const char kBoardConf[] = "AdminName=Owner\nAdminEmail=owner@example.com\nSignIn=yes\n";
const char kPrompt[] = "<input type='submit' value='Check out'>";
const char kSignOut[] = "<input type='hidden' name='mode' value='signout'>\n  <input type='submit' value='Sign out'>";

using cgitest::AdminToken;
using cgitest::CookieOf;
using cgitest::SetCookieOf;
using cgitest::SignIn;
using cgitest::WithCookie;

// Board `db` (password "secret") holding articles 1..5.
void Fill(Install& in, const std::string& db = "Guest1", const std::string& conf = kBoardConf) {
    cgitest::FilledBoard(in, db, conf, 5);
}

// A sign-in cookie of board `db` as the program would make it for `hash`
// with `expiry`, with the installation's secret.
std::string CookieAt(const Install& in, const std::string& db, const std::string& hash, long expiry) {
    std::string key = in.read("data/.admin-secret").value_or("");
    EXPECT_EQ(key.size(), crypto_auth_KEYBYTES);
    std::string message = "session:" + db + ":" + in.read("data/.sessions/" + db).value_or("0");
    message += '\0';
    message += hash;
    message += '\0';
    message += std::to_string(expiry);
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<const unsigned char*>(key.data()));
    char hex[crypto_auth_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return "inkly_" + db + "=" + std::to_string(expiry) + "." + hex;
}

TEST(SessionTest, ARightPasswordStartsASignInThatOpensThePagesBehindIt) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in);
    CgiResult first = in.post("", "db=Guest1&mode=admin&password=secret");
    EXPECT_EQ(SetCookieOf(first).substr(SetCookieOf(first).find(';')),
              "; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");
    EXPECT_NE(first.page().find(kSignOut), std::string::npos);
    const std::string cookie = CookieOf(first);
    ASSERT_EQ(cookie.rfind("inkly_Guest1=", 0), 0u) << cookie;
    // Each page behind the gate opens by the cookie alone, renews it and
    // shows "Sign out"; its forms carry the page's token.
    for (const char* query : {"db=Guest1&mode=admin", "db=Guest1&mode=guard", "db=Guest1&mode=held"}) {
        SCOPED_TRACE(query);
        CgiResult r = in.get(query, WithCookie(cookie));
        EXPECT_EQ(r.status, 0) << r.body();
        EXPECT_EQ(r.page().find(kPrompt), std::string::npos);
        EXPECT_NE(r.page().find(kSignOut), std::string::npos);
        EXPECT_FALSE(AdminToken(r.page()).empty());
        EXPECT_EQ(SetCookieOf(r).substr(0, 13), "inkly_Guest1=");
    }
    // The list page of a visitor and of the owner alike: no cookie set.
    EXPECT_EQ(SetCookieOf(in.get("db=Guest1", WithCookie(cookie))), "");
    // Secure by HTTPS, and the path of the script.
    CgiResult https = in.post("", "db=Guest1&mode=admin&password=secret",
                              {{"HTTPS", "on"}, {"SCRIPT_NAME", "/gb/InklyGuestbook.cgi"}});
    EXPECT_NE(SetCookieOf(https).find("; Path=/gb/InklyGuestbook.cgi; Max-Age=3600; HttpOnly; SameSite=Strict; Secure"),
              std::string::npos)
        << SetCookieOf(https);
    CgiResult odd = in.post("", "db=Guest1&mode=admin&password=secret", {{"SCRIPT_NAME", "/a;Domain=x/gb.cgi"}});
    EXPECT_NE(SetCookieOf(odd).find("; Path=/; "), std::string::npos) << SetCookieOf(odd);
    // INKLY_SESSION_LIFETIME sets the cookie's life.
    CgiResult shorter = in.post("", "db=Guest1&mode=admin&password=secret", {{"INKLY_SESSION_LIFETIME", "600"}});
    EXPECT_NE(SetCookieOf(shorter).find("; Max-Age=600;"), std::string::npos);
}

TEST(SessionTest, ABoardWithoutSignInKeepsItsPages) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in, "Guest1", "AdminName=Owner\nAdminEmail=owner@example.com\n");
    Fill(in, "Other", kBoardConf);
    const std::string cookie = SignIn(in, "Other");
    CgiResult admin = in.post("", "db=Guest1&mode=admin&password=secret");
    EXPECT_EQ(SetCookieOf(admin), "");
    EXPECT_EQ(admin.page().find("Sign out"), std::string::npos);
    // A cookie of the board's own name, made as a sign-in would make it,
    // opens nothing on a board that has none.
    in.write("data/Guest1/db.conf", *in.read("data/Guest1/db.conf") + "SignIn=no\n");
    const std::string hash = *in.read("data/Guest1/db.conf");
    const std::string stored = hash.substr(9, hash.find('\n') - 9);
    CgiResult r = in.get("db=Guest1&mode=admin", WithCookie(CookieAt(in, "Guest1", stored, std::time(nullptr) + 600)));
    EXPECT_NE(r.page().find(kPrompt), std::string::npos);
    EXPECT_EQ(SetCookieOf(r), "");
}

// Each cookie that is not a sign-in of this board for its password opens no
// page (the prompt), and no cookie ever changes anything without the token.
TEST(SessionTest, AttacksOnTheCookieChangeNothing) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in);
    Fill(in, "Other");
    const std::string good = SignIn(in);
    const std::string conf = *in.read("data/Guest1/db.conf");
    const std::string hash = conf.substr(9, conf.find('\n') - 9);
    const long now = std::time(nullptr);
    std::string altered = good;
    altered.back() = altered.back() == '0' ? '1' : '0';
    std::string later = good;
    later[13] = later[13] == '9' ? '8' : '9';  // the expiry's first digit
    const struct {
        const char* label;
        std::string cookie;
    } refused[] = {
        {"forged", "inkly_Guest1=" + std::to_string(now + 600) + "." + std::string(64, 'a')},
        {"mac altered", altered},
        {"expiry altered", later},
        {"expired", CookieAt(in, "Guest1", hash, now - 1)},
        {"made for another password", CookieAt(in, "Guest1", "xx" + hash.substr(2), now + 600)},
        {"of another board", "inkly_Guest1=" + SignIn(in, "Other").substr(12)},
        {"an admin token as the cookie", "inkly_Guest1=" + AdminToken(in.get("db=Guest1&mode=admin", WithCookie(good)).page())},
        {"empty", "inkly_Guest1="},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        CgiResult r = in.get("db=Guest1&mode=admin", WithCookie(c.cookie));
        EXPECT_NE(r.page().find(kPrompt), std::string::npos) << r.body();
        EXPECT_EQ(SetCookieOf(r), "");
        CgiResult del = in.get("db=Guest1&mode=delete&Num=2", WithCookie(c.cookie));
        EXPECT_NE(del.page().find(kPrompt), std::string::npos);
        EXPECT_TRUE(in.exists("data/Guest1/2.dat"));
    }
    // A good cookie with requests that change but carry no token (a link,
    // another site's form): the prompt, nothing changed.
    in.write("data/Guest1/held/7.dat", cgitest::SampleArticle(7));
    const struct {
        const char* label;
        std::function<CgiResult()> send;
        const char* shows = kPrompt;  // the prompt, or the deletion's question
    } changes[] = {
        {"settings saved", [&] {
             return in.post("", "db=Guest1&mode=adminsave&cAdminName=Evil&cAdminEmail=evil@example.com", WithCookie(good));
         }},
        {"deletion posted", [&] { return in.post("", "db=Guest1&mode=delete&Num=2", WithCookie(good)); },
         "<b>Delete this article?</b>"},
        {"held approved", [&] { return in.post("", "db=Guest1&mode=held&Num=7&action=approve", WithCookie(good)); }},
        {"held chosen", [&] { return in.post("", "db=Guest1&mode=held&pick=7&action=approve-chosen", WithCookie(good)); }},
        {"guard saved", [&] { return in.post("", "db=Guest1&mode=guard&save=1&gModerate=on", WithCookie(good)); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.label);
        CgiResult r = c.send();
        EXPECT_NE(r.page().find(c.shows), std::string::npos) << r.body();
        EXPECT_EQ(in.read("data/Guest1/db.conf"), conf);
        EXPECT_TRUE(in.exists("data/Guest1/2.dat"));
        EXPECT_TRUE(in.exists("data/Guest1/held/7.dat"));
        EXPECT_FALSE(in.exists("data/Guest1/guard.conf"));
    }
    // A new password, `inkly passwd`'s line, or a deleted secret end it.
    in.write("data/Guest1/db.conf", "Password=" + cgitest::SecretHash().substr(0, 2) + "x" +
                                        cgitest::SecretHash().substr(3) + "\n" + kBoardConf);
    EXPECT_NE(in.get("db=Guest1&mode=admin", WithCookie(good)).page().find(kPrompt), std::string::npos);
    in.write("data/Guest1/db.conf", conf);
    EXPECT_EQ(in.get("db=Guest1&mode=admin", WithCookie(good)).page().find(kPrompt), std::string::npos);
    in.remove("data/.admin-secret");
    EXPECT_NE(in.get("db=Guest1&mode=admin", WithCookie(good)).page().find(kPrompt), std::string::npos);
}

TEST(SessionTest, ADeletionAsksFirstAndSaysWhatWasDone) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in);
    const std::string cookie = SignIn(in);
    CgiResult ask = in.get("db=Guest1&mode=delete&Num=3", WithCookie(cookie));
    EXPECT_EQ(ask.status, 0) << ask.body();
    EXPECT_NE(ask.page().find("<b>Delete this article?</b>"), std::string::npos) << ask.page();
    EXPECT_NE(ask.page().find("hello 3"), std::string::npos);
    EXPECT_NE(ask.page().find(kSignOut), std::string::npos);
    EXPECT_EQ(ask.page().find(kPrompt), std::string::npos);
    EXPECT_TRUE(in.exists("data/Guest1/3.dat")) << "a GET changes nothing";
    const std::string token = AdminToken(ask.page());
    ASSERT_FALSE(token.empty());
    CgiResult done = in.post("", "db=Guest1&mode=delete&Num=3&password=" + token, WithCookie(cookie));
    EXPECT_EQ(done.status, 0) << done.body();
    EXPECT_FALSE(in.exists("data/Guest1/3.dat"));
    EXPECT_NE(done.page().find("<center role=status><font size=2 face='arial'><b>Article 3 was deleted.</b>"),
              std::string::npos)
        << done.page();
    CgiResult again = in.post("", "db=Guest1&mode=delete&Num=3&password=" + token, WithCookie(cookie));
    EXPECT_NE(again.page().find("<b>There was no article number 3.</b>"), std::string::npos);
    EXPECT_EQ(in.get("db=Guest1&mode=delete&Num=3", WithCookie(cookie)).http_status, 404);
    // The password signs in as well; on a board without sign-ins it deletes
    // as always, with no line.
    CgiResult typed = in.post("", "db=Guest1&mode=delete&Num=4&password=secret");
    EXPECT_FALSE(in.exists("data/Guest1/4.dat"));
    EXPECT_NE(typed.page().find("<b>Article 4 was deleted.</b>"), std::string::npos);
    EXPECT_EQ(CookieOf(typed).rfind("inkly_Guest1=", 0), 0u);
    Fill(in, "Plain", "AdminName=Owner\nAdminEmail=owner@example.com\n");
    CgiResult plain = in.post("", "db=Plain&mode=delete&Num=4&password=secret");
    EXPECT_FALSE(in.exists("data/Plain/4.dat"));
    EXPECT_EQ(plain.page().find("role=status"), std::string::npos);
    EXPECT_EQ(SetCookieOf(plain), "");
    // A save from the form the cookie opened says so.
    CgiResult form = in.get("db=Guest1&mode=admin", WithCookie(cookie));
    CgiResult saved = in.post("", "db=Guest1&mode=adminsave&cAdminName=Owner&cAdminEmail=owner@example.com&password=" +
                                      AdminToken(form.page()),
                              WithCookie(cookie));
    EXPECT_EQ(saved.status, 0) << saved.body();
    EXPECT_NE(saved.page().find("<b>The settings were saved.</b>"), std::string::npos);
}

// A signed-in owner's save refused for a value shows the form again with
// the values as entered and the reason above it; nothing is saved.  Without
// a sign-in the refusal keeps its error page.
TEST(SessionTest, ARefusedSaveShowsTheFormAgain) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in);
    Fill(in, "Plain", "AdminName=Owner\nAdminEmail=owner@example.com\n");
    const std::string plain_conf = *in.read("data/Plain/db.conf");
    const std::string cookie = SignIn(in);
    const std::string conf = *in.read("data/Guest1/db.conf");
    const struct {
        const char* label;
        std::string fields;
        const char* reason;
    } cases[] = {
        {"passwords differ", "&cPassword=one&cPassword2=two&cAdminEmail=owner@example.com",
         "Two passwords must be same."},
        {"bad address", "&cAdminEmail=owner@host", "Administrator&#39;s e-mail address is incorrect."},
        {"no address", "&cAdminEmail=", "The field for the administrator&#39;s e-mail must be specify."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string token = AdminToken(in.get("db=Guest1&mode=admin", WithCookie(cookie)).page());
        const std::string body = "db=Guest1&mode=adminsave&cAdminName=New+Name&cMessage=Edited+%3Ctitle%3E" +
                                 c.fields + "&password=" + token;
        CgiResult r = in.post("", body, WithCookie(cookie));
        EXPECT_EQ(r.http_status, 400);
        EXPECT_FALSE(r.error()) << r.body();
        EXPECT_NE(r.page().find(std::string("<b>") + c.reason + "</b>"), std::string::npos) << r.page();
        EXPECT_NE(r.page().find("value='New Name'"), std::string::npos);
        EXPECT_NE(r.page().find("value='Edited &lt;title&gt;'"), std::string::npos);
        EXPECT_EQ(r.page().find("value='one'"), std::string::npos) << "no password is written back";
        EXPECT_FALSE(AdminToken(r.page()).empty());
        EXPECT_EQ(in.read("data/Guest1/db.conf"), conf);
        // (the password alone signs in on this board; one without sign-ins
        // keeps the error page)
        std::string other = body.substr(0, body.find("&password=")) + "&password=secret";
        other.replace(0, 9, "db=Plain");
        CgiResult plain = in.post("", other);
        EXPECT_EQ(plain.status, 1);
        EXPECT_TRUE(plain.error());
        EXPECT_EQ(in.read("data/Plain/db.conf"), std::optional<std::string>(plain_conf));
    }
}

TEST(SessionTest, TheHeldPageTakesSeveralArticlesAtOnce) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in);
    for (int n = 6; n <= 8; ++n) in.write("data/Guest1/held/" + std::to_string(n) + ".dat", cgitest::SampleArticle(n));
    in.write("data/Guest1/lastnum.conf", "8\n");
    const std::string cookie = SignIn(in);
    CgiResult page = in.get("db=Guest1&mode=held", WithCookie(cookie));
    EXPECT_NE(page.page().find("<input type='checkbox' name='pick' value='7' form='chosen'> Choose</label>"),
              std::string::npos)
        << page.page();
    const std::string token = AdminToken(page.page());
    const std::string base = "db=Guest1&mode=held&password=" + token;
    // A choice naming an article that is not held changes nothing.
    for (const char* picks : {"&pick=6&pick=3", "&pick=6&pick=x", ""}) {
        SCOPED_TRACE(picks);
        CgiResult r = in.post("", base + picks + "&action=approve-chosen", WithCookie(cookie));
        EXPECT_TRUE(r.error()) << r.page();
        EXPECT_TRUE(in.exists("data/Guest1/held/6.dat"));
    }
    CgiResult approved = in.post("", base + "&pick=6&pick=8&action=approve-chosen", WithCookie(cookie));
    EXPECT_EQ(approved.status, 0) << approved.body();
    EXPECT_TRUE(in.exists("data/Guest1/6.dat"));
    EXPECT_TRUE(in.exists("data/Guest1/8.dat"));
    EXPECT_NE(approved.page().find("<b>Approved: 6, 8.</b>"), std::string::npos) << approved.page();
    CgiResult rejected = in.post("", base + "&Num=7&action=reject", WithCookie(cookie));
    EXPECT_FALSE(in.exists("data/Guest1/held/7.dat"));
    EXPECT_NE(rejected.page().find("<b>Rejected: 7.</b>"), std::string::npos);
    EXPECT_NE(rejected.page().find("No article waits for approval."), std::string::npos);
}

TEST(SessionTest, SignOutEndsIt) {
    ASSERT_GE(sodium_init(), 0);
    Install in;
    Fill(in);
    const std::string cookie = SignIn(in);
    EXPECT_EQ(in.get("db=Guest1&mode=signout", WithCookie(cookie)).http_status, 405);
    CgiResult out = in.post("", "db=Guest1&mode=signout", WithCookie(cookie));
    EXPECT_EQ(out.status, 0) << out.body();
    EXPECT_EQ(SetCookieOf(out), "inkly_Guest1=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_NE(out.page().find("<b>You are signed out.</b>"), std::string::npos);
    const std::vector<std::string> headers = out.headers();
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Cache-Control: no-store"), headers.end());
    // The cookie is ended, not only dropped by the browser: a copy kept
    // elsewhere opens nothing, and a new sign-in works.
    EXPECT_NE(in.get("db=Guest1&mode=admin", WithCookie(cookie)).page().find(kPrompt), std::string::npos);
    const std::string fresh = SignIn(in);
    EXPECT_EQ(in.get("db=Guest1&mode=admin", WithCookie(fresh)).page().find(kPrompt), std::string::npos);
}

}  // namespace
