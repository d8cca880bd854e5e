/*
 * Decodes a CGI request and writes its reply. The query string, the body from standard input and
 * the cookie header are cut into pair lists held at namespace scope, which the lookup functions
 * fill on first use; page output goes to stdout behind a header block that is written once.
 * hResetRequest clears this shared state so that another request can be served by the same
 * process. Cookies have to be set before hContentType, whose blank line closes the header block.
 * Counters and other small files are replaced through a temporary file, and the counter update
 * also holds a lock on the directory.
 */
#include "hcgi.h"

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

// ===========================================================================
// Installation settings

namespace {

// Takes the variable only when the whole of it is a number: with "10k", `end` stops at the 'k' and
// the fallback is returned. An empty variable counts as unset.
long setting_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    // strtol sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would otherwise reject a good number.
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno || *end) return fallback;
    return n;
}

std::string setting_text(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

}  // namespace

// The static is filled on the first call and shared afterwards, so a later change of the
// environment has no effect on it. hResetRequest does not touch it either.
const InstallSettings& hSettings() {
    static const InstallSettings settings = {
        setting_number("INKLY_MAX_BODY", INKLY_DEFAULT_MAX_BODY),
        setting_text("INKLY_SENDMAIL", INKLY_DEFAULT_SENDMAIL),
        setting_text("INKLY_SALT", INKLY_DEFAULT_SALT),
        setting_number("INKLY_TOKEN_LIFETIME", INKLY_DEFAULT_TOKEN_LIFETIME),
    };
    return settings;
}

// ===========================================================================
// Request parameters and string helpers

namespace {

PairList _first_entry;  // the request's parameters, query string first
// Set once the body has been asked for. Standard input cannot be rewound, so an empty list alone
// must not lead to a second read.
bool parsed = false;

// Splits a parameter text into pairs appended to `list`; returns the count.
// Cookie names also lose the blank that follows each separator.
int decode_pairs(std::string text, PairList& list, char separator, bool trim_name = false) {
    int count = 0;
    while (!text.empty()) {
        // The first cut takes one item off the front of `text`, the second takes the name off the
        // item and leaves the value in it. "a=1&b" gives ("a", "1") and ("b", ""), and an empty
        // item, as in "a=1&&b=2", still makes a pair with an empty name.
        std::string item = _makeword(text, separator);
        std::string name = _makeword(item, '=');
        // Decoding has to follow the splitting, or an encoded separator would split the value:
        // "a=x%26y" must give the single value "x&y".
        _decode_query(name);
        _decode_query(item);
        if (trim_name) hRemoveSpace(name);
        list.push_back({std::move(name), std::move(item)});
        ++count;
    }
    return count;
}

// The debugging dump of a list of pairs.
void print_pairs(const PairList& list) {
    hContentType("text/html");
    for (const PairNode& node : list) hWrite("'%s' = '%s'<br>\n", node.name.c_str(), node.value.c_str());
}

// The pointer leads into `list` and holds only until the list is changed or cleared. The first of
// several equal names wins.
const std::string* find_pair(const PairList& list, std::string_view name) {
    for (const PairNode& node : list)
        if (node.name == name) return &node.value;
    return nullptr;
}

}  // namespace

long hAtoi(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // `n` is at most 2147483647 before each step, so the multiplication by ten stays far within a
    // long long. Text without leading digits gives 0, " -12abc" gives -12, and a huge negative
    // number stops at -2147483647.
    long long n = 0;
    // Saturates at the int range instead of overflowing.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = std::min(n * 10 + (text[i] - '0'), 2147483647LL);
    return static_cast<long>(negative ? -n : n);
}

