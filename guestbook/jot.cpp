// What every mode shares: the board's paths, its name's rule, the board
// settings' table and the reading of db.conf, the fixed texts of the view
// modes.
#include <charconv>
#include <climits>
#include <string_view>

#include "jot.h"
#include "jot_i18n.h"

std::string BoardDir(const std::string& db) { return std::string(kDataDir) + "/" + db; }

namespace {
// data/<db>/<name><suffix>, made in one string.
std::string board_file(const std::string& db, std::string_view name, std::string_view suffix = {}) {
    std::string path;
    path.reserve(std::string_view(kDataDir).size() + db.size() + name.size() + suffix.size() + 2);
    path += kDataDir;
    path += '/';
    path += db;
    path += '/';
    path += name;
    path += suffix;
    return path;
}
}  // namespace

std::string BoardPath(const std::string& db, const std::string& file) { return board_file(db, file); }

std::string ArticlePath(const std::string& db, int number) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return board_file(db, std::string_view(digits, static_cast<std::size_t>(end - digits)), ".dat");
}

int ArticleFileNumber(std::string_view name) {
    if (!name.ends_with(".dat")) return 0;
    name.remove_suffix(4);
    if (name.empty() || name.size() > 10 || name[0] == '0') return 0;
    long long n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= INT_MAX ? static_cast<int>(n) : 0;
}

std::string OneLine(std::string value) {
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

namespace {

struct FixedTexts {
    const char* font;
    const char* circle;
};

const FixedTexts& texts_for(const std::string& charset) {
    static constexpr FixedTexts kEucKr{"\xB1\xBC\xB8\xB2", "\xA1\xDB"};
    static constexpr FixedTexts kUtf8{"\xEA\xB5\xB4\xEB\xA6\xBC", "\xE2\x97\x8B"};  // 굴림, ○
    static constexpr FixedTexts kOther{"Gulim", "&#9675;"};
    // Names compared without case, "-" and "_": utf8, UTF-8, Euc_KR, ...
    std::string name;
    for (char c : charset)
        if (c != '-' && c != '_') name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name.empty()) return kEucKr;
    if (name == "utf8") return kUtf8;
    // EUC-KR and the sets that extend it keep its bytes.
    static constexpr std::string_view kEucKrNames[] = {"euckr", "cp949", "uhc", "windows949", "ksc56011987",
                                                       "ksc5601", "csksc56011987", "cseuckr"};
    for (std::string_view n : kEucKrNames)
        if (name == n) return kEucKr;
    return kOther;
}

// The list page asks on every row of every article: the answer is worked out
// once for each value of the setting (which a FastCGI request may change),
// not on each call.
const FixedTexts& fixed_texts() {
    thread_local std::string known_for;
    thread_local const FixedTexts* known = nullptr;
    const std::string& charset = hSettings().charset;
    if (!known || charset != known_for) {
        known = &texts_for(charset);
        known_for = charset;
    }
    return *known;
}

}  // namespace

const char* FontK() { return fixed_texts().font; }
const char* CircleK2() { return fixed_texts().circle; }

BoardNameFault CheckBoardName(std::string_view name) {
    if (name.empty()) return BoardNameFault::Empty;
    if (!hStr09AZaz(name)) return BoardNameFault::NotLettersAndDigits;
    if (name.size() > kMaxBoardName) return BoardNameFault::TooLong;
    return BoardNameFault::BoardNameOk;
}

void GetDB(BoardRequest& request) {
    std::optional<std::string> db = hValue("db");
    switch (CheckBoardName(db.value_or(""))) {
        case BoardNameFault::Empty: hError(hBadRequest, "%s", hRaw(T("You must specify the database name.")));
        case BoardNameFault::NotLettersAndDigits:
            hError(hBadRequest, "%s",
                   hRaw(TMarkup("The access to the database(%s) is canceled.<br>Only regular expression is allowed "
                                "for the database name.",
                                {*db})));
        case BoardNameFault::TooLong: hError(hBadRequest, "%s", hRaw(T("The database name is too long.")));
        case BoardNameFault::BoardNameOk: break;
    }
    if (!hCheckFile(BoardDir(*db))) hError(hNotFound, "%s", hRaw(TMarkup("There is no database named '%s'.", {*db})));
    request.db = *db;
    request.mode = hValue("mode").value_or("list");
    request.lastnum = hReadCounter(BoardPath(request.db, "lastnum.conf"));
    if (request.lastnum < 0)
        hError(hUnavailable, "%s", hRaw(TMarkup(kDamagedBoard, {request.db.c_str()})));
    request.Num = hiValue("Num");
    request.password = hValue("password");
}

