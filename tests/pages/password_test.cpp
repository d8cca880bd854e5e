// Board passwords: the hash settings, the upgrade of DES boards, the
// guessing limits and their log lines.
#include <gtest/gtest.h>

#include <crypt.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::AdminToken;
using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Fields;
using cgitest::Install;
using cgitest::With;

const Env kYescrypt = {{"INKLY_PASSWORD_HASH", "yescrypt"}};
const std::string kLong = "CorrectHorseBatteryStaple";
const std::string kIncorrect = "The password is incorrect.";

Env From(const std::string& address, Env env = kYescrypt) { return With(std::move(env), "REMOTE_ADDR", address); }

// An admin save that sets up or changes the board's password.
CgiResult SavePassword(const Install& in, const std::string& gate_password, const std::string& new_password,
                       const Env& env, const std::string& db = "Guest1") {
    Fields f = {{"db", db},
                {"mode", "adminsave"},
                {"cPassword", new_password},
                {"cPassword2", new_password},
                {"cMessage", "Hello"},
                {"cAdminName", "Boss"},
                {"cAdminEmail", "boss@example.com"}};
    if (!gate_password.empty()) f.push_back({"password", gate_password});
    return in.post("", cgitest::form(f), env);
}

CgiResult Admin(const Install& in, const std::string& password, const Env& env = kYescrypt) {
    return in.post("db=Guest1&mode=admin", cgitest::form({{"password", password}}), env);
}

bool Opens(const CgiResult& r) { return r.status == 0 && r.body().find("Admin Configuration") != std::string::npos; }

// The Password line of a db.conf.
std::string StoredHash(const Install& in, const std::string& db = "Guest1") {
    std::string conf = in.read("data/" + db + "/db.conf").value_or("");
    std::size_t p = conf.find("Password=");
    if (p == std::string::npos) return "";
    p += 9;
    return conf.substr(p, conf.find('\n', p) - p);
}

// ---------------------------------------------------------------------------
// The hash.

