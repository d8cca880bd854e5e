// A hostile visitor: smuggled keys, oversized and slow requests, state
// changes by GET, script links, the mail program's environment, and the
// protective headers of every page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Fields;
using cgitest::Install;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a name=value file as the program reads it back: a chunk ends
// after a line feed or after 1000 bytes, the name is what stands before the
// first '=', name and value trimmed.  (The reader's contract, restated here
// as the oracle the files are checked against.)
Pairs ReadBack(const std::string& file) {
    // Leading blanks and tabs go, at the end also carriage return and line feed. For a chunk that
    // is just a line feed, a is 0 and b is npos, so b - a + 1 wraps round to 0 and the result is
    // empty. That is how an empty line becomes the empty pair that OnlyKnownPairs skips.
    auto trim = [](std::string s) {
        std::size_t a = s.find_first_not_of(" \t");
        if (a == std::string::npos) return std::string();
        std::size_t b = s.find_last_not_of(" \t\r\n");
        return s.substr(a, b - a + 1);
    };
    Pairs pairs;
    std::size_t pos = 0;
    while (pos < file.size()) {
        std::size_t nl = file.find('\n', pos);
        // The length includes the line feed when that lies within the first 1000 bytes. A line of
        // 999 bytes and its line feed is one chunk. With 1000 bytes before the line feed, the
        // chunk is those 1000 bytes and the line feed is left as a chunk of its own. A line of
        // 1200 bytes gives 1000 and then the rest, which is parsed as a new pair. The min keeps a
        // last line without a line feed inside the file.
        std::size_t len = nl == std::string::npos || nl - pos >= 1000 ? std::min<std::size_t>(1000, file.size() - pos)
                                                                       : nl - pos + 1;
        std::string chunk = file.substr(pos, len);
        pos += len;
        std::size_t eq = chunk.find('=');
        // A chunk without '=' is kept as a name with an empty value, because substr(0, npos) is
        // the whole chunk. The tail of an overlong line therefore still reaches the caller's name
        // check instead of vanishing.
        pairs.emplace_back(trim(chunk.substr(0, eq)), eq == std::string::npos ? "" : trim(chunk.substr(eq + 1)));
    }
    return pairs;
}

// Checks that every pair of `file` is named by one of `allowed` (or is the
// empty pair of an empty line) and that no name repeats.
testing::AssertionResult OnlyKnownPairs(const std::string& file, const std::function<bool(const std::string&)>& allowed) {
    std::set<std::string> seen;
    // The check runs on the pairs as ReadBack splits them, not on the lines of the file, so a
    // value that runs past a chunk shows up here as an extra pair. The failure texts are cut to 60
    // bytes because the padded values can be thousands of bytes long.
    for (const auto& [name, value] : ReadBack(file)) {
        if (name.empty() && value.empty()) continue;
        if (!allowed(name))
            return testing::AssertionFailure() << "a pair nobody sent: '" << name.substr(0, 60) << "' = '"
                                               << value.substr(0, 60) << "'";
        // insert reports false in second when the name was there already. A known name is
        // therefore no excuse for a smuggled pair that repeats a key the program wrote itself.
        if (!seen.insert(name).second) return testing::AssertionFailure() << "key twice: " << name;
    }
    return testing::AssertionSuccess();
}

bool ArticleKey(const std::string& name) {
    static const std::set<std::string> keys = {
        "time-year",   "time-mon",     "time-day",      "time-hour",       "time-min",
        "remote-addr", "remote-host",  "query-name",    "query-sex",       "query-birth",
        "query-email", "query-homeurl", "query-hometitle", "query-phone", "query-address"};
    if (keys.count(name)) return true;
    // rfind with position 0 tests the prefix only. "query-text" has 10 characters, so a name of
    // size 10 has no line number and is refused.
    if (name.rfind("query-text", 0) != 0 || name.size() == 10) return false;
    // What follows the prefix must be digits without a leading zero: query-text1 and query-text12
    // pass, query-text0, query-text01 and query-text1x do not. Reading name[10] is within bounds
    // because the line above has returned for a bare prefix.
    return name.find_first_not_of("0123456789", 10) == std::string::npos && name[10] != '0';
}

using cgitest::Sign;
using cgitest::Visitor;

// Settings with which an accepted post sends one mail to the administrator. Tests use it to
// compare the mail with the file, or to show that a refused post sends none.
const char* const kMailBoard = "AdminName=Admin\nAdminEmail=admin@example.com\nMailToAdmin=true\n";

// ---------------------------------------------------------------------------
// Smuggled keys

// The visitor's value that, in the old format, put its tail at the start of
// a chunk of its own: `pad` bytes fill the first chunk after the key.
std::string Smuggling(std::size_t pad, const std::string& payload, char fill = 'a') {
    // For the key query-name, the name and '=' take 11 bytes, so a pad of 989 fills a chunk of
    // 1000 exactly and the payload would open the next chunk, where it would read as a pair.
    return std::string(pad, fill) + payload;
}

