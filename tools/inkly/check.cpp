// inkly check: what is wrong with the boards, and repairs that are safe.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "inkly.h"
#include "jot_guard_settings.h"
#include "jot_held.h"
#include "jot_list.h"

namespace inkly {
namespace {

// A temporary file younger than this may belong to a write going on now.
constexpr std::time_t kStaleSeconds = 60;

struct Checker {
    bool repair = false;
    std::optional<uid_t> user;       // --user, or each board folder's owner
    std::string user_name;
    long problems = 0, repaired = 0;

    void problem(const std::string& where, const std::string& what) {
        ++problems;
        std::printf("%s: %s\n", where.c_str(), what.c_str());
    }
    void fixed(const std::string& where, const std::string& what) {
        ++repaired;
        std::printf("%s: repaired: %s\n", where.c_str(), what.c_str());
    }
    void note(const std::string& where, const std::string& what) {
        std::printf("%s: note: %s\n", where.c_str(), what.c_str());
    }
};

std::string user_label(uid_t uid) {
    if (const passwd* p = ::getpwuid(uid)) return p->pw_name;
    return "uid " + std::to_string(uid);
}

// Files of one kind that are wrong in the same way are told once, with the
// first of them, so that a board of many articles gives a short report.
struct Tally {
    long count = 0;
    std::string first;
    void add(const std::string& name) {
        if (!count++) first = name;
    }
    std::string text() const {
        return count == 1 ? first : std::to_string(count) + " files (first " + first + ")";
    }
};

// Owner and mode of one file or folder, for the web server's user `uid`:
// it must belong to that user, who must read and write it (and enter a
// folder), and nobody else may write it.
struct Modes {
    Tally not_owned, no_access, world_writable, links;
    long owners_given = 0, modes_set = 0, failed_owner = 0, failed_mode = 0;
    std::vector<std::string> failures;

