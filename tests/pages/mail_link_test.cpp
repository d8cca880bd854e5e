// The notice mail's action links (MailLinks=yes with INKLY_SITE_URL): a GET
// only asks, the POST of its button acts; altered, expired, replayed links,
// links of another board and links made before a password change are
// refused and change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;

const char kConf[] = "AdminName=Owner\nAdminEmail=owner@example.com\nMailToAdmin=true\nMailLinks=yes\n";
const char kBadLink[] =
    "This link is not valid: it was altered, has expired, or was made before the password of the board changed.";
const char kUsedLink[] = "This link was used already: its article is gone or was approved.";

Env Site() { return {{"INKLY_SITE_URL", "https://gb.example/cgi-bin/"}, {"REMOTE_ADDR", "192.0.2.44"}}; }

// A post to board `db`; the links of its mail by action.
std::map<std::string, std::string> PostAndLinks(Install& in, const std::string& db, const std::string& text,
                                                const Env& env = Site()) {
    const std::size_t before = in.mails().size();
    CgiResult r = in.post("db=" + db + "&mode=writesave", "Name=Ann&Text=" + text, env);
    EXPECT_EQ(r.status, 0) << r.body();
    const std::vector<std::string> mails = in.mails();
    EXPECT_EQ(mails.size(), before + 1);
    std::map<std::string, std::string> links;
    if (mails.size() != before + 1) return links;
    const std::string& mail = mails.back();
    const std::string base = "https://gb.example/cgi-bin/InklyGuestbook.cgi?";
    for (std::size_t at = mail.find(base); at != std::string::npos; at = mail.find(base, at + 1)) {
        const std::string query = mail.substr(at + base.size(), mail.find('\n', at) - at - base.size());
        const std::size_t action = query.find("&action=");
        if (action == std::string::npos) continue;
        links[query.substr(action + 8, query.find('&', action + 8) - action - 8)] = query;
    }
    return links;
}

// The query's parameters as a form body (the confirmation page's button).
CgiResult Confirm(const Install& in, const std::string& query) { return in.post("", query); }

TEST(MailLinkTest, TheMailCarriesLinksBelowTheArticle) {
    Install in;
    in.configured_board("Guest1", kConf);
    in.configured_board("Held", std::string(kConf));
    in.write("data/Held/guard.conf", "Moderate=on\n");
    const auto listed = PostAndLinks(in, "Guest1", "hello");
    EXPECT_EQ(listed.count("approve"), 0u);
    EXPECT_EQ(listed.count("delete"), 1u);
    EXPECT_EQ(listed.count("block"), 1u);
    const std::string mail = in.mails().back();
    EXPECT_NE(mail.find("---[ End ] ---------------------------------------\n"
                        "-- [ Actions ] -----------------------------------\n"
                        "Delete                        : https://gb.example/cgi-bin/InklyGuestbook.cgi?db=Guest1&"
                        "mode=mail&Num=1&action=delete&token="),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("\nDelete and block this address : https://gb.example/"), std::string::npos);
    // The article's own address, where the list page starts with it.
    EXPECT_NE(mail.find("\nRead it                       : https://gb.example/cgi-bin/InklyGuestbook.cgi?db=Guest1&"
                        "Num=1#a1\n"),
              std::string::npos)
        << mail;
    const auto held = PostAndLinks(in, "Held", "waiting");
    EXPECT_EQ(held.size(), 3u);
    // No site address, or a board without the setting: no links (the mail
    // says why in its own line, as before).
    PostAndLinks(in, "Guest1", "again", {{"REMOTE_ADDR", "192.0.2.44"}});
    EXPECT_EQ(in.mails().back().find("[ Actions ]"), std::string::npos);
    in.configured_board("Plain", "AdminName=Owner\nAdminEmail=owner@example.com\nMailToAdmin=true\n");
    PostAndLinks(in, "Plain", "plain");
    EXPECT_EQ(in.mails().back().find("[ Actions ]"), std::string::npos);
}

