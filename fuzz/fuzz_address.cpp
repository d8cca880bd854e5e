// Address checks and URL encoding: hCheckEmail, hCheckURL, hURLencode.
#include <cctype>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view in = fuzz::bytes(data, size);

    // An accepted address is short, has one '@' not at the start, 1-4 dots
    // after it, no dot at the start, before the '@', after the '@' or after
    // another dot, '+' only before the '@', and only letters, digits, '-'
    // and '_' besides.
    if (hCheckEmail(in)) {
        FUZZ_CHECK(size <= 60);
        std::size_t at = in.find('@');
        FUZZ_CHECK(at != std::string_view::npos && at > 0);
        FUZZ_CHECK(in.find('@', at + 1) == std::string_view::npos);
        FUZZ_CHECK(in[at - 1] != '.');
        FUZZ_CHECK(in.find('+', at) == std::string_view::npos);
        std::size_t dots = 0;
        for (std::size_t i = 0; i < size; ++i) {
            unsigned char c = data[i];
            if (c == '.') {
                dots += i > at;
                FUZZ_CHECK(i > 0 && data[i - 1] != '.' && data[i - 1] != '@');
            } else if (c != '@' && c != '+') {
                FUZZ_CHECK(c < 0x80 && (std::isalnum(c) || c == '-' || c == '_'));
            }
        }
        FUZZ_CHECK(dots >= 1 && dots <= 4);
    }
    FUZZ_CHECK(hCheckEmail(std::nullopt) == 0);

    static constexpr std::string_view schemes[] = {"http://", "https://", "ftp://", "telnet://", "mailto:",
                                                   "news:"};
    bool known = false;
    for (std::string_view s : schemes) known = known || in.substr(0, s.size()) == s;
    FUZZ_CHECK(hCheckURL(in) == (known ? 1 : 0));
    FUZZ_CHECK(hCheckURL(std::nullopt) == 0);

    // Every byte but the blank becomes %xx; the blank becomes '+'.
    std::optional<std::string> encoded = hURLencode(in);
    FUZZ_CHECK(encoded);
    std::size_t blanks = 0;
    for (unsigned char c : in) blanks += c == ' ';
    FUZZ_CHECK(encoded->size() == 3 * size - 2 * blanks);
    for (unsigned char c : *encoded) FUZZ_CHECK(c == '+' || c == '%' || std::isxdigit(c));
    std::string back = *encoded;
    _decode_query(back);
    FUZZ_CHECK(back == fuzz::c_text(in));
    FUZZ_CHECK(!hURLencode(std::nullopt));
    return 0;
}