// Each field is tried with eight lengths on a fresh board. The post has to be accepted each time,
// so the test shows that an overlong value is stored in a harmless form rather than refused.
TEST(HostileTest, NoFieldOfAnyLengthAddsAPair) {
    const std::string payload = "query-homeurl=javascript:alert(document.domain)";
    struct Field {
        const char* param;
        const char* key;
        const char* prefix;  // what the value must start with to be accepted
    };
    const Field fields[] = {
        {"Name", "query-name", ""},           {"Sex", "query-sex", ""},
        {"Birth", "query-birth", ""},         {"HomeURL", "query-homeurl", "http://"},
        {"HomeTitle", "query-hometitle", ""}, {"Phone", "query-phone", ""},
        {"Address", "query-address", ""},     {"Text", "query-text1", ""},
    };
    for (const Field& f : fields) {
        const std::string prefix = f.prefix;
        // The old reader's boundary for this key: the first chunk holds the
        // key, '=' and this many value bytes.
        const std::size_t boundary = 1000 - std::string(f.key).size() - 1;
        // 253 and 254 lie at the cut of single-line fields, which
        // SingleLineFieldsAreCutAtACharacterBoundary sets out. The next three put the payload one
        // byte before, at and one byte after the chunk's end. The prefix is subtracted because it
        // uses up value bytes too: for query-name the pads are 988, 989 and 990, for query-homeurl
        // with its 7-byte prefix 978, 979 and 980. The last two reach well into later chunks.
        for (std::size_t pad : {std::size_t(0), std::size_t(253), std::size_t(254), boundary - 1 - prefix.size(),
                                boundary - prefix.size(), boundary + 1 - prefix.size(), std::size_t(1990),
                                std::size_t(5000)}) {
            SCOPED_TRACE(std::string(f.param) + " padded with " + std::to_string(pad));
            Install in;
            in.configured_board("Guest1", "WriteText=true\n");
            Fields post = {{"Name", "Ann"}, {"Text", "hi"}};
            std::string value = prefix + Smuggling(pad, payload);
            bool replaced = false;
            // Name and Text are in the base post already, so their values are overwritten.
            // Appending them would send the parameter twice and leave it open which value was
            // tested.
            for (auto& [name, v] : post)
                if (name == f.param) v = value, replaced = true;
            if (!replaced) post.emplace_back(f.param, value);
            CgiResult r = Sign(in, post);
            ASSERT_EQ(r.status, 0) << r.body().substr(0, 600);
            auto file = in.read("data/Guest1/1.dat");
            // The assertion must come before the file is dereferenced, and it also shows that the
            // accepted post was really stored as article 1.
            ASSERT_TRUE(file.has_value());
            EXPECT_TRUE(OnlyKnownPairs(*file, ArticleKey));
            // The list page links no script.
            CgiResult list = in.get("db=Guest1");
            EXPECT_EQ(list.page().find("href='javascript:alert"), std::string::npos);
            EXPECT_EQ(list.page().find("href='javascript:alert"), std::string::npos);
        }
    }
}

TEST(HostileTest, ScriptLinkThroughAPaddedNameOrCommentLine) {
    // The two attacks as found: a name of 989 letters, a comment line of 988.
    const std::string payload = "query-homeurl=javascript:alert(document.domain)";
    // The counts follow from the chunk of 1000 bytes: "query-name=" is 11 bytes and leaves 989,
    // "query-text1=" is 12 bytes and leaves 988. In both posts the payload would begin exactly at
    // the second chunk.
    const std::vector<Fields> posts = {
        {{"Name", std::string(989, 'n') + payload}, {"Text", "hi"}},
        {{"Name", "Ann"}, {"Text", std::string(988, 't') + payload}},
    };
    for (const Fields& post : posts) {
        Install in;
        in.configured_board("Guest1");
        CgiResult r = Sign(in, post);
        ASSERT_EQ(r.status, 0) << r.body();
        auto file = in.read("data/Guest1/1.dat");
        ASSERT_TRUE(file.has_value());
        // Neither post has a HomeURL field, so a pair of that name could come only from the tail
        // of the name or of the comment. The check looks for this key directly, where
        // OnlyKnownPairs would accept it as a key an article may have.
        for (const auto& [name, value] : ReadBack(*file)) EXPECT_NE(name, "query-homeurl") << value;
        CgiResult list = in.get("db=Guest1");
        EXPECT_EQ(list.page().find("<a href='javascript:"), std::string::npos) << list.page();
    }
}

TEST(HostileTest, SingleLineFieldsAreCutAtACharacterBoundary) {
    // 253 letters and a two-byte character: 255 bytes, cut before the
    // character, not inside it; the file and the mail show the same value.
    const std::string e_acute = "\xC3\xA9";
    // The limit these cases trace is 254 bytes. 253 letters and a two-byte character make 255, so
    // the character goes as a whole and 253 bytes stay. 252 letters and the same character make
    // 254 and fit, and only the "b" is lost. 250 letters and four blanks also reach 254, but the
    // blanks are then trimmed and 250 remain.
    const struct {
        std::string sent, stored;
    } cases[] = {
        {std::string(253, 'a') + e_acute, std::string(253, 'a')},
        {std::string(252, 'a') + e_acute + "b", std::string(252, 'a') + e_acute},
        {std::string(254, 'a') + "bcd", std::string(254, 'a')},
        {std::string(250, 'a') + "    bcd", std::string(250, 'a')},  // no blank left at the cut
        {std::string(254, 'a'), std::string(254, 'a')},
        // Line breaks at the ends leave no blanks that the file's reader
        // would trim and the mail would show.
        {"\r\n  Ann Lee \r\n", "Ann Lee"},
    };
    for (const auto& c : cases) {
        Install in;
        in.configured_board("Guest1", kMailBoard);
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Address", c.sent}, {"Text", "hi"}});
        ASSERT_EQ(r.status, 0) << r.body();
        auto file = in.read("data/Guest1/1.dat");
        ASSERT_TRUE(file.has_value());
        // The search includes the line feeds on both sides, so it matches the complete line. A
        // value cut too late, or one with a blank left at its end, would not be found.
        EXPECT_NE(file->find("\nquery-address=" + c.stored + "\n"), std::string::npos) << cgitest::show(*file);
        auto mails = in.mails();
        // Exactly one mail is asserted before mails[0] is read, since indexing an empty vector is
        // undefined.
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_NE(mails[0].find("@@ Address   : " + c.stored + "\n"), std::string::npos) << mails[0];
    }
}

// A comment line too long for one chunk is spread over several numbered keys instead of being cut,
// so nothing the visitor wrote is lost. The test undoes the split and compares the text byte by
// byte.
TEST(HostileTest, LongCommentLinesAreSplitAndReadBackWithABlank) {
    Install in;
    in.configured_board("Guest1");
    // One line of 2500 bytes (with two-byte characters across the split
    // points), then a short line with a carriage return.
    std::string line;
    while (line.size() < 2500) line += "ab\xC3\xA9";
    // The unit appended by the loop is 4 bytes, so the line is exactly 2500 bytes after 625
    // rounds. It contains no blank, and the checks below rely on that.
    const std::string text = line + "\r\nend";
    CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", text}});
    ASSERT_EQ(r.status, 0) << r.body();
    auto file = in.read("data/Guest1/1.dat");
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(OnlyKnownPairs(*file, ArticleKey));
    std::string joined;
    int lines = 0;
    for (const auto& [name, value] : ReadBack(*file)) {
        if (name.rfind("query-text", 0) != 0) continue;
        ++lines;
        // The numbers must run 1, 2, 3 and so on in file order. A split piece takes the next
        // number, which pushes the short line "end" to query-text4.
        EXPECT_EQ(name, "query-text" + std::to_string(lines));
        joined += value + " ";
    }
    // Two chunks of 1000 bytes cannot hold 2500, so three is the fewest possible number of pieces.
    EXPECT_EQ(lines, 4);  // the long line in three, then "end"
    // The text reads back whole, with a blank at each split, and no split
    // falls inside a character.
    std::string expected;
    std::string rest = joined;
    // This must run before the blanks are removed. A blank was added after each piece, so a piece
    // ending between the two bytes of the character would show as its first byte followed by a
    // blank, or a blank followed by its second byte.
    EXPECT_EQ(rest.find("\xC3 "), std::string::npos);
    EXPECT_EQ(rest.find(" \xA9"), std::string::npos);
    // Since the sent text has no blanks, each blank removed here was added at the end of a piece.
    // The carriage return is missing from the comparison because ReadBack trims it from the
    // value's end. The raw file is searched for it separately.
    rest.erase(std::remove(rest.begin(), rest.end(), ' '), rest.end());
    EXPECT_EQ(rest, line + "end");
    // The file keeps the carriage return of the line that had one.
    EXPECT_NE(file->find("\r\nquery-text4=end\n"), std::string::npos);
}