TEST(PasswordHashTest, BoardSetUpWithYescryptNeedsEveryCharacter) {
    Install in;
    in.board("Guest1");
    in.board("Other1");
    ASSERT_EQ(SavePassword(in, "", kLong, kYescrypt).status, 0);
    ASSERT_EQ(SavePassword(in, "", kLong, kYescrypt, "Other1").status, 0);
    const std::string hash = StoredHash(in);
    EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    // A salt of its own: the same password gives another hash elsewhere.
    EXPECT_NE(StoredHash(in, "Other1"), hash);

    EXPECT_TRUE(Opens(Admin(in, kLong)));
    for (const std::string wrong : {"CorrectHxyz", "CorrectH", "CorrectHorseBatteryStaplf", "CorrectHorseBatteryStapl"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(Admin(in, wrong, From("198.51.100.1")).error(), std::optional<std::string>(kIncorrect));
    }
    // The stored hash itself opens nothing.
    EXPECT_EQ(Admin(in, hash, From("198.51.100.2")).error(), std::optional<std::string>(kIncorrect));
    EXPECT_TRUE(Opens(Admin(in, kLong)));
}

TEST(PasswordHashTest, TheSettingChoosesTheHashOfNewPasswords) {
    struct Case {
        const char* label;
        std::string value;  // of INKLY_PASSWORD_HASH
        bool des;
    };
    const std::vector<Case> cases = {
        {"unset", cgitest::kUnset, false}, {"empty", "", false},   {"yescrypt", "yescrypt", false},
        {"des", "des", true},              {"unknown", "md5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        in.board("Guest1");
        const Env env = {{"INKLY_PASSWORD_HASH", c.value}};
        ASSERT_EQ(SavePassword(in, "", "pw1", env).status, 0);
        if (c.des) EXPECT_EQ(StoredHash(in), cgitest::hash("pw1"));
        else EXPECT_EQ(StoredHash(in).rfind("$y$", 0), 0u) << StoredHash(in);
        EXPECT_TRUE(Opens(Admin(in, "pw1", env)));
    }
}

TEST(PasswordHashTest, EachStoredHashIsCheckedByItsOwnMethod) {
    // A yescrypt board under the des setting, and a DES board made with
    // another salt: both open with their passwords, neither is rewritten.
    Install in;
    in.board("Guest1");
    ASSERT_EQ(SavePassword(in, "", kLong, kYescrypt).status, 0);
    const std::string yes = StoredHash(in);
    const Env des = {{"INKLY_PASSWORD_HASH", "des"}};
    EXPECT_TRUE(Opens(Admin(in, kLong, des)));
    EXPECT_EQ(Admin(in, "CorrectH", des).error(), std::optional<std::string>(kIncorrect));
    EXPECT_EQ(StoredHash(in), yes);

    Install other;
    other.board("Guest1", "Password=" + std::string(crypt("secret", "ab")) + "\n");
    EXPECT_TRUE(Opens(Admin(other, "secret", des)));
}

TEST(PasswordHashTest, PasswordFieldsTakeWhatTheHashReads) {
    // With yescrypt the prompt and the admin form take 128 characters and
    // are otherwise the pages the des setting draws byte for byte.
    Install in;
    in.configured_board("Guest1");
    in.board("New1");
    auto with_128 = [](std::string page) {
        for (std::size_t p = page.find("maxlength=8>"); p != std::string::npos; p = page.find("maxlength=8>", p))
            page.replace(p, 12, "maxlength=128>");
        return page;
    };
    const Env des = {{"INKLY_PASSWORD_HASH", "des"}};
    for (const std::string query : {"db=Guest1&mode=admin", "db=Guest1&mode=delete&Num=2", "db=New1&mode=admin"}) {
        SCOPED_TRACE(query);
        const std::string old_page = in.get(query, des).body();
        const std::string new_page = in.get(query, kYescrypt).body();
        EXPECT_NE(old_page.find("maxlength=8>"), std::string::npos);
        EXPECT_EQ(new_page.find("maxlength=8>"), std::string::npos);
        EXPECT_EQ(new_page, with_128(old_page));
    }
}

// ---------------------------------------------------------------------------
// The upgrade of DES boards.

TEST(PasswordUpgradeTest, ARightPasswordUpgradesADesBoard) {
    struct Case {
        const char* label;
        std::string query;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"admin form", "db=Guest1&mode=admin", "password=secret"},
        {"deletion", "db=Guest1&mode=delete", "Num=1&password=secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        const std::string rest = "Message=Kept as it was\n  TableWidth = 500 \nWriteText=must\n";
        in.configured_board("Guest1", rest);
        in.write("data/Guest1/1.dat", "time-year=2024\n");
        CgiResult r = in.post(c.query, c.body, kYescrypt);
        ASSERT_EQ(r.status, 0) << r.body();
        const std::string hash = StoredHash(in);
        EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
        // Only the Password line changed.
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>("Password=" + hash + "\n" + rest));
        EXPECT_TRUE(Opens(Admin(in, "secret")));
        EXPECT_EQ(StoredHash(in), hash);  // upgraded once
        // DES let any ending after eight characters pass; the new hash does not.
        EXPECT_EQ(Admin(in, "secretXYZ", From("198.51.100.3")).error(), std::optional<std::string>(kIncorrect));
    }
}

TEST(PasswordUpgradeTest, TheFormOfTheUpgradingRequestSaves) {
    Install in;
    in.configured_board("Guest1");
    CgiResult form = Admin(in, "secret");
    ASSERT_TRUE(Opens(form));
    const std::string hash = StoredHash(in);
    ASSERT_EQ(hash.rfind("$y$", 0), 0u);
    // The token is made for the new hash, and the save keeps that hash.
    CgiResult saved = SavePassword(in, AdminToken(form.body()), "", kYescrypt);
    EXPECT_EQ(saved.status, 0) << saved.body();
    EXPECT_EQ(StoredHash(in), hash);
}

TEST(PasswordUpgradeTest, FormsOpenedBeforeTheUpgradeAskAgain) {
    Install in;
    in.configured_board("Guest1");
    const std::string before = AdminToken(Admin(in, "secret", {{"INKLY_PASSWORD_HASH", "des"}}).body());
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(StoredHash(in), cgitest::SecretHash());
    ASSERT_TRUE(Opens(Admin(in, "secret")));  // upgrades
    EXPECT_EQ(SavePassword(in, before, "", kYescrypt).error(), std::optional<std::string>(kIncorrect));
}

TEST(PasswordUpgradeTest, NoUpgradeWithoutARightPasswordOrUnderDes) {
    const std::vector<std::pair<const char*, std::pair<std::string, Env>>> cases = {
        {"wrong password", {"wrong", kYescrypt}},
        {"right password, des setting", {"secret", {{"INKLY_PASSWORD_HASH", "des"}}}},
    };
    for (const auto& [label, c] : cases) {
        SCOPED_TRACE(label);
        Install in;
        in.configured_board("Guest1", "Message=x\n");
        const std::string before = *in.read("data/Guest1/db.conf");
        Admin(in, c.first, c.second);
        EXPECT_EQ(in.read("data/Guest1/db.conf"), std::optional<std::string>(before));
    }
}

// ---------------------------------------------------------------------------
// Guessing limits.

const std::string kLocked = "Too many wrong passwords. Try again in 15 minutes.";

TEST(PasswordGateTest, TheSixthWrongPasswordIsRefusedUnchecked) {
    Install in;
    in.configured_board("Guest1");
    const Env first = From("192.0.2.1");
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(Admin(in, "wrong" + std::to_string(i), first).error(), std::optional<std::string>(kIncorrect)) << i;
    for (const std::string pw : {"wrong6", "secret"}) {
        SCOPED_TRACE(pw);
        CgiResult r = Admin(in, pw, first);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error(), std::optional<std::string>(kLocked));
    }
    // Deletion and the save are behind the same gate.
    in.write("data/Guest1/1.dat", "time-year=2024\n");
    EXPECT_EQ(in.post("db=Guest1&mode=delete", "Num=1&password=secret", first).error(),
              std::optional<std::string>(kLocked));
    EXPECT_TRUE(in.exists("data/Guest1/1.dat"));
    EXPECT_EQ(StoredHash(in), cgitest::SecretHash());  // never checked, so never upgraded

    // Another address, and another board from the same address, are not held.
    EXPECT_TRUE(Opens(Admin(in, "secret", From("192.0.2.2"))));
    in.configured_board("Other1");
    CgiResult other = in.post("db=Other1&mode=admin", "password=secret", first);
    EXPECT_TRUE(Opens(other)) << other.body();
    // The prompt itself asks for nothing and stays available.
    EXPECT_EQ(in.get("db=Guest1&mode=admin", first).status, 0);
}

