// The installation's character set (INKLY_CHARSET) on the list page, an error
// page, the signing form, the admin form and the notice mail.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;

const std::string kFontEucKr = "\xB1\xBC\xB8\xB2", kCircleEucKr = "\xA1\xDB";
const std::string kFontUtf8 = "굴림", kCircleUtf8 = "○";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

struct Request {
    const char* label;
    std::string query;
    std::string password;  // posted: the admin form
};

CgiResult Fetch(const Install& in, const Request& r, const std::string& charset) {
    const Env env = {{"INKLY_CHARSET", charset}};
    in.remove("data/Guest1/count.conf");  // the same access count each time
    if (r.password.empty()) return in.get(r.query, env);
    return in.post(r.query, "password=" + r.password, env);
}

// The page with the admin token's value left out: it carries the second it
// was made in, which two requests need not share.
std::string WithoutToken(std::string page) {
    static const std::string kField = "name='password' value='";
    for (std::size_t at = page.find(kField); at != std::string::npos; at = page.find(kField, at + 1)) {
        const std::size_t start = at + kField.size();
        page.erase(start, page.find('\'', start) - start);
    }
    return page;
}

// A configured board with one article (the list page's fixed Korean texts
// stand in its rows).
void OneArticleBoard(Install& in) {
    in.configured_board("Guest1", "Message=Hello\nAdminEmail=a@example.com\nAdminName=A\n");
    in.write("data/Guest1/lastnum.conf", "1\n");
    in.write("data/Guest1/1.dat",
             "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=10.0.0.1\n"
             "remote-host=h.example\nquery-name=Minsu\nquery-text1=hi\n");
}

// Each page under the three settings: the empty one keeps the bytes pages
// always had; a set is declared in the header, and only the fixed Korean
// texts change, to that set's bytes.
TEST(CharsetTest, PagesUnderEachSetting) {
    Install in;
    OneArticleBoard(in);
    const std::vector<Request> requests = {
        {"list page", "db=Guest1", ""},
        {"signing form", "db=Guest1&mode=write", ""},
        {"admin form", "db=Guest1&mode=admin", "secret"},
        {"error page", "db=Nope", ""},
        {"error page repeating the visitor's text", "db=Guest1&mode=%EA%B0%80", ""},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.label);
        const CgiResult plain = Fetch(in, r, "");
        const CgiResult utf8 = Fetch(in, r, "UTF-8");
        const CgiResult euc = Fetch(in, r, "EUC-KR");
        EXPECT_EQ(plain.content_type(), std::optional<std::string>("text/html"));
        EXPECT_EQ(utf8.content_type(), std::optional<std::string>("text/html; charset=UTF-8"));
        EXPECT_EQ(euc.content_type(), std::optional<std::string>("text/html; charset=EUC-KR"));
        // The page with no set declared carries the EUC-KR texts.
        const std::string page = WithoutToken(plain.page());
        EXPECT_EQ(Count(page, kFontUtf8) + Count(page, kCircleUtf8), 0u);
        EXPECT_EQ(WithoutToken(euc.page()), page);
        EXPECT_EQ(WithoutToken(utf8.page()), Replace(Replace(page, kFontEucKr, kFontUtf8), kCircleEucKr, kCircleUtf8));
        EXPECT_EQ(plain.has_timing(), utf8.has_timing());
    }
}

TEST(CharsetTest, WhereTheFixedTextsStand) {
    Install in;
    OneArticleBoard(in);
    const Env env = {{"INKLY_CHARSET", "UTF-8"}};
    const std::string list = in.get("db=Guest1", env).page();
    EXPECT_NE(list.find("<center><font size=3 face='굴림'><b>Hello</b></font></center>"), std::string::npos)
        << cgitest::show(list);
    EXPECT_NE(list.find("<td><font size=2 face='굴림'>Minsu</font></td></tr>"), std::string::npos);
    const std::string form = in.post("db=Guest1&mode=admin", "password=secret", env).page();
    EXPECT_NE(form.find("> English</label> , ○ Korean , ○ Korean2 , ○ Korean3</font></td></tr>\n"), std::string::npos)
        << cgitest::show(form);
    const std::string other = in.get("db=Guest1", {{"INKLY_CHARSET", "ISO-8859-1"}}).page();
    EXPECT_NE(other.find("face='Gulim'"), std::string::npos);
    EXPECT_EQ(other.find(kFontEucKr), std::string::npos);
}

TEST(CharsetTest, NoticeMailDeclaresTheSet) {
    struct Case {
        std::string charset;
        std::string head;      // the template
        std::string expected;  // what follows the Subject line, up to the server section
    };
    const std::string shipped =
        "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\nHi\n";
    const std::vector<Case> cases = {
        {"", shipped, shipped},
        {"", "X-Test: head\n\n", "X-Test: head\n\n"},
        {"UTF-8", shipped, shipped},
        {"EUC-KR", shipped,
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=EUC-KR\nContent-Transfer-Encoding: 8bit\n\nHi\n"},
        {"EUC-KR", "X-Test: head\n\n",
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=EUC-KR\nContent-Transfer-Encoding: "
         "8bit\nX-Test: head\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset + " / " + cgitest::show(c.head));
        Install in;
        in.configured_board("Guest1", "AdminEmail=admin@example.com\nMailToAdmin=true\nWriteName=true\n");
        in.write("message/mailhead.txt", c.head);
        CgiResult r = in.post("db=Guest1&mode=writesave", "Text=hi", {{"INKLY_CHARSET", c.charset}});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> mails = in.mails();
        ASSERT_EQ(mails.size(), 1u);
        const std::string subject = "Subject: [Guestbook] New article inserted.\n";
        const std::string& mail = mails.front();
        std::size_t start = mail.find(subject);
        std::size_t end = mail.find("-- [ Server Information ]");
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        start += subject.size();
        EXPECT_EQ(mail.substr(start, end - start), c.expected);
    }
}

}  // namespace
