// Request decoding: installation settings, the request record, parameters,
// string helpers, the clock and cookies.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hcgi.h"
#include "internal.h"

// ===========================================================================
// Installation settings

namespace {

hRequest default_request;
hRequest* current = &default_request;

long setting_number(const char* name, long fallback) {
    std::optional<std::string_view> v = hEnv(name);
    if (!v || v->empty()) return fallback;
    std::string text(*v);
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text.c_str(), &end, 10);
    if (errno || *end) return fallback;
    return n;
}

std::string setting_text(const char* name, const char* fallback) {
    std::optional<std::string_view> v = hEnv(name);
    return (v && !v->empty()) ? std::string(*v) : std::string(fallback);
}

// A character set name as a header carries it (RFC 2978: letters, digits
// and a few marks, at most 40 bytes).  Anything else, a line break above all,
// would break the header block, so such a value gives the default.
std::string setting_charset(const char* name, const char* fallback) {
    std::optional<std::string_view> v = hEnv(name);
    if (!v) return fallback;
    if (v->size() > 40) return fallback;
    for (unsigned char c : *v)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              std::strchr("!#$%&'+-^_`{}~", c)))
            return fallback;
    return std::string(*v);
}

}  // namespace

hRequest& hCurrentRequest() { return *current; }

hRequestScope::hRequestScope(hRequest& request) : previous_(current) { current = &request; }
hRequestScope::~hRequestScope() { current = previous_; }

namespace {

std::optional<std::string_view> process_variable(std::string_view name) {
    // getenv needs a terminated name; settings and CGI names are short.
    std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::optional<std::string_view> hEnv(std::string_view name) {
    const hRequest& r = *current;
    // An installation setting is the process's own.  A FastCGI request's
    // variables come from whoever reached the socket, and FastCGI carries no
    // authentication: a request naming the mail program or the password
    // limits must not change them, so an INKLY_ name is never looked up there.
    if (!r.envp || name.substr(0, 6) == "INKLY_") return process_variable(name);
    for (char** p = r.envp; *p; ++p) {
        std::string_view entry(*p);
        if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

#define INKLY_AS_TEXT_(x) #x
#define INKLY_AS_TEXT(x) INKLY_AS_TEXT_(x)

const std::vector<InstallSetting>& hInstallSettingsTable() {
    using S = InstallSettings;
    using K = InstallSetting::Kind;
    // (a limit below one would lock every address out at once, a body
    // timeout below one second refuse every body, a lock wait below one
    // second every change that meets another)
    static const std::vector<InstallSetting> table = {
        {"INKLY_SENDMAIL", K::Text, INKLY_DEFAULT_SENDMAIL, &S::sendmail},
        {"INKLY_PASSWORD_HASH", K::Flag, INKLY_DEFAULT_PASSWORD_HASH, nullptr, nullptr, &S::des_hash, "des"},
        {"INKLY_SALT", K::Text, INKLY_DEFAULT_SALT, &S::salt},
        {"INKLY_GATE_TRIES", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_GATE_TRIES), nullptr, &S::gate_tries, nullptr,
         nullptr, 1},
        {"INKLY_GATE_WINDOW", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_GATE_WINDOW), nullptr, &S::gate_window, nullptr,
         nullptr, 1},
        {"INKLY_MAX_BODY", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_MAX_BODY), nullptr, &S::max_body},
        {"INKLY_MAX_PARAMS", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_MAX_PARAMS), nullptr, &S::max_params},
        {"INKLY_MAX_TEXT", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_MAX_TEXT), nullptr, &S::max_text},
        {"INKLY_MAX_LINES", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_MAX_LINES), nullptr, &S::max_lines},
        {"INKLY_BODY_TIMEOUT", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_BODY_TIMEOUT), nullptr, &S::body_timeout,
         nullptr, nullptr, 1},
        {"INKLY_LOCK_WAIT", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_LOCK_WAIT), nullptr, &S::lock_wait, nullptr,
         nullptr, 1},
        {"INKLY_LANGUAGE", K::Text, INKLY_DEFAULT_LANGUAGE, &S::language},
        {"INKLY_SITE_URL", K::Text, INKLY_DEFAULT_SITE_URL, &S::site_url},
        {"INKLY_MAIL_FROM", K::Text, INKLY_DEFAULT_MAIL_FROM, &S::mail_from},
        {"INKLY_FRAME_ANCESTORS", K::Text, INKLY_DEFAULT_FRAME_ANCESTORS, &S::frame_ancestors},
        {"INKLY_TOKEN_LIFETIME", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_TOKEN_LIFETIME), nullptr,
         &S::token_lifetime},
        {"INKLY_CHARSET", K::Charset, INKLY_DEFAULT_CHARSET, &S::charset},
        // (a sign-in that ends before its page is read would never hold)
        {"INKLY_SESSION_LIFETIME", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_SESSION_LIFETIME), nullptr,
         &S::session_lifetime, nullptr, nullptr, 60},
        {"INKLY_MAIL_LINK_LIFETIME", K::Number, INKLY_AS_TEXT(INKLY_DEFAULT_MAIL_LINK_LIFETIME), nullptr,
         &S::mail_link_lifetime},
    };
    return table;
}

