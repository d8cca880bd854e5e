// inkly import --from: comments kept by other comment systems, turned into
// the import's own JSON Lines so that they are checked and stored exactly as
// a board's export is.
//
// Three sources: a Disqus export (XML), a WordPress export (WXR, the
// comments of its items) and an Isso database (SQLite).  The XML files are
// read by a streaming parser, twice (first the threads, then the comments),
// so that a large export costs the memory of one comment; entity
// declarations are refused (no entity is ever expanded) and nothing outside
// the file is loaded.  The database is opened read-only, its schema not
// trusted.  Every failure stops the import before anything is written.
#include <expat.h>
#include <fcntl.h>
#include <gumbo.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "inkly.h"
#include "article.h"
#include "jot_html.h"

namespace inkly {
namespace {

// The longest single value (a comment, a name) taken from a source: a longer
// one is damage, not a comment.
constexpr std::size_t kValueMax = 1 << 20;

// A comment as the source holds it.
struct Comment {
    std::string thread;    // the thread's key among those found in the first pass
    std::string author, email, url, address;
    std::string text;      // HTML (Disqus, WordPress) or plain text (Isso)
    bool text_is_html = true;
    std::time_t created = 0;
    bool has_time = false;
    // Why it is not taken: empty when it is; "pending" for one that waits
    // for approval at its source.
    std::string skip;
    std::string where;     // for messages: "comment 12" and the like
};

// A thread (a page with comments) of the source.
struct Thread {
    std::string key;       // unique within the file
    std::vector<std::string> names;  // what --thread may give: ids and the address
    std::string link;      // shown in messages
    long comments = 0;
};

// --- times ------------------------------------------------------------------

// Seconds since the epoch of a UTC time written "YYYY-MM-DD?HH:MM:SS"
// (the separator 'T' or a blank, a trailing "Z" or fraction ignored).
std::optional<std::time_t> utc_time(std::string_view text) {
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
    auto year = digits(0, 4), mon = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), min = digits(14, 2),
         sec = digits(17, 2);
    if (!year || !mon || !day || !hour || !min || !sec || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (*year < 1970 || *mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *mon - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *min;
    tm.tm_sec = *sec;
    return ::timegm(&tm);
}

// --- HTML to the board's form -------------------------------------------

bool is_block(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
        case GUMBO_TAG_TABLE: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6:
            return true;
        default:
            return false;
    }
}
bool is_line(GumboTag tag) {
    return tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DIV || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT ||
           tag == GUMBO_TAG_DD;
}

// Text with its line breaks: <br> a break, a paragraph's end an empty line,
// a link's address kept after its text when the two differ.  Iterative, so
// that no nesting depth can exhaust the stack.
std::string html_to_text(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the errors are not wanted, and recording them costs
    options.fragment_context = GUMBO_TAG_BODY;
    std::unique_ptr<GumboOutput, std::function<void(GumboOutput*)>> output(
        gumbo_parse_with_options(&options, html.data(), html.size()),
        [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
    std::string out;
    auto breaks = [&](int count) {
        // ensures `count` line feeds end the text so far (none at its start)
        if (out.empty()) return;
        int have = 0;
        for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++have;
        for (; have < count; ++have) out += '\n';
    };
    struct Step {
        const GumboNode* node;
        bool closing;
    };
    std::vector<Step> stack{{output->root, false}};
    while (!stack.empty()) {
        Step step = stack.back();
        stack.pop_back();
        const GumboNode* node = step.node;
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            out += node->v.text.text;
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) continue;
        const GumboTag tag = node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
        if (step.closing) {
            if (is_block(tag)) breaks(2);
            else if (is_line(tag)) breaks(1);
            if (tag == GUMBO_TAG_A) {
                const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
                if (href && (std::strncmp(href->value, "http://", 7) == 0 || std::strncmp(href->value, "https://", 8) == 0) &&
                    out.find(href->value) == std::string::npos)
                    out += std::string(" (") + href->value + ")";
            }
            continue;
        }
        if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE) continue;
        if (tag == GUMBO_TAG_BR) {
            out += '\n';
            continue;
        }
        if (is_block(tag)) breaks(2);
        else if (is_line(tag)) breaks(1);
        const GumboVector& children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        stack.push_back({node, true});
        for (unsigned i = children.length; i-- > 0;)
            stack.push_back({static_cast<const GumboNode*>(children.data[i]), false});
    }
    return out;
}

// The comment text split into lines as a browser posts them (CR LF between
// them): blanks at the lines' ends and empty lines at both ends dropped, no
// more than one empty line in a row.
std::string comment_lines(std::string text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
        if (!(line.empty() && (lines.empty() || lines.back().empty()))) lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += "\r\n";
        joined += lines[i];
    }
    return joined;
}

// --- XML sources --------------------------------------------------------------

// A streaming read of an XML file: `start` and `end` get each element's
// local name and depth (the root is 1), `text` the character data of the
// element being read.  Fails on damage and on any entity declaration.
class XmlReader {
public:
    using Start = std::function<void(std::string_view name, int depth, const char** attributes)>;
    using End = std::function<void(std::string_view name, int depth, std::string& text)>;

