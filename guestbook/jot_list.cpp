// Article files and the list page.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "jot.h"
#include "article.h"
#include "jot_list.h"
#include "jot_template.h"
#include "jot_session.h"
#include "jot_html.h"
#include "jot_i18n.h"
#include "jot_pager.h"

int GetArticle(const std::string& path, ArticleRecord& record) {
    // Read in pieces: an article of any size costs the memory of its
    // comment, not of its file as well.
    ArticleReader reader(record);
    if (!hfRead(path, [&reader](std::string_view name, std::string_view value) { reader.pair(name, value); }) ||
        reader.pairs() == 0)
        return 0;
    reader.finish();
    return 1;
}

ArticleWalk::ArticleWalk(const std::string& db, int first, int last, int step)
    : db_(db), at_(first), last_(last), step_(step < 0 ? -1 : 1) {}

std::optional<int> ArticleWalk::next() {
    if (listed_) {
        if (taken_ >= rest_.size()) return std::nullopt;
        return rest_[taken_++];
    }
    if ((last_ - at_) * step_ < 0) return std::nullopt;
    const int n = static_cast<int>(at_);
    at_ += step_;
    return n;
}

void ArticleWalk::found() { misses_ = 0; }

void ArticleWalk::missed() {
    if (listed_ || ++misses_ < kWalkMisses) return;
    listed_ = true;
    // The names of the folder beyond the number tried last, within the walk.
    const int fd = hOpen(BoardDir(db_), O_RDONLY | O_DIRECTORY);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return;  // (nothing more to walk: every open would fail the same way)
    }
    const long low = std::min(at_, last_), high = std::max(at_, last_);
    while (const dirent* entry = ::readdir(dir))
        if (const int n = ArticleFileNumber(entry->d_name); n >= low && n <= high) rest_.push_back(n);
    ::closedir(dir);
    if (step_ > 0) std::sort(rest_.begin(), rest_.end());
    else std::sort(rest_.begin(), rest_.end(), [](int a, int b) { return a > b; });
}

void FreeArticle(ArticleRecord& record) {
    record.text.clear();
    record.text.shrink_to_fit();
}

int FindMode(const std::string& HTMLMode, const std::string& LinkTarget) {
    if (HTMLMode == "true") return 0;
    return LinkTarget.empty() ? 2 : 3;
}