    // `st`: the name's own status (a link told as one).  Changes go only
    // through a descriptor of what was opened without following a link and
    // found to be the same regular file or folder.
    void look(Checker& c, uid_t uid, const std::string& path, const std::string& name, const struct stat& st) {
        if (S_ISLNK(st.st_mode)) {
            // Nothing the pages write is a link: one was planted, and stays
            // as it is (its target is nobody's business here).
            links.add(name);
            return;
        }
        const mode_t need = S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
        // Owners change only as root, and only for a user named on the command line.
        const bool give = st.st_uid != uid && c.repair && ::geteuid() == 0 && c.user;
        const bool missing_bits = (st.st_mode & need) != need;
        const bool others_write = (st.st_mode & S_IWOTH) != 0;
        if (st.st_uid != uid) not_owned.add(name);
        if (missing_bits) no_access.add(name);
        if (others_write) world_writable.add(name);
        const bool set_mode = c.repair && (missing_bits || others_write);
        if (!give && !set_mode) return;
        struct stat now {};
        const int fd = open_owned(path, now);
        if (fd < 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            if (fd >= 0) {
                ::close(fd);
                errno = EAGAIN;  // (replaced meanwhile: left for the next check)
            }
            if (give) fail_with(failed_owner, path);
            if (set_mode) fail_with(failed_mode, path);
            return;
        }
        if (give) {
            if (::fchown(fd, uid, static_cast<gid_t>(-1)) == 0) ++owners_given;
            else fail_with(failed_owner, path);
        }
        if (set_mode) {
            const mode_t mode = ((now.st_mode & 07777) | need) & ~static_cast<mode_t>(S_IWOTH);
            if (::fchmod(fd, mode) == 0) ++modes_set;
            else fail_with(failed_mode, path);
        }
        ::close(fd);
    }
    void fail_with(long& counter, const std::string& path) {
        ++counter;
        if (failures.size() < 5) failures.push_back(path + ": " + error_text(errno));
    }
    void report(Checker& c, const std::string& where, const std::string& user) {
        if (links.count)
            c.problem(where, links.text() + ": " + (links.count == 1 ? "a symbolic link" : "symbolic links") +
                                 ", which nothing of the guestbook makes; not followed, left alone");
        if (not_owned.count) c.problem(where, not_owned.text() + " not owned by " + user);
        if (no_access.count) c.problem(where, no_access.text() + " not readable and writable by its owner");
        if (world_writable.count) c.problem(where, world_writable.text() + " writable by everybody");
        if (owners_given && !failed_owner && owners_given == not_owned.count)
            c.fixed(where, std::to_string(owners_given) + " given to " + user);
        if (modes_set && !failed_mode) {
            c.fixed(where, std::to_string(modes_set) + " modes set (the owner reads and writes, others do not write)");
            if (no_access.count && world_writable.count) ++c.repaired;  // one change mends both
        }
        for (const std::string& f : failures) std::printf("%s: cannot repair %s\n", where.c_str(), f.c_str());
    }
};

// `locked`: the caller holds the lock of the files' folder, so no
// replacement is going on and a "<file>.new" is stale whatever its age.
void check_temporaries(Checker& c, const std::string& where, const std::vector<std::string>& paths, bool locked) {
    const std::time_t now = std::time(nullptr);
    for (const std::string& path : paths) {
        struct stat st {};
        if (hStat(path, st) != 0 || !S_ISREG(st.st_mode)) continue;  // its write finished meanwhile
        const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        const bool replacement = leftover_kind(name) == Leftover::kReplacement;
        if (!(locked && replacement) && now - st.st_mtime < kStaleSeconds) {
            c.problem(where, "temporary file " + path + " is younger than a minute (a write going on?); left alone");
            continue;
        }
        c.problem(where, "stray temporary file " + path + " (left by an interrupted " +
                             (replacement ? "replacement" : "write") + ")");
        if (c.repair) {
            if (hUnlink(path) == 0) c.fixed(where, "removed " + path);
            else std::printf("%s: cannot remove %s: %s\n", where.c_str(), path.c_str(), error_text(errno).c_str());
        }
    }
}

// A counter file: its number, or none with the problem told.
std::optional<int> check_counter(Checker& c, const std::string& where, const std::string& path) {
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    if (!text) {
        if (error == ENOENT) return 0;
        c.problem(where, path + " cannot be read: " + error_text(error));
        return std::nullopt;
    }
    int n = hReadCounter(path);
    if (n < 0) {
        c.problem(where, path + " holds no number");
        return std::nullopt;
    }
    return n;
}

void check_board(Checker& c, const std::string& db, Progress& progress) {
    const std::string& where = db;
    const std::string dir = BoardDir(db);
    struct stat dir_st {};
    if (hStat(dir, dir_st) != 0) {
        c.problem(where, dir + ": " + error_text(errno));
        return;
    }
    if (!S_ISDIR(dir_st.st_mode)) {
        c.problem(where, dir + ": " + error_text(S_ISLNK(dir_st.st_mode) ? ELOOP : ENOTDIR) + "; not checked");
        return;
    }
    const uid_t uid = c.user.value_or(dir_st.st_uid);
    const std::string user = c.user ? c.user_name : user_label(uid);

    // Repairs change files the pages write under the same lock.
    std::optional<hLock> lock;
    lock.emplace(hLockPath(dir));
    if (!lock->held()) {
        // (the lock file .lock, made when missing, holds no data)
        c.problem(where, "cannot lock " + dir + " (its lock file " + dir + "/.lock): " + error_text(errno) +
                             "; every change of the board is refused");
        return;
    }

    Modes modes;
    modes.look(c, uid, dir, dir, dir_st);
    // The board folder and its held/ (`prefix` before the names).
    auto look_in = [&](const std::string& folder, const std::string& prefix) {
        DIR* d = open_folder(folder);
        if (!d) return false;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "/" + name;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (prefix.empty() && name == "held" && S_ISDIR(st.st_mode)) continue;  // (looked at as a folder below)
            modes.look(c, uid, path, prefix + name, st);
        }
        ::closedir(d);
        return true;
    };
    if (!look_in(dir, "")) {
        c.problem(where, dir + " cannot be read: " + error_text(errno));
        return;
    }
    const std::string held_dir = BoardPath(db, "held");
    struct stat held_st {};
    if (hStat(held_dir, held_st) == 0 && S_ISDIR(held_st.st_mode)) {
        modes.look(c, uid, held_dir, "held", held_st);
        if (!look_in(held_dir, "held/")) c.problem(where, held_dir + " cannot be read: " + error_text(errno));
    }
    modes.report(c, where, user);

    const std::string counter = BoardPath(db, "lastnum.conf");
    std::optional<int> lastnum = check_counter(c, where, counter);
    BoardScan scan;
    try {
        scan = scan_board(db, lastnum.value_or(INT_MAX));
    } catch (const Failure& f) {
        // (a folder that cannot be read through: a held/ that is a link)
        c.problem(where, std::string(f.what()) + "; the rest of the board is not checked");
        return;
    }
    check_temporaries(c, where, scan.temporaries, true);
    for (const std::string& folder : scan.imports_running)
        c.note(where, "an import is going on (" + folder + ")");
    for (const std::string& folder : scan.imports_stopped) {
        c.problem(where, folder + ": the staging folder of an import that stopped before its end");
        if (c.repair) {
            std::error_code ec;
            if (std::filesystem::remove_all(folder, ec) != static_cast<std::uintmax_t>(-1) && !ec)
                c.fixed(where, "removed " + folder + " (nothing of it was counted)");
            else std::printf("%s: cannot remove %s: %s\n", where.c_str(), folder.c_str(), ec.message().c_str());
        }
    }

