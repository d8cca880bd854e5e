// The HTTP status of every answer, and error pages that replace the page
// they interrupt: each error page and each page that worked, through the
// driver the tests run (a CGI process, or the FastCGI process).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

using cgitest::CgiResult;
using cgitest::Env;
using cgitest::Install;
using cgitest::With;

const std::string kToken = "1." + std::string(64, 'a');  // shaped like an admin token, made by no one

struct StatusCase {
    const char* label;
    std::function<void(Install&)> setup;  // the installation beside Guest1 (configured)
    std::function<CgiResult(Install&)> request;
    int http_status;
    int exit_status;  // 1 after an error page (the first contact too)
    std::optional<std::string> error;  // the error page's message; none: no error page
};

const Env kVisitor = {{"REMOTE_ADDR", "10.0.0.7"}, {"REMOTE_HOST", ""}, {"TZ", "UTC"}};

auto Get(const std::string& query, const Env& env = kVisitor) {
    return [query, env](Install& in) { return in.get(query, env); };
}
auto Post(const std::string& query, const std::string& body, const Env& env = kVisitor) {
    return [query, body, env](Install& in) { return in.post(query, body, env); };
}
auto None() {
    return [](Install&) {};
}

std::vector<StatusCase> Cases() {
    const std::string db_conf_missing = "There is a fatal error in database(Guest1)<br>You should better call the "
                                        "administrator.";
    return {
        {"list page", None(), Get("db=Guest1"), 200, 0, std::nullopt},
        {"signing form", None(), Get("db=Guest1&mode=write"), 200, 0, std::nullopt},
        {"stored post", None(), Post("db=Guest1&mode=writesave", "Name=Ann&Text=hi"), 200, 0, std::nullopt},
        {"password prompt", None(), Get("db=Guest1&mode=admin"), 200, 0, std::nullopt},
        {"admin form", None(), Post("", "db=Guest1&mode=admin&password=secret"), 200, 0, std::nullopt},
        {"first contact", [](Install& in) { in.board("New1"); }, Get("db=New1"), 200, 1,
         "Welcome to the InklyWorld.<br>This is your first contact, so you must set some configurations.<br>Click "
         "<a href='InklyGuestbook.cgi?db=New1&mode=admin'>Admin</a>."},
        {"no board name", None(), Get("mode=list"), 400, 1, "You must specify the database name."},
        {"board name refused", None(), Get("db=a.b"), 400, 1,
         "The access to the database(a.b) is canceled.<br>Only regular expression is allowed for the database name."},
        {"no such board", None(), Get("db=Nothing"), 404, 1, "There is no database named 'Nothing'."},
        {"unknown mode", None(), Get("db=Guest1&mode=dance"), 400, 1, "Unknown mode(dance)."},
        {"field refused", None(), Post("db=Guest1&mode=writesave", "Name=Ann&Text=hi&Email=nobody"), 400, 1,
         "E-mail address(nobody) is incorrect."},
        {"post by GET", None(), Get("db=Guest1&mode=writesave&Name=Ann&Text=hi"), 405, 1,
         "This request must be sent from the form."},
        {"password by GET", None(), Get("db=Guest1&mode=admin&password=secret"), 405, 1,
         "This request must be sent from the form."},
        {"wrong password", None(), Post("", "db=Guest1&mode=admin&password=wrong"), 403, 1,
         "The password is incorrect."},
        {"invalid admin token", None(), Post("", "db=Guest1&mode=admin&password=" + kToken), 403, 1,
         "The password is incorrect."},
        {"invalid form token", [](Install& in) { in.write("data/Guest1/guard.conf", "FormToken=on\n"); },
         Post("db=Guest1&mode=writesave", "Name=Ann&Text=hi&FormToken=1.x"), 403, 1,
         "The article could not be accepted. Please use the form on the board's page."},
        {"body too large", None(),
         Post("db=Guest1&mode=writesave", "Name=Ann&Text=" + std::string(200, 'x'), With(kVisitor, "INKLY_MAX_BODY", "100")),
         413, 1, "The request is too large."},
        {"too many parameters", None(),
         Post("db=Guest1&mode=writesave", "Name=Ann&Text=hi&a=1&b=2", With(kVisitor, "INKLY_MAX_PARAMS", "3")), 413,
         1, "The request is too large."},
        {"too many passwords",
         [](Install& in) {
             in.post("", "db=Guest1&mode=admin&password=wrong", With(kVisitor, "INKLY_GATE_TRIES", "1"));
         },
         Post("", "db=Guest1&mode=admin&password=wrong", With(kVisitor, "INKLY_GATE_TRIES", "1")), 429, 1,
         std::nullopt},
        {"too many posts",
         [](Install& in) {
             in.write("data/Guest1/guard.conf", "RateLimit=1/600\n");
             in.post("db=Guest1&mode=writesave", "Name=Ann&Text=first", kVisitor);
         },
         Post("db=Guest1&mode=writesave", "Name=Ann&Text=second"), 429, 1, std::nullopt},
        {"damaged counter", [](Install& in) { in.write("data/Guest1/lastnum.conf", "none\n"); }, Get("db=Guest1"),
         503, 1, db_conf_missing},
        {"board lock refused",
         [](Install& in) { in.lock_errno = ENOLCK; },
         Post("db=Guest1&mode=writesave", "Name=Ann&Text=hi"), 503, 1, std::nullopt},
        {"settings cannot be read",
         [](Install& in) {
             in.remove("data/Guest1/db.conf");
             std::filesystem::create_directories(in.path("data/Guest1/db.conf"));
         },
         Get("db=Guest1"), 503, 1, db_conf_missing},
    };
}

