// What the subcommands share: the command line, the installation, bytes in
// JSON, the exact article and settings codecs, the progress bar.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

#include "inkly.h"
#include "article.h"
#include "jot_admin.h"

namespace inkly {

void fail(const std::string& message) { throw Failure(message, 1); }
void usage_error(const std::string& message) { throw Failure(message, 2); }
std::string error_text(int error) {
    // (the file layer refuses a link below data/ with ELOOP)
    if (error == ELOOP) return "a symbolic link, which inkly does not follow";
    return std::strerror(error);
}

std::optional<std::string> Args::value(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

// Walks the words once. A repeated option keeps its last value, and positional words keep their
// order. Help and errors leave by exception, so a returned Args has passed the option and count
// checks.
Args parse_args(const char* command, const std::vector<std::string>& words,
                const std::vector<OptionSpec>& known_options, std::size_t min_positional,
                std::size_t max_positional) {
    Args args;
    bool options_end = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone "-" is shorter than two characters and so counts as an argument, not an option;
        // after "--" so does a word such as "-5".
        if (options_end || w.size() < 2 || w[0] != '-') {
            args.positional.push_back(w);
            continue;
        }
        if (w == "--") {
            options_end = true;
            continue;
        }
        if (w == "--help" || w == "-h") {
            std::fputs(help_text(command), stdout);
            // The empty message with status 0 makes main end without printing an error. It is
            // thrown before the count check, so `inkly export --help` works without DIR and BOARD.
            throw Failure("", 0);
        }
        std::string name;
        std::optional<std::string> inline_value;
        const OptionSpec* matched = nullptr;
        if (w[1] == '-') {
            name = w.substr(2);
            if (std::size_t eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
            for (const OptionSpec& s : known_options)
                if (name == s.name) matched = &s;
        } else if (w.size() == 2) {
            for (const OptionSpec& s : known_options)
                if (s.short_name == w[1]) matched = &s;
        }
        if (!matched) usage_error(std::string(command) + ": unknown option " + w + " (see inkly " + command + " --help)");
        name = matched->name;
        if (matched->takes_value) {
            if (inline_value) {
                args.options[name] = *inline_value;
            } else {
                if (i + 1 >= words.size()) usage_error(std::string(command) + ": " + w + " needs a value");
                // The next word is taken as it stands, even "--" or one that starts with a dash,
                // and ++i keeps the loop from reading it again.
                args.options[name] = words[++i];
            }
        } else {
            if (inline_value) usage_error(std::string(command) + ": --" + name + " takes no value");
            args.options[name] = "";
        }
    }
    if (args.positional.size() < min_positional || args.positional.size() > max_positional)
        usage_error(std::string(command) + ": wrong number of arguments (see inkly " + command + " --help)");
    return args;
}

// ---------------------------------------------------------------------------

void enter_installation(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) fail(dir + ": " + error_text(errno));
    struct stat st {};
    if (::stat(kDataDir, &st) != 0 || !S_ISDIR(st.st_mode))
        fail(dir + " is not a guestbook installation (no " + kDataDir + "/ folder)");
}

void check_board_name(const std::string& name) {
    switch (CheckBoardName(name)) {
        case BoardNameFault::Empty:
        case BoardNameFault::NotLettersAndDigits:
            usage_error("'" + name + "': a board name holds ASCII letters and digits only");
        case BoardNameFault::TooLong:
            usage_error("the board name is too long (at most " + std::to_string(kMaxBoardName) +
                        " letters and digits)");
        case BoardNameFault::BoardNameOk: break;
    }
}

void need_board(const std::string& name) {
    check_board_name(name);
    struct stat st {};
    if (hStat(BoardDir(name), st) != 0) {
        if (errno == ENOENT) fail("there is no board named '" + name + "'");
        fail(BoardDir(name) + ": " + error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) fail(BoardDir(name) + ": " + error_text(ELOOP) + " (a board is a folder of its own)");
    if (!S_ISDIR(st.st_mode)) fail(BoardDir(name) + " is not a folder");
}

std::vector<std::string> board_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(kDataDir);
    if (!dir) fail(std::string(kDataDir) + ": " + error_text(errno));
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (!BoardNameValid(name)) continue;
        // (a symbolic link is no board: inkly check tells it)
        struct stat st {};
        if (hStat(BoardDir(name), st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}


namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A file the pages or the tools write whole.
bool known_file(std::string_view file) {
    return ArticleFileNumber(file) || ends_with(file, ".conf") || ends_with(file, ".txt") || file == "guard.rate" ||
           file == "guard.tokens" || file == ".admin-secret";
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Leftover leftover_kind(std::string_view name) {
    // A replacement goes through "<file>.new" (hWriteFileAtomic), only under
    // the lock of its folder.
    if (ends_with(name, ".new") && known_file(name.substr(0, name.size() - 4))) return Leftover::kReplacement;
    // tools/new-board writes guard.conf and db.conf through "<file>.new.<pid>".
    for (std::string_view made : {std::string_view("guard.conf.new."), std::string_view("db.conf.new.")})
        if (name.substr(0, std::min(name.size(), made.size())) == made && all_digits(name.substr(made.size())))
            return Leftover::kUnique;
    // A file made only when missing, where the file system has no unnamed
    // files, goes through "<file>.XXXXXX" (mkostemp: letters and digits),
    // without a lock.
    if (name.size() < 8 || name[name.size() - 7] != '.') return Leftover::kNone;
    for (char c : name.substr(name.size() - 6))
        if (!std::isalnum(static_cast<unsigned char>(c))) return Leftover::kNone;
    return known_file(name.substr(0, name.size() - 7)) ? Leftover::kUnique : Leftover::kNone;
}

namespace {

// The start time of process `pid` (in clock ticks since boot, field 22 of
// /proc/<pid>/stat): with the pid it names one process for good.  None when
// there is no such process.
std::optional<std::string> process_start(const std::string& pid) {
    std::optional<std::string> stat = hReadFile("/proc/" + pid + "/stat");
    if (!stat) return std::nullopt;
    std::size_t at = stat->rfind(')');
    if (at == std::string::npos) return std::nullopt;
    // to the space before field 22, past the command's name
    for (int field = 3; field <= 22; ++field) {
        at = stat->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    const std::size_t end = stat->find(' ', at + 1);
    return stat->substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

}  // namespace

std::string import_folder_name() {
    const std::string pid = std::to_string(::getpid());
    return ".import." + pid + "." + process_start(pid).value_or("0");
}

std::optional<bool> import_folder_running(std::string_view name) {
    constexpr std::string_view kPrefix = ".import.";
    if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || !all_digits(name.substr(0, dot)) || !all_digits(name.substr(dot + 1)))
        return std::nullopt;
    const std::optional<std::string> start = process_start(std::string(name.substr(0, dot)));
    return start && *start == name.substr(dot + 1);
}

namespace {

// Adds the folder `path` and its files to `scan`; `held`: the folder of the
// held articles, which may be missing.
void scan_folder(const std::string& path, BoardScan& scan, bool held, int above) {
    DIR* dir = open_folder(path);
    if (!dir) {
        if (held && hFileMissing(errno)) return;
        fail(path + ": " + error_text(errno));
    }
    struct stat st {};
    if (::fstat(::dirfd(dir), &st) == 0) scan.bytes += static_cast<long long>(st.st_blocks) * 512;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || (!held && name == "held")) continue;
        const std::string file = path + "/" + std::string(name);
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        scan.bytes += static_cast<long long>(st.st_blocks) * 512;
        if (int n = ArticleFileNumber(name); n && S_ISREG(st.st_mode)) {
            ++(held ? scan.held : scan.articles);
            int& highest = held ? scan.held_highest : scan.highest;
            highest = std::max(highest, n);
            if (held) scan.held_numbers.push_back(n);
            if (n > above) {
                ++scan.above;
                scan.above_files.push_back(file);
            }
        } else if (ArticleFileNumber(name) && S_ISLNK(st.st_mode)) {
            scan.linked_articles.push_back(file);
        } else if (std::optional<bool> running = import_folder_running(name); running && !held && S_ISDIR(st.st_mode)) {
            (*running ? scan.imports_running : scan.imports_stopped).push_back(file);
        } else if (leftover_kind(name) != Leftover::kNone && S_ISREG(st.st_mode)) {
            scan.temporaries.push_back(file);
        }
    }
    ::closedir(dir);
}

}  // namespace

BoardScan scan_board(const std::string& db, int above) {
    BoardScan scan;
    scan_folder(BoardDir(db), scan, false, above);
    scan_folder(BoardPath(db, "held"), scan, true, above);
    std::sort(scan.temporaries.begin(), scan.temporaries.end());
    std::sort(scan.linked_articles.begin(), scan.linked_articles.end());
    std::sort(scan.held_numbers.begin(), scan.held_numbers.end());
    std::sort(scan.above_files.begin(), scan.above_files.end());
    return scan;
}

Owner::Owner(const std::string& db) {
    struct stat st {};
    active = ::geteuid() == 0 && hStat(BoardDir(db), st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0;
    uid = st.st_uid;
    gid = st.st_gid;
}

void Owner::apply(const std::string& path) const {
    if (!active) return;
    std::string why;
    if (!give_away(path, uid, gid, why)) fail(path + ": cannot give it to the board's owner: " + why);
}

DIR* open_folder(const std::string& path) {
    const int fd = hOpen(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return dir;
}

int open_owned(const std::string& path, struct stat& st) {
    // (O_NONBLOCK: a FIFO planted in the board cannot hold the command up)
    const int fd = hOpen(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;  // (told as "not a file or folder" by the callers' texts)
        return -1;
    }
    return fd;
}

bool give_away(const std::string& path, uid_t uid, gid_t gid, std::string& why, std::optional<mode_t> add_mode) {
    struct stat st {};
    const int fd = open_owned(path, st);
    if (fd < 0) {
        why = errno == EINVAL ? "neither a file nor a folder" : error_text(errno);
        return false;
    }
    bool ok = ::fchown(fd, uid, gid) == 0 &&
              (!add_mode || ::fchmod(fd, static_cast<mode_t>((st.st_mode & 07777) | *add_mode)) == 0);
    if (!ok) why = error_text(errno);
    ::close(fd);
    return ok;
}

std::string terminal_text(std::string_view text, std::size_t max) {
    text = text.substr(0, text.find_first_of("\r\n"));
    const std::size_t keep = hUTF8Prefix(text, max);
    std::string out(text.substr(0, keep));
    // (an escape sequence in a visitor's text must not reach the terminal)
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    // The dots come on top of `max`, so the result can be max + 3 bytes long. They mark a first
    // line that was cut, not further lines that were dropped.
    if (keep < text.size()) out += "...";
    return out;
}

std::vector<int> article_numbers(const char* command, const Args& args, std::size_t from) {
    std::vector<int> numbers;
    for (std::size_t i = from; i < args.positional.size(); ++i) {
        // Adding ".dat" puts the word through the same test as the file names in a board folder,
        // where 0 means no article number. Order and duplicates of the words are kept.
        int n = ArticleFileNumber(args.positional[i] + ".dat");
        if (!n) usage_error(std::string(command) + ": '" + args.positional[i] + "' is not an article number");
        numbers.push_back(n);
    }
    return numbers;
}

// ---------------------------------------------------------------------------

namespace {

bool is_utf8(std::string_view bytes) {
    // The library refuses to write a string that is not UTF-8.
    try {
        (void)nlohmann::json(std::string(bytes)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace

Json bytes_json(std::string_view bytes) {
    if (is_utf8(bytes)) return Json(std::string(bytes));
    // The macro's length includes the closing NUL. The single byte 0xff needs 5: "/w==" and the
    // NUL; the resize after the encoding trims the string to 4.
    std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    Json marked = Json::object();
    marked["base64"] = b64;
    return marked;
}

std::optional<std::string> json_bytes(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object() || value.size() != 1 || !value.contains("base64") || !value["base64"].is_string())
        return std::nullopt;
    const std::string& b64 = value["base64"].get_ref<const std::string&>();
    // Leaves room for the largest result: 8 characters reserve 9 bytes and decode to at most 6.
    // The resize to `length` then drops the unused rest.
    std::string bytes(b64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Because `end` is passed, the decoder can return 0 after stopping at a character outside the
    // alphabet; comparing `end` with the end of the input refuses such half-read text. No
    // characters are set to be ignored, so a line break inside the base64 is refused as well.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string json_line(const Json& record) { return record.dump() + "\n"; }

// ---------------------------------------------------------------------------
// The name=value reader takes a file in chunks that end after a line feed or
// after hfChunk bytes: a longer line would come back as more than one pair.
constexpr std::size_t kLineMax = hfChunk;

std::string line_name(std::string_view line) {
    std::string name(line.substr(0, line.find('=')));
    hRemoveSpace(name);
    return name;
}

namespace {

// Splits whole lines "name=value\n" into an object; none when a line has no
// '=', a name that the reader would change, a name twice, a NUL byte, or
// more bytes than the reader takes as one line.  With `comment`, the lines
// query-text1..N are gathered (in order, one block) under "query-text".
std::optional<Json> split_lines(std::string_view text, bool comment) {
    Json fields = Json::object();
    std::size_t next_text = 1;
    bool text_done = false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos || nl + 1 > kLineMax) return std::nullopt;
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.find('\0') != std::string_view::npos) return std::nullopt;
        std::string key(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        if (key.empty() || line_name(key) != key) return std::nullopt;
        if (std::size_t k = comment ? ArticleTextLine(key) : 0) {
            if (k != next_text || text_done) return std::nullopt;
            if (k == 1) fields[std::string(kArticleTextKey)] = Json::array();
            fields[std::string(kArticleTextKey)].push_back(bytes_json(value));
            ++next_text;
            continue;
        }
        if (next_text > 1) text_done = true;
        if (fields.contains(key)) return std::nullopt;
        fields[key] = bytes_json(value);
    }
    return fields;
}

bool append_line(std::string& out, const std::string& key, const Json& value, std::string& error) {
    std::optional<std::string> bytes = json_bytes(value);
    if (!bytes) {
        error = "the value of " + key + " is neither text nor {\"base64\": ...}";
        return false;
    }
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
    if (bytes->find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
        error = "the value of " + key + " holds a line feed or a NUL byte";
        return false;
    }
    // With a name of 4 bytes the longest value is 994 bytes: 4 + 1 + 994 + 1 = 1000.
    if (key.size() + 1 + bytes->size() + 1 > kLineMax) {
        error = "the line of " + key + " is longer than " + std::to_string(kLineMax) + " bytes";
        return false;
    }
    out += key;
    out += '=';
    out += *bytes;
    out += '\n';
    return true;
}

std::optional<std::string> join_lines(const Json& fields, bool comment, std::string& error) {
    if (!fields.is_object()) {
        error = "the fields are not an object";
        return std::nullopt;
    }
    std::string out;
    for (const auto& [key, value] : fields.items()) {
        if (key.empty() || line_name(key) != key || key.find_first_of(std::string_view("=\n\r\0", 4)) != std::string::npos) {
            error = "the field name '" + key + "' cannot stand in the file";
            return std::nullopt;
        }
        if (comment && (key == kArticleTextKey || ArticleTextLine(key))) {
            if (key != kArticleTextKey || !value.is_array()) {
                error = "comment lines go in an array named query-text";
                return std::nullopt;
            }
            long k = 0;
            for (const Json& line : value)
                if (!append_line(out, std::string(kArticleTextKey) + std::to_string(++k), line, error))
                    return std::nullopt;
            continue;
        }
        if (!append_line(out, key, value, error)) return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::string> article_file(const Json& fields, std::string& error) {
    std::optional<std::string> file = join_lines(fields, true, error);
    if (!file) return std::nullopt;
    // What the list page needs of every article (without them it is broken).
    for (std::string_view key : ArticleRequiredKeys())
        if (!fields.contains(key)) {
            error = "the article has no " + std::string(key);
            return std::nullopt;
        }
    // The post's closing line feed ends the last comment line; without a
    // comment it stands alone as an empty line.
    if (!fields.contains(kArticleTextKey) || fields[std::string(kArticleTextKey)].empty()) *file += '\n';
    return file;
}

std::optional<Json> article_fields(std::string_view file) {
    // split_lines refuses an empty line, so the closing one is taken off first. If the file has
    // comment lines as well, article_file does not write the empty line back, and the comparison
    // below turns the file down.
    const bool empty_line = file.size() >= 2 && file.substr(file.size() - 2) == "\n\n";
    std::optional<Json> fields = split_lines(empty_line ? file.substr(0, file.size() - 1) : file, true);
    if (!fields) return std::nullopt;
    std::string error;
    std::optional<std::string> back = article_file(*fields, error);
    // Catches what split_lines lets through, such as missing time fields, or a plain "query-text="
    // line, which join_lines refuses because its value is not an array.
    if (!back || *back != file) return std::nullopt;
    return fields;
}

// An empty file gives an empty object and comes back empty, so it is accepted here; article_fields
// turns one down for its missing fields.
std::optional<Json> settings_fields(std::string_view file) {
    std::optional<Json> fields = split_lines(file, false);
    if (!fields) return std::nullopt;
    std::string error;
    std::optional<std::string> back = settings_file(*fields, error);
    if (!back || *back != file) return std::nullopt;
    return fields;
}

std::optional<std::string> settings_file(const Json& fields, std::string& error) {
    return join_lines(fields, false, error);
}

// ---------------------------------------------------------------------------

Progress::Progress(std::string label, long total)
    : label_(std::move(label)), total_(total), on_(::isatty(2) == 1 && total > 0) {
    // Shows the empty bar at once. A total of 0 or less has switched the bar off, which also keeps
    // draw from dividing by zero.
    draw();
}

Progress::~Progress() { clear(); }

void Progress::advance(long count) {
    done_ += count;
    draw();
}

void Progress::clear() {
    if (on_ && shown_ >= 0) std::fputs("\r\033[K", stderr);
    // -1 means that no bar is on the screen: a second clear writes nothing, and the next draw is
    // not held back by the time limit.
    shown_ = -1;
}

void Progress::draw() {
    if (!on_) return;
    // Example: 3 of 8 gives 375, hence 375 * 30 / 1000 = 11 marks and 37%. Going past the total is
    // capped at 1000, though the counts are printed as they are. The long long factor keeps the
    // product from overflowing where long has 32 bits.
    const int permille = static_cast<int>(std::min<long long>(1000, 1000LL * done_ / total_));
    // At most ten drawings a second: a bar must cost nothing beside the work.
    const std::time_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count() / 100;
    // Skips an unchanged permille and a second drawing within the same tenth of a second, but lets
    // 1000 through so that the bar can end full.
    if (permille == shown_ || (now == drawn_ && permille != 1000 && shown_ >= 0)) return;
    shown_ = permille;
    drawn_ = now;
    constexpr int kWidth = 30;
    const int filled = permille * kWidth / 1000;
    std::fprintf(stderr, "\r%s [%s%s] %3d%% %ld/%ld", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), permille / 10, done_, total_);
    std::fflush(stderr);
}

}  // namespace inkly
