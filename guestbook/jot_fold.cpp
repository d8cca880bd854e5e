// The spam guard's folding of text (jot_fold.h), on ICU: its normalizer for
// NFKC_Casefold and its spoof checker for the confusables skeleton.
#include "jot_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>

#include <memory>

#include "jot_html.h"

bool IsUtf8(std::string_view text) {
    // ICU's converter, told to fail on the first sequence that is not.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), U_SENTINEL, nullptr,
                         &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

namespace {


int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        if (text[i] == '%' && i + 2 < text.size() && (high = hex_digit(text[i + 1])) >= 0 &&
            (low = hex_digit(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The text a page shows for `text`: with `markup` the comment as HTML mode
// writes it, read as a browser reads it; otherwise the text with its
// entities decoded (a '<' stays a '<').
std::string shown(std::string_view text, bool markup) {
    if (markup) return HtmlText(SanitizeHtml(text));
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string escaped;
    for (char c : text) {
        if (c == '<') escaped += "&lt;";
        else escaped += c;
    }
    return HtmlText(escaped);
}

// The spoof checker: made once for the process, used read-only after (which
// ICU allows from any thread).  None when ICU cannot make one: the skeleton
// step is then left out.
const USpoofChecker* spoof_checker() {
    static const std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        if (U_FAILURE(status)) {
            if (made) uspoof_close(made);
            made = nullptr;
        }
        return std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)>(made, uspoof_close);
    }();
    return checker.get();
}

// Each run of white space one blank, none at the ends.
icu::UnicodeString one_blank_each(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    bool blank = false;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (u_isUWhiteSpace(c)) {
            blank = !out.isEmpty();
            continue;
        }
        if (blank) out.append(static_cast<UChar>(' '));
        blank = false;
        out.append(c);
    }
    return out;
}

std::string ascii_folded(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

std::string FoldText(std::string_view text, bool markup) {
    if (text.empty()) return std::string();
    // (the parser would read bytes of another character set as U+FFFD,
    // which matches nothing: such text keeps its bytes)
    if (!IsUtf8(text)) return ascii_folded(percent_decoded(text));
    const std::string plain = shown(text, markup);
    std::string decoded = percent_decoded(plain);
    // (escapes that make no UTF-8 stay as they were)
    if (!IsUtf8(decoded)) decoded = plain;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) return ascii_folded(decoded);
    icu::UnicodeString s = fold->normalize(icu::UnicodeString::fromUTF8(decoded), status);
    if (U_FAILURE(status)) return ascii_folded(decoded);
    // Lookalikes: each character beyond ASCII as its prototype.  ASCII
    // stays as written ("casin0" is not "casino"): only another script's
    // letters are read as the letters they imitate.  (The checker is made
    // only for text that needs it.)
    bool beyond_ascii = false;
    for (int32_t i = 0; i < s.length() && !beyond_ascii; ++i) beyond_ascii = s.charAt(i) >= 0x80;
    if (const USpoofChecker* checker = beyond_ascii ? spoof_checker() : nullptr) {
        icu::UnicodeString mapped, one, skeleton;
        bool changed = false;
        for (int32_t i = 0; i < s.length();) {
            const UChar32 c = s.char32At(i);
            i += U16_LENGTH(c);
            UErrorCode step = U_ZERO_ERROR;
            if (c >= 0x80) {
                one.setTo(c);
                uspoof_getSkeletonUnicodeString(checker, 0, one, skeleton, &step);
                if (U_SUCCESS(step) && skeleton != one) {
                    mapped.append(skeleton);
                    changed = true;
                    continue;
                }
            }
            mapped.append(c);
        }
        // (a skeleton is in NFD, and a prototype may be a capital: folded again)
        if (changed) s = fold->normalize(mapped, status);
        if (U_FAILURE(status)) return ascii_folded(decoded);
    }
    std::string out;
    one_blank_each(s).toUTF8String(out);
    return out;
}
