// inkly boards, inkly new, inkly delete.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "inkly.h"
#include "jot_delete.h"
#include "jot_guard_settings.h"
#include "jot_list.h"

namespace inkly {
namespace {

// Carries out three board commands of the command-line tool: a table of the boards with their
// state, creation of a board, and deletion of articles by number. Each command parses its words,
// enters the installation folder and then works with paths relative to it, which is why the
// creation messages put the folder's name back in front. For the table, every board is turned into
// a row of ready-made text, and column widths are measured over all rows before the first is
// printed. Reading a board's counter and creating its guard settings happen under the board
// folder's lock.
std::string human_size(long long bytes) {
    const char* units[] = {"B", "K", "M", "G", "T"};
    double size = static_cast<double>(bytes);
    int unit = 0;
    while (size >= 1024 && unit < 4) {
        size /= 1024;
        ++unit;
    }
    char text[32];
    // Bytes and values from 10 up get no decimal, smaller ones get one: 1023 gives 1023B, 1536
    // gives 1.5K and 20480 gives 20K. Past T there is no further unit, so the number itself just
    // grows.
    if (unit == 0 || size >= 10) std::snprintf(text, sizeof text, "%.0f%s", size, units[unit]);
    else std::snprintf(text, sizeof text, "%.1f%s", size, units[unit]);
    return text;
}

// All fields are text, so the column titles can be a row like the boards, and an unknown value can
// be shown as "?" or "-".
struct BoardRow {
    std::string name, articles, highest, held, size, last_post, set_up, guarded, damaged;
};

BoardRow describe(const std::string& db) {
    BoardRow row;
    row.name = db;
    BoardScan scan;
    int lastnum = 0;
    bool locks = true;
    bool unreadable = false;  // a folder that cannot be read through (a held/ that is a link)
    {
        // A post writes its article before its number: both are read under its lock.
        // (a board whose lock cannot be taken is read all the same, and its
        // lock file told as damaged: every change of it is refused)
        hLock lock = hLockPath(BoardDir(db));
        locks = lock.held();
        lastnum = hReadCounter(BoardPath(db, "lastnum.conf"));
        try {
            scan = scan_board(db, lastnum < 0 ? INT_MAX : lastnum);
        } catch (const Failure&) {
            unreadable = true;  // (inkly check tells what)
        }
    }
    row.articles = std::to_string(scan.articles);
    row.highest = std::to_string(scan.highest);
    row.held = std::to_string(scan.held);
    row.size = human_size(scan.bytes);
    std::vector<std::string> damage;
    if (!locks) damage.push_back(".lock");
    if (lastnum < 0) damage.push_back("lastnum.conf");
    else if (lastnum < scan.highest_any() && !scan.leftovers_above(lastnum))
        damage.push_back("lastnum.conf behind");  // (a stopped post's or import's files above are none)
    if (!scan.imports_stopped.empty()) damage.push_back("stopped import");
    int error = 0;
    PairList conf = hfParse(BoardPath(db, "db.conf"), &error);
    if (error) damage.push_back("db.conf");
    row.set_up = error ? "?" : hfValue(conf, "Password") ? "yes" : "no";
    int guard_error = 0;
    const bool guarded = ReadGuardConfig(db, &guard_error).has_value();
    if (guard_error) damage.push_back("guard.conf");
    row.guarded = guard_error ? "?" : guarded ? "yes" : "no";
    row.last_post = "-";
    // The newest listed article (a stopped post's file above the counter is none).
    const int newest = lastnum >= 0 ? std::min(scan.highest, lastnum) : scan.highest;
    if (struct stat st {}; newest && hStat(ArticlePath(db, newest), st) == 0) {
        ArticleRecord article;
        if (!GetArticle(ArticlePath(db, newest), article)) {
            damage.push_back(std::to_string(newest) + ".dat");
        } else if (!article.broken) {
            char text[64];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", article.year, article.mon, article.day,
                          article.hour, article.min);
            row.last_post = text;
        }
    }
    if (!scan.temporaries.empty()) damage.push_back("temporary files");
    if (unreadable) damage.push_back("folder");
    if (!scan.linked_articles.empty()) damage.push_back("symbolic links");
    if (damage.empty()) {
        row.damaged = "no";
    } else {
        row.damaged = "yes:";
        for (std::size_t i = 0; i < damage.size(); ++i) row.damaged += (i ? "," : "") + damage[i];
    }
    return row;
}

}  // namespace

