// The guestbook's records and the functions its handlers share.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hcgi.h"
#include "jot_i18n.h"

inline constexpr const char* kScriptName = "InklyGuestbook.cgi";
// The program's version is the build's project version (CMakeLists.txt).
#ifndef INKLY_VERSION
#error "INKLY_VERSION is set by the build: the project version"
#endif
inline constexpr const char* kVersion = INKLY_VERSION;
inline constexpr const char* kDataDir = "data";
// A board name is refused when a path built from it could pass 256 bytes:
// "data/" + name + "/" + the longest file name ("2147483647.dat") + NUL.
inline constexpr std::size_t kMaxBoardName = 256 - 5 - 1 - 14 - 1;
// The board-name rule, the one place that has it: a name is 1 to
// kMaxBoardName ASCII letters and digits.  What is wrong with `name`, or
// BoardNameOk.
enum class BoardNameFault { BoardNameOk, Empty, NotLettersAndDigits, TooLong };
BoardNameFault CheckBoardName(std::string_view name);
inline bool BoardNameValid(std::string_view name) { return CheckBoardName(name) == BoardNameFault::BoardNameOk; }
// The Korean font name Gulim (the face of visitor text) and the white circle
// (the admin form's view styles), written in the installation's character
// set (INKLY_CHARSET): UTF-8 or EUC-KR bytes; with no set declared, the
// EUC-KR bytes pages have always carried; in any other set, the font's Latin
// name and a character reference, which every set can carry.
const char* FontK();
const char* CircleK2();

struct BoardRequest {
    std::string db;
    std::string mode;
    int Num = 0;
    int lastnum = 0;
    std::optional<std::string> password;
    // One line the list page shows above the articles: what the request
    // just did (empty: none, and the page is as it always was).
    std::string notice;
};

// jot_guard: the spam guard of a board, set in data/<db>/guard.conf.  A board
// without that file has no guard at all; in the file, a rule that is not
// named is off, and a parameter that is not named keeps the value below.
struct GuardConfig {
    bool FormToken = false;   // the form carries a signed token; posts without one are refused
    long MinSeconds = 3;      // ... and sent sooner than this after the form was drawn
    long MaxAge = 86400;      // ... or later than this
    bool Honeypot = false;    // the form carries a field that people leave empty
    int RatePosts = 0;        // RateLimit N/S: at most N posts in S seconds from one
    long RateSeconds = 0;     // address (N 0: no limit)
    int MaxLinks = -1;        // a post with more URLs is refused (-1: no cap)
    bool Duplicates = false;  // a copy of one of the last 20 articles is refused
    bool Blocklist = false;   // data/<db>/blocklist.txt and data/blocklist.txt
    bool Moderate = false;    // new articles wait in held/ for approval
    bool NoFollow = false;    // visitors' links carry rel='nofollow ugc'
};
struct BoardConfig {
    std::optional<std::string> Password;
    std::string Message, HomeURL, HomeTarget, BackURL, BackTarget, LinkTarget, ViewMode,
        HTMLMode, AdminName, AdminEmail, MailToAdmin, TableWidth, ArticlesPerPage, WriteName,
        WriteSex, WriteBirth, WriteEmail, WriteHomeURL, WriteHomeTitle, WritePhone,
        WriteAddress, WriteText, LineBreaks, ShowAddress, ShowEmail, Pager, Language, SignIn, MailLinks;
    // Which of the settings (by their place in BoardSettings()) db.conf names.
    std::vector<bool> named;
    // The board's guard (data/<db>/guard.conf), read with db.conf: none
    // when the board has none.  Every page of the request uses this one read.
    std::optional<GuardConfig> guard;
    // This request holds the owner's sign-in of the board (jot_session):
    // opened by its cookie or started by the password it carried.
    bool signed_in = false;
};

