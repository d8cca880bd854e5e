// A whole request through jot_run().
//
// The input is the request: four lines giving REQUEST_METHOD, QUERY_STRING,
// CONTENT_LENGTH and HTTP_COOKIE (an empty line leaves the variable unset; a
// CONTENT_LENGTH of "*" is the body's length), then the body, which the
// program reads on fd 0.  The program runs in an installation tree made once
// in a scratch directory.  After every input the boards are checked against
// what they were (an error page changed nothing; lastnum.conf moved by one at
// most, and only onto a whole article the run wrote; no article lost but a
// deleted one; no file left that no reader takes for data), then put back as
// they were, so each request sees the same boards.
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "fuzz_common.h"
#include "jot.h"
#include "jot_driver.h"
#include "jot_admin.h"

namespace {

namespace fs = std::filesystem;

// board -> file -> content
std::map<std::string, std::map<std::string, std::string>> pristine;

void write_file(const std::string& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
}

std::string article(const std::string& name, const std::string& text) {
    return "time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=127.0.0.1\n"
           "remote-host=\nquery-name=" + name + "\nquery-email=kim@example.com\n"
           "query-homeurl=http://example.com/\nquery-text1=" + text + "\nquery-text2=second line\n";
}

std::string conf(const std::string& hash, const std::string& extra) {
    return "Password=" + hash + "\nMessage=Welcome <b>all</b>\nHomeURL=http://example.com/\n"
           "BackURL=http://example.com/back\nAdminName=Admin\nAdminEmail=admin@example.com\n"
           "MailToAdmin=true\nWriteName=must\nWriteEmail=true\nWriteHomeURL=true\nWriteText=must\n" + extra;
}

void make_tree() {
    fs::create_directories("data");
    fs::create_directories("message");
    for (const auto& entry : fs::directory_iterator(INKLY_MESSAGE_DIR))
        fs::copy_file(entry.path(), fs::path("message") / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    crypt_data cd{};
    const std::string hash = crypt_r("secret", hSettings().salt.c_str(), &cd);

    auto& guest = pristine["Guest1"];
    guest["db.conf"] = conf(hash, "ArticlesPerPage=3\nHTMLMode=false\nLinkTarget=_top\n");
    guest["lastnum.conf"] = "6\n";
    guest["count.conf"] = "10\n";
    guest["1.dat"] = article("Kim", "Hello http://example.com/ and mail kim@example.com");
    guest["2.dat"] = article("Lee <i>", "<script>alert(1)</script> & \"quoted\"");
    guest["3.dat"] = article("Park", "news:comp.lang ftp://host/file telnet://host mailto:x@y.z");
    guest["5.dat"] = "remote-addr=1.2.3.4\nquery-name=no time\n";  // broken
    guest["6.dat"] = article(std::string(300, 'N'), std::string(1200, 'T'));

    auto& html = pristine["Html"];
    html["db.conf"] = conf(hash, "ArticlesPerPage=0\nHTMLMode=true\nLinkTarget=\nMailToAdmin=false\n");
    html["lastnum.conf"] = "2\n";
    html["1.dat"] = article("Html", "<b>bold</b> <a href='x'>link</a>");
    html["2.dat"] = article("Choi", "plain");

    // Every guard rule on but moderation (a request may turn it on).
    auto& guarded = pristine["Guarded"];
    guarded["db.conf"] = conf(hash, "ArticlesPerPage=2\nMailToAdmin=false\n");
    guarded["lastnum.conf"] = "2\n";
    guarded["guard.conf"] = "FormToken=on\nMinSeconds=0\nHoneypot=on\nRateLimit=2/600\nMaxLinks=1\n"
                            "Duplicates=on\nBlocklist=on\nNoFollow=on\n";
    guarded["blocklist.txt"] = "# words\ncasino\naddr:10.\n";
    guarded["1.dat"] = article("Kim", "Hello http://example.com/ and mail kim@example.com");
    guarded["2.dat"] = article("Lee", "hi");

    pristine["Fresh"];  // no settings yet: the first-contact page

    auto& broken = pristine["Broken"];
    broken["db.conf"] = conf(hash, "");
    broken["lastnum.conf"] = "garbage\n";

    for (const auto& [board, files] : pristine) {
        fs::create_directories("data/" + board);
        for (const auto& [name, content] : files) write_file("data/" + board + "/" + name, content);
    }
}

using Files = std::map<std::string, std::string>;

// The files of a board as they stand: name -> content; held articles as
// "held/<n>.dat".
Files board_files(const std::string& board) {
    Files files;
    for (const std::string sub : {"", "held/"}) {
        std::error_code error;
        for (const fs::directory_entry& e : fs::directory_iterator("data/" + board + "/" + sub, error))
            if (e.is_regular_file()) files[sub + e.path().filename().string()] = hReadFile(e.path().string()).value_or("");
    }
    return files;
}

// The number of an article file's name ("<n>.dat", "held/<n>.dat"), or 0.
int article_number(std::string_view name) {
    if (name.starts_with("held/")) name.remove_prefix(5);
    if (!name.ends_with(".dat") || name.size() == 4 || name[0] < '1' || name[0] > '9') return 0;
    name.remove_suffix(4);
    if (name.find_first_not_of("0123456789") != std::string_view::npos || name.size() > 9) return 0;
    return static_cast<int>(hAtoi(name));
}

// A counter file's number: 0 when there is none, -1 when it holds no number.
int counter_of(const Files& files, const std::string& name) {
    auto f = files.find(name);
    if (f == files.end()) return 0;
    const std::string& text = f->second;
    const std::size_t digit = text.find_first_not_of(" \t-+");
    return digit < text.size() && text[digit] >= '0' && text[digit] <= '9' ? static_cast<int>(hAtoi(text)) : -1;
}

// What a request may have done to the boards, given how it ended.
void check_boards(int status) {
    // (.lock: the board's lock file, made by the first page that locks it,
    // empty and never removed)
    static const std::string kKnown[] = {"db.conf",       "lastnum.conf", "count.conf",   "guard.conf",
                                         "blocklist.txt", "guard.rate",   "guard.tokens", ".lock"};
    int removed = 0;
    for (const auto& entry : pristine) {
        const Files& before = entry.second;  // (no binding: the lambda below takes it)
        const Files after = board_files(entry.first);
        const int last_before = counter_of(before, "lastnum.conf");
        const int last = counter_of(after, "lastnum.conf");
        // Nothing but the board's own files: no temporary file stays.
        for (const auto& [name, content] : after)
            FUZZ_CHECK(article_number(name) || std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown));
        // The post's state of the rate limit and the lock file are
        // bookkeeping, no board data.
        auto changed = [&](const std::string& name) {
            auto b = before.find(name), a = after.find(name);
            if (b == before.end() || a == after.end()) return (b == before.end()) != (a == after.end());
            return b->second != a->second;
        };
        // An error page changed nothing.
        for (const Files* files : {&before, &after})
            for (const auto& [name, content] : *files)
                if (name != "guard.rate" && name != ".lock" && changed(name)) FUZZ_CHECK(status == 0);
        // lastnum.conf moves on by one at most, onto a whole article that was
        // not there before, in the board or held.
        if (last != last_before) {
            FUZZ_CHECK(last_before >= 0 && last == last_before + 1);
            FUZZ_CHECK(after.at("lastnum.conf") == std::to_string(last) + "\n");
            const std::string name = std::to_string(last) + ".dat";
            const auto article = after.count(name) ? after.find(name) : after.find("held/" + name);
            FUZZ_CHECK(article != after.end() && !before.count(article->first));
            FUZZ_CHECK(article->second.rfind("time-year=", 0) == 0 && article->second.ends_with("\n"));
        }
        for (const auto& [name, content] : after) {
            // no article file but the one lastnum.conf points at is new
            if (article_number(name) && !before.count(name)) FUZZ_CHECK(article_number(name) == last);
        }
        // An article is unchanged or deleted, one at most in a request.
        for (const auto& [name, content] : before) {
            if (!article_number(name)) continue;
            auto a = after.find(name);
            if (a == after.end()) ++removed;
            else FUZZ_CHECK(a->second == content);
        }
        // A save writes the whole settings, password first.
        if (changed("db.conf")) FUZZ_CHECK(after.count("db.conf") && after.at("db.conf").rfind("Password=", 0) == 0);
        // The access counter goes up by one.
        if (changed("count.conf")) {
            const int count = counter_of(before, "count.conf");
            FUZZ_CHECK(counter_of(after, "count.conf") == std::max(count, 0) + 1);
        }
    }
    FUZZ_CHECK(removed <= 1);
}

// Puts every board back: files the request made go, changed ones return.
void reset_tree() {
    for (const auto& [board, files] : pristine) {
        const std::string dir = "data/" + board;
        ::chmod(dir.c_str(), 0755);
        std::error_code error;
        fs::remove_all(dir + "/held", error);
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                if (!files.count(name)) ::unlink((dir + "/" + name).c_str());
            }
            ::closedir(d);
        }
        for (const auto& [name, content] : files) {
            const std::string path = dir + "/" + name;
            if (hReadFile(path) != content) write_file(path, content);
        }
    }
}

