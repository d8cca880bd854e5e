// The text filter, its tokenizer, the address checks and the choice of filter
// mode for comments.
#include <gtest/gtest.h>

#include "cgi_run.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hcgi.h"
#include "internal.h"

using namespace hcgi_internal;  // the decoding steps and the tokenizer they check
#include "jot.h"
#include "jot_list.h"

namespace fs = std::filesystem;

namespace {

std::string Filtered(int mode, const std::string& text) {
    hFlush();  // the page so far, and stdout
    testing::internal::CaptureStdout();
    hPuts(mode, text);
    hFlush();  // the page so far, and stdout
    return testing::internal::GetCapturedStdout();
}

struct FilterCase {
    int mode;
    std::string in, out;
};

const FilterCase kFilterCases[] = {
    // Mode 0: unchanged.
    {0, "<b>x</b> & \"y\" 'z' http://a.bc", "<b>x</b> & \"y\" 'z' http://a.bc"},
    {0, "a\r\nb", "a\r\nb"},
    {0, "", ""},
    // Mode 1: escaped, no links.
    {1, "<b>x</b> & \"y\"", "&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;"},
    {1, "it's", "it's"},
    {1, "http://a.bc user@example.com", "http://a.bc user@example.com"},
    {1, "a`b(c)d{e}f[g]h,i", "a`b(c)d{e}f[g]h,i"},
    {1, "a\nb\r\nc", "a\nb\r\nc"},
    {1, "a<", "a&lt;"},
    {1, "<<>>", "&lt;&lt;&gt;&gt;"},
    {1, "", ""},
    // Mode 2: escaped, links with an empty target.
    {2, "see http://a.bc/x, ok", "see <a href='http://a.bc/x' target=''>http://a.bc/x</a>, ok"},
    {2, "(http://a.bc)", "(<a href='http://a.bc' target=''>http://a.bc</a>)"},
    // The punctuation of the sentence after an address stays text.
    {2, "http://a.bc.", "<a href='http://a.bc' target=''>http://a.bc</a>."},
    {2, "see https://example.org/photos.", "see <a href='https://example.org/photos' target=''>https://example.org/photos</a>."},
    {2, "http://a.bc/x, ok", "<a href='http://a.bc/x' target=''>http://a.bc/x</a>, ok"},
    {2, "http://a.bc;", "<a href='http://a.bc' target=''>http://a.bc</a>;"},
    {2, "http://a.bc:", "<a href='http://a.bc' target=''>http://a.bc</a>:"},
    {2, "http://a.bc!", "<a href='http://a.bc' target=''>http://a.bc</a>!"},
    {2, "http://a.bc/?", "<a href='http://a.bc/' target=''>http://a.bc/</a>?"},
    {2, "http://a.bc/x?!.", "<a href='http://a.bc/x' target=''>http://a.bc/x</a>?!."},
    {2, "http://a.bc:8080/x.html?q=1.", "<a href='http://a.bc:8080/x.html?q=1' target=''>http://a.bc:8080/x.html?q=1</a>."},
    {2, "http://a.bc/x)", "<a href='http://a.bc/x' target=''>http://a.bc/x</a>)"},
    {2, "http://a.bc/x).", "<a href='http://a.bc/x' target=''>http://a.bc/x</a>)."},
    {2, "(see http://a.bc).", "(see <a href='http://a.bc' target=''>http://a.bc</a>)."},
    {2, "a@b.cc.", "<a href='mailto:a@b.cc' target=''>a@b.cc</a>."},
    {2, "mail a@b.cc, or", "mail <a href='mailto:a@b.cc' target=''>a@b.cc</a>, or"},
    {2, "mailto:a@b.cc?", "<a href='mailto:a@b.cc' target=''>mailto:a@b.cc</a>?"},
    {2, "news:comp.lang.", "<a href='news:comp.lang' target=''>news:comp.lang</a>."},
    {2, "x.y.", "x.y."},
    {2, "mailto:.", "mailto:."},
    {3, "go http://x.y.\n", "go <a href='http://x.y' target='_top'>http://x.y</a>.\n"},
    {5, "<p>http://a.bc.</p>", "<a href='http://a.bc' target=''>http://a.bc</a>."},
    {6, "<b>a@b.cc!</b>", "<a href='mailto:a@b.cc' target='_top'>a@b.cc</a>!"},
    {1, "http://a.bc.", "http://a.bc."},
    {4, "http://a.bc.", "http://a.bc."},
    {2, "HTTP://A.BC", "HTTP://A.BC"},
    {2, "ftp://f.x", "<a href='ftp://f.x' target=''>ftp://f.x</a>"},
    {2, "telnet://t.x", "<a href='telnet://t.x' target=''>telnet://t.x</a>"},
    {2, "news:comp.lang", "<a href='news:comp.lang' target=''>news:comp.lang</a>"},
    {2, "mailto:a@b.cc", "<a href='mailto:a@b.cc' target=''>mailto:a@b.cc</a>"},
    {2, "https://a.bc", "<a href='https://a.bc' target=''>https://a.bc</a>"},
    {2, "see https://a.bc/x?y=1, ok", "see <a href='https://a.bc/x?y=1' target=''>https://a.bc/x?y=1</a>, ok"},
    {2, "HTTPS://A.BC", "HTTPS://A.BC"},
    {2, "https:/a.bc", "https:/a.bc"},
    {2, "a@b.cc", "<a href='mailto:a@b.cc' target=''>a@b.cc</a>"},
    {2, "x@y", "x@y"},
    {2, "first.last@b.cc", "<a href='mailto:first.last@b.cc' target=''>first.last@b.cc</a>"},
    {2, "jy+gb@b.cc", "<a href='mailto:jy+gb@b.cc' target=''>jy+gb@b.cc</a>"},
    {2, "first..last@b.cc", "first..last@b.cc"},
    // Tabs, ';' and ':' are not delimiters: the token does not begin with
    // the scheme.
    {2, "\thttp://a.bc", "\thttp://a.bc"},
    {2, "x;http://a.bc", "x;http://a.bc"},
    // A quote ends the token, so a link can never leave its attribute.
    {2, "http://a.bc/'onclick=x", "<a href='http://a.bc/' target=''>http://a.bc/</a>'onclick=x"},
    {2, "http://a.bc/\"><script>",
     "<a href='http://a.bc/' target=''>http://a.bc/</a>&quot;&gt;&lt;script&gt;"},
    {2, "<http://a.bc>", "&lt;<a href='http://a.bc' target=''>http://a.bc</a>&gt;"},
    {2, "a  b", "a  b"},
    // Mode 3: escaped, links in the full window.
    {3, "mail user@example.com",
     "mail <a href='mailto:user@example.com' target='_top'>user@example.com</a>"},
    {3, "a&b<c>\"d\"'e'", "a&amp;b&lt;c&gt;&quot;d&quot;'e'"},
    {3, "go http://x.y\n", "go <a href='http://x.y' target='_top'>http://x.y</a>\n"},
    {3, "https://x.y/'><script>",
     "<a href='https://x.y/' target='_top'>https://x.y/</a>'&gt;&lt;script&gt;"},
    // Mode 4: tags dropped, no links.
    {4, "<b>bold</b> text", "bold text"},
    {4, "x <i>http://a.bc</i>", "x http://a.bc"},
    {4, "a&b \"c\" 'd'", "a&b \"c\" 'd'"},
    {4, "a > b", "a  b"},
    {4, "1 < 2 and 3", "1 "},
    {4, "a<b\nc>d", "ad"},
    {4, "a\nb", "a\nb"},
    // Mode 5: tags dropped, links with an empty target.
    {5, "<b>bold</b> text <a href=x>l</a>", "bold text l"},
    {5, "a\r\nb", "a\r\nb"},
    {5, "<p>http://a.bc</p>", "<a href='http://a.bc' target=''>http://a.bc</a>"},
    {5, "<a href='http://evil'>x</a>", "x"},
    // Mode 6: tags dropped, links in the full window.
    {6, "go http://x.y", "go <a href='http://x.y' target='_top'>http://x.y</a>"},
    {6, "<b>https://x.y</b>", "<a href='https://x.y' target='_top'>https://x.y</a>"},
    {6, "<a href=x>mail a@b.cc</a>", "mail <a href='mailto:a@b.cc' target='_top'>a@b.cc</a>"},
    {6, "<br\n>line", "line"},
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// FilterCase. Without it a failing parameter would be shown as a dump of its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << "mode " << c.mode << " \"" << c.in << "\""; }

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, WritesFilteredText) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(Filtered(c.mode, c.in), c.out) << "mode " << c.mode << ", «" << c.in << "»";
}