TEST(StatusTest, EveryAnswerNamesItsStatus) {
    for (const StatusCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        Install in;
        in.configured_board("Guest1");
        c.setup(in);
        CgiResult r = c.request(in);
        EXPECT_EQ(r.http_status, c.http_status) << r.status_line << "\n" << cgitest::show(r.out.substr(0, 400));
        EXPECT_EQ(r.status, c.exit_status);
        // The Status line is the second line of the header block, and names
        // its status with the reason phrase.
        EXPECT_EQ(r.status_line.rfind("Status: " + std::to_string(c.http_status) + " ", 0), 0u) << r.status_line;
        EXPECT_GT(r.status_line.size(), 12u) << r.status_line;
        if (c.exit_status == 1) {
            ASSERT_TRUE(r.error().has_value()) << cgitest::show(r.out);
            if (c.error) {
                EXPECT_EQ(*r.error(), *c.error);
            }
        } else {
            EXPECT_FALSE(r.error().has_value()) << cgitest::show(r.out);
        }
    }
}

// The error page of a failure raised deep below a page that was already
// being written (the signing form of a guarded board needs the
// installation's secret for its token; here the secret cannot be made) is
// the whole page: the banner, then the error page alone, with its status.
TEST(StatusTest, AnErrorHalfwayThroughThePageReplacesIt) {
    Install in;
    in.configured_board("Guest1");
    in.write("data/Guest1/guard.conf", "FormToken=on\n");
    std::filesystem::create_directories(in.path("data/.admin-secret"));  // exists, cannot be read or made
    CgiResult r = in.get("db=Guest1&mode=write");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.http_status, 503) << r.status_line;
    EXPECT_EQ(r.error(), std::optional<std::string>("The administration key cannot be made.<br>Please, check the "
                                                    "permission of the data directory."));
    EXPECT_EQ(r.body().rfind("<html>\n<body bgcolor=white>\n", 0), 0u) << cgitest::show(r.body());
    EXPECT_EQ(r.out.find("[writehead]"), std::string::npos) << cgitest::show(r.out);
    EXPECT_EQ(r.out.find("<form"), std::string::npos);
    EXPECT_EQ(r.out.find("Content-type", 1), std::string::npos);
    EXPECT_FALSE(r.has_timing());
}

// With the installation's error templates, error pages and the first
// contact are drawn inside them; the message and the status are the same.
TEST(StatusTest, ErrorTemplatesFrameErrorPagesAndTheWelcomePage) {
    Install in;
    in.configured_board("Guest1");
    in.board("New1");
    in.write("message/errorhead.html", "[errorhead]\n");
    in.write("message/errortail.html", "[errortail]\n");
    const struct {
        const char* query;
        int http_status;
        std::string page;
    } cases[] = {
        {"db=Nothing", 404,
         "[errorhead]\n<h1>Error</h1>\n<p>There is no database named 'Nothing'.</p>\n"
         "<p><a href='javascript:history.back()'>Back</a></p>\n[errortail]\n"},
        {"db=Guest1&mode=dance", 400,
         "[errorhead]\n<h1>Error</h1>\n<p>Unknown mode(dance).</p>\n"
         "<p><a href='javascript:history.back()'>Back</a> | "
         "<a href='InklyGuestbook.cgi?db=Guest1'>Back to the guestbook</a></p>\n[errortail]\n"},
        {"db=New1", 200,
         "[errorhead]\n<h1>Welcome</h1>\n<p>Welcome to the InklyWorld.<br>This is your first contact, so you must "
         "set some configurations.<br>Click <a href='InklyGuestbook.cgi?db=New1&mode=admin'>Admin</a>.</p>\n"
         "[errortail]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = in.get(c.query);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.http_status, c.http_status);
        EXPECT_EQ(r.body(), c.page) << cgitest::show(r.body());
    }
    // Without the tail the toolkit's own page comes, as without both.
    in.remove("message/errortail.html");
    CgiResult r = in.get("db=Nothing");
    EXPECT_EQ(r.error(), std::optional<std::string>("There is no database named 'Nothing'."));
    EXPECT_EQ(r.http_status, 404);
}

// The shipped templates frame the page as the other shipped templates do.
TEST(StatusTest, ShippedErrorTemplatesAreCompletePages) {
    Install in;
    in.board("New1");
    for (const char* name : {"errorhead.html", "errortail.html"}) {
        std::ifstream f(std::string(INKLY_SOURCE_DIR) + "/message/" + name, std::ios::binary);
        ASSERT_TRUE(f) << name;
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        in.write(std::string("message/") + name, bytes);
    }
    CgiResult r = in.get("db=New1");
    const std::string page = r.body();
    for (const char* part : {"<!DOCTYPE html>", "<html lang=", "<meta name=\"viewport\"", "<title>", "<main",
                             "<h1>Welcome</h1>", "</main>", "</html>"})
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    EXPECT_EQ(r.http_status, 200);
}

}  // namespace
