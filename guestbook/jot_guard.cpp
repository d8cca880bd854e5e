// The spam guard: the checks a post passes before it is stored, the signing
// form's hidden fields and the guard page (mode=guard); its settings are
// jot_guard_settings'.
#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "jot.h"
#include "article.h"
#include "jot_admin.h"
#include "jot_gate.h"
#include "jot_token.h"
#include "jot_guard.h"
#include "jot_held.h"
#include "jot_session.h"
#include "jot_i18n.h"
#include "jot_fold.h"
#include "jot_html.h"
#include "jot_template.h"

namespace {

// ---------------------------------------------------------------------------
// Keyed hashes with the installation's secret.

std::string keyed_hex(const std::string& message, std::size_t bytes = crypto_auth_BYTES) {
    // The full MAC is computed whatever length is asked for, and only its first `bytes` bytes are
    // turned into hex, so `bytes` must not exceed crypto_auth_BYTES. crypto_auth takes no key
    // length: the secret must hold at least crypto_auth_KEYBYTES bytes.
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<const unsigned char*>(admin_secret().data()));
    // sodium_bin2hex also writes a closing NUL, hence one character more than the digits, dropped
    // again below. The default 32 bytes give 64 digits, and 8 bytes give 16.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), mac, bytes);
    hex.pop_back();
    return hex;
}

// The form token names the board, the second the form was drawn and a
// random nonce of its own ("DRAWN.NONCE.MAC"), so that two forms drawn in
// the same second are two tokens, each good for one post.  A token without
// the nonce ("DRAWN.MAC", as forms drawn before it had) is still taken.  Its
// message starts with a tag no admin token's message can start with (those
// start with the board name, which has no '-').
constexpr std::size_t kNonceBytes = 8;

std::string form_mac(const std::string& db, long drawn, std::string_view nonce) {
    std::string message = "guard-form";
    message += '\0';
    message += db;
    message += '\0';
    message += std::to_string(drawn);
    if (!nonce.empty()) {
        message += '\0';
        message += nonce;
    }
    return keyed_hex(message);
}

