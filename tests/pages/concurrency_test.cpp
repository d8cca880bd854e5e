// Simultaneous requests against one board.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Install;

// The value of `key` in an article file, or none.
std::optional<std::string> Value(const std::string& file, const std::string& key) {
    // The added newline lets the mark match a key on the file's first line too, and ties every
    // match to the start of a line: asking for "name" does not find "query-name=".
    const std::string text = "\n" + file;
    const std::string mark = "\n" + key + "=";
    std::size_t p = text.find(mark);
    if (p == std::string::npos) return std::nullopt;
    p += mark.size();
    // On a last line without a newline, find gives npos; the length is then huge and substr cuts
    // it to the end of the text.
    return text.substr(p, text.find('\n', p) - p);
}

TEST(ConcurrencyTest, SimultaneousPostsEachGetTheirOwnNumber) {
    constexpr int kPosts = 50;
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    // Sized before the requests start, so each call writes only its own element and the vector
    // never grows while they run.
    std::vector<CgiResult> results(kPosts);
    cgitest::RunTogether(kPosts, [&](int i) {
        const std::string id = std::to_string(i);
        results[i] = in.post("db=Guest1&mode=writesave", "Name=visitor" + id + "&Text=comment+of+visitor+" + id,
                             {{"REMOTE_ADDR", "10.0.0." + id}, {"REMOTE_HOST", "host" + id + ".example"}});
    });
    for (int i = 0; i < kPosts; ++i) {
        EXPECT_EQ(results[i].status, 0) << i << ": " << results[i].body();
        EXPECT_TRUE(results[i].has_timing()) << i;
    }

    std::vector<std::string> expected_files;
    for (int n = 1; n <= kPosts; ++n) expected_files.push_back(std::to_string(n) + ".dat");
    expected_files.push_back("count.conf");
    expected_files.push_back("db.conf");
    expected_files.push_back("lastnum.conf");
    // The comparison below depends on order, and names sort as text: "10.dat" comes before
    // "2.dat".
    std::sort(expected_files.begin(), expected_files.end());
    std::vector<std::string> files = in.list("data/Guest1");
    // Temporary files must be gone as well.
    EXPECT_EQ(files, expected_files);

    // Which visitor gets which number is left open. Each file's name field gives the id, and the
    // address, host and text must carry that same id, so an article mixed from two requests fails.
    std::set<std::string> visitors;
    for (int n = 1; n <= kPosts; ++n) {
        SCOPED_TRACE(n);
        auto file = in.read("data/Guest1/" + std::to_string(n) + ".dat");
        ASSERT_TRUE(file.has_value());
        auto name = Value(*file, "query-name");
        ASSERT_TRUE(name.has_value()) << *file;
        ASSERT_EQ(name->rfind("visitor", 0), 0u) << *file;
        // 7 is the length of "visitor": "visitor12" gives "12".
        const std::string id = name->substr(7);
        EXPECT_EQ(Value(*file, "remote-addr"), std::optional<std::string>("10.0.0." + id));
        EXPECT_EQ(Value(*file, "remote-host"), std::optional<std::string>("host" + id + ".example"));
        EXPECT_EQ(Value(*file, "query-text1"), std::optional<std::string>("comment of visitor " + id));
        EXPECT_EQ(file->substr(file->size() - 1), "\n");
        visitors.insert(id);
    }
    // Fifty files with fifty different ids mean that no post was lost and none was stored twice.
    EXPECT_EQ(visitors.size(), static_cast<std::size_t>(kPosts));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>(std::to_string(kPosts) + "\n"));
    // Each post also counts as one access, so the count ends at the number of posts.
    EXPECT_EQ(in.read("data/Guest1/count.conf"), std::optional<std::string>(std::to_string(kPosts) + "\n"));
}

TEST(ConcurrencyTest, SimultaneousListPagesCountEveryAccess) {
    constexpr int kPages = 100;
    Install in;
    in.configured_board("Guest1");
    std::vector<CgiResult> results(kPages);
    cgitest::RunTogether(kPages, [&](int i) { results[i] = in.get("db=Guest1&mode=list"); });

    std::vector<int> seen;
    const std::string mark = "<b>Access : ";
    for (int i = 0; i < kPages; ++i) {
        EXPECT_EQ(results[i].status, 0) << i;
        EXPECT_TRUE(results[i].has_timing()) << i;
        std::size_t p = results[i].page().find(mark);
        ASSERT_NE(p, std::string::npos) << results[i].body();
        // stoi stops at the first character that is not a digit, so the rest of the page does no
        // harm.
        seen.push_back(std::stoi(results[i].page().substr(p + mark.size())));
    }
    std::sort(seen.begin(), seen.end());
    // Sorted, the counts must be exactly 1 to 100. Two pages that both read 56 and showed 57 would
    // leave a duplicate here and a total below 100.
    std::vector<int> all(kPages);
    for (int i = 0; i < kPages; ++i) all[i] = i + 1;
    EXPECT_EQ(seen, all);  // every page saw its own count
    EXPECT_EQ(in.read("data/Guest1/count.conf"), std::optional<std::string>(std::to_string(kPages) + "\n"));
    EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"count.conf", "db.conf"}));
}

TEST(ConcurrencyTest, ListPagesDuringSavesSeeAWholeConfiguration) {
    constexpr int kSaves = 20, kPages = 60;
    Install in;
    in.configured_board("Guest1", "TableWidth=700\nAdminName=Boss\nAdminEmail=boss@example.com\n");
    std::vector<CgiResult> pages(kPages);
    std::vector<CgiResult> saves(kSaves);
    // Calls 0 to 19 save and calls 20 to 79 fetch the list, so i - kSaves runs from 0 to 59.
    cgitest::RunTogether(kSaves + kPages, [&](int i) {
        if (i < kSaves) {
            // Even saves set 800 and odd ones 700, which is also the starting width, so a page has
            // only two valid widths whenever it runs.
            const std::string width = i % 2 ? "700" : "800";
            saves[i] = in.post("db=Guest1&mode=adminsave",
                               "password=secret&cMessage=Title&cTableWidth=" + width +
                                   "&cAdminName=Boss&cAdminEmail=boss%40example.com&cWriteName=must"
                                   "&cWriteText=must");
        } else {
            pages[i - kSaves] = in.get("db=Guest1");
        }
    });
    for (const auto& r : saves) EXPECT_EQ(r.status, 0) << r.body();
    for (const auto& r : pages) {
        EXPECT_EQ(r.status, 0) << r.body();
        const std::string page = r.page();
        // The table is 6 wider than TableWidth: 700 gives 706 and 800 gives 806. Either passes,
        // since the order of saves and pages is not fixed.
        bool whole = page.find("<table border=0 width=706 cellspacing=0>") != std::string::npos ||
                     page.find("<table border=0 width=806 cellspacing=0>") != std::string::npos;
        EXPECT_TRUE(whole) << page.substr(0, 400);
    }
    // Only the access count and the configuration remain; a leftover temporary file from a save
    // would show up here.
    EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"count.conf", "db.conf"}));
}

}  // namespace
