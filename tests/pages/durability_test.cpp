// Writers and their locks, the access counter in place, and pages whose
// failures come before their first byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Install;

const std::string kArticle =
    "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=10.0.0.1\n"
    "remote-host=\nquery-name=Ann\nquery-text1=kept\n\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ino_t Inode(const Install& inst, const std::string& rel) {
    struct stat st {};
    return ::stat(inst.path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
}

// A configured board with two articles, lastnum 2 and count 10.
void TwoArticleBoard(Install& inst) {
    inst.configured_board("Guest1", "MailToAdmin=false\nAdminName=A\nAdminEmail=a@example.com\n");
    inst.write("data/Guest1/1.dat", kArticle);
    inst.write("data/Guest1/2.dat", kArticle);
    inst.write("data/Guest1/lastnum.conf", "2\n");
    inst.write("data/Guest1/count.conf", "10\n");
}

std::vector<std::string> BoardFiles(const Install& inst) { return inst.list("data/Guest1"); }

// ---------------------------------------------------------------------------
// No write without its lock: on a file system whose locks fail, or where the
// board's lock file cannot be opened, every writer writes nothing and says so.

struct LockCase {
    const char* name;
    const char* query;
    std::string body;
    const char* error;             // the page where the board's lock alone fails
    const char* error_every_lock;  // where every lock fails (the password gate's too)
    bool with_token = false;       // the body's password: a token of the admin form, drawn before
};

TEST(LockFailure, EveryWriterWritesNothingAndShowsItsErrorPage) {
    auto save = [](const std::string& password) {
        return cgitest::form({{"db", "Guest1"}, {"mode", "adminsave"}, {"password", password}, {"cPassword", ""},
                              {"cPassword2", ""}, {"cMessage", "changed"}, {"cAdminName", "B"},
                              {"cAdminEmail", "b@example.com"}});
    };
    static const char kCannotSave[] =
        "Permission denyed, when modifying database configuration.<br>Please, check your database permission.";
    static const char kPermission[] = "Please, check your database(Guest1) permission.";
    const LockCase cases[] = {
        {"post", "db=Guest1&mode=writesave", cgitest::form({{"Name", "Bob"}, {"Text", "hello"}}), kPermission,
         kPermission},
        // (no password is checked when the gate's lock fails, and a right
        // one is refused when the board's lock fails for its count)
        {"save", "", save("secret"), kPermission, kPermission},
        {"save from the admin form", "", "", kCannotSave, kPermission, true},
        {"delete", "", cgitest::form({{"db", "Guest1"}, {"mode", "delete"}, {"Num", "2"}, {"password", "secret"}}),
         kPermission, kPermission},
    };
    enum class Failing { kEveryLockCall, kBoardLockFile };
    for (Failing failing : {Failing::kEveryLockCall, Failing::kBoardLockFile}) {
        for (const LockCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (failing == Failing::kEveryLockCall ? ", every lock call fails"
                                                                                  : ", the lock file cannot be opened"));
            Install inst;
            TwoArticleBoard(inst);
            const std::optional<std::string> conf = inst.read("data/Guest1/db.conf");
            std::string body = c.body;
            if (c.with_token) {
                body = save(cgitest::AdminToken(inst.post("db=Guest1&mode=admin", "password=secret").body()));
                ASSERT_NE(body, save("")) << "no token";
            }
            if (failing == Failing::kEveryLockCall) inst.lock_errno = ENOLCK;
            // (a folder in its place: it cannot be opened for writing)
            else {
                std::filesystem::remove(inst.path("data/Guest1/.lock"));
                ASSERT_EQ(::mkdir(inst.path("data/Guest1/.lock").c_str(), 0755), 0);
            }
            CgiResult r = inst.post(c.query, body);
            EXPECT_EQ(r.status, 1) << cgitest::show(r.body());
            EXPECT_EQ(r.error(), failing == Failing::kEveryLockCall ? c.error_every_lock : c.error);
            EXPECT_EQ(BoardFiles(inst),
                      (std::vector<std::string>{"1.dat", "2.dat", "count.conf", "db.conf", "lastnum.conf"}));
            EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), std::optional<std::string>("2\n"));
            EXPECT_EQ(inst.read("data/Guest1/db.conf"), conf);
            EXPECT_EQ(inst.read("data/Guest1/2.dat"), kArticle);
        }
    }
}

