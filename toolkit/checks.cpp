// Address checks for e-mail addresses and URLs.
#include "hcgi.h"

// ===========================================================================
// Address checks

int hCheckEmail(std::optional<std::string_view> text) {
    if (!text || text->size() > 60) return 0;
    int count = 0;
    for (std::size_t j = 0; j < text->size(); ++j) {
        unsigned char c = static_cast<unsigned char>((*text)[j]);
        if (c == '@') {
            ++count;
            if (count != 1 || j == 0) return 0;
        } else if (c == '.') {
            ++count;
            if (count <= 1 || count > 5) return 0;
            char prev = (*text)[j - 1];
            if (prev == '@' || prev == '.') return 0;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '-' || c == '_')) {
            return 0;
        }
    }
    return (count >= 2 && count <= 5) ? 1 : 0;
}

int hCheckURL(std::optional<std::string_view> text) {
    if (!text) return 0;
    static constexpr std::string_view schemes[] = {"http://", "ftp://", "telnet://", "mailto:", "news:"};
    for (std::string_view s : schemes)
        if (text->substr(0, s.size()) == s) return 1;
    return 0;
}

