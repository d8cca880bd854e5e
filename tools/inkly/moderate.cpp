// inkly held, inkly approve, inkly reject, inkly guard: the held articles and
// the spam guard, through the functions the held-articles and guard pages use.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "inkly.h"
#include "jot_guard_settings.h"
#include "jot_held.h"
#include "jot_list.h"

namespace inkly {

// Each held number gets a row, even when its article is unreadable or broken, so the total printed
// at the end matches the rows above it. Such rows do not change the exit status, which stays 0.
int cmd_held(const std::vector<std::string>& words) {
    Args args = parse_args("held", words, {}, 2, 2);
    const std::string& db = args.positional[1];
    enter_installation(args.positional[0]);
    need_board(db);
    const std::vector<int> numbers = ListHeld(db);  // newest first, as the page lists them
    if (numbers.empty()) {
        std::printf("no article of %s waits for approval\n", db.c_str());
        return 0;
    }
    std::printf("%-10s  %-16s  %-15s  %-20s  %s\n", "NUMBER", "TIME", "ADDRESS", "NAME", "TEXT");
    for (int n : numbers) {
        ArticleRecord article;
        if (!GetArticle(HeldPath(db, n), article)) {
            std::printf("%-10d  (cannot be read: %s)\n", n, error_text(errno).c_str());
            continue;
        }
        if (article.broken) {
            std::printf("%-10d  (broken)\n", n);
            continue;
        }
        char when[64];
        // A four-digit year gives 16 characters, such as 2026-03-07 09:05, which fills the TIME
        // column exactly.
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", article.year, article.mon, article.day,
                      article.hour, article.min);
        // The widths are minimums for printf: an address longer than 15 characters moves the rest
        // of its row to the right and is not cut here.
        std::printf("%-10d  %-16s  %-15s  %-20s  %s\n", n, when, terminal_text(article.remote_addr, 40).c_str(),
                    terminal_text(article.name, 20).c_str(), terminal_text(article.text, 60).c_str());
    }
    std::printf("%zu held article%s (inkly approve / inkly reject %s N...)\n", numbers.size(),
                numbers.size() == 1 ? "" : "s", db.c_str());
    return 0;
}

namespace {

// Approves or rejects each number, as the held-articles page's buttons do.
int decide(const char* command, const std::vector<std::string>& words, bool approve) {
    Args args = parse_args(command, words, {}, 3, static_cast<std::size_t>(-1));
    const std::string& db = args.positional[1];
    const std::vector<int> numbers = article_numbers(command, args, 2);
    enter_installation(args.positional[0]);
    need_board(db);
    int status = 0;
    for (int n : numbers) {
        errno = 0;
        const int result = approve ? ApproveHeld(db, n) : RejectHeld(db, n);
        const int error = errno;
        if (result > 0) {
            std::printf(approve ? "approved article %d of %s: it is listed\n" : "rejected article %d of %s: it is removed\n",
                        n, db.c_str());
            continue;
        }
        status = 1;
        if (result == 0) std::fprintf(stderr, "inkly: %s has no held article %d\n", db.c_str(), n);
        else if (struct stat st {}; approve && hStat(ArticlePath(db, n), st) == 0)
            std::fprintf(stderr, "inkly: %s: %s exists already; the held article stays (inkly check)\n", db.c_str(),
                         ArticlePath(db, n).c_str());
        else
            std::fprintf(stderr, "inkly: %s: held article %d: %s\n", db.c_str(), n,
                         error ? error_text(error).c_str() : "the file system refused");
    }
    return status;
}

}  // namespace

int cmd_approve(const std::vector<std::string>& words) { return decide("approve", words, true); }
int cmd_reject(const std::vector<std::string>& words) { return decide("reject", words, false); }

// ---------------------------------------------------------------------------

