// Guessing limits of the password gate.
//
// Wrong passwords are counted per board in data/.gate/<db>, a name=value
// file.  A board's tries are read, checked and counted one at a time under
// the gate's own lock of the board (data/.gate/<db>.lock), which is held
// across the password check; the board lock, which the list page and posts
// wait for, is taken only for the moment the file is written.  The file lives
// outside the board directory, whose files stay as the pages leave them (no
// board can be named ".gate").  It holds one line per client network that
// tried lately ("<keyed hash>=<count> <window start>"), one for the whole
// board ("board=<count> <window start> <checks slowed until>"), and one per
// network that signed in lately ("+<keyed hash>=<when>").  Networks are kept
// as hashes keyed with the installation's secret, never in the clear.
//
// The board-wide slowdown bounds what many addresses together may guess: one
// password per kSlowInterval seconds.  A check that comes too soon waits for
// its turn (at most one waits at a time, as it may wait a whole interval);
// only one that finds the turn taken is refused.  It never applies to a
// network that signed in to the board in the last kKnownDays days: the
// owner's usual addresses keep their own budget, which no one else's guesses
// spend, so no flood from elsewhere locks the owner out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "jot.h"
#include "jot_token.h"
#include "jot_gate.h"

namespace {

// Address lines kept at most: the file stays small however many addresses
// try; the board-wide count still sees all of them.
constexpr std::size_t kMaxAddresses = 256;
// Past this many times the per-address limit within the window, the board
// checks one password per kSlowInterval seconds, whoever sends it (but the
// networks that signed in lately).
constexpr long kBoardFactor = 20;
constexpr long kSlowInterval = 10;
// Networks that signed in, kept this long and at most this many (the newest).
constexpr long kKnownDays = 30;
constexpr std::size_t kMaxKnown = 32;
constexpr const char* kBoardKey = "board";
constexpr char kKnownMark = '+';

struct Record {
    std::string key;
    long count = 0;
    long start = 0;  // a signed-in network: when it signed in
    long last = 0;   // the board line only: the slowed checks' next turn
};

struct GateState {
    Record board{kBoardKey};
    std::vector<Record> addresses;
    std::vector<Record> known;  // keys without the mark
};

std::string gate_dir() { return std::string(kDataDir) + "/.gate"; }
std::string gate_path(const std::string& db) { return gate_dir() + "/" + db; }

long next_number(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
    long n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && n < 1000000000000L)
        n = n * 10 + (text[at++] - '0');
    return n;
}

// The state as stored, without what the window has let go.  A missing or
// unreadable file reads as no tries: the gate never keeps the administrator
// out because its own file is damaged.
GateState read_state(const std::string& db, long now, long window) {
    GateState state;
    for (const PairNode& pair : hfParse(gate_path(db))) {
        std::size_t at = 0;
        Record r{pair.name};
        r.count = next_number(pair.value, at);
        r.start = next_number(pair.value, at);
        r.last = next_number(pair.value, at);
        if (r.key.size() > 1 && r.key[0] == kKnownMark) {
            // (a count of its own: the time it signed in)
            r.start = r.count;
            r.count = 0;
            r.key.erase(0, 1);
            if (now - r.start < kKnownDays * 86400 && r.start <= now && state.known.size() < kMaxKnown)
                state.known.push_back(r);
            continue;
        }
        if (r.count <= 0 || now - r.start >= window || r.start > now) continue;
        if (r.key == kBoardKey) state.board = r;
        else if (state.addresses.size() < kMaxAddresses) state.addresses.push_back(r);
    }
    return state;
}

// Writes the state back, or removes the file when nothing is left to count;
// false when that failed.
bool write_state(const std::string& db, GateState& state) {
    if (state.board.count <= 0 && state.addresses.empty() && state.known.empty())
        return hUnlink(gate_path(db)) == 0 || errno == ENOENT;
    // The newest windows stay when there are too many.
    auto newest_first = [](const Record& a, const Record& b) { return a.start > b.start; };
    std::stable_sort(state.addresses.begin(), state.addresses.end(), newest_first);
    if (state.addresses.size() > kMaxAddresses) state.addresses.resize(kMaxAddresses);
    std::stable_sort(state.known.begin(), state.known.end(), newest_first);
    if (state.known.size() > kMaxKnown) state.known.resize(kMaxKnown);
    std::string text;
    auto line = [&text](const Record& r, bool last) {
        text.append(r.key).append("=").append(std::to_string(r.count));
        text.append(" ").append(std::to_string(r.start));
        if (last) text.append(" ").append(std::to_string(r.last));
        text.append("\n");
    };
    if (state.board.count > 0) line(state.board, true);
    for (const Record& r : state.addresses) line(r, false);
    for (const Record& r : state.known)
        text.append(1, kKnownMark).append(r.key).append("=").append(std::to_string(r.start)).append("\n");
    if (hMakeFolder(gate_dir(), 0700) != 0 && errno != EEXIST) return false;
    // Losing the counts to a power failure costs only a few extra tries.
    return hWriteFileAtomic(gate_path(db), text, 0600, hNoSync) == 1;
}

