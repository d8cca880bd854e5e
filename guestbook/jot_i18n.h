// The language of the program's fixed texts: GNU gettext catalogs below the
// installation's locale/ (built from po/), chosen per request.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The languages whose catalogs the program ships, by their codes ("de",
// "ko", ...); English is the program's own texts.
const std::vector<std::string_view>& ShippedLanguages();
// Whether `code` is a language a board or the installation may name.
bool LanguageShipped(std::string_view code);
// The fixed texts of the current request come from the catalog of
// `language` (a shipped code); empty or "en": the program's own English
// texts, byte for byte, with no catalog read at all.
void SetLanguage(std::string_view language);
// The language of the current request, "" for the program's own texts.
const std::string& CurrentLanguage();
// The character set of the current request's translated texts ("UTF-8",
// "EUC-KR", or the installation's INKLY_CHARSET); "" for the program's own
// English texts, which are ASCII.
std::string CurrentCodeset();
// `msgid` in the current language (its catalog's text, or `msgid` itself
// when the catalog has none).  The msgids are the program's English texts.
const char* T(const char* msgid);
// T(msgid) with each "%s" of it, in order, replaced by the next value, and
// each "%<n>$s" by the n-th (a language that puts them in another order); a
// catalog's text carries the same values as its msgid: msgfmt checks it.
std::string Tf(const char* msgid, std::initializer_list<std::string_view> values);
// Tf of a text that is markup of the program's own (an error page's message),
// with each value HTML-escaped; given to the page through hRaw.
std::string TMarkup(const char* msgid, std::initializer_list<std::string_view> values);
// Marks a text for the catalogs where it is translated later (a table).
#define N_(text) text