// The settings of db.conf, in the order the admin save writes them and the
// admin form shows them.  GetConfig reads every one with its default, the
// admin form draws its row from `kind` and the presentation fields, and the
// admin save writes each from its form field: a setting added here appears
// in all three.
enum class SettingKind {
    Password,    // the hash; no default, its own row of two password inputs
    Text,        // one text input
    Choice,      // radio buttons, one per choice
    Visibility,  // a signing-form field: Hidden, Appear or Must (see field())
};
struct SettingChoice {
    const char* value;  // none: plain text behind a circle mark among the buttons
    const char* text;
    const char* korean_value = nullptr;  // its value on a board in Korean, where it is a button too
};
struct BoardSetting {
    const char* key;                  // name in db.conf
    std::string BoardConfig::*field;  // null for the password
    const char* fallback;             // value of a missing line
    const char* form_name;            // the admin form's field
    SettingKind kind;
    const char* label;                // row label; for a Text joining the row before, its inline label
    bool joins_row = false;           // Text: continues the previous row
    const char* attributes = "";      // Text: what follows the value attribute's closing quote
    const char* after = "";           // Text: text after the input
    std::vector<SettingChoice> choices = {};  // Choice
    bool rule_after = false;          // a horizontal rule follows the row
    // A setting that boards set up before it existed do not have: its row is
    // shown and saved only for a board whose db.conf names it (boards made
    // by `inkly new` do), so that such a board keeps its form and file.
    bool optional = false;
};
const std::vector<BoardSetting>& BoardSettings();
// The db.conf of a new board (`inkly new`, tools/new-board): the optional
// settings with their recommended values, and no password (the first visit
// shows the first-contact page).
std::string NewBoardConfig();

// The page of a board whose files are damaged or cannot be read; the board
// name fills the %s.
inline constexpr const char* kDamagedBoard =
    N_("There is a fatal error in database(%s)<br>You should better call the administrator.");

// The page of a change (a post, a save, a deletion, a password) that did not
// come by POST from the pages' own forms.
inline constexpr const char* kPostOnly = "This request must be sent from the form.";

// Field texts are cut at this many bytes when an article is read.
inline constexpr std::size_t kArticleFieldMax = 254;

struct ArticleRecord {
    int broken = 0;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0;
    std::string remote_addr, remote_host, name, sex, birth, email, hometitle, homeurl, phone,
        address;
    std::string text;
    // Where each comment line ends in `text` (at the blank that follows it;
    // the parts of a line the file holds cut are one line).
    std::vector<std::size_t> line_ends;
    // The owner's reply (reply-textN and reply-time-* keys): its lines (the
    // parts a long line was cut into joined again) and its time; no lines
    // when the article has no reply.
    std::vector<std::string> reply_lines;
    int reply_year = 0, reply_mon = 0, reply_day = 0, reply_hour = 0, reply_min = 0;
};

// How the list page shows an article (the board's settings LineBreaks,
// ShowAddress and ShowEmail).
struct ArticleView {
    bool line_breaks = false;   // the comment's lines with <br> between them
    bool show_address = true;   // the visitor's address and host in the date line
    bool show_email = true;     // the e-mail row, a mailto: link
    std::string owner_name;     // who signs the owner's replies (AdminName)
    bool reply_links = false;   // a signed-in owner's "Reply" under each article
};
ArticleView BoardArticleView(const BoardConfig& config);
// The comment as HTML mode's allowlist gets it on a page with `view` (with
// LineBreaks, a <br> between its lines): what the list page shows and what a
// post is checked as.
std::string HtmlModeComment(const ArticleRecord& record, const ArticleView& view);

// An article as it is posted: the time and the visitor's address, and each
// field of the signing form as the request carried it, after the posting's
// trimming and cutting; none when the request did not carry it.  The post
// stores it (EncodeArticle) and the mail notice lists it.
struct PostedArticle {
    int year = 0, mon = 0, day = 0, hour = 0, min = 0;
    std::string remote_addr, remote_host;
    std::optional<std::string> name, sex, birth, email, homeurl, hometitle, phone, address;
    std::optional<std::string> text;
};

