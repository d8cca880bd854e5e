// The signing form, posting an article and the mail notice.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "jot.h"
#include "article.h"
#include "jot_admin.h"
#include "jot_guard.h"
#include "jot_held.h"
#include "jot_list.h"
#include "jot_maillink.h"
#include "jot_write.h"
#include "jot_site.h"
#include "jot_html.h"
#include "jot_i18n.h"
#include "jot_template.h"

extern char** environ;

void jot_write(const BoardRequest& request, const BoardConfig& config) {
    // The Korean view modes, which a board in Korean can choose, show the
    // form of view mode 0.
    const long mode = hAtoi(config.ViewMode);
    if (mode == 0 || (mode >= 1 && mode <= 3 && CurrentLanguage() == "ko")) write_form0(request, config);
}

void write_form0(const BoardRequest& request, const BoardConfig& config) {
    const std::optional<GuardConfig>& guard = config.guard;
    SendHeadTemplate("message/writehead.html");
    hWrite("<center><font size=3 face='%s'><b>%s</b></font></center>\n\n", FontK(), hRaw(config.Message));
    hWrite("<table border=0>\n");
    hWrite("<form method=POST action='%s?db=%s&mode=writesave'>\n", kScriptName, request.db.c_str());
    if (guard) GuardFormToken(request, *guard);

    // The choices' texts are the values an article stores.
    auto select = [](const char* id, std::initializer_list<const char*> choices) {
        std::string out = std::string("<select name=") + id + " id=" + id + "><option selected>";
        for (const char* choice : choices) out += "<option>" + hEscape(T(choice));
        return out + "</select>";
    };
    const std::string birth = select(
        "Birth", {N_("88 - 83 year"), N_("82 - 80 year"), N_("79 - 78 year"), N_("77 year"), N_("76 year"),
                  N_("75 year"), N_("74 year"), N_("73 year"), N_("72 year"), N_("71 year"), N_("70 year"),
                  N_("69 year"), N_("68 - 65 year"), N_("64 - 60 year"), N_("59 - 55 year"), N_("54 - 50 year"),
                  N_("Grandfather")});
    const std::string sex = select("Sex", {N_("Man"), N_("Woman")});
    // Each field has its label: the row's name, tied to the field by its id
    // (the field's name); the comment, which has no row name, is labelled
    // for screen readers.
    struct Row {
        const std::string& setting;
        const char* id;
        const char* label;
        std::string_view control;
    };
    const Row rows[] = {
        {config.WriteName, "Name", N_("Name"), "<input type=text name=Name id=Name size=20 maxlength=20>"},
        {config.WriteSex, "Sex", N_("Sex"), sex},
        {config.WriteBirth, "Birth", N_("Birth"), birth},
        {config.WriteEmail, "Email", N_("Email"), "<input type=text name=Email id=Email size=50 maxlength=100>"},
        {config.WriteHomeURL, "HomeURL", N_("HomePage URL"),
         "<input type=text name=HomeURL id=HomeURL value='http://' size=50 maxlength=100>"},
        {config.WriteHomeTitle, "HomeTitle", N_("HomePage Title"),
         "<input type=text name=HomeTitle id=HomeTitle size=50 maxlength=100>"},
        {config.WritePhone, "Phone", N_("Phone"), "<input type=text name=Phone id=Phone size=20 maxlength=20>"},
        {config.WriteAddress, "Address", N_("Address"), "<input type=text name=Address id=Address size=50 maxlength=100>"},
    };
    for (const Row& row : rows)
        if (row.setting != "false")
            hWrite("  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=%s>%s</label></b>"
                   "</font></td><td>%s</td></tr>\n",
                   row.id, T(row.label), hRaw(row.control));
    if (config.WriteText != "false")
        hWrite("  <tr><td colspan=2 align=center><textarea name=Text id=Text cols=60 rows=8 wrap=physical "
               "aria-label='%s'></textarea></td></tr>\n",
               T("Comments"));
    if (guard) GuardFormHoneypot(*guard);

    // TRANSLATORS: the signing form's button; the blanks widen it.
    hWrite("<tr><td align=left><input type=submit value='%s'></td>\n", T("    Sign    "));
    hWrite("<td align=right>");
    // Every attribute value quoted and escaped: a target can add no attribute.
    if (!config.HomeURL.empty())
        hWrite("<a href='%s' target='%s'><img src='%s' alt='%s' border=0></a>", config.HomeURL,
               config.HomeTarget, "icon/home.gif", T("Home"));
    if (!config.BackURL.empty())
        hWrite("<a href='%s' target='%s'><img src='%s' alt='%s' border=0></a>", config.BackURL,
               config.BackTarget, "icon/back.gif", T("Back"));
    hWrite("<a href='%s?db=%s'><img src='%s' alt='%s' border=0></a></td></tr>", kScriptName, request.db.c_str(),
           "icon/list.gif", T("List"));
    hWrite("</form>\n");
    hWrite("</table>\n");
    hSendFile("message/writetail.html");
}

