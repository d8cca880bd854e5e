// The request driver seen from outside: header, banner, timing comment, exit
// status, the board checks, request decoding, the request body, the
// first-contact page, configuration defaults and the error page.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cgi_run.h"

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;

namespace {

// The header block of every page; the password prompt and the admin form
// also forbid caching.
const std::string kHeader =
    "Content-type: text/html\nX-Content-Type-Options: nosniff\nX-Frame-Options: SAMEORIGIN\n"
    "Content-Security-Policy: frame-ancestors 'self'\nReferrer-Policy: same-origin\n\n";
// Cuts the final newline, which is the blank line ending the header block, adds the extra header
// there and closes the block again. Appending without the cut would put Cache-Control into the
// page body.
const std::string kNoStoreHeader =
    kHeader.substr(0, kHeader.size() - 1) + "Cache-Control: no-store\n\n";
const std::string kDashes = "<!----------------------------------------------------------->";
// Four characters of opening, 55 blanks and three of closing make the 62 characters of a banner
// line.
const std::string kEmptyFramed = "<!--" + std::string(55, ' ') + "-->";
const std::string kVersionLine = "<!-- InklyGuestbook CGI 'InklyGuestbook.cgi Version 3.2.2' -->";

// Splits at newlines and drops them. A final newline adds no empty entry, while an empty line in
// the middle does: "a\n\nb\n" gives a, an empty string and b. Text after the last newline is kept
// as a line of its own.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t e = text.find('\n', pos);
        if (e == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, e - pos));
        pos = e + 1;
    }
    return lines;
}

// Checks the header block and the banner at the start of every page.
void ExpectHeaderAndBanner(const CgiResult& r) {
    // The two header blocks part at the last byte of kHeader, a newline in one and the C of
    // Cache-Control in the other, so a page can match only one of them. Either is accepted here;
    // which page must forbid caching is not checked.
    const std::string& header = r.out.compare(0, kHeader.size(), kHeader) == 0 ? kHeader : kNoStoreHeader;
    ASSERT_EQ(r.out.compare(0, header.size(), header), 0) << r.out.substr(0, 300);
    std::vector<std::string> lines = Lines(r.out.substr(header.size()));
    // Must stop here when lines are missing, since the checks below index up to lines[11]. An
    // ASSERT in a helper leaves only the helper; the calling test goes on with its next page.
    ASSERT_GE(lines.size(), 12u);
    for (int i = 0; i < 11; ++i) {
        const std::string& l = lines[i];
        EXPECT_EQ(l.size(), 62u) << "banner line " << i + 1 << ": «" << l << "»";
        EXPECT_EQ(l.compare(0, 4, "<!--"), 0) << "banner line " << i + 1;
        // The size test keeps the subtraction from wrapping round on a line shorter than three
        // characters, which the non-fatal length check above lets through.
        EXPECT_EQ(l.substr(l.size() >= 3 ? l.size() - 3 : 0), "-->") << "banner line " << i + 1;
    }
    EXPECT_EQ(lines[0], kDashes);
    EXPECT_EQ(lines[1], kVersionLine);
    EXPECT_EQ(lines[2], kEmptyFramed);
    EXPECT_EQ(lines[4], kEmptyFramed);
    EXPECT_EQ(lines[6], kEmptyFramed);
    EXPECT_EQ(lines[9], kEmptyFramed);
    EXPECT_EQ(lines[10], kDashes);
    // The credit lines are held to the frame and to not being blank; their wording is left open.
    for (int i : {3, 5, 7, 8}) EXPECT_NE(lines[i], kEmptyFramed) << "credit line " << i + 1;
    EXPECT_EQ(lines[11], "") << "the banner ends with an empty line";
}

// The link names Guest1, so this text fits only boards of that name. Tests with other boards spell
// the message out.
const char kFirstContact[] =
    "Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
    "configurations.<br>Click <a href='InklyGuestbook.cgi?db=Guest1&mode=admin'>Admin</a>.";

// A page is the list page when it holds the list's fixed header row.
bool IsListPage(const CgiResult& r) {
    // The error test comes first so that an error page cannot pass as a list, whatever text it
    // holds.
    return !r.error() && r.page().find("<b>Access : ") != std::string::npos;
}

// Gives each test its own installation with Guest1 already configured, so counters and files
// changed by one test are not seen by another. Tests that need a board without a configuration, or
// with a special one, use TEST and build their own Install.
class Driver : public testing::Test {
protected:
    void SetUp() override { inst.configured_board("Guest1"); }
    Install inst;
};