TEST(HostileTest, OldFilesWithSmuggledKeysShowNoScriptLink) {
    // An article written before values were cut, or by hand.
    const struct {
        const char* stored;
        const char* shown;
    } cases[] = {
        {"javascript:alert(document.domain)", "javascript:alert(document.domain)</font></td></tr>"},
        {"data:text/html,<script>x</script>", "data:text/html,&lt;script&gt;x&lt;/script&gt;</font></td></tr>"},
        {"http://ok.example/", "<a href='http://ok.example/' target='_top'>http://ok.example/</a></font></td></tr>"},
    };
    // The files are written directly, so the stored address meets none of the checks a post goes
    // through. Only the code that builds the page stands between the file and the link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Install in;
        in.configured_board("Guest1");
        in.write("data/Guest1/lastnum.conf", "1\n");
        in.write("data/Guest1/1.dat", std::string("time-year=2024\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
                                                  "remote-addr=1.2.3.4\nremote-host=h\nquery-name=Ann\n"
                                                  "query-homeurl=") +
                                          c.stored + "\nquery-text1=hi\n");
        CgiResult list = in.get("db=Guest1");
        // The closing tags right after the shown text matter: they prove that the cell holds the
        // bare, escaped text and nothing else. The third case shows that an ordinary web address
        // still becomes a link.
        EXPECT_NE(list.page().find(std::string("HomePage URL</td><td><font size=2 face='\xB1\xBC\xB8\xB2'>") +
                                   c.shown),
                  std::string::npos)
            << cgitest::show(list.page());
        EXPECT_EQ(list.page().find("href='javascript:alert"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Settings

Fields SaveFields() {
    // A complete and acceptable save for Guest1. Tests change one field of it, so a refusal or a
    // changed file can be put down to that field. The callers find the settings by their form
    // names, which have a leading c, such as cHomeURL.
    return cgitest::AdminSaveFields(
        "Guest1", "secret",
        {{"Message", "Hello"}, {"HomeURL", "http://h.example/"}, {"HomeTarget", ""},
         {"BackURL", "http://b.example/"}, {"BackTarget", ""}, {"LinkTarget", "_top"},
         {"ViewMode", "0"}, {"HTMLMode", "false"}, {"AdminName", "Admin"},
         {"AdminEmail", "admin@example.com"}, {"MailToAdmin", "true"}, {"TableWidth", "600"},
         {"ArticlesPerPage", "15"}, {"WriteName", "must"}, {"WriteSex", "false"},
         {"WriteBirth", "false"}, {"WriteEmail", "true"}, {"WriteHomeURL", "true"},
         {"WriteHomeTitle", "false"}, {"WritePhone", "false"}, {"WriteAddress", "false"},
         {"WriteText", "must"}});
}

bool SettingKey(const std::string& name) {
    // Password is allowed in addition to the list because the settings file holds it as well.
    const auto& settings = cgitest::AdminSettings();
    return name == "Password" || std::find(settings.begin(), settings.end(), name) != settings.end();
}

TEST(HostileTest, NoSettingOfAnyLengthAddsAPair) {
    // Past the chunk, the old file read "AdminEmail" from the tail of an
    // earlier line: an address hCheckEmail had refused (two recipients).
    const std::string payload = "AdminEmail=evil@example.com,other@example.com";
    // The loop takes the settings from the form itself, so a setting added to SaveFields is
    // covered without a change here. The temporary returned by SaveFields lives until the loop
    // ends.
    for (const auto& [param, value] : SaveFields()) {
        // Fields without the leading c are not settings. The two password fields are left alone,
        // and cAdminEmail keeps its good value because that is what the stored one is compared
        // with.
        if (param[0] != 'c' || param == "cPassword" || param == "cPassword2" || param == "cAdminEmail") continue;
        const std::string key = param.substr(1);
        const std::string prefix = (param == "cHomeURL" || param == "cBackURL") ? "http://" : "";
        // For cMessage the key has 7 characters, so the boundary is 1000 - 7 - 1 = 992 and the
        // pads are 991, 992, 993 and 3000. The two addresses need their prefix to be accepted at
        // all, and its 7 bytes come off the pad: 985 for HomeURL.
        const std::size_t boundary = 1000 - key.size() - 1 - prefix.size();
        for (std::size_t pad : {boundary - 1, boundary, boundary + 1, std::size_t(3000)}) {
            SCOPED_TRACE(param + " padded with " + std::to_string(pad));
            Install in;
            in.configured_board("Guest1");
            Fields f = SaveFields();
            for (auto& [n, v] : f)
                if (n == param) v = prefix + Smuggling(pad, payload, 'm');
            CgiResult r = in.post("", cgitest::form(f));
            ASSERT_EQ(r.status, 0) << r.body().substr(0, 600);
            auto conf = in.read("data/Guest1/db.conf");
            ASSERT_TRUE(conf.has_value());
            EXPECT_TRUE(OnlyKnownPairs(*conf, SettingKey));
            // AdminEmail is a known key, so OnlyKnownPairs alone would accept a smuggled one if it
            // stood there only once. Comparing the value closes that gap.
            for (const auto& [name, v] : ReadBack(*conf))
                if (name == "AdminEmail") {
                    EXPECT_EQ(v, "admin@example.com");
                }
        }
    }
}

TEST(HostileTest, AdminSaveRefusesScriptAddresses) {
    const struct {
        const char* param;
        const char* value;
        const char* message;  // none: saved
    } cases[] = {
        {"cHomeURL", "javascript:alert(1)",
         "The HomePage URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:."},
        {"cHomeURL", "  javascript:alert(1)",
         "The HomePage URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:."},
        {"cHomeURL", "JAVASCRIPT:alert(1)",
         "The HomePage URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:."},
        {"cBackURL", "javascript:alert(1)",
         "The Back URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:."},
        {"cBackURL", "data:text/html,x",
         "The Back URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:."},
        {"cHomeURL", "", nullptr},
        {"cBackURL", "   ", nullptr},
        {"cHomeURL", " http://h.example/ ", nullptr},
        {"cBackURL", "mailto:a@b.cd", nullptr},
        // (every address the message names is accepted)
        {"cHomeURL", "https://h.example/", nullptr},
        {"cBackURL", "ftp://b.example/", nullptr},
        {"cHomeURL", "telnet://h.example/", nullptr},
        {"cBackURL", "news:comp.lang.c", nullptr},
    };
    // A row with a message must leave the settings file as it was, and a row without one must be
    // saved. The refused rows include leading blanks and capital letters, so neither may hide the
    // scheme from the check.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.param) + "=" + c.value);
        Install in;
        in.configured_board("Guest1", "Message=Old\n");
        // Taken before the request, so that the file can be compared byte for byte afterwards. A
        // refusal must come before anything is written.
        const std::string before = *in.read("data/Guest1/db.conf");
        Fields f = SaveFields();
        for (auto& [n, v] : f)
            if (n == c.param) v = c.value;
        CgiResult r = in.post("", cgitest::form(f));
        if (c.message) {
            EXPECT_EQ(r.error(), std::optional<std::string>(c.message));
            EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
        } else {
            EXPECT_EQ(r.status, 0) << r.body();
            // The board starts with Message=Old and the form sends Hello, so a real save has to
            // change the file. Without that difference this check could fail for a save that
            // worked.
            EXPECT_NE(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
        }
    }
}

// Whoever may write into data/ (the web server's user, or anybody on a
// board made writable by all) cannot make the pages read a file elsewhere
// through a symbolic link: a linked article is not shown, a linked board is
// no board, a linked setting file is a damaged board.
TEST(HostileTest, SymbolicLinksInTheDataFolderAreNotFollowed) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    in.configured_board("Other", "MailToAdmin=false\nMessage=the other board\n");
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=mine&Text=here").status, 0);
    in.write("outside.dat", "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=a\n"
                            "remote-host=b\nquery-name=SECRET-OUTSIDE\n\n");
    ASSERT_EQ(symlink(in.path("outside.dat").c_str(), in.path("data/Guest1/2.dat").c_str()), 0);
    in.write("data/Guest1/lastnum.conf", "2\n");
    CgiResult list = in.get("db=Guest1");
    EXPECT_EQ(list.status, 0) << list.body();
    EXPECT_NE(list.body().find("mine"), std::string::npos);
    EXPECT_EQ(list.body().find("SECRET-OUTSIDE"), std::string::npos) << list.body();

    ASSERT_EQ(symlink(in.path("data/Other").c_str(), in.path("data/Linked").c_str()), 0);
    EXPECT_EQ(in.get("db=Linked").error(), std::optional<std::string>("There is no database named 'Linked'."));

    ASSERT_EQ(rename(in.path("data/Guest1/db.conf").c_str(), in.path("guest1.conf").c_str()), 0);
    ASSERT_EQ(symlink(in.path("guest1.conf").c_str(), in.path("data/Guest1/db.conf").c_str()), 0);
    CgiResult linked_conf = in.get("db=Guest1");
    ASSERT_TRUE(linked_conf.error().has_value()) << linked_conf.body();
    EXPECT_NE(linked_conf.error()->find("There is a fatal error in database(Guest1)"), std::string::npos)
        << *linked_conf.error();
}

// A board whose numbers jump by two billion (an article numbered
// 2147483647, as a hostile backup once set): the list page and its UP and
// DOWN links find the next article from one listing of the folder instead
// of trying every number in between (hours of a view before).
TEST(HostileTest, AGapOfTwoBillionNumbersIsNotWalkedNumberByNumber) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\nArticlesPerPage=2\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=early&Text=t").status, 0);
    in.write("data/Guest1/2147483647.dat", *in.read("data/Guest1/2.dat"));
    in.write("data/Guest1/lastnum.conf", "2147483647\n");
    auto numbers = [](const std::string& page) {
        std::vector<std::string> shown;
        for (std::size_t at = 0; (at = page.find("<!-- Physical number ", at)) != std::string::npos;) {
            at += 21;
            shown.push_back(page.substr(at, page.find(' ', at) - at));
        }
        return shown;
    };
    CgiResult newest = in.get("db=Guest1");
    ASSERT_EQ(newest.status, 0) << newest.body();
    EXPECT_EQ(numbers(newest.body()), (std::vector<std::string>{"2147483647", "2"}));
    EXPECT_NE(newest.body().find("mode=list&Num=1'"), std::string::npos);  // DOWN
    CgiResult below = in.get("db=Guest1&mode=list&Num=2147483646");
    ASSERT_EQ(below.status, 0) << below.body();
    EXPECT_EQ(numbers(below.body()), (std::vector<std::string>{"2", "1"}));
    CgiResult oldest = in.get("db=Guest1&mode=list&Num=1");
    ASSERT_EQ(oldest.status, 0) << oldest.body();
    EXPECT_EQ(numbers(oldest.body()), (std::vector<std::string>{"1"}));
    EXPECT_NE(oldest.body().find("mode=list&Num=2147483647'"), std::string::npos);  // UP: the page before
}

TEST(HostileTest, TargetsAreQuotedAttributes) {
    Install in;
    // One target has a blank and the other a single quote: the two characters that could end an
    // attribute value, without quotes or inside single quotes. The settings are put in the file
    // directly, so the output alone has to cope with them.
    in.configured_board("Guest1", "HomeURL=http://h.example/\nHomeTarget=x onmouseover=alert(1)\n"
                                  "BackURL=http://b.example/\nBackTarget=y'onfocus=alert(2)\n");
    const std::string form = in.get("db=Guest1&mode=write").page();
    // The blank is kept, but inside the quotes, so onmouseover remains part of the target's value
    // and does not become an attribute.
    EXPECT_NE(form.find("<a href='http://h.example/' target='x onmouseover=alert(1)'><img src='icon/home.gif'"),
              std::string::npos)
        << form;
    // The single quote is written as an entity and cannot close the value, so onfocus stays text
    // too.
    EXPECT_NE(form.find("<a href='http://b.example/' target='y&#39;onfocus=alert(2)'><img src='icon/back.gif'"),
              std::string::npos)
        << form;
    const std::string list = in.get("db=Guest1").page();
    EXPECT_NE(list.find("<a href='http://h.example/' target='x onmouseover=alert(1)'>"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Oversized requests and bounded posts

TEST(HostileTest, TooManyParametersAreRefusedLikeTooLargeABody) {
    // Pairs are counted over query and body together, and empty ones count. In the first row the
    // body has 998 separators and so 999 pairs, and db=Guest1 makes 1000, which is the limit. One
    // more separator gives 1001. In the row that mixes both, neither part passes 1000 by itself.
    // The last two rows send nine names and db, ten pairs in all, against limits of 10 and 9.
    const struct {
        const char* label;
        std::string query, body;
        Env env;
        bool refused;
    } cases[] = {
        {"1000 pairs", "db=Guest1", std::string(998, '&') + "x", {}, false},
        {"1001 pairs", "db=Guest1", std::string(999, '&') + "x", {}, true},
        {"1001 pairs, trailing separators not counted", "db=Guest1", std::string(999, '&') + "x&", {}, true},
        {"1000 pairs with a trailing separator", "db=Guest1", std::string(998, '&') + "x&", {}, false},
        {"query and body count together", "db=Guest1&" + std::string(600, '&'), std::string(400, '&') + "x", {},
         true},
        {"1 MiB of separators", "db=Guest1", std::string(1 << 20, '&'), {}, true},
        {"a setting of 10", "db=Guest1", "a&b&c&d&e&f&g&h&i", {{"INKLY_MAX_PARAMS", "10"}}, false},
        {"a setting of 9", "db=Guest1", "a&b&c&d&e&f&g&h&i", {{"INKLY_MAX_PARAMS", "9"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        in.configured_board("Guest1");
        CgiResult r = in.post(c.query, c.body, c.env);
        if (c.refused) {
            EXPECT_EQ(r.error(), std::optional<std::string>("The request is too large."));
        } else {
            EXPECT_EQ(r.status, 0) << r.body().substr(0, 400);
            // Refusals end without the timing comment, so its presence shows that the page was
            // built to its end and not stopped on the way.
            EXPECT_TRUE(r.has_timing());
        }
    }
}

TEST(HostileTest, CommentsAreBounded) {
    // Builds n lines of one letter joined by n - 1 line breaks. lines(301) is 301 + 600 = 901
    // bytes, far below the limit on bytes, so only the limit on lines can answer.
    auto lines = [](int n) {
        std::string t = "x";
        for (int i = 1; i < n; ++i) t += "\r\nx";
        return t;
    };
    // Some rows raise one limit so that another one is reached: the 1 MiB comment needs a larger
    // body limit, and the 40000 line breaks need a larger text limit before the lines are refused.
    // The trimming row sends 16389 bytes, of which 16384 are left once the ends are trimmed, and
    // is accepted.
    const struct {
        const char* label;
        std::string text;
        Env env;
        const char* refusal;  // none: stored
    } cases[] = {
        {"16384 bytes", std::string(16384, 'a'), {}, nullptr},
        {"16385 bytes", std::string(16385, 'a'), {}, "The comment is too long: at most 16384 bytes are accepted."},
        {"1 MiB", std::string(1 << 20, 'a'), {{"INKLY_MAX_BODY", "4000000"}},
         "The comment is too long: at most 16384 bytes are accepted."},
        {"counted after trimming", "  " + std::string(16384, 'a') + " \r\n", {}, nullptr},
        {"300 lines", lines(300), {}, nullptr},
        {"301 lines", lines(301), {}, "The comment has too many lines: at most 300 lines are accepted."},
        {"40 kB of line breaks", "a" + std::string(40000, '\n') + "b", {{"INKLY_MAX_TEXT", "100000"}},
         "The comment has too many lines: at most 300 lines are accepted."},
        {"a smaller text setting", std::string(101, 'a'), {{"INKLY_MAX_TEXT", "100"}},
         "The comment is too long: at most 100 bytes are accepted."},
        {"a larger lines setting", lines(400), {{"INKLY_MAX_LINES", "400"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        in.configured_board("Guest1", kMailBoard);
        Env env = Visitor();
        // The row's settings go on top of the visitor's environment. Passing c.env alone would
        // drop the address, host and time zone.
        for (const auto& [k, v] : c.env) env[k] = v;
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", c.text}}, env);
        if (c.refusal) {
            EXPECT_EQ(r.error(), std::optional<std::string>(c.refusal));
            // A refused comment must leave no article, no counter file and no mail, so both limits
            // have to be checked before the first of these is made.
            EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
            EXPECT_FALSE(in.exists("data/Guest1/lastnum.conf"));
            EXPECT_TRUE(in.mails().empty());
        } else {
            EXPECT_EQ(r.status, 0) << r.body().substr(0, 400);
            EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
            EXPECT_EQ(in.mails().size(), 1u);
        }
    }
}

TEST(HostileTest, SlowBodyGivesUp) {
    Install in;
    in.configured_board("Guest1");
    const std::string body = "Name=Ann&Text=hi";
    // The environment is set by hand because the announced length has to differ from the true one.
    // The body has 16 bytes and 116 are announced, so the program waits for 100 that do not come
    // until the limit of one second ends the wait.
    Env env = {{"REQUEST_METHOD", "POST"},
               {"QUERY_STRING", "db=Guest1&mode=writesave"},
               {"CONTENT_LENGTH", std::to_string(body.size() + 100)},
               {"INKLY_BODY_TIMEOUT", "1"}};
    const auto start = std::chrono::steady_clock::now();
    CgiResult r = in.run(env, body, true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.error(), std::optional<std::string>("The request did not arrive within 1 seconds."));
    EXPECT_EQ(r.status, 1);
    // The fields that did arrive would make a valid post. They must not be stored, because an
    // incomplete body is refused as a whole.
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    // (a bound for the harness, not a timing: it ends a program after 20 s)
    EXPECT_LT(took, std::chrono::seconds(15));
    // A body that arrives whole within the time is read as before.
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    // Only the announced length has changed, so this run shows that the refusal above came from
    // the missing bytes and not from the short time limit.
    CgiResult ok = in.run(env, body, true);
    EXPECT_EQ(ok.status, 0) << ok.body();
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    // A setting below one second means the default, not a refusal of every
    // body (nor a clock overflow for a huge one).
    for (const char* setting : {"0", "-5", "9223372036854775807"}) {
        SCOPED_TRACE(setting);
        env["INKLY_BODY_TIMEOUT"] = setting;
        CgiResult r = in.run(env, body, true);
        EXPECT_EQ(r.status, 0) << r.body();
        EXPECT_TRUE(r.has_timing());
    }
}

// ---------------------------------------------------------------------------
// The refusals are whole error pages

TEST(HostileTest, RefusalsAreWholeErrorPages) {
    // Every refusal is the banner and the error page, as any other error of a
    // board is: after the header block (ProtectiveHeadersOnEveryPage), the
    // same bytes as the refusal of a board that does not exist but for the
    // message, and status 1 without the timing comment.
    Install in;
    in.configured_board("Guest1", kMailBoard);
    const CgiResult reference = in.get("db=Nothing");
    const std::string reference_message = "There is no database named 'Nothing'.";
    ASSERT_EQ(reference.error(), std::optional<std::string>(reference_message));
    // Expected pages are made from a real error page by exchanging the message, so a change to the
    // banner or layout needs no change here. page_with works on a copy and the reference stays
    // intact for the next row.
    auto page_with = [&](const std::string& message) {
        std::string page = reference.body();
        page.replace(page.find(reference_message), reference_message.size(), message);
        return page;
    };
    Fields save = SaveFields();
    for (auto& [n, v] : save)
        if (n == "cBackURL") v = "javascript:alert(1)";
    // The requests are stored as functions so that each runs inside its own trace in the loop
    // below. They hold references to in and save, which must outlive the table. All share one
    // board, and since each is refused, none may affect the next.
    const struct {
        const char* label;
        std::function<CgiResult()> request;
        const char* message;
    } cases[] = {
        {"too many parameters", [&] { return in.post("db=Guest1", std::string(1000, '&') + "x"); },
         "The request is too large."},
        {"too large a body", [&] { return in.post("db=Guest1", std::string(100, 'x'), {{"INKLY_MAX_BODY", "99"}}); },
         "The request is too large."},
        {"too long a comment", [&] { return Sign(in, {{"Name", "Ann"}, {"Text", std::string(16385, 'a')}}); },
         "The comment is too long: at most 16384 bytes are accepted."},
        {"too many lines", [&] { return Sign(in, {{"Name", "Ann"}, {"Text", std::string(300, '\n') + "a"}}); },
         "The comment has too many lines: at most 300 lines are accepted."},
        {"a post by GET", [&] { return in.get("db=Guest1&mode=writesave&Name=Eve&Text=hi"); },
         "This request must be sent from the form."},
        {"a script address in the settings", [&] { return in.post("", cgitest::form(save)); },
         "The Back URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:."},
        {"a slow body",
         [&] {
             // Eight bytes are sent and 100 announced, so this row takes the one second of its
             // limit.
             return in.run({{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "db=Guest1&mode=writesave"},
                            {"CONTENT_LENGTH", "100"}, {"INKLY_BODY_TIMEOUT", "1"}},
                           "Name=Ann", true);
         },
         "The request did not arrive within 1 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CgiResult r = c.request();
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.has_timing());
        // Comparing the whole body catches what a search for the message would miss, such as part
        // of a page printed before the refusal or anything after its end.
        EXPECT_EQ(r.body(), page_with(c.message)) << cgitest::show(r.out);
    }
    // Checked once after all rows: an article or a mail here would mean that one of the refused
    // requests was carried out in part.
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    EXPECT_TRUE(in.mails().empty());
}

// ---------------------------------------------------------------------------
// Changes only by POST

TEST(HostileTest, ChangesOnlyByPost) {
    const char* const kRefusal = "This request must be sent from the form.";
    const struct {
        const char* label;
        const char* query;
    } refused[] = {
        {"a post by GET", "db=Guest1&mode=writesave&Name=Eve&Text=hello"},
        {"a deletion by GET", "db=Guest1&mode=delete&Num=1&password=secret"},
        {"a save by GET", "db=Guest1&mode=adminsave&password=secret&cAdminName=Eve&cAdminEmail=eve%40x.yz"},
        {"a save by GET without a password", "db=Guest1&mode=adminsave"},
        {"the admin form by GET with a password", "db=Guest1&mode=admin&password=secret"},
        {"any page with a password", "db=Guest1&password=secret"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        Install in;
        in.configured_board("Guest1");
        // The board needs an article for the deletion to have a target, otherwise the files would
        // be unchanged whatever the program did.
        in.write("data/Guest1/lastnum.conf", "1\n");
        in.write("data/Guest1/1.dat", "time-year=2024\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
                                      "remote-addr=a\nremote-host=b\nquery-name=Ann\n\n");
        const std::string conf = *in.read("data/Guest1/db.conf");
        // HEAD and PUT are tried as well, so the rule is that the method must be POST, not merely
        // that it must differ from GET. The three requests run on the same board and the files are
        // checked after the last.
        for (const char* method : {"GET", "HEAD", "PUT"}) {
            CgiResult r = in.run({{"REQUEST_METHOD", method}, {"QUERY_STRING", c.query}});
            EXPECT_EQ(r.error(), std::optional<std::string>(kRefusal)) << method;
            // The refusal must not carry the password from the address into a form field of the
            // page.
            EXPECT_EQ(r.body().find("name='password' value='"), std::string::npos);
        }
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(conf));
        // The exact list shows both kinds of change: a deletion would take 1.dat away, and a post
        // would add another article.
        EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"1.dat", "db.conf", "lastnum.conf"}));
    }
    // The links of the pages still lead to the password prompt.
    Install in;
    in.configured_board("Guest1");
    // Without a password, a GET of these modes changes nothing and answers with a prompt, so the
    // rule against GET does not break the links. Status 0 separates the prompt from an error page.
    for (const char* query : {"db=Guest1&mode=delete&Num=1", "db=Guest1&mode=admin"}) {
        CgiResult r = in.get(query);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.body().find("<input type='password' name='password'"), std::string::npos) << query;
    }
}

// ---------------------------------------------------------------------------
// Protective headers

TEST(HostileTest, ProtectiveHeadersOnEveryPage) {
    const std::vector<std::string> common = {"Content-type: text/html", "X-Content-Type-Options: nosniff",
                                             "X-Frame-Options: SAMEORIGIN",
                                             "Content-Security-Policy: frame-ancestors 'self'",
                                             "Referrer-Policy: same-origin"};
    std::vector<std::string> no_store = common;
    no_store.push_back("Cache-Control: no-store");
    Install in;
    in.configured_board("Guest1");
    in.board("New1");
    const struct {
        const char* label;
        CgiResult result;
        const std::vector<std::string>& headers;
    } cases[] = {
        {"list page", in.get("db=Guest1"), common},
        {"signing form", in.get("db=Guest1&mode=write"), common},
        {"error page", in.get("db=Nothing"), common},
        {"post", in.post("db=Guest1&mode=writesave", "Name=A&Text=b"), common},
        // Decided by the mode, wherever the request carries it.
        {"post, its mode in the body", in.post("", "db=Guest1&mode=writesave&Name=A&Text=b"), common},
        {"password prompt for the admin form", in.get("db=Guest1&mode=admin"), no_store},
        {"password prompt for a deletion", in.get("db=Guest1&mode=delete&Num=1"), no_store},
        {"admin form", in.post("", "db=Guest1&mode=admin&password=secret"), no_store},
        {"admin form of a new board", in.get("db=New1&mode=admin"), no_store},
        {"prompt posted", in.post("", "db=Guest1&mode=delete&Num=1"), no_store},
        // The guard and held-articles pages carry an admin token, however
        // they were asked for.
        {"password prompt for the guard page", in.get("db=Guest1&mode=guard"), no_store},
        {"guard page", in.post("db=Guest1&mode=guard", "password=secret"), no_store},
        {"held-articles page", in.post("db=Guest1&mode=held", "password=secret"), no_store},
        {"password prompt for the held articles", in.get("db=Guest1&mode=held"), no_store},
        {"guard page, its mode in the body", in.post("", "db=Guest1&mode=guard&password=secret"), no_store},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result.headers(), c.headers) << c.result.out.substr(0, 300);
    }
}

TEST(HostileTest, FrameAncestorsSetting) {
    Install in;
    in.configured_board("Guest1");
    // Blanks at the ends of the setting are dropped and those inside are kept, which is why two
    // blanks remain between the addresses of the second row. A line feed, a semicolon and a comma
    // each become one blank. With the blank that follows it, "; " turns into two, and the words
    // after it stay in the source list of the same directive.
    const struct {
        const char* setting;
        const char* rule;
    } cases[] = {
        {"https://portal.example", "Content-Security-Policy: frame-ancestors 'self' https://portal.example"},
        {" https://a.example  https://b.example ",
         "Content-Security-Policy: frame-ancestors 'self' https://a.example  https://b.example"},
        // Neither a second header nor a second directive or policy.
        {"https://a.example\nSet-Cookie: x=1", "Content-Security-Policy: frame-ancestors 'self' https://a.example "
                                               "Set-Cookie: x=1"},
        {"*; script-src *, default-src *", "Content-Security-Policy: frame-ancestors 'self' *  script-src *  "
                                           "default-src *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        CgiResult r = in.get("db=Guest1", {{"INKLY_FRAME_ANCESTORS", c.setting}});
        std::vector<std::string> h = r.headers();
        // The count is checked first for two reasons: h[3] needs it, and a setting that broke into
        // a second header would give six.
        ASSERT_EQ(h.size(), 5u) << r.out.substr(0, 300);
        EXPECT_EQ(h[3], c.rule);
    }
}

// ---------------------------------------------------------------------------
// The mail

TEST(HostileTest, MailLocationsFromTheSiteSetting) {
    // The server variables all point to another host. When the site setting is given, the mail
    // must take its host, port and folder from that setting and from nothing the request could
    // influence.
    Env env = Visitor();
    env["SERVER_NAME"] = "evil.example";
    env["SERVER_PORT"] = "666";
    env["HTTP_HOST"] = "evil.example:666";
    env["SCRIPT_NAME"] = "/x/InklyGuestbook.cgi";
    // The first two rows differ only in the final slash and must give the same location. The
    // server name leaves out the port but keeps the brackets of an IPv6 address, while the
    // location keeps both.
    const struct {
        const char* site;
        const char* server_name;
        const char* location;
    } cases[] = {
        {"https://example.org/guestbook/", "example.org", "https://example.org/guestbook/InklyGuestbook.cgi?db=Guest1"},
        {"https://example.org/guestbook", "example.org", "https://example.org/guestbook/InklyGuestbook.cgi?db=Guest1"},
        {"http://example.org:8080/", "example.org", "http://example.org:8080/InklyGuestbook.cgi?db=Guest1"},
        {"http://[2001:db8::1]:8080/gb/", "[2001:db8::1]",
         "http://[2001:db8::1]:8080/gb/InklyGuestbook.cgi?db=Guest1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        Install in;
        in.configured_board("Guest1", kMailBoard);
        // env is shared by the rows, and this assignment replaces the setting of the row before.
        env["INKLY_SITE_URL"] = c.site;
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
        ASSERT_EQ(r.status, 0) << r.body();
        auto mails = in.mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_NE(mails[0].find(std::string("\nServer Name         : ") + c.server_name + "\n"), std::string::npos)
            << mails[0];
        EXPECT_NE(mails[0].find(std::string("\nDB Location         : ") + c.location + "\n"), std::string::npos)
            << mails[0];
        // One search covers all the misleading variables because each host among them contains
        // this word, while the visitor's own values and the posted fields do not.
        EXPECT_EQ(mails[0].find("evil"), std::string::npos);
    }
}

// Without INKLY_SITE_URL the mail links nowhere: the server's name and port
// would be the visitor's Host header on many servers.  It names the board and
// says what a link needs, in the held-article notice too.
TEST(HostileTest, MailWithoutTheSiteSettingHoldsNothingOfTheRequest) {
    Env env = Visitor();
    env["SERVER_NAME"] = "guestbook-login.evil.example";
    env["SERVER_PORT"] = "24101";
    env["HTTP_HOST"] = "guestbook-login.evil.example:24101";
    env["SCRIPT_NAME"] = "/evil/InklyGuestbook.cgi";
    env["INKLY_SITE_URL"] = "";
    const std::string no_link = "links need the installation's INKLY_SITE_URL";
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "listed");
        Install in;
        in.configured_board("Guest1", kMailBoard);
        if (held) in.write("data/Guest1/guard.conf", "Moderate=on\n");
        CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
        ASSERT_EQ(r.status, 0) << r.body();
        auto mails = in.mails();
        ASSERT_EQ(mails.size(), 1u);
        const std::string& mail = mails[0];
        EXPECT_EQ(mail.find("evil"), std::string::npos) << mail;
        EXPECT_EQ(mail.find("24101"), std::string::npos) << mail;
        EXPECT_NE(mail.find("\nServer Name         : (unknown: " + no_link + ")\n"), std::string::npos) << mail;
        EXPECT_NE(mail.find("\nDB Location         : board Guest1; " + no_link + "\n"), std::string::npos) << mail;
        const std::string notice =
            "\nThis article waits for approval on the held-articles page of board Guest1; " + no_link + "\n\n";
        EXPECT_EQ(mail.find(notice) != std::string::npos, held) << mail;
    }
}

TEST(HostileTest, MailProgramGetsACleanEnvironment) {
    Install in;
    in.configured_board("Guest1", kMailBoard);
    // A mail program that records its environment.
    in.write("recorder", "#!/bin/sh\ncat > /dev/null\nenv > \"$MAIL_STANDIN_DIR/env.txt\"\n");
    ASSERT_EQ(chmod(in.path("recorder").c_str(), 0755), 0);
    Env env = Visitor();
    env["INKLY_SENDMAIL"] = in.path("recorder");
    env["HTTP_USER_AGENT"] = "evil";
    env["HTTP_X_FORWARDED_FOR"] = "evil";
    env["HTTP_HOST"] = "evil.example";
    env["HTTP_PROXY"] = "http://evil.example/";
    env["SERVER_NAME"] = "evil.example";
    env["SCRIPT_NAME"] = "/InklyGuestbook.cgi";
    env["HOME"] = "/nonexistent-home";
    env["LANG"] = "C.UTF-8";
    env["MAIL_PROGRAM_SETTING"] = "kept";
    CgiResult r = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}}, env);
    ASSERT_EQ(r.status, 0) << r.body();
    in.wait_for_mail();
    auto recorded = in.read("mail/env.txt");
    ASSERT_TRUE(recorded.has_value());
    std::set<std::string> names;
    for (std::size_t pos = 0; pos < recorded->size();) {
        std::size_t nl = recorded->find('\n', pos);
        std::string line = recorded->substr(pos, nl - pos);
        pos = nl == std::string::npos ? recorded->size() : nl + 1;
        if (line.find('=') != std::string::npos) names.insert(line.substr(0, line.find('=')));
    }
    EXPECT_EQ(recorded->find("evil"), std::string::npos) << *recorded;
    for (const char* gone : {"HTTP_USER_AGENT", "HTTP_HOST", "HTTP_PROXY", "REQUEST_METHOD", "QUERY_STRING",
                             "CONTENT_LENGTH", "CONTENT_TYPE", "REMOTE_ADDR", "REMOTE_HOST", "SERVER_NAME",
                             "SCRIPT_NAME", "GATEWAY_INTERFACE", "INKLY_SENDMAIL"})
        EXPECT_EQ(names.count(gone), 0u) << gone;
    for (const char* kept : {"PATH", "HOME", "LANG", "TZ", "MAIL_STANDIN_DIR", "MAIL_PROGRAM_SETTING"})
        EXPECT_EQ(names.count(kept), 1u) << kept;
    EXPECT_NE(recorded->find("\nPATH=/usr/bin:/bin\n"), std::string::npos);
}

TEST(HostileTest, MailStandInRefusesWithoutItsFolder) {
    // The stand-in as installed, in the tools/ folder of a served tree:
    // without MAIL_STANDIN_DIR it must not write into that tree.
    Install in;
    // The script is copied into the test's own folder before it runs, so whatever it might write
    // lands there and not in the source tree.
    std::ifstream source(std::string(INKLY_SOURCE_DIR) + "/tools/mail-standin", std::ios::binary);
    std::ostringstream script;
    script << source.rdbuf();
    // A file that cannot be opened leaves the text empty. The test stops here rather than running
    // an empty script, which would end with status 0.
    ASSERT_FALSE(script.str().empty());
    in.write("site/tools/mail-standin", script.str());
    ASSERT_EQ(chmod(in.path("site/tools/mail-standin").c_str(), 0755), 0);
    // The folder is tried both unset and set to an empty string. The second is easy to overlook in
    // a shell script, where the variable then exists but names no folder.
    for (const char* setting : {"", "MAIL_STANDIN_DIR= "}) {
        SCOPED_TRACE(setting);
        // env -i starts from an empty environment, so a MAIL_STANDIN_DIR in the environment of the
        // test run cannot reach the script. The error text goes one level up, outside site, or it
        // would appear in the listing checked below.
        const std::string command = "cd '" + in.path("site") + "' && printf 'To: a@b.cd\n\nhi\n' | env -i PATH=/usr/bin:/bin " +
                                    setting + " tools/mail-standin -t -i 2> ../err.txt";
        int status = std::system(command.c_str());
        // WEXITSTATUS has a meaning only after a normal exit, so this is asserted first. A shell
        // ended by a signal must not count as a refusal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        // The refusal has to say something on the error stream, so that a wrong setup is noticed.
        EXPECT_NE(in.read("err.txt").value_or(""), "");
        EXPECT_EQ(in.list("site"), (std::vector<std::string>{"tools"}));
    }
    // With its folder it stores the message there.
    const std::string command = "cd '" + in.path("site") + "' && printf 'To: a@b.cd\n\nhi\n' | env -i PATH=/usr/bin:/bin "
                                "MAIL_STANDIN_DIR='" + in.path("box") + "' tools/mail-standin -t -i";
    // Same message and arguments as above with the folder named, so the refusals were due to the
    // missing folder and not to the script or its input.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(in.list("box").size(), 2u);  // the message and its arguments
}

}  // namespace
