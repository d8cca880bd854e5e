// The CGI toolkit: request decoding, page output and the error page, counter
// and name=value files, the text filter, address checks, the clock and
// cookies, and (last) the functions no page calls.  Everything about the request being served lives in
// one request record (hRequest); the functions below work on the current one.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <concepts>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One name/value pair.  Lists of pairs (request parameters, cookies,
// name=value files) are vectors in their textual order; lookups return the
// first pair of a name.
struct PairNode {
    std::string name;
    std::string value;
};
using PairList = std::vector<PairNode>;

// ---------------------------------------------------------------------------
// Installation settings.  Compiled-in defaults, overridable by the web
// server's configuration through environment variables that it sets for the
// program.  Request headers reach a CGI program only as HTTP_* variables, so
// no setting is ever read from such a name and a visitor can set none.  A
// FastCGI process takes them from its own environment only, never from a
// request's variables (anyone who reaches its socket chooses those).
struct InstallSettings {
    long max_body;           // INKLY_MAX_BODY: largest request body accepted
    std::string sendmail;    // INKLY_SENDMAIL: the mail submission program
    std::string salt;        // INKLY_SALT: salt of the password hash
    long token_lifetime;     // INKLY_TOKEN_LIFETIME: seconds an admin token lives
    // INKLY_CHARSET: the character set pages are declared in and the fixed
    // texts are written in; empty: none is declared (the installation's own
    // templates declare it).  Unlike the others, an empty value is a value.
    std::string charset;
    long max_params;         // INKLY_MAX_PARAMS: most parameters in one request
    long max_text;           // INKLY_MAX_TEXT: longest comment, in bytes
    long max_lines;          // INKLY_MAX_LINES: most lines in a comment
    long body_timeout;       // INKLY_BODY_TIMEOUT: seconds the body may take to arrive
    std::string site_url;    // INKLY_SITE_URL: the guestbook's address for the mail, or empty
    std::string mail_from;   // INKLY_MAIL_FROM: the notice mail's sender, or empty (the owner)
    std::string frame_ancestors;  // INKLY_FRAME_ANCESTORS: other origins that may frame pages
    // INKLY_PASSWORD_HASH: "des" makes new password hashes with traditional
    // crypt and `salt`; any other value, yescrypt with a salt of its own.
    bool des_hash;
    long gate_tries;         // INKLY_GATE_TRIES: wrong passwords an address may try
    long gate_window;        // INKLY_GATE_WINDOW: seconds over which they are counted
    long lock_wait;          // INKLY_LOCK_WAIT: seconds a change waits for a lock
    std::string language;    // INKLY_LANGUAGE: the fixed texts' language of a board naming none
    long session_lifetime;   // INKLY_SESSION_LIFETIME: seconds a sign-in lasts after its last use
    long mail_link_lifetime;  // INKLY_MAIL_LINK_LIFETIME: seconds a notice mail's action links stay valid
};
// The installation settings, one row each: the one table from which the
// settings are read (hSettings), their defaults come (the build's, from
// cmake/Settings.cmake) and the README's table is checked.  Each row names
// its field by member pointer, so no two fields can be swapped.
struct InstallSetting {
    const char* variable;  // the environment variable, INKLY_...
    enum Kind {
        Text,     // the value; empty: the default
        Number,   // a decimal number; empty or anything else: the default
        Charset,  // a character set name; an empty value is a value
        Flag,     // true when the value (or default) is `flag_value`
    } kind;
    const char* fallback;  // the build's default, as text
    std::string InstallSettings::*text = nullptr;
    long InstallSettings::*number = nullptr;
    bool InstallSettings::*flag = nullptr;
    const char* flag_value = nullptr;
    long minimum = 0;  // Number: a value below it gives the default (0: none)
};
const std::vector<InstallSetting>& hInstallSettingsTable();
// The settings of the current request: read once per request from the
// process environment (a CGI run's is its request's; a FastCGI process's is
// the one it was started with).
const InstallSettings& hSettings();

// ---------------------------------------------------------------------------
// Writes `bytes` to standard output and flushes it.
void hStdoutSink(std::string_view bytes);
// Reads up to `size` bytes of the current request's body from standard
// input, waiting for them until the record's body_deadline at most: the
// count, 0 at the end, -1 on an error; the error page (408) when the deadline
// passed first.
long hStdinBody(char* buffer, std::size_t size);
// Ends a request by ending the process with `status`, after handing the page
// on (hFlush).
[[noreturn]] void hEndProcess(int status);
// Ends a request by throwing hExitCalled{status}, for a driver to catch.
[[noreturn]] void hThrowExit(int status);