TEST(MailLinkTest, AGetAsksAndOnlyThePostActs) {
    Install in;
    in.configured_board("Guest1", kConf);
    in.write("data/Guest1/guard.conf", "Moderate=on\n");
    const auto links = PostAndLinks(in, "Guest1", "held+one");
    ASSERT_EQ(links.size(), 3u);
    // A scanner that follows every link changes nothing.
    for (const auto& [action, query] : links) {
        SCOPED_TRACE(action);
        CgiResult ask = in.get(query);
        EXPECT_EQ(ask.status, 0) << ask.body();
        EXPECT_NE(ask.page().find("held one"), std::string::npos);
        EXPECT_NE(ask.page().find("<input type='hidden' name='token' value='"), std::string::npos);
        EXPECT_TRUE(in.exists("data/Guest1/held/1.dat"));
    }
    EXPECT_NE(in.get(links.at("approve")).page().find("<b>Approve this article?</b>"), std::string::npos);
    CgiResult approved = Confirm(in, links.at("approve"));
    EXPECT_EQ(approved.status, 0) << approved.body();
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    EXPECT_NE(approved.page().find("<b>Article 1 was approved.</b>"), std::string::npos);
    // Replayed: used up.
    for (bool post : {false, true}) {
        CgiResult again = post ? Confirm(in, links.at("approve")) : in.get(links.at("approve"));
        EXPECT_EQ(again.http_status, 404);
        EXPECT_EQ(again.error(), std::optional<std::string>(kUsedLink));
    }
    // Delete and block: the article goes and its address is blocked.
    CgiResult blocked = Confirm(in, links.at("block"));
    EXPECT_EQ(blocked.status, 0) << blocked.body();
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    EXPECT_EQ(in.read("data/Guest1/blocklist.txt"), std::optional<std::string>("addr:192.0.2.44\n"));
    EXPECT_NE(blocked.page().find("<b>Article 1 was deleted and its address blocked.</b>"), std::string::npos);
    EXPECT_EQ(Confirm(in, links.at("delete")).error(), std::optional<std::string>(kUsedLink));
}

TEST(MailLinkTest, BadLinksChangeNothing) {
    Install in;
    in.configured_board("Guest1", kConf);
    in.configured_board("Other", kConf);
    in.write("data/Guest1/blocklist.txt", "spam\n");
    const auto links = PostAndLinks(in, "Guest1", "first");
    const auto other = PostAndLinks(in, "Other", "elsewhere");
    const std::string del = links.at("delete");
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::string token = del.substr(del.find("&token=") + 7);
    std::string flipped = token;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    std::string later = token;
    later[0] = later[0] == '9' ? '8' : '9';
    const struct {
        const char* label;
        std::string query;
    } cases[] = {
        {"mac altered", replace(del, token, flipped)},
        {"expiry altered", replace(del, token, later)},
        {"article altered", replace(del, "&Num=1&", "&Num=2&")},
        {"action altered", replace(del, "&action=delete&", "&action=block&")},
        {"board altered", replace(del, "db=Guest1&", "db=Other&")},
        {"another board's link", replace(other.at("delete"), "db=Other&", "db=Guest1&")},
        {"unknown action", replace(del, "&action=delete&", "&action=erase&")},
        {"no token", del.substr(0, del.find("&token="))},
        {"a token of another kind", replace(del, token, "1." + std::string(64, 'a'))},
    };
    const std::optional<std::string> list = in.read("data/Guest1/blocklist.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool post : {false, true}) {
            CgiResult r = post ? Confirm(in, c.query) : in.get(c.query);
            EXPECT_EQ(r.http_status, 403) << r.body();
            EXPECT_EQ(r.error(), std::optional<std::string>(kBadLink));
            EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
            EXPECT_TRUE(in.exists("data/Other/1.dat"));
            EXPECT_EQ(in.read("data/Guest1/blocklist.txt"), list);
        }
    }
    // Expired: a lifetime of one second, then two seconds later.
    Env brief = Site();
    brief["INKLY_MAIL_LINK_LIFETIME"] = "1";
    const auto short_lived = PostAndLinks(in, "Guest1", "second", brief);
    EXPECT_EQ(in.get(short_lived.at("delete")).http_status, 200);
    sleep(3);
    EXPECT_EQ(Confirm(in, short_lived.at("delete")).error(), std::optional<std::string>(kBadLink));
    EXPECT_TRUE(in.exists("data/Guest1/2.dat"));
    // After a password change, or with the secret deleted: void.
    const std::string conf = *in.read("data/Guest1/db.conf");
    in.write("data/Guest1/db.conf", "Password=Vwxxxxxxxxxxx\n" + std::string(kConf));
    EXPECT_EQ(Confirm(in, del).error(), std::optional<std::string>(kBadLink));
    in.write("data/Guest1/db.conf", conf);
    EXPECT_EQ(in.get(del).http_status, 200);
    in.remove("data/.admin-secret");
    EXPECT_EQ(Confirm(in, del).error(), std::optional<std::string>(kBadLink));
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
}

}  // namespace