// What is wrong with a posted token, or none when it is good.
const char* token_fault(const std::string& db, const GuardConfig& guard, const std::optional<std::string>& token,
                        long now) {
    if (!token || token->empty()) return "no-token";
    std::size_t dot = token->find('.');
    std::optional<long> drawn = dot == std::string::npos ? std::nullopt : GuardNumber(token->substr(0, dot));
    if (!drawn) return "bad-token";
    std::string_view given = std::string_view(*token).substr(dot + 1);
    std::string_view nonce;
    if (std::size_t second = given.find('.'); second != std::string_view::npos) {
        nonce = given.substr(0, second);
        given.remove_prefix(second + 1);
        if (nonce.size() != kNonceBytes * 2) return "bad-token";
    }
    std::string expected = form_mac(db, *drawn, nonce);
    if (given.size() != expected.size() || sodium_memcmp(given.data(), expected.data(), expected.size()) != 0)
        return "bad-token";
    if (now - *drawn < guard.MinSeconds) return "too-fast";
    if (now - *drawn > guard.MaxAge) return "old-token";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Refusals.

const char kNeutral[] = N_("The article could not be accepted. Please use the form on the board's page.");

// One line for the administrator's log watcher (fail2ban and the like), then
// the error page.
[[noreturn]] void refuse(const BoardRequest& request, int status, const char* reason, const char* message) {
    std::fprintf(stderr, "InklyGuestbook: refused a post to board %s: %s, from %s\n", request.db.c_str(), reason,
                 LogAddress().c_str());
    std::fflush(stderr);
    hError(status, "%s", hRaw(message));  // the system's own text (translated), quotes kept
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are, so UTF-8
// text stays intact but accented letters still match by case.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether a word reads as an address a browser opens: it holds "://", starts
// with "www.", or names a web scheme, with or without the slashes (browsers
// open "https:host/path" and "http:\\host/path" too).
bool link_word(std::string_view word) {
    const std::string w = lower(word);
    static constexpr std::string_view kSchemes[] = {"http:", "https:", "ftp:"};
    if (w.find("://") != std::string::npos || w.starts_with("www.")) return true;
    for (std::string_view s : kSchemes)
        if (w.find(s) != std::string::npos) return true;
    return false;
}

// The URLs in a text: words (between blanks, quotes, brackets) that read as
// addresses.
int count_links(std::string_view text) {
    static constexpr std::string_view kBreaks(" \t\r\n\f\v<>\"'()[]{}`", 17);
    int links = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of(kBreaks, pos);
        if (end == std::string_view::npos) end = text.size();
        if (link_word(text.substr(pos, end - pos))) ++links;
        pos = end + 1;
    }
    return links;
}

// The links of a comment as the list page shows it.  In HTML mode those are
// what a browser follows in the page: the links the allowlist keeps (their
// hrefs as the parser decoded them, mail addresses aside) and the addresses
// in the text between the tags; otherwise every address in the text.
int comment_links(std::string_view shown, bool html_mode, bool nofollow) {
    if (!html_mode) return count_links(shown);
    const HtmlFollowed followed = HtmlLinksOf(SanitizeHtml(shown, nofollow));
    int links = count_links(followed.text);
    for (const std::string& href : followed.hrefs) {
        std::string url;
        for (char c : href)
            if (c != '\t' && c != '\n' && c != '\r') url += c;
        std::size_t start = 0;
        while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
        if (!lower(std::string_view(url).substr(start)).starts_with("mailto:")) ++links;
    }
    return links;
}

// The visitor's fields of an article, the comment last.
constexpr std::string ArticleRecord::*kVisitorFields[] = {
    &ArticleRecord::name,      &ArticleRecord::sex,   &ArticleRecord::birth,   &ArticleRecord::email,
    &ArticleRecord::hometitle, &ArticleRecord::homeurl, &ArticleRecord::phone, &ArticleRecord::address,
    &ArticleRecord::text};

// The visitor's fields as the guard compares them (FoldText), the comment
// read as the list page shows it (`html_mode`).
std::vector<std::string> folded_fields(const ArticleRecord& article, bool html_mode) {
    std::vector<std::string> fields;
    for (std::string ArticleRecord::*field : kVisitorFields)
        fields.push_back(FoldText(article.*field, html_mode && field == &ArticleRecord::text));
    return fields;
}

// The entries of one blocklist file into `words` (folded as the fields are)
// and `prefixes` (lower case); false when the file exists but cannot be read.
bool read_blocklist(const std::string& path, std::vector<std::string>& words, std::vector<std::string>& prefixes) {
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    if (!text) return !error || hFileMissing(error);
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        hRemoveSpace(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with("addr:")) {
            std::string prefix = lower(std::string_view(line).substr(5));
            hRemoveSpace(prefix);
            if (!prefix.empty()) prefixes.push_back(prefix);
        } else if (std::string word = FoldText(line); !word.empty()) {
            words.push_back(std::move(word));
        }
    }
    return true;
}

// Whether the client is caught by one of the blocklist's address entries: an
// entry that names a whole address (IPv6 with or without "/64") catches its
// network, as the rate limit counts it, so that one line holds a host's whole
// /64; any other entry is a prefix of the address as the server gives it
// ("192.0.2." catches that /24).
bool address_blocked(const std::vector<std::string>& entries) {
    if (entries.empty()) return false;
    const std::string addr = lower(hEnv("REMOTE_ADDR").value_or(""));
    const std::string network = ClientNetwork(addr);
    for (const std::string& entry : entries) {
        std::string whole = entry.ends_with("/64") ? entry.substr(0, entry.size() - 3) : entry;
        unsigned char bytes[16];
        const bool is_address = ::inet_pton(AF_INET, whole.c_str(), bytes) == 1 ||
                                ::inet_pton(AF_INET6, whole.c_str(), bytes) == 1;
        if (is_address ? ClientNetwork(whole) == network : addr.starts_with(entry)) return true;
    }
    return false;
}

