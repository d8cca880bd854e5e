// The board settings that change how the list page shows an article:
// LineBreaks (the comment's lines), ShowAddress and ShowEmail (what the page
// tells of the visitor); their rows in the admin form and their lines in
// db.conf, which a board without them never gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

using cgitest::CgiResult;
using cgitest::Install;

namespace {

const std::string kStamp =
    "time-year=2024\ntime-mon=3\ntime-day=5\ntime-hour=9\ntime-min=7\nremote-addr=10.0.0.1\nremote-host=h.example\n";

// The bytes of the Comments cell of article 1: after the cell's opening line
// break, up to the cell's end.
std::string Comment(const std::string& page) {
    const std::string open = "Comments</td><td><font size=2 face='\xB1\xBC\xB8\xB2'>\n";
    std::size_t at = page.find(open);
    if (at == std::string::npos) return "(no comment cell)";
    at += open.size();
    return page.substr(at, page.find("</font></td></tr>", at) - at);
}

// The date line of article 1.
std::string DateLine(const std::string& page) {
    const std::string open = "<td><font size=1 face='arial' color=green>";
    std::size_t at = page.find(open);
    if (at == std::string::npos) return "(no date line)";
    at += open.size();
    return page.substr(at, page.find("</font>", at) - at);
}

struct LineCase {
    const char* label;
    std::optional<std::string> line_breaks;  // the db.conf line's value; none: no line
    bool html;                               // HTMLMode=true
    std::string text;                        // the article's comment lines
    std::string shown;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class LineBreaks : public testing::TestWithParam<LineCase> {};

TEST_P(LineBreaks, ShowsTheCommentsLinesAsSet) {
    const LineCase& c = GetParam();
    Install inst;
    std::string conf = c.html ? "HTMLMode=true\n" : "";
    if (c.line_breaks) conf += "LineBreaks=" + *c.line_breaks + "\n";
    inst.configured_board("Guest1", conf);
    inst.write("data/Guest1/lastnum.conf", "1\n");
    const std::string file = kStamp + c.text + "\n";
    inst.write("data/Guest1/1.dat", file);
    CgiResult r = inst.get("db=Guest1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cgitest::show(Comment(r.page())), cgitest::show(c.shown));
    EXPECT_EQ(inst.read("data/Guest1/1.dat"), file);  // the page changes no file
}

const std::string kThree = "query-text1=one http://a.bc.\r\nquery-text2=<b>two</b>\r\nquery-text3=three\n";
// (the reader trims each line: a line's carriage return is not shown)
const std::string kLinked = "one <a href='http://a.bc' target='_top'>http://a.bc</a>.";

INSTANTIATE_TEST_SUITE_P(
    ListPage, LineBreaks,
    testing::Values(
        // Without the line, or set otherwise than yes: the lines joined by blanks.
        LineCase{"TextAbsent", std::nullopt, false, kThree, kLinked + " &lt;b&gt;two&lt;/b&gt; three "},
        LineCase{"TextNo", "no", false, kThree, kLinked + " &lt;b&gt;two&lt;/b&gt; three "},
        LineCase{"TextOther", "on", false, kThree, kLinked + " &lt;b&gt;two&lt;/b&gt; three "},
        LineCase{"TextYes", "yes", false, kThree, kLinked + "<br>&lt;b&gt;two&lt;/b&gt;<br>three "},
        LineCase{"HtmlAbsent", std::nullopt, true, kThree, "one http://a.bc. <b>two</b> three "},
        LineCase{"HtmlNo", "no", true, kThree, "one http://a.bc. <b>two</b> three "},
        LineCase{"HtmlYes", "yes", true, kThree, "one http://a.bc.<br><b>two</b><br>three "},
        // One line: nothing between lines.
        LineCase{"TextYesOneLine", "yes", false, "query-text1=only\n", "only "},
        LineCase{"HtmlYesOneLine", "yes", true, "query-text1=<i>only</i>\n", "<i>only</i> "},
        // Empty lines are lines too.
        LineCase{"TextYesEmptyLines", "yes", false, "query-text1=a\nquery-text2=\nquery-text3=b\n", "a<br><br>b "},
        // A line break inside a tag of the visitor's markup stays a blank;
        // the markup still goes through the allowlist.
        LineCase{"HtmlYesBreakInATag", "yes", true,
                 "query-text1=<a\nquery-text2=href='http://x.y/'>x</a>\nquery-text3=<i title='a\nquery-text4=b>c'>d</i>\n",
                 "<a href='http://x.y/'>x</a><br><i title='a b>c'>d</i> "},
        LineCase{"HtmlYesScriptDropped", "yes", true, "query-text1=a<script>\nquery-text2=alert(1)</script>b\n",
                 "ab "},  // (the line break inside the script goes with it)
        // A line ending inside a word of the filter's (an address) ends the word.
        LineCase{"TextYesAddressAtTheEnd", "yes", false, "query-text1=see a@b.cc\nquery-text2=x\n",
                 "see <a href='mailto:a@b.cc' target='_top'>a@b.cc</a><br>x "}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.label); });

TEST(LineBreaksSetting, ThePostedFileIsTheSameEitherWay) {
    Install inst;
    inst.configured_board("Joined", "MailToAdmin=false\nLineBreaks=no\n");
    inst.configured_board("Kept", "MailToAdmin=false\nLineBreaks=yes\n");
    const std::string body = cgitest::form({{"Name", "Ann"}, {"Text", "first\r\nsecond\r\n\r\nfourth"}});
    for (const char* db : {"Joined", "Kept"}) {
        CgiResult r = inst.post(std::string("db=") + db + "&mode=writesave", body, {{"REMOTE_ADDR", "10.1.1.1"}});
        ASSERT_EQ(r.status, 0) << r.body();
    }
    // The lines after the time lines (which may differ by a minute).
    auto tail = [&](const char* db) {
        std::string file = inst.read(std::string("data/") + db + "/1.dat").value_or("");
        return file.substr(file.find("remote-addr="));
    };
    EXPECT_EQ(tail("Joined"), tail("Kept"));
    EXPECT_NE(tail("Kept").find("query-text1=first\r\nquery-text2=second\r\nquery-text3=\r\nquery-text4=fourth\n"),
              std::string::npos)
        << cgitest::show(tail("Kept"));
    EXPECT_NE(inst.get("db=Kept").page().find("first<br>second<br><br>fourth "), std::string::npos);
}

TEST(LineBreaksSetting, ALineTheFileHoldsInPartsIsOneLine) {
    // A line longer than a line of the file is stored as several; they are
    // shown as one (joined by a blank, as ever), with no break inside.
    Install inst;
    inst.configured_board("Guest1", "MailToAdmin=false\nLineBreaks=yes\n");
    const std::string text = std::string(2500, 'q') + "\r\nnext\r\n" + std::string(1200, 'y') + " end";
    CgiResult r = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", text}}),
                            {{"REMOTE_ADDR", "10.1.1.1"}});
    ASSERT_EQ(r.status, 0) << r.body();
    const std::string file = inst.read("data/Guest1/1.dat").value_or("");
    ASSERT_NE(file.find("query-text6="), std::string::npos) << "the long lines are stored in parts";
    const std::string shown = Comment(inst.get("db=Guest1").page());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '<'), 2) << shown;  // two <br>
    EXPECT_EQ(shown.find("<br>"), shown.find("next") - 4);
    EXPECT_NE(shown.find("next<br>y"), std::string::npos);
    EXPECT_EQ(shown.substr(shown.size() - 5), " end ");
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 'q'), 2500);
}