    int conf_error = 0;
    PairList conf = hfParse(BoardPath(db, "db.conf"), &conf_error);
    if (conf_error) c.problem(where, BoardPath(db, "db.conf") + " cannot be read: " + error_text(conf_error));
    else if (!hfValue(conf, "Password")) c.note(where, "not set up: no password yet (inkly passwd sets one)");
    int guard_error = 0;
    ReadGuardConfig(db, &guard_error);
    if (guard_error) c.problem(where, BoardPath(db, "guard.conf") + " cannot be read: " + error_text(guard_error));

    // The counter is rewritten where it is, as the post rewrites it.
    const int highest = scan.highest_any();
    if (!lastnum && c.repair && hReadFile(counter)) {
        // Readable but no number: the highest article is what it must at least say.
        if (hSaveCounter(counter, highest, hInPlace)) c.fixed(where, counter + " set to " + std::to_string(highest) + " (the highest article)");
    } else if (lastnum && scan.leftovers_above(*lastnum)) {
        // A post writes its article under the next number, then counts it;
        // an import marks its batch first, writes it above the counter and
        // counts it with one move.  What either leaves when it stops was
        // never acknowledged and no page shows it: it goes, it is never
        // published by raising the counter.
        const bool import = !scan.imports_stopped.empty();
        Tally above;
        for (const std::string& path : scan.above_files) above.add(path);
        const std::string left_by = import ? "left by an import that stopped before it counted them"
                                           : "left by a post that stopped before it was counted";
        c.problem(where, above.text() + (above.count == 1 ? " is" : " are") + " above lastnum.conf (" +
                             std::to_string(*lastnum) + "): " + left_by + "; no page shows " +
                             (above.count == 1 ? "it" : "them"));
        if (c.repair) {
            long removed = 0;
            for (const std::string& path : scan.above_files) {
                if (hUnlink(path) == 0) ++removed;
                else std::printf("%s: cannot remove %s: %s\n", where.c_str(), path.c_str(), error_text(errno).c_str());
            }
            if (removed == above.count)
                c.fixed(where, "removed " + above.text() + (import ? " (the stopped import's batch)"
                                                                   : " (the next post would have replaced it)"));
        }
    } else if (lastnum && *lastnum < highest) {
        c.problem(where, counter + " says " + std::to_string(*lastnum) + " but article " + std::to_string(highest) +
                             " exists (the next post would replace an article)");
        if (c.repair) {
            if (hSaveCounter(counter, highest, hInPlace)) c.fixed(where, counter + " raised to " + std::to_string(highest));
            else std::printf("%s: cannot write %s: %s\n", where.c_str(), counter.c_str(), error_text(errno).c_str());
        }
    }
    // Leftovers above the counter are told above, not as articles.
    const int last_article = lastnum && scan.leftovers_above(*lastnum) ? *lastnum : INT_MAX;
    // Approving a held article whose number a listed one has fails.
    Tally clash;
    for (int n : scan.held_numbers)
        if (struct stat st {}; n <= last_article && hStat(ArticlePath(db, n), st) == 0) clash.add(std::to_string(n));
    if (clash.count)
        c.problem(where, "held " + std::string(clash.count == 1 ? "article " : "articles: ") + clash.text() +
                             " numbered as a listed article (approving fails; inkly reject removes the held one)");
    const std::string count = BoardPath(db, "count.conf");
    if (!check_counter(c, where, count) && c.repair && hReadFile(count)) {
        // (the views advance it under a lock of its own)
        hLock counting = hLockCounter(dir);
        if (!counting.held()) std::printf("%s: cannot lock %s: %s\n", where.c_str(), count.c_str(), error_text(errno).c_str());
        else if (hSaveCounter(count, 0, hInPlace)) c.fixed(where, count + " set to 0");
    }