const InstallSettings& hSettings() {
    hRequest& r = *current;
    if (r.settings) return *r.settings;
    InstallSettings settings{};
    for (const InstallSetting& s : hInstallSettingsTable()) {
        switch (s.kind) {
            case InstallSetting::Text: settings.*s.text = setting_text(s.variable, s.fallback); break;
            case InstallSetting::Charset: settings.*s.text = setting_charset(s.variable, s.fallback); break;
            case InstallSetting::Flag:
                settings.*s.flag = setting_text(s.variable, s.fallback) == s.flag_value;
                break;
            case InstallSetting::Number: {
                const long fallback = std::strtol(s.fallback, nullptr, 10);
                long n = setting_number(s.variable, fallback);
                if (s.minimum && n < s.minimum) n = fallback;
                settings.*s.number = n;
                break;
            }
        }
    }
    r.settings = std::move(settings);
    return *r.settings;
}

void hResetRequest() {
    hRequest fresh;
    std::swap(default_request, fresh);
    current = &default_request;
}

// ===========================================================================
// Request parameters and string helpers

namespace hcgi_internal {

int decode_pairs(std::string text, PairList& list, char separator, bool trim_name) {
    // One pass over the text: each pair is cut out where it stands, so the
    // cost grows with the text, not with the square of its pair count.
    int count = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find(separator);
        std::string_view item = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        _decode_query(name);
        _decode_query(value);
        if (trim_name) hRemoveSpace(name);
        list.push_back({std::move(name), std::move(value)});
        ++count;
    }
    return count;
}

const std::string* find_pair(const PairList& list, std::string_view name) {
    for (const PairNode& node : list)
        if (node.name == name) return &node.value;
    return nullptr;
}

}  // namespace hcgi_internal

using namespace hcgi_internal;

long hAtoi(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long n = 0;
    // Saturates at the int range instead of overflowing.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = std::min(n * 10 + (text[i] - '0'), 2147483647LL);
    return static_cast<long>(negative ? -n : n);
}

std::optional<std::string> hcgi_internal::_get_query(std::string_view method) {
    if (method == "GET") {
        std::optional<std::string_view> q = hEnv("QUERY_STRING");
        if (!q) return std::nullopt;
        return std::string(*q);
    }
    if (method != "POST") return std::nullopt;
    if (hEnv("REQUEST_METHOD") != "POST") return std::nullopt;
    // The declared length is only an upper bound: a missing, negative or
    // non-numeric one means no body, and reading stops at the end of input.
    std::optional<std::string_view> cl = hEnv("CONTENT_LENGTH");
    if (!cl || cl->empty()) return std::nullopt;
    long long length = 0;
    for (char c : *cl) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + (c - '0');
        if (length > (1LL << 40)) break;
    }
    if (length > hSettings().max_body) hError(hTooLarge, "%s", hText("The request is too large."));
    std::string body;
    body.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    hRequest& r = *current;
    // A server may start the program before the body has arrived (Apache's
    // mod_cgid does): a visitor who sends it slowly, or never, must not hold
    // a process for ever.  (at most some 34 years ahead: a larger setting
    // must not overflow the clock)
    r.body_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::min(hSettings().body_timeout, 1L << 30));
    while (got < body.size()) {
        const long n = r.read_body(body.data() + got, body.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return body;
}

std::string hEnglishText(const char* msgid, std::initializer_list<std::string_view> values) {
    std::string out;
    const std::string_view* next = values.begin();
    for (std::string_view text = msgid; !text.empty();) {
        const std::size_t at = text.find("%s");
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) break;
        if (next != values.end()) out.append(*next++);
        text.remove_prefix(at + 2);
    }
    return out;
}