// ---------------------------------------------------------------------------
// Header, banner, timing comment, exit status

TEST_F(Driver, EveryPageStartsWithHeaderAndBanner) {
    ExpectHeaderAndBanner(inst.get("db=Guest1"));        // list page
    ExpectHeaderAndBanner(inst.get("db=Guest1&mode=write"));
    ExpectHeaderAndBanner(inst.get(""));                 // error page
    ExpectHeaderAndBanner(inst.get("db=Nowhere"));
    // Created without a configuration, so the request passes the check for the directory and stops
    // at the welcome.
    inst.board("Fresh");
    ExpectHeaderAndBanner(inst.get("db=Fresh"));         // first contact
}

// ExpectHeaderAndBanner demands 62 characters of the same lines that it compares with these
// constants. A constant of another length could never satisfy both checks, and this test points to
// the constant rather than to the page.
TEST(DriverBanner, FixedLinesAreTheirOwnLength) {
    // The literal lines themselves keep the 62-character frame.
    EXPECT_EQ(kDashes.size(), 62u);
    EXPECT_EQ(kEmptyFramed.size(), 62u);
    EXPECT_EQ(kVersionLine.size(), 62u);
}

TEST_F(Driver, NormalRunEndsWithTimingCommentAndStatus0) {
    for (const char* query : {"db=Guest1", "db=Guest1&mode=list", "db=Guest1&mode=write"}) {
        CgiResult r = inst.get(query);
        EXPECT_EQ(r.status, 0) << query;
        EXPECT_TRUE(r.has_timing()) << query;
        // Anchored at the end, so nothing may follow the comment and its newline. Exactly two
        // decimals are required: 0.05 matches, 0.5 does not.
        static const std::regex timing("\n<!-- Running time [0-9]+\\.[0-9]{2} second\\(s\\) -->\n$");
        EXPECT_TRUE(std::regex_search(r.out, timing)) << query << ": " << r.out.substr(r.out.size() > 80 ? r.out.size() - 80 : 0);
        EXPECT_EQ(r.err, "") << query;
    }
}

TEST_F(Driver, ErrorPagesEndWithStatus1AndNoTimingComment) {
    // The queries stop at different points: no name, an empty name, a forbidden character, a
    // missing directory and, last, an unknown mode on a good board.
    for (const char* query : {"", "db=", "db=a_b", "db=Nowhere", "db=Guest1&mode=LIST"}) {
        CgiResult r = inst.get(query);
        EXPECT_EQ(r.status, 1) << query;
        EXPECT_FALSE(r.has_timing()) << query;
        EXPECT_EQ(r.out.find("Running time"), std::string::npos) << query;
        // The substr below counts back eight characters, the length of the closing tag and its
        // newline, and would wrap round on shorter output.
        ASSERT_GE(r.out.size(), 8u);
        EXPECT_EQ(r.out.substr(r.out.size() - 8), "</html>\n") << query;
        EXPECT_EQ(r.err, "") << query;
    }
}

// ---------------------------------------------------------------------------
// The error page