// Each row becomes a test of its own, numbered by its place in the table, so a row inserted in the
// middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(AllModes, FilterTest, testing::ValuesIn(kFilterCases));

TEST(Filter, EveryModeWritesALineFeedOutsideATag) {
    // 0 to 6 are the modes hPuts accepts; 7 and -1 end the run in the next test. A line feed
    // inside a tag is different: modes 4 to 6 drop it with the tag.
    for (int mode = 0; mode <= 6; ++mode)
        EXPECT_EQ(Filtered(mode, "one\ntwo"), "one\ntwo") << "mode " << mode;
}

using cgitest::child_output_path;
using cgitest::read_and_remove;

TEST(Filter, ModeOutsideTheTableEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int mode : {7, -1}) {
        const std::string path = child_output_path("mode" + std::to_string(mode));
        EXPECT_EXIT(
            {
                if (!std::freopen(path.c_str(), "wb", stdout)) _exit(3);
                hPuts(mode, "unfiltered-words");
                hFlush();  // the page so far, and stdout
                _exit(0);
            },
            testing::ExitedWithCode(1), "");
        std::string out = read_and_remove(path);
        EXPECT_NE(out.find("<i>_autolink() : Invalid Mode (" + std::to_string(mode) + ")</i>"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("unfiltered-words"), std::string::npos) << out;
    }
}

