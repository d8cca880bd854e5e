// Deleting articles with the board password.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Install;

// Builds the stored form of one article, one key=value pair a line. The name goes into both
// query-name and the text, so articles made with different names differ in content as well as in
// number.
std::string Article(const std::string& name) {
    return "time-year=2024\ntime-mon=5\ntime-day=6\ntime-hour=7\ntime-min=8\n"
           "remote-addr=10.0.0.1\nremote-host=h.example\nquery-name=" + name +
           "\nquery-text1=hello " + name + "\n";
}

// A configured board holding articles 1..count.
void Fill(Install& in, int count) {
    // The board has to be configured before any article counts: without a password a request ends
    // at the first-contact page, as UnconfiguredBoardShowsTheFirstContactPage shows.
    in.configured_board("Guest1");
    for (int n = 1; n <= count; ++n)
        in.write("data/Guest1/" + std::to_string(n) + ".dat", Article("writer" + std::to_string(n)));
    // The counter must match the highest number written, because the next post takes the number
    // after it: after Fill(in, 3) a new article becomes 4.dat.
    in.write("data/Guest1/lastnum.conf", std::to_string(count) + "\n");
}

// Sends the board and mode in the query string and leaves Num and password to the caller's body.
// PromptThenDeletion puts all four in the body instead, so both ways of splitting the fields are
// exercised.
CgiResult Delete(const Install& in, const std::string& body) {
    return in.post("db=Guest1&mode=delete", body);
}

TEST(DeleteTest, PromptThenDeletion) {
    Install in;
    Fill(in, 5);
    // The list page's delete icon.
    CgiResult list = in.get("db=Guest1");
    EXPECT_NE(list.page().find("<a href='InklyGuestbook.cgi?db=Guest1&mode=delete&Num=3'>"),
              std::string::npos);

    // Without a password the request only asks for one. It ends with status 0 but, unlike a
    // completed run, carries no timing comment.
    CgiResult prompt = in.get("db=Guest1&mode=delete&Num=3");
    EXPECT_EQ(prompt.status, 0);
    EXPECT_FALSE(prompt.has_timing());
    const std::string body = prompt.body();
    EXPECT_NE(body.find("<B>Access Mode</B></font></td><td align=center><font size=4 face='arial'>delete</font>"),
              std::string::npos) << body;
    EXPECT_NE(body.find("<B>Handling Number</B></font></td><td align=center><font size=4 face='arial'>3</font>"),
              std::string::npos) << body;
    EXPECT_NE(body.find("  <input type='hidden' name='db' value='Guest1'>\n"
                        "  <input type='hidden' name='mode' value='delete'>\n"
                        "  <input type='hidden' name='Num' value='3'>\n"),
              std::string::npos) << body;
    // Asking must not delete; the file may go only after the password has been posted.
    EXPECT_TRUE(in.exists("data/Guest1/3.dat"));

    // The prompt posts its hidden fields with the password.
    CgiResult done = in.post("", "db=Guest1&mode=delete&Num=3&password=secret");
    EXPECT_EQ(done.status, 0) << done.body();
    EXPECT_TRUE(done.has_timing());
    EXPECT_FALSE(in.exists("data/Guest1/3.dat"));
    // count.conf is here although Fill does not write it: showing the list page creates it. The
    // refused deletions below never reach a list, so their expected listing lacks it.
    EXPECT_EQ(in.list("data/Guest1"),
              (std::vector<std::string>{"1.dat", "2.dat", "4.dat", "5.dat", "count.conf", "db.conf",
                                        "lastnum.conf"}));
    // The counter keeps the highest number ever given out, not the number of articles left, so it
    // stays at 5 with four files remaining.
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("5\n"));
}

TEST(DeleteTest, AfterDeletionTheListStartsAtTheNewest) {
    Install in;
    Fill(in, 5);
    CgiResult r = Delete(in, "Num=2&password=secret");
    EXPECT_EQ(r.status, 0);
    std::string page = r.page();
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the page begins with the list head.
    EXPECT_EQ(page.rfind("[listhead]\n", 0), 0u) << page;
    EXPECT_EQ(cgitest::listed_numbers(page), (std::vector<int>{5, 4, 3, 1}));
    EXPECT_EQ(page.find("icon/up.gif"), std::string::npos);
}