TEST_F(Driver, ErrorPageStructure) {
    // An empty board name is the simplest way to an error page with a fixed message. The page is
    // then compared byte for byte at both ends, and only the credits between them are checked by
    // their features.
    CgiResult r = inst.get("db=");
    const std::string head =
        "<html>\n"
        "<body bgcolor=white>\n\n"
        "  <font color=red size=6><B>Error !!!</B></font><br><br>\n\n"
        "  <font size=3><b><i>You must specify the database name.</i></b></font><br><br>\n\n"
        "  <center><font size=2>\n";
    const std::string tail =
        "    <a href='javascript:history.back()'>BACK</a>\n"
        "  </font></center>\n\n"
        "</body>\n"
        "</html>\n";
    const std::string body = r.body();
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << cgitest::show(body);
    // Head and tail are each checked on their own, so a short body could let them overlap. This
    // rules that out and keeps the length computed for the middle part from wrapping round.
    ASSERT_GE(body.size(), head.size() + tail.size());
    ASSERT_EQ(body.substr(body.size() - tail.size()), tail) << cgitest::show(body);
    // Between them, three credit lines indented by four blanks.
    std::vector<std::string> credits =
        Lines(body.substr(head.size(), body.size() - head.size() - tail.size()));
    // Fatal because the checks below index credits[0] to credits[2].
    ASSERT_EQ(credits.size(), 3u) << cgitest::show(body);
    for (const auto& l : credits) EXPECT_EQ(l.compare(0, 4, "    "), 0) << l;
    // Counts occurrences by restarting the search one character after each hit, so overlapping
    // ones would count too.
    auto count = [](const std::string& s, const std::string& what) {
        int n = 0;
        for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    };
    // A bracketed pair of links to the maker's home pages, both to the top frame.
    EXPECT_EQ(credits[0][4], '[') << credits[0];
    EXPECT_NE(credits[0].find(']'), std::string::npos) << credits[0];
    EXPECT_EQ(count(credits[0], "<a "), 2) << credits[0];
    EXPECT_EQ(count(credits[0], "_top"), 2) << credits[0];
    // A bracketed single link to the group page, then <br>.
    EXPECT_EQ(credits[1][4], '[') << credits[1];
    EXPECT_EQ(count(credits[1], "<a "), 1) << credits[1];
    EXPECT_EQ(count(credits[1], "_top"), 1) << credits[1];
    EXPECT_GE(credits[1].size(), 4u);
    EXPECT_EQ(credits[1].substr(credits[1].size() - 4), "<br>") << credits[1];
    // An author credit with a mailto: link, then <p>.
    EXPECT_NE(credits[2].find("mailto:"), std::string::npos) << credits[2];
    ASSERT_GE(credits[2].size(), 3u);
    EXPECT_EQ(credits[2].substr(credits[2].size() - 3), "<p>") << credits[2];
}

// One refused request. The message is the text as it stands in the page, with markup characters
// already escaped. The label also becomes the test's name, so it must be unique and made of
// letters and digits.
struct ErrorCase {
    const char* label;
    std::string query;
    std::string message;
};

class DriverErrors : public testing::TestWithParam<ErrorCase> {};

// Builds the installation itself because DriverErrors does not derive from Driver. Each parameter
// thus runs against a new pair of boards.
TEST_P(DriverErrors, ShowsTheMessage) {
    Install inst;
    inst.configured_board("Guest1");
    inst.configured_board("a_b");  // a directory that exists does not save a bad name
    const ErrorCase& c = GetParam();
    CgiResult r = inst.get(c.query);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.error(), std::optional<std::string>(c.message)) << c.label << ": " << cgitest::show(r.body());
}

// Follows the refused name in the message. Cases put the name in its escaped form before it, as in
// a&#39;b for a'b.
const std::string kCanceledTail =
    ") is canceled.<br>Only regular expression is allowed for the database name.";

