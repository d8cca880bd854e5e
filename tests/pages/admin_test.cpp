// The password gate, the admin form and saving the configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::AdminToken;

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;
using cgitest::Fields;
using Settings = std::map<std::string, std::string>;

// Escapes in one pass over the input, so the ampersand of an entity that was just written is not
// escaped a second time. AdminForm sends its setting values through here; the db name, mode and
// token go into the expected pages as they are.
std::string Esc(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The password prompt.

std::string Prompt(const std::string& db, const std::string& mode, int num) {
    const std::string cell = "<td align=center><font size=4 face='arial'>";
    const std::string label = "  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>";
    std::string s = "[adminhead]\n<br><br>\n<table border=0>\n";
    s += label + "DB Name</B></font></td>" + cell + db + "</font></td></tr>\n";
    s += label + "Access Mode</B></font></td>" + cell + mode + "</font></td></tr>\n";
    // (the guard's pages, like the admin form, handle no article)
    if (mode != "admin" && mode != "guard" && mode != "held")
        s += label + "Handling Number</B></font></td>" + cell + std::to_string(num) +
             "</font></td></tr>\n";
    s += "<form method='post' action='InklyGuestbook.cgi'>\n";
    s += "  <input type='hidden' name='db' value='" + db + "'>\n";
    s += "  <input type='hidden' name='mode' value='" + mode + "'>\n";
    s += "  <input type='hidden' name='Num' value='" + std::to_string(num) + "'>\n";
    s += label +
         "<label for=password>Password</label></B></font></td><td align=center><input type='password' "
         "name='password' id=password size=20 maxlength=8></td></tr>\n";
    s += "  <tr><td colspan=2 align=center><input type='submit' value='Check out'></td></tr>\n";
    s += "</form>\n</table>\n";
    s += "<br><a href='javascript:history.back()'>Cancel</a><br><br>\n";
    s += "[admintail]\n";
    return s;
}

// Asks for each protected mode without sending a password and expects the prompt instead of the
// action. The page must match Prompt exactly and db.conf must stay as it was.
TEST(AdminTest, PasswordPromptForEachMode) {
    struct Case {
        std::string query;
        std::string body;  // posted when not empty
        std::string mode;
        int num;
    };
    // A request without Num is expected to give 0. The second adminsave case posts a message, a
    // name and a well-formed address but no password, so the prompt has to come before any of
    // these fields take effect.
    const std::vector<Case> cases = {
        {"db=Guest1&mode=admin", "", "admin", 0},
        {"db=Guest1&mode=admin&Num=4", "", "admin", 4},
        {"db=Guest1&mode=delete&Num=3", "", "delete", 3},
        {"db=Guest1&mode=delete", "", "delete", 0},
        // (a save is only ever posted)
        {"db=Guest1&mode=adminsave", "Num=0", "adminsave", 0},
        {"db=Guest1&mode=adminsave", "cMessage=x&cAdminName=a&cAdminEmail=a%40b.cd", "adminsave", 0},
        {"db=Guest1&mode=guard", "", "guard", 0},
        {"db=Guest1&mode=held", "", "held", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Install in;
        in.configured_board("Guest1");
        // The file is read after the board is set up and before the request, so the last check
        // compares two states of the same db.conf. The dereference relies on configured_board
        // having written the file.
        const std::string before = *in.read("data/Guest1/db.conf");
        CgiResult r = c.body.empty() ? in.get(c.query) : in.post(c.query, c.body);
        EXPECT_EQ(r.status, 0);
        // Timing is expected to be missing from the prompt and from the admin form; the tests
        // further down expect it after a successful save, which answers with the list page.
        EXPECT_FALSE(r.has_timing());
        EXPECT_EQ(r.body(), Prompt("Guest1", c.mode, c.num));
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
    }
}

// Tries every wrong password in each of the three modes, on a board set up anew each time. A
// refusal means status 1, the password message, an unchanged db.conf and an article that still
// exists.
TEST(AdminTest, WrongPasswordsAreRefused) {
    struct Case {
        const char* label;
        std::string password;
    };
    // The stored hash is among the cases because someone who has read db.conf must not be able to
    // log in with what it contains. The case and prefix entries show that the comparison takes
    // neither a different capital letter nor a shortened password.
    const std::vector<Case> cases = {
        {"wrong", "wrong"},
        {"empty", ""},
        {"the stored hash itself", cgitest::SecretHash()},
        {"case differs", "Secret"},
        {"prefix", "secre"},
        {"a made-up token", "9999999999.0000000000000000000000000000000000000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string mode : {"admin", "adminsave", "delete"}) {
            SCOPED_TRACE(mode);
            Install in;
            in.configured_board("Guest1");
            // Gives the delete mode a real target: Num=3 in the body below names this article.
            // Without the file, the existence check at the end could not tell a refused delete
            // from one that went through.
            in.write("data/Guest1/3.dat", "time-year=2020\n");
            const std::string before = *in.read("data/Guest1/db.conf");
            // One body serves all three modes. Name and e-mail are filled in with acceptable
            // values, so a refused adminsave cannot be put down to those fields, and Num is there
            // for delete.
            CgiResult r = in.post("db=Guest1&mode=" + mode,
                                  cgitest::form({{"password", c.password},
                                        {"Num", "3"},
                                        {"cAdminName", "Boss"},
                                        {"cAdminEmail", "boss@example.com"}}));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect."));
            EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
            EXPECT_TRUE(in.exists("data/Guest1/3.dat"));
        }
    }
}

TEST(AdminTest, EmptyStoredPasswordIsNotAnEmptyPassword) {
    // An empty Password line counts as set: the prompt, and no way in with
    // an empty "password".
    Install in;
    // The line is present but has no value. That differs from a board whose db.conf is missing or
    // empty, where a plain GET opens the admin form at once, as FormForANewBoardShowsTheDefaults
    // checks.
    in.board("Guest1", "Password=\n");
    CgiResult prompt = in.get("db=Guest1&mode=admin");
    EXPECT_EQ(prompt.body(), Prompt("Guest1", "admin", 0));
    for (const std::string mode : {"admin", "adminsave", "delete"}) {
        CgiResult r = in.post("db=Guest1&mode=" + mode,
                              "password=&Num=1&cAdminName=a&cAdminEmail=a%40b.cd");
        EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect.")) << mode;
    }
    // Compares the complete file, so it also catches an adminsave that was reported as refused but
    // still wrote a setting or filled in the password line.
    EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>("Password=\n"));
}

// The stored hash is that of the eight characters abcdefgh. The 11 characters of abcdefghXYZ and
// the 9 of abcdefgh1 must also get in, while the 7 of abcdefg must not. Tokens arrive in the same
// password field and are much longer, so the cut must not be applied to them; the Tokens test
// would notice.
TEST(AdminTest, OnlyTheFirstEightCharactersCount) {
    Install in;
    in.board("Guest1", "Password=" + cgitest::hash("abcdefgh") + "\n");
    for (const std::string pw : {"abcdefgh", "abcdefghXYZ", "abcdefgh1"}) {
        CgiResult r = in.post("db=Guest1&mode=admin", "password=" + pw);
        EXPECT_EQ(r.status, 0) << pw;
        // The prompt also ends with status 0, so the status alone would not show that the password
        // was accepted. This heading appears in the form and not in the prompt.
        EXPECT_NE(r.body().find("Admin Configuration"), std::string::npos) << pw;
    }
    CgiResult r = in.post("db=Guest1&mode=admin", "password=abcdefg");
    EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect."));
}

// ---------------------------------------------------------------------------
// The admin form.

const Settings kDefaults = {
    {"Message", "This text will be appeared at top of the articles"},
    {"HomeURL", "http://Your HomePage URL"},
    {"HomeTarget", ""},
    {"BackURL", "http://Previous Page URL"},
    {"BackTarget", ""},
    {"LinkTarget", "_top"},
    {"ViewMode", "0"},
    {"HTMLMode", "false"},
    {"AdminName", ""},
    {"AdminEmail", ""},
    {"MailToAdmin", "true"},
    {"TableWidth", "600"},
    {"ArticlesPerPage", "15"},
    {"WriteName", "must"},
    {"WriteSex", "false"},
    {"WriteBirth", "false"},
    {"WriteEmail", "true"},
    {"WriteHomeURL", "true"},
    {"WriteHomeTitle", "false"},
    {"WritePhone", "false"},
    {"WriteAddress", "false"},
    {"WriteText", "must"},
};

std::string AdminForm(const std::string& db, const Settings& s,
                      const std::optional<std::string>& token) {
    auto v = [&](const char* key) { return Esc(s.at(key)); };
    auto chk = [&](const char* key, const char* value) {
        return std::string(s.at(key) == value ? "checked" : "");
    };
    const std::string row = "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>";
    const std::string hr = "  <tr><td colspan=2><hr></td></tr>\n";
    std::string f = "[adminhead]\n<table border=0>\n";
    f += "  <tr><td colspan=2 align=center><font size=5 face='arial'><b>'InklyGuestbook' Admin "
         "Configuration</b></font></td></tr>\n";
    f += hr;
    f += "<form method='post' action='InklyGuestbook.cgi'>\n";
    f += "  <input type='hidden' name='db' value='" + db + "'>\n";
    f += "  <input type='hidden' name='mode' value='adminsave'>\n";
    if (token) f += "  <input type='hidden' name='password' value='" + *token + "'>\n";
    // (every field tied to its label)
    f += row +
         "<label for=cPassword>New Password</label></b></font></td><td><input type='password' name='cPassword' "
         "id=cPassword size=8 maxlength=8> <font size=2 face='arial'><b><label for=cPassword2>Re-enter "
         "Password</label></b></font> <input type='password' name='cPassword2' id=cPassword2 size=8 "
         "maxlength=8></td></tr>\n";
    f += row + "<label for=cMessage>Title Message</label></b></font></td><td><input type='text' name='cMessage' id=cMessage value='" +
         v("Message") + "'size=60 maxlength=800></td></tr>\n";
    f += row + "<label for=cHomeURL>HomePage URL</label></b></font></td><td><input type='text' name='cHomeURL' id=cHomeURL value='" +
         v("HomeURL") +
         "'size=40 maxlength=100> <font size=2 face='arial'><b><label for=cHomeTarget>Target Frame</label></b></font> <input "
         "type='text' name='cHomeTarget' id=cHomeTarget value='" +
         v("HomeTarget") + "'size=10 maxlength=20></td></tr>\n";
    f += row + "<label for=cBackURL>Back URL</label></b></font></td><td><input type='text' name='cBackURL' id=cBackURL value='" +
         v("BackURL") +
         "'size=40 maxlength=100> <font size=2 face='arial'><b><label for=cBackTarget>Target Frame</label></b></font> <input "
         "type='text' name='cBackTarget' id=cBackTarget value='" +
         v("BackTarget") + "'size=10 maxlength=20></td></tr>\n";
    f += row + "Link Target</b></font></td><td><font size=2 face='arial'>";
    f += "<label><input type='radio' name='cLinkTarget' value='' " + chk("LinkTarget", "") +
         "> Current Frame</label> , ";
    f += "<label><input type='radio' name='cLinkTarget' value='_top' " + chk("LinkTarget", "_top") +
         "> Full Screen</label>";
    f += "</font></td></tr>\n";
    f += row + "View Mode</b></font></td><td><font size=2 face='arial'>";
    f += "<label><input type='radio' name='cViewMode' value='0' " + chk("ViewMode", "0") + "> English</label> , ";
    f += "\xA1\xDB Korean , \xA1\xDB Korean2 , \xA1\xDB Korean3";
    f += "</font></td></tr>\n";
    f += row + "HTML Mode</b></font></td><td><font size=2 face='arial'>";
    f += "<label><input type='radio' name='cHTMLMode' value='true' " + chk("HTMLMode", "true") +
         "> Accept HTML</label> , ";
    f += "<label><input type='radio' name='cHTMLMode' value='false' " + chk("HTMLMode", "false") +
         "> Ignore HTML & Auto Link</label>";
    f += "</font></td></tr>\n";
    f += hr;
    f += row + "<label for=cAdminName>Administrator Name</label></b></font></td><td><input type='text' name='cAdminName' id=cAdminName value='" +
         v("AdminName") + "' size=20 maxlength=20></td></tr>\n";
    f += row + "<label for=cAdminEmail>Administrator E-mail</label></b></font></td><td><input type='text' name='cAdminEmail' id=cAdminEmail value='" +
         v("AdminEmail") + "' size=60 maxlength=60></td></tr>\n";
    f += row + "Mail to Administrator</b></font></td><td><font size=2 face='arial'>";
    f += "<label><input type='radio' name='cMailToAdmin' value='true' " + chk("MailToAdmin", "true") +
         "> Yes, I wanna get a posting article by e-mail</label> , ";
    f += "<label><input type='radio' name='cMailToAdmin' value='false' " + chk("MailToAdmin", "false") +
         "> No, don't do that</label>";
    f += "</font></td></tr>\n";
    f += hr;
    f += row + "<label for=cTableWidth>Table Width</label></b></font></td><td><input type='text' name='cTableWidth' id=cTableWidth value='" +
         v("TableWidth") + "' size=8 maxlength=4> Pixels</td></tr>\n";
    f += row + "<label for=cArticlesPerPage>Articles per Page</label></b></font></td><td><input type='text' name='cArticlesPerPage' id=cArticlesPerPage value='" +
         v("ArticlesPerPage") + "'size=8 maxlength=4> ( Zero means limitless )</td></tr>\n";
    f += hr;
    const std::pair<const char*, const char*> rows[] = {
        {"WriteName", "Field Name"},          {"WriteSex", "Field Sex"},
        {"WriteBirth", "Field Birth"},        {"WriteEmail", "Field Email"},
        {"WriteHomeURL", "Field HomePage URL"}, {"WriteHomeTitle", "Field HomePage Title"},
        {"WritePhone", "Field Phone"},        {"WriteAddress", "Field Address"},
        {"WriteText", "Field Text"},
    };
    for (const auto& [key, label] : rows) {
        const std::string name = std::string("c") + key;
        f += row + label + "</b></font></td><td><font size=2 face='arial'>";
        f += "<label><input type='radio' name='" + name + "' value='false' " + chk(key, "false") +
             "> Hidden</label> , ";
        f += "<label><input type='radio' name='" + name + "' value='true' " + chk(key, "true") +
             "> Appear</label> , ";
        f += "<label><input type='radio' name='" + name + "' value='must' " + chk(key, "must") + "> Must</label>";
        f += "</font></td></tr>\n";
    }
    f += hr;
    f += "  <tr><td align=center><input type='submit' value='Save'> <input type='reset' "
         "value='Reset'></td>";
    f += "<td colspan=2 align=center><font size=3 face='arial'><a href='InklyGuestbook.cgi?db=" + db +
         "&mode=list'>Cancel</a></font></td></tr>\n";
    f += "</form>\n</table>[listtail]\n";
    return f;
}

// "<expiry>.<64 hex digits>"; gives the expiry.
std::optional<long> TokenExpiry(const std::string& token) {
    // Checks the shape only, not whether the program would accept the token. A ten-digit expiry
    // makes a token of 10 + 1 + 64 = 75 characters. An empty expiry, a missing dot or a different
    // number of hex digits gives no value.
    std::size_t dot = token.find('.');
    if (dot == std::string::npos || dot == 0 || token.size() - dot - 1 != 64) return std::nullopt;
    for (std::size_t i = 0; i < dot; ++i)
        if (!std::isdigit(static_cast<unsigned char>(token[i]))) return std::nullopt;
    for (std::size_t i = dot + 1; i < token.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(token[i]))) return std::nullopt;
    // The loop above has let through nothing but digits, so there is no sign or stray text to
    // handle here. A number too large for long would still make stol throw.
    return std::stol(token.substr(0, dot));
}

