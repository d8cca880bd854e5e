// The fixed texts in the language the installation or the board names,
// from the catalogs; without one, the program's own English bytes.
#include <gtest/gtest.h>

#include <string>

#include "cgi_run.h"

namespace {

using cgitest::Install;

bool Has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST(Language, TheInstallationsLanguageTranslatesTheFixedTexts) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\n");
    struct Case {
        const char* language;
        const char* access;
    };
    const Case cases[] = {
        {nullptr, "<b>Access : 1</b>"},
        {"", "<b>Access : 2</b>"},
        {"en", "<b>Access : 3</b>"},
        {"de", "<b>Besuche : 4</b>"},
        {"ko", "<b>\xEB\xB0\xA9\xEB\xAC\xB8 : 5</b>"},
        {"ja", "<b>\xE3\x82\xA2\xE3\x82\xAF\xE3\x82\xBB\xE3\x82\xB9 : 6</b>"},
        {"xx", "<b>Access : 7</b>"},         // not shipped: English
        {"../../etc", "<b>Access : 8</b>"},  // never a path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language ? c.language : "(unset)");
        cgitest::Env env = {{"INKLY_CHARSET", "UTF-8"}};
        if (c.language) env["INKLY_LANGUAGE"] = c.language;
        if (in.fastcgi()) GTEST_SKIP() << "a FastCGI process takes its settings from its own environment";
        auto page = in.get("db=Guest1", env);
        ASSERT_EQ(page.status, 0) << page.out;
        EXPECT_TRUE(Has(page.body(), c.access)) << page.body();
    }
}

}  // namespace
