// The toolkit's clock, environment snapshot, URL encoder and cookies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hcgi.h"

namespace {

// Runs `fn` and returns what it wrote to standard output.
template <typename Fn>
std::string Captured(Fn fn) {
    hFlush();  // the page so far, and stdout
    testing::internal::CaptureStdout();
    fn();
    hFlush();  // the page so far, and stdout
    return testing::internal::GetCapturedStdout();
}

// Cookie cases start from an empty cookie list and a known HTTP_COOKIE.
class CookieTest : public testing::Test {
protected:
    // The decoded cookies outlive a test, and hcParse does not decode again until hcFree has run.
    // SetUp clears just the list; each test sets or unsets HTTP_COOKIE itself before it touches
    // the cookies.
    void SetUp() override { hcFree(); }
    void TearDown() override {
        hcFree();
        unsetenv("HTTP_COOKIE");
    }
};

TEST(URLEncodeTest, EveryByteButTheBlankIsPercentEncodedInLowercaseHex) {
    struct Case {
        std::string in, out;
    };
    // A "+" in the input becomes %2b, so a "+" in the result stands for a blank. The three high
    // bytes check that a byte gives two digits even where char is signed: 0xA1 is %a1, not a
    // sign-extended %ffffffa1.
    const std::vector<Case> cases = {
        {"ab c", "%61%62+%63"},
        {"", ""},
        {" ", "+"},
        {"A9z", "%41%39%7a"},
        {"a=b&c", "%61%3d%62%26%63"},
        {"%+", "%25%2b"},
        {std::string("\xA1\xDB\xFF", 3), "%a1%db%ff"},
        {"\r\n\t", "%0d%0a%09"},
    };
    for (const auto& c : cases) {
        auto got = hURLencode(std::string_view(c.in));
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.out) << "input: " << c.in;
    }
}

TEST(URLEncodeTest, NoneGivesNone) { EXPECT_FALSE(hURLencode(std::nullopt).has_value()); }