int cmd_boards(const std::vector<std::string>& words) {
    Args args = parse_args("boards", words, {}, 0, 1);
    enter_installation(args.positional.empty() ? "." : args.positional[0]);
    std::vector<BoardRow> rows;
    // The titles go in as the first row, so a column is never narrower than its title.
    rows.push_back({"BOARD", "ARTICLES", "HIGHEST", "HELD", "SIZE", "LAST POST", "SET UP", "GUARDED", "DAMAGED"});
    for (const std::string& db : board_names()) rows.push_back(describe(db));
    // Eight widths for nine columns: the last, DAMAGED, is printed without padding.
    std::size_t width[8] = {};
    for (const BoardRow& r : rows) {
        // The order here fixes which width belongs to which column, and must match the order of
        // the printf arguments below.
        const std::string* cells[] = {&r.name, &r.articles, &r.highest, &r.held, &r.size, &r.last_post, &r.set_up, &r.guarded};
        for (int i = 0; i < 8; ++i) width[i] = std::max(width[i], cells[i]->size());
    }
    for (const BoardRow& r : rows) {
        std::printf("%-*s  %*s  %*s  %*s  %*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(width[0]), r.name.c_str(),
                    static_cast<int>(width[1]), r.articles.c_str(), static_cast<int>(width[2]), r.highest.c_str(),
                    static_cast<int>(width[3]), r.held.c_str(), static_cast<int>(width[4]), r.size.c_str(),
                    static_cast<int>(width[5]), r.last_post.c_str(), static_cast<int>(width[6]), r.set_up.c_str(),
                    static_cast<int>(width[7]), r.guarded.c_str(), r.damaged.c_str());
    }
    return 0;
}