// `msgid` with each "%s", in order, replaced by the next value.
std::string hEnglishText(const char* msgid, std::initializer_list<std::string_view> values);

// The request record.  A driver makes one per request, makes it current with
// hRequestScope and serves it; nothing of a request outlives its record.
// Outside any scope the toolkit works on a default record that reads the
// process environment and standard input, writes to stdout and ends the
// process when the request ends (as a CGI program, the tools and the unit
// tests use it).
struct hRequest {
    // The CGI variables as "NAME=value" strings ending in a null pointer; null
    // for the process environment.
    char** envp = nullptr;
    // Reads up to `size` bytes of the body into `buffer`: the count, 0 at the
    // end, -1 on an error.  By default standard input (hStdinBody).
    std::function<long(char* buffer, std::size_t size)> read_body = hStdinBody;
    // When the body must have arrived: INKLY_BODY_TIMEOUT after its reading
    // started.
    std::chrono::steady_clock::time_point body_deadline{};
    // Receives the header block and the page when the request ends (hFlush):
    // by default standard output (hStdoutSink), as a CGI run outside a
    // driver, the tools and the unit tests use it.
    std::function<void(std::string_view bytes)> sink = hStdoutSink;
    // Ends the request with an exit status (hExit, and so every error page);
    // it never returns.  By default hEndProcess, as a CGI run outside a
    // driver, the tools and the unit tests use it; inside a driver's frame
    // (hDriverFrame) hThrowExit, which the driver catches.
    std::function<void(int status)> end = hEndProcess;
    // The page is a value until the request ends: its bytes are kept here,
    // and an error page (hErrorPage) replaces them, whatever depth it is
    // raised from.  The header block is made last, from the fields below.
    std::string out;
    std::string content_type;     // the page's type (hContentType); empty: no header block
    std::string extra_headers;    // lines of hAddHeader, each ending in a line feed
    int status = 200;             // the HTTP status the header block names
    std::size_t kept = 0;         // bytes of `out` that an error page keeps (hKeepPreamble)
    bool header_written = false;  // the header block is out
    // The toolkit's own texts (its refusals) in the request's language: the
    // text with each "%s" filled by the next value.  By default the English
    // text itself (hEnglishText); a driver with catalogs names its own.
    std::string (*texts)(const char* msgid, std::initializer_list<std::string_view> values) = hEnglishText;
    // Draws an error page's body in place of the toolkit's own (a driver's
    // templates): the status and the message, which is markup.
    std::function<void(int status, std::string_view message)> error_page;
    bool drawing_error = false;   // an error page is being drawn
    PairList params;              // the parameters, query string first
    bool body_read = false;       // the body was read (it is read only once)
    PairList cookies;
    std::optional<InstallSettings> settings;
    std::clock_t started = std::clock();  // processor time at the start
    std::tm local_time{};         // hGetTime's result
    bool no_store = false;        // the header block forbids caching the page
    // The installation's secret key once this request has read it: read once
    // a request, never kept for the next one.
    std::optional<std::string> secret;
};
hRequest& hCurrentRequest();
// One of the toolkit's own texts as the current request speaks it (its
// record's `texts`).
inline std::string hText(const char* msgid, std::initializer_list<std::string_view> values = {}) {
    return hCurrentRequest().texts(msgid, values);
}
// Makes `request` current while it lives; the previous one afterwards.
class hRequestScope {
public:
    explicit hRequestScope(hRequest& request);
    ~hRequestScope();
    hRequestScope(const hRequestScope&) = delete;
    hRequestScope& operator=(const hRequestScope&) = delete;

private:
    hRequest* previous_;
};
// Marks the stretch in which a driver catches hExitCalled: while it lives,
// the current record ends its request by throwing (hThrowExit) instead of
// the way it had, which comes back afterwards.
class hDriverFrame {
public:
    hDriverFrame();
    ~hDriverFrame();
    hDriverFrame(const hDriverFrame&) = delete;
    hDriverFrame& operator=(const hDriverFrame&) = delete;

private:
    hRequest& request_;
    std::function<void(int status)> previous_;
};
// A CGI variable of the current request, or none when it is not set.
std::optional<std::string_view> hEnv(std::string_view name);
// Ends the page: hands the header block (with its Status line) and the page
// to the sink, or to stdout.  A later call hands on only bytes written since.
void hFlush();
// What the page holds so far starts every page of this request, an error
// page included (the program's banner comment).
void hKeepPreamble();
// The page becomes a document of another type (a feed, say): what it held,
// the banner included, is dropped, and the header block names `type`.
void hReplacePage(std::string type);
// One more line "Name: value" in the header block; a line break in the
// value becomes a blank, so that no value adds a line.
void hAddHeader(std::string_view name, std::string_view value);
// The HTTP status of the current page, and the reason phrase of a status.
void hSetStatus(int status);
const char* hStatusReason(int status);