    static void read(const std::string& path, const Start& start, const End& end) {
        XmlReader reader(start, end);
        reader.run(path);
    }

private:
    XmlReader(const Start& start, const End& end) : start_(start), end_(end) {}

    static std::string_view local(const char* name) {
        std::string_view n = name;
        std::size_t bar = n.rfind('|');
        return bar == std::string_view::npos ? n : n.substr(bar + 1);
    }

    void run(const std::string& path) {
        std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
            XML_ParserCreateNS("UTF-8", '|'), XML_ParserFree);
        if (!parser) fail("no memory for the XML parser");
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        // Nothing from outside the file, and no entity of its own: an entity
        // declaration is how a file makes a parser expand text without end.
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        // Neither format has a document type: one is refused before it can
        // declare an entity or name a file outside the export.
        XML_SetStartDoctypeDeclHandler(parser_, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            static_cast<XmlReader*>(self)->refuse("a document type declaration (refused: entities are not expanded)");
        });
        XML_SetSkippedEntityHandler(parser_, [](void* self, const XML_Char* name, int) {
            static_cast<XmlReader*>(self)->refuse(std::string("a reference to the undeclared entity '") + name + "'");
        });
        XML_SetEntityDeclHandler(parser_, [](void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                             const XML_Char*, const XML_Char*, const XML_Char*) {
            static_cast<XmlReader*>(self)->refuse("an entity declaration (entities are refused)");
        });
        XML_SetExternalEntityRefHandler(parser_, [](XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*,
                                                    const XML_Char*) -> int {
            static_cast<XmlReader*>(XML_GetUserData(p))->refuse("a reference to an external entity");
            return XML_STATUS_ERROR;
        });
        XML_SetElementHandler(
            parser_,
            [](void* self, const XML_Char* name, const XML_Char** attributes) {
                auto* r = static_cast<XmlReader*>(self);
                ++r->depth_;
                r->text_.clear();
                r->start_(local(name), r->depth_, attributes);
            },
            [](void* self, const XML_Char* name) {
                auto* r = static_cast<XmlReader*>(self);
                r->end_(local(name), r->depth_, r->text_);
                r->text_.clear();
                --r->depth_;
            });
        XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* s, int len) {
            auto* r = static_cast<XmlReader*>(self);
            if (r->text_.size() + static_cast<std::size_t>(len) > kValueMax) {
                r->refuse("a value longer than " + std::to_string(kValueMax) + " bytes");
                return;
            }
            r->text_.append(s, static_cast<std::size_t>(len));
        });

        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(path + ": " + error_text(errno));
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        for (int interrupted = 0;;) {
            void* buffer = XML_GetBuffer(parser_, 1 << 16);
            if (!buffer) fail("no memory for the XML parser");
            ssize_t n = ::read(fd, buffer, 1 << 16);
            if (n < 0) {
                if (errno == EINTR && ++interrupted < hMaxRetries) continue;
                fail(path + ": " + error_text(errno));
            }
            if (XML_ParseBuffer(parser_, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
                const unsigned long line = XML_GetCurrentLineNumber(parser_);
                std::string why = refused_.empty() ? XML_ErrorString(XML_GetErrorCode(parser_)) : refused_;
                fail(path + ":" + std::to_string(line) + ": not a file this import can read: " + why +
                     "; nothing imported");
            }
            if (n == 0) break;
        }
    }

    void refuse(const std::string& why) {
        if (refused_.empty()) refused_ = why;
        XML_StopParser(parser_, XML_FALSE);
    }

    const Start& start_;
    const End& end_;
    XML_Parser parser_ = nullptr;
    int depth_ = 0;
    std::string text_, refused_;
};

