// The list page: its bytes, paging, icons, the access counter, article files
// as the page reads them, escaping and the comment filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

using cgitest::CgiResult;
using cgitest::Install;

namespace {

// EUC-KR bytes written as hex escapes, so the encoding of the source cannot change them. A hex
// escape takes in every hex digit that follows it, which is why the byte must be followed by a
// quote or another non-hex character wherever the name is spelled out inside a longer literal.
const std::string K = "\xB1\xBC\xB8\xB2";  // the Korean font name

// The lines every complete article file starts with.
std::string Stamp(const std::string& addr = "10.0.0.1", const std::string& host = "h.example") {
    // Ends with a line feed, so a caller appends its query- lines directly. The one-digit month,
    // day, hour and minute are there to show the padding: the page writes them as "2024. 3. 5 ( 9:
    // 7)".
    return "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=" + addr +
           "\nremote-host=" + host + "\n";
}

// Writes the file only. The page lists numbers up to lastnum.conf, so a test has to write that
// file as well, or the article does not appear.
void WriteArticle(const Install& inst, const std::string& db, int n, const std::string& content) {
    inst.write("data/" + db + "/" + std::to_string(n) + ".dat", content);
}

std::string DownLink(const std::string& db, int num) {
    return "  <a href='InklyGuestbook.cgi?db=" + db + "&mode=list&Num=" + std::to_string(num) +
           "'><img src='icon/down.gif' alt='Down' border=0></a>\n";
}
// The UP icon's link: to the page starting at `num`, or to the newest page
// (kTop).
constexpr int kNoUp = -1;
constexpr int kTop = 0;
std::string UpLink(const std::string& db, int num) {
    return "  <a href='InklyGuestbook.cgi?db=" + db + "&mode=list" + (num ? "&Num=" + std::to_string(num) : "") +
           "'><img src='icon/up.gif' alt='Up' border=0></a>\n";
}

// A plain byte search. An empty part is found in any page, so an expected text of "" proves
// nothing here and needs an exact comparison instead.
bool Has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// The rows of one article block, from its start to the end of its table.
std::string Block(const std::string& page, int number) {
    // The closing " -->" is part of the search, so that number 1 is not found in the marker of
    // number 16.
    std::size_t start = page.find("<!-- Physical number " + std::to_string(number) + " -->");
    // An article that is not listed gives an empty block, which a case can expect by comparing
    // with "".
    if (start == std::string::npos) return "";
    // The marker stands after the table tag on the same line, so the block's start is searched
    // backwards from the marker.
    start = page.rfind("<table", start);
    // The ten bytes added to the end are the length of "</table>" plus its two line feeds. Without
    // that closing text the block runs to the end of the page, so a failed comparison still shows
    // what was written.
    std::size_t end = page.find("</table>\n\n", start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end + 10 - start);
}

// ---------------------------------------------------------------------------
// The whole page

TEST(ListPage, DefaultConfigurationByteForByte) {
    Install inst;
    inst.configured_board("Guest1");
    inst.write("data/Guest1/lastnum.conf", "2\n");
    WriteArticle(inst, "Guest1", 2,
                 "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\n"
                 "remote-addr=10.0.0.1\nremote-host=host.example\n"
                 "query-name=Ann\nquery-email=ann@example.com\nquery-homeurl=http://ann.example/\n"
                 "query-text1=Hello\r\nquery-text2=World\n\n");
    // Article 1 lacks its remote-host line: broken.
    WriteArticle(inst, "Guest1", 1,
                 "time-year=2024\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
                 "remote-addr=10.0.0.2\nquery-name=Bob\n\n");
    CgiResult r = inst.get("db=Guest1");
    const std::string expected =
        "[listhead]\n"
        "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b>This text will be appeared at top of the articles</b></font></center>\n\n"
        "<p>\n"
        "<table border=0 width=606 cellspacing=0>\n"
        "  <tr bgcolor=black><td width=120 align=center><a href='InklyGuestbook.cgi?db=Guest1&mode=admin'><img src='icon/admin.gif' alt='Admin' border=0></a></td>"
        "<td width=480 align=right><font size=2 color=white face='arial'><b>Access : 1</b></font> </td></tr>\n"
        "</table>\n\n"
        "<table border=0 width=600 id='a2'><!-- Physical number 2 -->\n"
        "  <tr><td bgcolor=f0f0f0 align=center><a href='InklyGuestbook.cgi?db=Guest1&mode=delete&Num=2'><img src='icon/delete.gif' alt='Delete' border=0></a></td>"
        "<td><font size=1 face='arial' color=green>2024. 3. 5 ( 9: 7) from '10.0.0.1' of 'host.example'</font></td></tr>\n"
        "  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>Name</font></td><td><font size=2 face='\xB1\xBC\xB8\xB2'>Ann</font></td></tr>\n"
        "  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>E-mail</td><td><font size=2 face='\xB1\xBC\xB8\xB2'><a href='mailto:ann@example.com'>ann@example.com</a></font></td></tr>\n"
        "  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>HomePage URL</td><td><font size=2 face='\xB1\xBC\xB8\xB2'><a href='http://ann.example/' target='_top'>http://ann.example/</a></font></td></tr>"
        "  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>Comments</td><td><font size=2 face='\xB1\xBC\xB8\xB2'>\nHello World </font></td></tr>\n"
        "  <tr><td><img src='icon/line.gif' alt='' height=1 width=120></td><td><img src='icon/line.gif' alt='' height=1 width=480></td></tr>\n"
        "</table>\n\n"
        "<table border=0 width=600 id='a1'><!-- Physical number 1 -->\n"
        "  <tr><td bgcolor=f0f0f0 align=center><a href='InklyGuestbook.cgi?db=Guest1&mode=delete&Num=1'><img src='icon/delete.gif' alt='Delete' border=0></a></td>"
        "<td><font size=1 face='arial' color=green>Number 1 - <font color=red>This article is brocken</font></font></td></tr>\n"
        "</table>\n\n"
        "<table border=0 width=600><tr><td>\n"
        "  <a href='http://Your HomePage URL' target=''><img src='icon/home.gif' alt='Home' border=0></a>\n"
        "  <a href='http://Previous Page URL' target=''><img src='icon/back.gif' alt='Back' border=0></a>\n"
        "  <a href='message/help.txt'><img src='icon/help.gif' alt='Help' border=0></a>\n"
        "</td><td align=right>\n"
        "  <a href='InklyGuestbook.cgi?db=Guest1&mode=write'><img src='icon/write.gif' alt='Write' border=0></a>\n"
        "</td></tr></table>\n\n"
        "[listtail]\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has_timing());
    EXPECT_EQ(cgitest::show(r.page()), cgitest::show(expected));
}

TEST(ListPage, EveryFieldAndOtherSettingsByteForByte) {
    Install inst;
    inst.configured_board("Board2",
                          "Message=<i>Welcome</i>\nHomeURL=\nBackURL=http://back.example/\n"
                          "BackTarget=main\nLinkTarget=\nHTMLMode=true\nTableWidth=480\n"
                          "ArticlesPerPage=1\n");
    inst.write("data/Board2/lastnum.conf", "3\n");
    inst.write("data/Board2/count.conf", "41\n");
    WriteArticle(inst, "Board2", 3, "time-year=2023\ntime-mon=12\ntime-day=31\ntime-hour=23\ntime-min=59\n"
                                    "remote-addr=192.168.1.20\nremote-host=\n"
                                    "query-name=Kim\nquery-sex=Woman\nquery-birth=77 year\n"
                                    "query-email=kim@example.org\nquery-homeurl=http://kim.example.org/\n"
                                    "query-hometitle=Kim's page\nquery-phone=012-345\n"
                                    "query-address=Seoul 1\nquery-text1=<b>hi</b> http://x.y\n\n");
    WriteArticle(inst, "Board2", 2, Stamp() + "\n");
    WriteArticle(inst, "Board2", 1, Stamp() + "\n");
    CgiResult r = inst.get("db=Board2&Num=3");
    const std::string row = "  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>";
    const std::string cell = "<td><font size=2 face='\xB1\xBC\xB8\xB2'>";
    const std::string expected =
        "[listhead]\n"
        "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b><i>Welcome</i></b></font></center>\n\n"
        "<p>\n"
        "<table border=0 width=486 cellspacing=0>\n"
        "  <tr bgcolor=black><td width=120 align=center><a href='InklyGuestbook.cgi?db=Board2&mode=admin'><img src='icon/admin.gif' alt='Admin' border=0></a></td>"
        "<td width=360 align=right><font size=2 color=white face='arial'><b>Access : 42</b></font> </td></tr>\n"
        "</table>\n\n"
        "<table border=0 width=480 id='a3'><!-- Physical number 3 -->\n"
        "  <tr><td bgcolor=f0f0f0 align=center><a href='InklyGuestbook.cgi?db=Board2&mode=delete&Num=3'><img src='icon/delete.gif' alt='Delete' border=0></a></td>"
        "<td><font size=1 face='arial' color=green>2023.12.31 (23:59) from '192.168.1.20' of ''</font></td></tr>\n" +
        row + "Name</font></td>" + cell + "Kim</font></td></tr>\n" +
        row + "Sex</td>" + cell + "Woman</font></td></tr>\n" +
        row + "Birthday</td>" + cell + "77 year</font></td></tr>\n" +
        row + "E-mail</td>" + cell + "<a href='mailto:kim@example.org'>kim@example.org</a></font></td></tr>\n" +
        row + "HomePage URL</td>" + cell + "<a href='http://kim.example.org/' target=''>http://kim.example.org/</a></font></td></tr>" +
        row + "HomePage Title</td>" + cell + "Kim&#39;s page</font></td></tr>\n" +
        row + "Phone</td>" + cell + "012-345</font></td></tr>\n" +
        row + "Address</td>" + cell + "Seoul 1</font></td></tr>\n" +
        row + "Comments</td>" + cell + "\n<b>hi</b> http://x.y </font></td></tr>\n"
        "  <tr><td><img src='icon/line.gif' alt='' height=1 width=120></td><td><img src='icon/line.gif' alt='' height=1 width=360></td></tr>\n"
        "</table>\n\n"
        "<table border=0 width=480><tr><td>\n"
        "  <a href='http://back.example/' target='main'><img src='icon/back.gif' alt='Back' border=0></a>\n"
        "  <a href='message/help.txt'><img src='icon/help.gif' alt='Help' border=0></a>\n"
        "</td><td align=right>\n"
        "  <a href='InklyGuestbook.cgi?db=Board2&mode=list'><img src='icon/up.gif' alt='Up' border=0></a>\n"
        "  <a href='InklyGuestbook.cgi?db=Board2&mode=list&Num=2'><img src='icon/down.gif' alt='Down' border=0></a>\n"
        "  <a href='InklyGuestbook.cgi?db=Board2&mode=write'><img src='icon/write.gif' alt='Write' border=0></a>\n"
        "</td></tr></table>\n\n"
        "[listtail]\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cgitest::show(r.page()), cgitest::show(expected));
    EXPECT_EQ(inst.read("data/Board2/count.conf"), std::optional<std::string>("42\n"));
}

TEST(ListPage, EmptyBoard) {
    Install inst;
    inst.configured_board("Guest1", "HomeURL=\nBackURL=\n");
    CgiResult r = inst.get("db=Guest1");
    const std::string expected =
        "[listhead]\n"
        "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b>This text will be appeared at top of the articles</b></font></center>\n\n"
        "<p>\n"
        "<table border=0 width=606 cellspacing=0>\n"
        "  <tr bgcolor=black><td width=120 align=center><a href='InklyGuestbook.cgi?db=Guest1&mode=admin'><img src='icon/admin.gif' alt='Admin' border=0></a></td>"
        "<td width=480 align=right><font size=2 color=white face='arial'><b>Access : 1</b></font> </td></tr>\n"
        "</table>\n\n"
        "<table border=0 width=600><tr><td>\n"
        "  <a href='message/help.txt'><img src='icon/help.gif' alt='Help' border=0></a>\n"
        "</td><td align=right>\n"
        "  <a href='InklyGuestbook.cgi?db=Guest1&mode=write'><img src='icon/write.gif' alt='Write' border=0></a>\n"
        "</td></tr></table>\n\n"
        "[listtail]\n";
    EXPECT_EQ(cgitest::show(r.page()), cgitest::show(expected));
}

// The board's settings as db.conf holds them: the first line of a name is
// its value (a later one changes nothing), blanks around the value are
// trimmed, names the board does not know are passed over, and a setting
// without a line takes its default.
TEST(ListPage, SettingsReadFromTheConfigurationLines) {
    // Taking the later lines would show up in two places: "Second" in the heading, and widths of
    // 906 and 780 from TableWidth=900 where 486 and 360 are expected.
    Install inst;
    inst.configured_board("Guest1",
                          "Message=  First  \nMessage=Second\nNoSuchSetting=1\nTableWidth=480\n"
                          "TableWidth=900\nHomeURL=\nBackURL=\npassword=x\n");
    const std::string page = inst.get("db=Guest1").page();
    EXPECT_TRUE(Has(page, "<b>First</b></font></center>")) << cgitest::show(page);
    EXPECT_FALSE(Has(page, "Second"));
    EXPECT_TRUE(Has(page, "<table border=0 width=486 cellspacing=0>")) << cgitest::show(page);
    EXPECT_TRUE(Has(page, "<td width=360 align=right>"));
    // ArticlesPerPage has no line: 15 a page.
    inst.write("data/Guest1/lastnum.conf", "16\n");
    // One article more than the default page holds: 16 down to 2 are listed, and 1 is left for the
    // down link.
    for (int n = 1; n <= 16; ++n) WriteArticle(inst, "Guest1", n, Stamp() + "query-name=V" + std::to_string(n) + "\n\n");
    const std::string full = inst.get("db=Guest1").page();
    // Both checks are needed. The link shows that the page stopped at 15 articles, and the missing
    // marker shows that article 1 was not listed as well.
    EXPECT_TRUE(Has(full, DownLink("Guest1", 1))) << cgitest::show(full);
    EXPECT_FALSE(Has(full, "<!-- Physical number 1 -->"));
}

TEST(ListPage, TemplatesCopiedUnchanged) {
    Install inst;
    inst.configured_board("Guest1");
    // The length is passed because the constructor without it would stop at the NUL. The 22 bytes
    // run up to and including that NUL. The %s and %d would come out changed if the template were
    // ever used as a format string, and the two high bytes if it were converted.
    const std::string head = std::string("<html><body>\n\xB1\xBC %s %d\0x", 22);
    inst.write("message/listhead.html", head);
    inst.write("message/listtail.html", "</body></html>");
    std::string page = inst.get("db=Guest1").page();
    // Compares by length, so the NUL inside the template is part of the comparison.
    EXPECT_EQ(page.compare(0, head.size(), head), 0) << cgitest::show(page);
    // 14 is the length of "</body></html>": nothing may follow the tail template, not even a line
    // feed.
    EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
    // Missing templates write nothing.
    inst.remove("message/listhead.html");
    inst.remove("message/listtail.html");
    page = inst.get("db=Guest1").page();
    // With no head template the page begins directly with the message heading, and no error text
    // takes the template's place.
    EXPECT_EQ(page.compare(0, 9, "<center><"), 0) << cgitest::show(page);
    // The last 20 bytes are the end of the footer table with its two line feeds, so nothing stands
    // where the tail template would be.
    EXPECT_EQ(page.substr(page.size() - 20), "</td></tr></table>\n\n");
}

// ---------------------------------------------------------------------------
// Paging

struct PagingCase {
    const char* label;
    int lastnum;
    std::vector<int> deleted;
    std::string per_page;  // ArticlesPerPage, or empty for the default
    std::optional<std::string> num;  // the Num parameter, or none
    std::vector<int> shown;
    int down;              // Num of the down link, 0 for none
    int up;                // Num of the up link, kTop or kNoUp
};

// GoogleTest finds this by argument lookup and prints the label in its messages. Without it the
// parameter would be printed as raw bytes.
void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.label; }

