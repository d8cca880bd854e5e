// Held articles: on a moderated board a new article waits in data/<db>/held/
// under the number it was given, until the administrator approves it (it is
// moved into place) or rejects it (it is removed) on the held-articles page.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "jot.h"
#include "jot_admin.h"
#include "jot_held.h"
#include "jot_list.h"
#include "jot_session.h"
#include "jot_i18n.h"
#include "jot_template.h"

std::string HeldDir(const std::string& db) { return BoardPath(db, "held"); }

std::string HeldPath(const std::string& db, int number) {
    return HeldDir(db) + "/" + std::to_string(number) + ".dat";
}

std::string GuardArticlePath(const std::string& db, const std::optional<GuardConfig>& guard, int number) {
    if (!guard || !guard->Moderate) return ArticlePath(db, number);
    return NewHeldPath(db, number);
}

std::string NewHeldPath(const std::string& db, int number) {
    // Made on the first held article; a failure shows when the file is written.
    hMakeFolder(HeldDir(db), 0755);
    return HeldPath(db, number);
}

std::vector<int> ListHeld(const std::string& db) {
    std::vector<int> numbers;
    // (read without the lock: a post writes its file before it counts it)
    const int last = hReadCounter(BoardPath(db, "lastnum.conf"));
    const int fd = hOpen(HeldDir(db), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return numbers;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return numbers;
    }
    while (const dirent* entry = ::readdir(dir.get()))
        if (int n = ArticleFileNumber(entry->d_name); n && n <= last) numbers.push_back(n);
    std::sort(numbers.begin(), numbers.end(), [](int a, int b) { return a > b; });
    return numbers;
}

int ApproveHeld(const std::string& db, int number) {
    if (number <= 0) return 0;
    hLock lock = hLockPath(BoardDir(db));
    if (!lock.held()) return -1;
    const std::string from = HeldPath(db, number);
    const std::string to = ArticlePath(db, number);
    struct stat st {};
    if (hStat(from, st) != 0) return hFileMissing(errno) ? 0 : -1;
    if (!S_ISREG(st.st_mode)) return -1;  // (a link is never moved into the board)
    // A file above the counter is no post's: approving it would put it where
    // no page shows it, and the next post would take its number again.
    const int last = hReadCounter(BoardPath(db, "lastnum.conf"));
    if (last < 0) return -1;
    if (number > last) return 0;
    // The number was taken for this article alone; a file under it in the
    // board was put there by hand and is never replaced.
    if (hStat(to, st) == 0 || errno != ENOENT) return -1;
    if (hRename(from, to) != 0) return errno == ENOENT ? 0 : -1;
    // On the disk before the page says it is listed: the new name, and the
    // old one gone, so that no crash leaves it both listed and held.
    return hSyncLocked(lock) && hSyncDir(HeldDir(db)) ? 1 : -1;
}

int RejectHeldLocked(const std::string& db, int number) {
    if (number <= 0) return 0;
    if (hUnlink(HeldPath(db, number)) != 0) return hFileMissing(errno) ? 0 : -1;
    // Gone from the disk before the page says so.
    return hSyncDir(HeldDir(db)) ? 1 : -1;
}

int RejectHeld(const std::string& db, int number) {
    if (number <= 0) return 0;
    hLock lock = hLockPath(BoardDir(db));
    if (!lock.held()) return -1;
    return RejectHeldLocked(db, number);
}

namespace {

// The lines of the held page of a signed-in owner after a change.
constexpr const char* kApproved = N_("Approved: ");
constexpr const char* kRejected = N_("Rejected: ");

// The numbers of the chosen articles (pick=N, each once), or the page that
// refuses a choice naming none or an article that is not held: then nothing
// is changed.
std::vector<int> chosen_numbers(const std::string& db) {
    const std::vector<int> held = ListHeld(db);
    std::vector<int> chosen;
    for (const PairNode& pair : hCurrentRequest().params) {
        if (pair.name != "pick") continue;
        const int n = ArticleFileNumber(pair.value + ".dat");
        if (n == 0 || std::find(held.begin(), held.end(), n) == held.end())
            hError(hNotFound, "%s", hRaw(TMarkup("There is no held article number %s.", {pair.value})));
        if (std::find(chosen.begin(), chosen.end(), n) == chosen.end()) chosen.push_back(n);
    }
    if (chosen.empty()) hError("%s", hRaw(T("No article was chosen.")));
    return chosen;
}

}  // namespace

