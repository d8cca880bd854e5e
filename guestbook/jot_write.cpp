// The signing form, posting an article and the mail notice.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>

#include "jot.h"

extern char** environ;

void jot_write(const BoardRequest& request, const BoardConfig& config) {
    if (hAtoi(config.ViewMode) == 0) write_form0(request, config);
}

void write_form0(const BoardRequest& request, const BoardConfig& config) {
    const std::optional<GuardConfig> guard = BoardGuard(request.db);
    hSendFile("message/writehead.html");
    hWrite("<center><font size=3 face='%s'><b>%s</b></font></center>\n\n", FontK(), config.Message.c_str());
    hWrite("<table border=0>\n");
    hWrite("<form method=POST action='%s?db=%s&mode=writesave'>\n", kScriptName, request.db.c_str());
    if (guard) GuardFormToken(request, *guard);

    static const char kBirth[] =
        "<select name=Birth><option selected><option>88 - 83 year<option>82 - 80 year<option>79 - 78 year"
        "<option>77 year<option>76 year<option>75 year<option>74 year<option>73 year<option>72 year"
        "<option>71 year<option>70 year<option>69 year<option>68 - 65 year<option>64 - 60 year"
        "<option>59 - 55 year<option>54 - 50 year<option>Grandfather</select>";
    struct Row {
        const std::string& setting;
        const char* label;
        const char* control;
    };
    const Row rows[] = {
        {config.WriteName, "Name", "<input type=text name=Name size=20 maxlength=20>"},
        {config.WriteSex, "Sex", "<select name=Sex><option selected><option>Man<option>Woman</select>"},
        {config.WriteBirth, "Birth", kBirth},
        {config.WriteEmail, "Email", "<input type=text name=Email size=50 maxlength=100>"},
        {config.WriteHomeURL, "HomePage URL", "<input type=text name=HomeURL value='http://' size=50 maxlength=100>"},
        {config.WriteHomeTitle, "HomePage Title", "<input type=text name=HomeTitle size=50 maxlength=100>"},
        {config.WritePhone, "Phone", "<input type=text name=Phone size=20 maxlength=20>"},
        {config.WriteAddress, "Address", "<input type=text name=Address size=50 maxlength=100>"},
    };
    for (const Row& row : rows)
        if (row.setting != "false")
            hWrite("  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>%s</b></font></td><td>%s"
                   "</td></tr>\n",
                   row.label, row.control);
    if (config.WriteText != "false")
        hWrite("  <tr><td colspan=2 align=center><textarea name=Text cols=60 rows=8 wrap=physical></textarea>"
               "</td></tr>\n");
    if (guard) GuardFormHoneypot(*guard);

    hWrite("<tr><td align=left><input type=submit value='    Sign    '></td>\n");
    hWrite("<td align=right>");
    if (!config.HomeURL.empty())
        hWrite("<a href='%s' target=%s><img src='%s' border=0></a>", hEscape(config.HomeURL).c_str(),
               hEscape(config.HomeTarget).c_str(), "icon/home.gif");
    if (!config.BackURL.empty())
        hWrite("<a href='%s' target=%s><img src='%s' border=0></a>", hEscape(config.BackURL).c_str(),
               hEscape(config.BackTarget).c_str(), "icon/back.gif");
    hWrite("<a href='%s?db=%s'><img src='%s' border=0></a></td></tr>", kScriptName, request.db.c_str(),
           "icon/list.gif");
    hWrite("</form>\n");
    hWrite("</table>\n");
    hSendFile("message/writetail.html");
}

namespace {

struct PostField {
    const char* param;
    const std::string BoardConfig::*setting;
    const char* key;
    const char* missing;
};

const PostField kPostFields[] = {
    {"Name", &BoardConfig::WriteName, "query-name", "'Name' field must be specified."},
    {"Sex", &BoardConfig::WriteSex, "query-sex", "'Sex' field must be specified."},
    {"Birth", &BoardConfig::WriteBirth, "query-birth", "'Birth' field must be specified."},
    {"Email", &BoardConfig::WriteEmail, "query-email", "'E-mail' field must be specified."},
    {"HomeURL", &BoardConfig::WriteHomeURL, "query-homeurl", "'HomePage URL' field must be specified."},
    {"HomeTitle", &BoardConfig::WriteHomeTitle, "query-hometitle", "'HomePage Title' field must be specified."},
    {"Phone", &BoardConfig::WritePhone, "query-phone", "'Phone' field must be specified."},
    {"Address", &BoardConfig::WriteAddress, "query-address", "'Address' field must be specified."},
    {"Text", &BoardConfig::WriteText, nullptr, "'Text' field must be specified."},
};

// Trims a posted field where it stands in the request, so that every later
// reader (the mail notice too) sees the trimmed value.  Single-line fields
// also lose their line breaks: they can never add a line to a file or a mail.
std::optional<std::string> trimmed_field(const char* param, bool single_line) {
    std::optional<std::string> value = hValue(param);
    if (!value) return value;
    hRemoveSpace(*value);
    if (single_line) *value = OneLine(std::move(*value));
    hSetValue(param, *value);
    return value;
}

}  // namespace