// Names are decoded first, then checked: a NUL in front leaves an empty name, and 236 allowed
// letters are too long where 235 are merely unknown. Percent signs in a value must come back
// unchanged, which would fail if the text were used as a printf format. For %zz the S fits plain
// hex arithmetic without a digit check: z counts as 35, 35 * 16 + 35 is 595, and its low byte is
// 83, the code of S.
INSTANTIATE_TEST_SUITE_P(
    GetDB, DriverErrors,
    testing::Values(
        ErrorCase{"NoParameters", "", "You must specify the database name."},
        ErrorCase{"NoDb", "mode=list", "You must specify the database name."},
        ErrorCase{"EmptyDb", "db=", "You must specify the database name."},
        ErrorCase{"EmptyDbWithMode", "db=&mode=write", "You must specify the database name."},
        ErrorCase{"DotDot", "db=../x", "The access to the database(../x" + kCanceledTail},
        ErrorCase{"Underscore", "db=a_b", "The access to the database(a_b" + kCanceledTail},
        ErrorCase{"Blank", "db=Guest+1", "The access to the database(Guest 1" + kCanceledTail},
        ErrorCase{"Markup", "db=%3Cscript%3E",
                  "The access to the database(&lt;script&gt;" + kCanceledTail},
        ErrorCase{"Quotes", "db=a%27b%22c%26",
                  "The access to the database(a&#39;b&quot;c&amp;" + kCanceledTail},
        ErrorCase{"HighBytes", "db=%B1%BC", "The access to the database(\xB1\xBC" + kCanceledTail},
        ErrorCase{"PercentSigns", "db=%25s%25n", "The access to the database(%s%n" + kCanceledTail},
        ErrorCase{"NulFirst", "db=%00Guest1", "You must specify the database name."},
        ErrorCase{"NoDirectory", "db=Nowhere", "There is no database named 'Nowhere'."},
        ErrorCase{"CaseMatters", "db=guest1", "There is no database named 'guest1'."},
        ErrorCase{"TooLong", "db=" + std::string(236, 'a'), "The database name is too long."},
        ErrorCase{"FarTooLong", "db=" + std::string(5000, 'a'), "The database name is too long."},
        ErrorCase{"LongestNameWithoutBoard", "db=" + std::string(235, 'a'),
                  "There is no database named '" + std::string(235, 'a') + "'."},
        ErrorCase{"UnknownMode", "db=Guest1&mode=LIST", "Unknown mode(LIST)."},
        ErrorCase{"EmptyMode", "db=Guest1&mode=", "Unknown mode()."},
        ErrorCase{"ModeWithoutEquals", "db=Guest1&mode", "Unknown mode()."},
        ErrorCase{"ModeTrailingBlank", "db=Guest1&mode=list+", "Unknown mode(list )."},
        ErrorCase{"ModeMarkup", "db=Guest1&mode=%3Cb%3E%26%22%27",
                  "Unknown mode(&lt;b&gt;&amp;&quot;&#39;)."},
        ErrorCase{"ModePercentSigns", "db=Guest1&mode=%25s%25d%25n%25%25", "Unknown mode(%s%d%n%%)."},
        ErrorCase{"ModeFirstOfDuplicates", "db=Guest1&mode=LIST&mode=list", "Unknown mode(LIST)."},
        ErrorCase{"ModePercentDecoded", "db=Guest1&mode=LI%53T", "Unknown mode(LIST)."},
        ErrorCase{"ModeLowerHexDigits", "db=Guest1&mode=%4c%49st", "Unknown mode(LIst)."},
        ErrorCase{"ModeNonHexDigits", "db=Guest1&mode=%zz", "Unknown mode(S)."},
        ErrorCase{"ModeKeepsEquals", "db=Guest1&mode=q=a=b", "Unknown mode(q=a=b)."},
        ErrorCase{"EmptyPairsIgnored", "db=Guest1&&mode=LIST&", "Unknown mode(LIST)."},
        ErrorCase{"NamesCaseSensitive", "DB=Guest1", "You must specify the database name."},
        ErrorCase{"DbFirstOfDuplicates", "db=Nowhere&db=Guest1",
                  "There is no database named 'Nowhere'."}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

// A percent sign with fewer than two characters after it must not make the decoder run past the
// end of the string. What it turns into is left open: only the 13 characters of "Unknown mode("
// are compared.
TEST_F(Driver, PercentAtTheEndOfTheQueryIsHarmless) {
    for (const char* query : {"db=Guest1&mode=x%", "db=Guest1&mode=x%4", "db=Guest1&mode=%"}) {
        CgiResult r = inst.get(query);
        EXPECT_EQ(r.status, 1) << query;
        // Fatal, since the next line dereferences the message.
        ASSERT_TRUE(r.error()) << query;
        EXPECT_EQ(r.error()->compare(0, 13, "Unknown mode("), 0) << *r.error();
    }
}

TEST_F(Driver, DecodedBoardNames) {
    // Percent-decoding happens before the name check; a decoded NUL ends it.
    EXPECT_TRUE(IsListPage(inst.get("db=Gu%65st1"))) << inst.get("db=Gu%65st1").out;
    // The parameters may come in either order.
    EXPECT_TRUE(IsListPage(inst.get("mode=list&db=Guest1")));
    CgiResult r = inst.get("db=Guest1%00xyz");
    EXPECT_TRUE(IsListPage(r)) << cgitest::show(r.body());
}

// The accepted side of the length limit: 235 characters must work not only for the name check but
// also for the files below the board's directory, which the access counter written at the end
// proves.
TEST_F(Driver, LongestBoardNameWorks) {
    const std::string name(235, 'b');
    inst.configured_board(name);
    CgiResult r = inst.get("db=" + name);
    EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
    EXPECT_TRUE(IsListPage(r));
    EXPECT_EQ(inst.read("data/" + name + "/count.conf"), std::optional<std::string>("1\n"));
}

TEST_F(Driver, ErrorMessageOver1000BytesGivesTheFallback) {
    // "Unknown mode(" and ")." are 15 bytes: a mode of 985 bytes makes a
    // message of exactly 1000 bytes.
    struct Case {
        // The mode as the program sees it after decoding. The query is built from it further down.
        std::string mode;
        bool fits;
    };
    // Each < is written as four bytes, so 246 of them make 984 + 15 = 999 bytes, which fit, and
    // 247 make 1003, which do not. A limit applied before escaping would accept both.
    const Case cases[] = {
        {std::string(985, 'x'), true},
        {std::string(986, 'x'), false},
        {std::string(5000, 'x'), false},
        // The limit applies to the message as written, escaping included.
        {std::string(246, '<'), true},   // 984 + 15 bytes
        {std::string(247, '<'), false},  // 988 + 15 bytes
    };
    for (const auto& c : cases) {
        std::string query = "db=Guest1&mode=";
        // Sends < as %3C, three bytes in the query for one in the mode and four in the page. Other
        // characters go out as they are.
        for (char ch : c.mode) query += ch == '<' ? std::string("%3C") : std::string(1, ch);
        CgiResult r = inst.get(query);
        EXPECT_EQ(r.status, 1) << c.mode.size();
        // The header block comes out even when the message itself has to be replaced.
        EXPECT_EQ(r.out.compare(0, kHeader.size(), kHeader), 0);
        if (c.fits) {
            ASSERT_TRUE(r.error()) << c.mode.size();
            EXPECT_EQ(r.error()->size(), c.mode[0] == '<' ? 999u : 1000u);
        } else {
            // The fallback is the whole body, bare text without the error page's markup, which is
            // why error() finds nothing.
            EXPECT_EQ(r.body(), "hError() : Message is too long or not valid") << c.mode.size();
            EXPECT_FALSE(r.error());
        }
    }
    // A bad board name whose escaped form is very long.
    std::string lt;
    // Makes 300 characters that need 1200 bytes once escaped. The name is also over the 235 limit,
    // but the answer is not the one about length, so forbidden characters are looked for first.
    for (int i = 0; i < 300; ++i) lt += "%3C";
    CgiResult r = inst.get("db=" + lt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.body(), "hError() : Message is too long or not valid");
}

// ---------------------------------------------------------------------------
// lastnum.conf

TEST(DriverLastnum, DamagedCounterStopsTheBoard) {
    // The same message is expected for all four kinds of damage and for all the queries tried.
    const std::string fatal = "There is a fatal error in database(Guest1)<br>You should better call the administrator.";
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"empty", ""}, {"blank line", "\n"}, {"garbage", "garbage\n"}, {"negative", "-3\n"},
    };
    // A query with the unknown mode LIST also gets the fatal message, so the counter is checked
    // before the mode. Afterwards the access counter must not have been created and the damaged
    // file must be as it was, neither repaired nor reset to 0.
    for (const auto& [label, content] : cases) {
        Install inst;
        inst.configured_board("Guest1");
        inst.write("data/Guest1/lastnum.conf", *content);
        for (const char* query : {"db=Guest1", "db=Guest1&mode=write", "db=Guest1&mode=LIST"}) {
            CgiResult r = inst.get(query);
            EXPECT_EQ(r.status, 1) << label << " " << query;
            EXPECT_EQ(r.error(), std::optional<std::string>(fatal)) << label << " " << query;
        }
        EXPECT_FALSE(inst.exists("data/Guest1/count.conf")) << label;
        EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), content) << label;
    }
    // Checked before the configuration: a board without db.conf reports it too.
    Install inst;
    // With a sound or absent counter this board would show the welcome; the fatal message replaces
    // it.
    inst.board("Guest1");
    inst.write("data/Guest1/lastnum.conf", "x\n");
    EXPECT_EQ(inst.get("db=Guest1").error(), std::optional<std::string>(fatal));
}