// The lines "KEY NUMBER" of one of the guard's state files, as entries
// {key, number}, each one whose number `keep` takes; none when the file is
// missing or cannot be read, and a line of another shape is passed over.
template <typename Entry, typename Keep>
std::vector<Entry> read_stamped(const std::string& path, const Keep& keep) {
    std::vector<Entry> entries;
    std::optional<std::string> text = hReadFile(path);
    if (!text) return entries;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        std::optional<long> number = GuardNumber(line.substr(space + 1));
        if (!number || !keep(*number)) continue;
        entries.push_back({std::string(line.substr(0, space)), *number});
    }
    return entries;
}

// ---------------------------------------------------------------------------
// Rate state: data/<db>/guard.rate, one line per stored post ("KEY SECONDS"),
// only posts inside the window and at most kRateEntries of them.
constexpr std::size_t kRateEntries = 512;

// `key` is the hex from address_key, never the address itself, and `when` is the second the post
// was noted.
struct RateEntry {
    std::string key;
    long when;
};

std::string rate_path(const std::string& db) { return BoardPath(db, "guard.rate"); }

std::vector<RateEntry> read_rate(const std::string& db, long now, long window) {
    // (lost or damaged state costs accuracy only)
    return read_stamped<RateEntry>(rate_path(db), [&](long when) { return when > now - window && when <= now; });
}

// ---------------------------------------------------------------------------
// Used form tokens: data/<db>/guard.tokens, one line per token that sent a
// stored post ("HASH DRAWN"), only tokens still inside MaxAge (an older one
// is refused for its age) and at most kTokenEntries of them (past that many
// posts within MaxAge the oldest go: the rate limit still holds).
constexpr std::size_t kTokenEntries = 4096;

struct TokenEntry {
    std::string hash;
    long drawn;
};

std::string tokens_path(const std::string& db) { return BoardPath(db, "guard.tokens"); }

// A token's hash: the file needs no secret, and names no token that would
// post again.
std::string token_hash(std::string_view token) {
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                       nullptr, 0);
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

// The second a (checked) token was drawn.
long token_drawn(std::string_view token) { return GuardNumber(token.substr(0, token.find('.'))).value_or(0); }

std::vector<TokenEntry> read_tokens(const std::string& db, long now, long max_age) {
    // (lost state lets a token post once more, no more)
    return read_stamped<TokenEntry>(tokens_path(db), [&](long drawn) { return now - drawn <= max_age; });
}

}  // namespace

// ---------------------------------------------------------------------------

void GuardScreen(const BoardRequest& request, const GuardConfig& guard, const ArticleRecord& stored,
                 bool html_mode) {
    if (guard.FormToken) {
        const long now = static_cast<long>(std::time(nullptr));
        if (const char* fault = token_fault(request.db, guard, hValue("FormToken"), now))
            refuse(request, hForbidden, fault, kNeutral);  // no valid form token
    }
    if (guard.Honeypot) {
        std::optional<std::string> trap = hValue("Subject");
        if (trap && !trap->empty()) refuse(request, hBadRequest, "honeypot", T(kNeutral));
    }
    if (guard.MaxLinks >= 0) {
        // Counted in the article as it is stored and shown: a home page is
        // stored only when it is more than the form's preset, after trimming.
        int links = comment_links(stored.text, html_mode, guard.NoFollow);
        if (!stored.homeurl.empty()) ++links;
        if (links > guard.MaxLinks) {
            const std::string message = Tf("The article holds more links than this board takes (at most %s).",
                                           {std::to_string(guard.MaxLinks)});
            refuse(request, hBadRequest, "links", message.c_str());
        }
    }
    if (guard.Blocklist) {
        std::vector<std::string> words, prefixes;
        if (!read_blocklist(BoardPath(request.db, "blocklist.txt"), words, prefixes) ||
            !read_blocklist(std::string(kDataDir) + "/blocklist.txt", words, prefixes))
            hError(hUnavailable, "%s", hRaw(TMarkup(kDamagedBoard, {request.db.c_str()})));
        // Compared as a reader sees them (FoldText): another case, width or
        // script's lookalike, an invisible character, an entity, an escape
        // or a tag inside a word hide no entry.
        bool hit = address_blocked(prefixes);
        if (!hit && !words.empty()) {
            for (const std::string& text : folded_fields(stored, html_mode)) {
                for (const std::string& w : words) hit = hit || text.find(w) != std::string::npos;
                if (hit) break;
            }
        }
        if (hit) refuse(request, hBadRequest, "blocklist",
                       T("The article was refused: it matches an entry of the board's blocklist."));
    }
}

