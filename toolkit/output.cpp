// Page output and the error page, and the one HTML escaping function.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hcgi.h"
#include "internal.h"

using namespace hcgi_internal;

// ===========================================================================
// Output, small files and the error page

namespace {
// Room made for the page at its first write: one allocation for an ordinary
// page, which is kept whole until the request ends.
constexpr std::size_t kPageRoom = 64 * 1024;
// Room hWrite makes for one formatted piece before it knows its length.
constexpr std::size_t kGuess = 256;

// The page buffer, made large enough for an ordinary page at its first use,
// so that it is not regrown and copied over and over while a page is built.
std::string& page_buffer(hRequest& r) {
    if (r.out.capacity() < kPageRoom + kGuess) r.out.reserve(kPageRoom + kGuess);
    return r.out;
}
}  // namespace

namespace {

// Appends `format` with its arguments as vsnprintf writes them when its only
// conversions are %s, %d and %% without flags, width, precision or length
// (nearly every page's format).  false at any other conversion, with `out`
// as it was and `args` partly used: the caller formats from a copy.
bool append_plain(std::string& out, const char* format, va_list args) {
    const std::size_t old = out.size();
    for (const char* p = format;;) {
        const char* percent = std::strchr(p, '%');
        if (!percent) {
            out.append(p);
            return true;
        }
        out.append(p, static_cast<std::size_t>(percent - p));
        switch (percent[1]) {
            case 's': {
                const char* text = va_arg(args, const char*);
                out.append(text ? text : "(null)");
                break;
            }
            case 'd': {
                char digits[16];
                const auto end = std::to_chars(digits, digits + sizeof digits, va_arg(args, int)).ptr;
                out.append(digits, static_cast<std::size_t>(end - digits));
                break;
            }
            case '%':
                out += '%';
                break;
            default:
                out.resize(old);
                return false;
        }
        p = percent + 2;
    }
}

}  // namespace

std::optional<std::string> hcgi_internal::vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

const char* hStatusReason(int status) {
    switch (status) {
        case 200: return "OK";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Internal Server Error";
    }
}

void hSetStatus(int status) { hCurrentRequest().status = status; }

void hKeepPreamble() {
    hRequest& r = hCurrentRequest();
    r.kept = r.out.size();
}