// The value of attribute `name` (its local name) among expat's pairs.
std::optional<std::string> attribute(const char** attributes, std::string_view name) {
    for (int i = 0; attributes[i]; i += 2) {
        std::string_view n = attributes[i];
        std::size_t bar = n.rfind('|');
        if ((bar == std::string_view::npos ? n : n.substr(bar + 1)) == name) return std::string(attributes[i + 1]);
    }
    return std::nullopt;
}

std::string trimmed(std::string text) {
    hRemoveSpace(text);
    return text;
}

using Sink = std::function<void(Comment&)>;

// A Disqus export: <disqus> holds <thread dsq:id=...> elements (its <id>,
// <link>, <title>) and <post dsq:id=...> elements, each naming its thread
// by <thread dsq:id=.../>.
void read_disqus(const std::string& path, std::vector<Thread>& threads, const Sink* sink) {
    bool root_seen = false;
    if (!sink) {
        Thread current;
        bool in_thread = false;
        XmlReader::read(
            path,
            [&](std::string_view name, int depth, const char** attributes) {
                if (depth == 1) {
                    if (name != "disqus") fail(path + ": not a Disqus export (its root is <" + std::string(name) + ">); nothing imported");
                    root_seen = true;
                }
                if (depth == 2 && name == "thread") {
                    in_thread = true;
                    current = Thread{};
                    if (auto id = attribute(attributes, "id")) {
                        current.key = *id;
                        current.names.push_back(*id);
                    }
                }
            },
            [&](std::string_view name, int depth, std::string& text) {
                if (in_thread && depth == 3) {
                    if (name == "link") current.link = trimmed(text);
                    else if (name == "id" && !trimmed(text).empty()) current.names.push_back(trimmed(text));
                }
                if (depth == 2 && name == "thread") {
                    in_thread = false;
                    if (current.key.empty()) fail(path + ": a thread without its dsq:id; nothing imported");
                    if (!current.link.empty()) current.names.push_back(current.link);
                    threads.push_back(std::move(current));
                }
            });
        if (!root_seen) fail(path + ": not a Disqus export; nothing imported");
        return;
    }
    Comment comment;
    bool in_post = false, in_author = false, deleted = false, spam = false, pending = false;
    long posts = 0;
    XmlReader::read(
        path,
        [&](std::string_view name, int depth, const char** attributes) {
            if (depth == 2 && name == "post") {
                in_post = true;
                comment = Comment{};
                deleted = spam = pending = false;
                comment.where = "post " + attribute(attributes, "id").value_or(std::to_string(posts + 1));
            } else if (in_post && depth == 3 && name == "thread") {
                comment.thread = attribute(attributes, "id").value_or("");
            } else if (in_post && depth == 3 && name == "author") {
                in_author = true;
            }
        },
        [&](std::string_view name, int depth, std::string& text) {
            if (in_post && in_author && depth == 4) {
                if (name == "name") comment.author = trimmed(text);
                else if (name == "email") comment.email = trimmed(text);
                else if (name == "link" || name == "url") comment.url = trimmed(text);
            } else if (in_post && depth == 3) {
                const std::string value = trimmed(text);
                if (name == "author") in_author = false;
                else if (name == "message") comment.text = std::move(text);
                else if (name == "ipAddress") comment.address = value;
                else if (name == "isDeleted") deleted = value == "true";
                else if (name == "isSpam") spam = value == "true";
                else if (name == "isApproved") pending = value == "false";
                else if (name == "createdAt") {
                    std::optional<std::time_t> when = utc_time(value);
                    if (!when) fail(path + ": " + comment.where + ": a date that is not one (" + value + "); nothing imported");
                    comment.created = *when;
                    comment.has_time = true;
                }
            } else if (depth == 2 && name == "post") {
                in_post = false;
                ++posts;
                if (!comment.has_time) fail(path + ": " + comment.where + " has no <createdAt>; nothing imported");
                if (spam) comment.skip = "spam";
                else if (deleted) comment.skip = "deleted";
                else if (pending) comment.skip = "pending";
                (*sink)(comment);
            }
        });
}

