// Article files and the list page.
#include <algorithm>

#include "jot.h"
#include "jot_html.h"

int GetArticle(const std::string& path, ArticleRecord& record) {
    PairList list = hfParse(path);
    if (list.empty()) return 0;
    DecodeArticle(list, record);
    return 1;
}

void FreeArticle(ArticleRecord& record) {
    record.text.clear();
    record.text.shrink_to_fit();
}

int FindMode(const std::string& HTMLMode, const std::string& LinkTarget) {
    if (HTMLMode == "true") return 0;
    return LinkTarget.empty() ? 2 : 3;
}

void PrintArticle0(const BoardRequest& request, const ArticleRecord& record, int number, int mode,
                   const std::string& target, int width, bool nofollow) {
    hWrite("<table border=0 width=%d><!-- Physical number %d -->\n", width, number);
    hWrite("  <tr><td bgcolor=f0f0f0 align=center><a href='%s?db=%s&mode=delete&Num=%d'><img src='%s' "
           "border=0></a></td>",
           kScriptName, request.db.c_str(), number, "icon/delete.gif");
    if (record.broken) {
        hWrite("<td><font size=1 face='arial' color=green>Number %d - <font color=red>This article is "
               "brocken</font></font></td></tr>\n",
               number);
        hWrite("</table>\n\n");
        return;
    }
    // Every stored field is visitor text: it is escaped, so none of it can
    // become markup.  Only the comment follows the board's filter mode
    // (in HTML mode through the allowlist of jot_html.cpp).
    hWrite("<td><font size=1 face='arial' color=green>%2d.%2d.%2d (%2d:%2d) from '%s' of '%s'</font></td></tr>\n",
           record.year, record.mon, record.day, record.hour, record.min,
           hEscape(record.remote_addr).c_str(), hEscape(record.remote_host).c_str());
    auto row_start = [](const char* label) {
        hWrite("  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>%s<td><font size=2 face='%s'>",
               label, FontK());
    };
    auto plain = [&](const std::string& value, const char* label) {
        if (value.empty()) return;
        row_start(label);
        hWrite("%s</font></td></tr>\n", hEscape(value).c_str());
    };
    plain(record.name, "Name</font></td>");
    plain(record.sex, "Sex</td>");
    plain(record.birth, "Birthday</td>");
    if (!record.email.empty()) {
        std::string email = hEscape(record.email);
        row_start("E-mail</td>");
        hWrite("<a href='mailto:%s'>%s</a></font></td></tr>\n", email.c_str(), email.c_str());
    }
    if (!record.homeurl.empty()) {
        std::string url = hEscape(record.homeurl);
        row_start("HomePage URL</td>");
        // A link only to an address that passes the check the post makes: a
        // file written otherwise (by hand, or before values were cut) shows
        // its text, never a script link.
        if (hCheckURL(record.homeurl))
            hWrite("<a href='%s' target='%s'%s>%s</a></font></td></tr>", url.c_str(), hEscape(target).c_str(),
                   nofollow ? " rel='nofollow ugc'" : "", url.c_str());
        else
            hWrite("%s</font></td></tr>", url.c_str());
    }
    plain(record.hometitle, "HomePage Title</td>");
    plain(record.phone, "Phone</td>");
    plain(record.address, "Address</td>");
    if (!record.text.empty()) {
        row_start("Comments</td>");
        hWrite("\n");
        if (mode == 0) hWriteRaw(SanitizeHtml(record.text));
        else hPuts(mode, record.text, nofollow);
        hWrite("</font></td></tr>\n");
    }
    hWrite("  <tr><td><img src='%s' height=%d width=%d></td><td><img src='%s' height=%d width=%d></td></tr>\n",
           "icon/line.gif", 1, 120, "icon/line.gif", 1, width - 120);
    hWrite("</table>\n\n");
}

void jot_list(const BoardRequest& request, const BoardConfig& config) {
    const int width = static_cast<int>(hAtoi(config.TableWidth));
    const bool nofollow = request.nofollow ? *request.nofollow : BoardNoFollow(request.db);
    const int access = hUpdateCounter(BoardPath(request.db, "count.conf"));
    const int mode = FindMode(config.HTMLMode, config.LinkTarget);
    hSendFile("message/listhead.html");
    hWrite("<center><font size=3 face='%s'><b>%s</b></font></center>\n\n", FontK(), config.Message.c_str());
    hWrite("<p>\n");
    hWrite("<table border=0 width=%d cellspacing=0>\n", width + 6);
    hWrite("  <tr bgcolor=black><td width=%d align=center><a href='%s?db=%s&mode=admin'><img src='%s' "
           "border=0></a></td>",
           120, kScriptName, request.db.c_str(), "icon/admin.gif");
    hWrite("<td width=%d align=right><font size=2 color=white face='arial'><b>Access : %d</b></font> "
           "</td></tr>\n",
           width - 120, access);
    hWrite("</table>\n\n");

    // No article lies above the highest number issued, so a larger Num never
    // makes the walk longer than the board.
    const bool from_num = request.Num != 0;
    const int start = from_num ? std::min(request.Num, request.lastnum) : request.lastnum;
    const long per_page = hAtoi(config.ArticlesPerPage);
    int next_page = 0;
    int shown = 0;
    ArticleRecord record;
    for (int n = start; n >= 1; --n) {
        if (!GetArticle(ArticlePath(request.db, n), record)) continue;
        if (per_page > 0 && ++shown > per_page) {
            next_page = n;
            break;
        }
        PrintArticle0(request, record, n, mode, config.LinkTarget, width, nofollow);
    }
    FreeArticle(record);

    hWrite("<table border=0 width=%d><tr><td>\n", width);
    if (!config.HomeURL.empty())
        hWrite("  <a href='%s' target='%s'><img src='%s' border=0></a>\n", hEscape(config.HomeURL).c_str(),
               hEscape(config.HomeTarget).c_str(), "icon/home.gif");
    if (!config.BackURL.empty())
        hWrite("  <a href='%s' target='%s'><img src='%s' border=0></a>\n", hEscape(config.BackURL).c_str(),
               hEscape(config.BackTarget).c_str(), "icon/back.gif");
    hWrite("  <a href='%s'><img src='%s' border=0></a>\n", "message/help.txt", "icon/help.gif");
    hWrite("</td><td align=right>\n");
    if (from_num) hWrite("  <a href='javascript:history.back()'><img src='%s' border=0></a>\n", "icon/up.gif");
    if (next_page)
        hWrite("  <a href='%s?db=%s&mode=list&Num=%d'><img src='%s' border=0></a>\n", kScriptName,
               request.db.c_str(), next_page, "icon/down.gif");
    hWrite("  <a href='%s?db=%s&mode=write'><img src='%s' border=0></a>\n", kScriptName, request.db.c_str(),
           "icon/write.gif");
    hWrite("</td></tr></table>\n\n");
    hSendFile("message/listtail.html");
}