void GuardCheckLocked(const BoardRequest& request, const GuardConfig& guard, const std::string& article, int last,
                      bool html_mode) {
    if (guard.FormToken) {
        // A token signs one form: the post it sent is the only one it takes.
        const long now = static_cast<long>(std::time(nullptr));
        const std::string used = token_hash(hValue("FormToken").value_or(""));
        for (const TokenEntry& e : read_tokens(request.db, now, guard.MaxAge))
            if (e.hash == used) refuse(request, hForbidden, "used-token", kNeutral);  // a form token used before
    }
    if (guard.Duplicates) {
        // The last 20 numbers issued, listed or held: never the whole board.
        // The fields are compared as a reader sees them (FoldText): a copy
        // in other case, blanks or invisible characters is the same article.
        ArticleRecord record;
        DecodeArticle(article, record);
        const std::vector<std::string> fields = folded_fields(record, html_mode);
        for (int n = last; n >= 1 && n > last - 20; --n) {
            std::optional<std::string> other = hReadFile(ArticlePath(request.db, n));
            if (!other) other = hReadFile(HeldPath(request.db, n));
            if (!other) continue;
            ArticleRecord other_record;
            DecodeArticle(*other, other_record);
            if (!other_record.broken && folded_fields(other_record, html_mode) == fields)
                refuse(request, hBadRequest, "duplicate", T("The same article is already on this board."));
        }
    }
    if (guard.RatePosts > 0) {
        const long now = static_cast<long>(std::time(nullptr));
        const std::string key = ClientKey("guard-rate", request.db);
        const std::vector<RateEntry> entries = read_rate(request.db, now, guard.RateSeconds);
        long mine = std::count_if(entries.begin(), entries.end(), [&key](const RateEntry& e) { return e.key == key; });
        if (mine >= guard.RatePosts) {
            const std::string message =
                Tf("Too many articles from your address: this board takes at most %s in %s seconds from one "
                   "address. Please try again later.",
                   {std::to_string(guard.RatePosts), std::to_string(guard.RateSeconds)});
            refuse(request, hTooMany, "rate", message.c_str());
        }
    }
}

void GuardNotePost(const BoardRequest& request, const GuardConfig& guard) {
    const long now = static_cast<long>(std::time(nullptr));
    if (guard.FormToken) {
        std::vector<TokenEntry> entries = read_tokens(request.db, now, guard.MaxAge);
        const std::string token = hValue("FormToken").value_or("");
        entries.push_back({token_hash(token), token_drawn(token)});
        std::size_t first = entries.size() > kTokenEntries ? entries.size() - kTokenEntries : 0;
        std::string text;
        for (std::size_t i = first; i < entries.size(); ++i)
            text += entries[i].hash + " " + std::to_string(entries[i].drawn) + "\n";
        // (losing it to a power failure lets the tokens of the last moments
        // post once more, no more)
        hWriteFileAtomic(tokens_path(request.db), text, 0644, hNoSync);
    }
    if (guard.RatePosts <= 0) return;
    std::vector<RateEntry> entries = read_rate(request.db, now, guard.RateSeconds);
    entries.push_back({ClientKey("guard-rate", request.db), now});
    std::size_t first = entries.size() > kRateEntries ? entries.size() - kRateEntries : 0;
    std::string text;
    for (std::size_t i = first; i < entries.size(); ++i)
        text += entries[i].key + " " + std::to_string(entries[i].when) + "\n";
    // The article is stored; a state that cannot be saved only loosens the
    // limit, and losing it in a power failure costs no more than that.
    hWriteFileAtomic(rate_path(request.db), text, 0644, hNoSync);
}

void GuardFormToken(const BoardRequest& request, const GuardConfig& guard) {
    if (!guard.FormToken) return;
    const long now = static_cast<long>(std::time(nullptr));
    unsigned char bytes[kNonceBytes];
    randombytes_buf(bytes, sizeof bytes);
    char nonce[kNonceBytes * 2 + 1];
    sodium_bin2hex(nonce, sizeof nonce, bytes, sizeof bytes);
    hWrite("<input type=hidden name=FormToken value='%ld.%s.%s'>\n", now, nonce,
           form_mac(request.db, now, nonce).c_str());
}