namespace {

struct PostField {
    const char* param;
    std::optional<std::string> PostedArticle::*field;
    const std::string BoardConfig::*setting;
    const char* missing;
    const char* mail_line;  // the field's line in the mail; none for the comment
};

const PostField kPostFields[] = {
    {"Name", &PostedArticle::name, &BoardConfig::WriteName, N_("'Name' field must be specified."), N_("@@ Name      : ")},
    {"Sex", &PostedArticle::sex, &BoardConfig::WriteSex, N_("'Sex' field must be specified."), N_("@@ Sex       : ")},
    {"Birth", &PostedArticle::birth, &BoardConfig::WriteBirth, N_("'Birth' field must be specified."),
     N_("@@ Birth     : ")},
    {"Email", &PostedArticle::email, &BoardConfig::WriteEmail, N_("'E-mail' field must be specified."),
     N_("@@ Email     : ")},
    {"HomeURL", &PostedArticle::homeurl, &BoardConfig::WriteHomeURL, N_("'HomePage URL' field must be specified."),
     N_("@@ HomeURL   : ")},
    {"HomeTitle", &PostedArticle::hometitle, &BoardConfig::WriteHomeTitle,
     N_("'HomePage Title' field must be specified."), N_("@@ HomeTitle : ")},
    {"Phone", &PostedArticle::phone, &BoardConfig::WritePhone, N_("'Phone' field must be specified."),
     N_("@@ Phone     : ")},
    {"Address", &PostedArticle::address, &BoardConfig::WriteAddress, N_("'Address' field must be specified."),
     N_("@@ Address   : ")},
    {"Text", &PostedArticle::text, &BoardConfig::WriteText, N_("'Text' field must be specified."), nullptr},
};

// The article the request posts.  Every field is trimmed; single-line fields
// also lose their line breaks and are cut to what is stored, so that the file
// and the mail notice show the same values.
PostedArticle posted_article() {
    PostedArticle article;
    for (const PostField& f : kPostFields) {
        std::optional<std::string> value = hValue(f.param);
        if (value && f.mail_line) *value = ArticleFieldValue(std::move(*value));
        else if (value) hRemoveSpace(*value);
        article.*f.field = std::move(value);
    }
    // The local time, its year in full and its month from 1 (hGetTime).
    const std::tm& now = *hGetTime();
    article.year = now.tm_year;
    article.mon = now.tm_mon;
    article.day = now.tm_mday;
    article.hour = now.tm_hour;
    article.min = now.tm_min;
    article.remote_addr = std::string(hEnv("REMOTE_ADDR").value_or(""));
    article.remote_host = std::string(hEnv("REMOTE_HOST").value_or(""));
    return article;
}

}  // namespace

ArticleStore::ArticleStore(const hLock& lock, const std::string& db, int last)
    : lock_(lock), db_(db), counter_(BoardPath(db, "lastnum.conf")), last_(last), highest_(last) {}

ArticleStore::~ArticleStore() {
    for (const auto& [number, path] : added_) hUnlink(path);
}

bool ArticleStore::prepare(int number) {
    if (!lock_.held() || number <= highest_) return false;
    // What is under a number above the counter was never acknowledged.
    const std::string held = HeldPath(db_, number);
    for (const std::string& leftover : {ArticlePath(db_, number), held}) {
        if (hUnlink(leftover) == 0) held_ = held_ || leftover == held;
        else if (!hFileMissing(errno)) return false;
    }
    return true;
}

void ArticleStore::added(int number, const std::string& path) {
    added_.emplace_back(number, path);
    highest_ = number;
    const std::string held = HeldDir(db_) + "/";
    if (path.compare(0, held.size(), held) == 0) held_ = true;
}

bool ArticleStore::add(int number, const std::string& path, std::string_view text) {
    if (!prepare(number) || !hWriteFileFresh(path, text)) return false;
    added(number, path);
    return true;
}