// Counts downwards with both ends included, as the page lists articles: Range(20, 6) holds 15
// numbers. A from below to gives an empty list.
std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int n = from; n >= to; --n) v.push_back(n);
    return v;
}

// Holds no state. Each case makes its own installation in the test body, so access counts and
// files do not carry over between cases.
class Paging : public testing::TestWithParam<PagingCase> {};

TEST_P(Paging, ShowsTheRightArticlesAndIcons) {
    const PagingCase& c = GetParam();
    Install inst;
    inst.configured_board("Guest1", c.per_page.empty() ? "" : "ArticlesPerPage=" + c.per_page + "\n");
    inst.write("data/Guest1/lastnum.conf", std::to_string(c.lastnum) + "\n");
    for (int n = 1; n <= c.lastnum; ++n)
        if (std::find(c.deleted.begin(), c.deleted.end(), n) == c.deleted.end())
            WriteArticle(inst, "Guest1", n, Stamp() + "query-text1=article " + std::to_string(n) + "\n\n");
    CgiResult r = inst.get("db=Guest1" + (c.num ? "&Num=" + *c.num : std::string()));
    std::string page = r.page();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cgitest::listed_numbers(page), c.shown);
    EXPECT_EQ(Has(page, "icon/down.gif"), c.down != 0);
    if (c.down) { EXPECT_TRUE(Has(page, DownLink("Guest1", c.down))) << cgitest::show(page.substr(page.rfind("<table"))); }
    EXPECT_EQ(Has(page, "icon/up.gif"), c.up != kNoUp);
    if (c.up != kNoUp) { EXPECT_TRUE(Has(page, UpLink("Guest1", c.up))) << cgitest::show(page.substr(page.rfind("<table"))); }
    // The icons sit in the right-hand cell in this order: up, down, write.
    std::size_t right = page.find("</td><td align=right>\n");
    ASSERT_NE(right, std::string::npos);
    std::size_t write = page.find("icon/write.gif", right);
    ASSERT_NE(write, std::string::npos);
    if (c.up != kNoUp) { EXPECT_LT(page.find("icon/up.gif", right), write); }
    if (c.down) { EXPECT_LT(page.find("icon/down.gif", right), write); }
    if (c.up != kNoUp && c.down) { EXPECT_LT(page.find("icon/up.gif", right), page.find("icon/down.gif", right)); }
}