const std::vector<BoardSetting>& BoardSettings() {
    using K = SettingKind;
    using C = BoardConfig;
    static const std::vector<BoardSetting> settings = {
        {"Password", nullptr, "", "cPassword", K::Password, N_("New Password")},
        {"Message", &C::Message, "This text will be appeared at top of the articles", "cMessage", K::Text,
         "Title Message", false, "size=60 maxlength=800"},
        {"HomeURL", &C::HomeURL, "http://Your HomePage URL", "cHomeURL", K::Text, N_("HomePage URL"), false,
         "size=40 maxlength=100"},
        {"HomeTarget", &C::HomeTarget, "", "cHomeTarget", K::Text, N_("Target Frame"), true, "size=10 maxlength=20"},
        {"BackURL", &C::BackURL, "http://Previous Page URL", "cBackURL", K::Text, N_("Back URL"), false,
         "size=40 maxlength=100"},
        {"BackTarget", &C::BackTarget, "", "cBackTarget", K::Text, N_("Target Frame"), true, "size=10 maxlength=20"},
        {"LinkTarget", &C::LinkTarget, "_top", "cLinkTarget", K::Choice, N_("Link Target"), false, "", "",
         {{"", N_("Current Frame")}, {"_top", N_("Full Screen")}}},
        // English is offered; the Korean view modes are named, not chosen
        // (each behind a circle mark instead of a button), but on a board in
        // Korean, where they are buttons too.
        {"ViewMode", &C::ViewMode, "0", "cViewMode", K::Choice, N_("View Mode"), false, "", "",
         {{"0", N_("English")}, {nullptr, N_("Korean"), "1"}, {nullptr, N_("Korean2"), "2"}, {nullptr, N_("Korean3"), "3"}}},
        {"HTMLMode", &C::HTMLMode, "false", "cHTMLMode", K::Choice, N_("HTML Mode"), false, "", "",
         {{"true", N_("Accept HTML")}, {"false", N_("Ignore HTML & Auto Link")}}, true},
        {"AdminName", &C::AdminName, "", "cAdminName", K::Text, N_("Administrator Name"), false,
         " size=20 maxlength=20"},
        {"AdminEmail", &C::AdminEmail, "", "cAdminEmail", K::Text, N_("Administrator E-mail"), false,
         " size=60 maxlength=60"},
        {"MailToAdmin", &C::MailToAdmin, "true", "cMailToAdmin", K::Choice, N_("Mail to Administrator"), false, "",
         "", {{"true", N_("Yes, I wanna get a posting article by e-mail")}, {"false", N_("No, don't do that")}}, true},
        {"TableWidth", &C::TableWidth, "600", "cTableWidth", K::Text, N_("Table Width"), false, " size=8 maxlength=4",
         N_(" Pixels")},
        {"ArticlesPerPage", &C::ArticlesPerPage, "15", "cArticlesPerPage", K::Text, N_("Articles per Page"), false,
         "size=8 maxlength=4", N_(" ( Zero means limitless )"), {}, true},
        {"WriteName", &C::WriteName, "must", "cWriteName", K::Visibility, N_("Field Name")},
        {"WriteSex", &C::WriteSex, "false", "cWriteSex", K::Visibility, N_("Field Sex")},
        {"WriteBirth", &C::WriteBirth, "false", "cWriteBirth", K::Visibility, N_("Field Birth")},
        {"WriteEmail", &C::WriteEmail, "true", "cWriteEmail", K::Visibility, N_("Field Email")},
        {"WriteHomeURL", &C::WriteHomeURL, "true", "cWriteHomeURL", K::Visibility, N_("Field HomePage URL")},
        {"WriteHomeTitle", &C::WriteHomeTitle, "false", "cWriteHomeTitle", K::Visibility, N_("Field HomePage Title")},
        {"WritePhone", &C::WritePhone, "false", "cWritePhone", K::Visibility, N_("Field Phone")},
        {"WriteAddress", &C::WriteAddress, "false", "cWriteAddress", K::Visibility, N_("Field Address")},
        {"WriteText", &C::WriteText, "must", "cWriteText", K::Visibility, N_("Field Text"), false, "", "", {}, true},
        // The way the list page shows an article; without a line, as it
        // always has.
        {"LineBreaks", &C::LineBreaks, "no", "cLineBreaks", K::Choice, N_("Line Breaks"), false, "", "",
         {{"yes", N_("Keep the lines of a comment")}, {"no", N_("Join them into one")}}, false, true},
        {"ShowAddress", &C::ShowAddress, "yes", "cShowAddress", K::Choice, N_("Visitor's Address"), false, "", "",
         {{"yes", N_("Show the IP address and host")}, {"no", N_("Show neither")}}, false, true},
        {"ShowEmail", &C::ShowEmail, "link", "cShowEmail", K::Choice, N_("Visitor's E-mail"), false, "", "",
         {{"link", N_("Show it as a link")}, {"no", N_("Show the name only")}}, true, true},
        // Pages by number below the list (first, previous, nearby, next, last).
        {"Pager", &C::Pager, "no", "cPager", K::Choice, N_("Pages"), false, "", "",
         {{"yes", N_("Links to the pages by number")}, {"no", N_("UP and DOWN only")}}, false, true},
        // The fixed texts' language; empty: the installation's (INKLY_LANGUAGE).
        {"Language", &C::Language, "", "cLanguage", K::Choice, N_("Language"), false, "", "",
         {{"", N_("The installation's")},
          {"en", N_("English")},
          {"ko", N_("Korean")},
          {"de", N_("German")},
          {"fr", N_("French")},
          {"es", N_("Spanish")},
          {"ja", N_("Japanese")}},
         true, true},
        // The owner's sign-in: the password once, then the pages behind it
        // open by a cookie until it ends; without a line, asked every time.
        {"SignIn", &C::SignIn, "no", "cSignIn", K::Choice, "Owner's Sign-in", false, "", "",
         {{"yes", "Stay signed in after the password"}, {"no", "Ask for the password on every page"}}, false, true},
        // Approve and delete links in the notice mail (with INKLY_SITE_URL).
        {"MailLinks", &C::MailLinks, "no", "cMailLinks", K::Choice, "Links in the Mail", false, "", "",
         {{"yes", "Approve and delete from the notice mail"}, {"no", "No links"}}, true, true},
    };
    return settings;
}