TEST(Filter, PrintfFormatsThenFilters) {
    hFlush();  // the page so far, and stdout
    testing::internal::CaptureStdout();
    int n = hPrintf(1, "%s<%d>", "a", 5);
    hFlush();  // the page so far, and stdout
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a&lt;5&gt;");
    EXPECT_EQ(n, 4);

    testing::internal::CaptureStdout();
    n = hPrintf(3, "see %s", "http://a.bc");
    hFlush();  // the page so far, and stdout
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "see <a href='http://a.bc' target='_top'>http://a.bc</a>");
    EXPECT_EQ(n, 15);
}

TEST(Filter, PrintfOver1000BytesEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = child_output_path("printf");
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "wb", stdout)) _exit(3);
            std::string big(1001, 'p');
            hPrintf(1, "%s", big.c_str());
            hFlush();  // the page so far, and stdout
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    std::string out = read_and_remove(path);
    EXPECT_NE(out.find("<i>hprintf : Message is too long</i>"), std::string::npos) << out;
    EXPECT_EQ(out.find("ppp"), std::string::npos);
}

// ---------------------------------------------------------------------------
// _strtok2

struct Token {
    // None marks the end of the text, while an empty string is a real token. `found` is '\0' when
    // the text ran out instead of a delimiter ending the token.
    std::optional<std::string> text;
    char found;
};

std::vector<Token> Tokens(const std::string& text, const std::string& delimiters) {
    std::vector<Token> out;
    TokenState state;
    // 'X' is not a delimiter in these cases, so a call that leaves `found` unwritten shows up in
    // the comparison. It is put back before each further call.
    char found = 'X';
    // The first call hands over the text; later ones pass none and go on from `state`, much as
    // with strtok.
    auto t = _strtok2(state, text, delimiters, found);
    // The bound stops a tokenizer that does not come to an end. The none entry is stored before
    // the loop breaks, so the expected lists finish with it.
    for (int guard = 0; guard < 100; ++guard) {
        out.push_back({t ? std::optional<std::string>(std::string(*t)) : std::nullopt, found});
        if (!t) break;
        found = 'X';
        t = _strtok2(state, std::nullopt, delimiters, found);
    }
    return out;
}

struct TokCase {
    std::string text, delimiters;
    std::vector<Token> tokens;
};

