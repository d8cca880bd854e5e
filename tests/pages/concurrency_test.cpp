// Simultaneous requests against one board.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// ---------------------------------------------------------------------------
// The board's lock and the counter's, each held by another process.

const char kPermission[] = "Please, check your database(Guest1) permission.";

// The access count a list page shows, or -1.
int AccessOf(const CgiResult& r) {
    const std::string mark = "<b>Access : ";
    const std::size_t p = r.page().find(mark);
    return p == std::string::npos ? -1 : std::stoi(r.page().substr(p + mark.size()));
}

// Runs `requests` simultaneous requests with `fn` and waits for them at most
// a minute; true when they all came back.
bool AllComeBack(int requests, const std::function<void(int)>& fn, const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        cgitest::RunTogether(requests, fn);
        done = true;
    });
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool came_back = done;
    unblock();  // (so that the requests end either way)
    runner.join();
    return came_back;
}

TEST(LockTest, ListViewsDoNotWaitForTheBoardsLockAndChangesWaitAtMostTheLockWait) {
    constexpr int kViews = 12;
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    cgitest::HeldLock board(in.path("data/Guest1/.lock"), cgitest::HeldLock::kBoard);
    ASSERT_TRUE(board.held());
    std::vector<CgiResult> views(kViews);
    std::vector<int> counts;
    const bool came_back =
        AllComeBack(kViews, [&](int i) { views[i] = in.get("db=Guest1"); }, [&] { board.release(); });
    EXPECT_TRUE(came_back) << "list views waited for the board's lock";
    for (const CgiResult& r : views) {
        EXPECT_EQ(r.status, 0) << r.body();
        counts.push_back(AccessOf(r));
    }
    std::sort(counts.begin(), counts.end());
    std::vector<int> all(kViews);
    for (int i = 0; i < kViews; ++i) all[i] = i + 1;
    EXPECT_EQ(counts, all);  // every view counted once, under the lock held elsewhere
    EXPECT_EQ(in.read("data/Guest1/count.conf"), std::optional<std::string>(std::to_string(kViews) + "\n"));

    // A change waits INKLY_LOCK_WAIT seconds for the lock, then gets its page.
    const std::string post = cgitest::form({{"Name", "Ann"}, {"Text", "hello"}});
    cgitest::HeldLock again(in.path("data/Guest1/.lock"), cgitest::HeldLock::kBoard);
    ASSERT_TRUE(again.held());
    CgiResult refused;
    EXPECT_TRUE(AllComeBack(
        1, [&](int) { refused = in.post("db=Guest1&mode=writesave", post, {{"INKLY_LOCK_WAIT", "1"}}); },
        [&] { again.release(); }))
        << "a post waited past the lock wait";
    EXPECT_EQ(refused.status, 1) << refused.body();
    EXPECT_EQ(refused.error(), std::optional<std::string>(kPermission));
    EXPECT_FALSE(in.exists("data/Guest1/1.dat"));
    EXPECT_FALSE(in.exists("data/Guest1/lastnum.conf"));
    // Free again, the same post is stored.
    CgiResult stored = in.post("db=Guest1&mode=writesave", post);
    EXPECT_EQ(stored.status, 0) << stored.body();
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
}

TEST(LockTest, PostsDoNotWaitForTheCountersLockAndViewsShowTheCountAsItStands) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    ASSERT_EQ(in.get("db=Guest1").status, 0);
    cgitest::HeldLock counter(in.path("data/Guest1/.lock"), cgitest::HeldLock::kCounter);
    ASSERT_TRUE(counter.held());
    const cgitest::Env wait = {{"INKLY_LOCK_WAIT", "1"}};
    CgiResult post, view;
    EXPECT_TRUE(AllComeBack(
        1,
        [&](int) {
            post = in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", "hello"}}), wait);
            view = in.get("db=Guest1", wait);
        },
        [&] { counter.release(); }));
    // The post is stored; its list page and the view show the count unadvanced.
    EXPECT_EQ(post.status, 0) << post.body();
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
    for (const CgiResult* r : {&post, &view}) {
        EXPECT_EQ(AccessOf(*r), 1) << r->body();
        EXPECT_NE(r->err.find("count.conf not advanced"), std::string::npos) << r->err;
    }
    EXPECT_EQ(in.read("data/Guest1/count.conf"), std::optional<std::string>("1\n"));
    EXPECT_EQ(AccessOf(in.get("db=Guest1")), 2);
}

TEST(LockTest, TheLockFileIsARegularFileOfTheBoardThatStays) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    EXPECT_FALSE(in.exists("data/Guest1/.lock"));
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", "one"}})).status, 0);
    struct stat first {};
    ASSERT_EQ(::lstat(in.path("data/Guest1/.lock").c_str(), &first), 0);
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_mode & 07777, 0644u);
    EXPECT_EQ(first.st_size, 0);
    ASSERT_EQ(in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Bob"}, {"Text", "two"}})).status, 0);
    struct stat second {};
    ASSERT_EQ(::lstat(in.path("data/Guest1/.lock").c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);  // never replaced
    // A link in its place is not followed: the change is refused.
    in.remove("data/Guest1/.lock");
    ASSERT_EQ(::symlink("../elsewhere", in.path("data/Guest1/.lock").c_str()), 0);
    CgiResult r = in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Cy"}, {"Text", "three"}}));
    EXPECT_EQ(r.error(), std::optional<std::string>(kPermission));
    EXPECT_FALSE(in.exists("data/elsewhere"));
    EXPECT_EQ(in.read("data/Guest1/lastnum.conf"), std::optional<std::string>("2\n"));
}

}  // namespace
