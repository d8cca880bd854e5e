// The guard's settings as the guard page and the operator's command use them,
// the file new boards get, and the list of held articles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hcgi.h"
#include "jot.h"
#include "jot_guard.h"
#include "jot_held.h"

namespace {

namespace fs = std::filesystem;

struct SettingCase {
    const char* name;
    const char* value;
    const char* stored;  // what the setting reads back as; null: refused
};

TEST(GuardSettings, TakesTheValuesEachSettingCanHold) {
    // The on/off settings take exactly those two lowercase words. Seconds must be digits alone, so
    // "-1" and "3s" are refused, and so is 1234567890123, which exceeds a 32-bit int. RateLimit
    // needs two numbers of at least 1 around a single "/", or "off". For MaxLinks "0" and "off"
    // are different values, and each reads back as written.
    const SettingCase cases[] = {
        {"FormToken", "on", "on"},      {"FormToken", "off", "off"},     {"FormToken", "ON", nullptr},
        {"FormToken", "true", nullptr}, {"FormToken", "", nullptr},      {"MinSeconds", "0", "0"},
        {"MinSeconds", "15", "15"},     {"MinSeconds", "-1", nullptr},   {"MinSeconds", "3s", nullptr},
        {"MaxAge", "86400", "86400"},   {"MaxAge", "1234567890123", nullptr},
        {"RateLimit", "3/600", "3/600"}, {"RateLimit", "off", "off"},    {"RateLimit", "0/600", nullptr},
        {"RateLimit", "3/0", nullptr},  {"RateLimit", "3", nullptr},     {"RateLimit", "3/", nullptr},
        {"RateLimit", "/600", nullptr}, {"RateLimit", "3/600/1", nullptr}, {"MaxLinks", "0", "0"},
        {"MaxLinks", "2", "2"},         {"MaxLinks", "off", "off"},      {"MaxLinks", "-1", nullptr},
        {"Moderate", "on", "on"},       {"NoFollow", "off", "off"},      {"Unknown", "on", nullptr},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        GuardConfig guard = RecommendedGuard();
        const std::string before = GuardConfigText(guard);
        const bool taken = SetGuardSetting(guard, c.name, c.value);
        EXPECT_EQ(taken, c.stored != nullptr);
        if (c.stored) EXPECT_EQ(GetGuardSetting(guard, c.name), c.stored);
        else EXPECT_EQ(GuardConfigText(guard), before) << "a refused value changes nothing";
    }
}

TEST(GuardSettings, TextNamesEverySettingOnce) {
    const std::string text = GuardConfigText(RecommendedGuard());
    std::string expected;
    for (const std::string& name : GuardSettingNames())
        expected += name + "=" + GetGuardSetting(RecommendedGuard(), name) + "\n";
    // This comparison ties the text to the order of GuardSettingNames and to the getter; the next
    // one pins names, order and recommended values as literals. A new setting therefore needs a
    // change in the literal too.
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text,
              "FormToken=on\nMinSeconds=3\nMaxAge=86400\nHoneypot=on\nRateLimit=3/600\nMaxLinks=2\nDuplicates=on\n"
              "Blocklist=on\nModerate=off\nNoFollow=on\n");
}

// A scratch installation as the working directory (board paths are relative).
class ScratchInstall : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the XXXXXX, so it needs a writable string, and dir_
        // is taken from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "inkly-guard-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "data" / "Guest1");
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the scratch directory before deleting it, so that later tests do not run in a
        // directory that is gone. The error_code overload reports a failed deletion without
        // throwing.
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void Write(const fs::path& path, const std::string& text) {
        // A bare name such as "InklyGuestbook.cgi" has no parent to create. The stream below is a
        // temporary, so the file is closed when the statement ends and can be read at once.
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& path) {
        // A missing file reads as "", the same as an empty one; a test that needs the difference
        // has to use fs::exists.
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path dir_, old_;
};

TEST_F(ScratchInstall, NewBoardWritesTheRecommendedSettings) {
    Write("InklyGuestbook.cgi", "");
    const std::string command =
        std::string("INKLY=") + INKLY_TOOL_PATH + " sh " + INKLY_SOURCE_DIR + "/tools/new-board . Fresh > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Read("data/Fresh/guard.conf"), GuardConfigText(RecommendedGuard()));
    std::optional<GuardConfig> read = ReadGuardConfig("Fresh");
    ASSERT_TRUE(read);
    EXPECT_EQ(GuardConfigText(*read), GuardConfigText(RecommendedGuard()));
    // A board that has its settings keeps them.
    Write("data/Fresh/guard.conf", "Moderate=on\n");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Read("data/Fresh/guard.conf"), "Moderate=on\n");
}

