// Guessing limits of the password gate.
//
// Wrong passwords are counted per board in data/.gate/<db>, a name=value
// file.  A board's tries are read, checked and counted one at a time under
// the gate's own lock of the board (data/.gate/<db>.lock), which is held
// across the password check; the board lock, which the list page and posts
// wait for, is taken only for the moment the file is written.  The file lives
// outside the board directory, whose files stay as the pages leave them (no
// board can be named ".gate").  It holds one line per client address that
// tried lately ("<keyed hash>=<count> <window start>") and one for the whole
// board ("board=<count> <window start> <last checked try>").  Addresses are
// kept as hashes keyed with the installation's secret, never in the clear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "jot.h"

namespace {

// Address lines kept at most: the file stays small however many addresses
// try; the board-wide count still sees all of them.
constexpr std::size_t kMaxAddresses = 256;
// Past this many times the per-address limit within the window, the board
// checks one password per kSlowInterval seconds, whoever sends it.
constexpr long kBoardFactor = 20;
constexpr long kSlowInterval = 10;
constexpr const char* kBoardKey = "board";

struct Record {
    std::string key;
    long count = 0;
    long start = 0;
    long last = 0;  // the board line only
};

struct GateState {
    Record board{kBoardKey};
    std::vector<Record> addresses;
};

std::string gate_dir() { return std::string(kDataDir) + "/.gate"; }
std::string gate_path(const std::string& db) { return gate_dir() + "/" + db; }

long number(std::string_view text, std::size_t& at) {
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
        r.count = number(pair.value, at);
        r.start = number(pair.value, at);
        r.last = number(pair.value, at);
        if (r.count <= 0 || now - r.start >= window || r.start > now) continue;
        if (r.key == kBoardKey) state.board = r;
        else if (state.addresses.size() < kMaxAddresses) state.addresses.push_back(r);
    }
    return state;
}

// Writes the state back, or removes the file when nothing is left to count.
void write_state(const std::string& db, GateState& state) {
    if (state.board.count <= 0 && state.addresses.empty()) {
        ::unlink(gate_path(db).c_str());
        return;
    }
    // The newest windows stay when there are too many.
    std::stable_sort(state.addresses.begin(), state.addresses.end(),
                     [](const Record& a, const Record& b) { return a.start > b.start; });
    if (state.addresses.size() > kMaxAddresses) state.addresses.resize(kMaxAddresses);
    std::string text;
    auto line = [&text](const Record& r, bool last) {
        text.append(r.key).append("=").append(std::to_string(r.count));
        text.append(" ").append(std::to_string(r.start));
        if (last) text.append(" ").append(std::to_string(r.last));
        text.append("\n");
    };
    if (state.board.count > 0) line(state.board, true);
    for (const Record& r : state.addresses) line(r, false);
    if (::mkdir(gate_dir().c_str(), 0700) != 0 && errno != EEXIST) return;
    // Losing the counts to a power failure costs only a few extra tries.
    hWriteFileAtomic(gate_path(db), text, 0600, hNoSync);
}

Record* find(GateState& state, const std::string& key) {
    for (Record& r : state.addresses)
        if (r.key == key) return &r;
    return nullptr;
}

// The lock of a board's counts, under which its passwords are checked one at
// a time: data/.gate/<db>.lock, made when missing and never replaced (a board
// name has no dot, so it names no board's counts).  Not held when it cannot
// be made or taken; the check runs all the same, and nothing is written.
hLock gate_lock(const std::string& db) {
    const std::string path = gate_path(db) + ".lock";
    // Taken straight away where the file is there (every time but the first).
    hLock lock = hLockPath(path);
    if (lock.held() || errno != ENOENT) return lock;
    if (::mkdir(gate_dir().c_str(), 0700) != 0 && errno != EEXIST) return hLock();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return hLock();
    ::close(fd);
    return hLockPath(path);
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
    std::string message(purpose);
    message += '\0';
    message += db;
    message += '\0';
    message += ClientNetwork();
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

bool gate_check(const BoardRequest& request, bool counted, const std::function<bool()>& check) {
    const InstallSettings& settings = hSettings();
    const long now = static_cast<long>(std::time(nullptr));
    // The secret is there before anything is checked (a secret that cannot
    // be made ends the request before a guess is tried, uncounted); the
    // address's key is made only when a count needs it.
    admin_secret();
    std::optional<std::string> made_key;
    auto key = [&]() -> const std::string& {
        if (!made_key) made_key = ClientKey("gate", request.db);
        return *made_key;
    };
    long locked_until = 0;
    const char* reason = nullptr;
    bool right = false;
    {
        // Held across the check: tries sent at once are checked one after
        // the other, each seeing the count the ones before it left.  It is
        // the gate's own lock, not the board lock, which the list page,
        // posts and every other writer of the board take: a slow hash keeps
        // none of them waiting.
        hLock lock = gate_lock(request.db);
        GateState state = read_state(request.db, now, settings.gate_window);
        Record* mine = state.addresses.empty() ? nullptr : find(state, key());
        const bool slowed = state.board.count > kBoardFactor * settings.gate_tries;
        if (mine && mine->count >= settings.gate_tries) {
            locked_until = mine->start + settings.gate_window;
            reason = "too many wrong passwords from this address";
        } else if (counted && slowed && now - state.board.last < kSlowInterval) {
            locked_until = state.board.last + kSlowInterval;
            reason = "too many wrong passwords on this board";
        } else {
            right = check();
            bool changed = false;
            if (counted && slowed) {
                state.board.last = now;
                changed = true;
            }
            if (right && mine) {
                // The address starts afresh; the board keeps the others' tries.
                state.addresses.erase(state.addresses.begin() + (mine - state.addresses.data()));
                changed = true;
            } else if (!right && counted) {
                if (!mine) {
                    state.addresses.push_back({key(), 0, now});
                    mine = &state.addresses.back();
                }
                ++mine->count;
                if (state.board.count == 0) state.board.start = now;
                ++state.board.count;
                state.board.last = now;
                changed = true;
            }
            // (no write without the locks: the counts of a board whose locks
            // fail stay as they were)
            if (changed && lock.held()) {
                hLock board = hLockPath(BoardDir(request.db));
                if (board.held()) write_state(request.db, state);
            }
        }
    }
    if (reason) {
        gate_log(request, reason);
        hError("Too many wrong passwords. Try again in %d minutes.",
               static_cast<int>(minutes_until(locked_until, now)));
    }
    return right;
}