TEST(LockFailure, ListPageShowsTheCountNotAdvanced) {
    Install inst;
    TwoArticleBoard(inst);
    inst.lock_errno = ENOLCK;
    CgiResult r = inst.get("db=Guest1");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has_timing());
    EXPECT_TRUE(Has(r.page(), "<b>Access : 10</b>")) << cgitest::show(r.page());
    EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>("10\n"));
    EXPECT_TRUE(Has(r.err, "count.conf not advanced")) << r.err;
    EXPECT_EQ(cgitest::listed_numbers(r.page()), (std::vector<int>{2, 1}));
}

TEST(LockFailure, SimultaneousPostsAreRefusedNeverAcknowledgedAndLost) {
    constexpr int kPosts = 24;
    Install inst;
    TwoArticleBoard(inst);
    inst.lock_errno = ENOLCK;
    std::vector<CgiResult> results(kPosts);
    cgitest::RunTogether(kPosts, [&](int i) {
        std::string name = "visitor";
        name += std::to_string(i);
        results[i] = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", name}, {"Text", "hello"}}));
    });
    for (int i = 0; i < kPosts; ++i) {
        EXPECT_EQ(results[i].status, 1) << i;
        EXPECT_EQ(results[i].error(), "Please, check your database(Guest1) permission.") << i;
    }
    EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), std::optional<std::string>("2\n"));
    EXPECT_EQ(BoardFiles(inst),
              (std::vector<std::string>{"1.dat", "2.dat", "count.conf", "db.conf", "lastnum.conf"}));
}

// ---------------------------------------------------------------------------
// The access counter, read as a leading integer and rewritten in place.

TEST(AccessCounter, ReadAsLeadingIntegerAndRewrittenInPlace) {
    struct Case {
        const char* stored;
        const char* shown;
        const char* after;
    };
    const Case cases[] = {
        {"-5\n", "-4", "-4\n"},            // a negative count is read as written
        {"-10\n", "-9", "-9\n"},           // shorter: the rest is cut off
        {"41 visitors\n", "42", "42\n"},   // a leading number with text after it
        {"  99", "100", "100\n"},          // longer
        {"garbage\n", "1", "1\n"},         // no number: started afresh
        {"", "1", "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Install inst;
        TwoArticleBoard(inst);
        inst.write("data/Guest1/count.conf", c.stored);
        const ino_t before = Inode(inst, "data/Guest1/count.conf");
        CgiResult r = inst.get("db=Guest1");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(Has(r.page(), std::string("<b>Access : ") + c.shown + "</b>")) << cgitest::show(r.page());
        EXPECT_EQ(inst.read("data/Guest1/count.conf"), std::optional<std::string>(c.after));
        EXPECT_EQ(Inode(inst, "data/Guest1/count.conf"), before) << "replaced instead of rewritten";
        EXPECT_EQ(BoardFiles(inst),
                  (std::vector<std::string>{"1.dat", "2.dat", "count.conf", "db.conf", "lastnum.conf"}));
    }
}

TEST(AccessCounter, ANegativeArticleCounterIsStillADamagedBoard) {
    Install inst;
    TwoArticleBoard(inst);
    inst.write("data/Guest1/lastnum.conf", "-5\n");
    CgiResult r = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Bob"}, {"Text", "hi"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(), "There is a fatal error in database(Guest1)<br>You should better call the administrator.");
    EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), std::optional<std::string>("-5\n"));
}

// ---------------------------------------------------------------------------
// Posting: the article under its own name, the counter in place, nothing else
// left in the board.