// Runs once with no configuration given and once with an empty one. Both must count as not yet
// configured: a GET without a password shows the form itself, filled with the defaults and without
// a token.
TEST(AdminTest, FormForANewBoardShowsTheDefaults) {
    for (const auto& conf : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Install in;
        in.board("Guest1", conf);
        CgiResult r = in.get("db=Guest1&mode=admin");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.has_timing());
        EXPECT_EQ(r.body(), AdminForm("Guest1", kDefaults, std::nullopt));
    }
}

TEST(AdminTest, FormForAConfiguredBoard) {
    Settings s = kDefaults;
    s["Message"] = "It's <b>our</b> \"board\" & more";
    s["HomeURL"] = "http://home.example/?a=1&b='2'";
    s["HomeTarget"] = "_blank";
    s["BackURL"] = "";
    s["LinkTarget"] = "";
    s["ViewMode"] = "1";  // matches no button
    s["HTMLMode"] = "true";
    s["AdminName"] = "O'Brien";
    s["AdminEmail"] = "boss@example.com";
    s["MailToAdmin"] = "false";
    s["TableWidth"] = "800";
    s["ArticlesPerPage"] = "0";
    s["WriteSex"] = "must";
    s["WritePhone"] = "true";
    s["WriteAddress"] = "bogus";  // matches no button
    s["WriteText"] = "true";
    std::string conf;
    for (const auto& [k, v] : s) conf += k + "=" + v + "\n";

    Install in;
    in.configured_board("Guest1", conf);
    std::time_t before = std::time(nullptr);
    CgiResult r = in.post("db=Guest1&mode=admin", "password=secret");
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.has_timing());

    const std::string token = AdminToken(r.body());
    ASSERT_FALSE(token.empty()) << r.body();
    EXPECT_NE(token, cgitest::SecretHash());
    EXPECT_NE(token, "secret");
    EXPECT_EQ(r.body().find(cgitest::SecretHash()), std::string::npos);
    auto expiry = TokenExpiry(token);
    ASSERT_TRUE(expiry.has_value()) << token;
    EXPECT_GE(*expiry, before + 3600);
    EXPECT_LE(*expiry, after + 3600);

    EXPECT_EQ(r.body(), AdminForm("Guest1", s, token));
    // Spot checks of what the whole comparison covers.
    EXPECT_NE(r.body().find("value='It&#39;s &lt;b&gt;our&lt;/b&gt; &quot;board&quot; &amp; more'size=60"),
              std::string::npos);
    EXPECT_NE(r.body().find("name='cViewMode' value='0' > English"), std::string::npos);
    EXPECT_NE(r.body().find("name='cLinkTarget' value='' checked> Current Frame"), std::string::npos);

    // The secret behind the tokens is private to the program's user.
    struct stat st {};
    ASSERT_EQ(stat(in.path("data/.admin-secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------------------
// Saving the configuration.

// A complete, valid save; the admin form's fields in its order.
Fields SaveFields(const std::string& password) {
    // The password argument may be the plain password, a token or an empty string, since they
    // travel in the same field. Tests vary the result with Set, and DbConf can turn the same list
    // into the file expected after the save.
    return cgitest::AdminSaveFields("Guest1", password,
                                    {{"Message", "Hello there"},
                                     {"HomeURL", "http://h.example/"},
                                     {"HomeTarget", "_blank"},
                                     {"BackURL", "http://b.example/"},
                                     {"BackTarget", ""},
                                     {"LinkTarget", ""},
                                     {"ViewMode", "0"},
                                     {"HTMLMode", "true"},
                                     {"AdminName", "Boss"},
                                     {"AdminEmail", "boss@example.com"},
                                     {"MailToAdmin", "false"},
                                     {"TableWidth", "700"},
                                     {"ArticlesPerPage", "5"},
                                     {"WriteName", "must"},
                                     {"WriteSex", "true"},
                                     {"WriteBirth", "false"},
                                     {"WriteEmail", "true"},
                                     {"WriteHomeURL", "false"},
                                     {"WriteHomeTitle", "true"},
                                     {"WritePhone", "false"},
                                     {"WriteAddress", "true"},
                                     {"WriteText", "must"}});
}

// Works on its own copy, so a shared base list can be varied in many cases and calls can be
// nested. An empty string and no value are different requests: the first sends the parameter with
// nothing in it, the second leaves the parameter out.
Fields Set(Fields f, const std::string& name, const std::optional<std::string>& value) {
    for (auto it = f.begin(); it != f.end(); ++it) {
        if (it->first != name) continue;
        if (value) it->second = *value;
        else f.erase(it);
        // Leaving at once is required after the erase, which makes the iterator invalid; another
        // turn of the loop would increment it. It also means that only the first field of that
        // name is changed.
        return f;
    }
    // A name that was not in the list is added at the end. Removing a name that is not there
    // changes nothing.
    if (value) f.push_back({name, *value});
    return f;
}

// db.conf as a save with these fields writes it.
std::string DbConf(const std::string& password_hash, const Fields& f) {
    // A field that was not sent gives an empty value, which matches how the program stores a radio
    // group with no button chosen.
    auto get = [&](const std::string& name) {
        for (const auto& [k, v] : f)
            if (k == name) return v;
        return std::string();
    };
    std::string out = "Password=" + password_hash + "\n";
    // Writes a line for each setting, empty ones included, in the order given by AdminSettings.
    // Values are copied as they are: trimming and the replacing of line breaks are not imitated
    // here, so callers must pass the values as stored, not as sent.
    for (const std::string& k : cgitest::AdminSettings()) out += k + "=" + get("c" + k) + "\n";
    return out;
}

// The db argument goes into the query string only. The field list has a db entry of its own, so a
// save to another board has to change both, as the Tokens test does for Other1.
CgiResult Save(const Install& in, const Fields& f, const std::string& db = "Guest1") {
    return in.post("db=" + db + "&mode=adminsave", cgitest::form(f));
}

// Each case must be refused with its own message and leave the board as it was. Cases with two
// mistakes fix the order of the checks: differing passwords are reported before a missing name,
// and a missing name before a bad e-mail address.
TEST(AdminSaveTest, RefusalsLeaveDbConfUntouched) {
    const std::string configured = "Password=" + cgitest::SecretHash() +
                                   "\nMessage=Old title\nAdminName=Old\nAdminEmail=old@example.com\n";
    const std::string unconfigured = "Message=Not yet\nTableWidth=500\n";
    struct Case {
        const char* label;
        // Points to one of the two strings above, which outlive the list of cases. The same
        // pointer sets the board up and gives the content expected afterwards.
        const std::string* conf;
        Fields fields;
        const char* message;
    };
    const Fields base = SaveFields("secret");
    // Stands for the form of a board without a password, which has no hidden password field at
    // all. The new password fields stay empty, so a case has to fill them in to get past the
    // first-time check.
    const Fields fresh = Set(SaveFields(""), "password", std::nullopt);
    // Blank handling matters in two places here. Three blanks on a new board count as no password.
    // On a configured board, "new1 " in both fields is still reported as a mismatch, which fits a
    // comparison where the first field is trimmed to "new1" and the second keeps its blank.
    const std::vector<Case> cases = {
        {"wrong password", &configured, Set(base, "password", "nope"), "The password is incorrect."},
        {"stored hash as password", &configured, Set(base, "password", cgitest::SecretHash()),
         "The password is incorrect."},
        {"new board, blank passwords", &unconfigured,
         Set(Set(fresh, "cPassword", "   "), "cPassword2", "   "),
         "You must specify the password, when you configure a db at first time."},
        {"new board, empty passwords", &unconfigured, fresh,
         "You must specify the password, when you configure a db at first time."},
        {"new board, no password fields", &unconfigured,
         Set(Set(fresh, "cPassword", std::nullopt), "cPassword2", std::nullopt),
         "You must specify the password, when you configure a db at first time."},
        {"new board, different passwords", &unconfigured,
         Set(Set(fresh, "cPassword", "abc"), "cPassword2", "abd"), "Two passwords must be same."},
        {"different passwords", &configured, Set(Set(base, "cPassword", "new1"), "cPassword2", "new2"),
         "Two passwords must be same."},
        {"only the second password given", &configured, Set(base, "cPassword2", "new1"),
         "Two passwords must be same."},
        {"only the first password given", &configured, Set(base, "cPassword", "new1"),
         "Two passwords must be same."},
        {"same password with a trailing blank", &configured,
         Set(Set(base, "cPassword", "new1 "), "cPassword2", "new1 "), "Two passwords must be same."},
        {"passwords differ and no name", &configured,
         Set(Set(Set(base, "cPassword", "a"), "cPassword2", "b"), "cAdminName", ""),
         "Two passwords must be same."},
        {"blank name", &configured, Set(base, "cAdminName", " \t "),
         "The field for the administrator's name must be specify."},
        {"no name parameter", &configured, Set(base, "cAdminName", std::nullopt),
         "The field for the administrator's name must be specify."},
        {"no name and bad e-mail", &configured,
         Set(Set(base, "cAdminName", ""), "cAdminEmail", "x"),
         "The field for the administrator's name must be specify."},
        {"blank e-mail", &configured, Set(base, "cAdminEmail", "   "),
         "The field for the administrator's e-mail must be specify."},
        {"no e-mail parameter", &configured, Set(base, "cAdminEmail", std::nullopt),
         "The field for the administrator's e-mail must be specify."},
        {"e-mail without a dot", &configured, Set(base, "cAdminEmail", "admin@host"),
         "Administrator's e-mail address is incorrect."},
        {"e-mail with a dot right before @", &configured, Set(base, "cAdminEmail", "a.@host.example"),
         "Administrator's e-mail address is incorrect."},
        {"e-mail with two dots in a row", &configured, Set(base, "cAdminEmail", "a..b@host.example"),
         "Administrator's e-mail address is incorrect."},
        {"e-mail with + after @", &configured, Set(base, "cAdminEmail", "ab@host+x.example"),
         "Administrator's e-mail address is incorrect."},
        {"new board, bad e-mail", &unconfigured,
         Set(Set(Set(fresh, "cPassword", "pw"), "cPassword2", "pw"), "cAdminEmail", "@x.y"),
         "Administrator's e-mail address is incorrect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        in.board("Guest1", *c.conf);
        CgiResult r = Save(in, c.fields);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), std::optional<std::string>(c.message)) << r.body();
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(*c.conf));
        // Looks at the whole directory, so a refused save may not leave a temporary or lock file
        // beside db.conf either.
        EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"db.conf"}));
    }
}