void jot_savewrite(BoardRequest& request, const BoardConfig& config) {
    if (auto email = trimmed_field("Email", true); email && !email->empty() && !hCheckEmail(*email))
        hError("E-mail address(%s) is incorrect.", email->c_str());
    if (auto url = trimmed_field("HomeURL", true); url && !url->empty() && !hCheckURL(*url))
        hError("HomePage URL(%s) is incorrect.", url->c_str());

    // Every field is checked before anything is written, so a refused post
    // leaves the board as it was.
    std::string fields;
    for (const PostField& f : kPostFields) {
        std::optional<std::string> value = trimmed_field(f.param, f.key != nullptr);
        bool supplied = value && !value->empty();
        if (supplied && std::string_view(f.param) == "HomeURL") supplied = value->size() > 11;
        if (!supplied) {
            if (config.*f.setting == "must") hErrorMarkup("%s", f.missing);
            continue;
        }
        if (f.key) {
            fields += f.key;
            fields += '=';
            fields += *value;
            fields += '\n';
            continue;
        }
        int line = 1;
        fields += "query-text1=";
        for (std::size_t i = 0; i < value->size(); ++i) {
            fields += (*value)[i];
            if ((*value)[i] == '\n' && i + 1 < value->size())
                fields += "query-text" + std::to_string(++line) + "=";
        }
    }

    // The spam guard's checks, before anything is stored.
    const std::optional<GuardConfig> guard = BoardGuard(request.db);
    if (guard) GuardScreen(request, *guard);

    ServerSnapshot snapshot;
    hCgienv(snapshot);
    std::string article;
    article += "time-year=" + std::to_string(snapshot.year) + "\n";
    article += "time-mon=" + std::to_string(snapshot.mon) + "\n";
    article += "time-day=" + std::to_string(snapshot.day) + "\n";
    article += "time-hour=" + std::to_string(snapshot.hour) + "\n";
    article += "time-min=" + std::to_string(snapshot.min) + "\n";
    article += "remote-addr=" + OneLine(std::string(snapshot.REMOTE_ADDR.value_or(""))) + "\n";
    article += "remote-host=" + OneLine(std::string(snapshot.REMOTE_HOST.value_or(""))) + "\n";
    article += fields;
    article += "\n";  // ends the last comment line, or stands alone

    {
        static const char kCannotWrite[] = "Fatal error.<br>Please, check database(%s) permission.";
        // The number is taken and the counter advanced under the board's lock,
        // so simultaneous posts get different numbers.
        hLock lock = hLockPath(BoardDir(request.db));
        if (lock.fd < 0) hError(kCannotWrite, request.db.c_str());
        const std::string counter = BoardPath(request.db, "lastnum.conf");
        int last = hReadCounter(counter);
        if (last < 0)
            hError(kDamagedBoard, request.db.c_str());
        if (guard) GuardCheckLocked(request, *guard, article, last);
        const int n = last + 1;
        const std::string path = GuardArticlePath(request.db, guard, n);
        if (!hWriteFileAtomic(path, article))
            hError(kCannotWrite, request.db.c_str());
        if (!hSaveCounter(counter, n)) {
            ::unlink(path.c_str());
            hError("Please, check your database(%s) permission.", request.db.c_str());
        }
        request.lastnum = n;
        if (guard) GuardNotePost(request, *guard);
    }

    if (config.MailToAdmin == "true") sendmail(config.AdminEmail, request, config, guard && guard->Moderate);
}