std::string NewBoardConfig() {
    // Comments keep their lines; a visitor's address and e-mail stay private.
    static constexpr std::pair<std::string_view, std::string_view> kRecommended[] = {
        {"LineBreaks", "yes"}, {"ShowAddress", "no"}, {"ShowEmail", "no"}, {"Pager", "yes"}, {"Language", ""}, {"SignIn", "yes"}, {"MailLinks", "yes"}};
    std::string conf;
    for (const BoardSetting& s : BoardSettings())
        for (const auto& [key, value] : kRecommended)
            if (s.optional && key == s.key) conf += hfLine(key, value);
    return conf;
}

ArticleView BoardArticleView(const BoardConfig& config) {
    ArticleView view;
    view.line_breaks = config.LineBreaks == "yes";
    view.show_address = config.ShowAddress != "no";
    view.show_email = config.ShowEmail != "no";
    view.owner_name = config.AdminName;
    return view;
}

void GetConfig(const std::string& path, BoardConfig& config, const BoardRequest& request) {
    // A configuration that exists but cannot be read must not make the board
    // look new: whoever saved the admin form next would take it over.
    int error = 0;
    std::optional<std::string> data = hReadFile(path, &error);
    if (!data && !hFileMissing(error))
        hError(hUnavailable, "%s", hRaw(TMarkup(kDamagedBoard, {request.db.c_str()})));
    // One pass over the file; the first line of a name holds its value.
    const std::vector<BoardSetting>& settings = BoardSettings();
    static const std::vector<std::string_view> keys = [&settings] {
        std::vector<std::string_view> names;
        for (const BoardSetting& s : settings) names.emplace_back(s.key);
        return names;
    }();
    std::vector<bool>& given = config.named;
    given.assign(settings.size(), false);
    config.Password.reset();
    if (data)
        hfEach(*data, [&](std::string_view name, std::string_view value) {
            for (std::size_t i = 0; i < settings.size(); ++i) {
                if (given[i] || name != keys[i]) continue;
                given[i] = true;
                if (settings[i].kind == SettingKind::Password) config.Password = std::string(value);
                else config.*settings[i].field = std::string(value);
                return;
            }
        });
    for (std::size_t i = 0; i < settings.size(); ++i)
        if (!given[i] && settings[i].kind != SettingKind::Password) config.*settings[i].field = settings[i].fallback;
    // The board's own language for the rest of the request, or the
    // installation's.
    SetLanguage(config.Language.empty() ? std::string_view(hSettings().language) : config.Language);
}