TEST(PasswordGateTest, AddressesOfOneIpv6NetworkShareTheirCount) {
    // Ten addresses of one /64 are one host: five wrong passwords in all,
    // then the network is locked out; the next /64 and IPv4 addresses are
    // counted on their own.
    Install in;
    in.configured_board("Guest1");
    auto address = [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); };
    int checked = 0;
    for (int i = 0; i < 10; ++i) {
        const std::optional<std::string> e = Admin(in, "wrong", From(address(i))).error();
        if (e == kIncorrect) ++checked;
        else EXPECT_EQ(e, std::optional<std::string>(kLocked)) << address(i);
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(Admin(in, "secret", From("2001:db8:1:2:abcd::1")).error(), std::optional<std::string>(kLocked));
    EXPECT_TRUE(Opens(Admin(in, "secret", From("2001:db8:1:3::1"))));
    for (int i = 0; i < 5; ++i) Admin(in, "wrong", From("192.0.2.1"));
    EXPECT_TRUE(Opens(Admin(in, "secret", From("192.0.2.2"))));
}

TEST(PasswordGateTest, TheWindowsEndLetsTheAddressInAgain) {
    Install in;
    in.configured_board("Guest1");
    const Env env = With(From("192.0.2.1"), "INKLY_GATE_WINDOW", "2");
    for (int i = 0; i < 5; ++i) Admin(in, "wrong", env);
    EXPECT_EQ(Admin(in, "secret", env).error(),
              std::optional<std::string>("Too many wrong passwords. Try again in 1 minutes."));
    ::sleep(3);
    EXPECT_TRUE(Opens(Admin(in, "secret", env)));
}

