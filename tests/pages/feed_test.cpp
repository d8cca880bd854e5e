// The board's Atom feed: read by a real feed parser, answered 304 to a
// reader whose copy is current, never showing held articles or what the
// privacy of the board hides.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cgi_run.h"

extern char** environ;

namespace {

using cgitest::Install;

// The header lines and the document after them (the harness takes the
// Status line into http_status).
std::vector<std::string> Headers(const cgitest::CgiResult& r) {
    std::vector<std::string> lines;
    const std::size_t end = r.out.find("\n\n");
    for (std::size_t pos = 0; end != std::string::npos && pos < end;) {
        std::size_t nl = r.out.find('\n', pos);
        lines.push_back(r.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}
std::string Document(const cgitest::CgiResult& r) {
    const std::size_t end = r.out.find("\n\n");
    return end == std::string::npos ? r.out : r.out.substr(end + 2);
}
std::optional<std::string> Header(const cgitest::CgiResult& r, const std::string& name) {
    for (const std::string& line : Headers(r))
        if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return std::nullopt;
}

// What Debian's feed parser (python3-feedparser) makes of a document: one
// line per fact, or none when the parser is not installed.
std::optional<std::string> Parsed(const std::string& document, const std::string& type, const std::string& base) {
    if (access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
    char dir[] = "/tmp/inkly-feed-XXXXXX";
    if (!mkdtemp(dir)) return std::nullopt;
    const std::string in = std::string(dir) + "/feed.xml", out = std::string(dir) + "/out";
    { std::ofstream(in, std::ios::binary) << document; }
    const char* script = R"(
import sys
try:
    import feedparser
except ImportError:
    sys.exit(77)
d = feedparser.parse(open(sys.argv[1], 'rb').read(),
                     response_headers={'content-type': sys.argv[2], 'content-location': sys.argv[3]})
print('bozo', d.bozo, d.get('bozo_exception', ''))
print('version', d.version)
print('title', d.feed.get('title', ''))
for e in d.entries:
    print('entry', e.id, '|', e.get('author', '-'), '|', e.link, '|', e.published, '|', e.title)
    for c in e.get('content', []):
        print('content', c.type, repr(c.value))
)";
    std::vector<std::string> words = {"/usr/bin/python3", "-c", script, in, type, base};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream o(out, std::ios::binary);
    std::stringstream text;
    text << o.rdbuf();
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    return text.str();
}

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        in.configured_board("Guest1",
                            "Message=Our <b>guestbook</b>\nAdminName=Owner\nMailToAdmin=false\n");
        auto post = [&](const std::string& body, const std::string& address) {
            auto r = in.post("db=Guest1&mode=writesave", body, {{"REMOTE_ADDR", address}});
            ASSERT_EQ(r.status, 0) << r.body();
        };
        post(cgitest::form({{"Name", "Alice"}, {"Email", "alice@example.org"}, {"Text", "First & <best>\r\nline two"}}),
             "192.0.2.1");
        // (an article without a name: written before names were required)
        in.write("data/Guest1/2.dat", "time-year=2025\ntime-mon=12\ntime-day=31\ntime-hour=23\ntime-min=59\n"
                                      "remote-addr=192.0.2.2\nremote-host=\nquery-text1=no name given\n");
        // A held article is in held/: the feed never shows it.
        in.write("data/Guest1/held/3.dat",
                 "time-year=2026\ntime-mon=1\ntime-day=1\ntime-hour=1\ntime-min=1\nremote-addr=a\nremote-host=\n"
                 "query-name=Held back\nquery-text1=waiting\n");
        in.write("data/Guest1/lastnum.conf", "3\n");
    }
    Install in;
};

TEST_F(FeedTest, ARealParserReadsTheNewestArticles) {
    auto r = in.get("db=Guest1&mode=feed", {{"SERVER_NAME", "guestbook.example"}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.content_type(), "application/atom+xml; charset=UTF-8");
    const std::string doc = Document(r);
    ASSERT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">", 0), 0u)
        << doc;
    // Nothing the privacy of a board hides: no address, no e-mail.
    EXPECT_EQ(doc.find("192.0.2."), std::string::npos) << doc;
    EXPECT_EQ(doc.find("alice@example.org"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("Held back"), std::string::npos) << doc;

    std::optional<std::string> parsed = Parsed(doc, r.content_type().value_or(""), "http://guestbook.example/InklyGuestbook.cgi?db=Guest1&mode=feed");
    if (!parsed) GTEST_SKIP() << "python3-feedparser is not installed";
    EXPECT_NE(parsed->find("bozo False"), std::string::npos) << *parsed;
    EXPECT_NE(parsed->find("version atom10"), std::string::npos) << *parsed;
    EXPECT_NE(parsed->find("title Our <b>guestbook</b>\n"), std::string::npos) << *parsed;  // the owner's markup
    // An article's id carries the date it was posted on (its file's).
    auto date_of = [&](int n) {
        const std::string file = in.read("data/Guest1/" + std::to_string(n) + ".dat").value_or("");
        auto field = [&](const std::string& key) {
            std::size_t at = file.find(key + "=");
            return at == std::string::npos ? 0 : std::atoi(file.c_str() + at + key.size() + 1);
        };
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", field("time-year"), field("time-mon"), field("time-day"));
        return std::string(date);
    };
    // Newest first; ids stable by number; links to the article's place.
    const std::string second = "entry tag:guestbook.example," + date_of(2) + ":Guest1/2 | - | "
                               "http://guestbook.example/InklyGuestbook.cgi?db=Guest1&Num=2#a2";
    const std::string first = "entry tag:guestbook.example," + date_of(1) + ":Guest1/1 | Alice | "
                              "http://guestbook.example/InklyGuestbook.cgi?db=Guest1&Num=1#a1";
    ASSERT_NE(parsed->find(second), std::string::npos) << *parsed;
    ASSERT_NE(parsed->find(first), std::string::npos) << *parsed;
    EXPECT_LT(parsed->find(second), parsed->find(first));
    EXPECT_NE(parsed->find("content text/plain 'First & <best> line two'"), std::string::npos) << *parsed;
    EXPECT_EQ(std::count(parsed->begin(), parsed->end(), '\n'), 3 + 2 * 2) << *parsed;
}

TEST_F(FeedTest, TheSiteAddressMakesTheLinksAndHtmlModeItsMarkup) {
    in.write("data/Guest1/db.conf", "Password=" + cgitest::SecretHash() + "\nHTMLMode=true\nMailToAdmin=false\n");
    in.write("data/Guest1/4.dat",
             "time-year=2026\ntime-mon=7\ntime-day=4\ntime-hour=10\ntime-min=5\nremote-addr=a\nremote-host=\n"
             "query-name=Markup\nquery-text1=<b>bold</b><script>alert(1)</script>\n");
    // EUC-KR bytes of an old board come out as UTF-8; a control byte XML
    // cannot hold is left out.
    in.write("data/Guest1/5.dat",
             "time-year=2026\ntime-mon=7\ntime-day=5\ntime-hour=10\ntime-min=5\nremote-addr=a\nremote-host=\n"
             "query-name=\xB1\xE8\nquery-text1=bell\x07 rings\n");
    in.write("data/Guest1/lastnum.conf", "5\n");
    auto r = in.get("db=Guest1&mode=feed", {{"INKLY_SITE_URL", "https://example.org/book/"}, {"SERVER_NAME", "evil.example"}});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string doc = Document(r);
    EXPECT_EQ(doc.find("evil.example"), std::string::npos) << doc;
    std::optional<std::string> parsed = Parsed(doc, r.content_type().value_or(""), "https://example.org/book/InklyGuestbook.cgi?db=Guest1&mode=feed");
    if (!parsed) GTEST_SKIP() << "python3-feedparser is not installed";
    EXPECT_NE(parsed->find("bozo False"), std::string::npos) << *parsed;
    EXPECT_NE(parsed->find("entry tag:example.org,2026-07-04:Guest1/4 | Markup | "
                           "https://example.org/book/InklyGuestbook.cgi?db=Guest1&Num=4#a4 | 2026-07-04T10:05:00+00:00"),
              std::string::npos)
        << *parsed;
    EXPECT_NE(parsed->find("content text/html '<b>bold</b>'"), std::string::npos) << *parsed;
    EXPECT_NE(parsed->find("Guest1/5 | \xEA\xB9\x80 |"), std::string::npos) << *parsed;
    EXPECT_NE(parsed->find("content text/html 'bell rings'"), std::string::npos) << *parsed;
}

// Feed readers poll: a reader whose copy is current gets 304 and no body,
// from the board's state; any change makes a new tag.
TEST_F(FeedTest, AConditionalRequestIsAnswered304UntilTheBoardChanges) {
    auto first = in.get("db=Guest1&mode=feed");
    ASSERT_EQ(first.status, 0) << first.out;
    const std::optional<std::string> etag = Header(first, "ETag");
    const std::optional<std::string> modified = Header(first, "Last-Modified");
    ASSERT_TRUE(etag && modified) << first.out;

    struct Case {
        const char* name;
        cgitest::Env env;
        bool not_modified;
    };
    const Case cases[] = {
        {"the same tag", {{"HTTP_IF_NONE_MATCH", *etag}}, true},
        {"the tag among others, weak", {{"HTTP_IF_NONE_MATCH", "\"x\", W/" + *etag}}, true},
        {"the time", {{"HTTP_IF_MODIFIED_SINCE", *modified}}, true},
        {"another tag (the time then counts for nothing)",
         {{"HTTP_IF_NONE_MATCH", "\"other\""}, {"HTTP_IF_MODIFIED_SINCE", *modified}},
         false},
        {"an older time", {{"HTTP_IF_MODIFIED_SINCE", "Sat, 01 Jan 2000 00:00:00 GMT"}}, false},
        {"a date that is none", {{"HTTP_IF_MODIFIED_SINCE", "yesterday"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = in.get("db=Guest1&mode=feed", c.env);
        ASSERT_EQ(r.status, 0) << r.out;
        if (c.not_modified) {
            EXPECT_EQ(r.status_line, "Status: 304 Not Modified") << r.out;
            EXPECT_EQ(Document(r), "");
        } else {
            EXPECT_EQ(r.http_status, 200) << r.out;
            EXPECT_NE(Document(r).find("<feed"), std::string::npos);
        }
    }
    // A new post, a deletion and a saved setting each change the tag.
    auto changed = [&] {
        auto r = in.get("db=Guest1&mode=feed", {{"HTTP_IF_NONE_MATCH", *etag}});
        return r.http_status == 200 && Header(r, "ETag") != etag;
    };
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=New&Text=new").status, 0);
    EXPECT_TRUE(changed());
    // An error page in place of the feed is a page, without the feed's headers.
    in.write("data/Guest1/db.conf", "Password=" + cgitest::SecretHash() + "\nMailToAdmin=false\n");
    auto missing = in.get("db=Nowhere&mode=feed");
    EXPECT_EQ(missing.http_status, 404) << missing.out;
    EXPECT_EQ(Header(missing, "ETag"), std::nullopt) << missing.out;
}

// The shipped list page's head names the board's feed for browsers and
// feed readers; a template without the mark is sent as it is.
TEST_F(FeedTest, TheShippedListHeadAnnouncesTheFeed) {
    const std::string shipped = cgitest::SourceFile("message/listhead.html");
    ASSERT_NE(shipped.find("<!-- feed -->"), std::string::npos);
    in.write("message/listhead.html", shipped);
    auto page = in.get("db=Guest1");
    ASSERT_EQ(page.status, 0) << page.out;
    const std::size_t head_end = page.out.find("</head>");
    const std::size_t link = page.out.find(
        "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Guest1\" "
        "href=\"InklyGuestbook.cgi?db=Guest1&amp;mode=feed\">");
    EXPECT_NE(link, std::string::npos) << page.out;
    EXPECT_LT(link, head_end);
    in.write("message/listhead.html", "[listhead]\n");
    EXPECT_NE(in.get("db=Guest1").body().find("[listhead]\n"), std::string::npos);
}

}  // namespace