bool ArticleStore::adopt(int number, const std::string& path, const std::string& staged) {
    if (!prepare(number)) return false;
    std::string from_name, to_name;
    const int from = hOpenFolderOf(staged, from_name);
    const int to = from < 0 ? -1 : hOpenFolderOf(path, to_name);
    const bool moved = to >= 0 && ::renameat2(from, from_name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0;
    const int error = errno;
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    errno = error;
    if (!moved) return false;
    added(number, path);
    return true;
}

bool ArticleStore::commit(int at_least) {
    const int target = std::max(highest_, at_least);
    if (added_.empty() && target == last_) return true;
    // A held article's name is in held/, which the board's folder names.
    if (lock_.held() && (!held_ || hSyncDir(HeldDir(db_))) && hSyncLocked(lock_) &&
        hSaveCounter(counter_, target, hInPlace)) {
        added_.clear();
        held_ = false;
        highest_ = last_ = target;
        return true;
    }
    // The counter is put back, and the articles go again unless the counter
    // still points at them.
    hSaveCounter(counter_, last_, hInPlace);
    const int now = hReadCounter(counter_);
    for (const auto& [number, path] : added_)
        if (number > now) hUnlink(path);
    added_.clear();
    held_ = false;
    highest_ = last_ = std::max(last_, now);
    return false;
}

namespace {
// The line above the list after a post that waits for approval.
constexpr const char* kHeldNotice =
    N_("Thank you. Your entry waits for approval by the owner: it appears on this page once approved.");
}  // namespace

void jot_savewrite(BoardRequest& request, const BoardConfig& config) {
    const PostedArticle article = posted_article();
    if (article.email && !article.email->empty() && !hCheckEmail(*article.email))
        hError("%s", hRaw(TMarkup("E-mail address(%s) is incorrect.", {article.email->c_str()})));
    if (article.homeurl && !article.homeurl->empty() && !hCheckURL(*article.homeurl))
        hError("%s", hRaw(TMarkup("HomePage URL(%s) is incorrect.", {article.homeurl->c_str()})));

    // Every field is checked before anything is written, so a refused post
    // leaves the board as it was.
    for (const PostField& f : kPostFields)
        if (!ArticleFieldSupplied(article, f.field) && config.*f.setting == "must") hError("%s", hRaw(T(f.missing)));  // quotes kept
    // A comment is bounded, so that posts cannot fill the disk or the
    // administrator's mailbox, nor make every list page slow.
    if (article.text) {
        const InstallSettings& limits = hSettings();
        if (static_cast<long long>(article.text->size()) > limits.max_text)
            hError("%s", Tf("The comment is too long: at most %s bytes are accepted.", {std::to_string(limits.max_text)}));
        const long long lines = std::count(article.text->begin(), article.text->end(), '\n') + 1;
        if (lines > limits.max_lines)
            hError("%s", Tf("The comment has too many lines: at most %s lines are accepted.",
                            {std::to_string(limits.max_lines)}));
    }

    const std::string text = EncodeArticle(article);
    // The article as the list page will read it back.
    ArticleRecord stored;
    DecodeArticle(text, stored);
    // In HTML mode the list page cuts markup nested too deeply; a new
    // article is refused instead, so that none is ever cut (nor costs the
    // list page the parse that finds where).
    const bool html_mode = FindMode(config.HTMLMode, config.LinkTarget) == 0;
    if (html_mode && !stored.text.empty())
        if (const char* fault = HtmlModeFault(HtmlModeComment(stored, BoardArticleView(config))))
            hError("%s", hRaw(fault));  // quotes kept

    // The spam guard's checks, before anything is stored.
    const std::optional<GuardConfig>& guard = config.guard;
    if (guard) GuardScreen(request, *guard, stored, html_mode);

    {
        static const char kCannotWrite[] = N_("Fatal error.<br>Please, check database(%s) permission.");
        static const char kCannotCount[] = N_("Please, check your database(%s) permission.");
        // The number is taken and the counter advanced under the board's lock,
        // so simultaneous posts get different numbers; without the lock
        // nothing is written.
        hLock lock = hLockPath(BoardDir(request.db));
        if (!lock.held()) hError(hUnavailable, "%s", hRaw(TMarkup(kCannotCount, {request.db.c_str()})));
        // What a replacement ended early left goes with the board's most
        // frequent writer, so that it never stays for long (four names, a
        // cost that does not grow with the board).
        for (const char* file : {"db.conf", "guard.conf", "guard.rate", "guard.tokens"}) hRemoveLeftStep(BoardPath(request.db, file));
        const std::string counter = BoardPath(request.db, "lastnum.conf");
        const int last = hReadCounter(counter);
        if (last < 0)
            hError(hUnavailable, "%s", hRaw(TMarkup(kDamagedBoard, {request.db.c_str()})));
        if (guard) GuardCheckLocked(request, *guard, text, last, html_mode);
        const int n = last + 1;
        // The article and its name are on the disk before the counter points
        // at it, and the counter before the page says it is stored.
        ArticleStore store(lock, request.db, last);
        if (!store.add(n, GuardArticlePath(request.db, guard, n), text))
            hError(hUnavailable, "%s", hRaw(TMarkup(kCannotWrite, {request.db.c_str()})));
        if (!store.commit())
            hError(hUnavailable, "%s", hRaw(TMarkup(kCannotCount, {request.db.c_str()})));
        request.lastnum = n;
        if (guard) GuardNotePost(request, *guard);
    }

    // A held post is not on the list the visitor sees next: the page says
    // why, so that nobody posts it again.
    const bool held = guard && guard->Moderate;
    if (held) request.notice = T(kHeldNotice);
    if (config.MailToAdmin == "true") sendmail(config.AdminEmail, request, config, article, held);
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

namespace {

// The mail program's environment: what a mail program needs to run and to
// find its own settings (names beginning with MAIL_, such as the stand-in's
// MAIL_STANDIN_DIR), and nothing of the request: no HTTP_* variable (headers
// a visitor chose) and no CGI variable.
std::vector<std::string> mail_environment() {
    static constexpr std::string_view kKept[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG",
                                                 "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR"};
    std::vector<std::string> env;
    std::vector<std::string_view> names;
    auto add = [&](std::string_view entry) {
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view name = entry.substr(0, eq);
        bool kept = name.substr(0, 5) == "MAIL_";
        for (std::string_view k : kKept) kept = kept || name == k;
        if (!kept || std::find(names.begin(), names.end(), name) != names.end()) return;
        names.push_back(name);
        env.emplace_back(entry);
    };
    // The process environment only: a FastCGI request's variables are the
    // client's choice, and settings for the mail program are the site's.
    for (char** p = environ; p && *p; ++p) add(*p);
    if (std::find(names.begin(), names.end(), "PATH") == names.end()) env.emplace_back("PATH=/usr/bin:/bin");
    return env;
}

// The log of the mail programs: their standard output and error, and one
// line for each notice with the board, the article and how the program
// ended.  Past kMailLogLimit bytes its older half is dropped.
std::string mail_log_path() { return std::string(kDataDir) + "/.mail.log"; }
constexpr off_t kMailLogLimit = 1 << 20;

int open_mail_log() {
    return hOpen(mail_log_path(), O_WRONLY | O_APPEND | O_CREAT, 0600);
}

bool write_whole(int fd, std::string_view bytes) { return hWriteAll(fd, bytes); }

// Appends `line` to the mail log; once the log is past its limit, keeps only
// its newer half (from a line's start), replaced whole under the lock of
// data/ so that two reapers never shorten it at once.
void mail_log_line(const std::string& line) {
    const int fd = open_mail_log();
    if (fd < 0) return;
    struct stat st {};
    const bool full = write_whole(fd, line) && ::fstat(fd, &st) == 0 && st.st_size > kMailLogLimit;
    ::close(fd);
    if (!full) return;
    hLock lock = hLockPath(kDataDir);
    if (!lock.held()) return;
    std::optional<std::string> text = hReadFile(mail_log_path());
    if (!text || static_cast<off_t>(text->size()) <= kMailLogLimit) return;  // shortened meanwhile
    const std::size_t cut = text->find('\n', text->size() / 2);
    const std::string_view kept = cut == std::string::npos ? std::string_view() : std::string_view(*text).substr(cut + 1);
    hWriteFileAtomic(mail_log_path(), kept, 0600, hNoSync);
}

// The message as the mail program reads it: an unnamed file, written whole
// and rewound.  -1 when none can be made.
int message_file(std::string_view mail) {
    int fd = ::memfd_create("inkly-mail", MFD_CLOEXEC);
    if (fd < 0) fd = hOpen(kDataDir, O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) return -1;
    if (!write_whole(fd, mail) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One notice line of the mail log: the time (UTC), the board, the article and
// what became of the mail program.
std::string notice_line(const std::string& db, int article, const std::string& program, const std::string& outcome) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(when) + " board=" + db + " article=" + std::to_string(article) + " " + OneLine(program) +
           ": " + outcome + "\n";
}

// Starts the mail program `path` on the message in `message` and does not
// wait for it.  It runs under a small reaper, a process of its own (started
// by a double fork, in a session of its own, so that the server ending this
// run ends neither), which waits for it and writes its notice line.  Neither
// holds any descriptor of the server: standard input is the message file,
// standard output and error go to the mail log, every other descriptor is
// closed, and signals are at their defaults (SIGCHLD too, which a FastCGI
// process ignores).  The page waits only until the program has been
// started: 0 then, or the errno of a program that cannot be started.
int start_mail(const char* path, char* const argv[], char* const envp[], int message, const std::string& db,
               int article) {
    int log = open_mail_log();
    if (log < 0) log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int report[2];
    if (log < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        if (log >= 0) ::close(log);
        return error;
    }
    const pid_t first = ::fork();
    if (first == 0) {
        // The first child: the descriptors moved out of the way, then put in
        // place (a FastCGI process may run with 1 or 2 closed, so the new
        // ones may be low).
        const int in = ::fcntl(message, F_DUPFD, 10), out = ::fcntl(log, F_DUPFD, 10),
                  to_parent = ::fcntl(report[1], F_DUPFD, 10);
        if (in < 0 || out < 0 || to_parent < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::dup3(to_parent, 3, O_CLOEXEC) < 0)
            ::_exit(127);
        ::close_range(4, ~0U, 0);
        ::setsid();
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (int sig : {SIGCHLD, SIGPIPE, SIGXFSZ, SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const pid_t reaper = ::fork();
        if (reaper != 0) {
            if (reaper < 0) {
                const int error = errno;
                write_whole(3, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
            }
            ::_exit(0);
        }
        // The reaper.
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, path, nullptr, nullptr, argv, envp);
        write_whole(3, std::string_view(reinterpret_cast<const char*>(&rc), sizeof rc));
        ::close(3);
        std::string outcome;
        if (rc != 0) {
            outcome = std::string("cannot be started: ") + std::strerror(rc);
        } else {
            int status = 0;
            pid_t done;
            for (int tries = 0; (done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR && ++tries < hMaxRetries;) {
            }
            if (done < 0) outcome = std::string("not waited for: ") + std::strerror(errno);
            else if (WIFEXITED(status)) outcome = "exit status " + std::to_string(WEXITSTATUS(status));
            else outcome = "ended by signal " + std::to_string(WTERMSIG(status));
        }
        mail_log_line(notice_line(db, article, path, outcome));
        ::_exit(0);
    }
    const int fork_error = errno;
    ::close(log);
    ::close(report[1]);
    int result = fork_error;
    if (first > 0) {
        // (a FastCGI process ignores SIGCHLD: the wait then ends with ECHILD)
        for (int tries = 0; ::waitpid(first, nullptr, 0) < 0 && errno == EINTR && ++tries < hMaxRetries;) {
        }
        // The reaper's word on the start; nothing when a child failed early.
        int rc = ECHILD;
        ssize_t n;
        for (int tries = 0; (n = ::read(report[0], &rc, sizeof rc)) < 0 && errno == EINTR && ++tries < hMaxRetries;) {
        }
        result = n == static_cast<ssize_t>(sizeof rc) ? rc : ECHILD;
    }
    ::close(report[0]);
    return result;
}

// A header's text as mail carries it: ASCII as it is; a translated text as
// encoded words (base64) in the set of the texts, each of whole characters
// and at most 75 characters long, the next on a folded line of its own.
std::string header_text(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    std::string set = CurrentCodeset();
    if (set.empty()) set = "UTF-8";
    const bool utf8 = set.size() == 5 && (set == "UTF-8" || set == "utf-8");
    // "=?" set "?B?" ... "?=": the room left, as bytes that base64 writes in
    // 4 characters for every 3.
    const std::size_t room = set.size() + 7 < 75 ? std::max<std::size_t>((75 - 7 - set.size()) / 4 * 3, 2) : 2;
    std::string out;
    while (!text.empty()) {
        std::size_t take = 0;
        if (utf8) {
            take = hUTF8Prefix(text, room);
        } else {
            // The double-byte sets (EUC-KR and its kin): a byte past ASCII
            // starts a pair.
            while (take < text.size()) {
                const std::size_t width = static_cast<unsigned char>(text[take]) < 0x80 ? 1 : 2;
                if (take + width > room) break;
                take += width;
            }
        }
        if (take == 0) take = std::min(text.size(), room);
        take = std::min(take, text.size());
        std::string encoded(sodium_base64_ENCODED_LEN(take, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text.data()), take,
                          sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(std::strlen(encoded.c_str()));
        if (!out.empty()) out += "\n ";
        out += "=?" + set + "?B?" + encoded + "?=";
        text.remove_prefix(take);
    }
    return out;
}

// What the mail says in place of a link when the installation has no address.
constexpr const char* kNoSiteUrl = N_("links need the installation's INKLY_SITE_URL");

}  // namespace

int sendmail(const std::string& recipient, const BoardRequest& request, const BoardConfig& config,
             const PostedArticle& article, bool held) {
    if (recipient.empty()) return 0;
    const std::optional<SiteLocation> site = ConfiguredSite();
    // Replies go to the owner; the mail comes from INKLY_MAIL_FROM where the
    // installation sets one (an address of the site's own domain passes the
    // receiving side's sender checks, the owner's own address often does not).
    const std::string owner = "Guestbook-Manager <" + config.AdminEmail + ">";
    const std::string from = OneLine(hSettings().mail_from);
    std::string sender = owner;
    if (!from.empty() && hCheckEmail(from)) sender = "Guestbook-Manager <" + from + ">";
    else if (!from.empty())
        std::fprintf(stderr, "InklyGuestbook: INKLY_MAIL_FROM is no mail address: the notice is sent from the owner's address\n");

    std::string mail;
    mail += "From: " + sender + "\n";
    mail += "Reply-To: " + owner + "\n";
    mail += std::string("X-Mailer: ") + kScriptName + " " + kVersion + "\n";
    mail += "To: " + recipient + "\n";
    mail += "Subject: " + header_text(T("[Guestbook] New article inserted.")) + "\n";
    mail += MailHead(hReadFile("message/mailhead.txt"));
    // (the lines' texts in the board's language; the headers are ASCII)
    mail += T("-- [ Server Information ] ----------------------------\n");
    mail += Tf("SoftWare            : %s Version %s\n", {kScriptName, kVersion});
    mail += T("Server Name         : ") +
            (site ? site->server_name : Tf("(unknown: %s)", {T(kNoSiteUrl)})) + "\n";
    mail += T("Administrator Name  : ") + config.AdminName + "\n";
    mail += T("Administrator Email : ") + ("mailto:" + config.AdminEmail) + "\n";
    mail += T("HomePage Location   : ") + config.HomeURL + "\n";
    mail += T("DB Name             : ") + request.db + "\n";
    if (site) mail += T("DB Location         : ") + site->script_url + "?db=" + request.db + "\n";
    else mail += Tf("DB Location         : board %s; %s\n", {request.db, T(kNoSiteUrl)});
    mail += "\n";
    if (held && site)
        mail += Tf("This article waits for approval: %s", {site->script_url + "?db=" + request.db + "&mode=held"}) +
                "\n\n";
    else if (held)
        mail += Tf("This article waits for approval on the held-articles page of board %s; %s",
                   {request.db, T(kNoSiteUrl)}) +
                "\n\n";
    mail += T("-- [ Article Information ] -----------------------\n");
    for (const PostField& f : kPostFields)
        if (f.mail_line && article.*f.field) mail += T(f.mail_line) + *(article.*f.field) + "\n";
    if (article.text) {
        mail += T("-- [ Text ] --------------------------------------\n");
        mail += *article.text + "\n";
        mail += T("---[ End ] ---------------------------------------\n");
    }
    if (site) mail += MailLinkLines(site->script_url, request.db, config, request.lastnum, held);
    if (auto tail = hReadFile("message/mailtail.txt")) mail += *tail;

    // The mail program gets a fixed argument list and no shell.  "-i" keeps a
    // line holding a single dot from ending the message early.
    const std::string& program = hSettings().sendmail;
    const std::string command = program + " -t -i";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-t"), const_cast<char*>("-i"),
                    nullptr};
    std::vector<std::string> env = mail_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int message = message_file(mail);
    const int started = message < 0 ? errno : start_mail(program.c_str(), argv, envp.data(), message, request.db,
                                                          request.lastnum);
    if (message >= 0) ::close(message);
    if (started != 0) hError(hUnavailable, "%s", hRaw(TMarkup("Sendmail(%s) not found.", {command.c_str()})));
    return 1;
}
