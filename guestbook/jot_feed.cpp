// The board's Atom feed (mode=feed): its newest articles for feed readers,
// which poll; a poll that finds the board unchanged is answered 304 from
// the board's state alone, without reading an article.
#include "jot_feed.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "jot.h"
#include "article.h"
#include "jot_list.h"
#include "jot_html.h"
#include "jot_site.h"

namespace {

constexpr int kFeedArticles = 30;
// Numbers without an article passed over before the walk gives up (a board
// whose articles were deleted in a long run shows the newest it found).
constexpr int kFeedMisses = 1000;

// `text` from the character set `from` into UTF-8 by iconv; an undecodable
// byte ends it (none) or, with `replace`, becomes U+FFFD.
std::optional<std::string> to_utf8(const char* from, std::string_view text, bool replace) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in(text), out(text.size() * 3 + 16, '\0');
    char* src = in.data();
    std::size_t left = in.size();
    char* dst = out.data();
    std::size_t room = out.size();
    bool ok = true;
    while (left > 0) {
        if (::iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1)) break;
        if ((errno != EILSEQ && errno != EINVAL) || !replace || room < 3) {
            ok = false;
            break;
        }
        ++src, --left;
        std::memcpy(dst, "\xEF\xBF\xBD", 3);
        dst += 3, room -= 3;
    }
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

// The installation's texts in UTF-8: text that is not UTF-8 is taken as
// EUC-KR (the bytes of boards kept without a declared set), and what even
// that does not decode becomes U+FFFD.
std::string utf8_text(std::string_view text) {
    if (std::optional<std::string> same = to_utf8("UTF-8", text, false)) return *same;
    if (std::optional<std::string> korean = to_utf8("EUC-KR", text, true)) return *korean;
    return to_utf8("UTF-8", text, true).value_or("");
}

// Text for an XML element or attribute: UTF-8, without the control
// characters XML cannot hold, escaped by the one escaping function.
std::string xml(std::string_view text) {
    std::string clean = utf8_text(text);
    std::erase_if(clean, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
    return hEscape(clean);
}

// A board's article time (local time, as posts write it) as RFC 3339, with
// the offset the local time had then.
std::string rfc3339(const ArticleRecord& record) {
    std::tm tm = ArticleLocalTime(record);
    std::time_t when = std::mktime(&tm);
    std::tm local{};
    if (when == static_cast<std::time_t>(-1) || !::localtime_r(&when, &local)) {
        local = tm;
        local.tm_gmtoff = 0;
    }
    char buffer[64];
    const long offset = local.tm_gmtoff / 60;
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:00%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return buffer;
}

std::string http_date(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::tm tm{};
    const std::string s(text);
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return std::nullopt;
    return ::timegm(&tm);
}

}  // namespace