// The article codec (article.cpp), the one place that knows the file's keys.
// A single-line field as it is stored: line breaks as blanks, trimmed, and at
// most kArticleFieldMax bytes, cut at a character boundary.
std::string ArticleFieldValue(std::string value);
// Whether a posted field is stored: present and not empty (a HomeURL only
// when longer than 11 bytes, so the form's preset "http://" is not).
bool ArticleFieldSupplied(const PostedArticle& article, std::optional<std::string> PostedArticle::*field);
// The article file's text.  No line of it is read back as more than one pair:
// a comment line too long for one chunk of the reader becomes several
// "query-textN" lines (read back joined by a blank).
std::string EncodeArticle(const PostedArticle& article);
// Reads an article's pairs one at a time, in the file's order, and then
// fills a record with them: time and memory in proportion to the file,
// whatever it holds (no list of its pairs is kept).  One reader per article.
class ArticleReader {
public:
    // Reads into `record`: its strings are assigned, not made afresh, so a
    // record read article after article keeps their room.
    explicit ArticleReader(ArticleRecord& record);
    void pair(std::string_view name, std::string_view value);
    // The pairs read so far; none for an empty file.
    std::size_t pairs() const { return pairs_; }
    void finish();

private:
    ArticleRecord& record_;
    // Which keys have come (the first pair of a name wins).
    std::array<bool, 5> times_{};      // the time-* keys
    std::array<bool, 2> addresses_{};  // remote-addr, remote-host
    std::array<bool, 8> fields_{};     // the single-line query-* fields
    std::size_t pairs_ = 0;
    std::size_t joined_ = 0;  // comment lines 1..joined_ are in the record's text
    bool in_order_ = true;
    std::vector<std::pair<std::size_t, std::string>> later_;  // lines after one out of order
    std::array<bool, 5> reply_times_{};  // the reply-time-* keys
    std::size_t reply_parts_ = 0;        // reply-text1..reply_parts_ read
    bool reply_cut_ = false;             // the last reply part read continues
    bool reply_line(std::string_view name, std::string_view value);
};
// The owner's reply as it is stored: its text (lines split at line feeds)
// and its time.
struct ArticleReply {
    std::string text;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0;
};
// The reply's lines of an article file ("reply-textN", cut as comment lines
// are, then the reply-time-* keys).
std::string EncodeReply(const ArticleReply& reply);
// An article file with its reply set (or, with none, removed): every line of
// the file that is not a reply's stays byte for byte, the reply's lines stand
// before the comment's (or the empty line of an article without one).
std::string WithArticleReply(std::string_view file, const std::optional<ArticleReply>& reply);
// The article in the text of an article file.
void DecodeArticle(std::string_view file, ArticleRecord& record);

// Paths below the board directory: data/<db> and data/<db>/<file>.
std::string BoardDir(const std::string& db);
std::string BoardPath(const std::string& db, const std::string& file);
std::string ArticlePath(const std::string& db, int number);
// The number of an article file's name ("12.dat", no leading zero), or 0
// when the name is none.
int ArticleFileNumber(std::string_view file_name);

// Carriage returns and line feeds become blanks: a single-line value can then
// never add a line to a name=value file or a mail.
std::string OneLine(std::string value);

// jot
void program_info();
// The running time's seconds as the page shows them ("%.2f").
std::string RunningSeconds(long milliseconds);
void GetDB(BoardRequest& request);
void GetConfig(const std::string& path, BoardConfig& config, const BoardRequest& request);
// Serves the current request (hCurrentRequest) and returns its exit status:
// 0, or 1 after an error page.
int jot_run();
// Serves the CGI request of this process: its environment, standard input
// and standard output; an error page (hError, hExit) ends the request and
// returns to it, whose result is the exit status.
int jot_cgi();

// jot_fastcgi
// Whether standard input is a listening socket: the program was started as a
// FastCGI application (lighttpd's bin-path, spawn-fcgi, a systemd socket
// unit with StandardInput=socket).
bool jot_fastcgi_on_stdin();
// Serves FastCGI requests arriving on `listen_fd` (and on the connections
// the server keeps open) one after the other until SIGTERM, which ends the
// process after the request in flight; 0 then.
int jot_fastcgi(int listen_fd);
// Keeps `workers` processes of the program serving `listen_fd` (each started
// with it as its standard input) until SIGTERM, which ends each after its
// request in flight and then the parent; a worker that dies is replaced, and
// SIGHUP replaces them one by one with the program as it now is on disk.
int jot_fastcgi_pool(int listen_fd, int workers);
// The number of workers that `text` asks for: 1 to 256, or "auto" for the
// processor cores (at most 8); none when it is neither.
std::optional<int> jot_fastcgi_workers(std::string_view text);
// Listens on ADDRESS (a unix socket path, or HOST:PORT on the loopback) and
// serves as jot_fastcgi, or with `workers` above 0 as jot_fastcgi_pool; 2
// for an address it refuses.
int jot_fastcgi_listen(const char* address, int workers);