TEST(PasswordGateTest, TheLimitIsASetting) {
    Install in;
    in.configured_board("Guest1");
    const Env env = With(From("192.0.2.1"), "INKLY_GATE_TRIES", "2");
    EXPECT_EQ(Admin(in, "wrong", env).error(), std::optional<std::string>(kIncorrect));
    EXPECT_EQ(Admin(in, "wrong", env).error(), std::optional<std::string>(kIncorrect));
    EXPECT_EQ(Admin(in, "secret", env).error(), std::optional<std::string>(kLocked));
}

TEST(PasswordGateTest, ARightPasswordClearsTheCount) {
    Install in;
    in.configured_board("Guest1");
    const Env env = From("192.0.2.1");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Admin(in, "wrong", env).error(), std::optional<std::string>(kIncorrect));
        EXPECT_TRUE(Opens(Admin(in, "secret", env)));
    }
}

TEST(PasswordGateTest, TokensAreNoGuesses) {
    // A stale or altered admin token is refused but not counted, so an
    // administrator with old forms open is not locked out by them.
    Install in;
    in.configured_board("Guest1");
    const Env env = From("192.0.2.1");
    const std::string token = AdminToken(Admin(in, "secret", env).body());
    ASSERT_FALSE(token.empty());
    std::string altered = token;
    altered.back() = altered.back() == '0' ? '1' : '0';
    for (int i = 0; i < 8; ++i) {
        CgiResult r = Admin(in, altered, env);
        EXPECT_EQ(r.error(), std::optional<std::string>(kIncorrect));
        EXPECT_EQ(r.err, "InklyGuestbook: board=Guest1 address=192.0.2.1 refused: expired or altered admin token\n");
    }
    EXPECT_TRUE(Opens(Admin(in, token, env)));
}

TEST(PasswordGateTest, TriesSentAtOnceAreCountedAtOnce) {
    // Twenty wrong passwords at the same moment: no more than the limit are
    // checked; the others are refused unchecked.
    Install in;
    in.configured_board("Guest1");
    const Env env = From("192.0.2.1");
    std::atomic<int> checked{0}, held{0};
    cgitest::RunTogether(20, [&](int i) {
        CgiResult r = Admin(in, "wrong" + std::to_string(i), env);
        if (r.error() == std::optional<std::string>(kIncorrect)) ++checked;
        else if (r.error() == std::optional<std::string>(kLocked)) ++held;
    });
    EXPECT_EQ(checked.load(), 5);
    EXPECT_EQ(held.load(), 15);
}