struct PrivacyCase {
    const char* label;
    std::string conf;
    std::string date_line;
    bool email_row;
};

void PrintTo(const PrivacyCase& c, std::ostream* os) { *os << c.label; }

class Privacy : public testing::TestWithParam<PrivacyCase> {};

TEST_P(Privacy, ShowsWhatTheBoardAllows) {
    const PrivacyCase& c = GetParam();
    Install inst;
    inst.configured_board("Guest1", c.conf);
    inst.write("data/Guest1/lastnum.conf", "1\n");
    inst.write("data/Guest1/1.dat", kStamp + "query-name=Ann\nquery-email=ann@example.com\nquery-text1=hi\n\n");
    const std::string page = inst.get("db=Guest1").page();
    EXPECT_EQ(DateLine(page), c.date_line);
    EXPECT_NE(page.find("Name</font></td><td><font size=2 face='\xB1\xBC\xB8\xB2'>Ann</font></td></tr>\n"),
              std::string::npos);
    const std::string row = "E-mail</td><td><font size=2 face='\xB1\xBC\xB8\xB2'><a href='mailto:ann@example.com'>"
                            "ann@example.com</a></font></td></tr>\n";
    EXPECT_EQ(page.find(row) != std::string::npos, c.email_row) << cgitest::show(page);
    if (!c.email_row) {
        EXPECT_EQ(page.find("ann@example.com"), std::string::npos);
        EXPECT_EQ(page.find("E-mail</td>"), std::string::npos);
    }
    if (c.date_line.find("10.0.0.1") == std::string::npos) {
        EXPECT_EQ(page.find("10.0.0.1"), std::string::npos);
        EXPECT_EQ(page.find("h.example"), std::string::npos);
    }
}

const std::string kFull = "2024. 3. 5 ( 9: 7) from '10.0.0.1' of 'h.example'";
const std::string kBare = "2024. 3. 5 ( 9: 7)";

