// The pager below the list: pages by number, each link's place worked out
// from the board's highest number, on a board that asks for it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::Install;

// The pager's links as "text->Num" ("1" for the board's first page, which
// has no Num), the current page marked with '*'; empty without a pager.
std::string Links(const std::string& page) {
    const std::size_t start = page.find("<nav class='pager'");
    if (start == std::string::npos) return "";
    const std::string nav = page.substr(start, page.find("</nav>", start) - start);
    static const std::regex link("<a href='InklyGuestbook\\.cgi\\?db=Guest1(?:&amp;Num=(\\d+))?'([^>]*)>([^<]*)</a>");
    std::string out;
    for (std::sregex_iterator it(nav.begin(), nav.end(), link), end; it != end; ++it) {
        const std::smatch& m = *it;
        out += m[3].str() + "->" + (m[1].matched ? m[1].str() : "top");
        if (m[2].str().find("aria-current='page'") != std::string::npos) out += "*";
        out += " ";
    }
    return out;
}

TEST(Pager, LinksEveryPageByItsNumber) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\nArticlesPerPage=15\nPager=yes\n");
    for (int n = 1; n <= 40; ++n)
        in.write("data/Guest1/" + std::to_string(n) + ".dat",
                 "time-year=2026\ntime-mon=1\ntime-day=1\ntime-hour=1\ntime-min=1\nremote-addr=a\nremote-host=\n"
                 "query-name=N" + std::to_string(n) + "\nquery-text1=t\n");
    in.write("data/Guest1/lastnum.conf", "40\n");
    struct Case {
        const char* query;
        const char* links;
        int first_shown;
    };
    // Pages start at 40, 25 and 10.
    const Case cases[] = {
        {"db=Guest1", "1->top* 2->25 3->10 Next->25 Last->10 ", 40},
        {"db=Guest1&Num=25", "First->top Previous->top 1->top 2->25* 3->10 Next->10 Last->10 ", 25},
        {"db=Guest1&Num=10", "First->top Previous->25 1->top 2->25 3->10* ", 10},
        // an entry's own link starts the page at it: the page it falls in is current
        {"db=Guest1&Num=33", "1->top* 2->25 3->10 Next->25 Last->10 ", 33},
        {"db=Guest1&Num=999", "1->top* 2->25 3->10 Next->25 Last->10 ", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto page = in.get(c.query);
        ASSERT_EQ(page.status, 0) << page.out;
        EXPECT_EQ(Links(page.body()), c.links) << page.body();
        const std::vector<int> shown = cgitest::listed_numbers(page.body());
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), c.first_shown);
        // Below the list, above the icons.
        EXPECT_GT(page.body().find("<nav class='pager'"), page.body().rfind("<!-- Physical number"));
    }
    // A few articles deleted: the places stay where they were.
    for (int n = 20; n <= 30; ++n) in.remove("data/Guest1/" + std::to_string(n) + ".dat");
    EXPECT_EQ(Links(in.get("db=Guest1&Num=25").body()),
              "First->top Previous->top 1->top 2->25* 3->10 Next->10 Last->10 ");
}

TEST(Pager, OnlyWhereTheBoardAsksAndTheBoardNeedsMoreThanOnePage) {
    struct Case {
        const char* conf;
        int articles;
        bool pager;
    };
    const Case cases[] = {
        {"", 40, false},                            // a board set up before the setting
        {"Pager=no\n", 40, false},
        {"Pager=yes\n", 15, false},                 // one page
        {"Pager=yes\nArticlesPerPage=0\n", 40, false},  // no limit: one page
        {"Pager=yes\n", 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + std::to_string(c.articles));
        Install in;
        in.configured_board("Guest1", std::string("MailToAdmin=false\n") + c.conf);
        for (int n = 1; n <= c.articles; ++n)
            in.write("data/Guest1/" + std::to_string(n) + ".dat",
                     "time-year=2026\ntime-mon=1\ntime-day=1\ntime-hour=1\ntime-min=1\nremote-addr=a\n"
                     "remote-host=\nquery-text1=t\n");
        in.write("data/Guest1/lastnum.conf", std::to_string(c.articles) + "\n");
        auto page = in.get("db=Guest1");
        EXPECT_EQ(page.body().find("<nav class='pager'") != std::string::npos, c.pager) << page.body();
    }
}

// A new board has the pager, and its row in the admin form.
TEST(Pager, NewBoardsHaveItAndTheAdminFormSetsIt) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\nPager=yes\n");
    auto form = in.post("db=Guest1&mode=admin", "password=secret");
    ASSERT_EQ(form.status, 0) << form.out;
    EXPECT_NE(form.body().find("name='cPager' value='yes' checked"), std::string::npos) << form.body();
}

}  // namespace