Record* record_of(std::vector<Record>& records, const std::string& key) {
    for (Record& r : records)
        if (r.key == key) return &r;
    return nullptr;
}

// The lock of a board's counts, under which its passwords are checked one at
// a time: data/.gate/<db>.lock, made when missing and never replaced (a board
// name has no dot, so it names no board's counts).  Not held when it cannot
// be made or taken: then no password is checked.
hLock gate_lock(const std::string& db) {
    if (hMakeFolder(gate_dir(), 0700) != 0 && errno != EEXIST) return hLock();
    return hLockFile(gate_path(db) + ".lock", 0600);
}

long minutes_until(long end, long now) { return std::max(1L, (end - now + 59) / 60); }

}  // namespace

std::string ClientNetwork(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return ::inet_ntop(AF_INET, bytes, out, sizeof out) ? out : text;
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(kMapped, kMapped + 12, bytes))
            return ::inet_ntop(AF_INET, bytes + 12, out, sizeof out) ? out : text;
        std::fill(bytes + 8, bytes + 16, 0);
        if (::inet_ntop(AF_INET6, bytes, out, sizeof out)) return std::string(out) + "/64";
    }
    // (a zone index, a name: what the server gave, on one line)
    return OneLine(text);
}

std::string ClientNetwork() { return ClientNetwork(hEnv("REMOTE_ADDR").value_or("")); }

std::string ClientKey(std::string_view purpose, const std::string& db) {
    return ClientKey(purpose, db, hEnv("REMOTE_ADDR").value_or(""));
}

std::string ClientKey(std::string_view purpose, const std::string& db, std::string_view address) {
    std::string message(purpose);
    message += '\0';
    message += db;
    message += '\0';
    message += ClientNetwork(address);
    const std::string& secret = admin_secret();
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

// Only the characters of an address, so that nothing the server passes can
// forge a line.
std::string LogAddress() {
    const std::string address(hEnv("REMOTE_ADDR").value_or(""));
    if (address.empty()) return "-";
    std::string out;
    for (char c : address) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == ':' || c == '%' || c == '-' || c == '_';
        out += ok ? c : '?';
    }
    return out;
}

void gate_log(const BoardRequest& request, const char* reason) {
    std::fprintf(stderr, "InklyGuestbook: board=%s address=%s refused: %s\n", request.db.c_str(),
                 LogAddress().c_str(), reason);
    std::fflush(stderr);
}

namespace {

// The page of a password that is not checked, or whose count is not
// written, because a lock of the board cannot be taken.
[[noreturn]] void gate_refused(const BoardRequest& request) {
    const int error = errno;
    std::fprintf(stderr, "InklyGuestbook: board=%s address=%s refused: the lock cannot be taken: %s\n",
                 request.db.c_str(), LogAddress().c_str(), std::strerror(error));
    std::fflush(stderr);
    hError(hUnavailable, "%s", hRaw(TMarkup("Please, check your database(%s) permission.", {request.db.c_str()})));
}

// Writes the state under the board lock, as every writer of the board's
// files takes it (the caller holds the gate's).  A count that cannot be
// written refuses the password, right or wrong.
void save_state(const BoardRequest& request, GateState& state) {
    hLock board = hLockPath(BoardDir(request.db));
    if (!board.held()) gate_refused(request);
    write_state(request.db, state);
}

// Whether a slowed check may wait for its turn here: only a process of its
// own (a CGI run) does; a FastCGI process serves its requests one after the
// other, and a wait would hold every board's pages.
bool may_wait() { return hCurrentRequest().envp == nullptr; }

}  // namespace