INSTANTIATE_TEST_SUITE_P(
    ListPage, Privacy,
    testing::Values(PrivacyCase{"Absent", "", kFull, true},
                    PrivacyCase{"Shown", "ShowAddress=yes\nShowEmail=link\n", kFull, true},
                    PrivacyCase{"AddressHidden", "ShowAddress=no\n", kBare, true},
                    PrivacyCase{"EmailHidden", "ShowEmail=no\n", kFull, false},
                    PrivacyCase{"BothHidden", "ShowAddress=no\nShowEmail=no\n", kBare, false},
                    PrivacyCase{"OtherValuesShow", "ShowAddress=maybe\nShowEmail=\n", kFull, true}),
    [](const testing::TestParamInfo<PrivacyCase>& info) { return std::string(info.param.label); });

TEST(PrivacySettings, TheHeldPageShowsTheAdministratorTheAddress) {
    Install inst;
    inst.configured_board("Guest1", "ShowAddress=no\nShowEmail=no\n");
    inst.write("data/Guest1/guard.conf", "Moderate=on\n");
    inst.write("data/Guest1/lastnum.conf", "1\n");
    inst.write("data/Guest1/held/1.dat", kStamp + "query-name=Ann\nquery-email=ann@example.com\nquery-text1=hi\n\n");
    const std::string page = inst.post("db=Guest1&mode=held", "password=secret").page();
    EXPECT_NE(page.find(kFull), std::string::npos) << cgitest::show(page);
    EXPECT_NE(page.find("mailto:ann@example.com"), std::string::npos);
    // ... and the list page does not.
    EXPECT_EQ(inst.get("db=Guest1").page().find("10.0.0.1"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The admin form and the admin save

std::string Rows(const std::string& page) {
    std::string rows;
    for (const char* key : {"cLineBreaks", "cShowAddress", "cShowEmail"})
        if (page.find(std::string("name='") + key + "'") != std::string::npos) rows += std::string(key) + " ";
    return rows;
}

TEST(DisplaySettings, TheAdminFormShowsOnlyTheSettingsTheBoardHas) {
    Install inst;
    inst.configured_board("Old");
    inst.configured_board("New", "LineBreaks=yes\nShowAddress=no\nShowEmail=no\n");
    inst.configured_board("Some", "ShowEmail=no\n");
    EXPECT_EQ(Rows(inst.post("db=Old&mode=admin", "password=secret").page()), "");
    const std::string page = inst.post("db=New&mode=admin", "password=secret").page();
    EXPECT_EQ(Rows(page), "cLineBreaks cShowAddress cShowEmail ");
    for (const char* checked : {"name='cLineBreaks' value='yes' checked", "name='cShowAddress' value='no' checked",
                                "name='cShowEmail' value='no' checked", "name='cLineBreaks' value='no' >",
                                "name='cShowEmail' value='link' >"})
        EXPECT_NE(page.find(checked), std::string::npos) << checked;
    // The rows come after the signing form's fields, in the table's order.
    EXPECT_LT(page.find("name='cWriteText'"), page.find("name='cLineBreaks'"));
    EXPECT_LT(page.find("name='cShowAddress'"), page.find("name='cShowEmail'"));
    EXPECT_EQ(Rows(inst.post("db=Some&mode=admin", "password=secret").page()), "cShowEmail ");
}

TEST(DisplaySettings, TheAdminSaveWritesTheSettingsTheBoardHasOrTheFormSends) {
    Install inst;
    inst.configured_board("Old");
    inst.configured_board("New", "LineBreaks=yes\nShowAddress=no\nShowEmail=no\n");
    auto save = [&](const std::string& db, std::map<std::string, std::string> values,
                    const cgitest::Fields& more = {}) {
        values.emplace("AdminName", "Kim");
        values.emplace("AdminEmail", "kim@example.org");
        cgitest::Fields fields = cgitest::AdminSaveFields(db, "secret", values);
        fields.insert(fields.end(), more.begin(), more.end());
        CgiResult r = inst.post("", cgitest::form(fields));
        EXPECT_EQ(r.status, 0) << r.body();
        return inst.read("data/" + db + "/db.conf").value_or("");
    };
    // A board without them keeps its file without them.
    std::string conf = save("Old", {});
    EXPECT_EQ(conf.find("LineBreaks"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("Show"), std::string::npos) << conf;
    // A board with them: the form's values; one the form did not send keeps its value.
    conf = save("New", {}, {{"cLineBreaks", "no"}, {"cShowEmail", "link"}});
    EXPECT_NE(conf.find("\nWriteText=\nLineBreaks=no\nShowAddress=no\nShowEmail=link\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.substr(conf.size() - 15), "ShowEmail=link\n");
    // A form that sends one adds it.
    conf = save("Old", {}, {{"cShowAddress", "no"}});
    EXPECT_NE(conf.find("\nShowAddress=no\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("LineBreaks"), std::string::npos) << conf;
}

}  // namespace