// A WordPress export (WXR): rss/channel/item elements, each a post or page
// (<link>, <wp:post_id>) holding <wp:comment> elements.
void read_wordpress(const std::string& path, std::vector<Thread>& threads, const Sink* sink) {
    bool root_seen = false;
    Thread current;
    long items = 0;
    Comment comment;
    std::string approved, type, date_gmt, date_local, comment_id;
    XmlReader::read(
        path,
        [&](std::string_view name, int depth, const char**) {
            if (depth == 1) {
                if (name != "rss") fail(path + ": not a WordPress export (its root is <" + std::string(name) + ">); nothing imported");
                root_seen = true;
            }
            if (depth == 3 && name == "item") {
                current = Thread{};
                current.key = "item" + std::to_string(++items);
            } else if (depth == 4 && name == "comment") {
                comment = Comment{};
                comment.thread = current.key;
                approved.clear(), type.clear(), date_gmt.clear(), date_local.clear(), comment_id.clear();
            }
        },
        [&](std::string_view name, int depth, std::string& text) {
            if (depth == 4) {
                if (name == "link") current.link = trimmed(text);
                else if (name == "post_id") current.names.push_back(trimmed(text));
                else if (name == "comment") {
                    ++current.comments;
                    if (!sink) return;
                    comment.where = "comment " + (comment_id.empty() ? std::to_string(current.comments) : comment_id);
                    std::optional<std::time_t> when;
                    if (!date_gmt.empty() && date_gmt.rfind("0000", 0) != 0) {
                        when = utc_time(date_gmt);
                    } else if (!date_local.empty()) {
                        // only the site's local time: taken as this machine's
                        if (std::optional<std::time_t> t = utc_time(date_local)) {
                            std::tm tm{};
                            ::gmtime_r(&*t, &tm);
                            tm.tm_isdst = -1;
                            when = std::mktime(&tm);
                        }
                    }
                    if (!when) fail(path + ": " + comment.where + ": no date that is one; nothing imported");
                    comment.created = *when;
                    comment.has_time = true;
                    if (type == "pingback" || type == "trackback") comment.skip = type;
                    else if (approved == "spam") comment.skip = "spam";
                    else if (approved == "trash" || approved == "post-trashed") comment.skip = "deleted";
                    else if (approved != "1") comment.skip = "pending";
                    (*sink)(comment);
                }
            } else if (depth == 5) {
                const std::string value = trimmed(text);
                if (name == "comment_author") comment.author = value;
                else if (name == "comment_author_email") comment.email = value;
                else if (name == "comment_author_url") comment.url = value;
                else if (name == "comment_author_IP") comment.address = value;
                else if (name == "comment_content") comment.text = std::move(text);
                else if (name == "comment_approved") approved = value;
                else if (name == "comment_type") type = value;
                else if (name == "comment_date_gmt") date_gmt = value;
                else if (name == "comment_date") date_local = value;
                else if (name == "comment_id") comment_id = value;
            } else if (depth == 3 && name == "item") {
                if (!current.link.empty()) current.names.push_back(current.link);
                if (!sink) threads.push_back(std::move(current));
            }
        });
    if (!root_seen) fail(path + ": not a WordPress export; nothing imported");
}

// --- Isso -----------------------------------------------------------------------

struct Database {
    sqlite3* db = nullptr;
    ~Database() { sqlite3_close_v2(db); }
};
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

std::string column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

