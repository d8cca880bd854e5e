// A board whose files exist but cannot be read is damaged, never new or
// empty: numbering does not restart over its articles, nobody can set it up
// afresh, and a deletion that cannot happen is reported.  A link to itself
// in place of a file stands for a file that cannot be opened (tests may run
// as root, where permissions would not stop an open).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Install;

// Makes `rel` a symbolic link to itself: opening it fails with ELOOP.
void Unopenable(const Install& inst, const std::string& rel) {
    std::filesystem::path p = inst.path(rel);
    std::filesystem::create_symlink(p.filename(), p);
}

const std::string kFatal =
    "There is a fatal error in database(Guest1)<br>You should better call the administrator.";

const std::string kArticle =
    "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=10.0.0.1\n"
    "remote-host=\nquery-name=Ann\nquery-text1=kept\n\n";

std::string SaveBody(const std::string& password) {
    return cgitest::form({{"db", "Guest1"},
                          {"mode", "adminsave"},
                          {"password", password},
                          {"cPassword", "taken"},
                          {"cPassword2", "taken"},
                          {"cAdminName", "Mallory"},
                          {"cAdminEmail", "m@example.com"}});
}

TEST(DamagedBoard, UnreadableArticleCounterStopsEveryMode) {
    Install inst;
    inst.configured_board("Guest1");
    inst.write("data/Guest1/1.dat", kArticle);
    Unopenable(inst, "data/Guest1/lastnum.conf");
    const std::string post = cgitest::form({{"Name", "Bob"}, {"Text", "hello"}});
    for (const char* query : {"db=Guest1", "db=Guest1&mode=write", "db=Guest1&mode=writesave"}) {
        SCOPED_TRACE(query);
        CgiResult r = inst.post(query, post);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), kFatal);
    }
    // The post was refused: article 1 is untouched and no other was made.
    EXPECT_EQ(inst.read("data/Guest1/1.dat"), kArticle);
    EXPECT_EQ(inst.list("data/Guest1"), (std::vector<std::string>{"1.dat", "db.conf", "lastnum.conf"}));
}

TEST(DamagedBoard, UnreadableConfigurationIsNotAFirstContact) {
    Install inst;
    inst.board("Guest1");
    Unopenable(inst, "data/Guest1/db.conf");
    for (const char* mode : {"list", "admin", "adminsave"}) {
        SCOPED_TRACE(mode);
        CgiResult r = inst.post(std::string("db=Guest1&mode=") + mode, SaveBody(""));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), kFatal);
    }
    // Nobody took the board over by saving a password of their own.
    EXPECT_TRUE(std::filesystem::is_symlink(inst.path("data/Guest1/db.conf")));
}

TEST(DamagedBoard, UnreadableAccessCounterIsLeftAlone) {
    Install inst;
    inst.configured_board("Guest1");
    Unopenable(inst, "data/Guest1/count.conf");
    CgiResult r = inst.get("db=Guest1");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.page().find("<b>Access : 0</b>"), std::string::npos) << cgitest::show(r.page());
    EXPECT_TRUE(std::filesystem::is_symlink(inst.path("data/Guest1/count.conf")));
}

TEST(DamagedBoard, ArticleThatCannotBeRemovedIsReported) {
    Install inst;
    inst.configured_board("Guest1");
    inst.write("data/Guest1/lastnum.conf", "2\n");
    inst.write("data/Guest1/1.dat", kArticle);
    // A non-empty directory under an article's name cannot be unlinked.
    inst.write("data/Guest1/2.dat/x", "x");
    CgiResult r = inst.post("", cgitest::form({{"db", "Guest1"}, {"mode", "delete"}, {"Num", "2"},
                                               {"password", "secret"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), "Please, check your database(Guest1) permission.");
    EXPECT_TRUE(inst.exists("data/Guest1/2.dat/x"));
    // A number that is not there at all is still no error.
    r = inst.post("", cgitest::form({{"db", "Guest1"}, {"mode", "delete"}, {"Num", "7"},
                                     {"password", "secret"}}));
    EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
    EXPECT_TRUE(inst.exists("data/Guest1/1.dat"));
}

}  // namespace
