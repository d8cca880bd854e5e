// The page templates: a head template sent with the request's language and,
// for the list page, the board's feed link in place of the shipped marks.
#include "jot_template.h"

#include <optional>
#include <string_view>

#include "jot.h"
#include "jot_i18n.h"

bool SendHeadTemplate(const std::string& path, const std::string* feed_board) {
    std::optional<std::string> head = hReadFile(path);
    if (!head) return false;
    // A screen reader reads the page in the language its html element
    // names; the shipped templates say English, which a board in another
    // language is not.
    static constexpr std::string_view kEnglish = "<html lang=\"en\">";
    if (const std::string& language = CurrentLanguage(); !language.empty() && language != "en")
        if (std::size_t at = head->find(kEnglish); at != std::string::npos) {
            head->replace(at, kEnglish.size(), "<html lang=\"" + hEscape(language) + "\">");
            // The shipped heads' own words (the title, the heading, the skip
            // link) in that language too: each stands whole between a tag's
            // end and the next tag.
            static constexpr const char* kShippedTexts[] = {
                N_("Guestbook"), N_("Guestbook administration"), N_("Guestbook message"), N_("Sign the guestbook"),
                N_("Skip to WRITE")};
            for (const char* text : kShippedTexts) {
                std::string english(1, '>'), translated(1, '>');
                english.append(text).push_back('<');
                translated.append(hEscape(T(text))).push_back('<');
                for (std::size_t from = head->find(english); from != std::string::npos;
                     from = head->find(english, from + translated.size()))
                    head->replace(from, english.size(), translated);
            }
        }
    // Where feed readers and browsers find the board's feed.
    static constexpr std::string_view kFeedMark = "<!-- feed -->";
    if (feed_board)
        if (std::size_t at = head->find(kFeedMark); at != std::string::npos)
            head->replace(at, kFeedMark.size(),
                          "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"" + hEscape(*feed_board) +
                              "\" href=\"" + kScriptName + "?db=" + hEscape(*feed_board) + "&amp;mode=feed\">");
    hWriteRaw(*head);
    return true;
}

std::string HelpFile() {
    const std::string& language = CurrentLanguage();
    if (!language.empty() && language != "en" && LanguageShipped(language)) {
        std::string translated = "message/help." + language + ".txt";
        if (hCheckFile(translated)) return translated;
    }
    return "message/help.txt";
}
