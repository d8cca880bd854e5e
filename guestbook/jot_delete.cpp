// Deleting an article.
#include <unistd.h>

#include <cerrno>

#include "jot.h"

void jot_delete(const BoardRequest& request, const BoardConfig& config) {
    if (check_password(request, config) != 1) hError("Password is incorrect.");
    if (request.Num == 0) hError("Handling number didn't specify.");
    // A number that does not exist is not an error; numbers are never reused
    // because lastnum.conf is left as it is.  An article that exists but
    // cannot be removed is reported rather than listed on as if deleted.
    // Under the board lock like every writer; the removal is on the disk
    // before the page reports it.
    static const char kCannotDelete[] = "Please, check your database(%s) permission.";
    {
        hLock lock = hLockPath(BoardDir(request.db));
        if (!lock.held()) hError(kCannotDelete, request.db.c_str());
        if (::unlink(ArticlePath(request.db, request.Num).c_str()) != 0) {
            if (errno != ENOENT) hError(kCannotDelete, request.db.c_str());
        } else if (!hSyncLocked(lock)) {
            hError(kCannotDelete, request.db.c_str());
        }
    }
    // The delete icon of the held-articles page removes a held article (under
    // the lock it takes itself).
    if (RejectHeld(request.db, request.Num) < 0) hError(kCannotDelete, request.db.c_str());
}
