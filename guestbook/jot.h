// The guestbook's records and the functions its handlers share.
#pragma once

#include <optional>
#include <string>

#include "hcgi.h"

inline constexpr const char* kScriptName = "InklyGuestbook.cgi";
inline constexpr const char* kVersion = "3.2.2";
inline constexpr const char* kDataDir = "data";
// A board name is refused when a path built from it could pass 256 bytes:
// "data/" + name + "/" + the longest file name ("2147483647.dat") + NUL.
inline constexpr std::size_t kMaxBoardName = 256 - 5 - 1 - 14 - 1;
// The Korean font name Gulim and the white circle, in EUC-KR.
inline constexpr const char* kFontK = "\xB1\xBC\xB8\xB2";
inline constexpr const char* kCircleK2 = "\xA1\xDB";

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
// and standard output.
int jot_cgi();

// jot_list
int GetArticle(const std::string& path, ArticleRecord& record);
void FreeArticle(ArticleRecord& record);
int FindMode(const std::string& HTMLMode, const std::string& LinkTarget);
void PrintArticle0(const BoardRequest& request, const ArticleRecord& record, int number, int mode,
                   const std::string& target, int width);
void jot_list(const BoardRequest& request, const BoardConfig& config);

// jot_write
void jot_write(const BoardRequest& request, const BoardConfig& config);
void write_form0(const BoardRequest& request, const BoardConfig& config);
void jot_savewrite(BoardRequest& request, const BoardConfig& config);
int sendmail(const std::string& recipient, const BoardRequest& request, const BoardConfig& config);

// jot_admin
// The hash the admin save stores for a new board password; none when the
// password cannot be hashed.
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

// jot_delete
void jot_delete(const BoardRequest& request, const BoardConfig& config);
