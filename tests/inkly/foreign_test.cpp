// inkly import --from: the comments of other comment systems brought over,
// from small files made here that hold each field and oddity.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cgi_run.h"
#include "inkly_tool.h"

namespace {

using cgitest::Install;
using inklytest::Inkly;
using inklytest::Show;
using inklytest::Tool;

// The times of the files are UTC; the board writes local time.
class ForeignImport : public ::testing::Test {
protected:
    void SetUp() override { setenv("TZ", "UTC", 1); }
};

std::map<std::string, std::string> BoardFiles(const Install& in, const std::string& db) {
    std::map<std::string, std::string> files;
    for (const std::string& name : in.list("data/" + db)) files[name] = in.read("data/" + db + "/" + name).value_or("");
    if (in.exists("data/" + db + "/held"))
        for (const std::string& name : in.list("data/" + db + "/held"))
        files["held/" + name] = in.read("data/" + db + "/held/" + name).value_or("");
    return files;
}

// A Disqus export: two threads; in the first, a comment with every field and
// HTML paragraphs, a line break, a link and an entity, a reply, a spam and a
// deleted one; one comment in the second thread.
const char* kDisqus = R"(<?xml version="1.0" encoding="utf-8"?>
<disqus xmlns="http://disqus.com" xmlns:dsq="http://disqus.com/disqus-internals"
        xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <category dsq:id="1"><forum>site</forum><title>General</title><isDefault>true</isDefault></category>
  <thread dsq:id="100">
    <id>guestbook</id><forum>site</forum><category dsq:id="1"/>
    <link>https://example.org/guestbook/</link><title>Guestbook</title>
    <createdAt>2013-04-30T08:00:00Z</createdAt>
  </thread>
  <thread dsq:id="200">
    <id/><forum>site</forum><category dsq:id="1"/>
    <link>https://example.org/other/</link><title>Other</title>
    <createdAt>2013-04-30T08:00:00Z</createdAt>
  </thread>
  <post dsq:id="1001">
    <id/>
    <message><![CDATA[<p>First &amp; <b>best</b> line<br>second line</p><p>See <a href="https://example.org/photos">my photos</a></p>]]></message>
    <createdAt>2013-05-01T12:34:56Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><email>alice@example.org</email><name>Alice Doe</name><isAnonymous>false</isAnonymous>
      <username>alice</username><link>https://alice.example.org/</link></author>
    <ipAddress>192.0.2.10</ipAddress>
    <thread dsq:id="100"/>
  </post>
  <post dsq:id="1002">
    <message><![CDATA[<p>Spam &lt;here&gt;</p>]]></message>
    <createdAt>2013-05-01T13:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>true</isSpam>
    <author><name>Spammer</name></author><ipAddress>198.51.100.1</ipAddress>
    <thread dsq:id="100"/>
  </post>
  <post dsq:id="1003">
    <message><![CDATA[<p>gone</p>]]></message>
    <createdAt>2013-05-01T14:00:00Z</createdAt>
    <isDeleted>true</isDeleted><isSpam>false</isSpam>
    <author><name>Bob</name></author><ipAddress>192.0.2.11</ipAddress>
    <thread dsq:id="100"/>
  </post>
  <post dsq:id="1004">
    <message><![CDATA[<p>Other page</p>]]></message>
    <createdAt>2013-05-02T09:00:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><name>Carol</name></author><ipAddress>192.0.2.12</ipAddress>
    <thread dsq:id="200"/>
  </post>
  <post dsq:id="1005">
    <message><![CDATA[<p>A reply <script>alert(1)</script>to Alice</p>]]></message>
    <createdAt>2013-05-03T23:59:00Z</createdAt>
    <isDeleted>false</isDeleted><isSpam>false</isSpam>
    <author><name>Dave</name><isAnonymous>true</isAnonymous></author>
    <ipAddress>2001:db8::5</ipAddress>
    <thread dsq:id="100"/><parent dsq:id="1001"/>
  </post>
</disqus>
)";

// A WordPress export: one post with an approved comment (plain text with
// its line breaks, as WordPress keeps it), a pending one, a spam one and a
// pingback; a page without comments.
const char* kWordPress = R"(<?xml version="1.0" encoding="UTF-8" ?>
<rss version="2.0" xmlns:excerpt="http://wordpress.org/export/1.2/excerpt/"
     xmlns:content="http://purl.org/rss/1.0/modules/content/" xmlns:wfw="http://wellformedweb.org/CommentAPI/"
     xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:wp="http://wordpress.org/export/1.2/">
