// The fixed texts in the language the installation or the board names,
// from the catalogs; without one, the program's own English bytes.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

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

namespace {

// The date line an article posted at `when` (UTC) has: year, month, day,
// hour and minute ("%2d" each) in the order of `order` ("ymd", "dmy") with
// `mark` between them.
std::string DateLine(std::time_t when, const std::string& order, char mark) {
    std::tm t{};
    ::gmtime_r(&when, &t);
    auto two = [](int n) {
        std::string text = std::to_string(n);
        if (text.size() < 2) text.insert(text.begin(), ' ');
        return text;
    };
    const std::string y = two(t.tm_year + 1900), m = two(t.tm_mon + 1), d = two(t.tm_mday);
    const std::string date = order == "ymd" ? y + mark + m + mark + d : d + mark + m + mark + y;
    return date + " (" + two(t.tm_hour) + ":" + two(t.tm_min) + ")";
}

struct BoardCase {
    const char* language;
    const char* charset;
    std::vector<std::string> list_texts;   // on the list page with one article
    std::vector<std::string> form_texts;   // on the signing form
    std::string missing_name;               // the page of a post without the Name a board requires
    std::string order;
    char mark;
};

// A Korean and a German board of one installation, asked alternately: one
// FastCGI process (INKLY_TEST_MODE=fastcgi) then serves both languages one
// request after another, and each page keeps its own.
TEST(Language, BoardsInKoreanAndGermanShowTheirLabelsButtonsMessagesAndDates) {
    Install in;
    const BoardCase cases[] = {
        {"ko", "UTF-8",
         {"\xEB\xB0\xA9\xEB\xAC\xB8 : ",                           // 방문 : 1
          ">\xEC\x9D\xB4\xEB\xA6\x84</font></td>",                  // 이름
          ">\xEB\x82\xB4\xEC\x9A\xA9</td>",                         // 내용
          "alt='\xEA\xB8\x80\xEC\x93\xB0\xEA\xB8\xB0'",             // 글쓰기
          "alt='\xEC\x82\xAD\xEC\xA0\x9C'"},                        // 삭제
         {"<label for=Name>\xEC\x9D\xB4\xEB\xA6\x84</label>",
          "<option>\xEB\x82\xA8\xEC\x9E\x90<option>\xEC\x97\xAC\xEC\x9E\x90</select>",  // 남자, 여자
          "value='    \xEB\x82\xA8\xEA\xB8\xB0\xEA\xB8\xB0    '"},  // 남기기
         "'\xEC\x9D\xB4\xEB\xA6\x84' \xEC\xB9\xB8\xEC\x9D\x84 \xEC\xB1\x84\xEC\x9B\x8C\xEC\x95\xBC "
         "\xED\x95\xA9\xEB\x8B\x88\xEB\x8B\xA4.",  // '이름' 칸을 채워야 합니다.
         "ymd", '.'},
        {"de", "UTF-8",
         {"Besuche : ", ">Name</font></td>", ">Kommentar</td>", "alt='Eintragen'", "alt='L\xC3\xB6schen'"},
         {"<label for=Name>Name</label>", "<option>Mann<option>Frau</select>", "<label for=Phone>Telefon</label>",
          "value='    Eintragen    '"},
         "Das Feld 'Name' muss ausgef\xC3\xBCllt werden.", "dmy", '.'},
    };
    const std::string boards[] = {"Guest1", "Guest2"};
    for (int i = 0; i < 2; ++i)
        in.configured_board(boards[i], std::string("MailToAdmin=false\nWriteName=must\nWriteSex=true\nWritePhone=true\nLanguage=") +
                                           cases[i].language + "\n");
    const cgitest::Env env = {{"INKLY_CHARSET", "UTF-8"}};
    std::time_t before[2], after[2];
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 2; ++i) {
            const BoardCase& c = cases[i];
            SCOPED_TRACE(c.language);
            if (round == 0) {
                auto refused = in.post("db=" + boards[i] + "&mode=writesave", "Text=hello", [&] {
                    cgitest::Env e = cgitest::Visitor();
                    e.insert(env.begin(), env.end());
                    return e;
                }());
                EXPECT_TRUE(Has(refused.body(), c.missing_name)) << refused.body();
                auto form = in.get("db=" + boards[i] + "&mode=write", env);
                for (const std::string& text : c.form_texts) EXPECT_TRUE(Has(form.body(), text)) << text;
                cgitest::Env visitor = cgitest::Visitor();
                visitor.insert(env.begin(), env.end());
                before[i] = std::time(nullptr);
                in.post("db=" + boards[i] + "&mode=writesave", "Name=Kim&Text=hello", visitor);
                after[i] = std::time(nullptr);
                continue;
            }
            auto list = in.get("db=" + boards[i], env);
            ASSERT_EQ(list.status, 0) << list.out;
            for (const std::string& text : c.list_texts) EXPECT_TRUE(Has(list.body(), text)) << text;
            EXPECT_TRUE(Has(list.body(), DateLine(before[i], c.order, c.mark)) ||
                        Has(list.body(), DateLine(after[i], c.order, c.mark)))
                << list.body();
            EXPECT_FALSE(Has(list.body(), "alt='Write'"));
        }
}

