// Deleting an article.
#include <unistd.h>

#include <cerrno>

#include "jot.h"

void jot_delete(const BoardRequest& request, BoardConfig& config) {
    if (check_password(request, config) != 1) hError(hForbidden, "Password is incorrect.");
    if (request.Num == 0) hError("Handling number didn't specify.");
    // A number that does not exist is not an error; numbers are never reused
    // because lastnum.conf is left as it is.  An article that exists but
    // cannot be removed is reported rather than listed on as if deleted.
    static const char kCannotDelete[] = "Please, check your database(%s) permission.";
    if (DeleteArticle(request.db, request.Num) < 0) hError(hUnavailable, kCannotDelete, request.db.c_str());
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