// jot_list
// The article numbers of a board from `first` to `last` by `step` (1 or
// -1; none when `last` is not that way), as the list page, the operator's check and export
// walk them: number after number, each tried with one open, so that an
// ordinary board costs what its articles cost and lists no folder; after
// kWalkMisses numbers in a row that held no article, the rest come from one
// listing of the board's folder, so that a gap of any size (a number
// 2147483647 an import once set) costs one listing.
inline constexpr int kWalkMisses = 1000;
class ArticleWalk {
public:
    ArticleWalk(const std::string& db, int first, int last, int step);
    // The next number to try; none when the walk is done.
    std::optional<int> next();
    // Whether the number next() gave last held an article.
    void found();
    void missed();
    // Whether the board's folder was listed.
    bool listed() const { return listed_; }

private:
    std::string db_;
    long at_, last_;
    int step_;
    int misses_ = 0;
    bool listed_ = false;
    std::vector<int> rest_;  // after the listing: the numbers left, in walking order
    std::size_t taken_ = 0;
};
int GetArticle(const std::string& path, ArticleRecord& record);
void FreeArticle(ArticleRecord& record);
int FindMode(const std::string& HTMLMode, const std::string& LinkTarget);
// With `nofollow`, the links a visitor wrote carry rel='nofollow ugc'.
void PrintArticle0(const BoardRequest& request, const ArticleRecord& record, int number, int mode,
                   const std::string& target, int width, bool nofollow = false, const ArticleView& view = {});
// The list page's head template, with the link to the board's feed where
// the template marks its place ("<!-- feed -->").
void SendListHead(const std::string& db);
// The one line that says what a request did (BoardRequest::notice); nothing
// for none.
void WriteNotice(const std::string& notice);
void jot_list(const BoardRequest& request, const BoardConfig& config);

// jot_write
// New articles stored under the board lock, as a post stores its article and
// the operator's import stores many: each is made exclusively under its own
// number above lastnum.conf (no reader takes a file there for an article, so
// it needs no rename), then the directory is flushed and lastnum.conf
// advanced in place to the highest of them, so that the counter never points
// at an article not on the disk.  A file above lastnum.conf was never
// acknowledged: it is the leftover of a run that stopped before its count,
// and the article that takes its number removes it first (in the board and
// in held/, so that it can never reappear as a listed or held article).
class ArticleStore {
public:
    // `lock`: the board lock, which the caller holds while the store lives;
    // `last`: lastnum.conf as the caller read it under that lock.
    ArticleStore(const hLock& lock, const std::string& db, int last);
    // Articles added and not counted are removed again.
    ~ArticleStore();
    ArticleStore(const ArticleStore&) = delete;
    ArticleStore& operator=(const ArticleStore&) = delete;
    // Writes article `number` at `path` (the board or held/): above the
    // counter and above every number added before.  false, with nothing left
    // of it, without the lock, for a number not above them or when the write
    // fails.
    bool add(int number, const std::string& path, std::string_view text);
    // The same for an article already written and flushed at `staged` (a
    // file of the same file system): it is renamed to `path`, never over a
    // name that exists.
    bool adopt(int number, const std::string& path, const std::string& staged);
    // Points lastnum.conf at the highest number added, or at `at_least` when
    // that is higher (one move of the counter).  On failure the counter is
    // put back and the articles it does not point at are removed: false.
    bool commit(int at_least = 0);
    // lastnum.conf as it stands after the last commit.
    int last() const { return last_; }

private:
    const hLock& lock_;
    std::string db_, counter_;
    int last_;
    int highest_;
    bool held_ = false;  // a name in held/ made or removed
    // Makes room for article `number`: false unless the store may add it
    // and the leftovers under that number are gone.
    bool prepare(int number);
    void added(int number, const std::string& path);
    std::vector<std::pair<int, std::string>> added_;  // not yet counted
};
void jot_write(const BoardRequest& request, const BoardConfig& config);
void write_form0(const BoardRequest& request, const BoardConfig& config);
void jot_savewrite(BoardRequest& request, const BoardConfig& config);
// The header lines of the notice mail that the head template (`head`, none
// when it is missing) supplies, ending with the empty line that ends the
// header block.  With a character set, the mail declares it.
std::string MailHead(std::optional<std::string> head);
// With `held`, the notice says that the article waits for approval.
int sendmail(const std::string& recipient, const BoardRequest& request, const BoardConfig& config,
             const PostedArticle& article, bool held = false);