namespace {

// The header block of the page: its type, its status and the protective
// headers every page carries.
std::string header_block(const hRequest& r) {
    std::string headers = "Content-type: " + r.content_type;
    // A text type names the installation's character set, so that a browser
    // never has to guess it (an error page has no template to declare it).
    if (const std::string& charset = hSettings().charset;
        !charset.empty() && r.content_type.starts_with("text/") && r.content_type.find(';') == std::string::npos) {
        headers += "; charset=";
        headers += charset;
    }
    headers += "\nStatus: " + std::to_string(r.status) + " " + hStatusReason(r.status) + "\n";
    // No content sniffing, framing only by the site itself (and the origins
    // the installation names), no address with its query string sent to
    // other sites, and no cached copy of a page that carries the admin token
    // or a password.
    headers += "X-Content-Type-Options: nosniff\n"
               "X-Frame-Options: SAMEORIGIN\n"
               "Content-Security-Policy: frame-ancestors 'self'";
    // Only the source list of the one directive: an installation setting
    // with a line break, ';' or ',' cannot add headers or directives.
    std::string extra = hSettings().frame_ancestors;
    for (char& c : extra)
        if (c == '\r' || c == '\n' || c == ';' || c == ',') c = ' ';
    hRemoveSpace(extra);
    if (!extra.empty()) headers += " " + extra;
    headers += "\nReferrer-Policy: same-origin\n";
    if (r.no_store) headers += "Cache-Control: no-store\n";
    headers += r.extra_headers;
    headers += "\n";
    return headers;
}

void hand_on(hRequest& r, std::string_view bytes) {
    if (bytes.empty()) return;
    if (r.sink) r.sink(bytes);
    else std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

void hFlush() {
    hRequest& r = hCurrentRequest();
    if (!r.header_written && !r.content_type.empty()) {
        r.header_written = true;
        hand_on(r, header_block(r));
    }
    hand_on(r, r.out);
    r.out.clear();
    r.kept = 0;
    if (!r.sink) std::fflush(stdout);
}

void hReplacePage(std::string type) {
    hRequest& r = hCurrentRequest();
    r.content_type = std::move(type);
    r.out.clear();
    r.kept = 0;
}

void hAddHeader(std::string_view name, std::string_view value) {
    hRequest& r = hCurrentRequest();
    r.extra_headers.append(name);
    r.extra_headers += ": ";
    for (char c : value) r.extra_headers += (c == '\r' || c == '\n') ? ' ' : c;
    r.extra_headers += '\n';
}

void hContentType(const char* type) {
    hRequest& r = hCurrentRequest();
    if (r.header_written || !r.content_type.empty()) return;
    r.content_type = type;
}

void hExit(int status) {
    if (hCurrentRequest().drivers > 0) throw hExitCalled{status};
    hFlush();
    std::exit(status);
}

void hWrite(const char* format, ...) {
    hRequest& r = hCurrentRequest();
    va_list args;
    va_start(args, format);
    page_buffer(r);
    va_list first, second;
    va_copy(first, args);
    // The conversions of nearly every page's format, made here: a call of
    // vsnprintf costs more than the piece it writes.
    const bool plain = append_plain(r.out, format, args);
    va_end(args);
    if (!plain) {
        // Formatted straight into the page buffer; a second pass only when
        // the first guess of room was short.
        const std::size_t old = r.out.size();
        va_copy(second, first);
        r.out.resize(old + kGuess);
        int n = std::vsnprintf(r.out.data() + old, kGuess + 1, format, first);
        if (n < 0) {
            r.out.resize(old);
        } else if (static_cast<std::size_t>(n) > kGuess) {
            r.out.resize(old + static_cast<std::size_t>(n));
            std::vsnprintf(r.out.data() + old, static_cast<std::size_t>(n) + 1, format, second);
        } else {
            r.out.resize(old + static_cast<std::size_t>(n));
        }
        va_end(second);
    }
    va_end(first);
}

void hWriteRaw(std::string_view bytes) { hWriteRaw({bytes}); }

void hWriteRaw(std::initializer_list<std::string_view> pieces) {
    std::string& out = page_buffer(hCurrentRequest());
    // Room made for all of them at once, then each appended (a resize would
    // first clear what the pieces then overwrite).
    std::size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    if (out.capacity() - out.size() < total) out.reserve(out.size() + total);
    for (std::string_view piece : pieces) out.append(piece);
}

void hWriteEscaped(std::string_view text) { hEscapeAppend(page_buffer(hCurrentRequest()), text); }

namespace {

// One printf conversion of `directive` (e.g. "%-5s") with one argument.
template <class T>
std::optional<std::string> format_one(const std::string& directive, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, directive.c_str(), value);
#pragma GCC diagnostic pop
    return out;
}

// printf of `format`, each %s argument HTML-escaped after it was formatted
// (so a precision never cuts an entity); none when formatting fails.
std::optional<std::string> vformat_escaped(const char* format, va_list given) {
    va_list args;
    va_copy(args, given);
    std::string out;
    std::optional<std::string> failed;
    auto fail = [&]() {
        va_end(args);
        return failed;
    };
    const char* p = format;
    while (*p) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            out.append(p);
            break;
        }
        out.append(p, pct);
        const char* q = pct + 1;
        if (*q == '%') {
            out += '%';
            p = q + 1;
            continue;
        }
        // The conversion again, with any '*' replaced by its argument.
        std::string directive = "%";
        while (*q && std::strchr("-+ #0", *q)) directive += *q++;
        if (*q == '*') {
            directive += std::to_string(va_arg(args, int));
            ++q;
        }
        while (*q >= '0' && *q <= '9') directive += *q++;
        if (*q == '.') {
            ++q;
            if (*q == '*') {
                int precision = va_arg(args, int);
                if (precision >= 0) {
                    directive += '.';
                    directive += std::to_string(precision);
                }
                ++q;
            } else {
                directive += '.';
            }
            while (*q >= '0' && *q <= '9') directive += *q++;
        }
        std::string length;
        while (*q && std::strchr("hlLqjzt", *q)) length += *q++;
        const char conversion = *q;
        if (!conversion) return fail();
        directive += length;
        directive += conversion;
        std::optional<std::string> piece;
        switch (conversion) {
            case 'd': case 'i':
                if (length == "l") piece = format_one(directive, va_arg(args, long));
                else if (length == "ll" || length == "q" || length == "j") piece = format_one(directive, va_arg(args, long long));
                else if (length == "z" || length == "t") piece = format_one(directive, va_arg(args, long));
                else if (length.empty() || length == "h" || length == "hh") piece = format_one(directive, va_arg(args, int));
                break;
            case 'o': case 'u': case 'x': case 'X':
                if (length == "l") piece = format_one(directive, va_arg(args, unsigned long));
                else if (length == "ll" || length == "q" || length == "j") piece = format_one(directive, va_arg(args, unsigned long long));
                else if (length == "z" || length == "t") piece = format_one(directive, va_arg(args, unsigned long));
                else if (length.empty() || length == "h" || length == "hh") piece = format_one(directive, va_arg(args, unsigned));
                break;
            case 'c':
                if (length.empty()) {
                    piece = format_one(directive, va_arg(args, int));
                    if (piece) piece = hEscape(*piece);
                }
                break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
                if (length == "L") piece = format_one(directive, va_arg(args, long double));
                else if (length.empty() || length == "l") piece = format_one(directive, va_arg(args, double));
                break;
            case 's':
                if (length.empty()) {
                    piece = format_one(directive, va_arg(args, const char*));
                    if (piece) piece = hEscape(*piece);
                }
                break;
            case 'p':
                if (length.empty()) piece = format_one(directive, va_arg(args, void*));
                break;
            default:  // %n and the wide forms are never used for a page
                break;
        }
        if (!piece) return fail();
        out += *piece;
        p = q + 1;
    }
    va_end(args);
    return out;
}

}  // namespace