void GuardFormHoneypot(const GuardConfig& guard) {
    if (!guard.Honeypot) return;
    // The template's CSS moves the row out of sight (class guard-hp); a screen
    // reader still reads the label.
    hWrite("  <tr class=guard-hp><td><label for=guard-hp>%s</label></td><td><input type=text "
           "name=Subject id=guard-hp value='' tabindex=-1 autocomplete=off></td></tr>\n",
           T("leave empty"));
}

// ---------------------------------------------------------------------------
// The guard page.

void jot_guard(const BoardRequest& request, BoardConfig& config) {
    const bool save = hValue("save").has_value();
    OwnerPageGate(request, config, save);
    const std::optional<GuardConfig>& current = config.guard;
    GuardConfig guard = current.value_or(RecommendedGuard());
    if (save) {
        for (const GuardSetting& s : GuardSettings()) {
            std::string value = hValue(std::string("g") + s.name).value_or("");
            hRemoveSpace(value);
            if (!s.set(guard, value))
                hError("%s", hRaw(TMarkup("The value '%s' is not valid for %s.", {value, s.name})));
        }
        if (const char* fault = GuardConfigFault(guard)) hError("%s", T(fault));
        if (!WriteGuardConfig(request.db, guard))
            hError(hUnavailable, "%s",
                   hRaw(T("Permission denyed, when modifying the guard settings.<br>Please, check your database "
                          "permission.")));
    }

    static const char kRowHead[] = "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>";
    SendHeadTemplate("message/adminhead.html");
    SessionSignOutForm(request, config);
    hWrite("<table border=0>\n");
    hWrite("  <tr><td colspan=2 align=center><font size=5 face='arial'><b>%s</b></font></td></tr>\n",
           hRaw(T("'InklyGuestbook' Spam Guard")));
    if (save)
        hWrite("  <tr><td colspan=2 align=center><font size=2 face='arial'>%s</font></td></tr>\n",
               T("The settings were saved."));
    else if (!current)
        hWrite("  <tr><td colspan=2 align=center><font size=2 face='arial'>%s</font></td></tr>\n",
               T("This board has no guard yet: saving sets it up with the settings below."));
    hWrite("  <tr><td colspan=2><hr></td></tr>\n");
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    OwnerPageFields(request, config, "guard");
    hWrite("  <input type='hidden' name='save' value='1'>\n");
    for (const GuardSetting& s : GuardSettings()) {
        const std::string value = s.get(guard);
        if (s.is_switch) {
            hWrite("%s%s</b></font></td><td><font size=2 face='arial'>", hRaw(kRowHead), s.name);
            hWrite("<label><input type='radio' name='g%s' value='on' %s> %s</label> , ", s.name,
                   value == "on" ? "checked" : "", T("On"));
            hWrite("<label><input type='radio' name='g%s' value='off' %s> %s</label>", s.name,
                   value == "off" ? "checked" : "", T("Off"));
        } else {
            hWrite("%s<label for=g%s>%s</label></b></font></td><td><font size=2 face='arial'>", hRaw(kRowHead), s.name,
                   s.name);
            hWrite("<input type='text' name='g%s' id=g%s value='%s' size=10 maxlength=20>", s.name, s.name, value);
        }
        hWrite(" <br>%s</font></td></tr>\n", T(s.help));
    }
    hWrite("  <tr><td colspan=2><hr></td></tr>\n");
    hWrite("  <tr><td align=center><input type='submit' value='%s'></td>", T("Save"));
    hWrite("<td align=center><font size=3 face='arial'><a href='%s?db=%s&mode=list'>%s</a></font></td></tr>\n",
           kScriptName, request.db.c_str(), T("Cancel"));
    hWrite("</form>\n");
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    OwnerPageFields(request, config, "held");
    hWrite("  <tr><td colspan=2 align=center><input type='submit' value='%s'></td></tr>\n", T("Held articles"));
    hWrite("</form>\n");
    hWrite("</table>\n");
    hSendFile("message/admintail.html");
}
