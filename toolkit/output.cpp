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
#include <utility>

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

void hStdoutSink(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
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
    if (!bytes.empty() && r.sink) r.sink(bytes);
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

void hEndProcess(int status) {
    hFlush();
    std::exit(status);
}

void hThrowExit(int status) { throw hExitCalled{status}; }

hDriverFrame::hDriverFrame() : request_(hCurrentRequest()), previous_(std::exchange(request_.end, hThrowExit)) {}

hDriverFrame::~hDriverFrame() { request_.end = std::move(previous_); }

void hExit(int status) {
    hCurrentRequest().end(status);
    // An end that returns breaks its promise: the request cannot go on.
    std::abort();
}

void hFormatAppend(std::string& out, std::string_view format, std::initializer_list<hPiece> pieces) {
    const hPiece* next = pieces.begin();
    while (!format.empty()) {
        const std::size_t percent = format.find('%');
        out.append(format.substr(0, percent));
        if (percent == std::string_view::npos) return;
        format.remove_prefix(percent + 1);
        if (format.starts_with('%')) {
            out += '%';
            format.remove_prefix(1);
            continue;
        }
        // %s, %d and %ld take the next piece, whatever it holds; a
        // conversion without one writes nothing.
        if (format.starts_with("ld")) format.remove_prefix(2);
        else if (format.starts_with('s') || format.starts_with('d')) format.remove_prefix(1);
        else {
            out += '%';
            continue;
        }
        if (next == pieces.end()) continue;
        const hPiece& piece = *next++;
        switch (piece.kind) {
            case hPiece::Text: hEscapeAppend(out, piece.text); break;
            case hPiece::Url: hUrlEncodeAppend(out, piece.text); break;
            case hPiece::Raw: out.append(piece.text); break;
            case hPiece::Number: {
                char digits[24];
                const auto end = std::to_chars(digits, digits + sizeof digits, piece.number).ptr;
                out.append(digits, static_cast<std::size_t>(end - digits));
                break;
            }
        }
    }
}

void hWritePieces(std::string_view format, std::initializer_list<hPiece> pieces) {
    hFormatAppend(page_buffer(hCurrentRequest()), format, pieces);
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

void hWriteText(std::string_view text) { hEscapeAppend(page_buffer(hCurrentRequest()), text); }

void hWriteAttr(std::string_view value) { hEscapeAppend(page_buffer(hCurrentRequest()), value); }

void hWriteURL(std::string_view value) { hUrlEncodeAppend(page_buffer(hCurrentRequest()), value); }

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

int hSendFile(const std::string& path) {
    std::optional<std::string> data = hReadFile(path);
    if (!data) return 0;
    hWriteRaw(*data);
    return 1;
}

void hEscapeAppend(std::string& out, std::string_view text) {
    // The bytes each entity adds; the room is counted first and made once,
    // then filled in one pass (a text of markup, such as a comment's rest
    // written escaped, is mostly entities).
    struct Extra {
        unsigned char of[256] = {};
        constexpr Extra() {
            of[static_cast<unsigned char>('&')] = 4;
            of[static_cast<unsigned char>('<')] = 3;
            of[static_cast<unsigned char>('>')] = 3;
            of[static_cast<unsigned char>('"')] = 5;
            of[static_cast<unsigned char>('\'')] = 4;
        }
    };
    static constexpr Extra kExtra;
    std::size_t extra = 0;
    for (char c : text) extra += kExtra.of[static_cast<unsigned char>(c)];
    if (extra == 0) {
        out.append(text);
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + text.size() + extra);
    char* to = out.data() + start;
    auto put = [&to](std::string_view entity) {
        std::memcpy(to, entity.data(), entity.size());
        to += entity.size();
    };
    for (char c : text) {
        switch (c) {
            case '&': put("&amp;"); break;
            case '<': put("&lt;"); break;
            case '>': put("&gt;"); break;
            case '"': put("&quot;"); break;
            case '\'': put("&#39;"); break;
            default: *to++ = c;
        }
    }
}

void hUrlEncodeAppend(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
}

std::string hEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    hEscapeAppend(out, text);
    return out;
}

