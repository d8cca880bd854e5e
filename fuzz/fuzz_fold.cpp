// The spam guard's folding: whatever a visitor posts, FoldText ends, and
// what it gives for UTF-8 text is UTF-8 with single blanks between words and
// none at the ends, in both readings (plain text and HTML mode's comment).
#include <unicode/ustring.h>

#include "fuzz_common.h"
#include "jot_fold.h"

namespace {

bool is_utf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), U_SENTINEL, nullptr,
                         &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size > 16384) return 0;  // a comment's most
    const std::string_view text = fuzz::bytes(data, size);
    for (bool markup : {false, true}) {
        const std::string folded = FoldText(text, markup);
        if (!is_utf8(text)) continue;
        FUZZ_CHECK(is_utf8(folded));
        FUZZ_CHECK(folded.empty() || (folded.front() != ' ' && folded.back() != ' '));
        FUZZ_CHECK(folded.find("  ") == std::string::npos);
    }
    return 0;
}
