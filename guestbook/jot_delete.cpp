// Deleting an article.
#include <unistd.h>

#include <cerrno>

#include "jot.h"
#include "jot_admin.h"
#include "jot_delete.h"
#include "jot_held.h"
#include "jot_list.h"
#include "jot_session.h"
#include "jot_template.h"

namespace {

// What a signed-in owner's next page says after a deletion.
constexpr const char* kDeleted = N_("Article %s was deleted.");
constexpr const char* kNoneDeleted = N_("There was no article number %s.");
constexpr const char* kConfirm = N_("Delete this article?");

std::string with_number(const char* text, int number) { return Tf(text, {std::to_string(number)}); }

// A signed-in owner's deletion from a link: the article as the list page
// shows it and one button, which posts the page's token.  Nothing changes.
[[noreturn]] void confirm_page(const BoardRequest& request, const BoardConfig& config) {
    ArticleRecord record;
    if (!GetArticle(ArticlePath(request.db, request.Num), record) &&
        !GetArticle(HeldPath(request.db, request.Num), record))
        hError(hNotFound, "%s", Tf("There is no article number %s.", {std::to_string(request.Num)}));
    const int width = static_cast<int>(hAtoi(config.TableWidth));
    const bool nofollow = config.guard && config.guard->NoFollow;
    SendHeadTemplate("message/listhead.html");
    SessionSignOutForm(request, config);
    hWrite("<center><font size=3 face='arial'><b>%s</b></font></center>\n\n<p>\n", T(kConfirm));
    PrintArticle0(request, record, request.Num, FindMode(config.HTMLMode, config.LinkTarget), config.LinkTarget,
                  width, nofollow, BoardArticleView(config));
    FreeArticle(record);
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db);
    hWrite("  <input type='hidden' name='mode' value='delete'>\n");
    hWrite("  <input type='hidden' name='Num' value='%d'>\n", request.Num);
    hWrite("  <input type='hidden' name='password' value='%s'>\n", PageToken(request, config));
    hWrite("  <input type='submit' value='%s'> <a href='%s?db=%s&mode=list'>%s</a>\n", T("Delete"), kScriptName,
           request.db, T("Cancel"));
    hWrite("</form>\n");
    hSendFile("message/listtail.html");
    hExit(0);
}

}  // namespace

void jot_delete(BoardRequest& request, BoardConfig& config) {
    // A signed-in owner without the page's token gets the question first.
    if (!request.password && SessionCookieValid(request, config)) {
        SessionRenew(request, config);
        if (request.Num == 0) hError("%s", hRaw(T("Handling number didn't specify.")));
        confirm_page(request, config);
    }
    OwnerPageGate(request, config, true);
    if (request.Num == 0) hError("%s", hRaw(T("Handling number didn't specify.")));
    // A number that does not exist is not an error; numbers are never reused
    // because lastnum.conf is left as it is.  An article that exists but
    // cannot be removed is reported rather than listed on as if deleted.
    static const char kCannotDelete[] = N_("Please, check your database(%s) permission.");
    const int removed = DeleteArticle(request.db, request.Num);
    if (removed < 0) hError(hUnavailable, "%s", hRaw(TMarkup(kCannotDelete, {request.db.c_str()})));
    if (config.signed_in) request.notice = with_number(removed ? kDeleted : kNoneDeleted, request.Num);
}

int DeleteArticle(const std::string& db, int number) {
    // Under the board lock like every writer; the removal is on the disk
    // before the page reports it.  The delete icon of the held-articles page
    // removes a held article the same way.
    hLock lock = hLockPath(BoardDir(db));
    if (!lock.held()) return -1;
    int removed = hUnlink(ArticlePath(db, number)) == 0 ? 1 : errno == ENOENT ? 0 : -1;
    if (removed > 0 && !hSyncLocked(lock)) removed = -1;
    if (removed == 0) removed = RejectHeldLocked(db, number);  // flushes held/
    return removed;
}