// ---------------------------------------------------------------------------
// Request parameters and string helpers.
int hParse();
std::optional<std::string> hValue(std::string_view name);
int hiValue(std::string_view name);
// Replaces the value of the first parameter called `name`; 0 when absent.
int hSetValue(std::string_view name, std::string value);
void hFree();
const PairList& hParams();

std::string& hRemoveSpace(std::string& text);
int hStr09AZaz(std::string_view text);
// Leading-integer conversion: optional blanks and sign, then digits.
long hAtoi(std::string_view text);

// ---------------------------------------------------------------------------
// Output, small files and the error page.
// The type the header block names (the first call's; the block itself is
// made when the page ends).
void hContentType(const char* type);
// The HTTP statuses of error pages.
enum hHttpStatus {
    hBadRequest = 400,        // a refused value
    hForbidden = 403,         // a wrong password, an invalid token
    hNotFound = 404,          // no such board (or article)
    hMethodNotAllowed = 405,  // a change not sent by POST
    hRequestTimeout = 408,    // the body did not arrive
    hTooLarge = 413,          // the request is too large
    hTooMany = 429,           // too many passwords or posts
    hInternalError = 500,     // the request could not be finished
    hUnavailable = 503,       // a lock, the disk or a file failed
};
// ---------------------------------------------------------------------------
// Writing the page, escaped by default.  A format is the program's own
// markup; each conversion in it (%s, %d, %ld; %% is a percent sign) takes the
// next argument, written for its context:
//   - a text (std::string, std::string_view, const char*): HTML-escaped
//     (hEscapeAppend), safe as element text and as a quoted attribute value;
//   - hUrl(text): percent-encoded, for a value inside a URL (a query
//     parameter), and so safe in an attribute too;
//   - hRaw(markup): as it is, for markup the program made itself;
//   - an integer: its decimal digits.
struct hRawText {
    std::string_view markup;
};
struct hUrlText {
    std::string_view value;
};
inline hRawText hRaw(std::string_view markup) { return {markup}; }
inline hUrlText hUrl(std::string_view value) { return {value}; }
struct hPiece {
    enum Kind { Text, Raw, Url, Number } kind;
    std::string_view text;
    long long number = 0;
};
namespace hcgi_piece {
inline hPiece of(const hRawText& r) { return {hPiece::Raw, r.markup}; }
inline hPiece of(const hUrlText& u) { return {hPiece::Url, u.value}; }
inline hPiece of(const std::string& t) { return {hPiece::Text, t}; }
inline hPiece of(std::string_view t) { return {hPiece::Text, t}; }
inline hPiece of(const char* t) { return {hPiece::Text, t ? std::string_view(t) : std::string_view("(null)")}; }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
hPiece of(T n) {
    return {hPiece::Number, {}, static_cast<long long>(n)};
}
}  // namespace hcgi_piece
// Appends `format` with the pieces to `out`, each for its context.
void hFormatAppend(std::string& out, std::string_view format, std::initializer_list<hPiece> pieces);
// `format` with its arguments, as hWrite would write them.
template <class... Args>
std::string hFormat(std::string_view format, const Args&... args) {
    std::string out;
    hFormatAppend(out, format, {hcgi_piece::of(args)...});
    return out;
}