// A missing final newline and leading blanks are tolerated, and so is 0. The counter may also name
// articles that do not exist: with 3 and no article files the list still appears.
TEST(DriverLastnum, ReadableCountersAreAccepted) {
    for (const char* content : {"0\n", "3\n", "  3\n", "3"}) {
        Install inst;
        inst.configured_board("Guest1");
        inst.write("data/Guest1/lastnum.conf", content);
        CgiResult r = inst.get("db=Guest1");
        EXPECT_EQ(r.status, 0) << content;
        EXPECT_TRUE(IsListPage(r)) << content;
    }
}

// ---------------------------------------------------------------------------
// The request body

CgiResult Post(const Install& inst, const std::string& query, const std::string& body,
               const std::optional<std::string>& content_length, const Env& extra = {}) {
    // The variables are set by hand instead of through inst.post so that CONTENT_LENGTH can be
    // absent or disagree with the body.
    Env env = {{"REQUEST_METHOD", "POST"},
               {"QUERY_STRING", query},
               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
               {"GATEWAY_INTERFACE", "CGI/1.1"}};
    if (content_length) env["CONTENT_LENGTH"] = *content_length;
    // Applied last, so an entry in extra replaces a variable set above.
    for (const auto& [k, v] : extra) env[k] = v;
    return inst.run(env, body);
}