INSTANTIATE_TEST_SUITE_P(
    ListPage, Paging,
    testing::Values(
        PagingCase{"Empty", 0, {}, "", std::nullopt, {}, 0, kNoUp},
        PagingCase{"TwentyFirstPage", 20, {}, "15", std::nullopt, Range(20, 6), 5, kNoUp},
        PagingCase{"TwentySecondPage", 20, {}, "15", "5", Range(5, 1), 0, 20},
        PagingCase{"DefaultIsFifteen", 20, {}, "", std::nullopt, Range(20, 6), 5, kNoUp},
        PagingCase{"ExactlyFifteen", 15, {}, "15", std::nullopt, Range(15, 1), 0, kNoUp},
        PagingCase{"Gaps", 10, {9, 8}, "2", std::nullopt, {10, 7}, 6, kNoUp},
        PagingCase{"GapsNextPage", 10, {9, 8}, "2", "6", {6, 5}, 4, 10},
        PagingCase{"GapAtTheEnd", 3, {1}, "2", std::nullopt, {3, 2}, 0, kNoUp},
        PagingCase{"NewestDeleted", 5, {5, 4}, "15", std::nullopt, {3, 2, 1}, 0, kNoUp},
        PagingCase{"ZeroMeansNoLimit", 20, {}, "0", std::nullopt, Range(20, 1), 0, kNoUp},
        PagingCase{"NegativeMeansNoLimit", 20, {}, "-1", std::nullopt, Range(20, 1), 0, kNoUp},
        PagingCase{"NonNumericMeansNoLimit", 20, {}, "lots", std::nullopt, Range(20, 1), 0, kNoUp},
        PagingCase{"LeadingInteger", 5, {}, "2x", std::nullopt, {5, 4}, 3, kNoUp},
        PagingCase{"NumZeroIsNewest", 5, {}, "15", "0", Range(5, 1), 0, kNoUp},
        PagingCase{"NumEmpty", 5, {}, "15", "", Range(5, 1), 0, kNoUp},
        PagingCase{"NumNotANumber", 5, {}, "15", "abc", Range(5, 1), 0, kNoUp},
        PagingCase{"NumLeadingInteger", 5, {}, "15", "3x", Range(3, 1), 0, 5},
        PagingCase{"NumAboveLastnum", 20, {}, "15", "25", Range(20, 6), 5, kTop},
        PagingCase{"NumNegative", 5, {}, "15", "-3", {}, 0, 5},
        PagingCase{"OnePerPage", 3, {}, "1", "2", {2}, 1, 3},
        // The page before one opened at any number: as many articles above as
        // a page holds, or up to the newest.
        PagingCase{"UpWithFewerAbove", 20, {}, "15", "12", Range(12, 1), 0, 20},
        PagingCase{"UpOverGaps", 12, {11, 9, 8}, "2", "6", {6, 5}, 4, 10},
        PagingCase{"UpAtTheNewest", 5, {}, "2", "5", {5, 4}, 3, kTop},
        PagingCase{"UpNewestDeleted", 6, {6}, "2", "5", {5, 4}, 3, kTop},
        PagingCase{"UpNoLimit", 9, {9}, "0", "4", Range(4, 1), 0, 8}),
    [](const testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.label); });