TEST(SetCookieTest, HeaderLinesWithoutExpiry) {
    struct Case {
        const char* label;
        std::string name, value;
        std::optional<std::string> domain, path;
        int secure;
        std::string line;
    };
    // Name and value are percent-encoded ("id" is 0x69 0x64, hence %69%64), while domain and path
    // are written as they are, "/" included. A part that is none is left out of the line, and an
    // empty value still keeps the "=".
    const std::vector<Case> cases = {
        {"path only", "id", "7", std::nullopt, "/", 0, "Set-Cookie: %69%64=%37; path=/\n"},
        {"nothing else", "k", "v", std::nullopt, std::nullopt, 0, "Set-Cookie: %6b=%76\n"},
        {"domain and path, secure", "k", "a b", "example.org", "/gb", 1,
         "Set-Cookie: %6b=%61+%62; domain=example.org; path=/gb; secure\n"},
        {"secure flag any non-zero", "k", "v", std::nullopt, std::nullopt, 5,
         "Set-Cookie: %6b=%76; secure\n"},
        {"empty value", "k", "", std::nullopt, std::nullopt, 0, "Set-Cookie: %6b=\n"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> domain, path;
        if (c.domain) domain = *c.domain;
        if (c.path) path = *c.path;
        std::string out =
            Captured([&] { hSetCookie(c.name, c.value, std::nullopt, domain, path, c.secure); });
        EXPECT_EQ(out, c.line) << c.label;
    }
}

TEST(SetCookieTest, ExpiryIsTheGivenNumberOfDaysAheadThenTheOtherParts) {
    struct Case {
        const char* days;
        long seconds;
        const char* after;  // what follows the date
        int secure;
    };
    // The text is converted to whole days of 86400 seconds, so " 2days" gives 2 * 86400 = 172800.
    // A negative count yields a date in the past, which makes a browser drop the cookie.
    const std::vector<Case> cases = {
        {"1", 86400, "; secure\n", 1},
        {"10", 864000, "\n", 0},
        {" 2days", 172800, "\n", 0},  // leading-integer conversion
        {"abc", 0, "\n", 0},          // no digits: now
        {"-1", -86400, "\n", 0},
    };
    for (const auto& c : cases) {
        std::time_t before = std::time(nullptr);
        std::string out = Captured(
            [&] { hSetCookie("k", "v", std::string_view(c.days), std::nullopt, std::nullopt, c.secure); });
        std::time_t after = std::time(nullptr);
        bool matched = false;
        // The clock may tick between `before` and the call, so each second up to `after` is tried.
        // With before = 100, after = 101 and one day, the dates for 86500 and 86501 both pass.
        for (std::time_t t = before; t <= after && !matched; ++t)
            matched = out == "Set-Cookie: %6b=%76; expires=" + hFormatGMT(t + c.seconds) + c.after;
        EXPECT_TRUE(matched) << "days " << c.days << ": " << out;
    }
}

TEST(GMTTimeTest, FixedDatesInTheCookieDateForm) {
    struct Case {
        std::time_t when;
        const char* text;
    };
    // The day is padded with a blank to two places, so each text has 29 bytes. The first two
    // moments lie 864000 seconds, ten days, apart: " 9" against "19". The others cover the epoch,
    // a leap day in a year divisible by 400 and the last second of a year.
    const std::vector<Case> cases = {
        {926233503, "Sun,  9-May-1999 07:05:03 GMT"},  // two blanks after the comma
        {927097503, "Wed, 19-May-1999 07:05:03 GMT"},
        {0, "Thu,  1-Jan-1970 00:00:00 GMT"},
        {951782400, "Tue, 29-Feb-2000 00:00:00 GMT"},
        {1704067199, "Sun, 31-Dec-2023 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        std::string text = hFormatGMT(c.when);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), 29u);
    }
}

TEST(GMTTimeTest, WritesTheMomentNowPlusTheOffset) {
    for (long offset : {0L, 864000L, -3600L}) {
        // The old content shows that the buffer is replaced and not appended to. The function
        // returns the moment it wrote, so the text can be compared without trying several seconds.
        std::string buffer = "stale";
        std::time_t before = std::time(nullptr);
        std::time_t when = hGetGMTTime(buffer, offset);
        std::time_t after = std::time(nullptr);
        EXPECT_GE(when, before + offset);
        EXPECT_LE(when, after + offset);
        EXPECT_EQ(buffer, hFormatGMT(when)) << "offset " << offset;
    }
}

TEST(ClockTest, LocalTimeWithFullYearAndMonthFromOne) {
    std::time_t before = std::time(nullptr);
    std::tm got = *hGetTime();
    std::time_t after = std::time(nullptr);
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm lt{};
        localtime_r(&t, &lt);
        // The result departs from the usual std::tm conventions: June 2024 comes back as year 2024
        // and month 6, where localtime_r gives 124 and 5. Handing it to mktime or strftime would
        // shift the date.
        matched = got.tm_year == lt.tm_year + 1900 && got.tm_mon == lt.tm_mon + 1 &&
                  got.tm_mday == lt.tm_mday && got.tm_hour == lt.tm_hour &&
                  got.tm_min == lt.tm_min && got.tm_sec == lt.tm_sec;
    }
    EXPECT_TRUE(matched) << got.tm_year << "-" << got.tm_mon << "-" << got.tm_mday;
    EXPECT_GE(got.tm_year, 2000);
    EXPECT_GE(got.tm_mon, 1);
    EXPECT_LE(got.tm_mon, 12);
}

TEST(SnapshotTest, TextsAreTheEnvironmentAndNoneWhenUnset) {
    // Variables may be inherited from the shell that runs the tests, so the two that must be none
    // are removed, and the others are set with the overwrite flag.
    unsetenv("REMOTE_HOST");
    unsetenv("AUTH_TYPE");
    setenv("REMOTE_ADDR", "10.1.2.3", 1);
    setenv("SERVER_NAME", "host1", 1);
    setenv("SERVER_PORT", "8080", 1);
    setenv("REMOTE_USER", "", 1);  // set but empty: the empty text, not none
    setenv("QUERY_STRING", "db=Guest1&mode=list", 1);

    ServerSnapshot s;
    std::time_t before = std::time(nullptr);
    hCgienv(s);
    std::time_t after = std::time(nullptr);

    EXPECT_FALSE(s.REMOTE_HOST.has_value());
    EXPECT_FALSE(s.AUTH_TYPE.has_value());
    ASSERT_TRUE(s.REMOTE_ADDR.has_value());
    EXPECT_EQ(*s.REMOTE_ADDR, "10.1.2.3");
    ASSERT_TRUE(s.SERVER_NAME.has_value());
    EXPECT_EQ(*s.SERVER_NAME, "host1");
    ASSERT_TRUE(s.SERVER_PORT.has_value());
    EXPECT_EQ(*s.SERVER_PORT, "8080");
    ASSERT_TRUE(s.REMOTE_USER.has_value());
    EXPECT_EQ(*s.REMOTE_USER, "");
    ASSERT_TRUE(s.QUERY_STRING.has_value());
    EXPECT_EQ(*s.QUERY_STRING, "db=Guest1&mode=list");

    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::tm lt{};
        localtime_r(&t, &lt);
        matched = s.year == lt.tm_year + 1900 && s.mon == lt.tm_mon + 1 && s.day == lt.tm_mday &&
                  s.hour == lt.tm_hour && s.min == lt.tm_min && s.sec == lt.tm_sec;
    }
    EXPECT_TRUE(matched) << s.year << "-" << s.mon << "-" << s.day << " " << s.hour << ":"
                         << s.min << ":" << s.sec;

    unsetenv("REMOTE_ADDR");
    unsetenv("SERVER_NAME");
    unsetenv("SERVER_PORT");
    unsetenv("REMOTE_USER");
    unsetenv("QUERY_STRING");
}