// The error page of `message` (markup) with `status`: what hError makes.
[[noreturn]] void hErrorPage(int status, std::string_view message);
// The error page, which finishes the request (see hExit) with status 1.
// Whatever the page held is discarded (but the preamble, hKeepPreamble) and
// the error page is made in its place with the HTTP status `status`
// (hBadRequest when not given).  The format and its arguments are those of
// hWrite: the system's own text, which may carry markup, and values escaped
// for their context, so that a visitor's text is shown as text.
template <class... Args>
[[noreturn]] void hError(int status, std::string_view format, const Args&... args) {
    hErrorPage(status, hFormat(format, args...));
}
template <class... Args>
[[noreturn]] void hError(const char* format, const Args&... args) {
    hErrorPage(hBadRequest, hFormat(format, args...));
}
// The toolkit's own error page body of `message` (markup).
void hDefaultErrorBody(std::string_view message);
// Finishes the current request with `status` the way its record ends one
// (hRequest::end): inside a driver (hDriverFrame) by throwing hExitCalled,
// which the driver catches; by default by flushing the page and ending the
// process.  hResetRequest() forgets the default record's request, so that
// the next one starts afresh.
[[noreturn]] void hExit(int status);
struct hExitCalled {
    int status;
};
void hResetRequest();
void hWritePieces(std::string_view format, std::initializer_list<hPiece> pieces);
// `format` with its arguments, each written for its context (see hRaw).
template <class... Args>
void hWrite(std::string_view format, const Args&... args) {
    hWritePieces(format, {hcgi_piece::of(args)...});
}
// The one raw writer: markup the program made itself, as it is.
void hWriteRaw(std::string_view bytes);
// The pieces one after another, as one piece.
void hWriteRaw(std::initializer_list<std::string_view> pieces);
// A text, or an attribute value in quotes, HTML-escaped (hEscapeAppend).
void hWriteText(std::string_view text);
void hWriteAttr(std::string_view value);
// A value inside a URL, percent-encoded (hUrlEncodeAppend).
void hWriteURL(std::string_view value);
// Files below the installation.  A relative path names a file below the
// working directory (the installation, which a web server's user may write
// into): its first name (data, message) is the installation's own and may
// be a symbolic link the operator made; every name below it is opened with
// openat from the folder before, folders O_DIRECTORY, and none of them is
// followed when it is a symbolic link (O_NOFOLLOW): -1 with errno ELOOP
// then.  So a link planted in a board never leads the program, or the
// operator's command run as root, to a file elsewhere.  An absolute path is
// the caller's own and is opened as given.  Every function below that takes
// a path opens it so.  The descriptor (O_CLOEXEC), or -1 with errno set.
int hOpen(const std::string& path, int flags, int mode = 0);
// The folder holding `path`, opened as hOpen opens it (O_RDONLY |
// O_DIRECTORY), with the path's last name in `name`; -1 with errno set.
int hOpenFolderOf(const std::string& path, std::string& name);
// unlink(2), rename(2) and mkdir(2) of a path, in the folder hOpenFolderOf
// opens: 0, or -1 with errno set.
int hUnlink(const std::string& path);
int hRename(const std::string& from, const std::string& to);
int hMakeFolder(const std::string& path, int mode);
// lstat(2) of a path in that folder (a symbolic link is told as one).
int hStat(const std::string& path, struct stat& st);
// Whether the program may read the file at `path` (not a symbolic link).
int hCheckFile(const std::string& path);
// Whether a failed open or stat (its errno) means only that the file is not
// there (no such name, or a part of the path that is no directory).
bool hFileMissing(int error);
int hSendFile(const std::string& path);
// The number in a counter file (its leading integer, negative ones too); 0
// when the file does not exist, -1 when it exists but holds no number or
// cannot be read (a damaged counter: numbering must never restart over
// existing articles).
int hReadCounter(const std::string& path);
// Writes `number` as "%d\n": by default replacing the file whole
// (hWriteFileAtomic, same flags); with hInPlace over the start of the file,
// which is cut after the new text only when it was longer (a growing count
// never shortens it, and a write that stops halfway leaves a leading
// number), then flushed unless hNoSync.  The caller holds the lock of the
// file's directory.
int hSaveCounter(const std::string& path, int number, int flags = 0);
// Advances the access counter at `path` in place under the counter's lock of
// its directory (hLockCounter) and returns the new count; a counter holding no number starts
// afresh.  0 when the file cannot be made, read or written.  When the lock
// cannot be taken, nothing is written: the count as it stands is returned
// and a line goes to standard error.
int hUpdateCounter(const std::string& path);

// The one HTML escaping function: & < > " ' become entities.
void hEscapeAppend(std::string& out, std::string_view text);
std::string hEscape(std::string_view text);
// The one URL escaping function: every byte but the letters, digits and
// "-._~" becomes %XX (upper-case hex).
void hUrlEncodeAppend(std::string& out, std::string_view value);