// An Isso database: threads(id, uri, title) and comments(tid, id, created,
// mode, remote_addr, text, author, email, website); mode 1 is a published
// comment, 2 one waiting for approval, 4 a deleted one.  The text is what
// the commenter typed.
void read_isso(const std::string& path, std::vector<Thread>& threads, const Sink* sink) {
    {
        // A clear word for a file that is not a database at all.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(path + ": " + error_text(errno));
        char header[16] = {};
        ssize_t n = ::read(fd, header, sizeof header);
        ::close(fd);
        if (n != 16 || std::memcmp(header, "SQLite format 3", 16) != 0)
            fail(path + ": not an Isso database (not an SQLite file); nothing imported");
    }
    Database database;
    if (sqlite3_open_v2(path.c_str(), &database.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        fail(path + ": " + (database.db ? sqlite3_errmsg(database.db) : "cannot be opened"));
    // The file's schema is the file's author's: no trigger, view or
    // function of it runs, and nothing is written.
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(database.db, SQLITE_LIMIT_LENGTH, static_cast<int>(kValueMax));
    auto prepare = [&](const char* sql, Statement& s) {
        if (sqlite3_prepare_v2(database.db, sql, -1, &s.stmt, nullptr) != SQLITE_OK)
            fail(path + ": not an Isso database (" + sqlite3_errmsg(database.db) + "); nothing imported");
    };
    auto damaged = [&] { fail(path + ": a damaged database (" + std::string(sqlite3_errmsg(database.db)) + "); nothing imported"); };
    if (!sink) {
        {
            Statement check;
            prepare("PRAGMA quick_check", check);
            int rc = sqlite3_step(check.stmt);
            if (rc != SQLITE_ROW || column_text(check.stmt, 0) != "ok") damaged();
        }
        {
            Statement tables;
            prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('threads', 'comments')", tables);
            if (sqlite3_step(tables.stmt) != SQLITE_ROW || sqlite3_column_int(tables.stmt, 0) != 2)
                fail(path + ": not an Isso database (no threads and comments tables); nothing imported");
        }
        Statement s;
        prepare("SELECT t.id, t.uri, (SELECT count(*) FROM comments c WHERE c.tid = t.id) FROM threads t ORDER BY t.id", s);
        int rc;
        while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
            Thread t;
            t.key = std::to_string(sqlite3_column_int64(s.stmt, 0));
            t.link = column_text(s.stmt, 1);
            t.names = {t.key, t.link};
            t.comments = sqlite3_column_int64(s.stmt, 2);
            threads.push_back(std::move(t));
        }
        if (rc != SQLITE_DONE) damaged();
        return;
    }
    Statement s;
    prepare("SELECT id, tid, created, mode, remote_addr, text, author, email, website FROM comments "
            "ORDER BY created, id",
            s);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        Comment c;
        c.where = "comment " + std::to_string(sqlite3_column_int64(s.stmt, 0));
        c.thread = std::to_string(sqlite3_column_int64(s.stmt, 1));
        const double created = sqlite3_column_double(s.stmt, 2);
        if (sqlite3_column_type(s.stmt, 2) == SQLITE_NULL || !std::isfinite(created) || created < 0 || created > 4e12)
            fail(path + ": " + c.where + ": a date that is not one; nothing imported");
        c.created = static_cast<std::time_t>(created);
        c.has_time = true;
        const int mode = sqlite3_column_int(s.stmt, 3);
        c.address = column_text(s.stmt, 4);
        c.text = column_text(s.stmt, 5);
        c.text_is_html = false;
        c.author = column_text(s.stmt, 6);
        c.email = column_text(s.stmt, 7);
        c.url = column_text(s.stmt, 8);
        if (mode == 2) c.skip = "pending";
        else if (mode != 1) c.skip = "deleted";
        (*sink)(c);
    }
    if (rc != SQLITE_DONE) damaged();
}

using Reader = void (*)(const std::string&, std::vector<Thread>&, const Sink*);

struct Format {
    const char* name;
    Reader read;
};
const Format kFormats[] = {{"disqus", read_disqus}, {"wordpress", read_wordpress}, {"isso", read_isso}};

bool same_address(std::string a, std::string b) {
    while (!a.empty() && a.back() == '/') a.pop_back();
    while (!b.empty() && b.back() == '/') b.pop_back();
    return !a.empty() && a == b;
}

}  // namespace

