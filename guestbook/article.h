// The article file's format (article.cpp).
#pragma once

#include <ctime>
#include <span>
#include <string_view>

#include "jot.h"

// The article codec (article.cpp), the one place that knows the file's keys.
// The comment's key: its lines are stored as "query-text1", "query-text2", ...
inline constexpr std::string_view kArticleTextKey = "query-text";
// The line number in a comment line's key ("query-text3": 3; the number in
// decimal as the writer writes it), 0 for any other name.
std::size_t ArticleTextLine(std::string_view name);
// The keys without which an article is broken: its time and its address.
std::span<const std::string_view> ArticleRequiredKeys();
// The article file with the value of every address line emptied (each line
// keeps its name and its ending, so the article stays whole); none when it
// holds no address to forget.
std::optional<std::string> ArticleWithoutAddresses(std::string_view file);
// A single-line field as it is stored: line breaks as blanks, trimmed, and at
// most kArticleFieldMax bytes, cut at a character boundary.
std::string ArticleFieldValue(std::string value);
// Whether a posted field is stored: present and not empty (a HomeURL only
// when longer than 11 bytes, so the form's preset "http://" is not).
bool ArticleFieldSupplied(const PostedArticle& article, std::optional<std::string> PostedArticle::*field);
// The article file's text.  No line of it is read back as more than one pair:
// a comment line too long for one chunk of the reader becomes several
// "query-textN" lines (read back joined by a blank).
std::string EncodeArticle(const PostedArticle& article);
// Reads an article's pairs one at a time, in the file's order, and then
// fills a record with them: time and memory in proportion to the file,
// whatever it holds (no list of its pairs is kept).  One reader per article.
class ArticleReader {
public:
    // Reads into `record`: its strings are assigned, not made afresh, so a
    // record read article after article keeps their room.
    explicit ArticleReader(ArticleRecord& record);
    void pair(std::string_view name, std::string_view value);
    // The pairs read so far; none for an empty file.
    std::size_t pairs() const { return pairs_; }
    void finish();

private:
    ArticleRecord& record_;
    // Which keys have come (the first pair of a name wins).
    std::array<bool, 5> times_{};      // the time-* keys
    std::array<bool, 2> addresses_{};  // remote-addr, remote-host
    std::array<bool, 8> fields_{};     // the single-line query-* fields
    std::size_t pairs_ = 0;
    std::size_t joined_ = 0;  // comment lines 1..joined_ are in the record's text
    bool in_order_ = true;
    std::vector<std::pair<std::size_t, std::string>> later_;  // lines after one out of order
    std::array<bool, 5> reply_times_{};  // the reply-time-* keys
    std::size_t reply_parts_ = 0;        // reply-text1..reply_parts_ read
    bool reply_cut_ = false;             // the last reply part read continues
    bool reply_line(std::string_view name, std::string_view value);
};
// The owner's reply as it is stored: its text (lines split at line feeds)
// and its time.
struct ArticleReply {
    std::string text;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0;
};
// The reply's lines of an article file ("reply-textN", cut as comment lines
// are, then the reply-time-* keys).
std::string EncodeReply(const ArticleReply& reply);
// An article file with its reply set (or, with none, removed): every line of
// the file that is not a reply's stays byte for byte, the reply's lines stand
// before the comment's (or the empty line of an article without one).
std::string WithArticleReply(std::string_view file, const std::optional<ArticleReply>& reply);
// The article's time as a broken-down local time (the file holds the
// writer's local time), with the summer time left for mktime to find.
std::tm ArticleLocalTime(const ArticleRecord& record);
// The article in the text of an article file.
void DecodeArticle(std::string_view file, ArticleRecord& record);
