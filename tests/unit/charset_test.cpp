// The installation's character set: the header's charset, the fixed Korean
// texts written in it, and the notice mail's declaration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cgi_run.h"
#include "hcgi.h"
#include "jot.h"
#include "jot_write.h"

namespace {

// Every unit test runs with the setting empty, as the byte-for-byte tests of
// pages do, unless it names a set itself (death-test children run this too).
const bool kCharsetEmpty = [] {
    setenv("INKLY_CHARSET", "", 1);
    return true;
}();

// Runs `fn` as a request with variables of its own (as a FastCGI request
// has: they name no character set) in a process whose environment holds
// INKLY_CHARSET=`charset` (none: the variable is missing), and returns what
// it wrote.
template <typename Fn>
std::string WithCharset(const std::optional<std::string>& charset, Fn fn) {
    std::string variable = "REQUEST_METHOD=GET";
    std::vector<char*> envp = {variable.data(), nullptr};
    if (charset)
        setenv("INKLY_CHARSET", charset->c_str(), 1);
    else
        unsetenv("INKLY_CHARSET");
    hRequest request;
    request.envp = envp.data();
    std::string out;
    request.sink = [&out](std::string_view bytes) { out.append(bytes); };
    {
        hRequestScope scope(request);
        fn();
        hFlush();
    }
    setenv("INKLY_CHARSET", "", 1);
    return out;
}

// The output without the status and protective header lines every page carries after
// its Content-type line (their own tests check them), so that the type line
// and the empty line that ends the header block are compared whole.
std::string WithoutProtectiveHeaders(const std::string& out) {
    static const char* const kNames[] = {"Status:", "X-Content-Type-Options:", "X-Frame-Options:", "Content-Security-Policy:",
                                         "Referrer-Policy:", "Cache-Control:", "Permissions-Policy:"};
    const std::size_t first = out.find('\n');
    if (first == std::string::npos) return out;
    std::string kept = out.substr(0, first + 1);
    std::size_t pos = first + 1;
    while (pos < out.size() && out[pos] != '\n') {
        std::size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size() - 1;
        const std::string line = out.substr(pos, nl + 1 - pos);
        bool protective = false;
        for (const char* name : kNames) protective = protective || line.rfind(name, 0) == 0;
        if (!protective) kept += line;
        pos = nl + 1;
    }
    return kept + out.substr(pos);
}

TEST(Charset, ContentTypeNamesTheSet) {
    ASSERT_TRUE(kCharsetEmpty);
    struct Case {
        std::optional<std::string> charset;
        const char* type;
        std::string header;
    };
    const Case cases[] = {
        {"", "text/html", "Content-type: text/html\n\n"},  // exactly as always
        {std::nullopt, "text/html", "Content-type: text/html; charset=UTF-8\n\n"},  // the default
        {"UTF-8", "text/html", "Content-type: text/html; charset=UTF-8\n\n"},
        {"EUC-KR", "text/html", "Content-type: text/html; charset=EUC-KR\n\n"},
        {"utf-8", "text/html", "Content-type: text/html; charset=utf-8\n\n"},
        {"ISO-8859-1", "text/html", "Content-type: text/html; charset=ISO-8859-1\n\n"},
        {"UTF-8", "text/plain", "Content-type: text/plain; charset=UTF-8\n\n"},
        {"UTF-8", "text/html; charset=US-ASCII", "Content-type: text/html; charset=US-ASCII\n\n"},
        {"UTF-8", "image/gif", "Content-type: image/gif\n\n"},
        // A value that is no set name cannot reach the header: the default.
        {"UTF-8\nX-Injected: 1", "text/html", "Content-type: text/html; charset=UTF-8\n\n"},
        {"EUC-KR\r", "text/html", "Content-type: text/html; charset=UTF-8\n\n"},
        {"utf 8", "text/html", "Content-type: text/html; charset=UTF-8\n\n"},
        {"text/html; charset=x", "text/html", "Content-type: text/html; charset=UTF-8\n\n"},
        {std::string(41, 'a'), "text/html", "Content-type: text/html; charset=UTF-8\n\n"},
        {std::string(40, 'a'), "text/html", "Content-type: text/html; charset=" + std::string(40, 'a') + "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset ? "«" + cgitest::show(*c.charset) + "»" : "(unset)");
        EXPECT_EQ(WithoutProtectiveHeaders(WithCharset(c.charset, [&] { hContentType(c.type); })), c.header);
    }
}

TEST(Charset, ErrorPageHeaderNamesTheSet) {
    for (const char* charset : {"", "UTF-8", "EUC-KR"}) {
        std::string out = WithoutProtectiveHeaders(WithCharset(charset, [] {
            hDriverFrame frame;
            try {
                hError("Broken %s", "x");
            } catch (const hExitCalled&) {
            }
        }));
        std::string header = *charset ? std::string("Content-type: text/html; charset=") + charset + "\n\n"
                                      : "Content-type: text/html\n\n";
        EXPECT_EQ(out.rfind(header + "<html>\n<body bgcolor=white>\n", 0), 0u) << cgitest::show(out);
    }
}

TEST(Charset, FixedKoreanTextsInTheSet) {
    const std::string euc_font = "\xB1\xBC\xB8\xB2", euc_circle = "\xA1\xDB";
    const std::string utf_font = "\xEA\xB5\xB4\xEB\xA6\xBC", utf_circle = "\xE2\x97\x8B";
    ASSERT_EQ(utf_font, "굴림");
    ASSERT_EQ(utf_circle, "○");
    struct Case {
        std::optional<std::string> charset;
        std::string font, circle;
    };
    const Case cases[] = {
        {"", euc_font, euc_circle},  // no set declared: the bytes pages always carried
        {std::nullopt, utf_font, utf_circle},
        {"UTF-8", utf_font, utf_circle},
        {"utf8", utf_font, utf_circle},
        {"Utf_8", utf_font, utf_circle},
        {"EUC-KR", euc_font, euc_circle},
        {"euc-kr", euc_font, euc_circle},
        {"CP949", euc_font, euc_circle},
        {"windows-949", euc_font, euc_circle},
        {"KS_C_5601-1987", euc_font, euc_circle},
        // A set that holds neither: names and references every set can carry.
        {"ISO-8859-1", "Gulim", "&#9675;"},
        {"windows-1252", "Gulim", "&#9675;"},
        {"UTF-16", "Gulim", "&#9675;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset ? "«" + *c.charset + "»" : "(unset)");
        EXPECT_EQ(WithCharset(c.charset, [] { hWriteRaw(FontK()); }), c.font);
        EXPECT_EQ(WithCharset(c.charset, [] { hWriteRaw(CircleK2()); }), c.circle);
    }
}

TEST(Charset, MailHeadDeclaresTheSet) {
    const std::string utf8 = "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                             "Content-Transfer-Encoding: 8bit\n";
    const std::string euc = "MIME-Version: 1.0\nContent-Type: text/plain; charset=EUC-KR\n"
                            "Content-Transfer-Encoding: 8bit\n";
    const std::string shipped = utf8 + "\nSomebody signed your guestbook.\n\n----\n";
    struct Case {
        const char* label;
        std::string charset;
        std::optional<std::string> head;
        std::string out;
    };
    const Case cases[] = {
        // No set: the template as it is, or the empty line that ends the block.
        {"no set, shipped template", "", shipped, shipped},
        {"no set, own lines", "", "X-One: 1\nContent-Type: text/plain; charset=KOI8-R\n\nBody\n",
         "X-One: 1\nContent-Type: text/plain; charset=KOI8-R\n\nBody\n"},
        {"no set, no template", "", std::nullopt, "\n"},
        // A set: declared once, by the program, in place of the template's own.
        {"UTF-8, shipped template: the same bytes", "UTF-8", shipped, shipped},
        {"EUC-KR, shipped template", "EUC-KR", shipped, euc + "\nSomebody signed your guestbook.\n\n----\n"},
        {"no template", "EUC-KR", std::nullopt, euc + "\n"},
        {"template without MIME lines", "UTF-8", "X-Test: head\n\n", utf8 + "X-Test: head\n\n"},
        {"other lines kept in order", "EUC-KR",
         "X-One: 1\ncontent-type: text/plain;\n charset=UTF-8\nX-Two: 2\nMIME-VERSION: 1.0\n\nBody\n",
         euc + "X-One: 1\nX-Two: 2\n\nBody\n"},
        {"body lines are not headers", "EUC-KR", "\nContent-Type: in the body\n",
         euc + "\nContent-Type: in the body\n"},
        {"CRLF lines", "UTF-8", "X-A: 1\r\nContent-Type: text/plain\r\n\r\nBody\r\n",
         utf8 + "X-A: 1\r\n\r\nBody\r\n"},
        {"no empty line in the template", "UTF-8", "X-A: 1\n", utf8 + "X-A: 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(WithCharset(c.charset, [&] { hWriteRaw(MailHead(c.head)); }), c.out);
    }
}

}  // namespace
