// The toolkit's functions that no page of the program calls: the debugging
// dumps (hPrint, hcPrint, hfPrint), freeing lists that free themselves
// (hcFree, hfFree), the cookie date (hFormatGMT, hGetGMTTime), URL encoding
// and hSetCookie, hPrintf, the environment snapshot (hCgienv) and cutting a
// word off a line (_makeword, an internal step nothing takes).  Kept as
// the toolkit's interface, with their tests, in a file of their own: the
// program, linked statically from the toolkit's library, takes no object
// that nothing it runs calls, so none of this is in the request path.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "hcgi.h"
#include "internal.h"

using namespace hcgi_internal;

void hcgi_internal::print_pairs(const PairList& list) {
    hContentType("text/html");
    for (const PairNode& node : list) hWrite("'%s' = '%s'<br>\n", hRaw(node.name), hRaw(node.value));
}

void hPrint() { print_pairs(hParams()); }

std::string hFormatGMT(std::time_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&when, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%3s, %2d-%3s-%04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::time_t hGetGMTTime(std::string& buffer, long offset) {
    std::time_t when = std::time(nullptr) + offset;
    buffer = hFormatGMT(when);
    return when;
}

void hcPrint() {
    hcParse();
    print_pairs(hCurrentRequest().cookies);
}

void hcFree() { hCurrentRequest().cookies.clear(); }

std::optional<std::string> hURLencode(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text->size() * 3);
    for (unsigned char c : *text) {
        if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void hSetCookie(std::string_view name, std::string_view value, std::optional<std::string_view> days,
                std::optional<std::string_view> domain, std::optional<std::string_view> path,
                int secure) {
    std::string text = *hURLencode(name) + "=" + *hURLencode(value);
    if (days) {
        std::string date;
        hGetGMTTime(date, hAtoi(*days) * 86400L);
        text += "; expires=" + date;
    }
    if (domain) text += "; domain=" + std::string(*domain);
    if (path) text += "; path=" + std::string(*path);
    if (secure) text += "; secure";
    hWriteRaw({"Set-Cookie: ", text, "\n"});
}

void hfPrint(const PairList& list) { print_pairs(list); }

void hfFree(PairList& list) { list.clear(); }

int hPrintf(int mode, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat(format, args);
    va_end(args);
    if (!message) return -1;
    if (message->size() > 1000) hError(hInternalError, "hprintf : Message is too long");
    hPuts(mode, *message);
    return static_cast<int>(message->size());
}

void hCgienv(ServerSnapshot& s) {
    std::tm* t = hGetTime();
    auto env = [](const char* name) { return hEnv(name); };
    s.SERVER_SOFTWARE = env("SERVER_SOFTWARE");
    s.SERVER_NAME = env("SERVER_NAME");
    s.GATEWAY_INTERFACE = env("GATEWAY_INTERFACE");
    s.SERVER_PROTOCOL = env("SERVER_PROTOCOL");
    s.SERVER_PORT = env("SERVER_PORT");
    s.REQUEST_METHOD = env("REQUEST_METHOD");
    s.HTTP_ACCEPT = env("HTTP_ACCEPT");
    s.PATH_INFO = env("PATH_INFO");
    s.PATH_TRANSLATED = env("PATH_TRANSLATED");
    s.SCRIPT_NAME = env("SCRIPT_NAME");
    s.QUERY_STRING = env("QUERY_STRING");
    s.REMOTE_HOST = env("REMOTE_HOST");
    s.REMOTE_ADDR = env("REMOTE_ADDR");
    s.REMOTE_USER = env("REMOTE_USER");
    s.AUTH_TYPE = env("AUTH_TYPE");
    s.CONTENT_TYPE = env("CONTENT_TYPE");
    s.CONTENT_LENGTH = env("CONTENT_LENGTH");
    s.year = t->tm_year;
    s.mon = t->tm_mon;
    s.day = t->tm_mday;
    s.hour = t->tm_hour;
    s.min = t->tm_min;
    s.sec = t->tm_sec;
}

std::string hcgi_internal::_makeword(std::string& line, char stop) {
    std::size_t i = line.find(stop);
    std::string word = line.substr(0, i);
    line.erase(0, i == std::string::npos ? line.size() : i + 1);
    return word;
}