int cmd_guard(const std::vector<std::string>& words) {
    // With neither NAME=VALUE words nor --recommended the command only shows the guard; with
    // either of them it saves.
    Args args = parse_args("guard", words, {{"recommended", false, 0}}, 2, static_cast<std::size_t>(-1));
    const std::string& db = args.positional[1];
    // NAME=VALUE words, checked before anything is read or written.
    std::vector<std::pair<std::string, std::string>> changes;
    for (std::size_t i = 2; i < args.positional.size(); ++i) {
        const std::string& word = args.positional[i];
        // The split is at the first '=', so "a=b=c" gives the name "a" and the value "b=c".
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos) usage_error("guard: '" + word + "' is not NAME=VALUE");
        std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        hRemoveSpace(name);
        hRemoveSpace(value);  // as the guard page takes its fields
        // An empty help text marks an unknown name, so each setting in GuardSettingNames needs a
        // help text to be settable here.
        if (GuardSettingHelp(name).empty()) {
            std::string known;
            for (const std::string& n : GuardSettingNames()) known += (known.empty() ? "" : ", ") + n;
            usage_error("guard: '" + name + "' is not a guard setting (" + known + ")");
        }
        // A vector keeps repeated names, and they are applied later in the order they were typed.
        changes.emplace_back(name, value);
    }
    enter_installation(args.positional[0]);
    need_board(db);
    const std::string path = BoardPath(db, "guard.conf");
    int error = 0;
    const std::optional<GuardConfig> current = ReadGuardConfig(db, &error);
    // An empty result alone does not mean an unguarded board. This check has to come first, or an
    // unreadable guard.conf would be taken for a missing one and replaced from the recommended
    // settings.
    if (error) fail(path + " cannot be read: " + error_text(error));

    if (changes.empty() && !args.has("recommended")) {
        if (!current) {
            std::printf("%s is not guarded (no %s); setting a value sets the guard up from the recommended settings\n",
                        db.c_str(), path.c_str());
            return 0;
        }
        for (const std::string& name : GuardSettingNames()) {
            // The line starts in the NAME=VALUE form that this command accepts.
            const std::string line = name + "=" + GetGuardSetting(*current, name);
            std::printf("%-22s # %s\n", line.c_str(), GuardSettingHelp(name).c_str());
        }
        return 0;
    }

    // As the guard page saves: from the settings in force (the recommended
    // ones for a board without a guard), every value checked, then the file
    // replaced under the board lock.
    GuardConfig guard = args.has("recommended") || !current ? RecommendedGuard() : *current;
    // The changes go on top of the starting point, so words given together with --recommended
    // adjust the recommended settings. They touch only the copy in memory: a bad third value
    // leaves the file as it was, though the first two were taken.
    for (const auto& [name, value] : changes)
        if (!SetGuardSetting(guard, name, value))
            fail("'" + value + "' is not a value " + name + " takes (" + GuardSettingHelp(name) + "); nothing changed");
    // Checked once after all changes, so values that depend on each other can be given in any
    // order.
    if (const char* fault = GuardConfigFault(guard)) fail(std::string(fault) + " Nothing changed.");
    if (!WriteGuardConfig(db, guard)) fail(path + " cannot be replaced: " + error_text(errno) + "; nothing changed");
    Owner(db).apply(path);
    std::string changed;
    for (const std::string& name : GuardSettingNames()) {
        const std::string value = GetGuardSetting(guard, name);
        // Lists what differs from the settings read earlier, not what was typed: a word repeating
        // the present value is left out. For a board without a guard every setting is listed.
        if (!current || GetGuardSetting(*current, name) != value) changed += " " + name + "=" + value;
    }
    if (!current) std::printf("%s is guarded now (%s):%s\n", db.c_str(), path.c_str(), changed.c_str());
    else if (changed.empty()) std::printf("guard of %s saved unchanged\n", db.c_str());
    else std::printf("guard of %s saved:%s\n", db.c_str(), changed.c_str());
    return 0;
}

}  // namespace inkly
