// The spam guard: each rule off, on and passed, on and refused; held articles
// on a moderated board; the guard and held-articles pages; a board whose
// guard is all off serves the pages of a board without one.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Fields;
using cgitest::Install;

// Token and honeypot refusals share this one text, so the page does not tell a visitor which of
// the two rules refused the post. The cases below tell them apart by the reason logged to standard
// error.
const char kNeutral[] = "The article could not be accepted. Please use the form on the board's page.";

Env From(const std::string& addr) { return {{"REMOTE_ADDR", addr}, {"REMOTE_HOST", ""}, {"TZ", "UTC"}}; }
using cgitest::Sign;
using cgitest::Visitor;

// A configured board Guest1 (mail on, so that a refused post is seen not to
// mail) with this guard.conf, or none.
void GuardedBoard(Install& in, const std::optional<std::string>& guard, const std::string& extra_conf = "") {
    in.configured_board("Guest1", "AdminEmail=admin@example.com\nMailToAdmin=true\n" + extra_conf);
    // No value leaves the file out altogether, which is a different state from a file that sets
    // rules to off; GuardOff compares the two.
    if (guard) in.write("data/Guest1/guard.conf", *guard);
}

// Takes the text after the first `open` up to the next `close`. Between("v='x'>", "v='", "'>")
// gives "x". A missing marker also gives "", so callers cannot tell an absent field from an empty
// one.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    std::size_t a = text.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    std::size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

// The token of a signing form drawn now.
std::string FormToken(const Install& in, const std::string& db = "Guest1") {
    // Asks the running program for the form, so the token carries the real current time and
    // signature. The result is "" when the form holds no token field.
    CgiResult r = in.get("db=" + db + "&mode=write");
    return Between(r.out, "<input type=hidden name=FormToken value='", "'>");
}

// A token as the program would have drawn it at `drawn` (with `nonce`, or
// as forms drawn before tokens had one), made with the installation's
// secret (which the program makes on first use).
std::string TokenAt(const Install& in, const std::string& db, long drawn, const std::string& nonce = "") {
    if (!in.exists("data/.admin-secret")) FormToken(in);  // makes the secret
    std::string key = in.read("data/.admin-secret").value_or("");
    EXPECT_EQ(key.size(), crypto_auth_KEYBYTES);
    std::string message = "guard-form";
    message += '\0';
    message += db;
    message += '\0';
    message += std::to_string(drawn);
    if (!nonce.empty()) {
        message += '\0';
        message += nonce;
    }
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<const unsigned char*>(key.data()));
    char hex[crypto_auth_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return std::to_string(drawn) + "." + (nonce.empty() ? "" : nonce + ".") + hex;
}

// Every file of the board with its bytes.
std::map<std::string, std::string> Snapshot(const Install& in) {
    // Keyed by path, so comparing two maps shows a file that was added, removed or changed. It
    // covers the board's directory only: the secret lies above it in data, and making it does not
    // count as a change to the board.
    std::map<std::string, std::string> files;
    // A std::function rather than a plain lambda, because the walk has to call itself by name for
    // subdirectories such as held.
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        for (const std::string& name : in.list(rel)) {
            std::string path = rel + "/" + name;
            // A directory is recognised by the failed read, so the read has to be tried before the
            // descent.
            if (auto bytes = in.read(path)) files[path] = *bytes;
            else walk(path);  // a directory
        }
    };
    walk("data/Guest1");
    return files;
}

// A post that was stored: no error page, one more article.
testing::AssertionResult Stored(const CgiResult& r) {
    // Looks at the exit status and the error page only and does not count articles. That is why
    // the tests of the held and guard pages use it too, and why callers check the files themselves
    // where it matters. A failure without an error page prints the whole output instead.
    if (r.status != 0 || r.error())
        return testing::AssertionFailure() << "refused (" << r.status << "): " << r.error().value_or(r.out);
    return testing::AssertionSuccess();
}

// A post that was refused with `message`, leaving the board and the mailbox as
// they were, and logging one line that names the board, `reason` and the address.
testing::AssertionResult Refused(const Install& in, const std::function<CgiResult()>& post, const std::string& message,
                                 const std::string& reason, const std::string& addr = "10.0.0.7") {
    // The post comes as a function so that the state before it can be recorded here first.
    // Whatever the post needs, such as a drawn token, has to be prepared by the caller beforehand.
    const auto before = Snapshot(in);
    const std::size_t mails = in.mails().size();
    CgiResult r = post();
    // An answer without an error page has no value in error(), which is unequal to every message,
    // so it fails here as well.
    if (r.status != 1 || r.error() != message)
        return testing::AssertionFailure() << "expected the error \"" << message << "\", got status " << r.status
                                           << ": " << cgitest::show(r.error().value_or(r.out));
    // The comparison takes in lastnum.conf and guard.rate: a refused post uses up no article
    // number and does not count towards the rate limit.
    if (Snapshot(in) != before) return testing::AssertionFailure() << "the board changed";
    if (in.mails().size() != mails) return testing::AssertionFailure() << "a mail was sent";
    // Standard error is compared as a whole, so a second line or any other output next to the
    // expected line is a failure too.
    const std::string line = "InklyGuestbook: refused a post to board Guest1: " + reason + ", from " + addr + "\n";
    if (r.err != line) return testing::AssertionFailure() << "standard error: " << cgitest::show(r.err);
    return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// One table per rule: the rule off, on and passed, on and refused.

struct RuleCase {
    const char* name;
    // Written as it stands, before `setup` and `fields` run.
    std::string guard;                                  // guard.conf
    // A function of the installation, because a valid token can only be made with that
    // installation's own secret. Posts that need nothing from it are wrapped by Fixed.
    std::function<Fields(const Install&)> fields;       // the post
    std::optional<std::string> refused;                 // the message, or none: stored
    std::string reason;                                 // the log's reason when refused
    // Puts files such as a blocklist or an older article in place before the post. It comes late
    // in the struct, with a default, so that most rows can stop after the reason.
    std::function<void(const Install&)> setup = nullptr;
    std::string addr = "10.0.0.7";
};

Fields Plain(const std::string& text) { return {{"Name", "Ann"}, {"Text", text}}; }
// Gives a constant post the signature of RuleCase::fields. The fields are captured by value, since
// the function runs long after the table row was built.
auto Fixed(Fields f) {
    return [f](const Install&) { return f; };
}

// gtest finds this by argument-dependent lookup and names the case in its messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RuleTest : public testing::TestWithParam<RuleCase> {};

// The order matters: the guard is configured first, then the files are placed, and only then are
// the fields made, since drawing a token asks this board for its form.
TEST_P(RuleTest, StoresOrRefuses) {
    const RuleCase& c = GetParam();
    Install in;
    GuardedBoard(in, c.guard);
    if (c.setup) c.setup(in);
    const Fields fields = c.fields(in);
    // Not sent yet. Refused runs it between its two snapshots, and the stored branch runs it after
    // reading the old number.
    auto post = [&] { return Sign(in, fields, From(c.addr)); };
    if (c.refused) {
        EXPECT_TRUE(Refused(in, post, *c.refused, c.reason, c.addr));
        return;
    }
    // A new board may have no lastnum.conf, which counts as 0. The number expected for the post
    // follows from it: with an article 5 in place the post must become 6.dat.
    const int before = std::stoi(in.read("data/Guest1/lastnum.conf").value_or("0"));
    EXPECT_TRUE(Stored(post()));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::to_string(before + 1) + "\n");
    EXPECT_TRUE(in.exists("data/Guest1/" + std::to_string(before + 1) + ".dat"));
}

Fields WithToken(Fields f, const std::string& token) {
    f.emplace_back("FormToken", token);
    return f;
}

// Taken once when the test program starts, not for each case, so a token is older by the time
// already spent when it is sent. The offsets below leave room for that: a token 500 seconds old
// against a MaxAge of 1000 may wait another 500 seconds.
const long kNow = static_cast<long>(std::time(nullptr));