TEST(PostFiles, ArticleAndCounterWithoutTemporaryFiles) {
    Install inst;
    TwoArticleBoard(inst);
    // A file left above the last number by a run that ended early is no
    // article yet: the post takes its number and writes it whole.
    inst.write("data/Guest1/3.dat", "time-year=20");
    const ino_t counter = Inode(inst, "data/Guest1/lastnum.conf");
    CgiResult r = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Bob"}, {"Text", "hi"}}));
    EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
    EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), std::optional<std::string>("3\n"));
    EXPECT_EQ(Inode(inst, "data/Guest1/lastnum.conf"), counter);
    auto article = inst.read("data/Guest1/3.dat");
    ASSERT_TRUE(article.has_value());
    EXPECT_TRUE(Has(*article, "\nquery-name=Bob\nquery-text1=hi\n")) << *article;
    EXPECT_EQ(article->rfind("time-year=", 0), 0u);
    EXPECT_EQ(BoardFiles(inst),
              (std::vector<std::string>{"1.dat", "2.dat", "3.dat", "count.conf", "db.conf", "lastnum.conf"}));
    // The first post of a new board makes the counter.
    inst.remove("data/Guest1/lastnum.conf");
    inst.remove("data/Guest1/1.dat");
    r = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Cy"}, {"Text", "first"}}));
    EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
    EXPECT_EQ(inst.read("data/Guest1/lastnum.conf"), std::optional<std::string>("1\n"));
    EXPECT_TRUE(Has(inst.read("data/Guest1/1.dat").value_or(""), "query-name=Cy\n"));
}

TEST(PostFiles, APostRemovesTheNamesReplacementsEndedEarlyLeft) {
    // (a save, a guard save or a rate update ended between naming its new
    // file and the rename)
    for (const char* left : {"db.conf.new", "guard.conf.new", "guard.rate.new"}) {
        SCOPED_TRACE(left);
        Install inst;
        TwoArticleBoard(inst);
        inst.write(std::string("data/Guest1/") + left, "Password=left by a run that ended early\n");
        CgiResult r = inst.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Bob"}, {"Text", "hi"}}));
        EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
        EXPECT_EQ(BoardFiles(inst),
                  (std::vector<std::string>{"1.dat", "2.dat", "3.dat", "count.conf", "db.conf", "lastnum.conf"}));
    }
}

TEST(SaveFiles, AStaleReplacementNameIsRemovedByTheNextSave) {
    Install inst;
    TwoArticleBoard(inst);
    inst.write("data/Guest1/db.conf.new", "Password=left by a run that ended early\n");
    CgiResult r = inst.post("", cgitest::form({{"db", "Guest1"}, {"mode", "adminsave"}, {"password", "secret"},
                                              {"cPassword", ""}, {"cPassword2", ""}, {"cMessage", "new"},
                                              {"cAdminName", "B"}, {"cAdminEmail", "b@example.com"}}));
    EXPECT_EQ(r.status, 0) << cgitest::show(r.body());
    EXPECT_TRUE(Has(inst.read("data/Guest1/db.conf").value_or(""), "\nMessage=new\n"));
    EXPECT_EQ(BoardFiles(inst),
              (std::vector<std::string>{"1.dat", "2.dat", "count.conf", "db.conf", "lastnum.conf"}));
}

// ---------------------------------------------------------------------------
// Everything that can fail happens before the page starts.

TEST(WholePages, AnAdminSecretThatCannotBeMadeGivesAWholeErrorPage) {
    // Every page that carries a token made with the secret: the admin form,
    // the guard and held-articles pages, and the signing form of a board
    // whose guard signs its forms.
    const struct {
        const char* query;
        const char* body;  // none: a GET
    } pages[] = {
        {"db=Guest1&mode=admin", "password=secret"},
        {"db=Guest1&mode=guard", "password=secret"},
        {"db=Guest1&mode=held", "password=secret"},
        {"db=Guest1&mode=write", nullptr},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.query);
        Install inst;
        TwoArticleBoard(inst);
        inst.write("data/Guest1/guard.conf", "FormToken=on\n");
        // (a directory in its place: no run can read or make it, root included)
        std::filesystem::create_directory(inst.path("data/.admin-secret"));
        CgiResult r = page.body ? inst.post(page.query, page.body) : inst.get(page.query);
        EXPECT_EQ(r.status, 1);
        ASSERT_TRUE(r.error().has_value()) << cgitest::show(r.body());
        EXPECT_TRUE(Has(*r.error(), "The administration key cannot be made.")) << *r.error();
        // Nothing of the page before the error page.
        EXPECT_EQ(r.body().find("head]"), std::string::npos) << cgitest::show(r.body());
        EXPECT_EQ(r.body().find("<form"), std::string::npos) << cgitest::show(r.body());
        EXPECT_EQ(r.body().rfind("<html>\n", 0), 0u) << cgitest::show(r.body());
    }
}

}  // namespace