bool gate_check(const BoardRequest& request, bool counted, const std::function<bool()>& check) {
    const InstallSettings& settings = hSettings();
    // The secret is there before anything is checked (a secret that cannot
    // be made ends the request before a guess is tried, uncounted); the
    // address's key is made only when a count needs it.
    admin_secret();
    std::optional<std::string> made_key;
    auto key = [&]() -> const std::string& {
        if (!made_key) made_key = ClientKey("gate", request.db);
        return *made_key;
    };
    long now = static_cast<long>(std::time(nullptr));
    long locked_until = 0;
    const char* reason = nullptr;
    bool right = false;
    bool has_turn = false;  // a slowed check whose turn came
    for (;;) {
        long wait = 0;
        {
            // Held across the check: tries sent at once are checked one
            // after the other, each seeing the count the ones before it left.
            // It is the gate's own lock, not the board lock, which the list
            // page, posts and every other writer of the board take: a slow
            // hash keeps none of them waiting.
            hLock lock = gate_lock(request.db);
            // A gate whose lock fails keeps the board shut: unlocked, tries
            // sent at once would all be checked, and none counted.
            if (!lock.held()) gate_refused(request);
            now = static_cast<long>(std::time(nullptr));
            GateState state = read_state(request.db, now, settings.gate_window);
            Record* mine = state.addresses.empty() ? nullptr : record_of(state.addresses, key());
            const bool known = !state.known.empty() && record_of(state.known, key());
            const bool slowed = counted && !known && state.board.count > kBoardFactor * settings.gate_tries;
            const long turn = std::max(now, state.board.last + kSlowInterval);
            if (mine && mine->count >= settings.gate_tries) {
                locked_until = mine->start + settings.gate_window;
                reason = "too many wrong passwords from this address";
            } else if (slowed && !has_turn && turn > now &&
                       (!may_wait() || state.board.last > now)) {
                // Another check has the next turn, or this one cannot wait.
                locked_until = std::max(turn, state.board.last);
                reason = "too many wrong passwords on this board";
            } else if (slowed && !has_turn && turn > now) {
                // The next turn is this check's: taken, then waited for
                // without the lock.
                state.board.last = turn;
                save_state(request, state);
                wait = turn - now;
                has_turn = true;
            } else {
                right = check();
                bool changed = false;
                if (slowed) {
                    state.board.last = std::max(state.board.last, now);
                    changed = true;
                }
                if (right && mine) {
                    // The address starts afresh; the board keeps the others' tries.
                    state.addresses.erase(state.addresses.begin() + (mine - state.addresses.data()));
                    changed = true;
                }
                if (right && counted) {
                    // Signed in with the password: the network's own budget
                    // from now on (a token proves no more than the sign-in
                    // that drew it, and is no reason for a write).
                    if (Record* seen = record_of(state.known, key())) seen->start = now;
                    else state.known.push_back({key(), 0, now});
                    changed = true;
                } else if (!right && counted) {
                    if (!mine) {
                        state.addresses.push_back({key(), 0, now});
                        mine = &state.addresses.back();
                    }
                    ++mine->count;
                    if (state.board.count == 0) state.board.start = now;
                    ++state.board.count;
                    if (!slowed) state.board.last = std::max(state.board.last, now);
                    changed = true;
                }
                if (changed) save_state(request, state);
            }
        }
        if (wait <= 0) break;
        std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
    if (reason) {
        gate_log(request, reason);
        hError(hTooMany, "%s",
               Tf("Too many wrong passwords. Try again in %s minutes.",
                  {std::to_string(static_cast<int>(minutes_until(locked_until, now)))}));
    }
    return right;
}

long GateUnlock(const std::string& db, const std::optional<std::string>& address,
                const std::function<void(const std::string& path)>& written) {
    if (::access(gate_path(db).c_str(), F_OK) != 0) return 0;  // nothing counted
    hLock lock = gate_lock(db);
    if (!lock.held()) return -1;
    GateState state = read_state(db, static_cast<long>(std::time(nullptr)), hSettings().gate_window);
    long cleared = 0;
    if (address) {
        const std::string key = ClientKey("gate", db, *address);
        const auto gone = std::remove_if(state.addresses.begin(), state.addresses.end(),
                                         [&key](const Record& r) { return r.key == key; });
        cleared = state.addresses.end() - gone;
        state.addresses.erase(gone, state.addresses.end());
    } else {
        cleared = static_cast<long>(state.addresses.size()) + (state.board.count > 0 ? 1 : 0);
        state.addresses.clear();
        state.board = Record{kBoardKey};
    }
    if (cleared == 0) return 0;
    hLock board = hLockPath(BoardDir(db));
    if (!board.held()) return -1;
    if (!write_state(db, state)) return -1;
    if (written) {
        for (const std::string& path : {gate_path(db), gate_path(db) + ".lock"})
            if (::access(path.c_str(), F_OK) == 0) written(path);
    }
    return cleared;
}
