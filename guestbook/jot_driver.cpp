// The request driver: one request from its parameters to its page, each
// mode's handler chosen from one table, and the error page in the
// installation's templates.
#include "jot_driver.h"

#include <charconv>
#include <csignal>
#include <ctime>
#include <string_view>

#include "jot.h"
#include "jot_admin.h"
#include "jot_delete.h"
#include "jot_feed.h"
#include "jot_guard.h"
#include "jot_held.h"
#include "jot_i18n.h"
#include "jot_list.h"
#include "jot_maillink.h"
#include "jot_session.h"
#include "jot_template.h"
#include "jot_write.h"

void program_info() {
    // Worked out once: its fields are fixed, and formatting them costs more
    // than a list page's articles.
    static const std::string banner = [] {
        // A line of the box: `text` left-aligned in `width` places at least.
        auto line = [](std::string_view before, std::string_view text, std::size_t width, std::string_view after) {
            std::string out(before);
            out += text;
            if (text.size() < width) out.append(width - text.size(), ' ');
            out += after;
            return out;
        };
        const std::string rule = "<!----------------------------------------------------------->\n";
        const std::string blank = "<!--                                                       -->\n";
        auto boxed = [&](std::string_view text) { return line("<!-- ", text, 53, " -->\n"); };
        return rule + line("<!-- InklyGuestbook CGI 'InklyGuestbook.cgi Version ", kVersion, 5, "' -->\n") +
               blank + boxed("Written by the InklyGuestbook developers") + blank +
               boxed("http://localhost/guestbook/") + blank + boxed("The InklyGuestbook project") +
               boxed("Web guestbook department") + blank + rule + "\n";
    }();
    hWriteRaw(banner);
}

std::string RunningSeconds(long milliseconds) {
    // As "%.2f" prints the seconds, without printf's floating-point machinery.
    char digits[64];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, milliseconds / 1000.0, std::chars_format::fixed, 2).ptr;
    return std::string(digits, end);
}

namespace {

using Handler = void (*)(BoardRequest&, BoardConfig&, const std::string& config_path);

// The line above the list after a signed-in owner's save.
constexpr const char* kSettingsSaved = "The settings were saved.";

struct ModeEntry {
    std::string_view mode;
    Handler run;
    // The page ends with the running-time line; the admin form ends without
    // it (returning, not ending the request through hExit, whose throw costs
    // a first unwinding of the process).
    bool running_time = true;
};

const ModeEntry kModes[] = {
    {"list", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_list(r, c); }},
    {"write", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_write(r, c); }},
    {"writesave",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_savewrite(r, c);
         jot_list(r, c);  // starts at the new article
     }},
    {"admin", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_admin(r, c); }, false},
    {"adminsave",
     [](BoardRequest& r, BoardConfig& c, const std::string& path) {
         jot_adminsave(r, c);
         const bool signed_in = c.signed_in;
         GetConfig(path, c, r);
         if (signed_in) r.notice = kSettingsSaved;
         jot_list(r, c);
     }},
    {"delete",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_delete(r, c);
         r.Num = 0;  // the list starts at the newest article
         jot_list(r, c);
     }},
    {"guard", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_guard(r, c); }},
    {"held", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_held(r, c); }},
    {"mail",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_mail(r, c);
         jot_list(r, c);
     }},
    {"reply",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_reply(r, c);
         r.Num = 0;
         jot_list(r, c);
     }},
    {"signout",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_signout(r, c);
         r.Num = 0;
         jot_list(r, c);
     }},
    // An Atom document, not a page: no running-time line.
    {"feed", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_feed(r, c); }, false},
};

}  // namespace

