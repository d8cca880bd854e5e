// Signing a board: the stored article file, the field checks and the list page
// that follows.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;
using cgitest::Fields;

using cgitest::Sign;
using cgitest::Visitor;

// Holds only for posts made with Visitor(); a test that passes another environment has to spell
// out these two lines itself.
const char* const kRemote = "remote-addr=10.0.0.7\nremote-host=visitor.example\n";

// Checks that `file` starts with the five time lines ("time-year=%d\n" ... each
// a plain decimal number) naming the UTC minute of a moment within
// [before, after], and hands back the rest of the file.
testing::AssertionResult SplitTimeLines(const std::string& file, std::time_t before,
                                        std::time_t after, std::string& rest) {
    // The order is that of the lines in the file, and the index ties each key to its slot in
    // values, which the comparison with the clock below relies on.
    static const char* const keys[] = {"time-year", "time-mon", "time-day", "time-hour",
                                       "time-min"};
    // Left unset on purpose of the loop: a line that fails returns at once, so the slots are read
    // only after all five have been filled.
    int values[5];
    std::size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        std::string key = std::string(keys[i]) + "=";
        if (file.compare(pos, key.size(), key) != 0)
            return testing::AssertionFailure() << "line " << i + 1 << " is not " << key << ": "
                                               << file.substr(pos, 40);
        pos += key.size();
        std::size_t end = file.find('\n', pos);
        // Two cases end here: a file cut off before the line break, and an empty value such as
        // "time-mon=\n", where the break sits right at pos.
        if (end == std::string::npos || end == pos)
            return testing::AssertionFailure() << keys[i] << " has no value";
        std::string digits = file.substr(pos, end - pos);
        // Signs and blanks are refused too: std::stoi would take "+5" or " 5" without complaint,
        // and would throw on a value with no digits at its start.
        for (char c : digits)
            if (c < '0' || c > '9')
                return testing::AssertionFailure() << keys[i] << " is not decimal: " << digits;
        // A lone "0" has to pass, as it is the hour at midnight and the minute on the hour; "05"
        // is refused because the number is expected without padding.
        if (digits.size() > 1 && digits[0] == '0')
            return testing::AssertionFailure() << keys[i] << " has a leading zero: " << digits;
        values[i] = std::stoi(digits);
        pos = end + 1;
    }
    // The file keeps only the minute, and the request may run across a change of minute. With
    // before at 10:59:59 and after at 11:00:01 three seconds are tried, so a stored 10:59 and a
    // stored 11:00 are both right. Comparing with a single moment would fail now and then.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm u{};
        gmtime_r(&t, &u);
        // struct tm counts years from 1900 and months from 0, while the file holds calendar
        // numbers: March 2024 is 124 and 2 in u, but 2024 and 3 in values.
        if (values[0] == u.tm_year + 1900 && values[1] == u.tm_mon + 1 &&
            values[2] == u.tm_mday && values[3] == u.tm_hour && values[4] == u.tm_min) {
            // pos now stands on the first byte after the fifth line. rest is set only on success;
            // after a failure the caller's string is as it was.
            rest = file.substr(pos);
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure() << "time lines " << values[0] << "-" << values[1] << "-"
                                       << values[2] << " " << values[3] << ":" << values[4]
                                       << " are not the time of the post";
}

// Posts and returns the stored 1.dat without its time lines.
std::string PostAndRead(const Install& in, const Fields& fields, const Env& env = Visitor()) {
    // The clock is read on both sides of the request, so the moment at which the article was
    // stamped lies between the two values, ends included.
    std::time_t before = std::time(nullptr);
    CgiResult r = Sign(in, fields, env);
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    // The streamed *r.error() is evaluated only when the expectation fails, which is when there is
    // a value to dereference.
    EXPECT_FALSE(r.error().has_value()) << *r.error();
    auto file = in.read("data/Guest1/1.dat");
    // ASSERT_TRUE cannot be used here, because gtest's fatal assertions return without a value and
    // this function returns a string. The failure is recorded by hand, and the empty string makes
    // the caller's comparison fail as well.
    if (!file) {
        ADD_FAILURE() << "no article file";
        return "";
    }
    std::string rest;
    EXPECT_TRUE(SplitTimeLines(*file, before, after, rest));
    // Together with the fixed name 1.dat this limits the helper to the first post on a fresh
    // board. A second call in the same Install would find the last number at 2.
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
    return rest;
}