<channel>
  <title>A site</title><link>https://blog.example.org</link><wp:wxr_version>1.2</wp:wxr_version>
  <item>
    <title>About</title><link>https://blog.example.org/about/</link>
    <wp:post_id>2</wp:post_id><wp:post_type><![CDATA[page]]></wp:post_type>
  </item>
  <item>
    <title>Hello world!</title>
    <link>https://blog.example.org/2019/01/hello-world/</link>
    <content:encoded><![CDATA[The post itself is not a comment.]]></content:encoded>
    <wp:post_id>1</wp:post_id>
    <wp:post_type><![CDATA[post]]></wp:post_type>
    <wp:comment>
      <wp:comment_id>1</wp:comment_id>
      <wp:comment_author><![CDATA[Eve Écrivain]]></wp:comment_author>
      <wp:comment_author_email><![CDATA[eve@example.org]]></wp:comment_author_email>
      <wp:comment_author_url>https://eve.example.org/</wp:comment_author_url>
      <wp:comment_author_IP><![CDATA[203.0.113.4]]></wp:comment_author_IP>
      <wp:comment_date><![CDATA[2019-01-05 11:20:00]]></wp:comment_date>
      <wp:comment_date_gmt><![CDATA[2019-01-05 10:20:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[Hi there,
this is <em>my</em> comment.

Bye]]></wp:comment_content>
      <wp:comment_approved><![CDATA[1]]></wp:comment_approved>
      <wp:comment_type><![CDATA[comment]]></wp:comment_type>
      <wp:comment_parent>0</wp:comment_parent>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>2</wp:comment_id>
      <wp:comment_author><![CDATA[Frank]]></wp:comment_author>
      <wp:comment_author_email><![CDATA[]]></wp:comment_author_email>
      <wp:comment_author_url></wp:comment_author_url>
      <wp:comment_author_IP><![CDATA[203.0.113.5]]></wp:comment_author_IP>
      <wp:comment_date><![CDATA[2019-01-06 08:00:00]]></wp:comment_date>
      <wp:comment_date_gmt><![CDATA[2019-01-06 07:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[Waiting for approval]]></wp:comment_content>
      <wp:comment_approved><![CDATA[0]]></wp:comment_approved>
      <wp:comment_type><![CDATA[]]></wp:comment_type>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>3</wp:comment_id>
      <wp:comment_author><![CDATA[Cheap pills]]></wp:comment_author>
      <wp:comment_date_gmt><![CDATA[2019-01-06 09:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[buy now]]></wp:comment_content>
      <wp:comment_approved><![CDATA[spam]]></wp:comment_approved>
    </wp:comment>
    <wp:comment>
      <wp:comment_id>4</wp:comment_id>
      <wp:comment_author><![CDATA[Other blog]]></wp:comment_author>
      <wp:comment_date_gmt><![CDATA[2019-01-07 09:00:00]]></wp:comment_date_gmt>
      <wp:comment_content><![CDATA[[...] linked here [...]]]></wp:comment_content>
      <wp:comment_approved><![CDATA[1]]></wp:comment_approved>
      <wp:comment_type><![CDATA[pingback]]></wp:comment_type>
    </wp:comment>
  </item>
</channel>
</rss>
)";

// An Isso database with its two tables, one thread, a published comment, a
// pending one and a deleted one.
void MakeIsso(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql = R"(
        CREATE TABLE threads (id INTEGER PRIMARY KEY, uri VARCHAR(256) UNIQUE, title VARCHAR(256));
        CREATE TABLE comments (tid REFERENCES threads(id), id INTEGER PRIMARY KEY, parent INTEGER,
            created FLOAT NOT NULL, modified FLOAT, mode INTEGER, remote_addr VARCHAR, text VARCHAR,
            author VARCHAR, email VARCHAR, website VARCHAR, likes INTEGER DEFAULT 0,
            dislikes INTEGER DEFAULT 0, voters BLOB NOT NULL, notification INTEGER DEFAULT 0);
        INSERT INTO threads VALUES (1, '/guestbook/', 'Guestbook');
        INSERT INTO comments (tid, id, parent, created, mode, remote_addr, text, author, email, website, voters)
          VALUES (1, 2, NULL, 1600000200.5, 2, '192.0.2.0', 'later, pending', 'Heidi', NULL, NULL, x''),
                 (1, 1, NULL, 1600000000.25, 1, '192.0.2.0', 'Hello <world> & all
second line', 'Grace', 'grace@example.org', 'https://grace.example.org/', x''),
                 (1, 3, NULL, 1600000300, 4, '192.0.2.0', 'deleted', 'Ivan', NULL, NULL, x'');
    )";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(ForeignImport, DisqusCommentsBecomeArticlesFieldByField) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    in.write("disqus.xml", kDisqus);
    Tool t = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "disqus", "--thread",
                    "https://example.org/guestbook"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_NE(t.out.find("taken 2 comments; skipped 3 (1 deleted, 1 in other threads, 1 spam)"), std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("imported 2 articles into Guest1 as numbers 1..2"), std::string::npos) << t.out;
    EXPECT_EQ(in.read("data/Guest1/1.dat"),
              "time-year=2013\ntime-mon=5\ntime-day=1\ntime-hour=12\ntime-min=34\n"
              "remote-addr=192.0.2.10\nremote-host=\n"
              "query-name=Alice Doe\nquery-email=alice@example.org\nquery-homeurl=https://alice.example.org/\n"
              "query-text1=First & best line\r\nquery-text2=second line\r\nquery-text3=\r\n"
              "query-text4=See my photos (https://example.org/photos)\n");
    // The script's text is no comment text; an anonymous commenter has no e-mail.
    EXPECT_EQ(in.read("data/Guest1/2.dat"),
              "time-year=2013\ntime-mon=5\ntime-day=3\ntime-hour=23\ntime-min=59\n"
              "remote-addr=2001:db8::5\nremote-host=\nquery-name=Dave\nquery-text1=A reply to Alice\n");
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "2\n");
    // The list page shows them as any article: newest first.
    auto page = in.get("db=Guest1");
    ASSERT_EQ(page.status, 0) << page.body();
    EXPECT_EQ(cgitest::listed_numbers(page.body()), (std::vector<int>{2, 1}));
    EXPECT_NE(page.body().find("First &amp; best line"), std::string::npos);

    // The same thread chosen by its dsq:id and by its own id.
    for (const char* id : {"100", "guestbook"}) {
        Tool again = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "disqus", "--thread", id,
                            "--dry-run"});
        EXPECT_EQ(again.status, 0) << Show(again);
        EXPECT_NE(again.out.find("would import 2 articles into Guest1 as numbers 3..4"), std::string::npos) << again.out;
    }
}