namespace {

// Whether a page of `mode` may be the password prompt, the admin form or one
// of the pages behind the password, which carry the admin token or a
// password and must not be kept in a cache.
bool private_mode(std::string_view mode) {
    return mode == "admin" || mode == "adminsave" || mode == "delete" || mode == "guard" || mode == "held" ||
           mode == "signout" || mode == "mail" || mode == "reply";
}

void serve() {
    // Past a file-size limit a write fails with EFBIG and takes the error
    // path, instead of the signal ending the run without a page.
    std::signal(SIGXFSZ, SIG_IGN);
    hContentType("text/html");
    program_info();
    hKeepPreamble();  // an error page follows the banner too
    // The installation's language until the board names its own.
    SetLanguage(hSettings().language);
    BoardRequest request;
    GetDB(request);
    // (the header block is made when the page ends: the mode is known, from
    // the query string or the body)
    hCurrentRequest().no_store = private_mode(request.mode);
    const std::string path = BoardPath(request.db, "db.conf");
    BoardConfig config;
    GetConfig(path, config, request);
    config.guard = BoardGuard(request.db);
    // The first contact: a page that worked (200), drawn as a welcome page
    // where the installation has the error templates.
    if (!config.Password && request.mode != "admin" && request.mode != "adminsave")
        hError(200, "%s",
               hRaw(TMarkup("Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
                            "configurations.<br>Click <a href='%s?db=%s&mode=admin'>Admin</a>.",
                            {kScriptName, request.db.c_str()})));
    // Changes come only from the pages' own forms, which post: a link or an
    // image elsewhere cannot post an article or save settings in a visitor's
    // name, and a password never lands in an address (and a server's log).
    if ((request.mode == "writesave" || request.mode == "adminsave" || request.password) &&
        hEnv("REQUEST_METHOD") != "POST")
        hError(hMethodNotAllowed, "%s", T(kPostOnly));
    const ModeEntry* entry = nullptr;
    for (const ModeEntry& e : kModes)
        if (e.mode == request.mode) {
            entry = &e;
            break;
        }
    if (!entry) hError(hBadRequest, "%s", hRaw(TMarkup("Unknown mode(%s).", {request.mode.c_str()})));
    entry->run(request, config, path);
    if (!entry->running_time) return;
    hFree();
    const std::clock_t used = std::clock() - hCurrentRequest().started;
    long milliseconds = static_cast<long>(used) / (CLOCKS_PER_SEC / 1000);
    hWriteRaw({"\n<!-- Running time ", RunningSeconds(milliseconds), " second(s) -->\n"});
}

}  // namespace

namespace {

// The board of the request when its parameters name one that exists, for
// the error page's way back; none before they are read.
std::optional<std::string> error_page_board() {
    for (const PairNode& pair : hCurrentRequest().params)
        if (pair.name == "db") {
            if (!BoardNameValid(pair.value) || !hCheckFile(BoardDir(pair.value))) return std::nullopt;
            return pair.value;
        }
    return std::nullopt;
}

// Error pages and the first contact inside the installation's templates
// message/errorhead.html and message/errortail.html; without them, the
// toolkit's own page.
void draw_error_page(int status, std::string_view message) {
    std::optional<std::string> tail = hReadFile("message/errortail.html");
    if (!tail || !SendHeadTemplate("message/errorhead.html")) {
        hDefaultErrorBody(message);
        return;
    }
    if (status == 200) {
        hWriteRaw({"<h1>", hEscape(T("Welcome")), "</h1>\n<p>", message, "</p>\n"});
    } else {
        hWriteRaw({"<h1>", hEscape(T("Error")), "</h1>\n<p>", message, "</p>\n<p><a href='javascript:history.back()'>",
                   hEscape(T("Back")), "</a>"});
        // A page opened from a link has no page to go back to: the board's
        // list is named as well, when the request names one that exists.
        if (std::optional<std::string> db = error_page_board())
            hWriteRaw({" | <a href='", kScriptName, "?db=", *db, "'>", hEscape(T("Back to the guestbook")), "</a>"});
        hWriteRaw("</p>\n");
    }
    hWriteRaw(*tail);
}

}  // namespace

int jot_run() {
    int status = 0;
    hCurrentRequest().error_page = draw_error_page;
    hCurrentRequest().texts = Tf;  // the toolkit's refusals from the catalogs too
    {
        hDriverFrame frame;
        try {
            serve();
        } catch (const hExitCalled& end) {
            status = end.status;
        } catch (...) {
            // A request that cannot go on (no memory, say) ends with an error
            // page in place of what it wrote, like any other failure; the
            // process lives on to serve the next one.
            try {
                hError(hInternalError, "%s", hRaw(T("The request could not be finished.")));
            } catch (const hExitCalled& end) {
                status = end.status;
            } catch (...) {
                status = 1;
            }
        }
    }
    try {
        hFlush();
    } catch (...) {
        status = 1;
    }
    return status;
}

int jot_cgi() {
    hRequest request;
    // (a server that went away or a write that keeps failing: nothing to tell)
    request.sink = [](std::string_view bytes) { hWriteAll(1, bytes); };
    hRequestScope scope(request);
    return jot_run();
}
