// Address checks for e-mail addresses and URLs.
#include "hcgi.h"

// ===========================================================================
// Address checks

int hCheckEmail(std::optional<std::string_view> text) {
    if (!text || text->size() > 60) return 0;
    // `count` is the "@" and the dots after it: the part after the "@" holds
    // one to four dots.  Dots before the "@" are counted apart: ordinary
    // addresses (first.last@, jy+gb@) hold them, but never at the start, at
    // the end of that part or two in a row.
    int count = 0;
    bool seen_at = false;
    for (std::size_t j = 0; j < text->size(); ++j) {
        unsigned char c = static_cast<unsigned char>((*text)[j]);
        if (c == '@') {
            ++count;
            if (count != 1 || j == 0 || (*text)[j - 1] == '.') return 0;
            seen_at = true;
        } else if (c == '.') {
            if (j == 0 || (*text)[j - 1] == '.' || (*text)[j - 1] == '@') return 0;
            if (!seen_at) continue;
            if (++count > 5) return 0;
        } else if (c == '+') {
            if (seen_at) return 0;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '-' || c == '_')) {
            return 0;
        }
    }
    return (count >= 2 && count <= 5) ? 1 : 0;
}

int hCheckURL(std::optional<std::string_view> text) {
    if (!text) return 0;
    static constexpr std::string_view schemes[] = {"http://", "https://", "ftp://", "telnet://", "mailto:",
                                                   "news:"};
    for (std::string_view s : schemes)
        if (text->substr(0, s.size()) == s) return 1;
    return 0;
}
