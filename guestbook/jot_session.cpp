// The owner's sign-in.  On a board with SignIn=yes a right password starts a
// sign-in: a cookie naming the board and an expiry, keyed with the
// installation's secret and the board's stored password hash, so that a new
// password, `inkly passwd` or a deleted secret ends every sign-in of the
// board at once.  While it holds, the pages behind the password gate open
// without the password; it never stands in for the page's token, so that a
// change still needs a form this program drew (a link or another site's
// form changes nothing).
#include <cerrno>
#include <ctime>

#include "jot.h"
#include "jot_token.h"
#include "jot_i18n.h"
#include "jot_session.h"

namespace {

// The line above the list after a sign-out.
constexpr const char* kSignedOut = "You are signed out.";
constexpr const char* kCannotSignOut = N_("The sign-out cannot be written.<br>Please, check the permission of "
                                          "the data directory.");

// The board's sign-out mark: data/.sessions/<db>, the time of the last
// sign-out, which every sign-in cookie is keyed on too, so that a sign-out
// ends each cookie of the board made before it (a copy kept elsewhere as
// well), not only the browser's.  None before the first sign-out.
std::string sessions_dir() { return std::string(kDataDir) + "/.sessions"; }
std::string signout_path(const std::string& db) { return sessions_dir() + "/" + db; }

// A board name has no ':', so no admin token of a board is ever a sign-in
// of one, nor the other way round.
std::string session_scope(const std::string& db) {
    std::string mark = hReadFile(signout_path(db)).value_or("0");
    return "session:" + db + ":" + OneLine(mark);
}

std::string cookie_name(const std::string& db) { return "inkly_" + db; }

// The cookie's path: the script's own (SCRIPT_NAME), when it is a plain
// path; "/" otherwise, so that nothing the server passes adds an attribute.
std::string cookie_path() {
    const std::string path(hEnv("SCRIPT_NAME").value_or(""));
    if (path.empty() || path[0] != '/') return "/";
    for (char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '-' || c == '_' || c == '~' || c == '%'))
            return "/";
    return path;
}

bool came_by_https() {
    const std::string https(hEnv("HTTPS").value_or(""));
    return https == "on" || https == "ON" || https == "1" || hEnv("REQUEST_SCHEME") == "https";
}

void set_cookie(const std::string& db, const std::string& value, long max_age) {
    std::string text = cookie_name(db) + "=" + value + "; Path=" + cookie_path() +
                       "; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=Strict";
    if (came_by_https()) text += "; Secure";
    hAddHeader("Set-Cookie", text);
}

}  // namespace

bool SessionsOn(const BoardConfig& config) { return config.SignIn == "yes" && config.Password.has_value(); }

bool SessionCookieValid(const BoardRequest& request, const BoardConfig& config) {
    if (!SessionsOn(config)) return false;
    const std::optional<std::string> cookie = hcValue(cookie_name(request.db));
    if (!cookie) return false;
    const long now = static_cast<long>(std::time(nullptr));
    return admin_token_valid(session_scope(request.db), *config.Password, *cookie, now) == 1;
}

void SessionRenew(const BoardRequest& request, BoardConfig& config) {
    if (!SessionsOn(config)) return;
    const long lifetime = hSettings().session_lifetime;
    const long expiry = static_cast<long>(std::time(nullptr)) + lifetime;
    set_cookie(request.db, admin_token(session_scope(request.db), *config.Password, expiry), lifetime);
    config.signed_in = true;
}

std::string PageToken(const BoardRequest& request, const BoardConfig& config) {
    const long expiry = static_cast<long>(std::time(nullptr)) + hSettings().token_lifetime;
    return admin_token(request.db, config.Password.value_or(""), expiry);
}

void SessionSignOutForm(const BoardRequest& request, const BoardConfig& config) {
    if (!config.signed_in) return;
    hWrite("<div align=right><form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db);
    hWrite("  <input type='hidden' name='mode' value='signout'>\n");
    hWrite("  <input type='submit' value='%s'>\n", T("Sign out"));
    hWrite("</form></div>\n");
}

void jot_signout(BoardRequest& request, BoardConfig& config) {
    // A sign-out by another site's form does no harm; by POST only all the
    // same, so that a prefetched link never ends it.
    if (hEnv("REQUEST_METHOD") != "POST") hError(hMethodNotAllowed, "%s", T(kPostOnly));
    if (hMakeFolder(sessions_dir(), 0700) != 0 && errno != EEXIST) hError(hUnavailable, "%s", hRaw(T(kCannotSignOut)));
    {
        hLock lock = hLockPath(sessions_dir());
        if (!lock.held() ||
            !hWriteFileAtomic(signout_path(request.db), std::to_string(std::time(nullptr)), 0600))
            hError(hUnavailable, "%s", hRaw(T(kCannotSignOut)));
    }
    set_cookie(request.db, "", 0);
    config.signed_in = false;
    request.notice = kSignedOut;
}
