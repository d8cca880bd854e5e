// inkly export and inkly import: a board as JSON Lines and back.
//
// The first line describes the board:
//   {"type":"settings","board":"Guest1","lastnum":12,"count":345,
//    "settings":{"Message":"...",...}}
// ("settings_file" holds db.conf whole instead when its lines cannot be
// split exactly; "guard" the guard settings, when the board has guard.conf),
// then one line per article in the order of their numbers, a held article
// with "held":true:
//   {"type":"article","number":3,"fields":{"time-year":"2026",...,
//    "query-text":["first line\r","second line"]}}
// or, for a file that its fields would not give back byte for byte (a broken
// or hand-edited one), {"type":"article","number":4,"broken":true,"file":...}.
// Any text that is not UTF-8 is {"base64":"..."}.  Both directions read one
// article at a time: memory stays the same whatever the size of the board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "inkly.h"
#include "jot_admin.h"
#include "jot_guard_settings.h"
#include "jot_held.h"
#include "jot_list.h"
#include "jot_write.h"

namespace inkly {
namespace {

// A path given on the command line, made absolute before the command enters
// the installation.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) fail("the current folder cannot be named: " + error_text(errno));
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd + "/" + path;
}

// The export's destination: standard output, or a file written beside its
// final name and renamed over it when complete, so that a failed export
// never leaves a part that looks like a whole backup.
class Output {
public:
    explicit Output(const std::optional<std::string>& path) {
        if (!path) {
            file_ = stdout;
            return;
        }
        path_ = absolute(*path);
        temp_ = path_ + ".XXXXXX";
        int fd = ::mkostemp(temp_.data(), O_CLOEXEC);  // mode 0600: the export holds addresses
        if (fd < 0) fail(*path + ": " + error_text(errno));
        file_ = ::fdopen(fd, "w");
        if (!file_) {
            ::close(fd);
            ::unlink(temp_.c_str());
            fail(*path + ": " + error_text(errno));
        }
    }
    ~Output() {
        if (file_ && file_ != stdout) {
            std::fclose(file_);
            ::unlink(temp_.c_str());
        }
    }
    void write(const std::string& bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            fail((path_.empty() ? std::string("standard output") : path_) + ": " + error_text(errno));
    }
    void finish() {
        if (file_ == stdout) {
            if (std::fflush(stdout) != 0) fail("standard output: " + error_text(errno));
            return;
        }
        bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok || ::rename(temp_.c_str(), path_.c_str()) != 0) {
            int error = errno;
            ::unlink(temp_.c_str());
            fail(path_ + ": " + error_text(error));
        }
    }
    bool to_file() const { return !path_.empty(); }

private:
    std::FILE* file_ = nullptr;
    std::string path_, temp_;
};

