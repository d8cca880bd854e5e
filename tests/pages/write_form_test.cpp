// The signing form: its bytes for the default and the full configuration,
// field visibility, the icons and ViewMode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi_run.h"

using cgitest::CgiResult;
using cgitest::Install;

namespace {

// A case-sensitive search for an exact run of bytes. An empty part is found in any page, so a
// check that something is absent needs a non-empty string.
bool Has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// (the label tied to the field by the field's id)
std::string FieldRow(const std::string& id, const std::string& label, const std::string& control) {
    return "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=" + id + ">" + label +
           "</label></b></font></td><td>" + control + "</td></tr>\n";
}

const std::string kNameRow = FieldRow("Name", "Name", "<input type=text name=Name id=Name size=20 maxlength=20>");
const std::string kSexRow =
    FieldRow("Sex", "Sex", "<select name=Sex id=Sex><option selected><option>Man<option>Woman</select>");
const std::string kBirthRow = FieldRow(
    "Birth", "Birth",
    "<select name=Birth id=Birth><option selected><option>88 - 83 year<option>82 - 80 year<option>79 - 78 year"
    "<option>77 year<option>76 year<option>75 year<option>74 year<option>73 year<option>72 year"
    "<option>71 year<option>70 year<option>69 year<option>68 - 65 year<option>64 - 60 year"
    "<option>59 - 55 year<option>54 - 50 year<option>Grandfather</select>");
const std::string kEmailRow = FieldRow("Email", "Email", "<input type=text name=Email id=Email size=50 maxlength=100>");
const std::string kHomeURLRow =
    FieldRow("HomeURL", "HomePage URL", "<input type=text name=HomeURL id=HomeURL value='http://' size=50 maxlength=100>");
const std::string kHomeTitleRow =
    FieldRow("HomeTitle", "HomePage Title", "<input type=text name=HomeTitle id=HomeTitle size=50 maxlength=100>");
const std::string kPhoneRow = FieldRow("Phone", "Phone", "<input type=text name=Phone id=Phone size=20 maxlength=20>");
const std::string kAddressRow = FieldRow("Address", "Address", "<input type=text name=Address id=Address size=50 maxlength=100>");
const std::string kTextRow =
    "  <tr><td colspan=2 align=center><textarea name=Text id=Text cols=60 rows=8 wrap=physical aria-label='Comments'></textarea></td></tr>\n";

TEST(WriteForm, DefaultConfigurationByteForByte) {
    Install inst;
    inst.configured_board("Guest1");
    CgiResult r = inst.get("db=Guest1&mode=write");
    const std::string expected =
        "[writehead]\n"
        "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b>This text will be appeared at top of the articles</b></font></center>\n\n"
        "<table border=0>\n"
        "<form method=POST action='InklyGuestbook.cgi?db=Guest1&mode=writesave'>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Name>Name</label></b></font></td><td><input type=text name=Name id=Name size=20 maxlength=20></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Email>Email</label></b></font></td><td><input type=text name=Email id=Email size=50 maxlength=100></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=HomeURL>HomePage URL</label></b></font></td><td><input type=text name=HomeURL id=HomeURL value='http://' size=50 maxlength=100></td></tr>\n"
        "  <tr><td colspan=2 align=center><textarea name=Text id=Text cols=60 rows=8 wrap=physical aria-label='Comments'></textarea></td></tr>\n"
        "<tr><td align=left><input type=submit value='    Sign    '></td>\n"
        "<td align=right>"
        "<a href='http://Your HomePage URL' target=''><img src='icon/home.gif' alt='Home' border=0></a>"
        "<a href='http://Previous Page URL' target=''><img src='icon/back.gif' alt='Back' border=0></a>"
        "<a href='InklyGuestbook.cgi?db=Guest1'><img src='icon/list.gif' alt='List' border=0></a></td></tr>"
        "</form>\n"
        "</table>\n"
        "[writetail]\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has_timing());
    EXPECT_EQ(cgitest::show(r.page()), cgitest::show(expected));
    // The form does not touch the board.
    EXPECT_FALSE(inst.exists("data/Guest1/count.conf"));
    EXPECT_FALSE(inst.exists("data/Guest1/lastnum.conf"));
}

TEST(WriteForm, EveryFieldShownByteForByte) {
    Install inst;
    inst.configured_board("Board2",
                          "Message=<i>Sign here</i>\nHomeURL=http://home.example/\nHomeTarget=_top\n"
                          "BackURL=\nWriteName=true\nWriteSex=must\nWriteBirth=true\nWriteEmail=must\n"
                          "WriteHomeURL=must\nWriteHomeTitle=true\nWritePhone=must\nWriteAddress=true\n"
                          "WriteText=true\n");
    CgiResult r = inst.get("db=Board2&mode=write");
    const std::string expected =
        "[writehead]\n"
        "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b><i>Sign here</i></b></font></center>\n\n"
        "<table border=0>\n"
        "<form method=POST action='InklyGuestbook.cgi?db=Board2&mode=writesave'>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Name>Name</label></b></font></td><td><input type=text name=Name id=Name size=20 maxlength=20></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Sex>Sex</label></b></font></td><td><select name=Sex id=Sex><option selected><option>Man<option>Woman</select></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Birth>Birth</label></b></font></td><td><select name=Birth id=Birth><option selected>"
        "<option>88 - 83 year<option>82 - 80 year<option>79 - 78 year<option>77 year<option>76 year<option>75 year"
        "<option>74 year<option>73 year<option>72 year<option>71 year<option>70 year<option>69 year"
        "<option>68 - 65 year<option>64 - 60 year<option>59 - 55 year<option>54 - 50 year<option>Grandfather</select></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Email>Email</label></b></font></td><td><input type=text name=Email id=Email size=50 maxlength=100></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=HomeURL>HomePage URL</label></b></font></td><td><input type=text name=HomeURL id=HomeURL value='http://' size=50 maxlength=100></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=HomeTitle>HomePage Title</label></b></font></td><td><input type=text name=HomeTitle id=HomeTitle size=50 maxlength=100></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Phone>Phone</label></b></font></td><td><input type=text name=Phone id=Phone size=20 maxlength=20></td></tr>\n"
        "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b><label for=Address>Address</label></b></font></td><td><input type=text name=Address id=Address size=50 maxlength=100></td></tr>\n"
        "  <tr><td colspan=2 align=center><textarea name=Text id=Text cols=60 rows=8 wrap=physical aria-label='Comments'></textarea></td></tr>\n"
        "<tr><td align=left><input type=submit value='    Sign    '></td>\n"
        "<td align=right>"
        "<a href='http://home.example/' target='_top'><img src='icon/home.gif' alt='Home' border=0></a>"
        "<a href='InklyGuestbook.cgi?db=Board2'><img src='icon/list.gif' alt='List' border=0></a></td></tr>"
        "</form>\n"
        "</table>\n"
        "[writetail]\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cgitest::show(r.page()), cgitest::show(expected));
}

// Each visibility setting on its own: the row is hidden only for exactly "false".
TEST(WriteForm, VisibilityValues) {
    struct Field {
        const char* setting;
        std::string row;
        // What the form does when the setting is not in the configuration at all, which differs
        // from a setting that is there but empty.
        bool shown_by_default;
    };
    // The true entries have to agree with the rows in DefaultConfigurationByteForByte: Name,
    // Email, HomePage URL and Text.
    const Field fields[] = {
        {"WriteName", kNameRow, true},        {"WriteSex", kSexRow, false},
        {"WriteBirth", kBirthRow, false},     {"WriteEmail", kEmailRow, true},
        {"WriteHomeURL", kHomeURLRow, true},  {"WriteHomeTitle", kHomeTitleRow, false},
        {"WritePhone", kPhoneRow, false},     {"WriteAddress", kAddressRow, false},
        {"WriteText", kTextRow, true},
    };
    // The comparison is case-sensitive and ignores spaces around the value: "  false  " hides the
    // row, "False" shows it. An empty value also shows it, even for a field hidden by default, so
    // "WriteSex=" brings up the Sex row although leaving the line out does not.
    const std::pair<const char*, bool> values[] = {
        {"false", false}, {"true", true}, {"must", true}, {"no", true},
        {"False", true},  {"", true},     {"  false  ", false},
    };
    // Nine fields, each with one default run and seven values, make 72 requests. Each has an
    // installation of its own, so no setting carries over into the next case.
    for (const auto& f : fields) {
        {
            Install inst;
            inst.configured_board("Guest1");
            EXPECT_EQ(Has(inst.get("db=Guest1&mode=write").page(), f.row), f.shown_by_default)
                << f.setting << " by default";
        }
        for (const auto& [value, shown] : values) {
            Install inst;
            // The value is written with its spaces intact, so any trimming is done by the program
            // under test.
            inst.configured_board("Guest1", std::string(f.setting) + "=" + value + "\n");
            std::string page = inst.get("db=Guest1&mode=write").page();
            EXPECT_EQ(Has(page, f.row), shown) << f.setting << "=«" << value << "»";
            // The other fields keep their defaults.
            for (const auto& g : fields) {
                // Compares addresses to recognise the field under test. This works because both
                // loops bind references into the same array; a loop over copies would never match.
                if (&g == &f) continue;
                EXPECT_EQ(Has(page, g.row), g.shown_by_default) << g.setting << " with " << f.setting << "=" << value;
            }
        }
    }
}

TEST(WriteForm, AllFieldsHidden) {
    Install inst;
    inst.configured_board("Guest1",
                          "WriteName=false\nWriteEmail=false\nWriteHomeURL=false\nWriteText=false\n"
                          "HomeURL=\nBackURL=\n");
    EXPECT_EQ(cgitest::show(inst.get("db=Guest1&mode=write").page()),
              cgitest::show("[writehead]\n"
                   "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b>This text will be appeared at top of the articles</b></font></center>\n\n"
                   "<table border=0>\n"
                   "<form method=POST action='InklyGuestbook.cgi?db=Guest1&mode=writesave'>\n"
                   "<tr><td align=left><input type=submit value='    Sign    '></td>\n"
                   "<td align=right>"
                   "<a href='InklyGuestbook.cgi?db=Guest1'><img src='icon/list.gif' alt='List' border=0></a></td></tr>"
                   "</form>\n"
                   "</table>\n"
                   "[writetail]\n"));
}

TEST(WriteForm, HomeAndBackIcons) {
    struct Case {
        std::string conf;
        std::string icons;  // between "<td align=right>" and the list icon
    };
    const Case cases[] = {
        {"HomeURL=\n", "<a href='http://Previous Page URL' target=''><img src='icon/back.gif' alt='Back' border=0></a>"},
        {"BackURL=\n", "<a href='http://Your HomePage URL' target=''><img src='icon/home.gif' alt='Home' border=0></a>"},
        {"HomeURL=\nBackURL=\n", ""},
        {"HomeURL=http://h/\nHomeTarget=_top\nBackURL=http://b/\nBackTarget=main\n",
         "<a href='http://h/' target='_top'><img src='icon/home.gif' alt='Home' border=0></a>"
         "<a href='http://b/' target='main'><img src='icon/back.gif' alt='Back' border=0></a>"},
        // Settings are HTML-escaped in the attributes.
        {"HomeURL=http://h/?a=1&b='2'\nHomeTarget=a b'c\nBackURL=\n",
         "<a href='http://h/?a=1&amp;b=&#39;2&#39;' target='a b&#39;c'><img src='icon/home.gif' alt='Home' border=0></a>"},
        {"HomeURL=\nBackURL=<x>\"\nBackTarget=<y>\n",
         "<a href='&lt;x&gt;&quot;' target='&lt;y&gt;'><img src='icon/back.gif' alt='Back' border=0></a>"},
    };
    for (const auto& c : cases) {
        Install inst;
        inst.configured_board("Guest1", c.conf);
        std::string page = inst.get("db=Guest1&mode=write").page();
        EXPECT_TRUE(Has(page, "<td align=right>" + c.icons +
                                  "<a href='InklyGuestbook.cgi?db=Guest1'><img src='icon/list.gif' alt='List' border=0></a></td></tr></form>\n"))
            << c.conf << "\n" << cgitest::show(page);
    }
}

TEST(WriteForm, MessageIsWrittenUnescaped) {
    Install inst;
    inst.configured_board("Guest1", "Message=<font color=red>A & B</font>\n");
    // Unlike the icon settings, the message keeps its tags and its bare &. The searched text runs
    // on to the table tag, so nothing may come between the two.
    EXPECT_TRUE(Has(inst.get("db=Guest1&mode=write").page(),
                    "<center><font size=3 face='\xB1\xBC\xB8\xB2'><b><font color=red>A & B</font></b></font></center>\n\n<table border=0>\n"));
}

TEST(WriteForm, TemplatesAroundTheForm) {
    Install inst;
    inst.configured_board("Guest1");
    // The byte \xB1 checks that a template passes through without any change of encoding.
    inst.write("message/writehead.html", "<html>HEAD\xB1\n");
    inst.write("message/writetail.html", "TAIL</html>");
    std::string page = inst.get("db=Guest1&mode=write").page();
    // The head is 12 bytes: 10 for "<html>HEAD", one for \xB1 and one for the newline. The
    // thirteenth, "<", shows that the form follows directly.
    EXPECT_EQ(page.compare(0, 13, "<html>HEAD\xB1\n<"), 0) << cgitest::show(page);
    // The last 20 bytes are 9 for "</table>" with its newline and 11 for the tail. The tail file
    // has no final newline, and none may be added.
    EXPECT_EQ(page.substr(page.size() - 20), "</table>\nTAIL</html>") << cgitest::show(page);
}

TEST(WriteForm, ViewModeOtherThanZeroWritesNoForm) {
    struct Case {
        const char* view_mode;
        bool form;
    };
    // Text that does not start with a number counts as zero, so "abc", "0x" and the empty value
    // give the form. Negative numbers count as other than zero, and spaces around the 1 do not
    // matter.
    const Case cases[] = {
        {"0", true}, {"1", false}, {"2", false}, {"-1", false}, {"abc", true}, {"0x", true},
        {"", true},  {" 1 ", false},
    };
    for (const auto& c : cases) {
        Install inst;
        inst.configured_board("Guest1", std::string("ViewMode=") + c.view_mode + "\n");
        CgiResult r = inst.get("db=Guest1&mode=write");
        // Leaving the form out is not an error: the program still ends with status 0 and writes
        // its timing comment.
        EXPECT_EQ(r.status, 0) << c.view_mode;
        EXPECT_TRUE(r.has_timing()) << c.view_mode;
        if (c.form) {
            EXPECT_TRUE(Has(r.page(), "<form method=POST action='InklyGuestbook.cgi?db=Guest1&mode=writesave'>\n"))
                << c.view_mode;
        } else {
            // Only the header, the banner and the timing comment.
            EXPECT_EQ(cgitest::show(r.page()), "") << "ViewMode " << c.view_mode;
        }
    }
}

}  // namespace
