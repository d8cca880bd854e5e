// Small files: reading, counters, locks and atomic replacement, name=value
// files.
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

int hCheckFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}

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

bool hcgi_internal::missing(int error) { return error == ENOENT || error == ENOTDIR; }

namespace {

// The leading decimal number of a counter file's text, or -1 when none.
int parse_counter(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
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
    hLock lock = hLockPath(slash == std::string::npos ? "." : path.substr(0, slash));
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    // A count that exists but cannot be read is left alone, not restarted.
    if (!text && !missing(error)) return 0;
    int count = text ? parse_counter(*text) : 0;
    if (count < 0) count = 0;
    ++count;
    // A count is not worth a disk flush on every page: the rename still shows
    // readers the old or the new count, and a power failure costs a few.
    return hSaveCounter(path, count, hNoSync) ? count : 0;
}

hLock::~hLock() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
}

hLock hLockPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return hLock();
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return hLock(fd);
}

int hWriteFileAtomic(const std::string& path, std::string_view content, int mode, int flags) {
    const bool replace = !(flags & hKeepExisting);
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the name points at it, or a crash could
    // leave an empty file under the old name.
    if (ok && !(flags & hNoSync) && ::fdatasync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && replace && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (ok && !replace && ::link(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok || !replace) ::unlink(temp.c_str());
    return ok ? 1 : 0;
}

// ===========================================================================
// Name=value files

namespace {

// Trimmed as hRemoveSpace trims: leading blanks and tabs, trailing blanks,
// tabs, carriage returns and line feeds.
std::string_view trimmed(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

}  // namespace

void hfEach(std::string_view text, const std::function<void(std::string_view, std::string_view)>& pair) {
    // One pass: each chunk is cut out where it stands and split once, so a
    // file of any number of lines costs time in proportion to its size.
    while (!text.empty()) {
        // A chunk ends after a line feed or after hfChunk bytes.
        std::size_t nl = text.substr(0, hfChunk).find('\n');
        std::size_t len = nl == std::string_view::npos ? std::min(text.size(), hfChunk) : nl + 1;
        std::string_view chunk = text.substr(0, len);
        text.remove_prefix(len);
        chunk = chunk.substr(0, chunk.find('\0'));
        std::size_t eq = chunk.find('=');
        std::string_view name = chunk.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : chunk.substr(eq + 1);
        pair(trimmed(name), trimmed(value));
    }
}

PairList hfParse(const std::string& path, int* error) {
    PairList list;
    int read_error = 0;
    std::optional<std::string> data = hReadFile(path, &read_error);
    if (error) *error = missing(read_error) ? 0 : read_error;
    if (!data) return list;
    hfEach(*data, [&list](std::string_view name, std::string_view value) {
        list.push_back({std::string(name), std::string(value)});
    });
    return list;
}

std::size_t hUTF8Prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    // Back over the continuation bytes (10xxxxxx) of the character the cut
    // would split, to its first byte; bytes that are no UTF-8 sequence are
    // cut where they stand.
    std::size_t cut = max;
    for (int back = 0; back < 3 && cut > 0; ++back) {
        unsigned char c = static_cast<unsigned char>(text[cut]);
        if ((c & 0xC0) != 0x80) break;
        --cut;
    }
    unsigned char lead = static_cast<unsigned char>(text[cut]);
    if (cut == max || (lead & 0xC0) == 0xC0) return cut;
    return max;
}

std::string hfLine(std::string_view name, std::string_view value) {
    // The line with its line feed must fit one chunk of the reader, or the
    // rest of it would be read back as a pair of its own.
    const std::size_t room = name.size() + 2 < hfChunk ? hfChunk - name.size() - 2 : 0;
    std::string line(name);
    line += '=';
    std::size_t keep = hUTF8Prefix(value, room);
    for (char c : value.substr(0, keep)) line += (c == '\r' || c == '\n') ? ' ' : c;
    line += '\n';
    return line;
}

std::optional<std::string> hfValue(const PairList& list, std::string_view name) {
    if (const std::string* v = find_pair(list, name)) return *v;
    return std::nullopt;
}

void hfPrint(const PairList& list) { print_pairs(list); }

void hfFree(PairList& list) { list.clear(); }

