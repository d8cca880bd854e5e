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
    // The texts in the pages' character set.  With none declared, Korean in
    // the EUC-KR bytes the fixed Korean texts have always had; the other
    // languages in UTF-8, which the shipped templates name (EUC-KR has no
    // letter of theirs beyond ASCII: "L?schen").
    const std::string& charset = hSettings().charset;
    const std::string codeset = !charset.empty() ? charset : code == "ko" ? "EUC-KR" : "UTF-8";
    if (codeset != s.codeset) {
        ::bind_textdomain_codeset(kDomain, codeset.c_str());
        s.codeset = codeset;
    }
    ::setenv("LANGUAGE", code.c_str(), 1);
    ++_nl_msg_cat_cntr;
}

const std::string& CurrentLanguage() { return state().code; }

std::string CurrentCodeset() { return state().code.empty() ? std::string() : state().codeset; }

const char* T(const char* msgid) {
    if (state().code.empty()) return msgid;
    return ::dgettext(kDomain, msgid);
}

namespace {

std::string fill(std::string_view text, const std::string_view* values, std::size_t count) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t next = 0;  // the value a plain "%s" takes
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%' || at + 1 == text.size()) {
            out += text[at];
            continue;
        }
        // "%s", or "%<n>$s" where a language puts the values in another order
        std::size_t index = next, end = at + 1;
        if (text[end] >= '1' && text[end] <= '9') {
            std::size_t n = 0;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') n = n * 10 + (text[end++] - '0');
            if (end + 1 >= text.size() || text[end] != '$' || text[end + 1] != 's') {
                out += text[at];
                continue;
            }
            index = n - 1;
            ++end;
        } else if (text[end] != 's') {
            out += text[at];
            continue;
        } else {
            ++next;
        }
        if (index < count) out.append(values[index]);
        at = end;
    }
    return out;
}

}  // namespace

std::string Tf(const char* msgid, std::initializer_list<std::string_view> values) {
    return fill(T(msgid), values.begin(), values.size());
}

std::string TMarkup(const char* msgid, std::initializer_list<std::string_view> values) {
    std::vector<std::string> escaped;
    escaped.reserve(values.size());
    for (std::string_view v : values) escaped.push_back(hEscape(v));
    const std::vector<std::string_view> views(escaped.begin(), escaped.end());
    return fill(T(msgid), views.data(), views.size());
}