TEST(PasswordGateTest, TriesFromManyAddressesAtOnceAreAllCounted) {
    // Thirty wrong passwords from as many addresses at the same moment, with
    // a limit of one: twenty-one are checked and counted before the board
    // slows down; then one more waits for the next turn and is checked (a
    // FastCGI process, which serves one request after the other, waits for
    // none), the rest are refused unchecked, and every address that was
    // checked is locked out after.
    Install in;
    in.configured_board("Guest1");
    const Env env = With(kYescrypt, "INKLY_GATE_TRIES", "1");
    auto address = [](int i) { return "10.1.0." + std::to_string(i); };
    std::vector<std::optional<std::string>> outcome(30);
    cgitest::RunTogether(30, [&](int i) { outcome[i] = Admin(in, "wrong" + std::to_string(i), From(address(i), env)).error(); });
    const std::optional<std::string> slowed_page("Too many wrong passwords. Try again in 1 minutes.");
    int checked = 0, slowed = 0;
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(address(i));
        if (outcome[i] == kIncorrect) {
            ++checked;
            EXPECT_EQ(Admin(in, "secret", From(address(i), env)).error(), std::optional<std::string>(kLocked));
        } else {
            EXPECT_EQ(outcome[i], slowed_page);
            ++slowed;
        }
    }
    const int waited = in.fastcgi() ? 0 : 1;
    EXPECT_EQ(checked, 21 + waited);
    EXPECT_EQ(slowed, 9 - waited);
}

// A bcrypt hash of "secret" with cost 13: checking it takes about half a
// second, far longer than any page of the board.
const std::string kSlowHash = "$2b$13$8paVDGzKG20LOom51UlFeu8VCprq4bK2BAHpFDQVDgefQ./nC0uV.";

TEST(PasswordGateTest, ASlowCheckKeepsNoOtherRequestOfTheBoardWaiting) {
    // The list page (its access counter) and a post take the board lock; a
    // password being checked must not hold it.
    struct Case {
        const char* label;
        std::function<CgiResult(const Install&)> request;
        std::string file;  // that the request writes
    };
    const std::vector<Case> cases = {
        {"list page", [](const Install& in) { return in.get("db=Guest1"); }, "data/Guest1/count.conf"},
        {"post",
         [](const Install& in) {
             return in.post("db=Guest1&mode=writesave", cgitest::form({{"Name", "Ann"}, {"Text", "hello"}}));
         },
         "data/Guest1/1.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Install in;
        if (in.fastcgi()) GTEST_SKIP() << "one FastCGI process serves its requests one after the other";
        in.board("Guest1", "Password=" + kSlowHash + "\n");
        std::atomic<bool> answered{false};
        std::thread guess([&] {
            EXPECT_EQ(Admin(in, "wrong", From("192.0.2.1")).error(), std::optional<std::string>(kIncorrect));
            answered = true;
        });
        // The gate makes its lock file right before the check: once it is
        // there, the check is under way.
        while (!answered && !in.exists("data/.gate/Guest1.lock")) ::usleep(1000);
        CgiResult r = c.request(in);
        const bool before_the_answer = !answered;
        guess.join();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(in.exists(c.file));
        EXPECT_TRUE(before_the_answer) << "the request waited for the password check";
    }
}

TEST(PasswordGateTest, AGateWhoseLockCannotBeTakenChecksNoPassword) {
    // As over NFS with a lock file open for reading only: an exclusive lock
    // is refused (EBADF).  Unlocked, tries sent at once would all be checked
    // and none counted; the gate refuses them unchecked.
    Install in;
    in.configured_board("Guest1");
    in.lock_errno = EBADF;
    int checked = 0;
    for (int i = 0; i < 12; ++i) {
        CgiResult r = Admin(in, "wrong", From("192.0.2.7"));
        if (r.error() == std::optional<std::string>(kIncorrect)) ++checked;
        EXPECT_EQ(r.error(), std::optional<std::string>("Please, check your database(Guest1) permission.")) << i;
        EXPECT_NE(r.err.find("address=192.0.2.7 refused: the lock cannot be taken"), std::string::npos) << r.err;
    }
    EXPECT_EQ(checked, 0);
    EXPECT_FALSE(Opens(Admin(in, "secret", From("192.0.2.7"))));
    // With working locks the board opens: nothing was counted meanwhile.
    in.lock_errno = 0;
    EXPECT_TRUE(Opens(Admin(in, "secret", From("192.0.2.7"))));
}

TEST(PasswordGateTest, ManyAddressesSlowTheWholeBoard) {
    // With a limit of one, more than twenty wrong passwords from as many
    // addresses slow the board to one checked password per ten seconds: a
    // check that comes sooner waits for its turn, one that finds the turn
    // taken is refused (a FastCGI process waits for none: it refuses them).
    Install in;
    in.configured_board("Guest1");
    const Env env = With(kYescrypt, "INKLY_GATE_TRIES", "1");
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(Admin(in, "wrong", From("10.0.0." + std::to_string(i), env)).error(),
                  std::optional<std::string>(kIncorrect)) << i;
    std::vector<CgiResult> r(3);
    cgitest::RunTogether(3, [&](int i) { r[i] = Admin(in, "secret", From("10.0.1." + std::to_string(i), env)); });
    int opened = 0, refused = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // (the lines of a FastCGI process's requests sent at once may reach
        // any of them: checked in CGI runs)
        const std::string line = "InklyGuestbook: board=Guest1 address=10.0.1." + std::to_string(i) +
                                 " refused: too many wrong passwords on this board\n";
        if (Opens(r[i])) {
            ++opened;
            if (!in.fastcgi()) {
                EXPECT_EQ(r[i].err, "");
            }
            continue;
        }
        ++refused;
        EXPECT_EQ(r[i].error(), std::optional<std::string>("Too many wrong passwords. Try again in 1 minutes."));
        if (!in.fastcgi()) {
            EXPECT_EQ(r[i].err, line);
        }
    }
    EXPECT_EQ(opened, in.fastcgi() ? 0 : 1);
    EXPECT_EQ(refused, in.fastcgi() ? 3 : 2);
    if (in.fastcgi()) {
        // (one that comes after the turn is checked)
        ::sleep(11);
        EXPECT_TRUE(Opens(Admin(in, "secret", From("10.0.2.1", env))));
    }
}