// The query names only the board, so the mode can come from nowhere but the body. An unknown mode
// in the answer proves that the body was read; a list page proves that it had no effect.
TEST_F(Driver, ContentLengthTable) {
    struct Case {
        const char* label;
        std::string body;
        std::optional<std::string> length;
        bool body_used;  // then the body's mode LIST is refused
    };
    // A length of 9 cuts mode=LISTX to mode=LIST, and 100 reads up to the end of the input. With 3
    // only "mod" arrives, which is a different name, so the mode stays unset and the list is
    // shown. Missing, negative, non-numeric and zero lengths all count as no body.
    const Case cases[] = {
        {"exact", "mode=LIST", "9", true},
        {"cut at the length", "mode=LISTX", "9", true},
        {"longer than the body", "mode=LIST", "100", true},
        {"missing", "mode=LIST", std::nullopt, false},
        {"negative", "mode=LIST", "-5", false},
        {"non-numeric", "mode=LIST", "abc", false},
        {"zero", "mode=LIST", "0", false},
        {"shorter than the name", "mode=LIST", "3", false},
    };
    for (const auto& c : cases) {
        CgiResult r = Post(inst, "db=Guest1", c.body, c.length);
        if (c.body_used) {
            EXPECT_EQ(r.error(), std::optional<std::string>("Unknown mode(LIST).")) << c.label << ": " << cgitest::show(r.body());
        } else {
            EXPECT_EQ(r.status, 0) << c.label << ": " << cgitest::show(r.body());
            EXPECT_TRUE(IsListPage(r)) << c.label;
        }
    }
}

TEST_F(Driver, BodyIgnoredUnlessPost) {
    // The method is compared exactly, so lower-case post is not POST. Had the body been read, its
    // mode LIST would have given an error instead of the list.
    for (const char* method : {"GET", "post", "PUT", ""}) {
        Env env = {{"REQUEST_METHOD", method}, {"QUERY_STRING", "db=Guest1"}, {"CONTENT_LENGTH", "9"}};
        CgiResult r = inst.run(env, "mode=LIST");
        EXPECT_EQ(r.status, 0) << method;
        EXPECT_TRUE(IsListPage(r)) << method;
    }
    // No variables at all: no board name.
    EXPECT_EQ(inst.run({}).error(), std::optional<std::string>("You must specify the database name."));
    // Without any method the query string is still read.
    CgiResult r = inst.run({{"QUERY_STRING", "db=Guest1&mode=LIST"}});
    EXPECT_EQ(r.error(), std::optional<std::string>("Unknown mode(LIST)."));
}

// Query and body form one set of parameters with the query first, and the first of two equal names
// counts. In the third case db comes from the query, where it hides Nowhere, while mode is still
// taken from the body.
TEST_F(Driver, QueryStringBeforeBody) {
    struct Case {
        const char* query;
        const char* body;
        std::optional<std::string> error;  // none: the list page
    };
    const Case cases[] = {
        {"db=Guest1&mode=LIST", "mode=list", "Unknown mode(LIST)."},
        {"db=Guest1&mode=list", "mode=LIST", std::nullopt},
        {"db=Guest1", "db=Nowhere&mode=LIST", "Unknown mode(LIST)."},
        {"", "db=Guest1&mode=LIST", "Unknown mode(LIST)."},
        {"", "db=Guest1", std::nullopt},
        {"db=Nowhere", "db=Guest1", "There is no database named 'Nowhere'."},
    };
    for (const auto& c : cases) {
        CgiResult r = inst.post(c.query, c.body);
        // The gtest macros are written so that they can stand in an if without braces; the else
        // belongs to the test of c.error.
        if (c.error) EXPECT_EQ(r.error(), c.error) << c.query << " / " << c.body;
        else EXPECT_TRUE(IsListPage(r)) << c.query << " / " << c.body << ": " << cgitest::show(r.body());
    }
}

TEST_F(Driver, BodyParsedWhateverTheContentType) {
    // The body is decoded as name=value pairs although the header announces another format.
    CgiResult r = inst.post("db=Guest1", "mode=LIST", {{"CONTENT_TYPE", "multipart/form-data"}});
    EXPECT_EQ(r.error(), std::optional<std::string>("Unknown mode(LIST)."));
}