TEST(Strtok2, TokensAndTheBytesThatEndedThem) {
    const std::optional<std::string> none;
    // Unlike with strtok, neighbouring delimiters are not merged: "a,,b" gives "a", "" and "b". A
    // delimiter at the very end opens no further token, so "a," gives just "a", yet "," alone
    // gives one empty token for the nothing before it.
    const TokCase cases[] = {
        {"a,,b", ",", {{"a", ','}, {"", ','}, {"b", '\0'}, {none, '\0'}}},
        {"a,", ",", {{"a", ','}, {none, '\0'}}},
        {"", ",", {{none, '\0'}}},
        {",", ",", {{"", ','}, {none, '\0'}}},
        {"ab", ",", {{"ab", '\0'}, {none, '\0'}}},
        {"x y<z", " <", {{"x", ' '}, {"y", '<'}, {"z", '\0'}, {none, '\0'}}},
        {"a\tb.c", " ", {{"a\tb.c", '\0'}, {none, '\0'}}},
    };
    for (const auto& c : cases) {
        std::vector<Token> got = Tokens(c.text, c.delimiters);
        // Has to stop the test when the lengths differ, since the loop below indexes both lists up
        // to got.size().
        ASSERT_EQ(got.size(), c.tokens.size()) << "«" << c.text << "»";
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.tokens[i].text) << "«" << c.text << "» token " << i;
            EXPECT_EQ(got[i].found, c.tokens[i].found) << "«" << c.text << "» token " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Address checks

TEST(CheckEmail, Table) {
    // 50 + 1 + 9 bytes is the greatest length accepted; the row that puts one more "a" in front
    // reaches 61 and is refused. The ASSERT keeps both rows meaningful if a part is edited.
    const std::string sixty = std::string(50, 'a') + "@" + "bcd.ef.gh";  // 60 bytes
    ASSERT_EQ(sixty.size(), 60u);
    // 6 + 44 + 1 + 9 bytes. The run of "d" also keeps the last dot away from the @, where it would
    // be refused.
    const std::string sixty_dotted = "a.b+c." + std::string(44, 'd') + "@" + "bcd.ef.gh";
    ASSERT_EQ(sixty_dotted.size(), 60u);
    const std::pair<std::optional<std::string>, int> cases[] = {
        // Accepted before, accepted still.
        {"user@example.com", 1},
        {"ann@mail.example.co.kr", 1},        // 3 dots
        {"k@a.b.c.d.e", 1},                   // 4 dots
        {"user@example.com.", 1},             // final dot accepted
        {"ann@a.", 1},
        {"ann_x-y@a-b.c_d", 1},
        {"ANN9@EXAMPLE.COM", 1},
        {sixty, 1},
        // Refused before, refused still.
        {"ann@a", 0},                         // no dot
        {"@a.bc", 0},                         // @ at the start
        {"ann@.bc", 0},                       // dot right after the @
        {"ann@a..bc", 0},                     // two dots in a row
        {"k@a.b.c.d.e.f", 0},                 // 5 dots
        {"a@b@c.d", 0},
        {"us er@example.com", 0},
        {"100%@example.com", 0},
        {"ann@a.b\xB1", 0},
        {"ann@a.b ", 0},
        {"", 0},
        {"plain", 0},
        {".ann@a.bc", 0},                     // a dot at the start
        {"a" + sixty, 0},                     // 61 bytes
        {std::nullopt, 0},
        // Dots and "+" before the @: accepted now.
        {"first.last@example.com", 1},
        {"jy+gb@mail.example.co.kr", 1},
        {"user+tag@example.com", 1},
        {"a.b.c.d.e.f.g@x.yz", 1},            // dots before the @ are not counted
        {"a.b.c.d.e.f.g@a.b.c.d.e", 1},
        {"a+b.c+d@x.yz", 1},
        {"+@x.yz", 1},
        {"a++@x.yz", 1},
        {sixty_dotted, 1},
        // ... but not at the end of that part, not twice in a row, and the
        // rules after the @ stay.
        {"first.@example.com", 0},            // a dot right before the @
        {"first..last@example.com", 0},       // two dots in a row
        {".@x.yz", 0},
        {"a.b@x", 0},                         // no dot after the @
        {"a.b@x.y.z.w.v.u", 0},               // 5 dots after the @
        {"a.b@.x.yz", 0},
        {"ann@b+c.de", 0},                    // "+" after the @
        {"ann@b.de+", 0},
        {"a b.c@x.yz", 0},
        {"x" + sixty_dotted, 0},              // 61 bytes
        {"a.b@c@x.yz", 0},
    };
    for (const auto& [text, expected] : cases) {
        std::optional<std::string_view> view;
        if (text) view = *text;
        EXPECT_EQ(hCheckEmail(view), expected) << "«" << text.value_or("(none)") << "»";
    }
}

// Today's rules (no dot and no "+" before the @), written out as the
// reference: every address they accept must stay accepted.
int OldCheckEmail(std::string_view text) {
    if (text.size() > 60) return 0;
    int count = 0;
    for (std::size_t j = 0; j < text.size(); ++j) {
        char c = text[j];
        if (c == '@') {
            if (++count != 1 || j == 0) return 0;
        } else if (c == '.') {
            // A dot before the @ makes `count` 1 and is refused. This condition has to come first:
            // for a dot at j = 0 it ends the check before text[j - 1] is read.
            if (++count <= 1 || count > 5 || text[j - 1] == '@' || text[j - 1] == '.') return 0;
        } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return 0;
        }
    }
    // `count` is 0 here when there was no @, and 1 when no dot followed it, as in "ann@a"; both
    // are refused.
    return count >= 2 && count <= 5;
}