INSTANTIATE_TEST_SUITE_P(
    FormToken, RuleTest,
    testing::Values(
        RuleCase{"Off", "FormToken=off\n", Fixed(Plain("hi")), std::nullopt, ""},
        RuleCase{"FromTheForm", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) { return WithToken(Plain("hi"), FormToken(in)); }, std::nullopt, ""},
        RuleCase{"Missing", "FormToken=on\nMinSeconds=0\n", Fixed(Plain("hi")), kNeutral, "no-token"},
        RuleCase{"Empty", "FormToken=on\nMinSeconds=0\n", Fixed(WithToken(Plain("hi"), "")), kNeutral,
                 "no-token"},
        RuleCase{"NotSigned", "FormToken=on\nMinSeconds=0\n",
                 Fixed(WithToken(Plain("hi"), std::to_string(kNow - 10) + "." + std::string(64, 'a'))),
                 kNeutral, "bad-token"},
        RuleCase{"NoTime", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) {
                     std::string t = FormToken(in);
                     return WithToken(Plain("hi"), t.substr(t.find('.')));
                 },
                 kNeutral, "bad-token"},
        RuleCase{"OtherBoard", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) { return WithToken(Plain("hi"), TokenAt(in, "Other", kNow - 10)); },
                 kNeutral, "bad-token"},
        RuleCase{"TimeChanged", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) {
                     std::string t = TokenAt(in, "Guest1", kNow - 10);
                     return WithToken(Plain("hi"), std::to_string(kNow - 20) + t.substr(t.find('.')));
                 },
                 kNeutral, "bad-token"},
        RuleCase{"SentTooSoon", "FormToken=on\nMinSeconds=3600\n",
                 [](const Install& in) { return WithToken(Plain("hi"), FormToken(in)); }, kNeutral,
                 "too-fast"},
        RuleCase{"DrawnInTheFuture", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) { return WithToken(Plain("hi"), TokenAt(in, "Guest1", kNow + 600)); },
                 kNeutral, "too-fast"},
        RuleCase{"OldEnough", "FormToken=on\nMinSeconds=5\nMaxAge=1000\n",
                 [](const Install& in) { return WithToken(Plain("hi"), TokenAt(in, "Guest1", kNow - 500)); },
                 std::nullopt, ""},
        RuleCase{"WithANonce", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) { return WithToken(Plain("hi"), TokenAt(in, "Guest1", kNow - 10, "0123456789abcdef")); },
                 std::nullopt, ""},
        RuleCase{"NonceChanged", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) {
                     std::string t = TokenAt(in, "Guest1", kNow - 10, "0123456789abcdef");
                     t[t.find('.') + 1] = 'f';
                     return WithToken(Plain("hi"), t);
                 },
                 kNeutral, "bad-token"},
        RuleCase{"NonceDropped", "FormToken=on\nMinSeconds=0\n",
                 [](const Install& in) {
                     std::string t = TokenAt(in, "Guest1", kNow - 10, "0123456789abcdef");
                     return WithToken(Plain("hi"), t.erase(t.find('.') + 1, 17));
                 },
                 kNeutral, "bad-token"},
        RuleCase{"TooOld", "FormToken=on\nMinSeconds=0\nMaxAge=100\n",
                 [](const Install& in) { return WithToken(Plain("hi"), TokenAt(in, "Guest1", kNow - 500)); },
                 kNeutral, "old-token"}),
    [](const auto& info) { return std::string(info.param.name); });

