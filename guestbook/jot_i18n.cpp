// Fixed texts through GNU gettext.  A long-lived FastCGI process serves
// boards of several languages one request after another: the language is
// set per request through LANGUAGE, and the catalog cache told so.
#include "jot_i18n.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <memory>

#include "hcgi.h"

// glibc keys its cache of translations on the locale's name, not on
// LANGUAGE; this counter, bumped, makes it look the texts up again.
extern "C" int _nl_msg_cat_cntr;

namespace {

constexpr const char* kDomain = "inkly";

struct Language {
    std::string code;   // "" : the program's own texts
    bool bound = false; // the catalogs' folder and codeset are known to gettext
    std::string codeset;
};
Language& state() {
    static Language language;
    return language;
}

}  // namespace

const std::vector<std::string_view>& ShippedLanguages() {
    static const std::vector<std::string_view> codes = {"en", "ko", "de", "fr", "es", "ja"};
    return codes;
}

bool LanguageShipped(std::string_view code) {
    for (std::string_view c : ShippedLanguages())
        if (c == code) return true;
    return false;
}

void SetLanguage(std::string_view language) {
    Language& s = state();
    const std::string code = (language == "en" || !LanguageShipped(language)) ? "" : std::string(language);
    if (code == s.code) return;
    s.code = code;
    if (code.empty()) return;  // T() returns the msgids themselves
    if (!s.bound) {
        // A locale that is not "C" (gettext ignores LANGUAGE under "C");
        // C.UTF-8 is part of the C library itself, no locale to install.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        // The catalogs lie in the installation, the working directory.
        const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        ::bindtextdomain(kDomain, (std::string(cwd ? cwd.get() : ".") + "/locale").c_str());
        s.bound = true;
    }
    // The texts in the pages' character set; with none declared, the EUC-KR
    // bytes the fixed Korean texts have always had.
    const std::string& charset = hSettings().charset;
    const std::string codeset = charset.empty() ? "EUC-KR" : charset;
    if (codeset != s.codeset) {
        ::bind_textdomain_codeset(kDomain, codeset.c_str());
        s.codeset = codeset;
    }
    ::setenv("LANGUAGE", code.c_str(), 1);
    ++_nl_msg_cat_cntr;
}

const std::string& CurrentLanguage() { return state().code; }

const char* T(const char* msgid) {
    if (state().code.empty()) return msgid;
    return ::dgettext(kDomain, msgid);
}

std::string Tf(const char* msgid, std::initializer_list<std::string_view> values) {
    std::string_view text = T(msgid);
    std::string out;
    auto value = values.begin();
    for (std::size_t at; (at = text.find("%s")) != std::string_view::npos;) {
        out.append(text.substr(0, at));
        if (value != values.end()) out.append(*value++);
        text.remove_prefix(at + 2);
    }
    out.append(text);
    return out;
}
