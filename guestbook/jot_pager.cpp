// The list page's pager (a board with Pager=yes).
#include "jot_pager.h"

#include <algorithm>

#include "jot.h"
#include "jot_i18n.h"

namespace {

// Pages shown by number on each side of the current one.
constexpr long kAround = 2;

}  // namespace

std::string PagerMarkup(const std::string& db, int start, int lastnum, long per_page) {
    if (per_page <= 0 || lastnum <= per_page) return "";
    const long pages = (static_cast<long>(lastnum) + per_page - 1) / per_page;
    start = std::clamp(start, 1, lastnum);
    const long current = std::min(pages, (lastnum - start) / per_page + 1);
    const std::string base = std::string(kScriptName) + "?db=" + hEscape(db);
    auto href = [&](long page) {
        // The first page is the board's own address, as the list is reached.
        if (page == 1) return base;
        return base + "&amp;Num=" + std::to_string(lastnum - (page - 1) * per_page);
    };
    std::string out = "<nav class='pager' aria-label='" + hEscape(T("Pages")) + "'>\n";
    auto link = [&](long page, const char* text, const char* rel) {
        out += "  <a href='" + href(page) + "'";
        if (rel) out += std::string(" rel='") + rel + "'";
        if (page == current && !rel) out += " aria-current='page'";
        out += ">";
        out += hEscape(text);
        out += "</a>\n";
    };
    if (current > 1) {
        link(1, T("First"), "first");
        link(current - 1, T("Previous"), "prev");
    }
    for (long p = std::max(1L, current - kAround); p <= std::min(pages, current + kAround); ++p)
        link(p, std::to_string(p).c_str(), nullptr);
    if (current < pages) {
        link(current + 1, T("Next"), "next");
        link(pages, T("Last"), "last");
    }
    out += "</nav>\n";
    return out;
}
