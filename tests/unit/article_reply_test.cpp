// The owner's reply in the article's file: written as comment lines are,
// read back by the article reader, set and removed without touching any
// other line of the file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hcgi.h"
#include "jot.h"
#include "article.h"

namespace {

const std::string kHead =
    "time-year=2024\ntime-mon=5\ntime-day=6\ntime-hour=7\ntime-min=8\nremote-addr=10.0.0.1\nremote-host=h\n"
    "query-name=writer\n";

ArticleReply Reply(std::string text) {
    ArticleReply r;
    r.text = std::move(text);
    r.year = 2025;
    r.mon = 1;
    r.day = 2;
    r.hour = 3;
    r.min = 4;
    return r;
}

TEST(ArticleReply, SetReadAndRemoveKeepTheOtherLinesByteForByte) {
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"with a comment", kHead + "query-text1=hello\r\nquery-text2=world\n"},
        {"without a comment", kHead + "\n"},
        {"a hand-written file without an end", kHead + "query-text1=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string with = WithArticleReply(c.file, Reply("thanks\r\n<b>&\nbye"));
        ArticleRecord record;
        DecodeArticle(with, record);
        EXPECT_EQ(record.broken, 0);
        EXPECT_EQ(record.reply_lines, (std::vector<std::string>{"thanks", "<b>&", "bye"}));
        EXPECT_EQ(record.reply_year, 2025);
        EXPECT_EQ(record.reply_min, 4);
        ArticleRecord plain;
        DecodeArticle(c.file, plain);
        EXPECT_EQ(record.text, plain.text);
        EXPECT_EQ(record.name, "writer");
        // Edited: one reply, the new one.
        const std::string edited = WithArticleReply(with, Reply("again"));
        DecodeArticle(edited, record);
        EXPECT_EQ(record.reply_lines, std::vector<std::string>{"again"});
        // Removed: the file as it was.
        const std::string removed = WithArticleReply(edited, std::nullopt);
        EXPECT_EQ(removed, c.file);
        DecodeArticle(removed, record);
        EXPECT_TRUE(record.reply_lines.empty());
        EXPECT_EQ(record.reply_year, 0);
    }
    // An article without a reply keeps every byte.
    EXPECT_EQ(WithArticleReply(kHead + "\n", std::nullopt), kHead + "\n");
}

TEST(ArticleReply, ALongLineIsCutIntoLinesOfTheReaderAndJoinedAgain) {
    const std::string line(3 * hfChunk, 'x');
    const std::string encoded = EncodeReply(Reply(line + "\nshort"));
    std::string_view rest = encoded;
    std::string_view name, value;
    std::size_t parts = 0;
    while (hfNext(rest, name, value))
        if (name.rfind("reply-text", 0) == 0) ++parts;
    EXPECT_GT(parts, 3u);
    ArticleRecord record;
    DecodeArticle(kHead + encoded + "\n", record);
    EXPECT_EQ(record.reply_lines, (std::vector<std::string>{line, "short"}));
}

TEST(ArticleReply, OutOfOrderOrRepeatedReplyLinesAndUnknownReplyKeysArePassedOver) {
    ArticleRecord record;
    DecodeArticle(kHead + "reply-text1=a\nreply-text3=c\nreply-text1=z\nreply-text2=b\nreply-mood=x\n"
                          "reply-time-year=2020\nreply-time-year=1999\nquery-text1=t\n",
                  record);
    EXPECT_EQ(record.reply_lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(record.reply_year, 2020);
    EXPECT_EQ(record.text, "t ");
    EXPECT_EQ(record.broken, 0);
    // A record read again keeps no reply of the article before.
    DecodeArticle(kHead + "\n", record);
    EXPECT_TRUE(record.reply_lines.empty());
}

}  // namespace

// The keys the operator's command needs of every article are those without
// which the list page's reader calls an article broken: none more, none fewer.
TEST(ArticleKeysTest, TheRequiredKeysAreThoseWithoutWhichAnArticleIsBroken) {
    const std::string whole = kHead + "query-text1=a comment\n";
    ArticleRecord record;
    DecodeArticle(whole, record);
    ASSERT_EQ(record.broken, 0);
    std::vector<std::string> broken_without;
    std::size_t at = 0;
    while (at < whole.size()) {
        const std::size_t end = whole.find('\n', at) + 1;
        const std::string line = whole.substr(at, end - at);
        std::string without = whole;
        without.erase(at, end - at);
        DecodeArticle(without, record);
        if (record.broken) broken_without.push_back(line.substr(0, line.find('=')));
        at = end;
    }
    const auto required = ArticleRequiredKeys();
    EXPECT_EQ(broken_without, std::vector<std::string>(required.begin(), required.end()));
    // The comment's keys: a number as the writer writes it, and nothing else.
    const std::pair<const char*, std::size_t> lines[] = {
        {"query-text1", 1}, {"query-text12", 12}, {"query-text", 0}, {"query-text01", 0},
        {"query-text1x", 0}, {"query-name", 0}, {"reply-text1", 0}, {"query-text4294967295", 4294967295},
    };
    for (const auto& [name, number] : lines) EXPECT_EQ(ArticleTextLine(name), number) << name;
}

// `inkly forget` empties the address lines only, each keeping its name and
// its line ending; a file with no address to forget is left as it is.
TEST(ArticleKeysTest, WithoutAddressesEmptiesTheAddressLinesOnly) {
    EXPECT_EQ(ArticleWithoutAddresses(kHead + "query-text1=remote-addr=1.2.3.4\n"),
              std::optional<std::string>("time-year=2024\ntime-mon=5\ntime-day=6\ntime-hour=7\ntime-min=8\n"
                                         "remote-addr=\nremote-host=\nquery-name=writer\n"
                                         "query-text1=remote-addr=1.2.3.4\n"));
    EXPECT_EQ(ArticleWithoutAddresses(" remote-addr = 10.0.0.1\r\nremote-host=\r\n"),
              std::optional<std::string>(" remote-addr =\r\nremote-host=\r\n"));
    EXPECT_EQ(ArticleWithoutAddresses("remote-addr=  \nremote-host=\nquery-name=x\n"), std::nullopt);
}