TEST_F(Driver, BodySizeLimit) {
    const std::string too_large = "The request is too large.";
    struct Case {
        const char* label;
        std::size_t size;
        std::optional<std::string> limit;  // INKLY_MAX_BODY
        bool refused;
    };
    // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not. Without the setting it is
    // 1048576 bytes, or 1024 * 1024. Sizes here must be at least 10, the length of "mode=LIST&",
    // or the padding length computed below would wrap round.
    const Case cases[] = {
        {"at a lowered limit", 10, "10", false},
        {"over a lowered limit", 11, "10", true},
        {"raised limit", 2000, "5000", false},
        {"at the default limit", 1048576, std::nullopt, false},
        {"over the default limit", 1048577, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // "mode=LIST&" then padding: the body is decoded only when accepted.
        std::string body = "mode=LIST&" + std::string(c.size - 10, 'p');
        ASSERT_EQ(body.size(), c.size);
        Env extra;
        if (c.limit) extra["INKLY_MAX_BODY"] = *c.limit;
        CgiResult r = inst.post("db=Guest1", body, extra);
        // Both outcomes are errors with status 1; only the message tells them apart. An accepted
        // body reaches the mode check, a refused one does not.
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.error(), std::optional<std::string>(c.refused ? too_large : "Unknown mode(LIST).")) << c.label;
    }
}

// CGI passes a request header to the program as a variable with HTTP_ in front, so a client can
// set HTTP_INKLY_MAX_BODY but not INKLY_MAX_BODY. The body has 112 bytes and would be refused if
// the limit of 10 were taken from the header.
TEST_F(Driver, LimitSettingIsNotTakenFromRequestHeaders) {
    std::string body = "mode=LIST&p=" + std::string(100, 'p');
    CgiResult r = inst.post("db=Guest1", body, {{"HTTP_INKLY_MAX_BODY", "10"}});
    EXPECT_EQ(r.error(), std::optional<std::string>("Unknown mode(LIST)."));
}

// ---------------------------------------------------------------------------
// The first-contact page and configuration defaults

TEST(DriverFirstContact, BoardWithoutPasswordGivesTheWelcome) {
    struct Case {
        const char* label;
        std::optional<std::string> dbconf;
    };
    // What counts is whether the key Password is present, spelled exactly so. Other settings do
    // not make a board configured, and an empty file is treated like a missing one.
    const Case boards[] = {
        {"no db.conf", std::nullopt},
        {"empty db.conf", ""},
        {"db.conf without Password", "Message=Hi\nTableWidth=800\n"},
        {"lower-case key", "password=x\n"},
    };
    for (const auto& b : boards) {
        Install inst;
        inst.board("Guest1", b.dbconf);
        // Even LIST and the empty mode get the welcome here, so the configuration is checked
        // before the mode. Together with DriverLastnum this gives the order counter,
        // configuration, mode.
        for (const char* mode : {"", "&mode=list", "&mode=write", "&mode=writesave", "&mode=delete",
                                 "&mode=LIST", "&mode="}) {
            CgiResult r = inst.get(std::string("db=Guest1") + mode);
            EXPECT_EQ(r.status, 1) << b.label << mode;
            EXPECT_EQ(r.error(), std::optional<std::string>(kFirstContact)) << b.label << mode;
        }
        // None of these requests may leave an access counter on a board that is not set up.
        EXPECT_FALSE(inst.exists("data/Guest1/count.conf")) << b.label;
        // The admin modes reach their handler instead.
        for (const char* mode : {"&mode=admin", "&mode=adminsave"}) {
            // Only the absence of the welcome is checked, which shows that the admin modes get
            // past it. What their pages contain is not tested here.
            CgiResult r = inst.get(std::string("db=Guest1") + mode);
            EXPECT_EQ(r.out.find("first contact"), std::string::npos) << b.label << mode;
        }
    }
}

TEST(DriverFirstContact, BoardPathThatIsAPlainFile) {
    // The board check only asks whether data/<db> can be opened for reading.
    Install inst;
    // Writes a file where a board's directory would be. It passes the check for existence, and
    // since no configuration can lie below it the request ends at the welcome.
    inst.write("data/Plain", "not a directory\n");
    EXPECT_EQ(inst.get("db=Plain").error(),
              std::optional<std::string>(
                  "Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
                  "configurations.<br>Click <a href='InklyGuestbook.cgi?db=Plain&mode=admin'>Admin</a>."));
}