TEST(PostTest, StoredArticleFiles) {
    struct Case {
        const char* label;
        std::string conf;  // added to the configured board's db.conf
        Fields fields;
        // The kRemote lines are left out here and put in front when the case is compared.
        std::string stored;  // the file after the time and address lines
    };
    const std::vector<Case> cases = {
        {"name and text", "", {{"Name", "Ann"}, {"Text", "hi"}}, "query-name=Ann\nquery-text1=hi\n"},
        {"e-mail trimmed",
         "",
         {{"Name", "Ann"}, {"Email", "  user@example.com  "}, {"Text", "hi"}},
         "query-name=Ann\nquery-email=user@example.com\nquery-text1=hi\n"},
        {"name trimmed of blanks and tabs",
         "",
         {{"Name", " \tAnn Lee \t"}, {"Text", "hi"}},
         "query-name=Ann Lee\nquery-text1=hi\n"},
        {"HomeURL preset only", "", {{"Name", "Ann"}, {"HomeURL", "http://"}, {"Text", "hi"}},
         "query-name=Ann\nquery-text1=hi\n"},
        {"HomeURL of 11 bytes", "", {{"Name", "Ann"}, {"HomeURL", "http://a.bc"}, {"Text", "hi"}},
         "query-name=Ann\nquery-text1=hi\n"},
        {"HomeURL of 12 bytes",
         "",
         {{"Name", "Ann"}, {"HomeURL", "http://ab.bc"}, {"Text", "hi"}},
         "query-name=Ann\nquery-homeurl=http://ab.bc\nquery-text1=hi\n"},
        {"HomeURL of 11 bytes after trimming",
         "",
         {{"Name", "Ann"}, {"HomeURL", "  http://a.bc  "}, {"Text", "hi"}},
         "query-name=Ann\nquery-text1=hi\n"},
        {"other schemes",
         "",
         {{"Name", "Ann"}, {"HomeURL", "ftp://files.example"}, {"Text", "hi"}},
         "query-name=Ann\nquery-homeurl=ftp://files.example\nquery-text1=hi\n"},
        {"text with CR LF lines", "", {{"Name", "Ann"}, {"Text", "a\r\nb\r\n"}},
         "query-name=Ann\nquery-text1=a\r\nquery-text2=b\n"},
        {"text with LF lines and an empty line", "", {{"Name", "Ann"}, {"Text", "a\n\nb"}},
         "query-name=Ann\nquery-text1=a\nquery-text2=\nquery-text3=b\n"},
        {"text trimmed of blanks", "", {{"Name", "Ann"}, {"Text", "  x y \t\r\n"}},
         "query-name=Ann\nquery-text1=x y\n"},
        {"text keeps a leading line break", "", {{"Name", "Ann"}, {"Text", "\r\nx"}},
         "query-name=Ann\nquery-text1=\r\nquery-text2=x\n"},
        {"every field in fixed order, hidden ones included",
         "",
         {{"Address", "Main St 1"},
          {"Phone", "555-1234"},
          {"Text", "hello"},
          {"HomeTitle", "My Page"},
          {"HomeURL", "http://ann.example/"},
          {"Email", "ann@example.com"},
          {"Birth", "77 year"},
          {"Sex", "Woman"},
          {"Name", "Ann"}},
         "query-name=Ann\nquery-sex=Woman\nquery-birth=77 year\nquery-email=ann@example.com\n"
         "query-homeurl=http://ann.example/\nquery-hometitle=My Page\nquery-phone=555-1234\n"
         "query-address=Main St 1\nquery-text1=hello\n"},
        {"blank-only fields left out",
         "",
         {{"Name", "Ann"}, {"Sex", "   "}, {"Phone", "\t"}, {"Email", " "}, {"Text", "hi"}},
         "query-name=Ann\nquery-text1=hi\n"},
        {"no comment on a board where it is optional", "WriteText=true\n", {{"Name", "Ann"}},
         "query-name=Ann\n\n"},
        {"blank comment on a board where it is optional",
         "WriteText=true\n",
         {{"Name", "Ann"}, {"Text", "  \r\n"}},
         "query-name=Ann\n\n"},
        {"'=' and '&' in values", "", {{"Name", "a=b&c"}, {"Text", "x=1&y=2"}},
         "query-name=a=b&c\nquery-text1=x=1&y=2\n"},
        {"markup stored as received", "", {{"Name", "<b>Ann</b>"}, {"Text", "<i>hi</i>"}},
         "query-name=<b>Ann</b>\nquery-text1=<i>hi</i>\n"},
        {"first of two values of a name", "", {{"Name", "Ann"}, {"Name", "Bob"}, {"Text", "hi"}},
         "query-name=Ann\nquery-text1=hi\n"},
        {"line breaks inside single-line fields become blanks",
         "",
         {{"Name", "A\r\nB"},
          {"Sex", "x\ny"},
          {"Birth", "p\rq"},
          {"HomeTitle", "T\nquery-homeurl=http://evil.example/"},
          {"Phone", "1\r\n2"},
          {"Address", "Main\nSt"},
          {"Text", "hi"}},
         "query-name=A  B\nquery-sex=x y\nquery-birth=p q\n"
         "query-hometitle=T query-homeurl=http://evil.example/\nquery-phone=1  2\n"
         "query-address=Main St\nquery-text1=hi\n"},
        {"a decoded NUL ends a value", "", {{"Name", std::string("A\0B", 3)}, {"Text", std::string("x\0y", 3)}},
         "query-name=A\nquery-text1=x\n"},
        {"long values: single-line fields cut to 254 bytes, a comment line that fits stored whole",
         "",
         {{"Name", std::string(300, 'n')}, {"Text", std::string(900, 't')}},
         "query-name=" + std::string(254, 'n') + "\nquery-text1=" + std::string(900, 't') + "\n"},
        {"line breaks at the ends of single-line fields are trimmed",
         "",
         {{"Name", "Ann\r\n"}, {"Text", "hi"}},
         "query-name=Ann\nquery-text1=hi\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new Install for each case keeps the article number at 1, which PostAndRead expects.
        Install in;
        in.configured_board("Guest1", c.conf);
        EXPECT_EQ(PostAndRead(in, c.fields), kRemote + c.stored);
    }
}

TEST(PostTest, UnsetVisitorAddressIsStoredEmpty) {
    Install in;
    in.configured_board("Guest1");
    // This environment replaces Visitor() altogether, so TZ has to be given again for the time
    // check. The two address lines are still written, with nothing after the equals sign.
    EXPECT_EQ(PostAndRead(in, {{"Name", "Ann"}, {"Text", "hi"}}, {{"TZ", "UTC"}}),
              "remote-addr=\nremote-host=\nquery-name=Ann\nquery-text1=hi\n");
    // Such an article is not broken: the list page shows it normally.
    CgiResult list = in.get("db=Guest1");
    EXPECT_EQ(list.page().find("brocken"), std::string::npos) << list.page();
    // The absence of a word would also hold for a page without any article, so this asks for the
    // text that the article shows with its empty address and host.
    EXPECT_NE(list.page().find("from '' of ''"), std::string::npos) << list.page();
}

// PostAndRead does not fit here, as it expects article 1 on a fresh board; the steps are done by
// hand for a board that already has articles.
TEST(PostTest, NextNumberAndListPageStartingAtTheNewArticle) {
    Install in;
    in.configured_board("Guest1");
    // The new article's number follows from this file: 12 is the last one used, so the post must
    // become 13.dat.
    in.write("data/Guest1/lastnum.conf", "12\n");
    const std::string old_article =
        "time-year=2020\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\n"
        "remote-addr=10.0.0.1\nremote-host=old.example\nquery-name=Old\nquery-text1=before\n";
    in.write("data/Guest1/12.dat", old_article);

    std::time_t before = std::time(nullptr);
    CgiResult r = Sign(in, {{"Name", "Newcomer"}, {"Text", "fresh"}});
    std::time_t after = std::time(nullptr);

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has_timing());
    auto file = in.read("data/Guest1/13.dat");
    // Has to be fatal: the next steps dereference file.
    ASSERT_TRUE(file.has_value());
    std::string rest;
    EXPECT_TRUE(SplitTimeLines(*file, before, after, rest));
    // The conversion to std::string is needed because kRemote and the literal are both plain
    // character pointers, which cannot be added.
    EXPECT_EQ(rest, std::string(kRemote) + "query-name=Newcomer\nquery-text1=fresh\n");
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("13\n"));
    EXPECT_EQ(in.read("data/Guest1/12.dat"), std::optional<std::string>(old_article));
    EXPECT_FALSE(in.exists("data/Guest1/14.dat"));

    // The list page of the same run.
    std::string page = r.page();
    // rfind with position 0 looks at the start of the page only, so a result of 0 means that the
    // page begins with the list head.
    EXPECT_EQ(page.rfind("[listhead]\n", 0), 0u) << page;
    EXPECT_EQ(cgitest::listed_numbers(page), (std::vector<int>{13, 12}));
    // If the new name were missing, find would give npos, the largest value, and the comparison
    // would fail. That the old article is listed is settled by the numbers above.
    EXPECT_LT(page.find("Newcomer"), page.find("Old"));
    EXPECT_EQ(page.find("icon/up.gif"), std::string::npos);  // not started at a Num
    // The "<" closes the number, so a count of 10 or 12 would not match. The list page shown after
    // a post counts as one access, which count.conf confirms.
    EXPECT_NE(page.find("Access : 1<"), std::string::npos);
    EXPECT_EQ(in.read("data/Guest1/count.conf"), std::optional<std::string>("1\n"));
}