// jot_admin
// The hash the admin save stores for a new board password, made as
// INKLY_PASSWORD_HASH says: yescrypt with a fresh random salt, or with "des"
// traditional crypt with INKLY_SALT.  None when it cannot be made.  Storing
// a new hash retires every admin form opened before, since admin tokens are
// keyed on the stored hash.
std::optional<std::string> password_hash(const std::string& password);
// Whether `password` matches `stored`, checked by the stored hash's own
// method (a DES hash, a yescrypt hash, ...); never for a damaged hash.
bool password_matches(const std::string& password, const std::string& stored);
// On a right password the gate may store a stronger hash of it in db.conf
// and `config`.
// With `changes` the request changes something: a sign-in alone does not
// open it (the page's token or the password must come with it).
int check_password(const BoardRequest& request, BoardConfig& config, bool changes = false);
[[noreturn]] void password_form(const BoardRequest& request);
std::string admin_token(const std::string& db, const std::string& stored_hash, long expiry);
int admin_token_valid(const std::string& db, const std::string& stored_hash,
                      const std::string& token, long now);
// The admin form after the password check; the page ends with the form (no
// running-time line follows it).
void jot_admin(const BoardRequest& request, BoardConfig& config);
// With `reason`, a line above the form says why a save was refused.
void admin_form(const BoardRequest& request, const BoardConfig& config, const std::string& reason = {});
void field(const char* name, const std::string& value, const char* label);
void jot_adminsave(const BoardRequest& request, BoardConfig& config);
// What keeps board settings from being stored, as the admin save refuses
// them: an empty administrator's name or e-mail address, an address that
// fails the e-mail check, a HomeURL or BackURL that fails the URL check.
// The message of the refusal, or null.  `value` gives a setting by its key
// as db.conf holds it (trimmed), none for one not given (which keeps its
// default).  The admin save and the operator's import both check so.
const char* SettingsFault(const std::function<std::optional<std::string>(std::string_view key)>& value);

// jot_gate: guessing limits of the password gate (INKLY_GATE_TRIES wrong
// passwords per address within INKLY_GATE_WINDOW seconds).
// Runs `check` (does the given password or token open the board?) unless the
// client's address is locked out: then the error page, and one log line,
// without checking.  On a board slowed down by many addresses' wrong
// passwords, a password check waits for its turn (in a process of its own)
// or, when another check has the turn, is refused the same way; a network
// that signed in lately is never slowed down.  With `counted` a failed check
// counts as a wrong password; a right one clears the address's count and
// marks its network as signed in.  The board's checks run one at a time
// under the gate's own lock of the board; the board lock is held only to
// write the counts.  Gives the check's result.
bool gate_check(const BoardRequest& request, bool counted, const std::function<bool()>& check);
// The client's network, the unit that the gate, the rate limit and the
// blocklist's address entries count by: the whole address for IPv4 (an
// IPv4-mapped IPv6 address counts as its IPv4 address), the /64 for IPv6 (a
// host is given a /64 of its own, so every address in it is one visitor),
// written "2001:db8:1:2::/64"; for an address that reads as neither, its
// text on one line; empty for none.
std::string ClientNetwork(std::string_view address);
std::string ClientNetwork();  // of the current request (REMOTE_ADDR)
// The current client's network as a keyed hash (the installation's secret):
// the key of the state files that count by address, which so name no
// address.  `purpose` and `db` keep one state's keys from matching
// another's.  Made the same way for every state: one helper, one key rule.
std::string ClientKey(std::string_view purpose, const std::string& db);
// The same for a given address (the operator's command names one).
std::string ClientKey(std::string_view purpose, const std::string& db, std::string_view address);
// Clears the password gate's guessing counts of board `db` (inkly unlock):
// all of them, the board-wide one too, or with `address` those of that
// address's network.  The networks that signed in keep their standing.  The
// number of counts cleared, or -1 when the counts could not be locked or
// written.  `written` is called with each file of the gate's that is there
// after the write, the lock's too (the operator's command gives them the
// board's owner, so that the program run by the web server keeps counting).
long GateUnlock(const std::string& db, const std::optional<std::string>& address,
                const std::function<void(const std::string& path)>& written);
