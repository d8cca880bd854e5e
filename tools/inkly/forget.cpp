// inkly forget: the retention of visitors' addresses.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "inkly.h"
#include "article.h"
#include "jot_held.h"

namespace inkly {
namespace {

// When the article was written, in seconds since the epoch (the time the
// file names, in local time); none when it names none.
std::optional<std::time_t> written_at(const ArticleRecord& record) {
    if (record.year <= 0 || record.mon <= 0 || record.day <= 0) return std::nullopt;
    std::tm t = ArticleLocalTime(record);
    const std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    return at;
}

}  // namespace

int cmd_forget(const std::vector<std::string>& words) {
    // DIR may be left out: the installation is then the current folder.
    Args args = parse_args("forget", words, {{"older-than", true, 0}}, 1, 2);
    const bool has_dir = args.positional.size() == 2;
    const std::string dir = has_dir ? args.positional[0] : ".";
    const std::string& db = args.positional[has_dir ? 1 : 0];
    std::optional<std::string> days_text = args.value("older-than");
    if (!days_text) usage_error("forget needs --older-than DAYS");
    long days = -1;
    if (!days_text->empty() && days_text->size() <= 6 &&
        days_text->find_first_not_of("0123456789") == std::string::npos)
        days = std::stol(*days_text);
    if (days < 0) usage_error("--older-than takes a number of days, not '" + *days_text + "'");
    enter_installation(dir);
    need_board(db);
    const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;

    std::vector<std::string> paths;
    {
        const BoardScan scan = scan_board(db);
        for (int n = 1; n <= scan.highest; ++n)
            if (struct stat st {}; hStat(ArticlePath(db, n), st) == 0) paths.push_back(ArticlePath(db, n));
        for (int n : scan.held_numbers) paths.push_back(HeldPath(db, n));
    }
    const Owner owner(db);
    Progress progress("forget " + db, static_cast<long>(paths.size()));
    long forgotten = 0;
    for (const std::string& path : paths) {
        progress.advance();
        // Each article is replaced whole under the board lock, as a post or a
        // deletion changes the board: a run stopped anywhere leaves every
        // article either as it was or without its address.
        hLock lock = hLockPath(BoardDir(db));
        if (!lock.held()) fail("cannot lock " + BoardDir(db) + ": " + error_text(errno));
        int error = 0;
        std::optional<std::string> file = hReadFile(path, &error);
        if (!file) {
            if (hFileMissing(error)) continue;  // deleted or approved meanwhile
            fail(path + ": " + error_text(error));
        }
        ArticleRecord record;
        DecodeArticle(*file, record);
        std::optional<std::time_t> at = written_at(record);
        if (!at || *at >= before) continue;
        std::optional<std::string> kept = ArticleWithoutAddresses(*file);
        if (!kept) continue;
        if (!hWriteFileAtomic(path, *kept))
            fail(path + ": cannot be replaced: " + error_text(errno) + "; " + std::to_string(forgotten) +
                 " articles forgotten before it");
        owner.apply(path);
        ++forgotten;
    }
    progress.clear();
    std::printf("forgot the address and host of %ld article%s of %s older than %ld day%s\n", forgotten,
                forgotten == 1 ? "" : "s", db.c_str(), days, days == 1 ? "" : "s");
    return 0;
}

}  // namespace inkly