TEST(CheckEmail, AcceptsEverythingAcceptedBefore) {
    // Every text of up to 7 bytes over the bytes that matter.
    const std::string alphabet = "a@.+-_ ";
    std::string text;
    int accepted_before = 0, accepted_now = 0;
    // Checks the current text, then each extension of it by one byte: 960800 texts for 7 symbols
    // and up to 7 bytes. An accepted address this short has at most two dots after the @, so the
    // limits of four dots and 60 bytes are left to the table above.
    std::function<void(std::size_t)> walk = [&](std::size_t left) {
        const int before = OldCheckEmail(text), now = hCheckEmail(std::string_view(text));
        accepted_before += before;
        accepted_now += now;
        if (before) {
            ASSERT_EQ(now, 1) << "«" << text << "»";
        }
        // The other direction: a newly accepted text must owe it to a "+" or to a dot before the
        // @. Without an @, find gives npos and substr takes the whole text.
        if (now && text.find('+') == std::string::npos &&
            text.substr(0, text.find('@')).find('.') == std::string::npos) {
            ASSERT_EQ(before, 1) << "«" << text << "» is new but holds no dot or + before the @";
        }
        if (left == 0) return;
        for (char c : alphabet) {
            text.push_back(c);
            walk(left - 1);
            text.pop_back();
            // A failed ASSERT leaves just the current call of `walk`, so the outer calls have to
            // look at the failure state to stop as well.
            if (HasFatalFailure()) return;
        }
    };
    walk(7);
    // Keeps the walk from passing emptily, as its first check would if both functions refused
    // everything.
    EXPECT_GT(accepted_before, 1000);
    EXPECT_GT(accepted_now, accepted_before);
}

TEST(CheckURL, Table) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"http://www.example.com/", 1}, {"ftp://x", 1}, {"telnet://h", 1}, {"mailto:a", 1},
        {"news:x", 1},  {"http://", 1}, {"HTTP://x", 0},
        {" http://x", 0}, {"http:/x", 0}, {"javascript:alert(1)", 0}, {"", 0},
        {"http", 0},    {"www.example.com", 0}, {std::nullopt, 0},
        // https: accepted now, byte-exact and in lower case like the others.
        {"https://x", 1}, {"https://", 1}, {"https://minsu.example.net/", 1},
        {"HTTPS://x", 0}, {"Https://x", 0}, {"https:/x", 0}, {"https:x", 0}, {"https", 0},
        {" https://x", 0},
    };
    for (const auto& [text, expected] : cases) {
        std::optional<std::string_view> view;
        if (text) view = *text;
        EXPECT_EQ(hCheckURL(view), expected) << "«" << text.value_or("(none)") << "»";
    }
}

// ---------------------------------------------------------------------------
// The filter mode for comments

TEST(FindMode, HtmlModeThenLinkTarget) {
    struct Case {
        std::string html, target;
        int mode;
    };
    // Exactly "true" selects mode 0, whatever the target. Other texts, "TRUE" and "true "
    // included, get an escaping mode: 2 for an empty target, 3 for a non-empty one. The target's
    // name does not survive in the mode: "main" gives 3, whose links say '_top'.
    const Case cases[] = {
        {"true", "_top", 0}, {"true", "", 0},   {"false", "_top", 3}, {"false", "", 2},
        {"TRUE", "_top", 3}, {"True", "", 2},   {"yes", "", 2},       {"", "main", 3},
        {"false", "x", 3},   {"true ", "", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindMode(c.html, c.target), c.mode)
            << "HTMLMode «" << c.html << "», LinkTarget «" << c.target << "»";
}

}  // namespace
