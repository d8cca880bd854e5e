// The guestbook's records and the functions its handlers share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hcgi.h"

inline constexpr const char* kScriptName = "InklyGuestbook.cgi";
inline constexpr const char* kVersion = "3.2.2";
inline constexpr const char* kDataDir = "data";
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
};

struct BoardConfig {
    std::optional<std::string> Password;
    std::string Message, HomeURL, HomeTarget, BackURL, BackTarget, LinkTarget, ViewMode,
        HTMLMode, AdminName, AdminEmail, MailToAdmin, TableWidth, ArticlesPerPage, WriteName,
        WriteSex, WriteBirth, WriteEmail, WriteHomeURL, WriteHomeTitle, WritePhone,
        WriteAddress, WriteText;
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
};
const std::vector<BoardSetting>& BoardSettings();

// The page of a board whose files are damaged or cannot be read; the board
// name fills the %s.
inline constexpr const char* kDamagedBoard =
    "There is a fatal error in database(%s)<br>You should better call the administrator.";

// Field texts are cut at this many bytes when an article is read.
inline constexpr std::size_t kArticleFieldMax = 254;

struct ArticleRecord {
    int broken = 0;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0;
    std::string remote_addr, remote_host, name, sex, birth, email, hometitle, homeurl, phone,
        address;
    std::string text;
};

// Paths below the board directory: data/<db> and data/<db>/<file>.
std::string BoardDir(const std::string& db);
std::string BoardPath(const std::string& db, const std::string& file);
std::string ArticlePath(const std::string& db, int number);

// Carriage returns and line feeds become blanks: a single-line value can then
// never add a line to a name=value file or a mail.
std::string OneLine(std::string value);

// jot
void program_info();
void GetDB(BoardRequest& request);
void GetConfig(const std::string& path, BoardConfig& config, const BoardRequest& request);
// Serves the current request (hCurrentRequest) and returns its exit status:
// 0, or 1 after an error page.
int jot_run();
// Serves the CGI request of this process: its environment, standard input
// and standard output.  An error page (hError, hExit) ends the process.
int jot_cgi();

// jot_list
int GetArticle(const std::string& path, ArticleRecord& record);
void FreeArticle(ArticleRecord& record);
int FindMode(const std::string& HTMLMode, const std::string& LinkTarget);
// With `nofollow`, the links a visitor wrote carry rel='nofollow ugc'.
void PrintArticle0(const BoardRequest& request, const ArticleRecord& record, int number, int mode,
                   const std::string& target, int width, bool nofollow = false);
void jot_list(const BoardRequest& request, const BoardConfig& config);

// jot_write
void jot_write(const BoardRequest& request, const BoardConfig& config);
void write_form0(const BoardRequest& request, const BoardConfig& config);
void jot_savewrite(BoardRequest& request, const BoardConfig& config);
// The header lines of the notice mail that the head template (`head`, none
// when it is missing) supplies, ending with the empty line that ends the
// header block.  With a character set, the mail declares it.
std::string MailHead(std::optional<std::string> head);
// With `held`, the notice says that the article waits for approval.
int sendmail(const std::string& recipient, const BoardRequest& request, const BoardConfig& config,
             bool held = false);

// jot_admin
// The hash the admin save stores for a new board password, made as the
// installation is set to (today traditional crypt with INKLY_SALT); none
// when it cannot be made.  Storing a new hash retires every admin form
// opened before, since admin tokens are keyed on the stored hash.
std::optional<std::string> password_hash(const std::string& password);
int check_password(const BoardRequest& request, const BoardConfig& config);
[[noreturn]] void password_form(const BoardRequest& request);
std::string admin_token(const std::string& db, const std::string& stored_hash, long expiry);
int admin_token_valid(const std::string& db, const std::string& stored_hash,
                      const std::string& token, long now);
[[noreturn]] void jot_admin(const BoardRequest& request, const BoardConfig& config);
void admin_form(const BoardRequest& request, const BoardConfig& config);
void field(const char* name, const std::string& value, const char* label);
void jot_adminsave(const BoardRequest& request, const BoardConfig& config);

// The installation's secret key (crypto_auth_KEYBYTES bytes), made on first
// use in data/.admin-secret; ends the run when it cannot be made.
const std::string& admin_secret();

// jot_delete
void jot_delete(const BoardRequest& request, const BoardConfig& config);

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
// The settings tools/new-board writes.
GuardConfig RecommendedGuard();
// The names of the settings, in the order the file and the guard page show them.
const std::vector<std::string>& GuardSettingNames();
// One setting as the file writes it ("on", "off", "3/600", "2", ...).
std::string GetGuardSetting(const GuardConfig& guard, std::string_view name);
// Sets one setting from its text; false (nothing changed) for an unknown name
// or a value that setting cannot take.
bool SetGuardSetting(GuardConfig& guard, std::string_view name, std::string_view value);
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
// limit); GuardNotePost, still under the lock, after the article was stored.
// A refused post ends the run with an error page and one line on standard
// error naming the board, the reason and the client address.
void GuardScreen(const BoardRequest& request, const GuardConfig& guard);
void GuardCheckLocked(const BoardRequest& request, const GuardConfig& guard, const std::string& article,
                      int last);
void GuardNotePost(const BoardRequest& request, const GuardConfig& guard);
// The hidden fields of the signing form (token, honeypot) for a guarded board.
void GuardFormToken(const BoardRequest& request, const GuardConfig& guard);
void GuardFormHoneypot(const GuardConfig& guard);
// The password gate of the guard and held-articles pages (the same as the
// admin form's); with `changes`, the request must also be a POST.
void GuardAdminGate(const BoardRequest& request, const BoardConfig& config, bool changes);
// The hidden fields of their forms: board, mode and an admin token.
void GuardAdminFields(const BoardRequest& request, const BoardConfig& config, const char* mode);
// Where a new article numbered `number` is stored: held/ on a moderated board
// (made when missing), else the board directory.
std::string GuardArticlePath(const std::string& db, const std::optional<GuardConfig>& guard, int number);
// mode=guard: the guard's settings behind the password gate; saved by POST.
void jot_guard(const BoardRequest& request, const BoardConfig& config);

// jot_held: articles that wait for approval on a moderated board.  A held
// article keeps the number it was given, in data/<db>/held/<n>.dat.
std::string HeldPath(const std::string& db, int number);
// The numbers of the held articles, newest first.
std::vector<int> ListHeld(const std::string& db);
// Approving moves held/<n>.dat to <n>.dat (one rename), rejecting removes it;
// both under the board lock (never call them while holding it).  1 done,
// 0 no such held article, -1 the file system refused.
int ApproveHeld(const std::string& db, int number);
int RejectHeld(const std::string& db, int number);
// mode=held: the held articles as the list page shows them, each with approve
// and reject buttons, behind the password gate; the buttons post.
void jot_held(const BoardRequest& request, const BoardConfig& config);