std::string MailHead(std::optional<std::string> head) {
    // Without a head template an empty line still ends the header block, so
    // the server section is never read as headers.
    std::string text = head.value_or("\n");
    const std::string& charset = hSettings().charset;
    if (charset.empty()) return text;
    // The mail is in the pages' set (visitors' text comes from the forms):
    // the program declares it, in place of any MIME lines of the template's
    // header block, so that the two can never disagree.
    std::string out = "MIME-Version: 1.0\nContent-Type: text/plain; charset=" + charset +
                      "\nContent-Transfer-Encoding: 8bit\n";
    static constexpr std::string_view kOwned[] = {"mime-version", "content-type", "content-transfer-encoding"};
    bool in_headers = true, dropping = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        pos = end;
        if (in_headers && (line == "\n" || line == "\r\n")) in_headers = false;
        if (in_headers) {
            if (line[0] == ' ' || line[0] == '\t') {
                if (dropping) continue;  // a continuation of a dropped line
            } else {
                std::string name(line.substr(0, line.find(':')));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                dropping = std::find(std::begin(kOwned), std::end(kOwned), name) != std::end(kOwned);
                if (dropping) continue;
            }
        }
        out += line;
    }
    return out;
}

int sendmail(const std::string& recipient, const BoardRequest& request, const BoardConfig& config, bool held) {
    if (recipient.empty()) return 0;
    ServerSnapshot snapshot;
    hCgienv(snapshot);
    const std::string sender = "Guestbook-Manager <" + config.AdminEmail + ">";
    auto env = [](const std::optional<std::string_view>& v) { return std::string(v.value_or("")); };

    std::string mail;
    mail += "From: " + sender + "\n";
    mail += "Reply-To: " + sender + "\n";
    mail += std::string("X-Mailer: ") + kScriptName + " " + kVersion + "\n";
    mail += "To: " + recipient + "\n";
    mail += "Subject: [Guestbook] New article inserted.\n";
    mail += MailHead(hReadFile("message/mailhead.txt"));
    mail += "-- [ Server Information ] ----------------------------\n";
    mail += std::string("SoftWare            : ") + kScriptName + " Version " + kVersion + "\n";
    mail += "Server Name         : " + env(snapshot.SERVER_NAME) + "\n";
    mail += "Administrator Name  : " + config.AdminName + "\n";
    mail += "Administrator Email : mailto:" + config.AdminEmail + "\n";
    mail += "HomePage Location   : " + config.HomeURL + "\n";
    mail += "DB Name             : " + request.db + "\n";
    mail += "DB Location         : http://" + env(snapshot.SERVER_NAME) + ":" + env(snapshot.SERVER_PORT) +
            env(snapshot.SCRIPT_NAME) + "?db=" + request.db + "\n";
    mail += "\n";
    if (held)
        mail += "This article waits for approval: http://" + env(snapshot.SERVER_NAME) + ":" +
                env(snapshot.SERVER_PORT) + env(snapshot.SCRIPT_NAME) + "?db=" + request.db + "&mode=held\n\n";
    mail += "-- [ Article Information ] -----------------------\n";
    static const char* const kLines[][2] = {
        {"Name", "@@ Name      : "},    {"Sex", "@@ Sex       : "},     {"Birth", "@@ Birth     : "},
        {"Email", "@@ Email     : "},   {"HomeURL", "@@ HomeURL   : "}, {"HomeTitle", "@@ HomeTitle : "},
        {"Phone", "@@ Phone     : "},   {"Address", "@@ Address   : "},
    };
    for (const auto& line : kLines)
        if (auto v = hValue(line[0])) mail += line[1] + *v + "\n";
    if (auto text = hValue("Text")) {
        mail += "-- [ Text ] --------------------------------------\n";
        mail += *text + "\n";
        mail += "---[ End ] ---------------------------------------\n";
    }
    if (auto tail = hReadFile("message/mailtail.txt")) mail += *tail;

    // The mail program gets a fixed argument list and no shell.  "-i" keeps a
    // line holding a single dot from ending the message early.
    const std::string& program = hSettings().sendmail;
    const std::string command = program + " -t -i";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) hError("Sendmail(%s) not found.", command.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::fflush(stdout);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-t"), const_cast<char*>("-i"),
                    nullptr};
    pid_t pid = 0;
    // The mail program's output must not reach the page.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devnull >= 0) ::close(devnull);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        hError("Sendmail(%s) not found.", command.c_str());
    }
    // A mail program that exits early must not kill the run with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    std::size_t done = 0;
    while (done < mail.size()) {
        ssize_t n = ::write(fds[1], mail.data() + done, mail.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 1;
}
