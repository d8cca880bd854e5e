// The owner's reply to an article, for a signed-in owner only: a form with
// the article as the list page shows it, then a save or a removal posted with
// the page's token, which rewrites the article's file under the board lock.
#include <algorithm>
#include <ctime>

#include "jot.h"
#include "jot_token.h"
#include "article.h"
#include "jot_admin.h"
#include "jot_list.h"
#include "jot_session.h"
#include "jot_i18n.h"
#include "jot_template.h"

namespace {

constexpr const char* kNotSignedIn = N_("Only the board's owner, signed in, can reply.");
constexpr const char* kNoArticle = N_("There is no article number %s.");
constexpr const char* kReplySaved = N_("The reply to article %s was saved.");
constexpr const char* kReplyRemoved = N_("The reply to article %s was removed.");
constexpr const char* kCannotReply = N_("Please, check your database(%s) permission.");

std::string with_number(const char* text, int number) { return Tf(text, {std::to_string(number)}); }

// The reply as the form posts it: line ends as line feeds, trimmed.
std::string posted_reply() {
    std::string text = hValue("reply").value_or("");
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    hRemoveSpace(text);
    return text;
}

[[noreturn]] void reply_form(const BoardRequest& request, const BoardConfig& config, const ArticleRecord& record) {
    const int width = static_cast<int>(hAtoi(config.TableWidth));
    const bool nofollow = config.guard && config.guard->NoFollow;
    SendHeadTemplate("message/listhead.html");
    SessionSignOutForm(request, config);
    PrintArticle0(request, record, request.Num, FindMode(config.HTMLMode, config.LinkTarget), config.LinkTarget,
                  width, nofollow, BoardArticleView(config));
    std::string current;
    for (std::size_t i = 0; i < record.reply_lines.size(); ++i) current += (i ? "\n" : "") + record.reply_lines[i];
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db);
    hWrite("  <input type='hidden' name='mode' value='reply'>\n");
    hWrite("  <input type='hidden' name='Num' value='%d'>\n", request.Num);
    hWrite("  <input type='hidden' name='password' value='%s'>\n", PageToken(request, config));
    hWrite("  <label for=reply>%s</label><br>\n", T("Reply"));
    hWrite("  <textarea name='reply' id=reply rows=6 cols=60>%s</textarea><br>\n", current);
    hWrite("  <input type='submit' value='%s'>", T("Save reply"));
    if (!record.reply_lines.empty()) hWrite(" <input type='submit' name='remove' value='%s'>", T("Remove reply"));
    hWrite(" <a href='%s?db=%s&mode=list'>%s</a>\n", kScriptName, request.db, T("Cancel"));
    hWrite("</form>\n");
    hSendFile("message/listtail.html");
    hExit(0);
}

}  // namespace

void jot_reply(BoardRequest& request, BoardConfig& config) {
    if (!SessionCookieValid(request, config)) hError(hForbidden, "%s", hRaw(T(kNotSignedIn)));
    if (request.Num <= 0) hError("%s", hRaw(T("Handling number didn't specify.")));
    const std::string path = ArticlePath(request.db, request.Num);
    ArticleRecord record;
    if (!request.password) {
        // The form changes nothing.
        SessionRenew(request, config);
        if (!GetArticle(path, record)) hError(hNotFound, "%s", with_number(kNoArticle, request.Num));
        reply_form(request, config, record);
    }
    // A change: by POST (checked before), with this board's page token only.
    const long now = static_cast<long>(std::time(nullptr));
    if (admin_token_valid(request.db, *config.Password, *request.password, now) != 1)
        hError(hForbidden, "%s", T("The password is incorrect."));
    SessionRenew(request, config);
    const bool remove = hValue("remove").has_value();
    std::optional<ArticleReply> reply;
    if (!remove) {
        ArticleReply r;
        r.text = posted_reply();
        if (r.text.empty()) hError("%s", T("The reply is empty."));
        const InstallSettings& limits = hSettings();
        if (static_cast<long long>(r.text.size()) > limits.max_text)
            hError("%s", Tf("The reply is too long: at most %s bytes are accepted.", {std::to_string(limits.max_text)}));
        const long long lines = std::count(r.text.begin(), r.text.end(), '\n') + 1;
        if (lines > limits.max_lines)
            hError("%s", Tf("The reply has too many lines: at most %s lines are accepted.",
                            {std::to_string(limits.max_lines)}));
        const std::tm& when = *hGetTime();  // local, the year in full, the month from 1
        r.year = when.tm_year;
        r.mon = when.tm_mon;
        r.day = when.tm_mday;
        r.hour = when.tm_hour;
        r.min = when.tm_min;
        reply = std::move(r);
    }
    {
        hLock lock = hLockPath(BoardDir(request.db));
        if (!lock.held()) hError(hUnavailable, "%s", hRaw(TMarkup(kCannotReply, {request.db})));
        int error = 0;
        const std::optional<std::string> file = hReadFile(path, &error);
        if (!file) {
            if (error == ENOENT || error == ENOTDIR) hError(hNotFound, "%s", with_number(kNoArticle, request.Num));
            hError(hUnavailable, "%s", hRaw(TMarkup(kCannotReply, {request.db})));
        }
        const std::string next = WithArticleReply(*file, reply);
        if (next != *file && !hWriteFileAtomic(path, next)) hError(hUnavailable, "%s", hRaw(TMarkup(kCannotReply, {request.db})));
    }
    request.notice = with_number(remove ? kReplyRemoved : kReplySaved, request.Num);
}