long hStdinBody(char* buffer, std::size_t size) {
    const hRequest& r = *current;
    for (int retries = 0;; ++retries) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(r.body_deadline - std::chrono::steady_clock::now());
        pollfd input{0, POLLIN, 0};
        const int ready =
            left.count() > 0 ? ::poll(&input, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) : 0;
        if (ready < 0 && errno == EINTR && retries < hMaxRetries) continue;
        if (ready == 0)
            hError(hRequestTimeout, "%s",
                   hText("The request did not arrive within %s seconds.", {std::to_string(hSettings().body_timeout)}));
        if (ready < 0) return -1;
        const long n = ::read(0, buffer, size);
        if (n < 0 && errno == EINTR && retries < hMaxRetries) continue;
        return n;
    }
}

namespace {
// The number of pairs decode_pairs makes of `text`, counted before any of
// them is decoded.
long pair_count(const std::optional<std::string>& text, char separator) {
    if (!text || text->empty()) return 0;
    return static_cast<long>(std::count(text->begin(), text->end(), separator)) + (text->back() != separator);
}
}  // namespace

int hParse() {
    hRequest& r = *current;
    if (!r.params.empty()) return -1;
    int count = 0;
    std::optional<std::string> query = _get_query("GET");
    std::optional<std::string> body;
    // The body is read only once even when the request carried no pairs.
    if (!r.body_read) {
        r.body_read = true;
        body = _get_query("POST");
    }
    // Too many pairs are refused like too large a body, before any is made.
    if (pair_count(query, '&') + pair_count(body, '&') > hSettings().max_params)
        hError(hTooLarge, "%s", hText("The request is too large."));
    if (query && !query->empty()) count += decode_pairs(std::move(*query), r.params, '&');
    if (body && !body->empty()) count += decode_pairs(std::move(*body), r.params, '&');
    return count;
}

namespace {
PairList& params() {
    hRequest& r = *current;
    if (r.params.empty()) hParse();
    return r.params;
}
}  // namespace

std::optional<std::string> hValue(std::string_view name) {
    if (const std::string* v = find_pair(params(), name)) return *v;
    return std::nullopt;
}

int hiValue(std::string_view name) {
    auto v = hValue(name);
    return v ? static_cast<int>(hAtoi(*v)) : 0;
}

int hSetValue(std::string_view name, std::string value) {
    for (PairNode& node : params())
        if (node.name == name) {
            node.value = std::move(value);
            return 1;
        }
    return 0;
}

const PairList& hParams() { return params(); }

void hFree() { current->params.clear(); }

unsigned char hcgi_internal::_x2c(unsigned char hi, unsigned char lo) {
    auto value = [](unsigned char c) -> int { return c > '@' ? (c & ~0x20) - 'A' + 10 : c - '0'; };
    return static_cast<unsigned char>((value(hi) * 16 + value(lo)) & 0xFF);
}

void hcgi_internal::_decode_query(std::string& text) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < text.size(); ++r, ++w) {
        char c = text[r];
        if (c == '+') {
            text[w] = ' ';
        } else if (c == '%' && r + 2 < text.size()) {
            text[w] = static_cast<char>(_x2c(text[r + 1], text[r + 2]));
            r += 2;
        } else {
            text[w] = c;
        }
    }
    text.resize(w);
    // A decoded NUL ends the text, as it would end a C string.
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
}

std::string& hRemoveSpace(std::string& text) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(0, start);
    std::size_t end = text.find_last_not_of(" \t\r\n");
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

int hStr09AZaz(std::string_view text) {
    for (unsigned char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
    return 1;
}

// ===========================================================================
// The clock

std::tm* hGetTime() {
    // The result lives in the current request, not in the C library's
    // static buffer; the zone is looked up again (tzset), as for each run.
    std::time_t now = std::time(nullptr);
    tzset();
    std::tm* t = &current->local_time;
    if (!localtime_r(&now, t)) *t = std::tm{};
    t->tm_year += 1900;
    t->tm_mon += 1;
    return t;
}

// ===========================================================================
// Cookies

int hcParse() {
    hRequest& r = *current;
    if (!r.cookies.empty()) return -1;
    std::optional<std::string_view> cookie = hEnv("HTTP_COOKIE");
    if (!cookie) return 0;
    return decode_pairs(std::string(*cookie), r.cookies, ';', true);
}

namespace {
PairList& cookies() {
    hRequest& r = *current;
    if (r.cookies.empty()) hcParse();
    return r.cookies;
}
}  // namespace

std::optional<std::string> hcValue(std::string_view name) {
    if (const std::string* v = find_pair(cookies(), name)) return *v;
    return std::nullopt;
}