// None means that there is no such input, which differs from an empty string. The "GET" branch
// does not look at REQUEST_METHOD, so a POST request has its query string read as well.
std::optional<std::string> _get_query(std::string_view method) {
    if (method == "GET") {
        const char* q = std::getenv("QUERY_STRING");
        if (!q) return std::nullopt;
        return std::string(q);
    }
    if (method != "POST") return std::nullopt;
    const char* m = std::getenv("REQUEST_METHOD");
    if (!m || std::strcmp(m, "POST") != 0) return std::nullopt;
    // The declared length is only an upper bound: a missing, negative or
    // non-numeric one means no body, and reading stops at the end of input.
    const char* cl = std::getenv("CONTENT_LENGTH");
    if (!cl || !*cl) return std::nullopt;
    long long length = 0;
    // Checking digit by digit rejects signs and blanks, which strtol would let through.
    for (const char* p = cl; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        length = length * 10 + (*p - '0');
        // Leaves the loop long before `length` could overflow. The partial value, already above
        // 2^40, then goes through the same comparison with the limit.
        if (length > (1LL << 40)) break;
    }
    // hError does not return, so no buffer is allocated for a refused length.
    if (length > hSettings().max_body) hError("The request is too large.");
    std::string body;
    body.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    // One read may deliver only part of the body, so reading goes on until the declared length is
    // reached, the input ends or an error other than an interruption occurs. What has arrived by
    // then is kept, and the resize below drops the unfilled rest.
    while (got < body.size()) {
        ssize_t n = ::read(0, body.data() + got, body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return body;
}

// Returns the number of pairs added, or -1 when the list is already filled. Query string pairs are
// stored first, so in a lookup they win over body pairs of the same name.
int hParse() {
    if (!_first_entry.empty()) return -1;
    int count = 0;
    if (auto q = _get_query("GET"); q && !q->empty()) count += decode_pairs(std::move(*q), _first_entry, '&');
    // The body is read only once even when the request carried no pairs.
    if (!parsed) {
        // Set before the read, so that a request which hError ends inside _get_query does not
        // start on the body again.
        parsed = true;
        if (auto b = _get_query("POST"); b && !b->empty())
            count += decode_pairs(std::move(*b), _first_entry, '&');
    }
    return count;
}

// Returns a copy, which outlives hFree. A parameter sent without a value gives an empty string,
// and only an absent one gives none.
std::optional<std::string> hValue(std::string_view name) {
    if (_first_entry.empty()) hParse();
    if (const std::string* v = find_pair(_first_entry, name)) return *v;
    return std::nullopt;
}

// An absent parameter, text without a number and "0" all give 0. hAtoi keeps within the int range,
// so the cast loses nothing.
int hiValue(std::string_view name) {
    auto v = hValue(name);
    return v ? static_cast<int>(hAtoi(*v)) : 0;
}

// Changes only the first pair of that name, which is the one hValue finds. No pair is added when
// the name is absent.
int hSetValue(std::string_view name, std::string value) {
    if (_first_entry.empty()) hParse();
    for (PairNode& node : _first_entry)
        if (node.name == name) {
            node.value = std::move(value);
            return 1;
        }
    return 0;
}

// Refers to the live list: later hSetValue calls show through it, and hFree empties it.
const PairList& hParams() {
    if (_first_entry.empty()) hParse();
    return _first_entry;
}

void hPrint() {
    if (_first_entry.empty()) hParse();
    print_pairs(_first_entry);
}

// Leaves `parsed` as it is, so the next lookup decodes the query string again but not the body.
void hFree() { _first_entry.clear(); }

unsigned char _x2c(unsigned char hi, unsigned char lo) {
    // Clearing bit 0x20 folds small letters into capitals: 'f' becomes 'F', and 'F' - 'A' + 10 is
    // 15. The pair "4a" thus gives 4 * 16 + 10 = 74, the letter 'J'.
    auto value = [](unsigned char c) -> int { return c > '@' ? (c & ~0x20) - 'A' + 10 : c - '0'; };
    return static_cast<unsigned char>((value(hi) * 16 + value(lo)) & 0xFF);
}

// Works in place. The write index never passes the read index, because an escape turns three bytes
// into one: "%41+b" becomes "A b". A '%' with fewer than two characters after it is kept as it
// stands.
void _decode_query(std::string& text) {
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

// Returns the text before the first `stop` and removes it together with the stop from `line`. With
// '=', "k=v=w" yields "k" and leaves "v=w"; without a stop the whole line is returned and `line`
// ends up empty.
std::string _makeword(std::string& line, char stop) {
    std::size_t i = line.find(stop);
    std::string word = line.substr(0, i);
    line.erase(0, i == std::string::npos ? line.size() : i + 1);
    return word;
}

// Line ends are trimmed only at the back, blanks and tabs at both ends. The argument itself is
// changed and returned.
std::string& hRemoveSpace(std::string& text) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        text.clear();
        return text;
    }
    text.erase(0, start);
    std::size_t end = text.find_last_not_of(" \t\r\n");
    // Text of line ends alone passes the first search, since they are not in its set, and is
    // emptied here.
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Empty text passes with 1, so a caller that needs a character must check for that itself. The
// explicit ranges keep the answer independent of the locale.
int hStr09AZaz(std::string_view text) {
    for (unsigned char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
    return 1;
}

// ===========================================================================
// Output, small files and the error page

namespace {
// Makes later hContentType calls do nothing, so the first type stands and hError can call it at
// any point of a page.
int flag = 0;  // the header block was written

std::optional<std::string> vformat(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up a va_list, so the first pass works on a copy and leaves `args` for the
    // second.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    // The size given includes the terminating NUL, which lands on the one that std::string already
    // keeps behind its last character.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}
}  // namespace

void hContentType(const char* type) {
    if (flag) return;
    std::fputs("Content-type: ", stdout);
    std::fputs(type, stdout);
    std::fputs("\n\n", stdout);
    flag = 1;
}

void hExit(int status) {
    // Needed for the throwing build, where the process goes on and the buffered page would
    // otherwise stay in stdio. A throw also unwinds local objects such as an hLock, whereas
    // std::exit does not destroy them.
    std::fflush(stdout);
#ifdef INKLY_EXIT_THROWS
    throw hExitCalled{status};
#else
    std::exit(status);
#endif
}

void hResetRequest() {
    _first_entry.clear();
    parsed = false;
    flag = 0;
    hcFree();
}

void hWrite(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void hWriteRaw(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

void hError(const char* format, ...) {
    hContentType("text/html");
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat(format, args);
    va_end(args);
    // Covers both a format that vsnprintf refuses and a message above 1000 bytes. hExit does not
    // return, so `message` holds a value below this block.
    if (!message || message->size() > 1000) {
        std::fputs("hError() : Message is too long or not valid", stdout);
        hExit(1);
    }
    hWrite("<html>\n"
           "<body bgcolor=white>\n\n"
           "  <font color=red size=6><B>Error !!!</B></font><br><br>\n\n"
           "  <font size=3><b><i>%s</i></b></font><br><br>\n\n"
           "  <center><font size=2>\n"
           "    [ <a href='http://127.0.0.1/' target=_top>InklyGuestbook</a> | "
           "<a href='http://localhost/' target=_top>Local home</a> ]\n"
           "    [ <a href='http://localhost/guestbook/' target=_top>Guestbook makers</a> ]<br>\n"
           "    Written by the InklyGuestbook developers "
           "<a href='mailto:root@localhost'>root@localhost</a><p>\n"
           "    <a href='javascript:history.back()'>BACK</a>\n"
           "  </font></center>\n\n"
           "</body>\n"
           "</html>\n",
           message->c_str());
    hExit(1);
}

// Tests whether the path can be opened for reading, so a file without read permission counts as
// absent, while a readable directory gives 1.
int hCheckFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}

// An empty file gives an empty string, not none. `error` is set to 0 first, so after a success it
// does not hold an old value.
std::optional<std::string> hReadFile(const std::string& path, int* error) {
    if (error) *error = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // errno is saved before close, which may overwrite it.
        if (n < 0) {
            // Part of a file is not the file: a counter or a configuration
            // read halfway must not pass for a whole one.
            if (error) *error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// The file is read whole before the first byte goes out, so a failed read sends nothing rather
// than part of it.
int hSendFile(const std::string& path) {
    std::optional<std::string> data = hReadFile(path);
    if (!data) return 0;
    hWriteRaw(*data);
    return 1;
}

namespace {
// Whether a failed open means that the file is not there at all.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The leading decimal number of a counter file's text, or -1 when none.
int parse_counter(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    // `i` stays on the sign so that hAtoi sees it, while `digits` steps past it to check that a
    // digit follows. "12abc" gives 12; "+" and an empty file give -1.
    std::size_t digits = i;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return -1;
    return static_cast<int>(hAtoi(std::string_view(text).substr(i)));
}
}  // namespace

int hReadCounter(const std::string& path) {
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    if (!text) return missing(error) ? 0 : -1;
    return parse_counter(*text);
}

int hSaveCounter(const std::string& path, int number, int flags) {
    return hWriteFileAtomic(path, std::to_string(number) + "\n", 0644, flags);
}

int hUpdateCounter(const std::string& path) {
    // Serialise the read and the replacement so that no count is lost.
    std::size_t slash = path.rfind('/');
    // The lock lives until the function returns and so covers reading and replacing. It is on the
    // directory because the rename swaps the counter file for a new one, and a lock on the old
    // file would not hold off a process opening the new one. "data/count" locks "data", a bare
    // "count" locks ".".
    hLock lock = hLockPath(slash == std::string::npos ? "." : path.substr(0, slash));
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    // A count that exists but cannot be read is left alone, not restarted.
    if (!text && !missing(error)) return 0;
    int count = text ? parse_counter(*text) : 0;
    // Text without a number comes back as -1 and is treated as 0, so the first count written is 1.
    if (count < 0) count = 0;
    ++count;
    // A count is not worth a disk flush on every page: the rename still shows
    // readers the old or the new count, and a power failure costs a few.
    return hSaveCounter(path, count, hNoSync) ? count : 0;
}

// Each character is looked at once, so the '&' of an entity just added is not escaped again.
// Escaping the same text twice does do that: "<" becomes "&lt;" and then "&amp;lt;".
void hEscapeAppend(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

std::string hEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    hEscapeAppend(out, text);
    return out;
}

hLock::~hLock() {
    // A moved-from lock has fd -1, so the descriptor is closed by its last owner only.
    if (fd >= 0) ::close(fd);  // closing releases the flock
}

hLock hLockPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return hLock();
    // Blocks until the other holder lets go. A signal can interrupt the wait, which then starts
    // over.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return hLock(fd);
}

int hWriteFileAtomic(const std::string& path, std::string_view content, int mode, int flags) {
    const bool replace = !(flags & hKeepExisting);
    // The temporary file sits beside the target because neither rename nor link works across file
    // systems. mkostemp replaces the X's with a name not yet in use.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    // mkostemp creates the file for its owner alone. fchmod sets the wanted mode exactly, without
    // the umask, before the file gets its final name.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        // A write may take only part of the data, so `done` moves on by what was accepted.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the name points at it, or a crash could
    // leave an empty file under the old name.
    if (ok && !(flags & hNoSync) && ::fdatasync(fd) != 0) ok = false;
    // close can report a write error that was held back until then, so its result counts too.
    if (::close(fd) != 0) ok = false;
    if (ok && replace && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    // link fails when the name exists, which makes the check and the creation a single step: of
    // two writers, one gets the name and the other returns 0.
    if (ok && !replace && ::link(temp.c_str(), path.c_str()) != 0) ok = false;
    // After a successful rename the temporary name is gone. In the other cases it is still there,
    // and after a link it is merely a second name for the finished file.
    if (!ok || !replace) ::unlink(temp.c_str());
    return ok ? 1 : 0;
}

// ===========================================================================
// Name=value files

PairList hfParse(const std::string& path, int* error) {
    PairList list;
    int read_error = 0;
    std::optional<std::string> data = hReadFile(path, &read_error);
    // A missing file is reported as 0 along with an empty list, so a caller can tell it from a
    // file that exists but failed to be read.
    if (error) *error = missing(read_error) ? 0 : read_error;
    if (!data) return list;
    std::string_view rest = *data;
    while (!rest.empty()) {
        // A chunk ends after a line feed or after 1000 bytes.
        std::size_t nl = rest.substr(0, 1000).find('\n');
        // The line feed belongs to the chunk and is trimmed off later. A line of 1500 bytes makes
        // two pairs, the second starting at its byte 1001.
        std::size_t len = nl == std::string_view::npos ? std::min<std::size_t>(rest.size(), 1000) : nl + 1;
        std::string value(rest.substr(0, len));
        rest.remove_prefix(len);
        if (std::size_t nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
        // Only the first '=' splits, so "a = b=c" gives "a" and "b=c". A blank line still adds a
        // pair, with both parts empty.
        std::string name = _makeword(value, '=');
        hRemoveSpace(name);
        hRemoveSpace(value);
        list.push_back({std::move(name), std::move(value)});
    }
    return list;
}

std::optional<std::string> hfValue(const PairList& list, std::string_view name) {
    if (const std::string* v = find_pair(list, name)) return *v;
    return std::nullopt;
}

void hfPrint(const PairList& list) { print_pairs(list); }

void hfFree(PairList& list) { list.clear(); }

// ===========================================================================
// Text filter

namespace {
constexpr std::string_view kDelimiters(" `(){}[]<>&\"',\r\n", 16);
}

std::optional<std::string_view> _strtok2(TokenState& state, std::optional<std::string_view> text,
                                         std::string_view delimiters, char& found) {
    // The first call passes the text and later calls pass none to go on in it. Unlike strtok, it
    // tells which delimiter ended the token and returns the empty tokens between neighbours:
    // "a<<b" gives "a" with '<', "" with '<', then "b" with '\0'. Tokens are views, so the text
    // must outlive them.
    if (text) {
        state.rest = *text;
        state.done = false;
    }
    if (state.done) {
        found = '\0';
        return std::nullopt;
    }
    std::size_t i = state.rest.find_first_of(delimiters);
    if (i != std::string_view::npos) {
        found = state.rest[i];
        std::string_view token = state.rest.substr(0, i);
        state.rest.remove_prefix(i + 1);
        return token;
    }
    found = '\0';
    std::string_view token = state.rest;
    state.rest = {};
    state.done = true;
    // Text that ends in a delimiter, or is empty, has no last token. The delimiter itself was
    // already reported with the token before it.
    if (token.empty()) return std::nullopt;
    return token;
}

void hPuts(int mode, std::string_view text) {
    if (mode == 0) {
        hWriteRaw(text);
        return;
    }
    if (mode < 0 || mode > 6) hError("_autolink() : Invalid Mode (%d)", mode);
    // Mode 0 has been written unchanged above. Modes 1 to 3 escape markup and 4 to 6 drop tags;
    // within each group the first makes no links, the second makes links with an empty target and
    // the third makes links with "_top".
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
        // In modes 4 to 6 the tokens between '<' and '>' are left out: "<b>hi</b>" becomes "hi".
        // The escaping modes never set `in_tag`.
        if (!in_tag) {
            int kind = 0;
            if (autolink) {
                static constexpr std::string_view schemes[] = {"http://", "ftp://", "telnet://", "news:",
                                                              "mailto:"};
                for (std::string_view s : schemes)
                    if (token->substr(0, s.size()) == s) kind = 1;
                // An address is tried only when no scheme matched. Its link needs "mailto:" put in
                // front, while a token with a scheme is used as it is.
                if (!kind && hCheckEmail(*token)) kind = 2;
            }
            if (kind == 0) {
                out += *token;
            } else {
                out += kind == 1 ? "<a href='" : "<a href='mailto:";
                out += *token;
                out += "' target='";
                out += target;
                out += "'>";
                out += *token;
                out += "</a>";
            }
        }
        if (escape) {
            // The tokenizer has taken the delimiter out of the text, so it must be put back here,
            // as an entity where needed. '\0' marks the last token, which has none.
            switch (found) {
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '&': out += "&amp;"; break;
                case '\0': break;
                default: out += found;
            }
        } else if (found == '<') {
            // Stays set until a '>' turns up, so after an unclosed '<' the rest of the text is
            // dropped.
            in_tag = true;
        } else if (found == '>') {
            in_tag = false;
        } else if (!in_tag && found != '\0') {
            out += found;
        }
    }
    hWriteRaw(out);
}

int hPrintf(int mode, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = vformat(format, args);
    va_end(args);
    if (!message) return -1;
    // Measured before filtering, as is the returned length, so neither counts the entities and
    // links that hPuts adds.
    if (message->size() > 1000) hError("hprintf : Message is too long");
    hPuts(mode, *message);
    return static_cast<int>(message->size());
}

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
            // `j` is at least 1 here, because a dot gets this far only after an '@' has been
            // counted.
            char prev = (*text)[j - 1];
            if (prev == '@' || prev == '.') return 0;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '-' || c == '_')) {
            return 0;
        }
    }
    // One '@' and one to four dots.
    return (count >= 2 && count <= 5) ? 1 : 0;
}

// Looks only at the start of the text, in small letters; what follows the scheme is not examined,
// so "news:" alone passes.
int hCheckURL(std::optional<std::string_view> text) {
    if (!text) return 0;
    static constexpr std::string_view schemes[] = {"http://", "ftp://", "telnet://", "mailto:", "news:"};
    for (std::string_view s : schemes)
        if (text->substr(0, s.size()) == s) return 1;
    return 0;
}

// ===========================================================================
// Server environment and clock

std::tm* hGetTime() {
    std::time_t now = std::time(nullptr);
    std::tm* t = std::localtime(&now);
    // Changes localtime's shared buffer to a full year and a month from 1 to 12. The result
    // therefore no longer suits mktime or strftime, and the next localtime call overwrites it.
    t->tm_year += 1900;
    t->tm_mon += 1;
    return t;
}

void hCgienv(ServerSnapshot& s) {
    std::tm* t = hGetTime();
    // The views point straight into the process environment and hold only while the variable is
    // left unchanged. An unset variable stays none, apart from an empty one.
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string_view(v);
    };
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

std::string hFormatGMT(std::time_t when) {
    // Fixed English names keep the date independent of the locale, as a cookie's expiry needs.
    // Time 0 gives "Thu,  1-Jan-1970 00:00:00 GMT", the day padded with a blank.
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

// The text and the returned time come from the same clock reading. A negative `offset` gives a
// past date.
std::time_t hGetGMTTime(std::string& buffer, long offset) {
    std::time_t when = std::time(nullptr) + offset;
    buffer = hFormatGMT(when);
    return when;
}

// ===========================================================================
// Cookies and URL encoding

namespace {
// Kept apart from the request parameters, so a cookie cannot stand in for a parameter of the same
// name.
PairList _cookie_first_entry;
}

int hcParse() {
    if (!_cookie_first_entry.empty()) return -1;
    const char* cookie = std::getenv("HTTP_COOKIE");
    if (!cookie) return 0;
    // In "a=1; b=2" the second name is cut as " b", so trimming is needed for a lookup of "b" to
    // succeed.
    return decode_pairs(cookie, _cookie_first_entry, ';', true);
}

std::optional<std::string> hcValue(std::string_view name) {
    // There is no flag like `parsed`: without cookies each lookup looks at the environment again,
    // which, unlike standard input, can be read repeatedly.
    if (_cookie_first_entry.empty()) hcParse();
    if (const std::string* v = find_pair(_cookie_first_entry, name)) return *v;
    return std::nullopt;
}

void hcPrint() {
    if (_cookie_first_entry.empty()) hcParse();
    print_pairs(_cookie_first_entry);
}

void hcFree() { _cookie_first_entry.clear(); }

// Encodes letters and digits too: "a b" becomes "%61+%62". _decode_query turns this back. Three
// bytes per character is the most it can need, so the reserve is enough.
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
    // Encoding keeps a ';' or '=' in the name or value from being taken for cookie syntax, and
    // decode_pairs undoes it when the cookie comes back.
    std::string text = *hURLencode(name) + "=" + *hURLencode(value);
    // Without `days` no expiry is sent and the browser keeps the cookie for its session. "1" gives
    // a date 86400 seconds ahead, and a negative number a past date, which makes the browser drop
    // the cookie.
    if (days) {
        std::string date;
        hGetGMTTime(date, hAtoi(*days) * 86400L);
        text += "; expires=" + date;
    }
    if (domain) text += "; domain=" + std::string(*domain);
    if (path) text += "; path=" + std::string(*path);
    if (secure) text += "; secure";
    // The text is full of '%' from the encoding, so it must be an argument and not the format
    // itself.
    hWrite("Set-Cookie: %s\n", text.c_str());
}