namespace {

// The list's date line: year, month, day, hour and minute, in the order
// and with the marks each language writes a date with.
// TRANSLATORS: %1$s year (two digits), %2$s month, %3$s day, %4$s hour, %5$s minute.
constexpr const char* kDateLine = N_("%1$s.%2$s.%3$s (%4$s:%5$s)");

// Appends the pieces to the page as they are: the rows of an article are
// fixed text around values, and formatting them would cost more than all
// the rest of the article's work.
void put(std::initializer_list<std::string_view> pieces) { hWriteRaw(pieces); }

// A number as "%2d" prints it: right-aligned in two places at least.
std::string two_wide(int number) {
    std::string text = std::to_string(number);
    if (text.size() < 2) text.insert(text.begin(), ' ');
    return text;
}

// Where the page before the one that starts at `start` starts: the article
// `per_page` articles above it (the highest one when fewer are, or with no
// limit), as the DOWN link of that page leads here; 0 when no article lies
// above `start` (the UP link then leads to the newest page).
int PreviousPage(const std::string& db, int start, int lastnum, long per_page) {
    ArticleRecord record;
    int previous = 0;
    long counted = 0;
    ArticleWalk walk(db, std::max(start, 0) + 1, lastnum, 1);
    while (const std::optional<int> n = walk.next()) {
        if (!GetArticle(ArticlePath(db, *n), record)) {
            walk.missed();
            continue;
        }
        walk.found();
        previous = *n;
        if (per_page > 0 && ++counted == per_page) break;
    }
    return previous;
}

// The comment for HTML mode with a <br> between its lines, where a line
// ends outside a tag of the visitor's markup (inside one, the blank stays).
std::string WithBreaks(const ArticleRecord& record) {
    const std::string& text = record.text;
    std::string out;
    out.reserve(text.size() + 4 * record.line_ends.size());
    bool in_tag = false;
    char quote = '\0';
    std::size_t next = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (next < record.line_ends.size() && at == record.line_ends[next]) {
            ++next;
            // (the blank after the last line stays)
            out += in_tag || at + 1 == text.size() ? " " : "<br>";
            continue;
        }
        if (in_tag) {
            if (quote) {
                if (c == quote) quote = '\0';
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                in_tag = false;
            }
        } else if (c == '<' && at + 1 < text.size()) {
            const char n = text[at + 1];
            in_tag = n == '/' || n == '!' || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string HtmlModeComment(const ArticleRecord& record, const ArticleView& view) {
    return view.line_breaks && !record.line_ends.empty() ? WithBreaks(record) : record.text;
}

// The owner's reply under an article, a row of its own for the templates'
// style: the owner's name and the reply's date, then its lines, filtered as
// the comment is (escaped, or in HTML mode through the allowlist).
static void PrintReply(const ArticleRecord& record, int mode, bool nofollow, const ArticleView& view) {
    put({"  <tr class='reply'><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>", hEscape(T("Reply")),
         "</font></td><td><font size=1 face='arial' color=green>"});
    hWriteText(view.owner_name);
    // (the date in the language's own order, as the date line has it)
    put({" - ",
         hEscape(Tf(kDateLine, {two_wide(record.reply_year), two_wide(record.reply_mon), two_wide(record.reply_day),
                                two_wide(record.reply_hour), two_wide(record.reply_min)})),
         "</font><br><font size=2 face='", FontK(), "'>\n"});
    if (mode == 0) {
        std::string joined;
        for (std::size_t i = 0; i < record.reply_lines.size(); ++i) {
            if (i) joined += "<br>";
            joined += record.reply_lines[i];
        }
        hWriteRaw(SanitizeHtml(joined, nofollow));
    } else {
        for (std::size_t i = 0; i < record.reply_lines.size(); ++i) {
            if (i) hWriteRaw("<br>");
            hPuts(mode, record.reply_lines[i], nofollow);
        }
    }
    hWriteRaw("</font></td></tr>\n");
}

void PrintArticle0(const BoardRequest& request, const ArticleRecord& record, int number, int mode,
                   const std::string& target, int width, bool nofollow, const ArticleView& view) {
    const std::string num = std::to_string(number);
    // The article's anchor: links to one entry (the feed's, the mail's) land on it.
    put({"<table border=0 width=", std::to_string(width), " id='a", num, "'><!-- Physical number ", num, " -->\n"});
    put({"  <tr><td bgcolor=f0f0f0 align=center><a href='", kScriptName, "?db=", request.db, "&mode=delete&Num=", num,
         "'><img src='icon/delete.gif' alt='", hEscape(T("Delete")), "' border=0></a></td>"});
    if (record.broken) {
        hWrite("<td><font size=1 face='arial' color=green>%s<font color=red>%s</font></font></td></tr>\n",
               Tf("Number %s - ", {std::to_string(number)}), T("This article is brocken"));
        hWriteRaw("</table>\n\n");
        return;
    }
    // Every stored field is visitor text: it is escaped, so none of it can
    // become markup.  Only the comment follows the board's filter mode
    // (in HTML mode through the allowlist of jot_html.cpp).
    // (as "%2d" and "%s" would print them: a value ends at a NUL byte)
    if (CurrentLanguage().empty())
        put({"<td><font size=1 face='arial' color=green>", two_wide(record.year), ".", two_wide(record.mon), ".",
             two_wide(record.day), " (", two_wide(record.hour), ":", two_wide(record.min), ")"});
    else  // the date in the language's own order
        put({"<td><font size=1 face='arial' color=green>",
             hEscape(Tf(kDateLine, {two_wide(record.year), two_wide(record.mon), two_wide(record.day),
                                    two_wide(record.hour), two_wide(record.min)}))});
    if (view.show_address) {
        if (CurrentLanguage().empty()) {
            put({" from '"});
            hWriteText(record.remote_addr.c_str());
            put({"' of '"});
            hWriteText(record.remote_host.c_str());
            put({"'"});
        } else {
            put({hEscape(Tf(" from '%s' of '%s'", {record.remote_addr.c_str(), record.remote_host.c_str()}))});
        }
    }
    put({"</font></td></tr>\n"});
    // (the rows' labels end in what they always have: "</font></td>" or "</td>")
    auto row_start = [](const char* label, std::string_view end) {
        put({"  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>", hEscape(T(label)), end,
             "<td><font size=2 face='", FontK(), "'>"});
    };
    auto plain = [&](const std::string& value, const char* label, std::string_view end = "</td>") {
        if (value.empty()) return;
        row_start(label, end);
        hWriteText(value);
        put({"</font></td></tr>\n"});
    };
    plain(record.name, N_("Name"), "</font></td>");
    plain(record.sex, N_("Sex"));
    plain(record.birth, N_("Birthday"));
    if (!record.email.empty() && view.show_email) {
        row_start(N_("E-mail"), "</td>");
        put({"<a href='mailto:"});
        hWriteText(record.email);
        put({"'>"});
        hWriteText(record.email);
        put({"</a></font></td></tr>\n"});
    }
    if (!record.homeurl.empty()) {
        row_start(N_("HomePage URL"), "</td>");
        // A link only to an address that passes the check the post makes: a
        // file written otherwise (by hand, or before values were cut) shows
        // its text, never a script link.
        if (hCheckURL(record.homeurl)) {
            put({"<a href='"});
            hWriteText(record.homeurl);
            put({"' target='"});
            hWriteText(target);
            put({"'", nofollow ? " rel='nofollow ugc'" : "", ">"});
            hWriteText(record.homeurl);
            put({"</a></font></td></tr>"});
        } else {
            hWriteText(record.homeurl);
            put({"</font></td></tr>"});
        }
    }
    plain(record.hometitle, N_("HomePage Title"));
    plain(record.phone, N_("Phone"));
    plain(record.address, N_("Address"));
    if (!record.text.empty()) {
        row_start(N_("Comments"), "</td>");
        hWriteRaw("\n");
        if (mode == 0) {
            hWriteRaw(SanitizeHtml(HtmlModeComment(record, view), nofollow));
        } else if (!view.line_breaks || record.line_ends.empty()) {
            hPuts(mode, record.text, nofollow);
        } else {
            // The filter's words never cross the blank that ends a line: a
            // line at a time is the comment filtered whole, with a <br> for
            // each blank between two lines.
            std::size_t from = 0;
            for (std::size_t i = 0; i < record.line_ends.size(); ++i) {
                const std::size_t end = record.line_ends[i];
                hPuts(mode, std::string_view(record.text).substr(from, end - from), nofollow);
                hWriteRaw(end + 1 == record.text.size() ? " " : "<br>");
                from = end + 1;
            }
            hPuts(mode, std::string_view(record.text).substr(from), nofollow);
        }
        hWriteRaw("</font></td></tr>\n");
    }
    if (!record.reply_lines.empty()) PrintReply(record, mode, nofollow, view);
    if (view.reply_links)
        put({"  <tr><td></td><td align=right><font size=2 face='arial'><a href='", kScriptName, "?db=", request.db,
             "&mode=reply&Num=", num, "'>", hEscape(T("Reply")), "</a></font></td></tr>\n"});
    put({"  <tr><td><img src='icon/line.gif' alt='' height=1 width=120></td><td><img src='icon/line.gif' alt='' height=1 width=",
         std::to_string(width - 120), "></td></tr>\n"});
    hWriteRaw("</table>\n\n");
}

void WriteNotice(const std::string& notice) {
    if (!notice.empty())
        hWrite("<center role=status><font size=2 face='arial'><b>%s</b></font></center>\n<p>\n", notice);
}

void jot_list(const BoardRequest& request, const BoardConfig& config) {
    const int width = static_cast<int>(hAtoi(config.TableWidth));
    const bool nofollow = config.guard && config.guard->NoFollow;
    const int access = hUpdateCounter(BoardPath(request.db, "count.conf"));
    const int mode = FindMode(config.HTMLMode, config.LinkTarget);
    ArticleView view = BoardArticleView(config);
    view.reply_links = SessionCookieValid(request, config);
    SendHeadTemplate("message/listhead.html", &request.db);
    hWrite("<center><font size=3 face='%s'><b>%s</b></font></center>\n\n", FontK(), hRaw(config.Message));
    hWrite("<p>\n");
    WriteNotice(request.notice);
    hWrite("<table border=0 width=%d cellspacing=0>\n", width + 6);
    hWrite("  <tr bgcolor=black><td width=%d align=center><a href='%s?db=%s&mode=admin'><img src='%s' alt='%s' "
           "border=0></a></td>",
           120, kScriptName, request.db.c_str(), "icon/admin.gif", T("Admin"));
    hWrite("<td width=%d align=right><font size=2 color=white face='arial'><b>%s</b></font> "
           "</td></tr>\n",
           width - 120, Tf("Access : %s", {std::to_string(access)}).c_str());
    hWrite("</table>\n\n");

    // No article lies above the highest number issued, so a larger Num never
    // makes the walk longer than the board.
    const bool from_num = request.Num != 0;
    const int start = from_num ? std::min(request.Num, request.lastnum) : request.lastnum;
    const long per_page = hAtoi(config.ArticlesPerPage);
    int next_page = 0;
    int shown = 0;
    ArticleRecord record;
    ArticleWalk walk(request.db, start, 1, -1);
    while (const std::optional<int> n = walk.next()) {
        if (!GetArticle(ArticlePath(request.db, *n), record)) {
            walk.missed();
            continue;
        }
        walk.found();
        if (per_page > 0 && ++shown > per_page) {
            next_page = *n;
            break;
        }
        PrintArticle0(request, record, *n, mode, config.LinkTarget, width, nofollow, view);
    }
    FreeArticle(record);

    // Pages by number on a board that asks for them (an arithmetic place
    // each: no walk beyond the articles shown).
    if (config.Pager == "yes") hWriteRaw(PagerMarkup(request.db, start, request.lastnum, per_page));
    hWrite("<table border=0 width=%d><tr><td>\n", width);
    // Linked only when they pass the URL check, as a visitor's home page is
    // (a db.conf written otherwise than by the admin save may hold anything).
    if (!config.HomeURL.empty() && hCheckURL(config.HomeURL))
        hWrite("  <a href='%s' target='%s'><img src='%s' alt='%s' border=0></a>\n", config.HomeURL,
               config.HomeTarget, "icon/home.gif", T("Home"));
    if (!config.BackURL.empty() && hCheckURL(config.BackURL))
        hWrite("  <a href='%s' target='%s'><img src='%s' alt='%s' border=0></a>\n", config.BackURL,
               config.BackTarget, "icon/back.gif", T("Back"));
    hWrite("  <a href='%s'><img src='%s' alt='%s' border=0></a>\n", HelpFile(), "icon/help.gif", T("Help"));
    hWrite("</td><td align=right>\n");
    if (from_num) {
        const int previous = PreviousPage(request.db, start, request.lastnum, per_page);
        if (previous)
            hWrite("  <a href='%s?db=%s&mode=list&Num=%d'><img src='%s' alt='%s' border=0></a>\n", kScriptName,
                   request.db.c_str(), previous, "icon/up.gif", T("Up"));
        else
            hWrite("  <a href='%s?db=%s&mode=list'><img src='%s' alt='%s' border=0></a>\n", kScriptName, request.db.c_str(),
                   "icon/up.gif", T("Up"));
    }
    if (next_page)
        hWrite("  <a href='%s?db=%s&mode=list&Num=%d'><img src='%s' alt='%s' border=0></a>\n", kScriptName,
               request.db.c_str(), next_page, "icon/down.gif", T("Down"));
    hWrite("  <a href='%s?db=%s&mode=write'><img src='%s' alt='%s' border=0></a>\n", kScriptName, request.db.c_str(),
           "icon/write.gif", T("Write"));
    hWrite("</td></tr></table>\n\n");
    hSendFile("message/listtail.html");
}