TEST_F(ScratchInstall, ReadsAndWritesGuardConf) {
    EXPECT_FALSE(ReadGuardConfig("Guest1")) << "no file: no guard";
    Write("data/Guest1/guard.conf", "");
    std::optional<GuardConfig> empty = ReadGuardConfig("Guest1");
    ASSERT_TRUE(empty) << "an empty file is a guard with every rule off";
    EXPECT_EQ(GuardConfigText(*empty), GuardConfigText(GuardConfig{}));
    // Unnamed rules are off, a value a setting cannot take leaves it as it was.
    Write("data/Guest1/guard.conf", "Honeypot=on\nMaxLinks=many\nMinSeconds= 7 \nExtra=1\n");
    std::optional<GuardConfig> some = ReadGuardConfig("Guest1");
    ASSERT_TRUE(some);
    // Reading starts from a default GuardConfig, not from the recommended one. "many" is refused
    // and MaxLinks keeps its default, " 7 " loses its blanks and becomes 7, and Extra is passed
    // over without failing the read.
    GuardConfig expected;
    expected.Honeypot = true;
    expected.MinSeconds = 7;
    EXPECT_EQ(GuardConfigText(*some), GuardConfigText(expected));

    GuardConfig changed = RecommendedGuard();
    changed.Moderate = true;
    ASSERT_EQ(WriteGuardConfig("Guest1", changed), 1);
    EXPECT_EQ(Read("data/Guest1/guard.conf"), GuardConfigText(changed));
    // The second dot in ".conf." asks for something after the extension, so guard.conf itself is
    // not reported. Comparing with an empty list makes a failure print the leftover names.
    EXPECT_EQ(std::vector<std::string>{}, [] {
        std::vector<std::string> temps;
        for (const auto& e : fs::directory_iterator("data/Guest1"))
            if (e.path().filename().string().find(".conf.") != std::string::npos) temps.push_back(e.path());
        return temps;
    }()) << "no temporary file left";
    EXPECT_EQ(WriteGuardConfig("Missing", changed), 0);
}

TEST_F(ScratchInstall, ListsApprovesAndRejectsHeldArticles) {
    EXPECT_TRUE(ListHeld("Guest1").empty());
    for (const char* name : {"3.dat", "12.dat", "7.dat", "7.dat.Ab12Cd", "07.dat", "x.dat", "0.dat", "9.txt",
                             "99999999999.dat", "13.dat"})
        Write(fs::path("data/Guest1/held") / name, "held\n");
    EXPECT_TRUE(ListHeld("Guest1").empty()) << "no number given out yet: every file is a leftover";
    Write("data/Guest1/lastnum.conf", "12\n");
    EXPECT_EQ(ListHeld("Guest1"), (std::vector<int>{12, 7, 3})) << "13 is above the counter: no post's";
    EXPECT_EQ(ApproveHeld("Guest1", 13), 0);
    EXPECT_EQ(Read("data/Guest1/held/13.dat"), "held\n");
    EXPECT_FALSE(fs::exists("data/Guest1/13.dat"));
    EXPECT_EQ(HeldPath("Guest1", 7), "data/Guest1/held/7.dat");

    EXPECT_EQ(ApproveHeld("Guest1", 7), 1);
    EXPECT_EQ(Read("data/Guest1/7.dat"), "held\n");
    EXPECT_FALSE(fs::exists("data/Guest1/held/7.dat"));
    EXPECT_EQ(ApproveHeld("Guest1", 7), 0) << "approved already";
    EXPECT_EQ(RejectHeld("Guest1", 3), 1);
    EXPECT_EQ(RejectHeld("Guest1", 3), 0);
    EXPECT_EQ(ListHeld("Guest1"), (std::vector<int>{12}));
    Write("data/Guest1/12.dat", "by hand\n");
    EXPECT_EQ(ApproveHeld("Guest1", 12), -1) << "never over a listed article";
    EXPECT_EQ(Read("data/Guest1/12.dat"), "by hand\n");
    EXPECT_EQ(ApproveHeld("Guest1", 0), 0);
}

// The filter's links with the nofollow variant: every link it makes carries
// the rel, nothing else changes.
TEST(GuardNoFollowFilter, LinksCarryTheRel) {
    const struct {
        int mode;
        const char* in;
        const char* out;
    } cases[] = {
        {1, "http://a.bc", "http://a.bc"},
        {2, "see http://a.bc/x, ok", "see <a href='http://a.bc/x' target='' rel='nofollow ugc'>http://a.bc/x</a>, ok"},
        {3, "a@b.cc", "<a href='mailto:a@b.cc' target='_top' rel='nofollow ugc'>a@b.cc</a>"},
        {6, "<b>https://x.y</b>", "<a href='https://x.y' target='_top' rel='nofollow ugc'>https://x.y</a>"},
        {0, "<a href='http://x'>x</a>", "<a href='http://x'>x</a>"},
    };
    for (const auto& c : cases) {
        hFlush();  // the page so far, and stdout
        testing::internal::CaptureStdout();
        hPuts(c.mode, c.in, true);
        hFlush();  // the page so far, and stdout
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << "mode " << c.mode << ": " << c.in;
    }
}

}  // namespace
