// Deleting an article.
#include <unistd.h>

#include <cerrno>

#include "jot.h"

void jot_delete(const BoardRequest& request, BoardConfig& config) {
    if (check_password(request, config) != 1) hError("Password is incorrect.");
    if (request.Num == 0) hError("Handling number didn't specify.");
    // A number that does not exist is not an error; numbers are never reused
    // because lastnum.conf is left as it is.  An article that exists but
    // cannot be removed is reported rather than listed on as if deleted.
    if (::unlink(ArticlePath(request.db, request.Num).c_str()) != 0 && errno != ENOENT)
        hError("Please, check your database(%s) permission.", request.db.c_str());
    // The delete icon of the held-articles page removes a held article.
    if (RejectHeld(request.db, request.Num) < 0)
        hError("Please, check your database(%s) permission.", request.db.c_str());
}