// The client's address (REMOTE_ADDR) as the log lines show it: "-" for none,
// and '?' for every byte that is no letter, digit or one of ".:%-_".
std::string LogAddress();
// One line on standard error (the web server's error log) for a refused
// password: "InklyGuestbook: board=<db> address=<address> refused: <reason>".
void gate_log(const BoardRequest& request, const char* reason);

// The installation's secret key (crypto_auth_KEYBYTES bytes), made on first
// use in data/.admin-secret; ends the run when it cannot be made.  Read once
// for each request: deleting the file signs open forms out in a long-lived
// process.  libsodium is ready for the keyed hashes once it has returned.
const std::string& admin_secret();

// jot_session: the owner's sign-in of a board with SignIn=yes (a cookie
// keyed with the installation's secret and the stored password hash).
bool SessionsOn(const BoardConfig& config);
// Whether the request's cookie holds an unexpired sign-in of this board,
// made for its present password.
bool SessionCookieValid(const BoardRequest& request, const BoardConfig& config);
// Marks the request signed in and sends the cookie with a fresh expiry
// (INKLY_SESSION_LIFETIME from now); nothing on a board without sign-ins.
void SessionRenew(const BoardRequest& request, BoardConfig& config);
// An admin token for the page's forms, which every change of a signed-in
// owner carries.
std::string PageToken(const BoardRequest& request, const BoardConfig& config);
// The "Sign out" button of a signed-in page; nothing otherwise.
void SessionSignOutForm(const BoardRequest& request, const BoardConfig& config);
// mode=signout (by POST): ends the sign-in; the list page follows.
void jot_signout(BoardRequest& request, BoardConfig& config);
// jot_reply: the owner's reply to article Num (a signed-in owner only): the
// form, or with the page's token its save or (with `remove`) its removal.
void jot_reply(BoardRequest& request, BoardConfig& config);

// jot_maillink: the action links of the notice mail (MailLinks=yes).
// The mail's lines of links for article `number` (Approve only when
// `held`), each with a token naming the board, the article, the action and
// an expiry (INKLY_MAIL_LINK_LIFETIME); "" on a board without them.
std::string MailLinkLines(const std::string& script_url, const std::string& db, const BoardConfig& config,
                          int number, bool held);
// mode=mail: a link's GET shows the article and one button; its POST acts,
// and the list page that follows says what was done.  A link altered,
// expired, made for another board or password, or used already gets an
// error page and changes nothing.
void jot_mail(BoardRequest& request, BoardConfig& config);

// jot_delete
// A signed-in owner's deletion without a token shows the article and asks
// to confirm; one with the password or the token deletes, and the next page
// of a signed-in owner says so.
void jot_delete(BoardRequest& request, BoardConfig& config);
// Deletes article `number` (a held one too) under the board lock, the
// removal on the disk before it returns: 1 deleted, 0 no such article, -1 the
// lock or the file system refused.  Takes the board lock: never call it while
// holding that lock.
int DeleteArticle(const std::string& db, int number);