void hDefaultErrorBody(std::string_view message) {
    hWriteRaw({"<html>\n"
               "<body bgcolor=white>\n\n"
               "  <font color=red size=6><B>Error !!!</B></font><br><br>\n\n"
               "  <font size=3><b><i>",
               message,
               "</i></b></font><br><br>\n\n"
               "  <center><font size=2>\n"
               "    [ <a href='http://127.0.0.1/' target=_top>InklyGuestbook</a> | "
               "<a href='http://localhost/' target=_top>Local home</a> ]\n"
               "    [ <a href='http://localhost/guestbook/' target=_top>Guestbook makers</a> ]<br>\n"
               "    Written by the InklyGuestbook developers "
               "<a href='mailto:root@localhost'>root@localhost</a><p>\n"
               "    <a href='javascript:history.back()'>BACK</a>\n"
               "  </font></center>\n\n"
               "</body>\n"
               "</html>\n"});
}

void hErrorPage(int status, std::string_view message) {
    hRequest& r = hCurrentRequest();
    // What the page held goes; the preamble stays.  A header block already
    // handed on (outside a driver, a second page) cannot be taken back.
    if (r.kept <= r.out.size()) r.out.resize(r.kept);
    else r.out.clear();
    r.status = status;
    // An error page is a page, whatever document the request was making.
    r.content_type = "text/html";
    r.extra_headers.clear();
    if (message.size() > 1000) {
        hWriteRaw("hError() : Message is too long or not valid");
        hExit(1);
    }
    if (r.error_page && !r.drawing_error) {
        // An error raised while the driver draws its page gives the
        // toolkit's own page instead.
        r.drawing_error = true;
        r.error_page(status, message);
        r.drawing_error = false;
    } else {
        hDefaultErrorBody(message);
    }
    hExit(1);
}

namespace {

[[noreturn]] void error_page(int status, const std::optional<std::string>& message) {
    if (!message) {
        hRequest& r = hCurrentRequest();
        r.out.resize(std::min(r.kept, r.out.size()));
        r.status = status;
        hContentType("text/html");
        hWriteRaw("hError() : Message is too long or not valid");
        hExit(1);
    }
    hErrorPage(status, *message);
}

}  // namespace

void hError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat_escaped(format, args);
    va_end(args);
    error_page(hBadRequest, message);
}

void hError(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat_escaped(format, args);
    va_end(args);
    error_page(status, message);
}

void hErrorMarkup(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat(format, args);
    va_end(args);
    error_page(hBadRequest, message);
}

void hErrorMarkup(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat(format, args);
    va_end(args);
    error_page(status, message);
}

int hSendFile(const std::string& path) {
    std::optional<std::string> data = hReadFile(path);
    if (!data) return 0;
    hWriteRaw(*data);
    return 1;
}

void hEscapeAppend(std::string& out, std::string_view text) {
    // Runs of bytes that need no entity are appended whole.
    static constexpr ByteSet kSpecial(std::string_view("&<>\"'"));
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!kSpecial.has[static_cast<unsigned char>(c)]) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += "&#39;";
        }
    }
    out.append(text.data() + run, text.size() - run);
}

std::string hEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    hEscapeAppend(out, text);
    return out;
}