fuzz::Environment* env = nullptr;

void set_or_unset(const char* name, std::string_view value) {
    env->set(name, value.empty() ? std::nullopt : std::optional<std::string_view>(value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discard_stdout();
    ::setenv("INKLY_SENDMAIL", "/bin/true", 1);
    // The pages as they have always been: no character set declared.
    ::setenv("INKLY_CHARSET", "", 1);
    ::setenv("REMOTE_ADDR", "127.0.0.1", 1);
    // The quick hash, and no lock-out: every input reaches the password check.
    ::setenv("INKLY_PASSWORD_HASH", "des", 1);
    ::setenv("INKLY_GATE_TRIES", "1000000000", 1);
    ::setenv("SERVER_NAME", "localhost", 1);
    ::setenv("SERVER_PORT", "80", 1);
    ::setenv("SCRIPT_NAME", "/InklyGuestbook.cgi", 1);
    env = new fuzz::Environment;
    const std::string root = fuzz::scratch_dir("install");
    if (::chdir(root.c_str()) != 0) std::abort();
    make_tree();
    // The body comes from a memory file on fd 0.
    int body = memfd_create("body", MFD_CLOEXEC);
    if (body < 0 || ::dup2(body, 0) < 0) std::abort();
    ::close(body);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in = fuzz::bytes(data, size);
    std::string_view fields[4];
    for (std::string_view& field : fields) {
        std::size_t nl = in.find('\n');
        field = in.substr(0, nl);
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    }
    const std::string_view body = in;

    set_or_unset("REQUEST_METHOD", fields[0]);
    set_or_unset("QUERY_STRING", fields[1]);
    if (fields[2] == "*") env->set("CONTENT_LENGTH", std::to_string(body.size()));
    else set_or_unset("CONTENT_LENGTH", fields[2]);
    set_or_unset("HTTP_COOKIE", fields[3]);

    if (::ftruncate(0, 0) != 0 || ::pwrite(0, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size()) ||
        ::lseek(0, 0, SEEK_SET) != 0)
        std::abort();

    hResetRequest();
    std::string page;
    int status = 0;
    {
        fuzz::Capture capture;
        status = jot_run();
        page = capture.text();
    }
    if (std::getenv("FUZZ_SHOW_PAGE")) std::fprintf(stderr, "%s\n----\n", page.c_str());
    // Every page, error pages too, starts with the header block.  A run ends
    // in one of three ways: the timing comment, an error page (status 1), or
    // the password prompt or admin form (status 0).
    FUZZ_CHECK(page.rfind("Content-type: text/html\nStatus: ", 0) == 0);
    FUZZ_CHECK(page.find("\nX-Content-Type-Options: nosniff\n") != std::string::npos);
    FUZZ_CHECK(page.find("\nReferrer-Policy: same-origin\n") != std::string::npos);
    const bool timed = page.size() >= 15 && page.compare(page.size() - 15, 15, " second(s) -->\n") == 0;
    if (status == 1) {
        // (the shipped templates are installed: an error page is drawn inside them)
        FUZZ_CHECK(page.find("<h1>Error</h1>\n<p>") != std::string::npos ||
                   page.find("<h1>Welcome</h1>\n<p>") != std::string::npos ||
                   page.find("hError() : Message is too long or not valid") != std::string::npos);
    } else {
        FUZZ_CHECK(status == 0);
        FUZZ_CHECK(timed || page.find("<input type='password' name='password'") != std::string::npos ||
                   page.find("'InklyGuestbook' Admin Configuration") != std::string::npos);
    }

    hResetRequest();
    check_boards(status);
    reset_tree();
    return 0;
}