// A board on which every field is required.
const char* const kAllMust =
    "WriteName=must\nWriteSex=must\nWriteBirth=must\nWriteEmail=must\nWriteHomeURL=must\n"
    "WriteHomeTitle=must\nWritePhone=must\nWriteAddress=must\nWriteText=must\n";

// Text must stay last, since a case in RequiredFields removes it with pop_back. Each value is long
// enough and well formed, so that a case fails only for the field it changes.
const Fields kComplete = {{"Name", "Ann"},
                          {"Sex", "Woman"},
                          {"Birth", "77 year"},
                          {"Email", "ann@example.com"},
                          {"HomeURL", "http://ann.example/"},
                          {"HomeTitle", "Home"},
                          {"Phone", "555"},
                          {"Address", "Main St"},
                          {"Text", "hello"}};

// The field is not sent at all, unlike With(name, ""), which sends it empty. A name that is not in
// kComplete leaves the set complete, and the post would then be accepted.
Fields Without(const std::string& name) {
    Fields f;
    for (const auto& p : kComplete)
        if (p.first != name) f.push_back(p);
    return f;
}

// Replaces the value in place and keeps the order of the fields. A name that is not in the set
// changes nothing and adds nothing.
Fields With(const std::string& name, const std::string& value) {
    Fields f = kComplete;
    for (auto& p : f)
        if (p.first == name) p.second = value;
    return f;
}