    // The articles are read without holding up the posts.
    lock.reset();
    Tally unreadable, broken;
    // Whether there was a file at `path`.
    auto look_at = [&](const std::string& path, const std::string& name) {
        int error = 0;
        if (!hReadFile(path, &error)) {
            if (error != ENOENT) unreadable.add(name + " (" + error_text(error) + ")");
            return error != ENOENT;
        }
        ArticleRecord article;
        if (!GetArticle(path, article) || article.broken) broken.add(name);
        progress.advance();
        return true;
    };
    // (as the list page walks them: a long run of missing numbers costs one
    // listing of the folder)
    ArticleWalk walk(db, 1, std::min(scan.highest, last_article), 1);
    while (const std::optional<int> n = walk.next()) {
        if (look_at(ArticlePath(db, *n), std::to_string(*n))) walk.found();
        else walk.missed();
    }
    for (int n : scan.held_numbers)
        if (n <= last_article) look_at(HeldPath(db, n), "held " + std::to_string(n));
    if (unreadable.count) c.problem(where, "cannot read " + unreadable.text());
    if (broken.count)
        c.problem(where, (broken.count == 1 ? "article " : "articles: ") + broken.text() +
                             " broken (no time or address; the list shows it as broken, inkly delete removes it)");
}

void check_data_folder(Checker& c) {
    const std::string where = kDataDir;
    struct stat st {};
    if (::stat(kDataDir, &st) != 0) return;
    if (c.user) {
        Modes modes;
        modes.look(c, *c.user, kDataDir, std::string(kDataDir) + "/", st);
        modes.report(c, where, c.user_name);
    }
    // The boards that are links: no board at all (not followed).
    if (DIR* d = open_folder(kDataDir)) {
        std::vector<std::string> linked;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            struct stat link {};
            if (BoardNameValid(name) &&
                ::fstatat(::dirfd(d), e->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
                linked.push_back(name);
        }
        ::closedir(d);
        std::sort(linked.begin(), linked.end());
        for (const std::string& name : linked)
            c.problem(where, BoardDir(name) + ": " + error_text(ELOOP) + "; no board (a board is a folder of its own)");
    }
    const std::string secret = std::string(kDataDir) + "/.admin-secret";
    if (hStat(secret, st) == 0 && S_ISLNK(st.st_mode)) {
        c.problem(where, secret + ": " + error_text(ELOOP) + "; left alone (the pages refuse it)");
    } else if (hStat(secret, st) == 0) {
        if (st.st_mode & 077) {
            c.problem(where, secret + " can be read by others than its owner");
            struct stat now {};
            const int fd = c.repair ? open_owned(secret, now) : -1;
            if (fd >= 0 && ::fchmod(fd, 0600) == 0) c.fixed(where, secret + " made 0600");
            if (fd >= 0) ::close(fd);
        }
        if (c.user && st.st_uid != *c.user) c.problem(where, secret + " not owned by " + c.user_name);
        if (st.st_size != 32) {
            c.problem(where, secret + " is damaged (admin forms cannot be made)");
            // A new one is made on the next admin page: that only signs out open forms.
            if (c.repair && hUnlink(secret) == 0) c.fixed(where, "removed " + secret + " (a new one is made on first use)");
        }
    }
    // data/ and the password gate's counts in data/.gate/, written under the
    // lock of a board this check does not hold.
    std::vector<std::string> temporaries;
    for (const std::string& folder : {std::string(kDataDir), std::string(kDataDir) + "/.gate"}) {
        if (DIR* d = open_folder(folder)) {
            while (dirent* e = ::readdir(d))
                if (leftover_kind(e->d_name) != Leftover::kNone || (folder != kDataDir && std::string_view(e->d_name).ends_with(".new")))
                    temporaries.push_back(folder + "/" + e->d_name);
            ::closedir(d);
        }
    }
    check_temporaries(c, where, temporaries, false);
}

}  // namespace

int cmd_check(const std::vector<std::string>& words) {
    Args args = parse_args("check", words, {{"repair", false, 0}, {"user", true, 0}}, 1, 2);
    Checker c;
    c.repair = args.has("repair");
    if (std::optional<std::string> name = args.value("user")) {
        const passwd* p = ::getpwnam(name->c_str());
        if (!p) fail("no such user: " + *name);
        c.user = p->pw_uid;
        c.user_name = *name;
    }
    enter_installation(args.positional[0]);
    std::vector<std::string> boards;
    if (args.positional.size() > 1) {
        need_board(args.positional[1]);
        boards.push_back(args.positional[1]);
    } else {
        boards = board_names();
    }
    long total = 0;
    for (const std::string& db : boards) {
        try {
            const BoardScan scan = scan_board(db);
            total += scan.articles + scan.held;
        } catch (const Failure&) {
            // (told when the board is checked)
        }
    }
    {
        Progress progress("check", total);
        check_data_folder(c);
        for (const std::string& db : boards) {
            progress.clear();
            check_board(c, db, progress);
        }
    }
    const long left = c.problems - c.repaired;
    if (c.problems == 0) std::printf("no problems found in %zu board%s\n", boards.size(), boards.size() == 1 ? "" : "s");
    else if (c.repair) std::printf("%ld problem%s found, %ld repaired\n", c.problems, c.problems == 1 ? "" : "s", c.repaired);
    else std::printf("%ld problem%s found (inkly check --repair fixes what is safe to fix)\n", c.problems, c.problems == 1 ? "" : "s");
    return left > 0 ? 1 : 0;
}

}  // namespace inkly