// The files of 3 and 4 exist, so this shows that lastnum.conf decides what is listed and that the
// directory is not searched for articles.
TEST(ListPage, ArticlesAboveLastnumAreNotShown) {
    Install inst;
    inst.configured_board("Guest1");
    inst.write("data/Guest1/lastnum.conf", "2\n");
    for (int n = 1; n <= 4; ++n) WriteArticle(inst, "Guest1", n, Stamp() + "\n");
    EXPECT_EQ(cgitest::listed_numbers(inst.get("db=Guest1").page()), (std::vector<int>{2, 1}));
    // Without lastnum.conf the board counts as empty.
    inst.remove("data/Guest1/lastnum.conf");
    EXPECT_EQ(cgitest::listed_numbers(inst.get("db=Guest1").page()), std::vector<int>{});
}

// ---------------------------------------------------------------------------
// Home and back icons

TEST(ListPage, HomeAndBackIconsHiddenWhenEmptyOrNoAddress) {
    struct Case {
        std::string conf;
        std::vector<std::string> lines;  // the footer's left-hand icon lines
    };
    const std::string help = "  <a href='message/help.txt'><img src='icon/help.gif' alt='Help' border=0></a>\n";
    const Case cases[] = {
        {"HomeURL=http://h/\nHomeTarget=_top\nBackURL=http://b/\nBackTarget=_parent\n",
         {"  <a href='http://h/' target='_top'><img src='icon/home.gif' alt='Home' border=0></a>\n",
          "  <a href='http://b/' target='_parent'><img src='icon/back.gif' alt='Back' border=0></a>\n", help}},
        {"HomeURL=\nBackURL=http://b/\n",
         {"  <a href='http://b/' target=''><img src='icon/back.gif' alt='Back' border=0></a>\n", help}},
        {"HomeURL=http://h/\nBackURL=\n",
         {"  <a href='http://h/' target=''><img src='icon/home.gif' alt='Home' border=0></a>\n", help}},
        {"HomeURL=\nBackURL=\n", {help}},
        // Settings are HTML-escaped in the attributes.
        {"HomeURL=http://h/?a=1&b='2'\nHomeTarget=x\"y\nBackURL=\n",
         {"  <a href='http://h/?a=1&amp;b=&#39;2&#39;' target='x&quot;y'><img src='icon/home.gif' alt='Home' border=0></a>\n",
          help}},
        {"HomeURL=\nBackURL=http://b/<script>\nBackTarget=' onmouseover='x\n",
         {"  <a href='http://b/&lt;script&gt;' target='&#39; onmouseover=&#39;x'><img src='icon/back.gif' alt='Back' border=0></a>\n",
          help}},
        // An address that fails the URL check (a db.conf not written by the
        // admin save) is not linked, as a visitor's home page is not.
        {"HomeURL=javascript:alert(1)\nBackURL=<script>\nBackTarget=x\n", {help}},
        {"HomeURL=JAVASCRIPT:alert(1)\nBackURL=http://b/\n",
         {"  <a href='http://b/' target=''><img src='icon/back.gif' alt='Back' border=0></a>\n", help}},
        {"HomeURL=http://h/\nBackURL=data:text/html,x\n",
         {"  <a href='http://h/' target=''><img src='icon/home.gif' alt='Home' border=0></a>\n", help}},
    };
    for (const auto& c : cases) {
        Install inst;
        inst.configured_board("Guest1", c.conf);
        std::string page = inst.get("db=Guest1").page();
        std::string expected = "<table border=0 width=600><tr><td>\n";
        for (const auto& l : c.lines) expected += l;
        expected += "</td><td align=right>\n";
        EXPECT_TRUE(Has(page, expected)) << c.conf << "\n" << cgitest::show(page);
    }
}