TEST_F(CookieTest, ParsesNamesAndValues) {
    struct Case {
        const char* header;
        int count;
        std::vector<std::pair<std::string, std::optional<std::string>>> lookups;
    };
    // Pairs are split at ";" and then at the first "=", so "k=v=w" gives k the value "v=w". A "+"
    // becomes a blank in names as well as in values. A name without "=" counts as a cookie with an
    // empty value. Of two cookies with the same name both are counted, and the lookup finds the
    // first.
    const std::vector<Case> cases = {
        {"a=1; b=x%20y", 2, {{"a", "1"}, {"b", "x y"}, {"c", std::nullopt}}},
        // The blank after ";" goes with the name; values keep their blanks.
        {"a= 1 ; b=2", 2, {{"a", " 1 "}, {"b", "2"}, {" b", std::nullopt}}},
        {"a=1; a=2", 2, {{"a", "1"}}},
        {"x+y=p+q", 1, {{"x y", "p q"}}},
        {"flag; k=v=w", 2, {{"flag", ""}, {"k", "v=w"}}},
        {"", 0, {{"a", std::nullopt}}},
    };
    for (const auto& c : cases) {
        // Without this the second case would get -1 from hcParse and look up the first case's
        // cookies.
        hcFree();
        setenv("HTTP_COOKIE", c.header, 1);
        EXPECT_EQ(hcParse(), c.count) << c.header;
        for (const auto& [name, value] : c.lookups) {
            auto got = hcValue(name);
            EXPECT_EQ(got, value) << c.header << " / " << name;
        }
    }
}

TEST_F(CookieTest, SecondParseDoesNothing) {
    setenv("HTTP_COOKIE", "a=1", 1);
    EXPECT_EQ(hcParse(), 1);
    setenv("HTTP_COOKIE", "a=2; b=3", 1);
    EXPECT_EQ(hcParse(), -1);
    EXPECT_EQ(hcValue("a"), std::optional<std::string>("1"));
    EXPECT_FALSE(hcValue("b").has_value());
    hcFree();
    EXPECT_EQ(hcValue("b"), std::optional<std::string>("3"));  // a lookup decodes again
}

TEST_F(CookieTest, UnsetHeaderGivesNoCookies) {
    unsetenv("HTTP_COOKIE");
    EXPECT_EQ(hcParse(), 0);
    EXPECT_FALSE(hcValue("a").has_value());
    EXPECT_FALSE(hcValue("").has_value());
}

TEST_F(CookieTest, PrintListsEveryCookie) {
    setenv("HTTP_COOKIE", "a=1; b=x%20y", 1);
    // hcPrint has to decode the header itself, since the test calls neither hcParse nor hcValue.
    std::string out = Captured([] { hcPrint(); });
    const std::string lines = "'a' = '1'<br>\n'b' = 'x y'<br>\n";
    // Just the end of the output is compared. Shorter output has to stop the test here, because
    // the unsigned subtraction below would wrap around and substr would throw.
    ASSERT_GE(out.size(), lines.size());
    EXPECT_EQ(out.substr(out.size() - lines.size()), lines);
}

}  // namespace