TEST(AdminSaveTest, RefusalOnABoardWithoutDbConfWritesNone) {
    Install in;
    in.board("Guest1");
    // The e-mail address is bad as well, but the message about the missing first password has to
    // win. The empty password field is not reported as incorrect, because this board has no stored
    // password to compare it with.
    CgiResult r = Save(in, Set(SaveFields(""), "cAdminEmail", "bad"));
    EXPECT_EQ(r.error(),
              std::optional<std::string>("You must specify the password, when you configure a db at first time."));
    EXPECT_FALSE(in.exists("data/Guest1/db.conf"));
}

// Compares the complete file after a successful save. The fields sent and the values stored are
// listed separately, because some are changed on the way: name and e-mail are trimmed, while the
// message keeps its outer blanks and a table width of abc is taken as it is.
TEST(AdminSaveTest, WrittenDbConf) {
    struct Case {
        const char* label;
        Fields fields;
        std::string password_line;  // expected hash
        Fields stored;              // the values the file holds
    };
    const Fields base = SaveFields("secret");
    // In the line break case, each CR or LF becomes one blank, so CR LF gives two. The rule
    // protects the format: db.conf has one setting per line, and a message holding a line break
    // followed by Password=x would otherwise add a password line of its own.
    const std::vector<Case> cases = {
        {"both password fields empty keep the old hash", base, cgitest::SecretHash(), base},
        {"new password", Set(Set(base, "cPassword", "newpw"), "cPassword2", "newpw"), cgitest::hash("newpw"), base},
        {"names trimmed, other values stored as sent",
         Set(Set(Set(Set(base, "cAdminName", "  Boss  "), "cAdminEmail", "\tboss@example.com "),
                 "cMessage", "  Hello  "),
             "cTableWidth", "abc"),
         cgitest::SecretHash(),
         Set(Set(Set(base, "cMessage", "  Hello  "), "cTableWidth", "abc"), "cAdminName", "Boss")},
        {"absent radio groups stored empty",
         Set(Set(base, "cLinkTarget", std::nullopt), "cWriteAddress", std::nullopt),
         cgitest::SecretHash(), Set(Set(base, "cLinkTarget", ""), "cWriteAddress", "")},
        {"line breaks in settings become blanks",
         Set(Set(Set(base, "cMessage", "a\r\nPassword=x"), "cHomeTarget", "t\nu"), "cBackURL",
             "http://b.example/\rz"),
         cgitest::SecretHash(),
         Set(Set(Set(base, "cMessage", "a  Password=x"), "cHomeTarget", "t u"), "cBackURL",
             "http://b.example/ z")},
        {"an address with dots and + before the @",
         Set(base, "cAdminEmail", "first.last+gb@mail.example.co.kr"), cgitest::SecretHash(),
         Set(base, "cAdminEmail", "first.last+gb@mail.example.co.kr")},
        {"markup and quotes stored unchanged",
         Set(Set(base, "cMessage", "It's <b>ours</b> & \"yours\""), "cAdminName", "O'Brien"),
         cgitest::SecretHash(),
         Set(Set(base, "cMessage", "It's <b>ours</b> & \"yours\""), "cAdminName", "O'Brien")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        // The old title and width differ from the ones saved, so a setting that was left over
        // instead of rewritten shows up in the comparison.
        in.configured_board("Guest1", "Message=Old\nTableWidth=500\n");
        CgiResult r = Save(in, c.fields);
        EXPECT_EQ(r.status, 0) << r.body();
        EXPECT_TRUE(r.has_timing());
        EXPECT_EQ(in.read("data/Guest1/db.conf"),
                  std::optional<std::string>(DbConf(c.password_line, c.stored)));
    }
}

// The save answers with the list page, and that page must already use the values just written, not
// the ones loaded at the start of the request. A width of 800 appears as 806 in the outer table;
// 506 would come from the old width of 500.
TEST(AdminSaveTest, ListPageAfterTheSaveUsesTheNewSettings) {
    Install in;
    in.configured_board("Guest1", "TableWidth=500\nMessage=Old\n");
    CgiResult r = Save(in, Set(Set(SaveFields("secret"), "cTableWidth", "800"), "cMessage", "New title"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has_timing());
    std::string page = r.page();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the page begins with the list's head marker.
    EXPECT_EQ(page.rfind("[listhead]\n", 0), 0u) << page;
    EXPECT_NE(page.find("<table border=0 width=806 cellspacing=0>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td width=680 align=right>"), std::string::npos);
    EXPECT_NE(page.find("<b>New title</b>"), std::string::npos);
    EXPECT_EQ(page.find("width=506"), std::string::npos);
}

TEST(AdminSaveTest, PasswordChange) {
    Install in;
    in.configured_board("Guest1");
    CgiResult r = Save(in, Set(Set(SaveFields("secret"), "cPassword", "newpw"), "cPassword2", "newpw"));
    ASSERT_EQ(r.status, 0) << r.body();
    EXPECT_EQ(in.post("db=Guest1&mode=admin", "password=secret").error(),
              std::optional<std::string>("The password is incorrect."));
    CgiResult ok = in.post("db=Guest1&mode=admin", "password=newpw");
    EXPECT_EQ(ok.status, 0);
    EXPECT_FALSE(AdminToken(ok.body()).empty());
}

TEST(AdminSaveTest, Tokens) {
    Install in;
    in.configured_board("Guest1");
    in.configured_board("Other1");  // same password, so the same stored hash
    auto token_for = [&](const std::string& db, const Env& env = {}) {
        CgiResult r = in.post("db=" + db + "&mode=admin", "password=secret", env);
        EXPECT_EQ(r.status, 0);
        return AdminToken(r.body());
    };
    const std::string token = token_for("Guest1");
    ASSERT_TRUE(TokenExpiry(token).has_value()) << token;

    {
        SCOPED_TRACE("the form's token opens the form again");
        CgiResult r = in.post("db=Guest1&mode=admin", cgitest::form({{"password", token}}));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(AdminToken(r.body()).empty());
    }
    {
        SCOPED_TRACE("a token for another board");
        const std::string before = *in.read("data/Other1/db.conf");
        CgiResult r = Save(in, Set(SaveFields(token), "db", "Other1"), "Other1");
        EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect."));
        EXPECT_EQ(in.read("data/Other1/db.conf"), std::optional<std::string>(before));
    }
    {
        SCOPED_TRACE("altered tokens");
        const std::string before = *in.read("data/Guest1/db.conf");
        std::string flipped = token;
        flipped.back() = flipped.back() == '0' ? '1' : '0';
        long expiry = *TokenExpiry(token);
        std::string later = std::to_string(expiry + 100000) + token.substr(token.find('.'));
        for (const std::string& bad : {flipped, later, token.substr(0, token.size() - 1),
                                       token.substr(token.find('.') + 1)}) {
            CgiResult r = Save(in, SaveFields(bad));
            EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect.")) << bad;
            EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
        }
    }
    {
        SCOPED_TRACE("expired token");
        const std::string old = token_for("Guest1", {{"INKLY_TOKEN_LIFETIME", "-60"}});
        ASSERT_TRUE(TokenExpiry(old).has_value()) << old;
        EXPECT_LT(*TokenExpiry(old), std::time(nullptr));
        const std::string before = *in.read("data/Guest1/db.conf");
        CgiResult r = Save(in, SaveFields(old));
        EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect."));
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
    }
    {
        SCOPED_TRACE("deleting the secret signs every open form out");
        Install other;
        other.configured_board("Guest1");
        CgiResult first = other.post("db=Guest1&mode=admin", "password=secret");
        const std::string open_form = AdminToken(first.body());
        ASSERT_TRUE(TokenExpiry(open_form).has_value()) << open_form;
        other.remove("data/.admin-secret");
        const std::string before = *other.read("data/Guest1/db.conf");
        CgiResult r = Save(other, SaveFields(open_form));
        EXPECT_EQ(r.error(), std::optional<std::string>("The password is incorrect."));
        EXPECT_EQ(other.read("data/Guest1/db.conf"), std::optional<std::string>(before));
        // A new secret was made; a new form works with it.
        ASSERT_TRUE(other.exists("data/.admin-secret"));
        const std::string fresh = AdminToken(other.post("db=Guest1&mode=admin", "password=secret").body());
        EXPECT_EQ(Save(other, SaveFields(fresh)).status, 0);
    }
    {
        SCOPED_TRACE("the token passes the save");
        CgiResult r = Save(in, SaveFields(token));
        EXPECT_EQ(r.status, 0) << r.body();
        EXPECT_EQ(in.read("data/Guest1/db.conf"),
                  std::optional<std::string>(DbConf(cgitest::SecretHash(), SaveFields(token))));
    }
    {
        SCOPED_TRACE("a password change invalidates older tokens");
        CgiResult r = Save(in, Set(Set(SaveFields(token), "cPassword", "other"), "cPassword2", "other"));
        EXPECT_EQ(r.status, 0) << r.body();
        const std::string before = *in.read("data/Guest1/db.conf");
        CgiResult again = Save(in, SaveFields(token));
        EXPECT_EQ(again.error(), std::optional<std::string>("The password is incorrect."));
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
        CgiResult form = in.post("db=Guest1&mode=admin", cgitest::form({{"password", token}}));
        EXPECT_EQ(form.error(), std::optional<std::string>("The password is incorrect."));
    }
}

TEST(AdminSaveTest, NewBoardSetUpEndToEnd) {
    Install in;
    in.board("New1");

    CgiResult first = in.get("db=New1");
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.error(),
              std::optional<std::string>(
                  "Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
                  "configurations.<br>Click <a href='InklyGuestbook.cgi?db=New1&mode=admin'>Admin</a>."));

    CgiResult form = in.get("db=New1&mode=admin");
    EXPECT_EQ(form.status, 0);
    EXPECT_EQ(form.body(), AdminForm("New1", kDefaults, std::nullopt));

    // The first save: the first password field is trimmed on a new board.
    Fields f = Set(Set(Set(Set(SaveFields(""), "password", std::nullopt), "db", "New1"), "cPassword",
                       "  pw1  "),
                   "cPassword2", "pw1");
    CgiResult saved = Save(in, f, "New1");
    EXPECT_EQ(saved.status, 0) << saved.body();
    EXPECT_TRUE(saved.has_timing());
    EXPECT_EQ(saved.page().rfind("[listhead]\n", 0), 0u) << saved.page();
    EXPECT_EQ(in.read("data/New1/db.conf"), std::optional<std::string>(DbConf(cgitest::hash("pw1"), f)));

    CgiResult list = in.get("db=New1");
    EXPECT_EQ(list.status, 0);
    EXPECT_FALSE(list.error().has_value());
    EXPECT_NE(list.page().find("<b>Hello there</b>"), std::string::npos);

    // From now on the admin form asks for the password.
    CgiResult prompt = in.get("db=New1&mode=admin");
    EXPECT_EQ(prompt.body(), Prompt("New1", "admin", 0));
    CgiResult again = in.post("db=New1&mode=admin", "password=pw1");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.body().find("value='Hello there'size=60"), std::string::npos);
    EXPECT_FALSE(AdminToken(again.body()).empty());
}

}  // namespace