// ---------------------------------------------------------------------------
// The access counter

TEST(ListPage, AccessCounterCountsEveryListPage) {
    // The number on the page and the number in count.conf must agree after each request. The first
    // request finds no count file and starts from 0, so it shows 1.
    Install inst;
    inst.configured_board("Guest1");
    for (int i = 1; i <= 3; ++i) {
        std::string page = inst.get("db=Guest1").page();
        EXPECT_TRUE(Has(page, "<b>Access : " + std::to_string(i) + "</b>")) << i;
        EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>(std::to_string(i) + "\n"));
    }
    inst.write("data/Guest1/count.conf", "41\n");
    // Naming the mode outright must count in the same way as leaving it out, which is what the
    // loop above does.
    EXPECT_TRUE(Has(inst.get("db=Guest1&mode=list").page(), "<b>Access : 42</b>"));
    EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>("42\n"));
    // A count file without a number counts from 0.
    inst.write("data/Guest1/count.conf", "garbage\n");
    EXPECT_TRUE(Has(inst.get("db=Guest1").page(), "<b>Access : 1</b>"));
    EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>("1\n"));
    // The step from 9 to 10 makes the stored number one digit longer, so the file has to grow and
    // still end in its line feed.
    inst.write("data/Guest1/count.conf", "9\n");
    EXPECT_TRUE(Has(inst.get("db=Guest1").page(), "<b>Access : 10</b>"));
    EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>("10\n"));
    // The signing form does not count.
    inst.get("db=Guest1&mode=write");
    EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>("10\n"));
}

// If one request could read the count between another's read and write, both would store the same
// number and the final count would fall below 24.
TEST(ListPage, SimultaneousListPagesLoseNoCounts) {
    Install inst;
    inst.configured_board("Guest1");
    // Preset to -1 so that a request that never ran is not taken for a success. Each callback
    // writes its own element, so the callbacks need no lock among themselves.
    std::vector<int> statuses(24, -1);
    cgitest::RunTogether(24, [&](int i) { statuses[i] = inst.get("db=Guest1").status; });
    for (int s : statuses) EXPECT_EQ(s, 0);
    EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>("24\n"));
}

TEST(ListPage, UnwritableCounterShowsZero) {
    Install inst;
    inst.configured_board("Guest1");
    // A directory under the file's name cannot be opened for writing, even by a superuser, whom
    // file permissions would not stop. The page must still be written with status 0.
    std::filesystem::create_directory(inst.path("data/Guest1/count.conf"));
    CgiResult r = inst.get("db=Guest1");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.page(), "<b>Access : 0</b>")) << cgitest::show(r.page());
}

// ---------------------------------------------------------------------------
// Article files as the page reads them

struct ArticleCase {
    const char* label;
    // The exact bytes of the article file. Cases that end without the empty line or without any
    // query- line are deliberate.
    std::string file;
    std::string block;  // the article's whole block, or the rows that must be in it
    // True compares the whole block and so also catches additional rows. False only looks for the
    // given rows. A case that expects no block at all must use true, because an empty text is
    // found anywhere.
    bool whole;
};

void PrintTo(const ArticleCase& c, std::ostream* os) { *os << c.label; }

const std::string kHead3 =
    "<table border=0 width=600 id='a3'><!-- Physical number 3 -->\n"
    "  <tr><td bgcolor=f0f0f0 align=center><a href='InklyGuestbook.cgi?db=Guest1&mode=delete&Num=3'><img src='icon/delete.gif' alt='Delete' border=0></a></td>";
const std::string kStampRow =
    "<td><font size=1 face='arial' color=green>2024. 3. 5 ( 9: 7) from '10.0.0.1' of 'h.example'</font></td></tr>\n";
const std::string kSeparator =
    "  <tr><td><img src='icon/line.gif' alt='' height=1 width=120></td><td><img src='icon/line.gif' alt='' height=1 width=480></td></tr>\n"
    "</table>\n\n";
// Follows kHead3 in place of the date row and closes the table itself, so kSeparator must not be
// added after it.
const std::string kBroken =
    "<td><font size=1 face='arial' color=green>Number 3 - <font color=red>This article is brocken</font></font></td></tr>\n"
    "</table>\n\n";
// Label and value bring their own closing tags because these differ from row to row: the Name
// label also closes its font element, and the HomePage URL value ends without a line feed.
std::string Row(const std::string& label, const std::string& value) {
    return "  <tr><td bgcolor=F0F0F0 align=center><font size=2 face='arial'>" + label +
           "<td><font size=2 face='\xB1\xBC\xB8\xB2'>" + value;
}
std::string NameRow(const std::string& v) { return Row("Name</font></td>", v + "</font></td></tr>\n"); }
// The value must include the blank that the page puts after each comment line, so the single line
// "one" is expected as "one ".
std::string CommentRow(const std::string& v) { return Row("Comments</td>", "\n" + v + "</font></td></tr>\n"); }

class Articles : public testing::TestWithParam<ArticleCase> {};

TEST_P(Articles, BlockAsRead) {
    const ArticleCase& c = GetParam();
    Install inst;
    inst.configured_board("Guest1");
    // Articles 1 and 2 have no files and are passed over, which leaves article 3 as the only block
    // on the page.
    inst.write("data/Guest1/lastnum.conf", "3\n");
    WriteArticle(inst, "Guest1", 3, c.file);
    std::string page = inst.get("db=Guest1").page();
    std::string block = Block(page, 3);
    if (c.whole) EXPECT_EQ(cgitest::show(block), cgitest::show(c.block));
    else EXPECT_TRUE(Has(block, c.block)) << "expected\n" << cgitest::show(c.block) << "\nin\n" << cgitest::show(block);
}

// Longer than the 1000 bytes kept of a file line. "query-text1=" takes 12 of them, so 988 of these
// letters reach the page, and the line after it must still be read as a line of its own.
const std::string kLong1200(1200, 'c');