ForeignReport convert_foreign(const std::string& format, const std::string& path, const ForeignOptions& options,
                              std::FILE* out) {
    const Format* chosen = nullptr;
    for (const Format& f : kFormats)
        if (format == f.name) chosen = &f;
    if (!chosen) usage_error("import: --from takes disqus, wordpress or isso, not '" + format + "'");

    // First pass: the threads.
    std::vector<Thread> threads;
    chosen->read(path, threads, nullptr);
    std::optional<std::string> wanted;  // the key of the chosen thread
    if (options.thread) {
        for (const Thread& t : threads)
            for (const std::string& name : t.names)
                if (name == *options.thread || same_address(name, *options.thread)) wanted = t.key;
        if (!wanted) fail(path + ": no thread '" + *options.thread + "'; nothing imported");
    }

    // Second pass: the comments, in the file's order.
    ForeignReport report;
    std::vector<std::string> seen_threads;  // of the comments taken, when no thread was chosen
    long number = 0;
    Sink sink = [&](Comment& c) {
        if (wanted && c.thread != *wanted) {
            ++report.skipped["in other threads"];
            return;
        }
        bool held = false;
        if (c.skip == "pending" && options.with_pending) held = true;
        else if (c.skip == "pending") {
            ++report.skipped["waiting for approval (see --with-pending)"];
            return;
        } else if (!c.skip.empty()) {
            ++report.skipped[c.skip];
            return;
        }
        if (!wanted && std::find(seen_threads.begin(), seen_threads.end(), c.thread) == seen_threads.end())
            seen_threads.push_back(c.thread);
        std::tm tm{};
        ::localtime_r(&c.created, &tm);
        PostedArticle article;
        article.year = tm.tm_year + 1900;
        article.mon = tm.tm_mon + 1;
        article.day = tm.tm_mday;
        article.hour = tm.tm_hour;
        article.min = tm.tm_min;
        article.remote_addr = ArticleFieldValue(c.address);
        article.name = ArticleFieldValue(c.author);
        article.email = ArticleFieldValue(c.email);
        article.homeurl = ArticleFieldValue(c.url);
        std::string text;
        if (options.html_mode) {
            if (c.text_is_html) {
                text = SanitizeHtml(c.text);
            } else {
                text = hEscape(c.text);
            }
        } else {
            text = c.text_is_html ? html_to_text(c.text) : c.text;
        }
        article.text = comment_lines(std::move(text));
        const std::string file = EncodeArticle(article);
        Json record = Json::object();
        record["type"] = "article";
        record["number"] = ++number;
        if (held) record["held"] = true;
        if (std::optional<Json> fields = article_fields(file)) record["fields"] = std::move(*fields);
        else record["file"] = bytes_json(file);
        const std::string line = json_line(record);
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size())
            fail("temporary file: " + error_text(errno));
        ++(held ? report.held : report.taken);
    };
    chosen->read(path, threads, &sink);
    if (!wanted && seen_threads.size() > 1) {
        std::string list;
        std::size_t shown = 0;
        for (const Thread& t : threads) {
            if (std::find(seen_threads.begin(), seen_threads.end(), t.key) == seen_threads.end()) continue;
            if (++shown > 10) {
                list += "\n  ...";
                break;
            }
            list += "\n  " + (t.names.empty() ? t.key : t.names.front()) + (t.link.empty() ? "" : "  " + t.link);
        }
        fail(path + " holds the comments of " + std::to_string(seen_threads.size()) +
             " threads; choose one with --thread ID-or-URL; nothing imported:" + list);
    }
    if (std::fflush(out) != 0) fail("temporary file: " + error_text(errno));
    return report;
}

std::string ForeignReport::summary() const {
    std::string text = "taken " + std::to_string(taken) + " comment" + (taken == 1 ? "" : "s");
    if (held) text += " and " + std::to_string(held) + " waiting for approval (held)";
    long skipped_total = 0;
    for (const auto& [why, count] : skipped) skipped_total += count;
    text += "; skipped " + std::to_string(skipped_total);
    if (skipped_total) {
        text += " (";
        bool first = true;
        for (const auto& [why, count] : skipped) {
            if (!first) text += ", ";
            first = false;
            text += std::to_string(count) + " " + why;
        }
        text += ")";
    }
    return text;
}

}  // namespace inkly
