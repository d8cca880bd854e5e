// The text filter: hPuts in every mode 0-6 and hPrintf, with what they write
// checked where the mode fixes it exactly.
#include "fuzz_common.h"

namespace {

std::string filtered(int mode, std::string_view text) {
    fuzz::Capture capture;
    hPuts(mode, text);
    return capture.text();
}

// Escaped text read back: the four entities the filter writes.
std::string unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        for (const auto& [entity, c] : entities)
            if (text.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                matched = true;
                break;
            }
        if (!matched) out += text[i++];
    }
    return out;
}

// The text with every <...> region and every stray '>' left out.
std::string without_tags(std::string_view text) {
    std::string out;
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discard_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view in = fuzz::bytes(data, size);

    // Mode 0 writes the text as it is.
    FUZZ_CHECK(filtered(0, in) == in);
    // Mode 1 escapes: nothing of the markup is left, and it reads back whole.
    {
        std::string out = filtered(1, in);
        FUZZ_CHECK(out.find_first_of("<>\"") == std::string::npos);
        FUZZ_CHECK(unescape(out) == in);
    }
    // Mode 4 drops tags.
    FUZZ_CHECK(filtered(4, in) == without_tags(in));
    // The link modes: an escaping one never lets a '<' of the text through
    // (each '<' left is the start of a link the filter made).
    for (int mode : {2, 3}) {
        std::string out = filtered(mode, in);
        for (std::size_t i = out.find('<'); i != std::string::npos; i = out.find('<', i + 1))
            FUZZ_CHECK(out.compare(i, 9, "<a href='") == 0 || out.compare(i, 4, "</a>") == 0);
    }
    for (int mode : {5, 6}) (void)filtered(mode, in);

    // Any other mode is the error page.
    for (int mode : {-1, 7}) {
        hResetRequest();
        try {
            // hError ends the request by throwing only inside a driver.
            hDriverFrame frame;
            hPuts(mode, in);
            FUZZ_CHECK(!"an invalid mode was accepted");
        } catch (const hExitCalled& e) {
            FUZZ_CHECK(e.status == 1);
        }
    }

    // hPrintf writes at most 1000 bytes; a longer text is the error page.
    const std::string text = fuzz::c_text(in);
    for (int mode = 0; mode <= 6; ++mode) {
        hResetRequest();
        try {
            hDriverFrame frame;
            int n = hPrintf(mode, "%s|%d|%s", text.c_str(), mode, text.c_str());
            FUZZ_CHECK(n == static_cast<int>(2 * text.size() + 3));
            FUZZ_CHECK(n <= 1000);
        } catch (const hExitCalled& e) {
            FUZZ_CHECK(e.status == 1 && 2 * text.size() + 3 > 1000);
        }
    }
    hResetRequest();
    return 0;
}