// The staging folder of an import, made when constructed (a failure ends
// the command) and removed with what is left in it when it goes.
class Staging {
public:
    explicit Staging(std::string path) : path_(std::move(path)) {
        if (hMakeFolder(path_, 0700) != 0) fail(path_ + ": " + error_text(errno) + "; nothing imported");
    }
    ~Staging() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace

int cmd_export(const std::vector<std::string>& words) {
    Args args = parse_args("export", words, {{"output", true, 'o'}, {"with-password", false, 0}}, 2, 2);
    const std::string& db = args.positional[1];
    Output out(args.value("output"));
    enter_installation(args.positional[0]);
    need_board(db);
    const bool with_password = args.has("with-password");

    // Read under the lock: a post writes its article before its number.
    BoardScan scan;
    int lastnum = 0;
    {
        hLock lock = hLockPath(BoardDir(db));
        if (!lock.held()) fail("cannot lock " + BoardDir(db) + ": " + error_text(errno));
        lastnum = hReadCounter(BoardPath(db, "lastnum.conf"));
        scan = scan_board(db, lastnum < 0 ? INT_MAX : lastnum);
    }
    // An article planted as a link is no article of the board: no export
    // passes it off as one (nor leaves it out unsaid).
    if (!scan.linked_articles.empty())
        fail(scan.linked_articles.front() + ": " + error_text(ELOOP) + "; nothing exported (inkly check lists the links)");
    if (scan.leftovers_above(lastnum)) {
        // What a stopped post or import left above the counter: no page
        // shows it, and the next post replaces it.
        scan.highest = std::min(scan.highest, lastnum);
        std::erase_if(scan.held_numbers, [&](int n) { return n > lastnum; });
    } else if (lastnum >= 0 && scan.highest_any() > lastnum) {
        std::fprintf(stderr, "inkly: note: lastnum.conf of %s is behind article %d; every article is exported\n",
                     db.c_str(), scan.highest_any());
    }
    Json settings = Json::object();
    settings["type"] = "settings";
    settings["board"] = db;
    if (lastnum >= 0) settings["lastnum"] = lastnum;
    else std::fprintf(stderr, "inkly: note: lastnum.conf of %s is damaged; exported without it\n", db.c_str());
    if (int count = hReadCounter(BoardPath(db, "count.conf")); count >= 0) settings["count"] = count;
    int error = 0;
    std::optional<std::string> conf = hReadFile(BoardPath(db, "db.conf"), &error);
    if (!conf && !hFileMissing(error)) fail(BoardPath(db, "db.conf") + ": " + error_text(error));
    if (conf) {
        if (std::optional<Json> fields = settings_fields(*conf)) {
            if (!with_password) fields->erase("Password");
            settings["settings"] = *fields;
        } else {
            // Whole, but without the lines the reader takes for the password.
            std::string kept;
            std::string_view rest = *conf;
            while (!rest.empty()) {
                std::size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
                rest.remove_prefix(line.size());
                if (with_password || line_name(line) != "Password") kept += line;
            }
            settings["settings_file"] = bytes_json(kept);
        }
    }
    // The guard's settings, through the reader the pages use.
    if (std::optional<GuardConfig> guard = ReadGuardConfig(db, &error)) {
        Json fields = Json::object();
        for (const std::string& name : GuardSettingNames()) fields[name] = GetGuardSetting(*guard, name);
        settings["guard"] = std::move(fields);
    } else if (error) {
        fail(BoardPath(db, "guard.conf") + ": " + error_text(error));
    }
    out.write(json_line(settings));

    long exported = 0, held = 0;
    {
        Progress progress("export " + db, scan.articles + scan.held);
        // Whether article `n` was there.
        auto article = [&](int n, bool is_held) {
            const std::string path = is_held ? HeldPath(db, n) : ArticlePath(db, n);
            std::optional<std::string> file = hReadFile(path, &error);
            if (!file) {
                if (hFileMissing(error)) return false;
                fail(path + ": " + error_text(error));
            }
            Json record = Json::object();
            record["type"] = "article";
            record["number"] = n;
            if (is_held) record["held"] = true;
            if (std::optional<Json> fields = article_fields(*file)) {
                record["fields"] = std::move(*fields);
            } else {
                ArticleRecord parsed;
                if (GetArticle(path, parsed) == 0 || parsed.broken) record["broken"] = true;
                record["file"] = bytes_json(*file);
            }
            out.write(json_line(record));
            ++(is_held ? held : exported);
            progress.advance();
            return true;
        };
        // Numbers are walked in order, not collected: no list grows with the
        // board (the held ones are a short queue).  A deleted number costs
        // one failed open, a long run of them one listing of the folder.
        auto next_held = scan.held_numbers.begin();
        ArticleWalk walk(db, 1, scan.highest, 1);
        while (const std::optional<int> n = walk.next()) {
            for (; next_held != scan.held_numbers.end() && *next_held < *n; ++next_held) article(*next_held, true);
            if (article(*n, false)) walk.found();
            else walk.missed();
        }
        for (; next_held != scan.held_numbers.end(); ++next_held) article(*next_held, true);
    }
    out.finish();
    if (out.to_file()) {
        std::printf("exported %ld articles of %s", exported, db.c_str());
        if (held) std::printf(" and %ld held articles", held);
        std::printf("\n");
    }
    return 0;
}

// ===========================================================================

namespace {

// How far an import's numbers may reach beyond the board's lastnum.conf and
// the file's articles, and the highest number it may give (one below the
// end of the numbers, so a post can always count one more).
constexpr long long kNumberReach = 1000000;
constexpr long long kHighestNumber = INT_MAX - 1LL;

// One line of an export, checked.
struct Item {
    enum Kind { kNone, kSettings, kArticle } kind = kNone;
    int number = 0;
    bool held = false;           // an article waiting for approval
    std::string file;            // the article file, or db.conf
    std::optional<int> lastnum;  // from the settings line
    std::optional<int> count;
    std::optional<GuardConfig> guard;
};

// What the admin save would refuse in the settings file `conf`, read as
// the pages read it (the first line of a name holds its value); "" when
// nothing.  A line too long for one chunk of the reader is refused as well:
// its rest would be read as a setting of its own, which no admin save
// stores.
std::string settings_fault(std::string_view conf) {
    long line = 0;
    for (std::string_view rest = conf; !rest.empty();) {
        ++line;
        const std::size_t nl = rest.find('\n');
        const std::size_t length = nl == std::string_view::npos ? rest.size() : nl + 1;
        if (length > hfChunk)
            return "line " + std::to_string(line) + " is longer than " + std::to_string(hfChunk) +
                   " bytes, more than the admin form stores";
        rest.remove_prefix(length);
    }
    std::map<std::string, std::string, std::less<>> first;
    hfEach(conf, [&](std::string_view name, std::string_view value) { first.emplace(name, value); });
    const char* fault = SettingsFault([&](std::string_view key) -> std::optional<std::string> {
        const auto it = first.find(key);
        if (it == first.end()) return std::nullopt;
        return it->second;
    });
    return fault ? fault : "";
}

// The item of one line; `error` set when the line is damaged.
Item read_item(const std::string& line, std::string& error) {
    Item item;
    Json record;
    try {
        record = Json::parse(line);
    } catch (const nlohmann::json::parse_error& e) {
        error = "not a JSON object (" + std::string(e.what()) + ")";
        return item;
    }
    if (!record.is_object() || !record.contains("type") || !record["type"].is_string()) {
        error = "not an object with a \"type\"";
        return item;
    }
    const std::string type = record["type"];
    auto number = [&](const char* key, int min) -> std::optional<int> {
        if (!record.contains(key)) return std::nullopt;
        const Json& v = record[key];
        if (!v.is_number_integer() || v.get<long long>() < min || v.get<long long>() > INT32_MAX) {
            error = std::string("\"") + key + "\" is not a number from " + std::to_string(min);
            return std::nullopt;
        }
        return static_cast<int>(v.get<long long>());
    };
    if (type == "settings") {
        item.kind = Item::kSettings;
        item.lastnum = number("lastnum", 0);
        item.count = number("count", 0);
        if (!error.empty()) return item;
        if (record.contains("settings")) {
            std::optional<std::string> conf = settings_file(record["settings"], error);
            if (!conf) {
                error = "settings: " + error;
                return item;
            }
            item.file = *conf;
        } else if (record.contains("settings_file")) {
            std::optional<std::string> conf = json_bytes(record["settings_file"]);
            if (!conf) {
                error = "\"settings_file\" is neither text nor {\"base64\": ...}";
                return item;
            }
            item.file = *conf;
        }
        // Checked as the admin form's save checks them.
        if (std::string fault = settings_fault(item.file); !fault.empty()) {
            error = "settings: " + fault + " (the admin form would refuse them)";
            return item;
        }
        if (record.contains("guard")) {
            // As guard.conf is read: a rule not named is off.
            const Json& fields = record["guard"];
            if (!fields.is_object()) {
                error = "\"guard\" is not an object";
                return item;
            }
            GuardConfig guard;
            for (const auto& [name, value] : fields.items())
                if (!value.is_string() || !SetGuardSetting(guard, name, value.get<std::string>())) {
                    error = "guard: " + name + " is not a guard setting with a value it takes";
                    return item;
                }
            if (const char* fault = GuardConfigFault(guard)) {
                error = std::string("guard: ") + fault;
                return item;
            }
            item.guard = guard;
        }
        return item;
    }
    if (type == "article") {
        std::optional<int> n = number("number", 1);
        if (!error.empty()) return item;
        if (!n) {
            error = "an article without a \"number\"";
            return item;
        }
        item.number = *n;
        const std::string which = "article " + std::to_string(*n) + ": ";
        if (record.contains("held")) {
            if (!record["held"].is_boolean()) {
                error = which + "\"held\" is neither true nor false";
                return item;
            }
            item.held = record["held"].get<bool>();
        }
        if (record.contains("fields")) {
            std::optional<std::string> file = article_file(record["fields"], error);
            if (!file) {
                error = which + error;
                return item;
            }
            item.file = std::move(*file);
        } else if (record.contains("file")) {
            std::optional<std::string> file = json_bytes(record["file"]);
            if (!file) {
                error = which + "\"file\" is neither text nor {\"base64\": ...}";
                return item;
            }
            item.file = std::move(*file);
        } else {
            error = which + "neither \"fields\" nor \"file\"";
            return item;
        }
        item.kind = Item::kArticle;
        return item;
    }
    error = "unknown type \"" + type + "\"";
    return item;
}

// The input of an import: a file, or standard input copied to a temporary
// file (it is read twice: checked whole before anything is written).
std::FILE* open_input(const std::optional<std::string>& path, std::string& name) {
    if (path && *path != "-") {
        name = *path;
        std::FILE* in = std::fopen(path->c_str(), "re");
        if (!in) fail(*path + ": " + error_text(errno));
        return in;
    }
    name = "standard input";
    struct stat st {};
    if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) return stdin;
    std::FILE* spool = std::tmpfile();
    if (!spool) fail("no temporary file for standard input: " + error_text(errno));
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        if (std::fwrite(buffer, 1, n, spool) != n) fail("temporary file: " + error_text(errno));
    if (std::ferror(stdin)) fail("standard input: " + error_text(errno));
    return spool;
}

// Reads the next line into `line` (without its line feed); false at the end.
bool next_line(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}


}  // namespace

