// Actions from the notice mail (board setting MailLinks=yes, with
// INKLY_SITE_URL): links that approve a held article, delete an article, or
// delete it and block the poster's address.  Each link carries a token that
// names the board, the article, the action and an expiry, keyed with the
// installation's secret and the board's stored password hash (a new
// password or a deleted secret voids every link).  Mail scanners follow
// links: a GET only shows the article and one button; the POST of that
// button acts.
#include <ctime>
#include <string_view>

#include "jot.h"
#include "jot_token.h"
#include "jot_admin.h"
#include "jot_delete.h"
#include "jot_gate.h"
#include "jot_held.h"
#include "jot_list.h"
#include "jot_maillink.h"
#include "jot_i18n.h"
#include "jot_site.h"
#include "jot_template.h"

namespace {

struct MailAction {
    const char* name;      // the link's action parameter
    const char* label;     // the link's line in the mail
    const char* question;  // the confirmation page's title
    const char* button;
    const char* done;      // the next page's line; %s: the article
    bool held_only;        // only for an article that waits for approval
};

const MailAction kActions[] = {
    {"approve", N_("Approve                       : "), N_("Approve this article?"), N_("Approve"),
     N_("Article %s was approved."), true},
    {"delete", N_("Delete                        : "), N_("Delete this article?"), N_("Delete"),
     N_("Article %s was deleted."), false},
    {"block", N_("Delete and block this address : "), N_("Delete this article and block its address?"),
     N_("Delete and block"), N_("Article %s was deleted and its address blocked."), false},
};

constexpr const char* kBadLink = N_("This link is not valid: it was altered, has expired, or was made before the "
                                    "password of the board changed.");
constexpr const char* kUsedLink = N_("This link was used already: its article is gone or was approved.");
constexpr const char* kNoAddress = N_("The article names no address to block.");
constexpr const char* kCannotChange = N_("Please, check your database(%s) permission.");

// A board name has no ':', so no token of another kind is ever a mail link.
std::string link_scope(const std::string& db, int number, std::string_view action) {
    return "mail:" + db + ":" + std::to_string(number) + ":" + std::string(action);
}

// Adds "addr:<network>" for `address` to the board's blocklist (once),
// under the board lock, replacing the file whole.
bool block_address(const std::string& db, const std::string& address) {
    const std::string line = "addr:" + ClientNetwork(address);
    const std::string path = BoardPath(db, "blocklist.txt");
    hLock lock = hLockPath(BoardDir(db));
    if (!lock.held()) return false;
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    if (!text && !hFileMissing(error)) return false;
    std::string list = text.value_or("");
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = std::min(list.find('\n', at), list.size());
        if (std::string_view(list).substr(at, end - at) == line) return true;
        at = end + 1;
    }
    if (!list.empty() && list.back() != '\n') list += '\n';
    list += line + "\n";
    return hWriteFileAtomic(path, list) == 1;
}

}  // namespace

std::string MailLinkLines(const std::string& script_url, const std::string& db, const BoardConfig& config,
                          int number, bool held) {
    if (config.MailLinks != "yes" || !config.Password || number <= 0) return "";
    const long expiry = static_cast<long>(std::time(nullptr)) + hSettings().mail_link_lifetime;
    std::string lines = "-- [ Actions ] -----------------------------------\n";
    for (const MailAction& a : kActions) {
        if (a.held_only && !held) continue;
        lines += std::string(T(a.label)) + script_url + "?db=" + db + "&mode=mail&Num=" + std::to_string(number) +
                 "&action=" + a.name + "&token=" + admin_token(link_scope(db, number, a.name), *config.Password, expiry) +
                 "\n";
    }
    // A listed article's own address: the list page that starts with it.
    if (!held) lines += T("Read it                       : ") + script_url + ArticleQuery(db, number) + "\n";
    return lines;
}

void jot_mail(BoardRequest& request, BoardConfig& config) {
    const std::optional<std::string> name = hValue("action");
    const std::optional<std::string> token = hValue("token");
    const MailAction* action = nullptr;
    for (const MailAction& a : kActions)
        if (name && *name == a.name) action = &a;
    const long now = static_cast<long>(std::time(nullptr));
    if (!action || !token || request.Num <= 0 || !config.Password ||
        admin_token_valid(link_scope(request.db, request.Num, action->name), *config.Password, *token, now) != 1) {
        gate_log(request, "altered or expired mail link");
        hError(hForbidden, "%s", T(kBadLink));
    }
    // The article the link names, where it stands now.
    ArticleRecord record;
    const bool held = GetArticle(HeldPath(request.db, request.Num), record) != 0;
    if (!held && (action->held_only || !GetArticle(ArticlePath(request.db, request.Num), record)))
        hError(hNotFound, "%s", T(kUsedLink));
    if (std::string_view(action->name) == "block" && record.remote_addr.empty()) hError("%s", T(kNoAddress));

    if (hEnv("REQUEST_METHOD") != "POST") {
        // Only the question: a scanner that follows the link changes nothing.
        const int width = static_cast<int>(hAtoi(config.TableWidth));
        ArticleView view = BoardArticleView(config);
        SendHeadTemplate("message/listhead.html");
        hWrite("<center><font size=3 face='arial'><b>%s</b></font></center>\n\n<p>\n", T(action->question));
        PrintArticle0(request, record, request.Num, FindMode(config.HTMLMode, config.LinkTarget), config.LinkTarget,
                      width, config.guard && config.guard->NoFollow, view);
        FreeArticle(record);
        hWrite("<form method='post' action='%s'>\n", kScriptName);
        hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db);
        hWrite("  <input type='hidden' name='mode' value='mail'>\n");
        hWrite("  <input type='hidden' name='Num' value='%d'>\n", request.Num);
        hWrite("  <input type='hidden' name='action' value='%s'>\n", action->name);
        hWrite("  <input type='hidden' name='token' value='%s'>\n", *token);
        hWrite("  <input type='submit' value='%s'> <a href='%s?db=%s&mode=list'>%s</a>\n", T(action->button),
               kScriptName, request.db, T("Cancel"));
        hWrite("</form>\n");
        hSendFile("message/listtail.html");
        hExit(0);
    }

    int result = 0;
    if (action->held_only) {
        result = ApproveHeld(request.db, request.Num);
    } else {
        if (std::string_view(action->name) == "block" && !block_address(request.db, record.remote_addr))
            hError(hUnavailable, "%s", hRaw(TMarkup(kCannotChange, {request.db})));
        result = DeleteArticle(request.db, request.Num);
    }
    FreeArticle(record);
    if (result == 0) hError(hNotFound, "%s", T(kUsedLink));  // (handled meanwhile)
    if (result < 0) hError(hUnavailable, "%s", hRaw(TMarkup(kCannotChange, {request.db})));
    request.notice = Tf(action->done, {std::to_string(request.Num)});
    request.Num = 0;  // the list from the newest article
}
