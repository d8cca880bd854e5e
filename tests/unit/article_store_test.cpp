// Storing new articles under the board lock (ArticleStore), as a post stores
// its article and the operator's import a batch of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hcgi.h"
#include "jot.h"
#include "jot_held.h"
#include "jot_list.h"
#include "jot_write.h"

namespace {

namespace fs = std::filesystem;

// A temporary installation made the working directory, with board B.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/article-store-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        dir_ = name;
        old_ = fs::current_path();
        fs::current_path(dir_);
        fs::create_directories("data/B");
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::vector<std::string> files() {
        std::vector<std::string> names;
        // (without the lock file, which the lock makes)
        for (const auto& e : fs::recursive_directory_iterator("data/B"))
            if (e.path().filename() != ".lock") names.push_back(e.path().lexically_relative("data/B"));
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string dir_;
    fs::path old_;
};

TEST_F(StoreTest, ArticlesAreCountedOnlyOnCommitAndThenTogether) {
    write("data/B/lastnum.conf", "12345\n");  // a longer old text: the new one is cut after
    hLock lock = hLockPath("data/B");
    ASSERT_TRUE(lock.held());
    {
        ArticleStore store(lock, "B", 4);
        EXPECT_TRUE(store.add(5, ArticlePath("B", 5), "five\n"));
        EXPECT_TRUE(store.add(7, NewHeldPath("B", 7), "seven\n"));  // numbers may leave gaps; held/ is made
        EXPECT_EQ(read("data/B/lastnum.conf"), "12345\n");          // nothing counted yet
        ASSERT_TRUE(store.commit());
        EXPECT_EQ(store.last(), 7);
        EXPECT_EQ(read("data/B/lastnum.conf"), "7\n");
        // The next batch goes on above it.
        EXPECT_FALSE(store.add(7, ArticlePath("B", 7), "again\n"));
        EXPECT_TRUE(store.add(8, ArticlePath("B", 8), "eight\n"));
        ASSERT_TRUE(store.commit());
    }
    EXPECT_EQ(read("data/B/5.dat"), "five\n");
    EXPECT_EQ(read("data/B/held/7.dat"), "seven\n");
    EXPECT_EQ(read("data/B/8.dat"), "eight\n");
    EXPECT_EQ(read("data/B/lastnum.conf"), "8\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"5.dat", "8.dat", "held", "held/7.dat", "lastnum.conf"}));
}

TEST_F(StoreTest, RefusesWhatWouldReplaceACountedArticleOrGoWithoutTheLock) {
    write("data/B/lastnum.conf", "3\n");
    write("data/B/3.dat", "counted\n");
    struct Case {
        const char* what;
        int number;
        bool locked;
    };
    const Case cases[] = {
        {"the counted number", 3, true},
        {"below it", 1, true},
        {"zero", 0, true},
        {"above, without the lock", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hLock lock = c.locked ? hLockPath("data/B") : hLock();
        ArticleStore store(lock, "B", 3);
        EXPECT_FALSE(store.add(c.number, ArticlePath("B", c.number), "new\n"));
        EXPECT_TRUE(store.commit());  // nothing to count
        EXPECT_EQ(read("data/B/3.dat"), "counted\n");
        EXPECT_EQ(read("data/B/lastnum.conf"), "3\n");
        EXPECT_EQ(files(), (std::vector<std::string>{"3.dat", "lastnum.conf"}));
    }
}

TEST_F(StoreTest, WhatIsNotCountedGoesAgain) {
    write("data/B/lastnum.conf", "2\n");
    hLock lock = hLockPath("data/B");
    {
        // A store that ends without its commit (the import stopped).
        ArticleStore store(lock, "B", 2);
        ASSERT_TRUE(store.add(3, ArticlePath("B", 3), "three\n"));
        ASSERT_TRUE(store.add(4, ArticlePath("B", 4), "four\n"));
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"lastnum.conf"}));
    EXPECT_EQ(read("data/B/lastnum.conf"), "2\n");

    // A counter that cannot be written: the commit fails and takes the
    // articles back with it.
    fs::remove("data/B/lastnum.conf");
    fs::create_directory("data/B/lastnum.conf");
    ArticleStore store(lock, "B", 2);
    ASSERT_TRUE(store.add(3, ArticlePath("B", 3), "three\n"));
    EXPECT_FALSE(store.commit());
    EXPECT_FALSE(fs::exists("data/B/3.dat"));
}

}  // namespace

namespace {

// Walking a board's numbers: an ordinary board (gaps shorter than
// kWalkMisses) is walked number by number without listing its folder; a
// longer gap costs one listing, whatever its size, in either direction.
TEST_F(StoreTest, ArticleWalkListsTheFolderOnlyAfterALongRunOfMissingNumbers) {
    struct Case {
        const char* what;
        std::vector<int> articles;
        int first, last, step;
        std::vector<int> expected;
        bool listed;
    };
    const int top = 2147483647;
    const Case cases[] = {
        {"gaps shorter than the limit", {1, 2, 5, 900}, 1000, 1, -1, {900, 5, 2, 1}, false},
        {"the same upwards", {1, 2, 5, 900}, 1, 900, 1, {1, 2, 5, 900}, false},
        {"a gap of two billion downwards", {1, 7, top}, top, 1, -1, {top, 7, 1}, true},
        {"a gap of two billion upwards", {3, top}, 1, top, 1, {3, top}, true},
        {"only the walk's own range", {1, 5000, 9000}, 8000, 2, -1, {5000}, true},
        {"an empty board", {}, 5000, 1, -1, {}, true},
        {"nothing to walk", {1}, 0, 1, -1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("data/B");
        fs::create_directories("data/B");
        for (int n : c.articles) write(ArticlePath("B", n), "x=1\n");
        write("data/B/lastnum.conf", "9\n");  // (not an article)
        ArticleWalk walk("B", c.first, c.last, c.step);
        std::vector<int> found;
        long tried = 0;
        while (const std::optional<int> n = walk.next()) {
            ASSERT_LT(++tried, 3 * kWalkMisses) << "the walk does not end";
            if (fs::exists(ArticlePath("B", *n))) {
                found.push_back(*n);
                walk.found();
            } else {
                walk.missed();
            }
        }
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(walk.listed(), c.listed);
    }
}

}  // namespace
