// The request driver and the board configuration.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>

#include "jot.h"

std::string BoardDir(const std::string& db) { return std::string(kDataDir) + "/" + db; }

std::string BoardPath(const std::string& db, const std::string& file) {
    return BoardDir(db) + "/" + file;
}

std::string ArticlePath(const std::string& db, int number) {
    return BoardPath(db, std::to_string(number) + ".dat");
}

std::string OneLine(std::string value) {
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

void program_info() {
    static const char banner[] =
        "<!----------------------------------------------------------->\n"
        "<!-- InklyGuestbook CGI 'InklyGuestbook.cgi Version %-5s' -->\n"
        "<!--                                                       -->\n"
        "<!-- %-53s -->\n"
        "<!--                                                       -->\n"
        "<!-- %-53s -->\n"
        "<!--                                                       -->\n"
        "<!-- %-53s -->\n"
        "<!-- %-53s -->\n"
        "<!--                                                       -->\n"
        "<!----------------------------------------------------------->\n"
        "\n";
    hWrite(banner, kVersion, "Written by the InklyGuestbook developers",
           "http://localhost/guestbook/", "The InklyGuestbook project", "Web guestbook department");
}

void GetDB(BoardRequest& request) {
    std::optional<std::string> db = hValue("db");
    if (!db || db->empty()) hError("You must specify the database name.");
    if (!hStr09AZaz(*db))
        hError("The access to the database(%s) is canceled.<br>Only regular expression is allowed for "
               "the database name.",
               hEscape(*db).c_str());
    if (db->size() > kMaxBoardName) hError("The database name is too long.");
    if (!hCheckFile(BoardDir(*db))) hError("There is no database named '%s'.", db->c_str());
    request.db = *db;
    request.mode = hValue("mode").value_or("list");
    request.lastnum = hReadCounter(BoardPath(request.db, "lastnum.conf"));
    if (request.lastnum < 0)
        hError(kDamagedBoard, request.db.c_str());
    request.Num = hiValue("Num");
    request.password = hValue("password");
}

void GetConfig(const std::string& path, BoardConfig& config, const BoardRequest& request) {
    // A configuration that exists but cannot be read must not make the board
    // look new: whoever saved the admin form next would take it over.
    int error = 0;
    PairList list = hfParse(path, &error);
    if (error)
        hError(kDamagedBoard, request.db.c_str());
    auto get = [&list](std::string& field, const char* key, const char* fallback) {
        field = hfValue(list, key).value_or(fallback);
    };
    config.Password = hfValue(list, "Password");
    get(config.Message, "Message", "This text will be appeared at top of the articles");
    get(config.HomeURL, "HomeURL", "http://Your HomePage URL");
    get(config.HomeTarget, "HomeTarget", "");
    get(config.BackURL, "BackURL", "http://Previous Page URL");
    get(config.BackTarget, "BackTarget", "");
    get(config.LinkTarget, "LinkTarget", "_top");
    get(config.ViewMode, "ViewMode", "0");
    get(config.HTMLMode, "HTMLMode", "false");
    get(config.AdminName, "AdminName", "");
    get(config.AdminEmail, "AdminEmail", "");
    get(config.MailToAdmin, "MailToAdmin", "true");
    get(config.TableWidth, "TableWidth", "600");
    get(config.ArticlesPerPage, "ArticlesPerPage", "15");
    get(config.WriteName, "WriteName", "must");
    get(config.WriteSex, "WriteSex", "false");
    get(config.WriteBirth, "WriteBirth", "false");
    get(config.WriteEmail, "WriteEmail", "true");
    get(config.WriteHomeURL, "WriteHomeURL", "true");
    get(config.WriteHomeTitle, "WriteHomeTitle", "false");
    get(config.WritePhone, "WritePhone", "false");
    get(config.WriteAddress, "WriteAddress", "false");
    get(config.WriteText, "WriteText", "must");
    if (!config.Password && request.mode != "admin" && request.mode != "adminsave")
        hError("Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
               "configurations.<br>Click <a href='%s?db=%s&mode=admin'>Admin</a>.",
               kScriptName, request.db.c_str());
}

namespace {

using Handler = void (*)(BoardRequest&, BoardConfig&, const std::string& config_path);

struct ModeEntry {
    std::string_view mode;
    Handler run;
};

const ModeEntry kModes[] = {
    {"list", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_list(r, c); }},
    {"write", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_write(r, c); }},
    {"writesave",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_savewrite(r, c);
         jot_list(r, c);  // starts at the new article
     }},
    {"admin", [](BoardRequest& r, BoardConfig& c, const std::string&) { jot_admin(r, c); }},
    {"adminsave",
     [](BoardRequest& r, BoardConfig& c, const std::string& path) {
         jot_adminsave(r, c);
         GetConfig(path, c, r);
         jot_list(r, c);
     }},
    {"delete",
     [](BoardRequest& r, BoardConfig& c, const std::string&) {
         jot_delete(r, c);
         r.Num = 0;  // the list starts at the newest article
         jot_list(r, c);
     }},
};

}  // namespace

namespace {

void serve() {
    // Past a file-size limit a write fails with EFBIG and takes the error
    // path, instead of the signal ending the run without a page.
    std::signal(SIGXFSZ, SIG_IGN);
    hContentType("text/html");
    program_info();
    BoardRequest request;
    GetDB(request);
    const std::string path = BoardPath(request.db, "db.conf");
    BoardConfig config;
    GetConfig(path, config, request);
    const ModeEntry* entry = nullptr;
    for (const ModeEntry& e : kModes)
        if (e.mode == request.mode) {
            entry = &e;
            break;
        }
    if (!entry) hError("Unknown mode(%s).", hEscape(request.mode).c_str());
    entry->run(request, config, path);
    hFree();
    const std::clock_t used = std::clock() - hCurrentRequest().started;
    long milliseconds = static_cast<long>(used) / (CLOCKS_PER_SEC / 1000);
    hWrite("\n<!-- Running time %.2f second(s) -->\n", milliseconds / 1000.0);
}

}  // namespace

int jot_run() {
    int status = 0;
    {
        hDriverFrame frame;
        try {
            serve();
        } catch (const hExitCalled& end) {
            status = end.status;
        }
    }
    hFlush();
    return status;
}

int jot_cgi() {
    hRequest request;
    request.sink = [](std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(1, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the server went away: nothing to tell
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    };
    hRequestScope scope(request);
    return jot_run();
}
