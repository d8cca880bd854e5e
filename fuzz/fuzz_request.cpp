// Request decoding: _x2c, _decode_query, _makeword, hRemoveSpace, hStr09AZaz,
// and the parameter and cookie lists built from a query string and a cookie
// header, the query string under a parameter limit small enough for inputs
// to pass it.
#include <cctype>
#include <cstdlib>

#include "fuzz_common.h"

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(c) - 'a' + 10;
}

// The number of pairs a parameter text splits into at `separator`.
std::size_t pair_count(const std::string& text, char separator) {
    if (text.empty()) return 0;
    std::size_t n = 1;
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == separator) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discard_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string in(fuzz::bytes(data, size));

    // Two hex digits decode to their value, in either case.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        unsigned char v = _x2c(data[i], data[i + 1]);
        if (std::isxdigit(data[i]) && std::isxdigit(data[i + 1]))
            FUZZ_CHECK(v == hex_value(data[i]) * 16 + hex_value(data[i + 1]));
    }

    // Decoding never grows a text and leaves no NUL in it; a text without
    // escapes only loses what follows a NUL.
    {
        std::string d = in;
        _decode_query(d);
        FUZZ_CHECK(d.size() <= in.size());
        FUZZ_CHECK(d.find('\0') == std::string::npos);
        if (in.find_first_of("%+") == std::string::npos) FUZZ_CHECK(d == fuzz::c_text(in));
        // hURLencode output decodes back to the text.
        std::optional<std::string> encoded = hURLencode(d);
        FUZZ_CHECK(encoded);
        std::string back = *encoded;
        _decode_query(back);
        FUZZ_CHECK(back == d);
    }

    // A word and the rest put together again give the line.
    for (char stop : {'&', '=', ';', size ? static_cast<char>(data[0]) : '\0'}) {
        std::string line = in;
        std::string word = _makeword(line, stop);
        FUZZ_CHECK(word.find(stop) == std::string::npos);
        if (in.find(stop) != std::string::npos) FUZZ_CHECK(word + stop + line == in);
        else FUZZ_CHECK(word == in && line.empty());
    }

    // Trimming leaves a piece of the text without blanks at its ends, and a
    // second trim changes nothing.
    {
        std::string t = in;
        hRemoveSpace(t);
        FUZZ_CHECK(in.find(t) != std::string::npos);
        if (!t.empty()) {
            FUZZ_CHECK(t.front() != ' ' && t.front() != '\t');
            FUZZ_CHECK(std::string_view(" \t\r\n").find(t.back()) == std::string_view::npos);
        }
        std::string again = t;
        hRemoveSpace(again);
        FUZZ_CHECK(again == t);
    }

    {
        bool plain = true;
        for (unsigned char c : in) plain = plain && c < 0x80 && std::isalnum(c);
        FUZZ_CHECK(hStr09AZaz(in) == (plain ? 1 : 0));
    }

    // The whole query string and cookie header paths.  A query string of
    // more pairs than the limit is refused with the error page before any
    // pair is made.
    hResetRequest();
    const std::string text = fuzz::c_text(in);
    constexpr std::size_t kMaxParams = 40;
    static fuzz::Environment env;
    env.set("REQUEST_METHOD", "GET");
    env.set("QUERY_STRING", text);
    env.set("HTTP_COOKIE", text);
    env.set("INKLY_MAX_PARAMS", std::to_string(kMaxParams));
    if (pair_count(text, '&') > kMaxParams) {
        bool refused = false;
        {
            // hError ends the request by throwing only inside a driver.
            hDriverFrame frame;
            try {
                hParse();
            } catch (const hExitCalled& end) {
                refused = end.status == 1;
            }
        }
        FUZZ_CHECK(refused);
        FUZZ_CHECK(hCurrentRequest().params.empty());
        hResetRequest();
        return 0;
    }
    FUZZ_CHECK(static_cast<std::size_t>(hParse()) == pair_count(text, '&'));
    FUZZ_CHECK(hParams().size() == pair_count(text, '&'));
    for (const PairNode& node : hParams()) {
        FUZZ_CHECK(hValue(node.name).has_value());
        FUZZ_CHECK(node.name.find('\0') == std::string::npos);
    }
    (void)hiValue("Num");
    FUZZ_CHECK(static_cast<std::size_t>(hcParse()) == pair_count(text, ';'));
    (void)hcValue("db");
    hPrint();
    hcPrint();
    hResetRequest();
    return 0;
}
