// The text filter: escaping and automatic links for visitor text.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hcgi.h"
#include "internal.h"

using namespace hcgi_internal;

// ===========================================================================
// Text filter

namespace {
// Both quotes and both angle brackets are in this set, so a token can hold none of them; hPuts
// relies on that when it copies a token unescaped into a single-quoted attribute. The length must
// match the number of characters listed.
constexpr ByteSet kDelimiters(std::string_view(" `(){}[]<>&\"',\r\n", 16));
}

std::optional<std::string_view> hcgi_internal::_strtok2(TokenState& state, std::optional<std::string_view> text,
                                                        std::string_view delimiters, char& found) {
    return _strtok2(state, text, ByteSet(delimiters), found);
}

std::optional<std::string_view> hcgi_internal::_strtok2(TokenState& state, std::optional<std::string_view> text,
                                                        const ByteSet& delimiters, char& found) {
    if (text) {
        state.rest = *text;
        state.done = false;
    }
    if (state.done) {
        found = '\0';
        return std::nullopt;
    }
    std::size_t i = 0;
    while (i < state.rest.size() && !delimiters.has[static_cast<unsigned char>(state.rest[i])]) ++i;
    if (i < state.rest.size()) {
        found = state.rest[i];
        std::string_view token = state.rest.substr(0, i);
        state.rest.remove_prefix(i + 1);
        return token;
    }
    found = '\0';
    std::string_view token = state.rest;
    state.rest = {};
    state.done = true;
    if (token.empty()) return std::nullopt;
    return token;
}

namespace {

// Where an address that ends `word` ends: before the punctuation of the
// sentence around it (a trailing ".", ",", ";", ":", "!" or "?").  A ")"
// never gets this far: it is a delimiter, so an unmatched one after an
// address is always text.
std::string_view LinkEnd(std::string_view word) {
    while (!word.empty() && std::string_view(".,;:!?").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    return word;
}

}  // namespace

void hPuts(int mode, std::string_view text, bool nofollow) {
    if (mode == 0) {
        hWriteRaw(text);
        return;
    }
    if (mode < 0 || mode > 6) hError(hInternalError, "_autolink() : Invalid Mode (%d)", mode);
    const bool escape = mode <= 3;
    const bool autolink = mode == 2 || mode == 3 || mode == 5 || mode == 6;
    const std::string_view target = (mode == 3 || mode == 6) ? "_top" : "";
    bool in_tag = false;
    std::string out;
    out.reserve(text.size() + 64);
    TokenState state;
    char found = '\0';
    for (auto token = _strtok2(state, text, kDelimiters, found); token;
         token = _strtok2(state, std::nullopt, kDelimiters, found)) {
        if (!in_tag) {
            int kind = 0;
            std::string_view link = *token;
            // (an empty token, between two delimiters, is no address: a
            // comment of many line breaks costs no checks)
            if (autolink && !token->empty()) {
                link = LinkEnd(*token);
                static constexpr std::string_view schemes[] = {"http://", "https://", "ftp://", "telnet://",
                                                              "news:", "mailto:"};
                // (no link without a ":" or an "@": most words are none)
                if (link.find(':') != std::string_view::npos)
                    for (std::string_view s : schemes)
                        if (link.starts_with(s)) kind = 1;
                if (!kind && link.find('@') != std::string_view::npos && hCheckEmail(link)) kind = 2;
            }
            if (kind == 0) {
                out += *token;
            } else {
                out += kind == 1 ? "<a href='" : "<a href='mailto:";
                out += link;
                out += "' target='";
                out += target;
                out += nofollow ? "' rel='nofollow ugc'>" : "'>";
                out += link;
                out += "</a>";
                // The sentence's punctuation after the address stays text.
                out += token->substr(link.size());
            }
        }
        if (escape) {
            // Through the one escaping function; the apostrophe stays as it
            // is (visitor text is element text, never an attribute value, and
            // pages have always shown it so).
            if (found == '\'') out += found;
            else if (found != '\0') hEscapeAppend(out, std::string_view(&found, 1));
        } else if (found == '<') {
            in_tag = true;
        } else if (found == '>') {
            in_tag = false;
        } else if (!in_tag && found != '\0') {
            out += found;
        }
    }
    hWriteRaw(out);
}