int cmd_import(const std::vector<std::string>& words) {
    Args args = parse_args("import", words,
                           {{"keep-numbers", false, 0},
                            {"dry-run", false, 0},
                            {"from", true, 0},
                            {"thread", true, 0},
                            {"with-pending", false, 0}},
                           2, 3);
    const std::string& db = args.positional[1];
    const std::optional<std::string> from = args.value("from");
    if (!from && (args.has("thread") || args.has("with-pending")))
        usage_error("import: --thread and --with-pending go with --from (see inkly import --help)");
    if (from && (args.positional.size() < 3 || args.positional[2] == "-"))
        usage_error("import: --from needs the FILE to read");
    if (from && args.has("keep-numbers")) usage_error("import: --from gives new numbers; --keep-numbers is for exports");
    std::string input_name;
    std::FILE* in = nullptr;
    std::optional<std::string> foreign_path;
    if (from) foreign_path = absolute(args.positional[2]);
    else in = open_input(args.positional.size() > 2 ? std::optional(args.positional[2]) : std::nullopt, input_name);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in == stdin ? nullptr : in, std::fclose);
    enter_installation(args.positional[0]);
    need_board(db);
    if (from) {
        // The other system's file becomes the import's own lines first, all
        // of it, so that a file that fails anywhere leaves the board as it
        // was.
        ForeignOptions options;
        options.thread = args.value("thread");
        options.with_pending = args.has("with-pending");
        if (std::optional<std::string> mode = hfValue(hfParse(BoardPath(db, "db.conf")), "HTMLMode"))
            options.html_mode = *mode == "true";
        in = std::tmpfile();
        if (!in) fail("no temporary file for the import: " + error_text(errno));
        closer.reset(in);
        const ForeignReport report = convert_foreign(*from, *foreign_path, options, in);
        std::rewind(in);
        input_name = *foreign_path;
        std::printf("%s: %s\n", args.positional[2].c_str(), report.summary().c_str());
    }
    const bool keep = args.has("keep-numbers");
    const std::string counter = BoardPath(db, "lastnum.conf");

    // The board must be able to take the articles.  Read under the lock:
    // a post writes its article before its number.
    int lastnum = 0;
    BoardScan scan;
    {
        hLock lock = hLockPath(BoardDir(db));
        if (!lock.held()) fail("cannot lock " + BoardDir(db) + ": " + error_text(errno));
        lastnum = hReadCounter(counter);
        if (lastnum < 0) fail("lastnum.conf of " + db + " is damaged (see inkly check --repair)");
        scan = scan_board(db, lastnum);
    }
    if (!scan.imports_running.empty()) fail("another import into " + db + " is going on (" + scan.imports_running[0] + ")");
    if (!scan.imports_stopped.empty())
        fail("an import into " + db + " stopped before its end (" + scan.imports_stopped[0] +
             "); inkly check --repair removes what it left");
    // (one article just above the counter is what a stopped post leaves: the
    // next article stored replaces it)
    if (scan.highest_any() > lastnum && !scan.leftovers_above(lastnum))
        fail("lastnum.conf of " + db + " is behind article " + std::to_string(scan.highest_any()) +
             " (see inkly check --repair)");
    if (keep && (scan.articles > 0 || scan.held > 0))
        fail("board " + db + " is not empty (" + std::to_string(scan.articles) +
             " articles); --keep-numbers restores only into an empty board");

    // First pass: every line is checked before anything is written.
    std::string line, error;
    long line_number = 0, articles = 0, held_articles = 0, damaged = 0, settings_lines = 0;
    int first = 0, last = 0;
    long last_line = 0, settings_line = 0;  // where the highest article and the settings stand
    std::optional<int> saved_lastnum, saved_count;
    bool has_conf = false;
    std::string saved_conf;
    std::optional<GuardConfig> saved_guard;
    while (next_line(in, line)) {
        ++line_number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        error.clear();
        Item item = read_item(line, error);
        if (error.empty() && item.kind == Item::kSettings && ++settings_lines > 1)
            error = "a second settings line";
        if (error.empty() && item.kind == Item::kArticle && keep && item.number <= last)
            error = "article " + std::to_string(item.number) + " after article " + std::to_string(last) +
                    " (--keep-numbers needs them in the order of their numbers, as export writes them)";
        if (!error.empty()) {
            if (++damaged <= 20) std::fprintf(stderr, "inkly: %s:%ld: %s\n", input_name.c_str(), line_number, error.c_str());
            continue;
        }
        if (item.kind == Item::kSettings) {
            saved_lastnum = item.lastnum;
            settings_line = line_number;
            saved_count = item.count;
            has_conf = !item.file.empty();
            saved_conf = std::move(item.file);
            saved_guard = item.guard;
        } else {
            ++articles;
            if (item.held) ++held_articles;
            if (!first) first = item.number;
            last = item.number;
            last_line = line_number;
        }
    }
    if (std::ferror(in)) fail(input_name + ": " + error_text(errno));
    if (damaged) fail(std::to_string(damaged) + " damaged line" + (damaged > 1 ? "s" : "") + " in " +
                      input_name + "; nothing imported");
    // Numbers stay within reach of the board's own: a backup cannot push
    // lastnum.conf to the end of the numbers (no post would get one) or
    // leave a gap of billions.
    const long long reach = std::min<long long>(static_cast<long long>(lastnum) + articles + kNumberReach, kHighestNumber);
    if (keep && last > reach)
        fail(input_name + ":" + std::to_string(last_line) + ": article " + std::to_string(last) + " is numbered beyond " +
             std::to_string(reach) + " (lastnum.conf, the file's articles and " + std::to_string(kNumberReach) +
             " more, at most " + std::to_string(kHighestNumber) + "); nothing imported");
    if (keep && saved_lastnum && *saved_lastnum > reach)
        fail(input_name + ":" + std::to_string(settings_line) + ": \"lastnum\" " + std::to_string(*saved_lastnum) +
             " is beyond " + std::to_string(reach) + " (lastnum.conf, the file's articles and " +
             std::to_string(kNumberReach) + " more, at most " + std::to_string(kHighestNumber) + "); nothing imported");
    if (!keep && static_cast<long long>(lastnum) + articles > kHighestNumber)
        fail("board " + db + " has no room for " + std::to_string(articles) + " more articles (lastnum.conf says " +
             std::to_string(lastnum) + ", numbers end at " + std::to_string(kHighestNumber) + "); nothing imported");
    if (keep && first && first <= lastnum)
        fail("lastnum.conf of " + db + " says " + std::to_string(lastnum) + ": --keep-numbers cannot restore article " +
             std::to_string(first) + " (numbers are never given out twice); import without it");

    int error_code = 0;
    // A board not yet set up (no db.conf, or the one `inkly new` makes,
    // without a password) takes the exported settings.
    auto conf_state = [&db](int& error) {
        std::optional<std::string> text = hReadFile(BoardPath(db, "db.conf"), &error);
        if (!text) return hFileMissing(error) ? 0 : -1;
        error = 0;
        bool set_up = false;
        hfEach(*text, [&set_up](std::string_view name, std::string_view) { set_up = set_up || name == "Password"; });
        return set_up ? 2 : 1;  // 0 missing, 1 not set up, 2 set up
    };
    const int conf_before = conf_state(error_code);
    if (conf_before < 0) fail(BoardPath(db, "db.conf") + ": " + error_text(error_code));
    const bool conf_missing = conf_before < 2;
    const bool guard_missing = !ReadGuardConfig(db, &error_code) && !error_code;
    if (error_code) fail(BoardPath(db, "guard.conf") + ": " + error_text(error_code));
    auto range = [](int a, int b) {
        return a == b ? "number " + std::to_string(a) : "numbers " + std::to_string(a) + ".." + std::to_string(b);
    };
    const std::string held_note = held_articles ? " (" + std::to_string(held_articles) + " held)" : "";
    if (args.has("dry-run")) {
        if (articles == 0) std::printf("would import no articles into %s\n", db.c_str());
        else if (keep) std::printf("would import %ld articles into %s with their %s%s\n", articles, db.c_str(),
                                   range(first, last).c_str(), held_note.c_str());
        else std::printf("would import %ld articles into %s as %s%s\n", articles, db.c_str(),
                         range(lastnum + 1, lastnum + static_cast<int>(articles)).c_str(), held_note.c_str());
        if (has_conf) std::printf(conf_missing ? "would write the settings (the board is not set up)\n"
                                               : "would keep the board's own settings\n");
        if (saved_guard) std::printf(guard_missing ? "would write the guard settings (the board has no guard.conf)\n"
                                                   : "would keep the board's own guard settings\n");
        return 0;
    }

    // Second pass: the articles go in as one batch.  Each is written and
    // flushed in a staging folder of the board, out of the board lock (the
    // pages keep posting meanwhile); the folder, made first, marks the batch.
    // Then, under the lock, each is renamed to its number above lastnum.conf
    // (ArticleStore, as a post stores its article) and the counter moved once
    // over all of them.  A run that stops anywhere leaves nothing counted:
    // no page shows any of it, inkly check --repair removes it (the staging
    // folder names a process that no longer runs), and the import run again
    // stores each article once.
    std::rewind(in);
    const Owner owner(db);
    const std::string board_dir = BoardDir(db);
    long placed = 0;
    int lowest_new = 0, highest_new = 0;
    bool conf_written = false;
    bool held_folder_given = false;
    Progress progress("import " + db, articles);
    auto lock_board = [&] {
        hLock lock = hLockPath(board_dir);
        if (!lock.held()) fail("cannot lock " + board_dir + ": " + error_text(errno));
        return lock;
    };
    auto read_counter = [&] {
        const int now = hReadCounter(counter);
        if (now < 0) fail("lastnum.conf of " + db + " became damaged during the import");
        return now;
    };
    auto stopped = [&](const std::string& why) { fail(why + "; no article imported"); };
    // The settings first, only where the board is not set up: db.conf made
    // when missing (the first of two writers wins) or replaced while it has
    // no password, guard.conf through the guard page's writer (which takes
    // the board lock itself).
    bool guard_written = false;
    if (has_conf && conf_missing) {
        hLock lock = lock_board();
        const std::string path = BoardPath(db, "db.conf");
        int state_error = 0;
        const int state = conf_state(state_error);
        if (state == 0 ? hWriteFileAtomic(path, saved_conf, 0644, hKeepExisting)
                       : state == 1 && hWriteFileAtomic(path, saved_conf, 0644)) {
            owner.apply(path);
            conf_written = true;
        }
    }
    if (saved_guard && guard_missing) {
        if (!WriteGuardConfig(db, *saved_guard)) fail(BoardPath(db, "guard.conf") + ": " + error_text(errno) + "; nothing imported");
        owner.apply(BoardPath(db, "guard.conf"));
        guard_written = true;
    }
    const Staging staging(BoardPath(db, import_folder_name()));
    // Which article each staged file is, one line each ("NUMBER KIND": the
    // number under --keep-numbers, else 0; 'h' held, 'a' listed), so that
    // memory stays the same whatever the number of articles.
    const int index_fd = hOpen(staging.file("index"), O_RDWR | O_CREAT | O_EXCL, 0600);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> index(index_fd < 0 ? nullptr : ::fdopen(index_fd, "w+"),
                                                         std::fclose);
    if (!index) {
        if (index_fd >= 0) ::close(index_fd);
        fail(staging.file("index") + ": " + error_text(errno) + "; nothing imported");
    }
    line_number = 0;
    long staged = 0;
    while (next_line(in, line)) {
        ++line_number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        error.clear();
        Item item = read_item(line, error);
        if (!error.empty()) stopped(input_name + " changed during the import (line " + std::to_string(line_number) + ")");
        if (item.kind == Item::kSettings) continue;  // written before
        const std::string path = staging.file(std::to_string(++staged));
        if (!hWriteFileFresh(path, item.file)) stopped(path + ": " + error_text(errno));
        owner.apply(path);  // (a rename keeps it)
        if (std::fprintf(index.get(), "%d %c\n", keep ? item.number : 0, item.held ? 'h' : 'a') < 0)
            stopped(staging.file("index") + ": " + error_text(errno));
        progress.advance();
    }
    if (std::fflush(index.get()) != 0) stopped(staging.file("index") + ": " + error_text(errno));
    std::rewind(index.get());
    if (staged || (keep && saved_lastnum)) {
        hLock lock = lock_board();
        const int now = read_counter();
        ArticleStore store(lock, db, now);
        int next = now, number = 0;
        char kind = 0;
        for (long seq = 1; seq <= staged; ++seq) {
            if (std::fscanf(index.get(), "%d %c", &number, &kind) != 2)
                stopped(staging.file("index") + " cannot be read back");
            if (!keep) {
                if (next >= kHighestNumber) stopped("the board's numbers are used up");
                number = ++next;
            }
            if (number <= now) stopped("article " + std::to_string(number) + " was taken by a post during the import");
            const std::string path = kind == 'h' ? NewHeldPath(db, number) : ArticlePath(db, number);
            if (!store.adopt(number, path, staging.file(std::to_string(seq)))) stopped(path + ": " + error_text(errno));
            // (held/, when the import made it, goes to the owner too: the
            // pages move and remove the held articles)
            if (kind == 'h' && !held_folder_given) {
                owner.apply(HeldDir(db));
                held_folder_given = true;
            }
            if (!lowest_new) lowest_new = number;
            highest_new = number;
        }
        // (--keep-numbers: the counter as the exported board had it, so
        // that no number it gave out is given again)
        if (!store.commit(keep && saved_lastnum ? *saved_lastnum : 0)) stopped(counter + ": " + error_text(errno));
        owner.apply(counter);
        placed = staged;
    }
    if (keep) {
        hLock lock = lock_board();
        const std::string count_path = BoardPath(db, "count.conf");
        // (the views advance it under a lock of its own)
        hLock counting = hLockCounter(board_dir);
        if (saved_count && !counting.held()) fail("cannot lock " + count_path + ": " + error_text(errno));
        if (saved_count && hReadCounter(count_path) == 0 &&
            hWriteFileAtomic(count_path, std::to_string(*saved_count) + "\n", 0644, hKeepExisting))
            owner.apply(count_path);
    }
    progress.clear();
    if (placed == 0) std::printf("imported no articles into %s\n", db.c_str());
    else std::printf("imported %ld articles into %s as %s%s\n", placed, db.c_str(), range(lowest_new, highest_new).c_str(),
                     held_note.c_str());
    if (has_conf) {
        if (conf_written) std::printf("wrote the settings (db.conf)\n");
        else std::printf("kept the board's own settings (db.conf)\n");
    }
    if (saved_guard) {
        if (guard_written) std::printf("wrote the guard settings (guard.conf)\n");
        else std::printf("kept the board's own guard settings (guard.conf)\n");
    }
    return 0;
}

}  // namespace inkly