// jot_guard (GuardConfig above).
// The settings tools/new-board writes.
GuardConfig RecommendedGuard();
// The names of the settings, in the order the file and the guard page show them.
const std::vector<std::string>& GuardSettingNames();
// One setting as the file writes it ("on", "off", "3/600", "2", ...).
std::string GetGuardSetting(const GuardConfig& guard, std::string_view name);
// Sets one setting from its text; false (nothing changed) for an unknown name
// or a value that setting cannot take.
bool SetGuardSetting(GuardConfig& guard, std::string_view name, std::string_view value);
// What a setting does and takes, as the guard page explains it ("" for an
// unknown name).
std::string GuardSettingHelp(std::string_view name);
// What keeps `guard` from being saved although each setting is valid (the
// guard page's message), or null.
const char* GuardConfigFault(const GuardConfig& guard);
// The text of a guard.conf holding `guard`.
std::string GuardConfigText(const GuardConfig& guard);
// data/<db>/guard.conf, or none when the board has none.  A file that exists
// but cannot be read gives none with `error` set to its errno (callers treat
// that as a damaged board, never as an unguarded one).
std::optional<GuardConfig> ReadGuardConfig(const std::string& db, int* error = nullptr);
// The board's guard for the current request: none without guard.conf; the
// damaged-board page when it cannot be read.
std::optional<GuardConfig> BoardGuard(const std::string& db);
// Replaces guard.conf under the board lock, atomically: 1, or 0 with the old
// file kept.  Takes the board lock: never call it while holding that lock.
int WriteGuardConfig(const std::string& db, const GuardConfig& guard);
// The posting checks.  GuardScreen runs before the board lock is taken (form
// token, honeypot, link cap, blocklist); GuardCheckLocked under it, with the
// article about to be stored and the highest number issued (duplicates, rate
// limit, a form token used before); GuardNotePost, still under the lock,
// after the article was stored (the rate state, the used token).
// A refused post ends the run with an error page and one line on standard
// error naming the board, the reason and the client address.
// GuardScreen looks at `stored`, the article as the file will hold it and the
// list page show it (in HTML mode with `html_mode`).
void GuardScreen(const BoardRequest& request, const GuardConfig& guard, const ArticleRecord& stored,
                 bool html_mode);
void GuardCheckLocked(const BoardRequest& request, const GuardConfig& guard, const std::string& article,
                      int last, bool html_mode);
void GuardNotePost(const BoardRequest& request, const GuardConfig& guard);
// The hidden fields of the signing form (token, honeypot) for a guarded board.
void GuardFormToken(const BoardRequest& request, const GuardConfig& guard);
void GuardFormHoneypot(const GuardConfig& guard);
// The password gate of the guard and held-articles pages (the same as the
// admin form's); with `changes`, the request must also be a POST.
void GuardAdminGate(const BoardRequest& request, BoardConfig& config, bool changes);
// The hidden fields of their forms: board, mode and an admin token.
void GuardAdminFields(const BoardRequest& request, const BoardConfig& config, const char* mode);
// Where a new article numbered `number` is stored: held/ on a moderated board
// (made when missing), else the board directory.
std::string GuardArticlePath(const std::string& db, const std::optional<GuardConfig>& guard, int number);
// mode=guard: the guard's settings behind the password gate; saved by POST.
void jot_guard(const BoardRequest& request, BoardConfig& config);

// jot_held: articles that wait for approval on a moderated board.  A held
// article keeps the number it was given, in data/<db>/held/<n>.dat.
std::string HeldDir(const std::string& db);
std::string HeldPath(const std::string& db, int number);
// HeldPath, with the folder held/ made when it is missing (a failure to make
// it shows when the file is written).
std::string NewHeldPath(const std::string& db, int number);
// The numbers of the held articles, newest first: those up to lastnum.conf
// (a file above it is a stopped post's leftover, never acknowledged; none
// when the counter holds no number).
std::vector<int> ListHeld(const std::string& db);
// Approving moves held/<n>.dat to <n>.dat (one rename), rejecting removes it;
// both under the board lock (never call them while holding it).  1 done,
// 0 no such held article (a leftover above lastnum.conf is none), -1 the
// file system refused.
int ApproveHeld(const std::string& db, int number);
int RejectHeld(const std::string& db, int number);
// RejectHeld for a caller that holds the board lock.  Each reports done only
// once the change is on the disk (the directories flushed).
int RejectHeldLocked(const std::string& db, int number);
// mode=held: the held articles as the list page shows them, each with approve
// and reject buttons, behind the password gate; the buttons post.
// A signed-in owner also gets check boxes: the chosen articles approved or
// rejected at once, and a line saying what was done.
void jot_held(const BoardRequest& request, BoardConfig& config);