// Two limits meet here. A file line is cut at 1000 bytes with its key, and a field other than the
// comment at 254 bytes of its value. The second cut comes before escaping, so 300 ampersands give
// 254 whole "&amp;" and no broken reference. Time fields are read by their leading integer and
// padded to two places: "2024x" is 2024, "abc" is 0 and -1 stays -1.
INSTANTIATE_TEST_SUITE_P(
    ListPage, Articles,
    testing::Values(
        ArticleCase{"OnlyTheStamp", Stamp() + "\n", kHead3 + kStampRow + kSeparator, true},
        ArticleCase{"NoRemoteHost",
                    "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=1\nquery-name=x\n",
                    kHead3 + kBroken, true},
        ArticleCase{"NoYear",
                    "time-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=1\nremote-host=2\nquery-text1=x\n",
                    kHead3 + kBroken, true},
        ArticleCase{"NoMinute",
                    "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\nremote-addr=1\nremote-host=2\n",
                    kHead3 + kBroken, true},
        ArticleCase{"NoRemoteAddr",
                    "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-host=2\n",
                    kHead3 + kBroken, true},
        // An empty file gives no pairs at all: it counts as missing.
        ArticleCase{"EmptyFileIsSkipped", "", "", true},
        ArticleCase{"EmptyRemoteValuesAreNotBroken",
                    "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=\nremote-host=\n\n",
                    kHead3 + "<td><font size=1 face='arial' color=green>2024. 3. 5 ( 9: 7) from '' of ''</font></td></tr>\n" + kSeparator,
                    true},
        ArticleCase{"AnyOrderAndBlanks",
                    "remote-host = h.example \nquery-name =  Ann  \ntime-min=07\ntime-hour= 9\ntime-day=5\n"
                    "time-mon=3\ntime-year=2024\nremote-addr=10.0.0.1\n",
                    kHead3 + kStampRow + NameRow("Ann") + kSeparator, true},
        ArticleCase{"JoinedComment", Stamp() + "query-text1=Hello\r\nquery-text2=World\n\n",
                    kHead3 + kStampRow + CommentRow("Hello World ") + kSeparator, true},
        ArticleCase{"IndentedCommentLine", Stamp() + "query-text1=  indented\nquery-text2=\tnext\n",
                    CommentRow("indented next "), false},
        ArticleCase{"CommentStopsAtFirstGap", Stamp() + "query-text1=one\nquery-text3=three\n",
                    CommentRow("one "), false},
        ArticleCase{"NoFirstCommentLine", Stamp() + "query-text2=two\n\n", kHead3 + kStampRow + kSeparator, true},
        ArticleCase{"EmptyCommentLines", Stamp() + "query-text1=a\nquery-text2=\nquery-text3=b\n",
                    CommentRow("a  b "), false},
        ArticleCase{"EmptyFieldsHaveNoRow", Stamp() + "query-name=\nquery-email=  \nquery-phone=\n\n",
                    kHead3 + kStampRow + kSeparator, true},
        // A present but empty first line still makes a comment of one blank.
        ArticleCase{"EmptyCommentLine", Stamp() + "query-text1=\n", kHead3 + kStampRow + CommentRow(" ") + kSeparator, true},
        // The HomePage URL row has no line feed, whatever follows it.
        ArticleCase{"HomeUrlLastField", Stamp() + "query-homeurl=http://u.example/\n",
                    kHead3 + kStampRow +
                        Row("HomePage URL</td>", "<a href='http://u.example/' target='_top'>http://u.example/</a></font></td></tr>") +
                        kSeparator,
                    true},
        ArticleCase{"FirstOfDuplicateKeys", Stamp() + "query-name=first\nquery-name=second\n",
                    NameRow("first"), false},
        ArticleCase{"ValueWithEquals", Stamp() + "query-name=a=b\n", NameRow("a=b"), false},
        // A file line longer than 1000 bytes: only its first 1000 bytes
        // (key included) belong to the comment line.
        ArticleCase{"LongCommentLine", Stamp() + "query-text1=" + kLong1200 + "\nquery-text2=second\n",
                    CommentRow(std::string(988, 'c') + " second "), false},
        ArticleCase{"LongNameLineCutAt254",
                    Stamp() + "query-name=" + std::string(1100, 'n') + "\n",
                    NameRow(std::string(254, 'n')), false},
        ArticleCase{"FieldCutAt254", Stamp() + "query-name=" + std::string(300, 'n') + "\n",
                    NameRow(std::string(254, 'n')), false},
        ArticleCase{"Field254Kept", Stamp() + "query-name=" + std::string(254, 'n') + "\n",
                    NameRow(std::string(254, 'n')), false},
        ArticleCase{"RemoteAddrCutAt254", Stamp(std::string(300, '9'), "h") + "\n",
                    "from '" + std::string(254, '9') + "' of 'h'", false},
        // Cut first, escaped afterwards.
        ArticleCase{"CutBeforeEscaping", Stamp() + "query-name=" + std::string(300, '&') + "\n",
                    NameRow([] { std::string s; for (int i = 0; i < 254; ++i) s += "&amp;"; return s; }()), false},
        ArticleCase{"LongCommentKeptWhole",
                    [] {
                        std::string f = Stamp();
                        // The letter changes from line to line, so a lost or swapped line shows in
                        // the comparison. The joined comment has 30 * 201 = 6030 bytes, far beyond
                        // the 254 that limit the other fields.
                        for (int i = 1; i <= 30; ++i) f += "query-text" + std::to_string(i) + "=" + std::string(200, 'a' + i % 26) + "\n";
                        return f;
                    }(),
                    CommentRow([] {
                        std::string s;
                        // The same letter formula as in the file, with the page's blank in place
                        // of each line feed.
                        for (int i = 1; i <= 30; ++i) s += std::string(200, 'a' + i % 26) + " ";
                        return s;
                    }()),
                    false},
        // Comment lines of a file written by hand: in any order, the first
        // of a repeated number kept, also after a line out of order.
        ArticleCase{"CommentLinesInAnyOrder", Stamp() + "query-text3=three\nquery-text1=one\nquery-text2=two\n",
                    CommentRow("one two three "), false},
        ArticleCase{"RepeatedCommentLineKeepsTheFirst",
                    Stamp() + "query-text1=a\nquery-text2=b\nquery-text1=x\nquery-text2=y\n", CommentRow("a b "), false},
        ArticleCase{"RepeatedCommentLineAfterDisorder",
                    Stamp() + "query-text1=a\nquery-text3=c\nquery-text2=b\nquery-text3=z\nquery-text1=y\n",
                    CommentRow("a b c "), false},
        // A file larger than the reader's pieces: lines cut by a piece
        // boundary, and a line past a chunk, read as a file read whole.
        ArticleCase{"LinesAcrossReadPieces",
                    [] {
                        std::string f = Stamp();
                        // Gives more than 105,000 bytes. The key grows from 12 to 14 bytes as the
                        // number gains digits, so the lines vary in length and do not keep in step
                        // with a fixed piece size.
                        for (int i = 1; i <= 150; ++i)
                            f += "query-text" + std::to_string(i) + "=" + std::string(690, 'a' + i % 26) + "\n";
                        // The overlong line stands near the end and a short one follows it, to
                        // show that the rest of the cut line is skipped and not taken for the next
                        // one.
                        return f + "query-text151=" + std::string(1500, 'z') + "\nquery-text152=end\n";
                    }(),
                    CommentRow([] {
                        std::string s;
                        for (int i = 1; i <= 150; ++i) s += std::string(690, 'a' + i % 26) + " ";
                        // "query-text151=" takes 14 of the 1000 bytes kept, so 986 letters remain.
                        return s + std::string(986, 'z') + " end ";
                    }()),
                    false},
        ArticleCase{"TwoDigitFieldsPadded",
                    "time-year=5\ntime-mon=1\ntime-day=2\ntime-hour=0\ntime-min=0\nremote-addr=a\nremote-host=b\n",
                    "<td><font size=1 face='arial' color=green> 5. 1. 2 ( 0: 0) from 'a' of 'b'</font></td></tr>\n", false},
        ArticleCase{"TimeLeadingInteger",
                    "time-year=2024x\ntime-mon=abc\ntime-day=-1\ntime-hour=12\ntime-min=5\nremote-addr=a\nremote-host=b\n",
                    "<td><font size=1 face='arial' color=green>2024. 0.-1 (12: 5) from 'a' of 'b'</font></td></tr>\n", false}),
    [](const testing::TestParamInfo<ArticleCase>& info) { return std::string(info.param.label); });