TEST(PasswordGateTest, AFloodNeverLocksTheOwnerOut) {
    // The owner signed in from a network before; then 21 addresses send five
    // wrong passwords each (105: the board slows down) and the flood goes on
    // at one guess every half second from new addresses.  The owner's own
    // network has a budget of its own: every sign-in from it opens at once,
    // however the flood stands.  The flood's guesses are checked in their
    // turns or refused, never let in.
    Install in;
    in.configured_board("Guest1");
    const Env owner = From("2001:db8:aa:1::10", {});
    ASSERT_TRUE(Opens(Admin(in, "secret", owner)));
    cgitest::RunTogether(21, [&](int i) {
        for (int k = 0; k < 5; ++k) Admin(in, "guess" + std::to_string(k), From("198.51.100." + std::to_string(i), {}));
    });
    // (past 100 the board is slowed: the last few wait for their turn or are refused)
    const std::string state = in.read("data/.gate/Guest1").value_or("");
    ASSERT_EQ(state.rfind("board=", 0), 0u) << state;
    ASSERT_GT(std::stoi(state.substr(6)), 100) << state;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, flood_sent{0};
    std::vector<std::thread> guesses;
    std::thread flood([&] {
        for (int i = 0; !stop; ++i) {
            guesses.emplace_back([&, i] {
                const std::optional<std::string> e =
                    Admin(in, "flood" + std::to_string(i), From("203.0.113." + std::to_string(i % 250), {})).error();
                if (e == kIncorrect || e == std::optional<std::string>("Too many wrong passwords. Try again in 1 minutes."))
                    ++answered;
            });
            ++flood_sent;
            ::usleep(500000);
        }
    });
    // The owner signs in again and again, also from another address of the
    // same /64, while the flood runs.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const Env from = i % 2 ? owner : From("2001:db8:aa:1::" + std::to_string(100 + i), {});
        CgiResult r = Admin(in, "secret", from);
        EXPECT_TRUE(Opens(r)) << r.error().value_or(r.out);
        EXPECT_EQ(r.err.find("address=2001:db8:aa:1:"), std::string::npos) << r.err;
        ::usleep(400000);
    }
    stop = true;
    flood.join();
    for (std::thread& t : guesses) t.join();
    EXPECT_GE(flood_sent.load(), 4);
    // Each of the flood's guesses was checked in its turn or refused.
    EXPECT_EQ(answered.load(), flood_sent.load());
}