TEST_F(ForeignImport, HtmlModeKeepsTheAllowedMarkup) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\nHTMLMode=true\n");
    in.write("disqus.xml", kDisqus);
    Tool t = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "disqus", "--thread", "100"});
    ASSERT_EQ(t.status, 0) << Show(t);
    const std::string first = in.read("data/Guest1/1.dat").value_or("");
    EXPECT_NE(first.find("query-text1=<p>First &amp; <b>best</b> line<br>second line</p><p>See <a "
                         "href=\"https://example.org/photos\">my photos</a></p>\n"),
              std::string::npos)
        << first;
    const std::string reply = in.read("data/Guest1/2.dat").value_or("");
    EXPECT_EQ(reply.find("script"), std::string::npos) << reply;
    EXPECT_NE(reply.find("query-text1=<p>A reply to Alice</p>"), std::string::npos) << reply;
}

TEST_F(ForeignImport, WordPressCommentsWithTheirLineBreaksAndThePendingOnesHeld) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    in.write("wp.xml", kWordPress);
    Tool t = Inkly({"import", in.dir(), "Guest1", in.path("wp.xml"), "--from", "wordpress"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_NE(t.out.find("taken 1 comment; skipped 3 (1 pingback, 1 spam, 1 waiting for approval (see --with-pending))"),
              std::string::npos)
        << t.out;
    EXPECT_EQ(in.read("data/Guest1/1.dat"),
              "time-year=2019\ntime-mon=1\ntime-day=5\ntime-hour=10\ntime-min=20\n"
              "remote-addr=203.0.113.4\nremote-host=\n"
              "query-name=Eve \xC3\x89" "crivain\nquery-email=eve@example.org\nquery-homeurl=https://eve.example.org/\n"
              "query-text1=Hi there,\r\nquery-text2=this is my comment.\r\nquery-text3=\r\nquery-text4=Bye\n");

    Install other;
    other.configured_board("Guest1", "MailToAdmin=false\n");
    other.write("wp.xml", kWordPress);
    Tool held = Inkly({"import", other.dir(), "Guest1", other.path("wp.xml"), "--from", "wordpress", "--with-pending",
                       "--thread", "1"});
    ASSERT_EQ(held.status, 0) << Show(held);
    EXPECT_NE(held.out.find("taken 1 comment and 1 waiting for approval (held)"), std::string::npos) << held.out;
    EXPECT_TRUE(other.exists("data/Guest1/1.dat"));
    EXPECT_EQ(other.read("data/Guest1/held/2.dat"),
              "time-year=2019\ntime-mon=1\ntime-day=6\ntime-hour=7\ntime-min=0\n"
              "remote-addr=203.0.113.5\nremote-host=\nquery-name=Frank\nquery-text1=Waiting for approval\n");
}

TEST_F(ForeignImport, IssoCommentsInTheirOrder) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    MakeIsso(in.path("comments.db"));
    Tool t = Inkly({"import", in.dir(), "Guest1", in.path("comments.db"), "--from", "isso", "--with-pending"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_NE(t.out.find("taken 1 comment and 1 waiting for approval (held); skipped 1 (1 deleted)"), std::string::npos)
        << t.out;
    // 1600000000 is 2020-09-13 12:26:40 UTC; the text is what was typed.
    EXPECT_EQ(in.read("data/Guest1/1.dat"),
              "time-year=2020\ntime-mon=9\ntime-day=13\ntime-hour=12\ntime-min=26\n"
              "remote-addr=192.0.2.0\nremote-host=\nquery-name=Grace\nquery-email=grace@example.org\n"
              "query-homeurl=https://grace.example.org/\nquery-text1=Hello <world> & all\r\nquery-text2=second line\n");
    EXPECT_TRUE(in.exists("data/Guest1/held/2.dat"));
    auto page = in.get("db=Guest1");
    EXPECT_NE(page.body().find("Hello &lt;world&gt; &amp; all"), std::string::npos) << page.body();
}

// A file with the comments of several pages needs --thread, and a thread
// that is not there is named.
TEST_F(ForeignImport, ManyThreadsNeedAChoice) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    in.write("disqus.xml", kDisqus);
    const auto before = BoardFiles(in, "Guest1");
    Tool many = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "disqus"});
    EXPECT_EQ(many.status, 1) << Show(many);
    EXPECT_NE(many.err.find("holds the comments of 2 threads; choose one with --thread"), std::string::npos) << many.err;
    EXPECT_NE(many.err.find("https://example.org/other/"), std::string::npos) << many.err;
    Tool none = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "disqus", "--thread", "300"});
    EXPECT_EQ(none.status, 1) << Show(none);
    EXPECT_NE(none.err.find("no thread '300'"), std::string::npos) << none.err;
    Tool wrong = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "blogger"});
    EXPECT_EQ(wrong.status, 2) << Show(wrong);
    Tool keep = Inkly({"import", in.dir(), "Guest1", in.path("disqus.xml"), "--from", "disqus", "--keep-numbers"});
    EXPECT_EQ(keep.status, 2) << Show(keep);
    EXPECT_EQ(BoardFiles(in, "Guest1"), before);
}