int cmd_new(const std::vector<std::string>& words) {
    Args args = parse_args("new", words, {{"owner", true, 0}}, 2, 2);
    const std::string& dir = args.positional[0];
    const std::string& db = args.positional[1];
    check_board_name(db);
    std::optional<std::string> owner = args.value("owner");
    const passwd* user = nullptr;
    if (owner) {
        user = ::getpwnam(owner->c_str());
        if (!user) fail("no such user: " + *owner);
    }
    enter_installation(dir);
    const std::string board = BoardDir(db);
    if (hMakeFolder(board, 0755) == 0) {
        std::string why;
        if (!give_away(board, static_cast<uid_t>(-1), static_cast<gid_t>(-1), why, 0755))  // whatever the umask
            fail(dir + "/" + board + ": " + why);
        std::printf("created board %s in %s/%s\n", db.c_str(), dir.c_str(), kDataDir);
    } else if (errno == EEXIST) {
        struct stat st {};
        if (hStat(board, st) == 0 && S_ISLNK(st.st_mode))
            fail(dir + "/" + board + ": " + error_text(ELOOP) + " (a board is a folder of its own)");
        if (hStat(board, st) != 0 || !S_ISDIR(st.st_mode)) fail(dir + "/" + board + " exists and is not a folder");
        std::printf("board %s already exists in %s/%s\n", db.c_str(), dir.c_str(), kDataDir);
    } else {
        fail(dir + "/" + board + ": " + error_text(errno));
    }
    // A new board is guarded with the recommended settings; one that has a
    // guard.conf keeps it.
    const std::string guard = BoardPath(db, "guard.conf");
    const std::string conf = BoardPath(db, "db.conf");
    {
        hLock lock = hLockPath(board);
        if (!lock.held()) fail(dir + "/" + board + ": cannot lock it: " + error_text(errno));
        int error = 0;
        struct stat st {};
        if (!ReadGuardConfig(db, &error) && !error) {
            if (!hWriteFileAtomic(guard, GuardConfigText(RecommendedGuard()), 0644, hKeepExisting) &&
                (errno == ELOOP || hStat(guard, st) != 0))
                fail(dir + "/" + guard + ": " + error_text(errno));
            std::printf("board %s is guarded against spam (settings in %s/%s; inkly guard changes them)\n", db.c_str(),
                        dir.c_str(), guard.c_str());
        }
        // Its db.conf holds the recommended display settings (and no
        // password: the first visit still shows the first-contact page).
        if (!hReadFile(conf, &error) && hFileMissing(error)) {
            if (!hWriteFileAtomic(conf, NewBoardConfig(), 0644, hKeepExisting) &&
                (errno == ELOOP || hStat(conf, st) != 0))
                fail(dir + "/" + conf + ": " + error_text(errno));
            std::printf("board %s keeps comments' line breaks and shows no visitor's address or e-mail (%s/%s)\n",
                        db.c_str(), dir.c_str(), conf.c_str());
        }
    }
    if (user) {
        // The program writes the board's files, and keeps its admin secret in data/.
        // Each through a descriptor of what was opened without following a
        // link: a guard.conf planted as a link gives nothing away.
        std::string why;
        struct stat st {};
        // (the board's lock file too, which the lock above made: the program
        // opens it for writing to take the lock)
        for (const std::string& path : {guard, conf, BoardPath(db, ".lock")})
            if (hStat(path, st) == 0 && !give_away(path, user->pw_uid, static_cast<gid_t>(-1), why))
                fail(dir + "/" + path + ": cannot give it to " + *owner + ": " + why);
        for (const std::string& path : {std::string(kDataDir), board})
            if (!give_away(path, user->pw_uid, static_cast<gid_t>(-1), why, S_IRWXU))
                fail(dir + "/" + path + ": cannot give it to " + *owner + ": " + why);
        std::printf("%s/%s and the board belong to %s\n", dir.c_str(), kDataDir, owner->c_str());
    } else if (::geteuid() == 0) {
        std::fprintf(stderr,
                     "inkly: note: the board belongs to root; give it (and data/) to the web server's user,\n"
                     "inkly: e.g. inkly new %s %s --owner www-data\n",
                     dir.c_str(), db.c_str());
    }
    return 0;
}

int cmd_delete(const std::vector<std::string>& words) {
    // At least a folder, a board and one number; the largest size_t stands for no upper limit.
    Args args = parse_args("delete", words, {}, 3, static_cast<std::size_t>(-1));
    const std::string& db = args.positional[1];
    // The numbers start at the third word and are read before the first deletion.
    const std::vector<int> numbers = article_numbers("delete", args, 2);
    enter_installation(args.positional[0]);
    need_board(db);
    int status = 0;
    for (int n : numbers) {
        // As the delete page deletes: lastnum.conf stays, so no number comes
        // back; a held article goes the same way.
        errno = 0;
        const int result = DeleteArticle(db, n);
        if (result > 0) {
            std::printf("deleted article %d of %s\n", n, db.c_str());
        } else if (result == 0) {
            // A missing article does not stop the run: for 3 4 5 without a 4, both 3 and 5 are
            // deleted and the exit status is 1.
            std::fprintf(stderr, "inkly: %s has no article %d\n", db.c_str(), n);
            status = 1;
        } else {
            // A failed deletion ends the command here; articles deleted before it stay deleted.
            // errno was cleared before the call, so zero means no system error was given.
            fail(ArticlePath(db, n) + ": " + (errno ? error_text(errno) : std::string("cannot be deleted")));
        }
    }
    return status;
}

}  // namespace inkly