// A refused post: the error page with `message`, nothing written.
void ExpectRefused(const Install& in, const CgiResult& r, const std::string& message) {
    // The caller must have set up Guest1 and written 12 to lastnum.conf; the checks below depend
    // on both.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), std::optional<std::string>(message)) << r.body();
    EXPECT_FALSE(r.has_timing());
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("12\n"));
    // The exact list rules out more than a new article: count.conf, which the list page after a
    // good post writes, must be missing too.
    EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"db.conf", "lastnum.conf"}));
}

TEST(PostTest, RequiredFields) {
    struct Case {
        const char* label;
        Fields fields;
        const char* message;
    };
    // A field is tried both left out and filled with blanks, and both give the same message. A
    // HomeURL of 11 bytes counts as not given here, just as it is left out of a stored article.
    const std::vector<Case> cases = {
        {"no Name", Without("Name"), "'Name' field must be specified."},
        {"blank Name", With("Name", " \t "), "'Name' field must be specified."},
        {"no Sex", Without("Sex"), "'Sex' field must be specified."},
        {"empty Sex", With("Sex", ""), "'Sex' field must be specified."},
        {"no Birth", Without("Birth"), "'Birth' field must be specified."},
        {"blank Birth", With("Birth", "  "), "'Birth' field must be specified."},
        {"no Email", Without("Email"), "'E-mail' field must be specified."},
        {"blank Email", With("Email", "   "), "'E-mail' field must be specified."},
        {"no HomeURL", Without("HomeURL"), "'HomePage URL' field must be specified."},
        {"HomeURL preset only", With("HomeURL", "http://"),
         "'HomePage URL' field must be specified."},
        {"HomeURL of 11 bytes", With("HomeURL", "http://a.bc"),
         "'HomePage URL' field must be specified."},
        {"no HomeTitle", Without("HomeTitle"), "'HomePage Title' field must be specified."},
        {"blank HomeTitle", With("HomeTitle", "\t"), "'HomePage Title' field must be specified."},
        {"no Phone", Without("Phone"), "'Phone' field must be specified."},
        {"blank Phone", With("Phone", " "), "'Phone' field must be specified."},
        {"no Address", Without("Address"), "'Address' field must be specified."},
        {"blank Address", With("Address", "  "), "'Address' field must be specified."},
        {"no Text", Without("Text"), "'Text' field must be specified."},
        {"blank Text", With("Text", "  \r\n  \r\n"), "'Text' field must be specified."},
        // Fields are checked in table order.
        {"no Name and no Text", [] {
             // Two fields are missing, and the message names only the first in the order of the
             // checks. pop_back takes off Text, the last entry of kComplete.
             Fields f = Without("Name");
             f.pop_back();
             return f;
         }(),
         "'Name' field must be specified."},
        {"no Phone and no Sex", [] {
             // In the label Phone comes first, but Sex is checked earlier and so is the one
             // reported.
             Fields f;
             for (const auto& p : kComplete)
                 if (p.first != "Phone" && p.first != "Sex") f.push_back(p);
             return f;
         }(),
         "'Sex' field must be specified."},
        // The address checks come before the required fields.
        {"bad e-mail and no Name", [] {
             // Both faults are in one post: the e-mail has no dot after the @ and Name is missing.
             // The e-mail message shows which check runs first.
             Fields f = Without("Name");
             for (auto& p : f)
                 if (p.first == "Email") p.second = "ann@a";
             return f;
         }(),
         "E-mail address(ann@a) is incorrect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        in.configured_board("Guest1", kAllMust);
        // A number other than the default makes a change visible: a post let through by mistake
        // would leave 13 here and a 13.dat beside it.
        in.write("data/Guest1/lastnum.conf", "12\n");
        ExpectRefused(in, Sign(in, c.fields), c.message);
    }

    // The complete set passes on that board.
    Install in;
    // The counterpart to the table: the same board settings accept the full set, so the refusals
    // above come from the changed fields and not from the board.
    in.configured_board("Guest1", kAllMust);
    in.write("data/Guest1/lastnum.conf", "12\n");
    CgiResult ok = Sign(in, kComplete);
    EXPECT_EQ(ok.status, 0) << ok.body();
    EXPECT_TRUE(in.exists("data/Guest1/13.dat"));
}

TEST(PostTest, DefaultBoardRequiresNameAndText) {
    struct Case {
        Fields fields;
        // No value means that the post must be accepted.
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {{{"Text", "hi"}}, "'Name' field must be specified."},
        {{{"Name", "Ann"}}, "'Text' field must be specified."},
        {{{"Name", "Ann"}, {"Text", "    "}}, "'Text' field must be specified."},
        // "true" shows a field but does not require it.
        {{{"Name", "Ann"}, {"Text", "hi"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Install in;
        // Nothing is added to db.conf, so which fields are required comes from the configured
        // board alone.
        in.configured_board("Guest1");
        in.write("data/Guest1/lastnum.conf", "12\n");
        CgiResult r = Sign(in, c.fields);
        if (c.message) {
            ExpectRefused(in, r, *c.message);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(in.exists("data/Guest1/13.dat"));
        }
    }
}

TEST(PostTest, AddressChecksOfTheFormFields) {
    struct Case {
        const char* label;
        std::string conf;
        // Appended to a valid Name and Text, so that no required field is missing and only the
        // address checks can refuse the post.
        Fields extra;
        const char* message;
    };
    // The message repeats the value after trimming and with markup escaped, for example a single
    // quote as &#39;. "a.bc" is too short to be stored but is refused all the same, so the check
    // comes before the length rule. In the last case HomeURL is sent first and the e-mail is still
    // reported: the order of the form does not matter.
    const std::vector<Case> cases = {
        {"no dot", "", {{"Email", "ann@a"}}, "E-mail address(ann@a) is incorrect."},
        {"shown trimmed", "", {{"Email", "  ann@a  "}}, "E-mail address(ann@a) is incorrect."},
        {"dot right before @", "", {{"Email", "a.@example.com"}},
         "E-mail address(a.@example.com) is incorrect."},
        {"two dots before @", "", {{"Email", "a..b@example.com"}},
         "E-mail address(a..b@example.com) is incorrect."},
        {"+ after @", "", {{"Email", "ab@exa+mple.com"}}, "E-mail address(ab@exa+mple.com) is incorrect."},
        {"markup escaped", "", {{"Email", "<script>@x.y"}},
         "E-mail address(&lt;script&gt;@x.y) is incorrect."},
        {"quotes and ampersand escaped", "", {{"Email", "a'b\"&@x.y"}},
         "E-mail address(a&#39;b&quot;&amp;@x.y) is incorrect."},
        {"checked on a board that hides it", "WriteEmail=false\n", {{"Email", "@a.bc"}},
         "E-mail address(@a.bc) is incorrect."},
        {"no scheme", "", {{"HomeURL", "a.bc/x"}}, "HomePage URL(a.bc/x) is incorrect."},
        {"upper-case https", "", {{"HomeURL", "HTTPS://ann.example/"}},
         "HomePage URL(HTTPS://ann.example/) is incorrect."},
        {"upper-case scheme", "", {{"HomeURL", "HTTP://ANN.EXAMPLE"}},
         "HomePage URL(HTTP://ANN.EXAMPLE) is incorrect."},
        {"URL shown trimmed", "", {{"HomeURL", " www.example "}},
         "HomePage URL(www.example) is incorrect."},
        {"URL markup escaped", "", {{"HomeURL", "javascript:alert('<x>')&"}},
         "HomePage URL(javascript:alert(&#39;&lt;x&gt;&#39;)&amp;) is incorrect."},
        {"short URL still checked", "", {{"HomeURL", "a.bc"}}, "HomePage URL(a.bc) is incorrect."},
        {"e-mail before URL", "", {{"HomeURL", "a.bc/x"}, {"Email", "ann@a"}},
         "E-mail address(ann@a) is incorrect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        in.configured_board("Guest1", c.conf);
        in.write("data/Guest1/lastnum.conf", "12\n");
        Fields f = {{"Name", "Ann"}, {"Text", "hi"}};
        f.insert(f.end(), c.extra.begin(), c.extra.end());
        ExpectRefused(in, Sign(in, f), c.message);
    }
}

TEST(PostTest, AcceptedAddresses) {
    struct Case {
        Fields extra;
        // The lines expected between the name and the text; empty when neither address is stored.
        std::string stored;
    };
    // These mark the other side of the refused cases: a "+" is fine before the @, a dot may end
    // the address, and lower-case schemes without "//" such as mailto: and news: pass. Fields sent
    // empty are neither refused nor stored.
    const std::vector<Case> cases = {
        {{{"Email", "k@a.b.c.d.e"}}, "query-email=k@a.b.c.d.e\n"},
        {{{"Email", "user_1-x@example.com."}}, "query-email=user_1-x@example.com.\n"},
        {{{"HomeURL", "mailto:ann@example.com"}}, "query-homeurl=mailto:ann@example.com\n"},
        {{{"HomeURL", "telnet://bbs.example"}}, "query-homeurl=telnet://bbs.example\n"},
        {{{"HomeURL", "news:comp.lang.c"}}, "query-homeurl=news:comp.lang.c\n"},
        {{{"Email", "first.last@example.com"}}, "query-email=first.last@example.com\n"},
        {{{"Email", "jy+gb@mail.example.co.kr"}}, "query-email=jy+gb@mail.example.co.kr\n"},
        {{{"HomeURL", "https://minsu.example.net/"}}, "query-homeurl=https://minsu.example.net/\n"},
        {{{"Email", "first.last@example.com"}, {"HomeURL", "https://example.org/"}},
         "query-email=first.last@example.com\nquery-homeurl=https://example.org/\n"},
        {{{"Email", ""}, {"HomeURL", ""}}, ""},
    };
    for (const auto& c : cases) {
        Install in;
        in.configured_board("Guest1");
        Fields f = {{"Name", "Ann"}};
        f.insert(f.end(), c.extra.begin(), c.extra.end());
        f.push_back({"Text", "hi"});
        std::string stored = PostAndRead(in, f);
        std::string expected = std::string(kRemote) + "query-name=Ann\n" + c.stored + "query-text1=hi\n";
        EXPECT_EQ(stored, expected);
    }
}

// No lastnum.conf is written beforehand, so ExpectRefused, which looks for 12 in it, cannot be
// used.
TEST(PostTest, RefusedPostOnAnEmptyBoardWritesNothing) {
    Install in;
    in.configured_board("Guest1");
    CgiResult r = Sign(in, {{"Text", "hi"}});
    EXPECT_EQ(r.error(), std::optional<std::string>("'Name' field must be specified."));
    // Not even lastnum.conf may appear: a refused post must not use up a number.
    EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"db.conf"}));
    // The next good post is number 1.
    CgiResult ok = Sign(in, {{"Name", "Ann"}, {"Text", "hi"}});
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
}

}  // namespace