// Each case gets its own board, so a deletion that wrongly went through cannot affect the cases
// after it. The unchanged directory listing matters as much as the message.
TEST(DeleteTest, RefusedDeletionsRemoveNothing) {
    struct Case {
        const char* label;
        std::string body;
        const char* message;
    };
    // The last case fixes the order of the checks: with both faults present the password message
    // wins. The text abc is treated like number 0, and the stored hash is no substitute for the
    // password it was made from.
    const std::vector<Case> cases = {
        {"wrong password", "Num=3&password=wrong", "The password is incorrect."},
        {"empty password", "Num=3&password=", "The password is incorrect."},
        {"stored hash as password", "Num=3&password=" + cgitest::urlencode(cgitest::SecretHash()),
         "The password is incorrect."},
        {"no number", "password=secret", "Handling number didn't specify."},
        {"number 0", "Num=0&password=secret", "Handling number didn't specify."},
        {"number not numeric", "Num=abc&password=secret", "Handling number didn't specify."},
        {"wrong password and no number", "password=wrong", "The password is incorrect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        Fill(in, 3);
        CgiResult r = Delete(in, c.body);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), std::optional<std::string>(c.message)) << r.body();
        EXPECT_EQ(in.list("data/Guest1"),
                  (std::vector<std::string>{"1.dat", "2.dat", "3.dat", "db.conf", "lastnum.conf"}));
    }
}

// All four requests run against the same board. The first removes article 5, the second finds it
// gone, 42 lies beyond the counter and -1 below the range; each still answers with the list 4 to
// 1. Only 0 or a missing or non-numeric number is refused, as the cases above show.
TEST(DeleteTest, DeletingTwiceAndMissingNumbersSucceed) {
    Install in;
    Fill(in, 5);
    for (const char* num : {"5", "5", "42", "-1"}) {
        SCOPED_TRACE(num);
        CgiResult r = Delete(in, std::string("password=secret&Num=") + num);
        EXPECT_EQ(r.status, 0);
        // The expression after << is evaluated only when the check fails, and then there is a
        // message to dereference.
        EXPECT_FALSE(r.error().has_value()) << *r.error();
        EXPECT_TRUE(r.has_timing());
        EXPECT_EQ(cgitest::listed_numbers(r.page()), (std::vector<int>{4, 3, 2, 1}));
    }
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("5\n"));
}

// Deletes the two newest of three articles, leaving only 1.dat but the counter at 3. The next post
// therefore becomes 4, not 2, and moves the counter to 4. Taking the number from the files present
// would reuse 2.
TEST(DeleteTest, NumbersAreNeverReused) {
    Install in;
    Fill(in, 3);
    ASSERT_EQ(Delete(in, "Num=3&password=secret").status, 0);
    ASSERT_EQ(Delete(in, "Num=2&password=secret").status, 0);
    CgiResult r = in.post("db=Guest1&mode=writesave", "Name=Late&Text=after");
    EXPECT_EQ(r.status, 0) << r.body();
    EXPECT_TRUE(in.exists("data/Guest1/4.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/3.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/2.dat"));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("4\n"));
    EXPECT_EQ(cgitest::listed_numbers(r.page()), (std::vector<int>{4, 1}));
}

// The article exists and the request is complete, yet a board without a password accepts none, so
// the welcome comes before any password comparison.
TEST(DeleteTest, UnconfiguredBoardShowsTheFirstContactPage) {
    Install in;
    in.board("Guest1");
    in.write("data/Guest1/1.dat", Article("a"));
    CgiResult r = Delete(in, "Num=1&password=secret");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(),
              std::optional<std::string>(
                  "Welcome to the InklyWorld.<br>This is your first contact, so you must set some "
                  "configurations.<br>Click <a href='InklyGuestbook.cgi?db=Guest1&mode=admin'>Admin</a>."));
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
}

}  // namespace
