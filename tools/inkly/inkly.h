// The operator's command: what its subcommands share.  Every subcommand
// works inside one installation (the program's working directory as the web
// server runs it), through the guestbook's own paths, locks and atomic
// replaces, so that a running site keeps serving while it works.
#pragma once

#include <algorithm>
#include <cstdio>
#include <climits>
#include <ctime>
#include <initializer_list>
#include <map>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jot.h"

namespace inkly {

using Json = nlohmann::ordered_json;

// A failure that ends the command: its message is the one line on standard
// error; status 1 (2 for a wrong command line).
struct Failure : std::runtime_error {
    Failure(const std::string& message, int code) : std::runtime_error(message), status(code) {}
    int status;
};
[[noreturn]] void fail(const std::string& message);
[[noreturn]] void usage_error(const std::string& message);
// The C library's text for errno `error`.
std::string error_text(int error);

// ---------------------------------------------------------------------------
// The command line of one subcommand.
struct OptionSpec {
    const char* name;   // long name without the dashes
    bool takes_value;
    char short_name;    // 0 when none
};
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // the given ones; "" for a flag
    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
};
// Options may come anywhere; "--" ends them.  A wrong option or count of
// arguments is a usage error; --help (or -h) prints the subcommand's help and
// ends the command with status 0.
Args parse_args(const char* command, const std::vector<std::string>& words,
                const std::vector<OptionSpec>& known_options, std::size_t min_positional,
                std::size_t max_positional);

// ---------------------------------------------------------------------------
// The installation and its boards.
// Makes `dir` the working directory; it must hold data/.
void enter_installation(const std::string& dir);
// Fails unless `name` is a board name the program accepts.
void check_board_name(const std::string& name);
// Fails unless the board exists in the installation entered.
void need_board(const std::string& name);
// The names of the boards below data/, sorted.
std::vector<std::string> board_names();
// Whether `file_name` is a temporary file that a write stopped halfway left
// behind: kReplacement, the name "<file>.new" a replacement takes under the
// lock of its folder (found under that lock, it is stale); kUnique, a
// "<file>.XXXXXX" of a file made without the lock (stale only when old).
enum class Leftover { kNone, kReplacement, kUnique };
Leftover leftover_kind(std::string_view file_name);

// What a board's folder and its held/ hold, from one pass over them.
struct BoardScan {
    long articles = 0;
    int highest = 0;          // highest article number, 0 when none
    long held = 0;            // held articles (data/<db>/held/)
    int held_highest = 0;
    std::vector<int> held_numbers;  // ascending (a moderation queue: short)
    long long bytes = 0;      // disk space of the folders and their files
    std::vector<std::string> temporaries;  // stray temporary files, by path
    std::vector<std::string> linked_articles;  // article names that are symbolic links, by path
    long above = 0;           // articles (held ones too) numbered above `above`
    std::vector<std::string> above_files;  // their paths
    // The staging folders of imports into the board (import_folder_name()):
    // of imports that run, and of imports that stopped before their end.
    std::vector<std::string> imports_running, imports_stopped;
    // The highest number given out: lastnum.conf must not be behind it.
    int highest_any() const { return std::max(highest, held_highest); }
    // Whether the files above `lastnum` (the `above` of the scan) are
    // leftovers that no post or import acknowledged: a stopped post's file
    // just above the counter (in the board, held/ or both), or a stopped
    // import's batch, which it marked with its staging folder before it
    // wrote any of it.  Anything else above the counter is damage (a counter
    // behind articles restored from elsewhere).
    bool leftovers_above(int lastnum) const {
        return lastnum >= 0 && above > 0 && (!imports_stopped.empty() || highest_any() == lastnum + 1);
    }
};
BoardScan scan_board(const std::string& db, int above = INT_MAX);
// The name of this process's staging folder for an import into a board:
// ".import.<pid>.<start time>", which tells whether its import still runs
// (import_folder_running).
std::string import_folder_name();
// For a name made by import_folder_name: whether that process still runs;
// none for any other name.
std::optional<bool> import_folder_running(std::string_view name);

// Files written as root go to the board folder's owner, as the web server
// would have written them; for anybody else nothing changes.
struct Owner {
    explicit Owner(const std::string& db);
    void apply(const std::string& path) const;
    bool active;
    uid_t uid;
    gid_t gid;
};

