// The spam guard's folding: whatever a visitor posts, FoldText ends, and
// what it gives for UTF-8 text is UTF-8 with single blanks between words and
// none at the ends, in both readings (plain text and HTML mode's comment).
#include "fuzz_common.h"
#include "jot_fold.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size > 16384) return 0;  // a comment's most
    const std::string_view text = fuzz::bytes(data, size);
    for (bool markup : {false, true}) {
        const std::string folded = FoldText(text, markup);
        if (!IsUtf8(text)) continue;
        FUZZ_CHECK(IsUtf8(folded));
        FUZZ_CHECK(folded.empty() || (folded.front() != ' ' && folded.back() != ' '));
        FUZZ_CHECK(folded.find("  ") == std::string::npos);
    }
    return 0;
}