// A call interrupted by a signal (EINTR) is made again at most this many
// times in a row; then it fails as it is.  Every retry loop of the program
// has this bound, so that no failure that repeats makes a run spin.
inline constexpr int hMaxRetries = 8;
// Writes all of `bytes` to `fd`: a short write goes on with the rest, an
// interrupted one is made again (hMaxRetries times in a row at most).  false
// with errno set (ENOSPC for a write that wrote nothing).
bool hWriteAll(int fd, std::string_view bytes);

// Locked and atomic file updates.  A lock is an exclusive open-file-description
// lock (F_OFD_SETLKW) on one byte of a regular file opened read-write and
// never replaced: a directory's lock file ".lock" (a board's), or a lock file
// of its own (the gate's).  Such a lock holds across the machines of a shared
// file system (NFSv4, NFSv3 with its lock service, cluster file systems).
// Files are replaced by writing the new content to a file of its own and
// renaming it over the old one, so a reader sees the old or the new file and
// never a part of one.
struct hLock {
    int fd = -1;      // the lock file
    int dir_fd = -1;  // the locked directory (hLockPath), for hSyncLocked
    hLock() = default;
    explicit hLock(int f, int d = -1) : fd(f), dir_fd(d) {}
    hLock(const hLock&) = delete;
    hLock& operator=(const hLock&) = delete;
    hLock(hLock&& o) noexcept : fd(o.fd), dir_fd(o.dir_fd) { o.fd = o.dir_fd = -1; }
    ~hLock();
    bool held() const { return fd >= 0; }
};
// The lock of the directory `dir` (a board's), taken by every change to its
// files: on its file "<dir>/.lock", made when missing (mode 0644, given the
// directory's owner when made by root) and never removed.  Waited for at most
// INKLY_LOCK_WAIT seconds; not held (errno set: ETIMEDOUT after the wait) when
// the file cannot be opened or made, the file system refuses the lock, the
// wait ends, or the call is interrupted again and again.  A writer that does
// not hold its lock writes nothing.
hLock hLockPath(const std::string& dir);
// The access counter's lock of the directory `dir`: a byte of its own in the
// same file, so that a view advancing the counter never waits for a change of
// the board (a post's flushes, a save, an import).  As hLockPath otherwise.
hLock hLockCounter(const std::string& dir);
// The lock file `path` itself, made with `mode` when missing; as hLockPath
// otherwise.
hLock hLockFile(const std::string& path, int mode);
// Flushes the locked directory: the names made, replaced or removed in it
// reach the disk.  1 on success.
int hSyncLocked(const hLock& lock);
// Flushes the directory `dir` in the same way: for one below the locked
// directory (a board's folder of held articles).  1 on success.
int hSyncDir(const std::string& dir);
// 1 after `content` replaced the file at `path` whole and the change reached
// the disk (the data before the new name points at it, the directory after);
// 0 with the old file left as it was.  The new content is written to an
// unnamed file (O_TMPFILE) and named "<file>.new" only for the rename, so the
// caller must hold the lock of the file's directory; a run ended between the
// two leaves that name, which the next replacement removes.  hNoSync skips
// the flushes (for a file whose loss after a power failure costs nothing but
// a little accuracy).  With hKeepExisting an existing file is kept (and 0
// returned), so the first of two simultaneous writers wins; no lock needed.
enum hWriteFlags { hKeepExisting = 1, hNoSync = 2, hInPlace = 4 };
int hWriteFileAtomic(const std::string& path, std::string_view content, int mode = 0644, int flags = 0);
// Removes "<file>.new" of `path`, which a replacement ended between naming
// and rename leaves; for a caller holding the lock of the file's directory,
// so that no replacement is under way.  1 when there was one.
int hRemoveLeftStep(const std::string& path);
// Creates `path` exclusively (0 with errno EEXIST when the name exists,
// which is left as it was), writes `content` and flushes it; on a later
// failure the file is removed again.  Only for a file that no
// reader takes for data until a later write points at it (an article above
// the board's last number), so it needs no rename.  The caller flushes the
// directory (hSyncLocked) before that later write.  1 on success.
int hWriteFileFresh(const std::string& path, std::string_view content, int mode = 0644);
// The whole file, or none when it cannot be opened or read through; then
// `error`, when given, receives the errno (ENOENT or ENOTDIR: missing).
std::optional<std::string> hReadFile(const std::string& path, int* error = nullptr);
// Whether hReadFile and hfRead keep the files they read in the process (a
// FastCGI process does; a CGI run keeps nothing).  A kept file costs one
// lstat while its version (inode, size, modification and change times) is
// the one read; any change, by any process, makes the next read read it.
// Only files last changed two seconds or more before the read are kept.
void hKeepFiles(bool keep);
// How many files the process keeps now (files not read again are let go).
std::size_t hKeptFileCount();