void jot_held(const BoardRequest& request, BoardConfig& config) {
    const std::optional<std::string> action = hValue("action");
    OwnerPageGate(request, config, action.has_value());
    std::string notice;
    if (action) {
        const bool many = *action == "approve-chosen" || *action == "reject-chosen";
        const bool approve = *action == "approve" || *action == "approve-chosen";
        if (!approve && *action != "reject" && *action != "reject-chosen")
            hError("%s", hRaw(TMarkup("Unknown action(%s).", {*action})));
        const std::vector<int> numbers = many ? chosen_numbers(request.db) : std::vector<int>{request.Num};
        std::string done;
        for (int n : numbers) {
            const int result = approve ? ApproveHeld(request.db, n) : RejectHeld(request.db, n);
            if (result == 0) hError(hNotFound, "%s", hRaw(TMarkup("There is no held article number %s.", {std::to_string(n)})));
            if (result < 0)
                hError(hUnavailable, "%s",
                       hRaw(TMarkup("Permission denyed, when handling the held article %s.<br>Please, check your "
                                    "database permission.",
                                    {std::to_string(n)})));
            done += (done.empty() ? "" : ", ") + std::to_string(n);
        }
        if (config.signed_in) notice = std::string(T(approve ? kApproved : kRejected)) + done + ".";
    }

    const int width = static_cast<int>(hAtoi(config.TableWidth));
    const int mode = FindMode(config.HTMLMode, config.LinkTarget);
    const std::optional<GuardConfig>& guard = config.guard;
    const bool nofollow = guard && guard->NoFollow;
    SendHeadTemplate("message/listhead.html");
    SessionSignOutForm(request, config);
    hWrite("<center><font size=3 face='arial'><b>%s</b></font></center>\n\n", T("Held articles"));
    hWrite("<p>\n");
    WriteNotice(notice);
    const std::vector<int> numbers = ListHeld(request.db);
    if (numbers.empty())
        hWrite("<center><font size=2 face='arial'>%s</font></center>\n\n", T("No article waits for approval."));
    ArticleRecord record;
    for (int n : numbers) {
        if (!GetArticle(HeldPath(request.db, n), record)) {
            record = ArticleRecord{};
            record.broken = 1;
        }
        // (the administrator who decides sees the address and e-mail)
        ArticleView view;
        view.line_breaks = BoardArticleView(config).line_breaks;
        PrintArticle0(request, record, n, mode, config.LinkTarget, width, nofollow, view);
        hWrite("<form method='post' action='%s'>\n", kScriptName);
        OwnerPageFields(request, config, "held");
        hWrite("  <input type='hidden' name='Num' value='%d'>\n", n);
        // A signed-in owner chooses several for the buttons below the list.
        if (config.signed_in)
            hWrite("  <label><input type='checkbox' name='pick' value='%d' form='chosen'> %s</label>\n", n, T("Choose"));
        hWrite("  <button type='submit' name='action' value='approve'>%s</button> "
               "<button type='submit' name='action' value='reject'>%s</button>\n",
               T("Approve"), T("Reject"));
        hWrite("</form>\n\n");
    }
    FreeArticle(record);
    if (config.signed_in && !numbers.empty()) {
        hWrite("<form method='post' action='%s' id='chosen'>\n", kScriptName);
        OwnerPageFields(request, config, "held");
        hWrite("  <button type='submit' name='action' value='approve-chosen'>%s</button> "
               "<button type='submit' name='action' value='reject-chosen'>%s</button>\n",
               T("Approve the chosen"), T("Reject the chosen"));
        hWrite("</form>\n\n");
    }
    hWrite("<table border=0 width=%d><tr><td>\n", width);
    hWrite("  <a href='%s?db=%s&mode=list'>%s</a>\n", kScriptName, request.db.c_str(), T("List"));
    hWrite("</td><td align=right>\n");
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    OwnerPageFields(request, config, "guard");
    hWrite("  <input type='submit' value='%s'>\n", T("Guard settings"));
    hWrite("</form>\n");
    hWrite("</td></tr></table>\n\n");
    hSendFile("message/listtail.html");
}