// Opening what a board holds: every path below data/ is opened through the
// file layer (hOpen), which follows no symbolic link, so that whoever may
// write into a board (the web server's user) cannot lead the command, run
// as root, to a file elsewhere.  Owners and modes change only through a
// descriptor of what was opened and checked.
// The folder at `path` for readdir; null (errno set, ELOOP for a link).
DIR* open_folder(const std::string& path);
// The regular file or folder at `path`, opened for fchown and fchmod (its
// status in `st`); -1 with errno set (EINVAL: neither a file nor a folder).
int open_owned(const std::string& path, struct stat& st);
// Gives the file or folder at `path` to `uid`:`gid` (-1: unchanged) through
// open_owned, adding `add_mode` to its mode when given; false with `why`.
bool give_away(const std::string& path, uid_t uid, gid_t gid, std::string& why,
               std::optional<mode_t> add_mode = std::nullopt);

// Text of a visitor for a terminal: control bytes become '?', and at most
// `max` bytes (cut at a character boundary) of the first line.
std::string terminal_text(std::string_view text, std::size_t max);

// ---------------------------------------------------------------------------
// Bytes in JSON.  Text that is UTF-8 stays a JSON string; any other bytes
// travel as {"base64": "..."}, so that every byte comes back.
Json bytes_json(std::string_view bytes);
// The bytes of a string or marked base64 value; none when it is neither.
std::optional<std::string> json_bytes(const Json& value);
// One JSON Lines record.
std::string json_line(const Json& record);

// ---------------------------------------------------------------------------
// Article files and setting files as JSON, exactly.
// The lines of an article file in file order, as an object of fields; the
// comment lines gathered as an array under "query-text".  None when the file
// is anything else than what article_file() writes back byte for byte (a
// broken or hand-edited file, a line the reader would split, a NUL byte):
// such a file travels whole.
std::optional<Json> article_fields(std::string_view file);
// The article file of `fields`; none with `error` set when the fields do not
// make a sound article (missing time or address, a line break in a value, a
// line the reader would split).
std::optional<std::string> article_file(const Json& fields, std::string& error);
// The same for a settings file (name=value lines, no closing empty line):
// none when the file does not come back exactly from its object.
std::optional<Json> settings_fields(std::string_view file);
std::optional<std::string> settings_file(const Json& fields, std::string& error);
// The name the name=value reader gives a line (the text before its first
// '=', blanks trimmed).
std::string line_name(std::string_view line);

// ---------------------------------------------------------------------------
// A progress bar on standard error, only when it is a terminal.
class Progress {
public:
    Progress(std::string label, long total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void advance(long count = 1);
    // Clears the bar so that a message can be written.
    void clear();

private:
    void draw();
    std::string label_;
    long total_, done_ = 0;
    bool on_;
    int shown_ = -1;  // the permille shown last
    std::time_t drawn_ = 0;
};

// ---------------------------------------------------------------------------
// The subcommands.
int cmd_boards(const std::vector<std::string>& words);
int cmd_new(const std::vector<std::string>& words);
int cmd_passwd(const std::vector<std::string>& words);
int cmd_export(const std::vector<std::string>& words);
int cmd_import(const std::vector<std::string>& words);
int cmd_check(const std::vector<std::string>& words);
int cmd_delete(const std::vector<std::string>& words);
int cmd_held(const std::vector<std::string>& words);
int cmd_approve(const std::vector<std::string>& words);
int cmd_reject(const std::vector<std::string>& words);
int cmd_guard(const std::vector<std::string>& words);
int cmd_unlock(const std::vector<std::string>& words);
int cmd_forget(const std::vector<std::string>& words);
// The article numbers of the arguments from `from` on; a usage error for a
// word that is not one.
std::vector<int> article_numbers(const char* command, const Args& args, std::size_t from);

// Comments of another comment system (import --from): FILE of FORMAT
// (disqus, wordpress, isso) read whole and written to `out` as the
// import's JSON Lines article records, in the source's order.  A damaged or
// hostile file fails before anything reaches the board.
struct ForeignOptions {
    std::optional<std::string> thread;  // --thread: an id or the page's address
    bool with_pending = false;          // comments awaiting approval go to held/
    bool html_mode = false;             // the board shows comments as HTML
};
struct ForeignReport {
    long taken = 0, held = 0;
    std::map<std::string, long> skipped;  // by reason
    std::string summary() const;
};
ForeignReport convert_foreign(const std::string& format, const std::string& path, const ForeignOptions& options,
                              std::FILE* out);

// The help text of a subcommand (printed for --help).
const char* help_text(const std::string& command);

}  // namespace inkly