// Without a language the same pages keep the program's own English bytes.
TEST(Language, ABoardWithoutALanguageKeepsTheEnglishTexts) {
    Install in;
    in.configured_board("Guest1", "MailToAdmin=false\nWriteSex=true\nWriteBirth=true\n");
    auto form = in.get("db=Guest1&mode=write");
    for (const char* text : {"<label for=Name>Name</label>", "<option>Man<option>Woman</select>",
                             "value='    Sign    '", "<option>88 - 83 year<option>82 - 80 year"})
        EXPECT_TRUE(Has(form.body(), text)) << text;
}

}  // namespace

namespace {

// With no character set declared (INKLY_CHARSET empty) Korean keeps the
// EUC-KR bytes of the program's Korean texts, and the other languages are
// UTF-8, as the shipped templates say: EUC-KR has no German letter.  The
// boards asked alternately: one FastCGI process changes the set each time.
TEST(Language, WithoutADeclaredSetKoreanIsEucKrAndTheOthersUtf8) {
    Install in;
    struct Case {
        const char* board;
        const char* language;
        const char* button;
    };
    const Case cases[] = {
        {"Guest1", "ko", "alt='\xBB\xE8\xC1\xA6'"},  // 삭제 in EUC-KR
        {"Guest2", "de", "alt='L\xC3\xB6schen'"},
        {"Guest3", "fr", "alt='Supprimer'"},
        {"Guest4", "ja", "alt='\xE5\x89\x8A\xE9\x99\xA4'"},  // 削除
    };
    for (const Case& c : cases) {
        in.configured_board(c.board, std::string("MailToAdmin=false\nLanguage=") + c.language + "\n");
        cgitest::Env visitor = cgitest::Visitor();
        visitor["INKLY_CHARSET"] = "";
        ASSERT_EQ(in.post(std::string("db=") + c.board + "&mode=writesave", "Name=Kim&Text=hello", visitor).status, 0);
    }
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.language);
            auto page = in.get(std::string("db=") + c.board, {{"INKLY_CHARSET", ""}});
            EXPECT_TRUE(Has(page.body(), c.button)) << page.body();
        }
}

}  // namespace