std::optional<FeedState> BoardFeedState(const std::string& db, int lastnum) {
    struct stat dir {}, conf {};
    if (::stat(BoardDir(db).c_str(), &dir) != 0) return std::nullopt;
    if (::stat(BoardPath(db, "db.conf").c_str(), &conf) != 0) conf = {};
    FeedState state;
    // An article posted, approved or deleted changes the folder; a setting
    // saved replaces db.conf; lastnum.conf, written in place, is named too.
    char tag[160];
    std::snprintf(tag, sizeof tag, "\"%d-%llx.%lx-%llx.%lx.%llx\"", lastnum,
                  static_cast<unsigned long long>(dir.st_mtim.tv_sec), static_cast<unsigned long>(dir.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(conf.st_mtim.tv_sec), static_cast<unsigned long>(conf.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(conf.st_ino));
    state.etag = tag;
    state.last_modified = std::max(dir.st_mtim.tv_sec, conf.st_mtim.tv_sec);
    return state;
}

bool FeedNotModified(const FeedState& state, std::optional<std::string_view> if_none_match,
                     std::optional<std::string_view> if_modified_since) {
    if (if_none_match) {
        // A list of tags, each perhaps weak; "*" matches any.
        std::string_view list = *if_none_match;
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            std::string tag(list.substr(0, comma));
            hRemoveSpace(tag);
            if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
            if (tag == "*" || tag == state.etag) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return false;  // a tag list given decides alone
    }
    if (if_modified_since)
        if (std::optional<std::time_t> since = parse_http_date(*if_modified_since))
            return state.last_modified <= *since;
    return false;
}

std::string FeedHttpDate(std::time_t when) { return http_date(when); }

std::string AtomFeed(const BoardRequest& request, const BoardConfig& config, const FeedSite& site) {
    const std::string board_query = "?db=" + request.db;
    const std::string self = site.script_url + board_query + "&mode=feed";
    std::string entries;
    std::string updated;
    const int mode = FindMode(config.HTMLMode, config.LinkTarget);
    ArticleRecord record;
    int found = 0, misses = 0;
    for (int n = request.lastnum; n >= 1 && found < kFeedArticles && misses < kFeedMisses; --n) {
        if (!GetArticle(ArticlePath(request.db, n), record) || record.broken) {
            ++misses;
            continue;
        }
        misses = 0;
        ++found;
        const std::string num = std::to_string(n);
        const std::string when = rfc3339(record);
        if (updated.empty()) updated = when;
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", record.year, record.mon, record.day);
        entries += "  <entry>\n";
        entries += "    <id>tag:" + xml(site.authority) + "," + date + ":" + xml(request.db) + "/" + num + "</id>\n";
        entries += "    <title>" + (record.name.empty() ? "Article " + num : xml(record.name)) + "</title>\n";
        entries += "    <published>" + when + "</published>\n";
        entries += "    <updated>" + when + "</updated>\n";
        if (!record.name.empty()) entries += "    <author><name>" + xml(record.name) + "</name></author>\n";
        entries += "    <link rel=\"alternate\" type=\"text/html\" href=\"" +
                   xml(site.script_url + ArticleQuery(request.db, n)) + "\"/>\n";
        // (the comment's lines come joined by blanks, with one at the end)
        std::string text = record.text;
        hRemoveSpace(text);
        if (mode == 0) entries += "    <content type=\"html\">" + xml(SanitizeHtml(text)) + "</content>\n";
        else entries += "    <content type=\"text\">" + xml(text) + "</content>\n";
        entries += "  </entry>\n";
    }
    if (updated.empty()) {
        // An empty board: the time its state last changed.
        std::time_t now = std::time(nullptr);
        if (std::optional<FeedState> state = BoardFeedState(request.db, request.lastnum)) now = state->last_modified;
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
        updated = buffer;
    }
    std::string feed = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    // The board's message is the owner's markup, as on the list page.
    feed += "  <title type=\"html\">" + xml(config.Message.empty() ? request.db : config.Message) + "</title>\n";
    feed += "  <id>tag:" + xml(site.authority) + ",2026:" + xml(request.db) + "</id>\n";
    feed += "  <updated>" + updated + "</updated>\n";
    feed += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xml(self) + "\"/>\n";
    feed += "  <link rel=\"alternate\" type=\"text/html\" href=\"" + xml(site.script_url + board_query) + "\"/>\n";
    feed += "  <author><name>" + xml(config.AdminName.empty() ? request.db : config.AdminName) + "</name></author>\n";
    feed += std::string("  <generator version=\"") + kVersion + "\">" + kScriptName + "</generator>\n";
    feed += entries;
    feed += "</feed>\n";
    return feed;
}

namespace {

// Where the feed's links point: the site's address when the installation
// names it; otherwise links relative to the feed's own address, and the
// server's name in ids (an id names, it links nowhere).
FeedSite feed_site() {
    FeedSite where;
    if (std::optional<SiteLocation> site = ConfiguredSite()) {
        where.authority = site->server_name;
        where.script_url = site->script_url;
    } else {
        where.authority = std::string(hEnv("SERVER_NAME").value_or("localhost"));
        where.script_url = kScriptName;
    }
    // A tag: authority is a host name: anything else in it goes.
    std::erase_if(where.authority, [](char c) {
        return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    });
    if (where.authority.empty()) where.authority = "localhost";
    return where;
}

}  // namespace

void jot_feed(const BoardRequest& request, const BoardConfig& config) {
    hReplacePage("application/atom+xml; charset=UTF-8");
    const std::optional<FeedState> state = BoardFeedState(request.db, request.lastnum);
    if (state) {
        hAddHeader("ETag", state->etag);
        hAddHeader("Last-Modified", FeedHttpDate(state->last_modified));
        if (FeedNotModified(*state, hEnv("HTTP_IF_NONE_MATCH"), hEnv("HTTP_IF_MODIFIED_SINCE"))) {
            hSetStatus(304);
            return;
        }
    }
    hWriteRaw(AtomFeed(request, config, feed_site()));
}
