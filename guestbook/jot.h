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
inline constexpr const char* kPostOnly = N_("This request must be sent from the form.");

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

// The request's board (its name checked, the board there), mode, number and
// password; the error page for a name that is none or a board that is not.
void GetDB(BoardRequest& request);
// Reads db.conf at `path` into `config` (every setting, with its default when
// missing) and takes the board's language for the rest of the request; the
// damaged-board page for a file that exists but cannot be read.
void GetConfig(const std::string& path, BoardConfig& config, const BoardRequest& request);