namespace {

// The admin form in the board's language; on a board in Korean the Korean
// view modes are buttons too, and the signing form of such a mode is view
// mode 0's.
TEST(Language, TheAdminFormSpeaksTheBoardsLanguageAndKoreanBoardsChooseTheKoreanViewModes) {
    Install in;
    struct Case {
        const char* language;
        std::vector<std::string> texts;
        bool korean_modes;
    };
    const Case cases[] = {
        {"ko",
         {"value='\xEC\xA0\x80\xEC\x9E\xA5'",  // 저장
          "<input type='radio' name='cViewMode' value='1' > \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4</label>",
          "<input type='radio' name='cViewMode' value='3' > \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4" "3</label>"},
         true},
        {"de",
         {"value='Speichern'", "<label for=cHomeURL>Homepage-Adresse</label>", "> Pflicht</label>",
          "<b>Sprache</b>", "> Deutsch</label>"},
         false},
        {"", {"value='Save'", "> Must</label>", "<b>View Mode</b>"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        in.configured_board("Guest1", std::string("MailToAdmin=false\nLanguage=") + c.language + "\n");
        auto form = in.post("db=Guest1&mode=admin", "password=secret", {{"INKLY_CHARSET", "UTF-8"}});
        ASSERT_EQ(form.status, 0) << form.out;
        for (const std::string& text : c.texts) EXPECT_TRUE(Has(form.body(), text)) << text << "\n" << form.body();
        EXPECT_EQ(Has(form.body(), "name='cViewMode' value='2'"), c.korean_modes);
        // A board set to the second Korean view mode.
        in.configured_board("Guest1", std::string("MailToAdmin=false\nViewMode=2\nLanguage=") + c.language + "\n");
        auto write = in.get("db=Guest1&mode=write", {{"INKLY_CHARSET", "UTF-8"}});
        EXPECT_EQ(Has(write.body(), "<textarea name=Text"), c.korean_modes) << write.body();
    }
}

}  // namespace

namespace {

// The mail notice's lines in the board's language; its header lines stay
// the program's (ASCII: a header needs no encoding).
TEST(Language, TheMailNoticeSpeaksTheBoardsLanguage) {
    // The subject, translated, travels as encoded words (base64) in the
    // texts' set, each at most 75 characters and of whole characters.
    struct Case {
        const char* language;
        std::vector<std::string> lines;
        const char* charset = "UTF-8";
    };
    const Case cases[] = {
        {"de",
         {"Subject: =?UTF-8?B?W0fDpHN0ZWJ1Y2hdIE5ldWVyIEVpbnRyYWcu?=\n",  // [Gästebuch] Neuer Eintrag.
          "@@ Name      : Kim\n", "Administrator       : Admin One\n",
          "-- [ Kommentar ] --------------------------------------\nhello\n"}},
        {"ko",
         {"Subject: =?UTF-8?B?W+uwqeuqheuhnV0g7IOIIOq4gOydtCDrk7HroZ3rkJjsl4jsirXri4jri6Qu?=\n",
          "@@ \xEC\x9D\xB4\xEB\xA6\x84      : Kim\n", "---[ \xEB\x81\x9D ] ---"}},  // 이름, 끝
        // Korean without a declared set: its EUC-KR bytes, named so.
        {"ko", {"Subject: =?EUC-KR?B?W7nmuO23z10gu/UgsdvAzCC17rfPtce++r3AtM+02S4=?=\n"}, ""},
        // Two words: the second starts at a character, on a folded line.
        {"ja",
         {"Subject: =?UTF-8?B?W+OCsuOCueODiOODluODg+OCr10g5paw44GX44GE6KiY5LqL44GM5oqV56i/?=\n"
          " =?UTF-8?B?44GV44KM44G+44GX44Gf44CC?=\n"}},
        {"", {"Subject: [Guestbook] New article inserted.\n", "@@ Name      : Kim\n", "Administrator Name  : Admin One\n",
              "---[ End ] ---"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.charset);
        Install in;
        in.configured_board("Guest1", std::string("AdminName=Admin One\nAdminEmail=admin@example.com\n"
                                                  "MailToAdmin=true\nWriteText=true\nLanguage=") +
                                          c.language + "\n");
        cgitest::Env env = cgitest::Visitor();
        env["INKLY_CHARSET"] = c.charset;
        ASSERT_EQ(cgitest::Sign(in, {{"Name", "Kim"}, {"Text", "hello"}}, env).status, 0);
        in.wait_for_mail();
        const std::vector<std::string> mails = in.mails();
        ASSERT_EQ(mails.size(), 1u);
        for (const std::string& line : c.lines) EXPECT_TRUE(Has(mails.front(), line)) << line << "\n" << mails.front();
    }
}

}  // namespace

namespace {

// The held-articles page, the guard page and the guard's refusals in the
// board's language; the same board in English keeps its texts.
TEST(Language, TheHeldAndGuardPagesAndTheGuardsRefusalsSpeakTheBoardsLanguage) {
    struct Case {
        const char* language;
        const char* held_title;
        const char* guard_button;
        const char* duplicate;
    };
    const Case cases[] = {
        {"", "<b>Held articles</b>", "value='Guard settings'", "The same article is already on this board."},
        {"de", "<b>Zur\xC3\xBC" "ckgehaltene Eintr\xC3\xA4ge</b>", "value='Schutzeinstellungen'",
         "Derselbe Eintrag steht bereits in diesem G\xC3\xA4stebuch."},
        {"ko", "<b>\xEB\xB3\xB4\xEB\xA5\x98\xEB\x90\x9C \xEA\xB8\x80</b>", "value='\xEC\x8A\xA4\xED\x8C\xB8 \xEB\xB0\xA9\xEC\xA7\x80 \xEC\x84\xA4\xEC\xA0\x95'",
         "\xEA\xB0\x99\xEC\x9D\x80 \xEA\xB8\x80\xEC\x9D\xB4 \xEC\x9D\xB4\xEB\xAF\xB8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.language ? c.language : "(none)");
        Install in;
        std::string conf = "MailToAdmin=false\n";
        if (*c.language) conf += std::string("Language=") + c.language + "\n";
        in.configured_board("Guest1", conf);
        in.write("data/Guest1/guard.conf", "Duplicates=on\n");
        const cgitest::Env utf8 = {{"INKLY_CHARSET", "UTF-8"}};
        auto held = in.post("db=Guest1&mode=held", "password=secret", utf8);
        ASSERT_EQ(held.status, 0) << held.out;
        EXPECT_TRUE(Has(held.body(), c.held_title)) << held.body();
        EXPECT_TRUE(Has(held.body(), c.guard_button)) << held.body();
        ASSERT_EQ(in.post("db=Guest1&mode=writesave", "Name=A&Text=same+text", utf8).status, 0);
        auto again = in.post("db=Guest1&mode=writesave", "Name=A&Text=same+text", utf8);
        ASSERT_TRUE(again.error().has_value()) << again.out;
        EXPECT_TRUE(Has(*again.error(), c.duplicate)) << *again.error();
    }
}

}  // namespace

namespace {

// The shipped templates name the board's language in their html element, so
// that a screen reader reads a German board in German; the error page's own
// words follow the language too.  An English board, and a template of the
// owner's own, keep their bytes.
TEST(Language, TheShippedTemplatesNameTheBoardsLanguage) {
    Install in;
    for (const char* t : {"listhead.html", "writehead.html", "adminhead.html", "errorhead.html", "errortail.html"})
        in.write(std::string("message/") + t, cgitest::SourceFile(std::string("message/") + t));
    in.configured_board("Guest1", "MailToAdmin=false\nWriteName=must\nLanguage=de\n");
    in.configured_board("Guest2", "MailToAdmin=false\nWriteName=must\n");
    const cgitest::Env env = {{"INKLY_CHARSET", "UTF-8"}};
    cgitest::Env visitor = cgitest::Visitor();
    visitor.insert(env.begin(), env.end());
    struct Case {
        const char* board;
        const char* lang;
        std::vector<std::string> error_texts;
        std::vector<std::string> titles;  // of the list, the signing form, the admin form, the error page
    };
    const Case cases[] = {
        {"Guest1", "<html lang=\"de\">", {"<h1>Fehler</h1>", ">Zur\xC3\xBC" "ck</a> | <a href='InklyGuestbook.cgi?db=Guest1'>Zur\xC3\xBC" "ck zum G\xC3\xA4stebuch</a>"},
         {"<title>G\xC3\xA4stebuch</title>", "<title>Ins G\xC3\xA4stebuch eintragen</title>",
          "<title>G\xC3\xA4stebuch-Verwaltung</title>", "<title>G\xC3\xA4stebuch-Meldung</title>"}},
        {"Guest2", "<html lang=\"en\">", {"<h1>Error</h1>", ">Back</a> | <a href='InklyGuestbook.cgi?db=Guest2'>Back to the guestbook</a>"},
         {"<title>Guestbook</title>", "<title>Sign the guestbook</title>", "<title>Guestbook administration</title>",
          "<title>Guestbook message</title>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        const std::string db = std::string("db=") + c.board;
        const std::vector<std::pair<const char*, std::string>> pages = {
            {"list", in.get(db, env).body()},
            {"signing form", in.get(db + "&mode=write", env).body()},
            {"admin form", in.post(db + "&mode=admin", "password=secret", env).body()},
            {"error page", in.post(db + "&mode=writesave", "Text=hello", visitor).body()},
        };
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const auto& [label, page] = pages[i];
            SCOPED_TRACE(label);
            EXPECT_TRUE(Has(page, c.lang)) << page;
            EXPECT_EQ(page.find("<html lang="), page.rfind("<html lang="));
            EXPECT_TRUE(Has(page, c.titles[i])) << page;
        }
        // The skip link and the hidden heading follow the title.
        const std::string& list = pages[0].second;
        if (std::string_view(c.board) == "Guest1") {
            EXPECT_TRUE(Has(list, ">Weiter zu \xE2\x80\x9E" "Eintragen\xE2\x80\x9C</a>") &&
                        Has(list, "<h1 class=\"visually-hidden\">G\xC3\xA4stebuch</h1>"))
                << list;
        }
        for (const std::string& text : c.error_texts) EXPECT_TRUE(Has(pages[3].second, text)) << pages[3].second;
    }
    // The English bytes of the shipped head, untouched.
    const std::string english = in.get("db=Guest2&mode=write", env).body();
    const std::string head = cgitest::SourceFile("message/writehead.html");
    EXPECT_EQ(english.substr(0, head.size()), head);
    // A template of the owner's own is sent as it is, whatever the language.
    in.write("message/writehead.html", "<html lang=\"en-GB\"><body>\n");
    EXPECT_TRUE(Has(in.get("db=Guest1&mode=write", env).body(), "<html lang=\"en-GB\"><body>\n"));
}

}  // namespace

namespace {

// The list page links the help text in the board's language where the
// installation has it; the shipped ones start with a byte order mark, so a
// browser reads them as UTF-8 whatever the server says, and name every icon
// the English text names.
TEST(Language, TheListPageLinksTheHelpInTheBoardsLanguage) {
    Install in;
    in.write("message/help.txt", "help\n");
    in.write("message/help.de.txt", "Hilfe\n");
    in.configured_board("Guest1", "Language=de\n");
    in.configured_board("Guest2", "Language=ko\n");  // no Korean help here
    in.configured_board("Guest3");
    const std::pair<const char*, const char*> cases[] = {
        {"Guest1", "<a href='message/help.de.txt'>"},
        {"Guest2", "<a href='message/help.txt'>"},
        {"Guest3", "<a href='message/help.txt'>"},
    };
    for (const auto& [board, link] : cases) {
        SCOPED_TRACE(board);
        EXPECT_TRUE(Has(in.get(std::string("db=") + board, {{"INKLY_CHARSET", "UTF-8"}}).body(), link));
    }
    const std::string english = cgitest::SourceFile("message/help.txt");
    for (const char* language : {"ko", "de", "fr", "es", "ja"}) {
        SCOPED_TRACE(language);
        const std::string help = cgitest::SourceFile(std::string("message/help.") + language + ".txt");
        EXPECT_EQ(help.rfind("\xEF\xBB\xBF", 0), 0u);
        for (const char* icon : {"ADMIN", "HOME", "BACK", "HELP", "UP", "DOWN", "WRITE", "LIST", "DEL"}) {
            EXPECT_TRUE(Has(english, std::string("  ") + icon + " "));
            EXPECT_TRUE(Has(help, std::string("  ") + icon + " ")) << icon;
        }
    }
}

}  // namespace

namespace {

// The toolkit's own refusals, made before any board is read, speak the
// installation's language (the program's catalogs reach them through the
// request record); without one they keep their English bytes.
TEST(Language, TheToolkitsRefusalsSpeakTheInstallationsLanguage) {
    Install in;
    if (in.fastcgi()) GTEST_SKIP() << "a FastCGI process takes its settings from its own environment";
    in.configured_board("Guest1");
    struct Case {
        const char* language;
        const char* too_large;
        const char* too_slow;
    };
    const Case cases[] = {
        {"de", "Die Anfrage ist zu gro\xC3\x9F.", "Die Anfrage ist nicht innerhalb von 1 Sekunden angekommen."},
        {"", "The request is too large.", "The request did not arrive within 1 seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        cgitest::Env env = {{"INKLY_LANGUAGE", c.language}, {"INKLY_CHARSET", "UTF-8"}, {"INKLY_MAX_BODY", "99"}};
        EXPECT_TRUE(Has(in.post("db=Guest1", std::string(100, 'x'), env).body(), c.too_large));
        cgitest::Env pairs = {{"INKLY_LANGUAGE", c.language}, {"INKLY_CHARSET", "UTF-8"}, {"INKLY_MAX_PARAMS", "3"}};
        EXPECT_TRUE(Has(in.post("db=Guest1", "a=1&b=2&c=3&d=4", pairs).body(), c.too_large));
        const std::string body = "Name=Ann&Text=hi";
        cgitest::Env slow = {{"REQUEST_METHOD", "POST"},
                             {"QUERY_STRING", "db=Guest1&mode=writesave"},
                             {"CONTENT_LENGTH", std::to_string(body.size() + 100)},
                             {"INKLY_BODY_TIMEOUT", "1"},
                             {"INKLY_LANGUAGE", c.language},
                             {"INKLY_CHARSET", "UTF-8"}};
        auto r = in.run(slow, body, true);
        EXPECT_TRUE(Has(r.body(), c.too_slow)) << r.body();
    }
}

}  // namespace