// Damaged and hostile files: each refused with a clear message, and nothing
// written to the board.
TEST_F(ForeignImport, DamagedOrHostileFilesAreRefusedWithNothingWritten) {
    struct Case {
        const char* name;
        const char* format;
        std::string file;
        const char* message;
    };
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE disqus [\n<!ENTITY a \"ha\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n<disqus><post><message>&c;</message></post></disqus>\n";
    const std::string external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
        "<rss><channel><item><wp:comment xmlns:wp=\"http://wordpress.org/export/1.2/\">"
        "<wp:comment_content>&secret;</wp:comment_content></wp:comment></item></channel></rss>\n";
    const std::string external_dtd =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE disqus SYSTEM \"http://203.0.113.1/evil.dtd\">\n"
        "<disqus><post><message>&x;</message></post></disqus>\n";
    const std::string truncated = std::string(kDisqus).substr(0, std::string(kDisqus).size() / 2);
    const std::string bad_date = std::string(kWordPress).replace(std::string(kWordPress).find("2019-01-05 10:20:00"),
                                                                 19, "yesterday at noon  ");
    const Case cases[] = {
        {"entity expansion", "disqus", laughs, "a document type declaration (refused"},
        {"external entity", "wordpress", external, "a document type declaration (refused"},
        {"external document type", "disqus", external_dtd, "a document type declaration (refused"},
        {"an entity never declared", "disqus", "<disqus><post><message>&x;</message></post></disqus>",
         "not a file this import can read"},
        {"cut short", "disqus", truncated, "not a file this import can read"},
        {"another file's root", "wordpress", kDisqus, "not a WordPress export (its root is <disqus>)"},
        {"not XML", "disqus", "Name,Comment\nA,B\n", "not a file this import can read"},
        {"a date that is none", "wordpress", bad_date, "comment 1: no date that is one"},
        {"not a database", "isso", "SQLite format 2\nnothing", "not an Isso database (not an SQLite file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        in.configured_board("Guest1", "MailToAdmin=false\n");
        const auto before = BoardFiles(in, "Guest1");
        in.write("input", c.file);
        Tool t = Inkly({"import", in.dir(), "Guest1", in.path("input"), "--from", c.format});
        EXPECT_EQ(t.status, 1) << Show(t);
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
        EXPECT_NE(t.err.find("nothing imported"), std::string::npos) << t.err;
        EXPECT_EQ(BoardFiles(in, "Guest1"), before);
    }
    // A database without the tables, and one that is damaged.
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    const auto before = BoardFiles(in, "Guest1");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(in.path("other.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE notes (id INTEGER); CREATE VIEW comments AS SELECT 1;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    Tool other = Inkly({"import", in.dir(), "Guest1", in.path("other.db"), "--from", "isso"});
    EXPECT_EQ(other.status, 1) << Show(other);
    EXPECT_NE(other.err.find("not an Isso database"), std::string::npos) << other.err;
    MakeIsso(in.path("damaged.db"));
    {
        std::string bytes = in.read("damaged.db").value_or("");
        ASSERT_GT(bytes.size(), 4096u);
        for (std::size_t i = 4096 + 100; i < bytes.size(); i += 7) bytes[i] = '\xff';
        in.write("damaged.db", bytes);
    }
    Tool damaged = Inkly({"import", in.dir(), "Guest1", in.path("damaged.db"), "--from", "isso"});
    EXPECT_EQ(damaged.status, 1) << Show(damaged);
    EXPECT_NE(damaged.err.find("nothing imported"), std::string::npos) << damaged.err;
    EXPECT_EQ(BoardFiles(in, "Guest1"), before);
}

// A large export is read as a stream: the command's memory stays that of a
// few comments, not of the file.
TEST_F(ForeignImport, ALargeExportStaysInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory hides the command's; measured in the release build";
#else
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    const std::string path = in.path("large.xml");
    long posts = 0;
    {
        std::ofstream out(path, std::ios::binary);
        out << "<?xml version=\"1.0\"?>\n<disqus xmlns=\"http://disqus.com\" "
               "xmlns:dsq=\"http://disqus.com/disqus-internals\">\n"
               "<thread dsq:id=\"1\"><link>https://example.org/</link></thread>\n";
        const std::string text(900, 'x');
        for (std::streamoff written = 0; written < 100LL * 1024 * 1024; written = out.tellp(), ++posts)
            out << "<post dsq:id=\"" << posts << "\"><message><![CDATA[<p>" << text << " " << posts
                << "</p>]]></message><createdAt>2015-01-01T00:00:00Z</createdAt><isDeleted>false</isDeleted>"
                   "<isSpam>false</isSpam><author><name>N" << posts << "</name></author><ipAddress>192.0.2.1"
                   "</ipAddress><thread dsq:id=\"1\"/></post>\n";
        out << "</disqus>\n";
    }
    const auto before = BoardFiles(in, "Guest1");
    Tool t = Inkly({"import", in.dir(), "Guest1", path, "--from", "disqus", "--dry-run"});
    ASSERT_EQ(t.status, 0) << Show(t);
    EXPECT_NE(t.out.find("taken " + std::to_string(posts) + " comments"), std::string::npos) << t.out;
    EXPECT_LT(t.max_rss_kib, 32 * 1024) << "peak memory of a 100 MiB export, KiB";
    std::printf("peak memory importing a 100 MiB export of %ld comments: %ld KiB\n", posts, t.max_rss_kib);
    EXPECT_EQ(BoardFiles(in, "Guest1"), before);  // a dry run writes nothing
#endif
}

}  // namespace
