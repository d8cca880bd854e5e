// A whole request through jot_run().
//
// The input is the request: four lines giving REQUEST_METHOD, QUERY_STRING,
// CONTENT_LENGTH and HTTP_COOKIE (an empty line leaves the variable unset; a
// CONTENT_LENGTH of "*" is the body's length), then the body, which the
// program reads on fd 0.  The program runs in an installation tree made once
// in a scratch directory; the boards are put back as they were after every
// input, so each request sees the same boards.
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "fuzz_common.h"
#include "jot.h"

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

    // Every guard rule on but moderation (held/ is a folder, which the reset
    // below does not put back).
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

// Puts every board back: files the request made go, changed ones return.
void reset_tree() {
    for (const auto& [board, files] : pristine) {
        const std::string dir = "data/" + board;
        ::chmod(dir.c_str(), 0755);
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
    FUZZ_CHECK(page.rfind("Content-type: text/html\nX-Content-Type-Options: nosniff\n", 0) == 0);
    FUZZ_CHECK(page.find("\nReferrer-Policy: same-origin\n") != std::string::npos);
    const bool timed = page.size() >= 15 && page.compare(page.size() - 15, 15, " second(s) -->\n") == 0;
    if (status == 1) {
        FUZZ_CHECK(page.find("<font color=red size=6><B>Error !!!</B></font>") != std::string::npos ||
                   page.find("hError() : Message is too long or not valid") != std::string::npos);
    } else {
        FUZZ_CHECK(status == 0);
        FUZZ_CHECK(timed || page.find("<input type='password' name='password'") != std::string::npos ||
                   page.find("'InklyGuestbook' Admin Configuration") != std::string::npos);
    }

    hResetRequest();
    reset_tree();
    return 0;
}