// ---------------------------------------------------------------------------
// Name=value files.
// The reader takes a file in chunks: a chunk ends after a line feed or after
// hfChunk bytes, and each chunk is one pair (name before the first '=',
// value after it, both trimmed).
inline constexpr std::size_t hfChunk = 1000;
// The first chunk of `text` as a pair: false when `text` is empty; else
// `name` and `value` are set (views into the text) and the chunk is removed
// from the front of `text`.
bool hfNext(std::string_view& text, std::string_view& name, std::string_view& value);
// Calls `pair` for each chunk of `text`, in order; the views point into it.
void hfEach(std::string_view text, const std::function<void(std::string_view name, std::string_view value)>& pair);
// Calls `pair` for each chunk of the file at `path`, in order, reading it in
// pieces (the views live until the call returns): 1 when the whole file was
// read, 0 when it cannot be opened or read through (then `error`, when given,
// receives the errno; the chunks before a read error were passed on).
int hfRead(const std::string& path, const std::function<void(std::string_view name, std::string_view value)>& pair,
           int* error = nullptr);
// The pairs of a name=value file; empty when the file is missing or empty.
// `error`, when given, receives the errno of a file that cannot be read.
PairList hfParse(const std::string& path, int* error = nullptr);
// The line "name=value\n" that the reader reads back as this one pair and no
// other: line breaks in the value become blanks, and a value too long for
// one chunk is cut (at a UTF-8 character boundary) so that the line fits.
std::string hfLine(std::string_view name, std::string_view value);
// The length of the longest prefix of `text` of at most `max` bytes that does
// not end inside a UTF-8 character (bytes that are no UTF-8 sequence are cut
// anywhere).
std::size_t hUTF8Prefix(std::string_view text, std::size_t max);
std::optional<std::string> hfValue(const PairList& list, std::string_view name);

// ---------------------------------------------------------------------------
// Text filter.
// With `nofollow`, the links the filter makes carry rel='nofollow ugc'.
void hPuts(int mode, std::string_view text, bool nofollow = false);

// ---------------------------------------------------------------------------
// Address checks.
int hCheckEmail(std::optional<std::string_view> text);
int hCheckURL(std::optional<std::string_view> text);

// ---------------------------------------------------------------------------
// The clock: the local time of the current request, its year in full
// (tm_year 2027) and its month from 1 (tm_mon 1 to 12); the result lives in
// the request record.
std::tm* hGetTime();

// ---------------------------------------------------------------------------
// Cookies.
int hcParse();
std::optional<std::string> hcValue(std::string_view name);

// ---------------------------------------------------------------------------
// The toolkit's interface that no page of the program calls, kept with its
// tests in toolkit/extras.cpp (the static link leaves it out of the
// program): the debugging dumps, freeing lists that free themselves, the
// cookie date, URL encoding and hSetCookie, hPrintf and the environment
// snapshot.
void hPrint();
void hcPrint();
void hfPrint(const PairList& list);
void hcFree();
void hfFree(PairList& list);
void hSetCookie(std::string_view name, std::string_view value, std::optional<std::string_view> days,
                std::optional<std::string_view> domain, std::optional<std::string_view> path,
                int secure);
std::optional<std::string> hURLencode(std::optional<std::string_view> text);
std::time_t hGetGMTTime(std::string& buffer, long offset);
std::string hFormatGMT(std::time_t when);
// The text filter's output of a printf format (at most 1000 bytes).
int hPrintf(int mode, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The server's CGI variables (none where unset) and the local time
// (hGetTime's fields) at one moment.
struct ServerSnapshot {
    std::optional<std::string_view> SERVER_SOFTWARE, SERVER_NAME, GATEWAY_INTERFACE,
        SERVER_PROTOCOL, SERVER_PORT, REQUEST_METHOD, HTTP_ACCEPT, PATH_INFO,
        PATH_TRANSLATED, SCRIPT_NAME, QUERY_STRING, REMOTE_HOST, REMOTE_ADDR,
        REMOTE_USER, AUTH_TYPE, CONTENT_TYPE, CONTENT_LENGTH;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
};
void hCgienv(ServerSnapshot& snapshot);