// The counterpart of the board without the key: an empty value still counts as a password being
// set, so the list appears instead of the welcome.
TEST(DriverFirstContact, EmptyPasswordLineCountsAsSet) {
    Install inst;
    inst.board("Guest1", "Password=\n");
    CgiResult r = inst.get("db=Guest1");
    EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
    EXPECT_TRUE(IsListPage(r));
}

// Uses a name other than Guest1, so a name fixed in the link would be noticed.
TEST(DriverFirstContact, BoardNameInTheLink) {
    Install inst;
    inst.board("Board7");
    EXPECT_EQ(inst.get("db=Board7").error(),
              std::optional<std::string>(
                  "Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
                  "configurations.<br>Click <a href='InklyGuestbook.cgi?db=Board7&mode=admin'>Admin</a>."));
}

TEST(DriverConfig, DefaultsAndFileSyntaxSeenThroughPages) {
    struct Case {
        const char* label;
        std::string conf;  // after the Password line
        std::vector<std::string> list_has, list_lacks, write_has, write_lacks;
    };
    const std::string kDefaultMessage = "<b>This text will be appeared at top of the articles</b>";
    const Case cases[] = {
        {"only a password",
         "",
         {kDefaultMessage, "<table border=0 width=606 cellspacing=0>",
          "<td width=480 align=right>",
          "  <a href='http://Your HomePage URL' target=''><img src='icon/home.gif' alt='Home' border=0></a>\n",
          "  <a href='http://Previous Page URL' target=''><img src='icon/back.gif' alt='Back' border=0></a>\n"},
         {},
         {kDefaultMessage, "name=Name ", "name=Email ", "name=HomeURL ", "name=Text "},
         {"name=Sex", "name=Birth", "name=HomeTitle", "name=Phone", "name=Address"}},
        {"blanks around values",
         "TableWidth = 800 \nMessage =  Hi there \r\n",
         {"<b>Hi there</b>", "width=806 cellspacing=0", "<td width=680 align=right>"},
         {kDefaultMessage},
         {"<b>Hi there</b>"},
         {}},
        {"first of duplicate keys",
         "Message=first\nMessage=second\n",
         {"<b>first</b>"},
         {"second"},
         {"<b>first</b>"},
         {"second"}},
        {"keys are case-sensitive",
         "message=lower\nwritesex=true\n",
         {kDefaultMessage},
         {"lower"},
         {kDefaultMessage},
         {"name=Sex"}},
        {"empty values are kept",
         "HomeURL=\nBackURL=\nWriteName=\n",
         {},
         {"icon/home.gif", "icon/back.gif"},
         {"name=Name "},
         {"icon/home.gif", "icon/back.gif"}},
    };
    for (const auto& c : cases) {
        Install inst;
        inst.configured_board("Guest1", c.conf);
        std::string list = inst.get("db=Guest1").page();
        std::string write = inst.get("db=Guest1&mode=write").page();
        for (const auto& s : c.list_has) EXPECT_NE(list.find(s), std::string::npos) << c.label << ": list lacks " << s;
        for (const auto& s : c.list_lacks) EXPECT_EQ(list.find(s), std::string::npos) << c.label << ": list has " << s;
        for (const auto& s : c.write_has) EXPECT_NE(write.find(s), std::string::npos) << c.label << ": form lacks " << s;
        for (const auto& s : c.write_lacks) EXPECT_EQ(write.find(s), std::string::npos) << c.label << ": form has " << s;
    }
}

TEST_F(Driver, ModesAreComparedByteForByte) {
    // Covers a different case of letters, a blank on either side after decoding, a prefix and a
    // longer word. None may be trimmed or completed into a known mode.
    for (const char* mode : {"List", "list%20", "%20list", "lis", "listx", "Write"}) {
        CgiResult r = inst.get(std::string("db=Guest1&mode=") + mode);
        EXPECT_EQ(r.status, 1) << mode;
        ASSERT_TRUE(r.error()) << mode;
        EXPECT_EQ(r.error()->compare(0, 13, "Unknown mode("), 0) << mode;
    }
}

TEST_F(Driver, ErrorPageNeverChangesTheBoard) {
    // A value other than the initial one, so that a reset or a rewrite of the counter would show.
    inst.write("data/Guest1/lastnum.conf", "2\n");
    // The answers are ignored on purpose; the test looks only at the files left behind.
    for (const char* query : {"db=Guest1&mode=LIST", "db=Guest1&mode="}) inst.get(query);
    EXPECT_FALSE(inst.exists("data/Guest1/count.conf"));
    EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), std::optional<std::string>("2\n"));
}

}  // namespace