// The trap is the field named Subject. A browser also sends a text field that was left empty, so
// the field being present must not be enough; only content in it refuses the post.
INSTANTIATE_TEST_SUITE_P(
    Honeypot, RuleTest,
    testing::Values(RuleCase{"OffFilled", "Honeypot=off\n", Fixed({{"Text", "hi"}, {"Name", "A"}, {"Subject", "x"}}),
                             std::nullopt, ""},
                    RuleCase{"OnEmpty", "Honeypot=on\n", Fixed({{"Text", "hi"}, {"Name", "A"}, {"Subject", ""}}),
                             std::nullopt, ""},
                    RuleCase{"OnFilled", "Honeypot=on\n",
                             Fixed({{"Text", "hi"}, {"Name", "A"}, {"Subject", "cheap pills"}}), kNeutral,
                             "honeypot"}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds for MaxLinks=2 only, as the message quotes the limit; the row with a limit of 0 spells out
// its own text.
const char kTooManyLinks[] = "The article holds more links than this board takes (at most 2).";

INSTANTIATE_TEST_SUITE_P(
    MaxLinks, RuleTest,
    testing::Values(
        RuleCase{"Off", "MaxLinks=off\n", Fixed(Plain("http://a.example http://b.example http://c.example")),
                 std::nullopt, ""},
        RuleCase{"AtTheCap", "MaxLinks=2\n",
                 Fixed({{"Name", "A"}, {"HomeURL", "http://home.example"}, {"Text", "see www.a.example"}}),
                 std::nullopt, ""},
        RuleCase{"PresetHomePageDoesNotCount", "MaxLinks=2\n",
                 Fixed({{"Name", "A"}, {"HomeURL", "http://"}, {"Text", "http://a.example (https://b.example)"}}),
                 std::nullopt, ""},
        RuleCase{"OverWithTheHomePage", "MaxLinks=2\n",
                 Fixed({{"Name", "A"}, {"HomeURL", "http://home.example"}, {"Text", "http://a.example\nWWW.B.EXAMPLE"}}),
                 kTooManyLinks, "links"},
        RuleCase{"OverInMarkup", "MaxLinks=2\n",
                 Fixed(Plain("<a href=\"http://a.example\">x</a><a href='ftp://b.example'>y</a>[url=http://c.example]")),
                 kTooManyLinks, "links"},
        RuleCase{"ZeroTakesNone", "MaxLinks=0\n", Fixed(Plain("one https://a.example")),
                 "The article holds more links than this board takes (at most 0).", "links"},
        // The article as it is stored: a preset followed by blanks is
        // trimmed to no home page at all.
        RuleCase{"PresetHomePageWithBlanksDoesNotCount", "MaxLinks=0\n",
                 Fixed({{"Name", "A"}, {"HomeURL", "http://      "}, {"Text", "hi"}}), std::nullopt, ""},
        // Addresses a browser opens without the slashes.
        RuleCase{"SchemesWithoutSlashes", "MaxLinks=2\n",
                 Fixed(Plain("https:spam.example/p http:\\\\spam.example/q HTTPS:spam.example/r")), kTooManyLinks,
                 "links"}),
    [](const auto& info) { return std::string(info.param.name); });

// A board in HTML mode (the guard's links are those a browser follows in the
// page: the links the allowlist keeps and the addresses in the text).
void HtmlMode(const Install& in) {
    in.write("data/Guest1/db.conf", "Password=" + cgitest::SecretHash() +
                                        "\nAdminEmail=admin@example.com\nMailToAdmin=true\nHTMLMode=true\n");
}
const char kNoLinks[] = "The article holds more links than this board takes (at most 0).";

INSTANTIATE_TEST_SUITE_P(
    MaxLinksHtml, RuleTest,
    testing::Values(
        RuleCase{"SchemesWithoutSlashes", "MaxLinks=2\n",
                 Fixed(Plain("<a href=\"https:spam.example/1\">a</a><a href='http:\\\\spam.example/2'>b</a>"
                             "<a href=https:spam.example/3>c</a>")),
                 kTooManyLinks, "links", HtmlMode},
        RuleCase{"EntitiesInTheHref", "MaxLinks=2\n",
                 Fixed(Plain("<a href=\"https&#58;//spam.example/1\">a</a><a href=\"ht&#x74;p://spam.example/2\">b"
                             "</a><a href=\"&#104;ttps://spam.example/3\">c</a>")),
                 kTooManyLinks, "links", HtmlMode},
        RuleCase{"AddressInTheText", "MaxLinks=0\n", Fixed(Plain("<b>see</b> https:spam.example/1")), kNoLinks,
                 "links", HtmlMode},
        RuleCase{"DroppedLinksDoNotCount", "MaxLinks=0\n",
                 Fixed(Plain("<a href=\"javascript:go('http://x.example/')\">a</a><a href=\"mailto:kim@example.org\">"
                             "kim</a><img src=\"http://x.example/smile.gif\">")),
                 std::nullopt, "", HtmlMode}),
    [](const auto& info) { return std::string(info.param.name); });

// The same markup on a board that shows it as text: nothing there is a link.
INSTANTIATE_TEST_SUITE_P(
    MaxLinksText, RuleTest,
    testing::Values(RuleCase{"EntitiesInTheHref", "MaxLinks=0\n",
                             Fixed(Plain("<a href=\"https&#58;//spam.example/1\">a</a>")), std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns a setup step for a table row. Path and content are captured by value because the file is
// written later, when the case has its installation.
auto WriteFile(const std::string& rel, const std::string& content) {
    return [rel, content](const Install& in) { in.write(rel, content); };
}
// The text names neither the entry that matched nor the list it came from, so the board's and the
// installation's lists give the same page.
const char kBlocked[] = "The article was refused: it matches an entry of the board's blocklist.";
// Each line tries one rule of the format: a comment, a blank line, a word with spaces around it,
// an address prefix and an entry that is commented out. The blank line has to be skipped, since an
// empty word would be found in every article.
const char kBoardList[] = "# words and addresses\n\n  casino  \naddr:192.0.2.\n#viagra\n";

INSTANTIATE_TEST_SUITE_P(
    Blocklist, RuleTest,
    testing::Values(
        RuleCase{"Off", "Blocklist=off\n", Fixed(Plain("best casino")), std::nullopt, "",
                 WriteFile("data/Guest1/blocklist.txt", kBoardList)},
        RuleCase{"OnNoMatch", "Blocklist=on\n", Fixed(Plain("a casin0 and viagra (a comment line)")), std::nullopt,
                 "", WriteFile("data/Guest1/blocklist.txt", kBoardList)},
        RuleCase{"OnNoFiles", "Blocklist=on\n", Fixed(Plain("best casino")), std::nullopt, ""},
        RuleCase{"WordAnyCase", "Blocklist=on\n", Fixed(Plain("Best CaSiNo in town")), kBlocked, "blocklist",
                 WriteFile("data/Guest1/blocklist.txt", kBoardList)},
        RuleCase{"WordInAnotherField", "Blocklist=on\n",
                 Fixed({{"Name", "casinoking"}, {"Text", "hello"}}), kBlocked, "blocklist",
                 WriteFile("data/Guest1/blocklist.txt", kBoardList)},
        RuleCase{"InstallationList", "Blocklist=on\n", Fixed(Plain("buy pills now")), kBlocked, "blocklist",
                 WriteFile("data/blocklist.txt", "pills\n")},
        RuleCase{"AddressPrefix", "Blocklist=on\n", Fixed(Plain("hello")), kBlocked, "blocklist",
                 WriteFile("data/Guest1/blocklist.txt", kBoardList), "192.0.2.44"},
        RuleCase{"OtherAddress", "Blocklist=on\n", Fixed(Plain("hello")), std::nullopt, "",
                 WriteFile("data/Guest1/blocklist.txt", kBoardList), "192.0.20.1"},
        // A whole address blocks its network: an IPv6 address its /64, an
        // IPv4 address itself.
        RuleCase{"Ipv6AddressBlocksItsNetwork", "Blocklist=on\n", Fixed(Plain("hello")), kBlocked, "blocklist",
                 WriteFile("data/Guest1/blocklist.txt", "addr:2001:db8:1:2::5\n"), "2001:db8:1:2:ffff::1"},
        RuleCase{"Ipv6NetworkWritten", "Blocklist=on\n", Fixed(Plain("hello")), kBlocked, "blocklist",
                 WriteFile("data/Guest1/blocklist.txt", "addr:2001:DB8:1:2::/64\n"), "2001:db8:1:2::77"},
        RuleCase{"Ipv6OtherNetwork", "Blocklist=on\n", Fixed(Plain("hello")), std::nullopt, "",
                 WriteFile("data/Guest1/blocklist.txt", "addr:2001:db8:1:2::5\n"), "2001:db8:1:3::5"},
        RuleCase{"Ipv4AddressIsItself", "Blocklist=on\n", Fixed(Plain("hello")), std::nullopt, "",
                 WriteFile("data/Guest1/blocklist.txt", "addr:192.0.2.1\n"), "192.0.2.10"},
        RuleCase{"Ipv4MappedAddress", "Blocklist=on\n", Fixed(Plain("hello")), kBlocked, "blocklist",
                 WriteFile("data/Guest1/blocklist.txt", "addr:192.0.2.1\n"), "::ffff:192.0.2.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The variants that hide a word from a byte comparison; each is read as
// the word it shows.
const char kVariantList[] = "viagra\nspam.example\n\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n";  // привет
auto VariantList() { return WriteFile("data/Guest1/blocklist.txt", kVariantList); }
void HtmlModeWithVariantList(const Install& in) {
    HtmlMode(in);
    VariantList()(in);
}

INSTANTIATE_TEST_SUITE_P(
    BlocklistVariants, RuleTest,
    testing::Values(
        RuleCase{"NonAsciiCase", "Blocklist=on\n",
                 Fixed(Plain("\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 friends")),  // ПРИВЕТ
                 kBlocked, "blocklist", VariantList()},
        RuleCase{"CyrillicLookalike", "Blocklist=on\n", Fixed(Plain("cheap vi\xD0\xB0gra")), kBlocked, "blocklist",
                 VariantList()},
        RuleCase{"ZeroWidthSpace", "Blocklist=on\n", Fixed(Plain("via\xE2\x80\x8Bgra")), kBlocked, "blocklist",
                 VariantList()},
        RuleCase{"SoftHyphen", "Blocklist=on\n", Fixed(Plain("via\xC2\xADgra")), kBlocked, "blocklist",
                 VariantList()},
        RuleCase{"Fullwidth", "Blocklist=on\n",
                 Fixed(Plain("\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x81\xEF\xBD\x87\xEF\xBD\x92\xEF\xBD\x81")),
                 kBlocked, "blocklist", VariantList()},
        RuleCase{"Entity", "Blocklist=on\n", Fixed(Plain("vi&#97;gra")), kBlocked, "blocklist", VariantList()},
        RuleCase{"TagInsideAWord", "Blocklist=on\n", Fixed(Plain("vi<b></b>agra")), kBlocked, "blocklist",
                 HtmlModeWithVariantList},
        RuleCase{"EntityInHtmlMode", "Blocklist=on\n", Fixed(Plain("<i>vi&#x61;gra</i>")), kBlocked, "blocklist",
                 HtmlModeWithVariantList},
        RuleCase{"PercentEscapeInAHost", "Blocklist=on\n", Fixed(Plain("see http://spam%2eexample/p")), kBlocked,
                 "blocklist", VariantList()},
        RuleCase{"InTheName", "Blocklist=on\n",
                 Fixed({{"Name", "\xEF\xBC\xB6\xEF\xBC\xA9\xC2\xAD\xEF\xBC\xA1GRA"}, {"Text", "hello"}}),
                 kBlocked, "blocklist", VariantList()},
        // What a reader reads as other words passes.
        RuleCase{"OtherWords", "Blocklist=on\n", Fixed(Plain("vi agra, spam example, \xD0\xBF\xD1\x80\xD0\xB8")),
                 std::nullopt, "", VariantList()}),
    [](const auto& info) { return std::string(info.param.name); });

// A stored article with these field lines, numbered n, and lastnum n.
auto Article(int n, const std::string& fields, const std::string& dir = "data/Guest1/") {
    // Returns a setup step as WriteFile does. `dir` is joined to the number directly, so it has to
    // end in a slash.
    return [n, fields, dir](const Install& in) {
        in.write(dir + std::to_string(n) + ".dat",
                 "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=10.0.0.1\n"
                 "remote-host=\n" + fields + "\n");
        // Written to the board's own directory even when the article goes to held, because listed
        // and held articles share one sequence of numbers.
        in.write("data/Guest1/lastnum.conf", std::to_string(n) + "\n");
    };
}
const char kDuplicate[] = "The same article is already on this board.";
// What a stored article holds for the post Plain("hi"): the name, and the text with one numbered
// key for its line.
const char kAnnHi[] = "query-name=Ann\nquery-text1=hi\n";

// An article counts as the same only if name and text both agree, and the blanks and line end
// around "hi" make no difference. The search covers the last 20 numbers: with lastnum 30 these are
// 11 to 30, so a copy at 11 is found and one at 10 is not. Held articles are searched as well.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, RuleTest,
    testing::Values(
        RuleCase{"Off", "Duplicates=off\n", Fixed(Plain("hi")), std::nullopt, "", Article(5, kAnnHi)},
        RuleCase{"OnOtherText", "Duplicates=on\n", Fixed(Plain("hi there")), std::nullopt, "", Article(5, kAnnHi)},
        RuleCase{"OnOtherName", "Duplicates=on\n", Fixed({{"Name", "Bob"}, {"Text", "hi"}}), std::nullopt, "",
                 Article(5, kAnnHi)},
        RuleCase{"OnSameFields", "Duplicates=on\n", Fixed(Plain("  hi \r\n")), kDuplicate, "duplicate",
                 Article(5, kAnnHi)},
        RuleCase{"OnSameAsHeld", "Duplicates=on\n", Fixed(Plain("hi")), kDuplicate, "duplicate",
                 Article(5, kAnnHi, "data/Guest1/held/")},
        RuleCase{"TwentiethBack", "Duplicates=on\n", Fixed(Plain("hi")), kDuplicate, "duplicate",
                 [](const Install& in) {
                     // Article sets lastnum to 11, so the 30 has to be written after it.
                     Article(11, kAnnHi)(in);
                     in.write("data/Guest1/lastnum.conf", "30\n");
                 }},
        RuleCase{"TwentyFirstBack", "Duplicates=on\n", Fixed(Plain("hi")), std::nullopt, "",
                 [](const Install& in) {
                     // This is the only article on the board. It is still out of reach, which
                     // shows that the search counts numbers and not the articles it finds.
                     Article(10, kAnnHi)(in);
                     in.write("data/Guest1/lastnum.conf", "30\n");
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Copies a reader cannot tell from the stored article.
const char kAnnHello[] = "query-name=Ann\nquery-text1=hello world\n";
INSTANTIATE_TEST_SUITE_P(
    DuplicateVariants, RuleTest,
    testing::Values(
        RuleCase{"Case", "Duplicates=on\n", Fixed({{"Name", "ANN"}, {"Text", "Hello World"}}), kDuplicate,
                 "duplicate", Article(5, kAnnHello)},
        RuleCase{"DoubledBlank", "Duplicates=on\n", Fixed(Plain("hello  world")), kDuplicate, "duplicate",
                 Article(5, kAnnHello)},
        RuleCase{"NoBreakSpace", "Duplicates=on\n", Fixed(Plain("hello\xC2\xA0world")), kDuplicate, "duplicate",
                 Article(5, kAnnHello)},
        RuleCase{"ZeroWidthSpace", "Duplicates=on\n", Fixed(Plain("hel\xE2\x80\x8Blo world")), kDuplicate,
                 "duplicate", Article(5, kAnnHello)},
        RuleCase{"LeadingNewline", "Duplicates=on\n", Fixed(Plain("\nhello world")), kDuplicate, "duplicate",
                 Article(5, kAnnHello)},
        RuleCase{"LineBreakForABlank", "Duplicates=on\n", Fixed(Plain("hello\r\nworld")), kDuplicate, "duplicate",
                 Article(5, kAnnHello)},
        RuleCase{"Fullwidth", "Duplicates=on\n",
                 Fixed(Plain("hello \xEF\xBD\x97\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x8C\xEF\xBD\x84")), kDuplicate,
                 "duplicate", Article(5, kAnnHello)},
        RuleCase{"TagsInHtmlMode", "Duplicates=on\n", Fixed(Plain("<b>hello</b> world")), kDuplicate, "duplicate",
                 [](const Install& in) {
                     HtmlMode(in);
                     Article(5, kAnnHello)(in);
                 }},
        // Another word, or the text in another field, is another article.
        RuleCase{"OtherWord", "Duplicates=on\n", Fixed(Plain("hello worlds")), std::nullopt, "",
                 Article(5, kAnnHello)},
        RuleCase{"OtherField", "Duplicates=on\n",
                 Fixed({{"Name", "Ann"}, {"HomeTitle", "hello world"}, {"Text", "hello world"}}), std::nullopt, "",
                 Article(5, kAnnHello)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The log line of a refused post.

TEST(GuardLog, TheLineNamesTheAddressAndNothingElse) {
    // Whatever the server passes as the address, the line stays one line
    // with the board, the reason and the address where a log watcher
    // looks for them.
    const struct {
        std::string given;
        // Letters, digits, dots and colons stay, and the comma, the spaces and the newline each
        // become a question mark. The last case would otherwise add a second address and a line of
        // its own to the log. An unset or empty address becomes a dash, so its place in the line
        // is never blank.
        std::string logged;
    } cases[] = {
        {"192.0.2.10", "192.0.2.10"},
        {"2001:db8::7", "2001:db8::7"},
        {cgitest::kUnset, "-"},
        {"", "-"},
        {"1.2.3.4, from 5.6.7.8\nInklyGuestbook: x", "1.2.3.4??from?5.6.7.8?InklyGuestbook:?x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cgitest::show(c.given));
        Install in;
        // The honeypot refuses the very first post and needs no earlier state, which makes it the
        // simplest way to get a log line.
        GuardedBoard(in, std::string("Honeypot=on\n"));
        Env env = From(c.given);
        CgiResult r = Sign(in, {{"Name", "A"}, {"Text", "hi"}, {"Subject", "x"}}, env);
        EXPECT_EQ(r.error(), std::optional<std::string>(kNeutral));
        EXPECT_EQ(r.err, "InklyGuestbook: refused a post to board Guest1: honeypot, from " + c.logged + "\n");
    }
}

// Ties the documentation to the real output: a change to the log line or to the documented pattern
// that breaks the match fails here.
TEST(GuardLog, TheDocumentedFail2banFilterMatchesTheLines) {
    // The second filter of docs/servers.md is the one for refused posts.
    std::ifstream doc(std::string(INKLY_SOURCE_DIR) + "/docs/servers.md");
    std::vector<std::string> filters;
    // The prefix "failregex = " is 12 characters long, so substr(12) leaves the bare pattern.
    for (std::string line; std::getline(doc, line);)
        if (line.rfind("failregex = ", 0) == 0) filters.push_back(line.substr(12));
    // The filter is picked by its position, so the count is pinned: adding or removing one in the
    // document stops the test here instead of checking the wrong pattern.
    ASSERT_EQ(filters.size(), 2u);
    // The placeholder is 6 characters long and is swapped for a group that captures an address.
    // The pattern before it must hold no capturing group of its own, because the address is read
    // from group 1 below.
    const std::size_t host = filters[1].find("<HOST>");
    ASSERT_NE(host, std::string::npos);
    // fail2ban's <HOST> stands for an address.
    const std::regex re(filters[1].substr(0, host) + "([0-9a-fA-F.:]+)" + filters[1].substr(host + 6));

    const struct {
        const char* name;
        std::string guard;
        Fields post;
    } cases[] = {
        {"token", "FormToken=on\n", Plain("hi")},
        {"rate", "RateLimit=1/600\n", Plain("again")},
        {"links", "MaxLinks=0\n", Plain("http://a.example")},
    };
    for (const auto& c : cases) {
        for (const std::string addr : {"192.0.2.9", "2001:db8::7"}) {
            SCOPED_TRACE(std::string(c.name) + " " + addr);
            Install in;
            GuardedBoard(in, c.guard, "MailToAdmin=false\n");
            // The rate rule needs one stored post from the same address before it refuses; the
            // token and link rules refuse the first post.
            if (c.guard.starts_with("RateLimit")) {
                ASSERT_TRUE(Stored(Sign(in, Plain("first"), From(addr))));
            }
            CgiResult r = Sign(in, c.post, From(addr));
            ASSERT_EQ(r.status, 1);
            // As the web server logs it, after its own prefix.
            const std::string logged = "[Tue Dec 22 07:00:00 2026] [cgi:error] [pid 1] AH01215: " + r.err;
            std::smatch m;
            // A search and not a full match, since the server's prefix stands before the program's
            // line. The captured address must then be exactly the one that posted, in IPv4 and in
            // IPv6 form.
            ASSERT_TRUE(std::regex_search(logged, m, re)) << logged;
            EXPECT_EQ(m[1].str(), addr);
        }
    }
}

// ---------------------------------------------------------------------------
// The rate limit counts stored posts per address.

TEST(GuardRateLimit, CountsStoredPostsPerAddress) {
    struct Step {
        const char* addr;
        bool stored;
    };
    const struct {
        const char* name;
        const char* guard;
        std::vector<Step> steps;
    } cases[] = {
        {"off", "RateLimit=off\n", {{"10.0.0.7", true}, {"10.0.0.7", true}, {"10.0.0.7", true}, {"10.0.0.7", true}}},
        {"two in ten minutes",
         "RateLimit=2/600\n",
         {{"10.0.0.7", true}, {"10.0.0.7", true}, {"10.0.0.7", false}, {"10.0.0.8", true}, {"10.0.0.7", false}}},
        {"one", "RateLimit=1/600\n", {{"2001:db8::1", true}, {"2001:db8::1", false}, {"2001:db8:0:1::2", true}}},
        // An IPv6 host has a /64 of its own: its addresses are one visitor;
        // IPv4 counts each address, an IPv4-mapped one as itself.
        {"one /64",
         "RateLimit=3/600\n",
         {{"2001:db8:1:2::1", true}, {"2001:db8:1:2::2", true}, {"2001:db8:1:2:ffff:ffff:ffff:ffff", true},
          {"2001:db8:1:2::4", false}, {"2001:DB8:1:2:0:0:0:5", false}, {"2001:db8:1:3::1", true},
          {"10.0.0.1", true}, {"10.0.0.2", true}, {"::ffff:10.0.0.1", true}, {"10.0.0.1", true},
          {"::ffff:10.0.0.1", false}}},
    };
    const std::string kRate =
        "Too many articles from your address: this board takes at most %N in 600 seconds from one address. "
        "Please try again later.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        GuardedBoard(in, std::string(c.guard));
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(i);
            Fields f = Plain("post " + std::to_string(++i));
            auto post = [&] { return Sign(in, f, From(s.addr)); };
            if (s.stored) {
                EXPECT_TRUE(Stored(post()));
            } else {
                std::string message = kRate;
                message.replace(message.find("%N"), 2, std::string(c.guard).substr(10, 1));
                EXPECT_TRUE(Refused(in, post, message, "rate", s.addr));
            }
        }
        // The state names no address.
        EXPECT_EQ(in.read("data/Guest1/guard.rate").value_or("").find("10.0.0"), std::string::npos);
    }
}

TEST(GuardRateLimit, EntriesOutsideTheWindowAreForgotten) {
    Install in;
    GuardedBoard(in, std::string("RateLimit=1/600\n"));
    ASSERT_TRUE(Stored(Sign(in, Plain("first"))));
    // An entry is a key, a space and the time of the post. The test keeps the key the program
    // wrote and needs no knowledge of how it is made from the address.
    auto state = in.read("data/Guest1/guard.rate");
    ASSERT_TRUE(state);
    // The same entry, dated eleven minutes back.
    std::string key = state->substr(0, state->find(' '));
    // Moving the entry back by 660 seconds puts it outside the 600-second window without any
    // waiting.
    in.write("data/Guest1/guard.rate", key + " " + std::to_string(std::time(nullptr) - 660) + "\n");
    EXPECT_TRUE(Stored(Sign(in, Plain("second"))));
    const std::string after = in.read("data/Guest1/guard.rate").value_or("");
    // One line is left, that of the second post. The expired entry is dropped from the file and
    // not merely ignored, or there would be two.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
}

// ---------------------------------------------------------------------------
// A form token sends one post.

TEST(GuardFormToken, ATokenIsAcceptedOnce) {
    Install in;
    GuardedBoard(in, std::string("FormToken=on\nMinSeconds=0\nDuplicates=on\n"), "MailToAdmin=false\n");
    const std::string token = FormToken(in);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(Stored(Sign(in, WithToken(Plain("the one post"), token), From("10.0.0.1"))));
    // The same token again, from the same and from four other addresses,
    // with other texts: each refused, nothing stored.
    int i = 0;
    for (const char* addr : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.0.2.4", "2001:db8::5"}) {
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(std::string(addr) + " " + std::to_string(k));
            const Fields again = WithToken(Plain("again " + std::to_string(++i)), token);
            EXPECT_TRUE(Refused(in, [&] { return Sign(in, again, From(addr)); }, kNeutral, "used-token", addr));
        }
    }
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
    // Another form's token posts, even one drawn in the same second.
    const std::string second = FormToken(in);
    EXPECT_NE(second, token);
    EXPECT_TRUE(Stored(Sign(in, WithToken(Plain("a second form"), second), From("10.0.0.2"))));
    // The state names no token.
    const std::string state = in.read("data/Guest1/guard.tokens").value_or("");
    EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 2) << state;
    EXPECT_EQ(state.find(token.substr(token.find('.') + 1, 16)), std::string::npos);
}

TEST(GuardFormToken, ARefusedPostLeavesTheTokenUnusedAndOldEntriesGo) {
    Install in;
    GuardedBoard(in, std::string("FormToken=on\nMinSeconds=0\nMaxAge=1000\nBlocklist=on\n"), "MailToAdmin=false\n");
    in.write("data/Guest1/blocklist.txt", "casino\n");
    const std::string token = FormToken(in);
    EXPECT_TRUE(Refused(in, [&] { return Sign(in, WithToken(Plain("best casino"), token)); }, kBlocked,
                        "blocklist"));
    // Entries older than MaxAge are dropped at the next write.
    in.write("data/Guest1/guard.tokens", std::string(32, 'a') + " " + std::to_string(kNow - 5000) + "\n");
    EXPECT_TRUE(Stored(Sign(in, WithToken(Plain("hello"), token))));
    const std::string state = in.read("data/Guest1/guard.tokens").value_or("");
    EXPECT_EQ(state.find(std::string(32, 'a')), std::string::npos) << state;
    EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 1) << state;
    // Tokens are not kept for a board that does not ask for them.
    Install off;
    GuardedBoard(off, std::string("FormToken=off\n"), "MailToAdmin=false\n");
    EXPECT_TRUE(Stored(Sign(off, Plain("hello"))));
    EXPECT_FALSE(off.exists("data/Guest1/guard.tokens"));
}

// ---------------------------------------------------------------------------
// NoFollow: the visitor's home page and the links in comments.

TEST(GuardNoFollow, VisitorLinksCarryTheRel) {
    // One post with three kinds of link: the home page, a web address in the text and a mail
    // address in the text.
    const Fields post = {{"Name", "Ann"},
                         {"Email", "ann@example.com"},
                         {"HomeURL", "http://ann.example"},
                         {"Text", "see http://a.example or mail bob@example.com"}};
    for (const char* setting : {"off", "on"}) {
        SCOPED_TRACE(setting);
        Install in;
        GuardedBoard(in, "NoFollow=" + std::string(setting) + "\n", "MailToAdmin=false\n");
        ASSERT_TRUE(Stored(Sign(in, post)));
        const std::string page = in.get("db=Guest1").page();
        // Empty when the setting is off, so the same expected strings then demand that the tag
        // closes right after the target, with no rel at all.
        const std::string rel = std::string(setting) == "on" ? " rel='nofollow ugc'" : "";
        EXPECT_NE(page.find("<a href='http://ann.example' target='_top'" + rel + ">http://ann.example</a>"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find("<a href='http://a.example' target='_top'" + rel + ">http://a.example</a>"),
                  std::string::npos);
        EXPECT_NE(page.find("<a href='mailto:bob@example.com' target='_top'" + rel + ">bob@example.com</a>"),
                  std::string::npos);
        // The board's own links never carry it.
        EXPECT_NE(page.find("<a href='InklyGuestbook.cgi?db=Guest1&mode=write'><img"), std::string::npos);
    }
}

// In HTML mode the visitor's own link elements get the rel; the rest of each
// tag stays as posted, and a rel of the visitor's is never kept.
TEST(GuardNoFollow, HtmlModeLinksCarryTheRel) {
    const std::string text = "<a href=\"http://a.example/\" title=t>x</a> <A HREF=http://b.example/>y</A> "
                             "<a href='https://c.example' rel=me onclick=x>z</a><b>b</b>";
    const struct {
        const char* setting;
        std::string shown;
    } cases[] = {
        {"off", "<a href=\"http://a.example/\" title=t>x</a> <A HREF=http://b.example/>y</A> "
                "<a href='https://c.example'>z</a><b>b</b> "},
        {"on", "<a href=\"http://a.example/\" title=t rel='nofollow ugc'>x</a> <A HREF=http://b.example/ "
               "rel='nofollow ugc'>y</A> <a href='https://c.example' rel='nofollow ugc'>z</a><b>b</b> "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Install in;
        GuardedBoard(in, "NoFollow=" + std::string(c.setting) + "\n", "MailToAdmin=false\nHTMLMode=true\n");
        ASSERT_TRUE(Stored(Sign(in, Plain(text))));
        const std::string page = in.get("db=Guest1").page();
        const std::string row = page.substr(page.find("Comments</td><td><font size=2 face='") + 1);
        EXPECT_EQ(cgitest::show(Between(row, "'>\n", "</font></td></tr>\n  <tr><td><img")), cgitest::show(c.shown));
    }
}

// ---------------------------------------------------------------------------
// The signing form's hidden fields.

TEST(GuardForm, DrawsTheTokenAndTheHoneypotWhenOn) {
    const struct {
        const char* guard;
        bool token, honeypot;
    } cases[] = {{"FormToken=off\nHoneypot=off\n", false, false},
                 {"FormToken=on\n", true, false},
                 {"Honeypot=on\n", false, true},
                 {"FormToken=on\nHoneypot=on\n", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guard);
        Install in;
        GuardedBoard(in, std::string(c.guard));
        const long before = static_cast<long>(std::time(nullptr));
        const std::string page = in.get("db=Guest1&mode=write").page();
        const long after = static_cast<long>(std::time(nullptr));
        const std::string form = "<form method=POST action='InklyGuestbook.cgi?db=Guest1&mode=writesave'>\n";
        ASSERT_NE(page.find(form), std::string::npos);
        const std::string token = Between(page, form + "<input type=hidden name=FormToken value='", "'>\n");
        EXPECT_EQ(!token.empty(), c.token);
        if (c.token) {
            const std::size_t dot = token.find('.');
            const long drawn = std::stol(token.substr(0, dot));
            EXPECT_GE(drawn, before);
            EXPECT_LE(drawn, after);
            const std::string nonce = token.substr(dot + 1, token.find('.', dot + 1) - dot - 1);
            EXPECT_EQ(nonce.size(), 16u);
            EXPECT_EQ(token, TokenAt(in, "Guest1", drawn, nonce));
        }
        const std::string trap =
            "  <tr class=guard-hp><td><label for=guard-hp>leave empty</label></td><td><input type=text name=Subject "
            "id=guard-hp value='' tabindex=-1 autocomplete=off></td></tr>\n<tr><td align=left><input type=submit";
        EXPECT_EQ(page.find(trap) != std::string::npos, c.honeypot) << page;
    }
}

// The installation's template hides the trap row from sight.
TEST(GuardForm, TemplateHidesTheTrap) {
    std::ifstream f(std::string(INKLY_SOURCE_DIR) + "/message/writehead.html");
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The class name has to stay the same as in the row the program draws, or the trap would be
    // visible. A template that cannot be read gives an empty text and fails here too.
    EXPECT_NE(text.find(".guard-hp { position: absolute; left: -10000px;"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A guard that is all off changes no page.

TEST(GuardOff, AllOffServesThePagesOfABoardWithoutGuard) {
    const std::string all_off =
        "FormToken=off\nMinSeconds=3\nMaxAge=86400\nHoneypot=off\nRateLimit=off\nMaxLinks=off\nDuplicates=off\n"
        "Blocklist=off\nModerate=off\nNoFollow=off\n";
    // Each run gets a fresh installation and goes through the same steps, so the two results can
    // be compared entry by entry.
    auto run = [](const std::optional<std::string>& guard) {
        Install in;
        GuardedBoard(in, guard);
        std::vector<std::string> pages;
        const Fields post = {{"Name", "Ann"}, {"HomeURL", "http://ann.example"}, {"Text", "see http://a.example"}};
        pages.push_back(in.get("db=Guest1&mode=write").page());
        pages.push_back(Sign(in, post).page());
        pages.push_back(Sign(in, post).page());  // a copy is stored again
        pages.push_back(in.get("db=Guest1").page());
        const std::string second = in.read("data/Guest1/2.dat").value_or("missing");
        // The lines before the address hold the time of the post, which may differ between the
        // runs, so the comparison starts after them.
        pages.push_back(second.substr(second.find("remote-addr=")));
        auto mails = in.mails();
        pages.push_back(mails.empty() ? "" : mails.back());
        return pages;
    };
    // The pages show the minute an article was posted: the two runs are
    // compared when they fell within one minute.
    std::vector<std::string> without, off;
    // Tries up to three times to get both runs into one minute. If none succeeds, the last pair is
    // compared as it is.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t minute = std::time(nullptr) / 60;
        without = run(std::nullopt);
        off = run(all_off);
        if (std::time(nullptr) / 60 == minute) break;
    }
    // An ASSERT, because the loop below indexes both lists by the length of one.
    ASSERT_EQ(without.size(), off.size());
    for (std::size_t i = 0; i < without.size(); ++i) EXPECT_EQ(cgitest::show(off[i]), cgitest::show(without[i])) << i;
}

// A guard.conf that exists but cannot be read must not be taken for a board without a guard, or
// the rules would silently be off. The list, the form and a post all have to stop.
TEST(GuardOff, DamagedGuardConfIsADamagedBoard) {
    Install in;
    GuardedBoard(in, std::nullopt);
    std::filesystem::create_directories(in.path("data/Guest1/guard.conf"));  // exists, cannot be read
    for (const char* query : {"db=Guest1", "db=Guest1&mode=write"}) {
        CgiResult r = in.get(query);
        EXPECT_EQ(r.error(), "There is a fatal error in database(Guest1)<br>You should better call the administrator.")
            << query;
    }
    CgiResult r = Sign(in, Plain("hi"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
}

// ---------------------------------------------------------------------------
// Held articles.

// The held-articles page's buttons as a browser posts them.
CgiResult Held(const Install& in, const std::string& action, int num, const std::string& password = "secret") {
    Fields f = {{"db", "Guest1"}, {"mode", "held"}, {"password", password}};
    // Without an action the request only opens the page, so no number is sent either.
    if (!action.empty()) {
        f.emplace_back("Num", std::to_string(num));
        f.emplace_back("action", action);
    }
    // Everything, the password included, goes in the body and the query string stays empty.
    return in.post("", cgitest::form(f));
}

TEST(GuardHeld, HeldArticlesWaitAndKeepTheirNumbers) {
    Install in;
    GuardedBoard(in, std::string("Moderate=on\n"), "ArticlesPerPage=2\n");
    // 1 and 2 listed before moderation, 3 to 5 held.
    in.write("data/Guest1/guard.conf", "Moderate=off\n");
    const std::string waits = "<center role=status><font size=2 face='arial'><b>Thank you. Your entry waits for approval "
                              "by the owner: it appears on this page once approved.</b></font></center>\n<p>\n";
    for (int i = 1; i <= 2; ++i) {
        CgiResult r = Sign(in, Plain("listed " + std::to_string(i)));
        ASSERT_TRUE(Stored(r));
        EXPECT_EQ(r.page().find("waits for approval by"), std::string::npos) << "a listed post's page";
    }
    in.write("data/Guest1/guard.conf", "Moderate=on\n");
    for (int i = 3; i <= 5; ++i) {
        CgiResult r = Sign(in, Plain("held " + std::to_string(i)));
        ASSERT_TRUE(Stored(r));
        EXPECT_EQ(cgitest::listed_numbers(r.page()), (std::vector<int>{2, 1})) << "the post's list page";
        // The visitor is told why the entry is not listed, above the list.
        EXPECT_NE(r.page().find("</b></font></center>\n\n<p>\n" + waits + "<table border=0"), std::string::npos)
            << r.page();
        EXPECT_TRUE(in.exists("data/Guest1/held/" + std::to_string(i) + ".dat"));
        EXPECT_FALSE(in.exists("data/Guest1/" + std::to_string(i) + ".dat"));
    }
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "5\n");
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1").page()), (std::vector<int>{2, 1}));
    EXPECT_EQ(in.get("db=Guest1").page().find("waits for approval by"), std::string::npos) << "the next visit's list";

    // The notice of a held article says it waits; a listed one's does not.
    // (the mail programs run on their own after the pages: the mailbox's
    // order is the order they started in, so each notice is known by its
    // text)
    auto mails = in.mails();
    ASSERT_EQ(mails.size(), 5u);
    auto notice = [&](const std::string& text) {
        const std::string body = "-- [ Text ] --------------------------------------\n" + text + "\n";
        std::string found;
        for (const std::string& m : mails)
            if (m.find(body) != std::string::npos) found = m;
        return found;
    };
    const std::string listed = notice("listed 2"), held = notice("held 5");
    ASSERT_FALSE(listed.empty());
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(listed.find("waits for approval"), std::string::npos) << listed;
    EXPECT_NE(held.find("This article waits for approval on the held-articles page of board Guest1; links need "
                        "the installation's INKLY_SITE_URL\n\n"),
              std::string::npos)
        << held;

    // The held page lists them newest first, with their buttons.
    CgiResult page = Held(in, "", 0);
    ASSERT_TRUE(Stored(page));
    EXPECT_EQ(cgitest::listed_numbers(page.page()), (std::vector<int>{5, 4, 3}));
    EXPECT_NE(page.page().find("<input type='hidden' name='Num' value='4'>\n  <button type='submit' name='action' "
                               "value='approve'>Approve</button> <button type='submit' name='action' "
                               "value='reject'>Reject</button>\n"),
              std::string::npos);

    // Approving 4 puts it in place under its number; rejecting 5 removes it.
    ASSERT_TRUE(Stored(Held(in, "approve", 4)));
    EXPECT_TRUE(in.exists("data/Guest1/4.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/held/4.dat"));
    EXPECT_NE(in.read("data/Guest1/4.dat")->find("query-text1=held 4\n"), std::string::npos);
    CgiResult rejected = Held(in, "reject", 5);
    ASSERT_TRUE(Stored(rejected));
    EXPECT_EQ(cgitest::listed_numbers(rejected.page()), (std::vector<int>{3}));
    EXPECT_FALSE(in.exists("data/Guest1/held/5.dat"));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "5\n");

    // Paging skips the held 3: the first page is 4 and 2, the next starts at 1.
    const std::string list = in.get("db=Guest1").page();
    EXPECT_EQ(cgitest::listed_numbers(list), (std::vector<int>{4, 2}));
    EXPECT_NE(list.find("<a href='InklyGuestbook.cgi?db=Guest1&mode=list&Num=1'>"), std::string::npos);
    EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1&mode=list&Num=1").page()), (std::vector<int>{1}));
    // A new post takes the next number, 6.
    ASSERT_TRUE(Stored(Sign(in, Plain("held 6"))));
    EXPECT_TRUE(in.exists("data/Guest1/held/6.dat"));
}

// What a post stopped between its file and its count leaves: an article file
// above lastnum.conf, in held/ or in the board.  No post acknowledged it: no
// page lists it, approval refuses it, and the post that takes its number
// removes it first, wherever it lies.
TEST(GuardHeld, AFileAboveTheCounterIsALeftoverNoPageTakesForAnArticle) {
    Install in;
    GuardedBoard(in, std::string("Moderate=on\n"), "MailToAdmin=false\n");
    ASSERT_TRUE(Stored(Sign(in, Plain("one"))));  // held 1
    auto leftover = [&](const std::string& where, int n) {
        in.write(where + std::to_string(n) + ".dat",
                 "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=10.0.0.9\n"
                 "remote-host=\nquery-name=Stopped\nquery-text1=stopped " + std::to_string(n) + "\n\n");
    };
    auto held_page = [&] { return cgitest::listed_numbers(Held(in, "", 0).page()); };
    auto text_of = [&](const std::string& rel) { return in.read(rel).value_or("(none)"); };
    {
        SCOPED_TRACE("a held leftover: not listed, not approved");
        leftover("data/Guest1/held/", 2);
        EXPECT_EQ(held_page(), (std::vector<int>{1}));
        EXPECT_EQ(Held(in, "approve", 2).error(), std::optional<std::string>("There is no held article number 2."));
        EXPECT_FALSE(in.exists("data/Guest1/2.dat"));
        EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "1\n");
    }
    {
        SCOPED_TRACE("the next held post takes the number: its own article, approvable");
        ASSERT_TRUE(Stored(Sign(in, Plain("two"))));
        EXPECT_NE(text_of("data/Guest1/held/2.dat").find("query-text1=two\n"), std::string::npos);
        EXPECT_EQ(held_page(), (std::vector<int>{2, 1}));
        ASSERT_TRUE(Stored(Held(in, "approve", 2)));
        const std::string list = in.get("db=Guest1").page();
        EXPECT_EQ(cgitest::listed_numbers(list), (std::vector<int>{2}));
        EXPECT_EQ(list.find("stopped"), std::string::npos);
    }
    {
        SCOPED_TRACE("moderation off: a held leftover goes with the post that takes its number");
        in.write("data/Guest1/guard.conf", "Moderate=off\n");
        leftover("data/Guest1/held/", 3);
        ASSERT_TRUE(Stored(Sign(in, Plain("three"))));
        EXPECT_NE(text_of("data/Guest1/3.dat").find("query-text1=three\n"), std::string::npos);
        EXPECT_FALSE(in.exists("data/Guest1/held/3.dat"));
        EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1").page()), (std::vector<int>{3, 2}));
        EXPECT_EQ(held_page(), (std::vector<int>{1}));
    }
    {
        SCOPED_TRACE("a leftover of the unmoderated board, then moderation on: never listed");
        leftover("data/Guest1/", 4);
        in.write("data/Guest1/guard.conf", "Moderate=on\n");
        ASSERT_TRUE(Stored(Sign(in, Plain("four"))));
        EXPECT_NE(text_of("data/Guest1/held/4.dat").find("query-text1=four\n"), std::string::npos);
        EXPECT_FALSE(in.exists("data/Guest1/4.dat"));
        const std::string list = in.get("db=Guest1").page();
        EXPECT_EQ(cgitest::listed_numbers(list), (std::vector<int>{3, 2}));
        EXPECT_EQ(list.find("stopped"), std::string::npos);
        EXPECT_EQ(held_page(), (std::vector<int>{4, 1}));
        ASSERT_TRUE(Stored(Held(in, "approve", 4)));
        EXPECT_EQ(cgitest::listed_numbers(in.get("db=Guest1").page()), (std::vector<int>{4, 3, 2}));
    }
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), "4\n");
}

TEST(GuardHeld, ActionsAreRefused) {
    const struct {
        const char* name;
        std::function<CgiResult(const Install&)> run;
        std::string error;
    } cases[] = {
        {"approve by GET",
         [](const Install& in) { return in.get("db=Guest1&mode=held&password=secret&Num=1&action=approve"); },
         "This request must be sent from the form."},
        {"wrong password", [](const Install& in) { return Held(in, "approve", 1, "wrong"); },
         "The password is incorrect."},
        {"no such held article", [](const Install& in) { return Held(in, "approve", 7); },
         "There is no held article number 7."},
        {"reject a listed article", [](const Install& in) { return Held(in, "reject", 2); },
         "There is no held article number 2."},
        {"unknown action", [](const Install& in) { return Held(in, "<b>", 1); }, "Unknown action(&lt;b&gt;)."},
        {"approve over an article put in place by hand",
         [](const Install& in) {
             // Approving must not overwrite an article that already stands under the same number,
             // so the move is refused and the held one stays.
             in.write("data/Guest1/1.dat", "by hand\n");
             return Held(in, "approve", 1);
         },
         "Permission denyed, when handling the held article 1.<br>Please, check your database permission."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        GuardedBoard(in, std::string("Moderate=on\n"), "MailToAdmin=false\n");
        ASSERT_TRUE(Stored(Sign(in, Plain("one"))));
        // Every case starts with article 1 held and article 2 listed. Number 2 exists but not as a
        // held article, so the held page must not be able to remove it.
        Article(2, kAnnHi)(in);
        const std::optional<std::string> held = in.read("data/Guest1/held/1.dat");
        CgiResult r = c.run(in);
        EXPECT_EQ(r.error(), c.error) << r.out;
        // Read before and after, so a refused action may neither remove the held article nor
        // change its content.
        EXPECT_EQ(in.read("data/Guest1/held/1.dat"), held);
    }
}

TEST(GuardHeld, PasswordGate) {
    Install in;
    GuardedBoard(in, std::string("Moderate=on\n"));
    for (const char* mode : {"held", "guard"}) {
        SCOPED_TRACE(mode);
        CgiResult r = in.get(std::string("db=Guest1&mode=") + mode);
        // Asking for the password is not an error, so the status is 0 even though nothing is shown
        // yet.
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.page().find("<input type='password' name='password'"), std::string::npos);
        EXPECT_NE(r.page().find(std::string("<input type='hidden' name='mode' value='") + mode + "'>"),
                  std::string::npos);
        // The page carries an admin token in place of the typed password,
        // and the token opens the page again.
        CgiResult open = in.post("", cgitest::form({{"db", "Guest1"}, {"mode", mode}, {"password", "secret"}}));
        ASSERT_TRUE(Stored(open));
        EXPECT_EQ(open.page().find("value='secret'"), std::string::npos);
        std::string token = Between(open.page(), "<input type='hidden' name='password' value='", "'>");
        ASSERT_FALSE(token.empty());
        CgiResult again = in.post("", cgitest::form({{"db", "Guest1"}, {"mode", mode}, {"password", token}}));
        EXPECT_TRUE(Stored(again));
    }
}

TEST(GuardHeld, DeleteIconRemovesAHeldArticle) {
    Install in;
    GuardedBoard(in, std::string("Moderate=on\n"), "MailToAdmin=false\n");
    ASSERT_TRUE(Stored(Sign(in, Plain("one"))));
    // The ordinary delete request names only a number and does not say that the article is held,
    // yet it has to find it in the held directory.
    CgiResult r = in.post("", cgitest::form({{"db", "Guest1"}, {"mode", "delete"}, {"Num", "1"}, {"password", "secret"}}));
    EXPECT_TRUE(Stored(r));
    EXPECT_FALSE(in.exists("data/Guest1/held/1.dat"));
}

// ---------------------------------------------------------------------------
// The guard page.

Fields GuardForm(std::map<std::string, std::string> changes) {
    std::map<std::string, std::string> values = {
        {"FormToken", "on"}, {"MinSeconds", "3"},    {"MaxAge", "86400"},   {"Honeypot", "on"},
        {"RateLimit", "3/600"}, {"MaxLinks", "2"},  {"Duplicates", "on"}, {"Blocklist", "on"},
        {"Moderate", "off"}, {"NoFollow", "on"}};
    // Lays the changes over a complete and valid set, so a case names only what it is about. An
    // empty value is still sent as a field.
    for (auto& [k, v] : changes) values[k] = v;
    Fields f = {{"db", "Guest1"}, {"mode", "guard"}, {"password", "secret"}, {"save", "1"}};
    // The page's field names carry a "g" in front, so FormToken is sent as gFormToken. The map
    // sorts its keys, so the fields go out in alphabetical order.
    for (auto& [k, v] : values) f.emplace_back("g" + k, v);
    return f;
}

TEST(GuardPage, ShowsAndSavesTheSettings) {
    Install in;
    GuardedBoard(in, std::nullopt);
    CgiResult shown = in.post("", cgitest::form({{"db", "Guest1"}, {"mode", "guard"}, {"password", "secret"}}));
    ASSERT_TRUE(Stored(shown));
    EXPECT_NE(shown.page().find("This board has no guard yet"), std::string::npos);
    EXPECT_NE(shown.page().find("<label><input type='radio' name='gFormToken' value='on' checked> On</label>"), std::string::npos);
    EXPECT_NE(shown.page().find("<input type='text' name='gRateLimit' id=gRateLimit value='3/600'"), std::string::npos);
    EXPECT_FALSE(in.exists("data/Guest1/guard.conf")) << "showing the page changes nothing";

    CgiResult saved = in.post("", cgitest::form(GuardForm({{"Moderate", "on"}, {"RateLimit", " 5/60 "}, {"MaxLinks", "off"}})));
    ASSERT_TRUE(Stored(saved));
    EXPECT_NE(saved.page().find("The settings were saved."), std::string::npos);
    EXPECT_EQ(in.read("data/Guest1/guard.conf"),
              "FormToken=on\nMinSeconds=3\nMaxAge=86400\nHoneypot=on\nRateLimit=5/60\nMaxLinks=off\nDuplicates=on\n"
              "Blocklist=on\nModerate=on\nNoFollow=on\n");
    EXPECT_NE(saved.page().find("<label><input type='radio' name='gModerate' value='on' checked> On</label>"), std::string::npos);
}

TEST(GuardPage, RefusesBadValuesAndGets) {
    const struct {
        const char* name;
        std::function<CgiResult(const Install&)> run;
        std::string error;
    } cases[] = {
        {"switch", [](const Install& in) { return in.post("", cgitest::form(GuardForm({{"Moderate", "yes"}}))); },
         "The value 'yes' is not valid for Moderate."},
        {"rate", [](const Install& in) { return in.post("", cgitest::form(GuardForm({{"RateLimit", "3/0"}}))); },
         "The value '3/0' is not valid for RateLimit."},
        {"escaped", [](const Install& in) { return in.post("", cgitest::form(GuardForm({{"MaxLinks", "<i>"}}))); },
         "The value '&lt;i&gt;' is not valid for MaxLinks."},
        {"missing", [](const Install& in) { return in.post("", cgitest::form(GuardForm({{"MinSeconds", ""}}))); },
         "The value '' is not valid for MinSeconds."},
        {"min over max",
         [](const Install& in) {
             // Each number is valid by itself; only the pair is refused, since no token could be
             // at least 100 and at most 10 seconds old.
             return in.post("", cgitest::form(GuardForm({{"MinSeconds", "100"}, {"MaxAge", "10"}})));
         },
         "MinSeconds must not be larger than MaxAge."},
        {"by GET", [](const Install& in) { return in.get("db=Guest1&mode=guard&password=secret&save=1"); },
         "This request must be sent from the form."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        // A single line, whereas a save writes all ten settings, so even a partial save would show
        // in the comparison below.
        GuardedBoard(in, std::string("Moderate=off\n"));
        CgiResult r = c.run(in);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(in.read("data/Guest1/guard.conf"), "Moderate=off\n");
    }
}

}  // namespace