TEST(PasswordGateTest, TheStateFileNamesNoAddressAndStaysSmall) {
    Install in;
    in.configured_board("Guest1");
    // A wide window and limit, so that only the file's own bound applies.
    const Env env = With(With(kYescrypt, "INKLY_GATE_TRIES", "1000"), "INKLY_PASSWORD_HASH", "des");
    for (int i = 0; i < 300; ++i) Admin(in, "wrong", From("203.0.113." + std::to_string(i % 250) + "." + std::to_string(i), env));
    const std::string state = in.read("data/.gate/Guest1").value_or("");
    EXPECT_EQ(state.find("203.0.113"), std::string::npos);
    std::size_t lines = 0;
    for (char c : state) lines += c == '\n';
    EXPECT_GT(lines, 200u);
    EXPECT_LE(lines, 257u);
    // The board's own directory is as the pages leave it.
    EXPECT_EQ(in.list("data/Guest1"), (std::vector<std::string>{"db.conf"}));
}

// ---------------------------------------------------------------------------
// The log line.

TEST(PasswordLogTest, EachRefusedPasswordWritesOneLine) {
    Install in;
    in.configured_board("Guest1");
    const Env env = From("192.0.2.9");
    EXPECT_EQ(Admin(in, "secret", env).err, "");  // a right one writes nothing
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Admin(in, "wrong", env).err, "InklyGuestbook: board=Guest1 address=192.0.2.9 refused: wrong password\n");
    EXPECT_EQ(Admin(in, "secret", env).err,
              "InklyGuestbook: board=Guest1 address=192.0.2.9 refused: too many wrong passwords from this address\n");
    // An address the server never gave, or one with strange bytes, cannot
    // forge a line.
    EXPECT_EQ(Admin(in, "wrong", {{"REMOTE_ADDR", cgitest::kUnset}}).err,
              "InklyGuestbook: board=Guest1 address=- refused: wrong password\n");
    EXPECT_EQ(Admin(in, "wrong", From("1.2.3.4 refused: x\nInklyGuestbook: board=Guest1 address=5.6.7.8")).err,
              "InklyGuestbook: board=Guest1 address=1.2.3.4?refused:?x?InklyGuestbook:?board?Guest1?address?5.6.7.8 "
              "refused: wrong password\n");
}

TEST(PasswordLogTest, TheDocumentedFail2banFilterMatchesTheLines) {
    std::ifstream doc(std::string(INKLY_SOURCE_DIR) + "/docs/servers.md");
    // The first filter there is the one for passwords.
    std::string line, failregex;
    while (failregex.empty() && std::getline(doc, line))
        if (line.rfind("failregex = ", 0) == 0) failregex = line.substr(12);
    ASSERT_FALSE(failregex.empty());
    // fail2ban's <HOST> stands for an address.
    const std::size_t host = failregex.find("<HOST>");
    ASSERT_NE(host, std::string::npos);
    const std::regex re(failregex.substr(0, host) + "([0-9a-fA-F.:]+)" + failregex.substr(host + 6));

    Install in;
    in.configured_board("Guest1");
    for (const std::string address : {"192.0.2.9", "2001:db8::7"}) {
        SCOPED_TRACE(address);
        for (int i = 0; i < 6; ++i) {
            CgiResult r = Admin(in, "wrong", From(address));
            std::smatch m;
            // As the web server logs it, after its own prefix.
            const std::string logged = "[Tue Dec 22 07:00:00 2026] [cgi:error] [pid 1] AH01215: " + r.err;
            ASSERT_TRUE(std::regex_search(logged, m, re)) << logged;
            EXPECT_EQ(m[1].str(), address);
        }
    }
}

}  // namespace