TEST(ListPage, BrokenArticleDoesNotLeakPreviousFields) {
    // One record serves the whole page: a broken article after a complete
    // one shows only its notice, and a later article shows its own fields.
    Install inst;
    inst.configured_board("Guest1");
    inst.write("data/Guest1/lastnum.conf", "3\n");
    // (its comment lines out of order, which are joined at the end)
    WriteArticle(inst, "Guest1", 3,
                 Stamp() + "query-name=Ann\nquery-email=ann@example.com\nquery-homeurl=http://ann.example/\n"
                           "query-text2=second line\nquery-text1=first comment\n");
    // Has a name but none of the stamp lines, so it is broken, and its own name must stay hidden
    // along with those of the article before it.
    WriteArticle(inst, "Guest1", 2, "query-name=Broken\n");
    // Carries the stamp alone, so any field row in its block could only come from an earlier
    // article.
    WriteArticle(inst, "Guest1", 1, Stamp() + "\n");
    std::string page = inst.get("db=Guest1").page();
    EXPECT_EQ(cgitest::listed_numbers(page), (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(Has(Block(page, 3), "first comment second line ")) << cgitest::show(Block(page, 3));
    std::string one = Block(page, 1);
    // Row labels are searched as well as values, so a row left over with an empty value would also
    // be found.
    for (const char* leaked : {"Ann", "first comment", "second line", "Comments", "ann@example.com", "E-mail",
                               "ann.example", "HomePage"})
        EXPECT_FALSE(Has(one, leaked)) << leaked << " in\n" << cgitest::show(one);
    EXPECT_TRUE(Has(Block(page, 2), "This article is brocken"));
    // The notice spells its word "brocken", so a match for "Broken" can come only from the name in
    // the file.
    EXPECT_FALSE(Has(Block(page, 2), "Broken"));
}

// ---------------------------------------------------------------------------
// Escaping of article fields

TEST(ListPage, ArticleFieldsAreEscaped) {
    // Puts markup characters into the remote values, the fields and the link target. The e-mail
    // address and the home URL matter most, since each is written twice, as text and inside a
    // single-quoted attribute, and has to be escaped in both places.
    Install inst;
    inst.configured_board("Guest1", "LinkTarget=x'y\n");
    inst.write("data/Guest1/lastnum.conf", "3\n");
    WriteArticle(inst, "Guest1", 3,
                 Stamp("<a>", "\"h\"") +
                     "query-name=<script>alert(1)</script>\nquery-sex='s'\nquery-birth=b&b\n"
                     "query-email=e'@x\nquery-homeurl=http://x/' onclick='y\nquery-hometitle=<t>\n"
                     "query-phone=\"1\"\nquery-address=a<b>c\n");
    std::string block = Block(inst.get("db=Guest1").page(), 3);
    const std::vector<std::string> expected = {
        "from '&lt;a&gt;' of '&quot;h&quot;'</font>",
        NameRow("&lt;script&gt;alert(1)&lt;/script&gt;"),
        Row("Sex</td>", "&#39;s&#39;</font></td></tr>\n"),
        Row("Birthday</td>", "b&amp;b</font></td></tr>\n"),
        Row("E-mail</td>", "<a href='mailto:e&#39;@x'>e&#39;@x</a></font></td></tr>\n"),
        Row("HomePage URL</td>",
            "<a href='http://x/&#39; onclick=&#39;y' target='x&#39;y'>http://x/&#39; onclick=&#39;y</a></font></td></tr>"),
        Row("HomePage Title</td>", "&lt;t&gt;</font></td></tr>\n"),
        Row("Phone</td>", "&quot;1&quot;</font></td></tr>\n"),
        Row("Address</td>", "a&lt;b&gt;c</font></td></tr>\n"),
    };
    // Each row is searched on its own, so a failure names the field that was written wrongly.
    for (const auto& e : expected) EXPECT_TRUE(Has(block, e)) << "expected\n" << cgitest::show(e) << "\nin\n" << cgitest::show(block);
    EXPECT_FALSE(Has(block, "<script>"));
    EXPECT_FALSE(Has(block, "<t>"));
}

TEST(ListPage, MessageIsWrittenUnescaped) {
    Install inst;
    // The message is a setting of the board and may hold markup, so even the bare & stays as it
    // is, unlike in the article fields.
    inst.configured_board("Guest1", "Message=<font color=red>Hi & bye</font>\n");
    EXPECT_TRUE(Has(inst.get("db=Guest1").page(),
                    "<center><font size=3 face='" + K + "'><b><font color=red>Hi & bye</font></b></font></center>\n\n<p>\n"));
}

// ---------------------------------------------------------------------------
// The comment filter chosen by HTMLMode and LinkTarget

TEST(ListPage, CommentFilterFollowsSettings) {
    // Only the exact value "true" turns HTML mode on: "TRUE", "yes" and a missing line leave it
    // off. With the mode on, allowed markup stays and addresses are not made into links. With it
    // off, markup is escaped and addresses become links.
    struct Case {
        std::string conf;
        std::string comment;   // shown in the Comments row
        std::string homelink;  // the target of the HomePage URL link
    };
    // LinkTarget sets the target of links in the comment as well as that of the home page link.
    // Without a line it is _top, while an empty line gives target=''.
    const std::string link_top = "<a href='http://a.bc' target='_top'>http://a.bc</a>";
    const std::string link_none = "<a href='http://a.bc' target=''>http://a.bc</a>";
    const Case cases[] = {
        {"HTMLMode=true\nLinkTarget=_top\n", "<i>x</i> & http://a.bc ", "_top"},
        {"HTMLMode=true\nLinkTarget=\n", "<i>x</i> & http://a.bc ", ""},
        {"HTMLMode=false\nLinkTarget=_top\n", "&lt;i&gt;x&lt;/i&gt; &amp; " + link_top + " ", "_top"},
        {"HTMLMode=false\nLinkTarget=\n", "&lt;i&gt;x&lt;/i&gt; &amp; " + link_none + " ", ""},
        {"LinkTarget=_top\n", "&lt;i&gt;x&lt;/i&gt; &amp; " + link_top + " ", "_top"},
        {"HTMLMode=TRUE\n", "&lt;i&gt;x&lt;/i&gt; &amp; " + link_top + " ", "_top"},
        {"HTMLMode=yes\nLinkTarget=main\n", "&lt;i&gt;x&lt;/i&gt; &amp; " + link_top + " ", "main"},
        {"", "&lt;i&gt;x&lt;/i&gt; &amp; " + link_top + " ", "_top"},
    };
    for (const auto& c : cases) {
        Install inst;
        inst.configured_board("Guest1", c.conf);
        inst.write("data/Guest1/lastnum.conf", "3\n");
        WriteArticle(inst, "Guest1", 3,
                     Stamp() + "query-homeurl=http://home.example/\nquery-text1=<i>x</i> & http://a.bc\n");
        std::string block = Block(inst.get("db=Guest1").page(), 3);
        EXPECT_TRUE(Has(block, CommentRow(c.comment))) << c.conf << "\n" << cgitest::show(block);
        // The two blanks and the row tag right after the URL row check that no line feed comes
        // between them, whichever filter is in use.
        EXPECT_TRUE(Has(block, "<a href='http://home.example/' target='" + c.homelink + "'>http://home.example/</a></font></td></tr>  <tr>"))
            << c.conf << "\n" << cgitest::show(block);
    }
}

TEST(ListPage, CommentAddressesBecomeLinks) {
    Install inst;
    inst.configured_board("Guest1");
    inst.write("data/Guest1/lastnum.conf", "3\n");
    // The bare mail address must gain a mailto: link, and the parentheses around the second
    // address must stay outside its link.
    WriteArticle(inst, "Guest1", 3, Stamp() + "query-text1=mail ann@example.com\nquery-text2=(ftp://f.x)\n");
    std::string block = Block(inst.get("db=Guest1").page(), 3);
    EXPECT_TRUE(Has(block, CommentRow("mail <a href='mailto:ann@example.com' target='_top'>ann@example.com</a> "
                                      "(<a href='ftp://f.x' target='_top'>ftp://f.x</a>) ")))
        << cgitest::show(block);
}

// ---------------------------------------------------------------------------
// TableWidth arithmetic

TEST(ListPage, TableWidthArithmetic) {
    struct Case {
        std::string width;
        int outer, access, article, separator;
    };
    const Case cases[] = {
        {"600", 606, 480, 600, 480}, {"480", 486, 360, 480, 360}, {" 800 ", 806, 680, 800, 680},
        {"700px", 706, 580, 700, 580}, {"abc", 6, -120, 0, -120},  {"", 6, -120, 0, -120},
    };
    for (const auto& c : cases) {
        Install inst;
        inst.configured_board("Guest1", "TableWidth=" + c.width + "\n");
        inst.write("data/Guest1/lastnum.conf", "1\n");
        WriteArticle(inst, "Guest1", 1, Stamp() + "\n");
        std::string page = inst.get("db=Guest1").page();
        const std::string w = std::to_string(c.article);
        EXPECT_TRUE(Has(page, "<table border=0 width=" + std::to_string(c.outer) + " cellspacing=0>\n")) << c.width;
        EXPECT_TRUE(Has(page, "<td width=" + std::to_string(c.access) + " align=right><font size=2 color=white")) << c.width;
        EXPECT_TRUE(Has(page, "<table border=0 width=" + w + " id='a1'><!-- Physical number 1 -->\n")) << c.width;
        EXPECT_TRUE(Has(page, "<img src='icon/line.gif' alt='' height=1 width=" + std::to_string(c.separator) + "></td></tr>\n")) << c.width;
        EXPECT_TRUE(Has(page, "<table border=0 width=" + w + "><tr><td>\n")) << c.width;
    }
}

TEST(ListPage, EveryViewModeUsesTheSameStyle) {
    // Set from the first mode's page and then compared with every page in turn, so the first
    // comparison is of the page with itself.
    std::string reference;
    for (const char* mode : {"0", "1", "7", "x"}) {
        // A fresh installation for each mode keeps the access count at 1. On a shared board the
        // count would rise with every request and the pages would differ for that reason alone.
        Install inst;
        inst.configured_board("Guest1", std::string("ViewMode=") + mode + "\n");
        inst.write("data/Guest1/lastnum.conf", "1\n");
        WriteArticle(inst, "Guest1", 1, Stamp() + "query-name=A\n");
        std::string page = inst.get("db=Guest1").page();
        if (reference.empty()) reference = page;
        EXPECT_EQ(page, reference) << mode;
    }
}

}  // namespace
