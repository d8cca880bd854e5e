// Helpers shared by the toolkit's sources, and the steps of request decoding
// and the text filter that the unit tests check one by one; not part of the
// toolkit's interface (hcgi.h).
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "hcgi.h"

// The toolkit's internals, in a namespace of their own (their names begin
// with an underscore, which C++ reserves at global scope).
namespace hcgi_internal {

// Steps of request decoding: the raw query text or body of a method, the
// in-place %XX and '+' decoding, one hex pair; and cutting a word off a line,
// which no decoding takes any more (extras.cpp).
std::optional<std::string> _get_query(std::string_view method);
void _decode_query(std::string& text);
unsigned char _x2c(unsigned char hi, unsigned char lo);
std::string _makeword(std::string& line, char stop);

// The text filter's tokenizer: the token before the next delimiter (stored in
// `found`), continuing from `state` when `text` is none.
struct TokenState {
    std::string_view rest;
    bool done = true;
};
// The delimiters as a table of the 256 byte values: one look-up a byte.
struct ByteSet {
    bool has[256] = {};
    constexpr explicit ByteSet(std::string_view bytes) {
        for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
    }
};
std::optional<std::string_view> _strtok2(TokenState& state, std::optional<std::string_view> text,
                                         const ByteSet& delimiters, char& found);
std::optional<std::string_view> _strtok2(TokenState& state, std::optional<std::string_view> text,
                                         std::string_view delimiters, char& found);

// Splits a parameter text into pairs appended to `list`; returns the count.
// Cookie names also lose the blank that follows each separator.
int decode_pairs(std::string text, PairList& list, char separator, bool trim_name = false);
// The debugging dump of a list of pairs.
void print_pairs(const PairList& list);
// The value of the first pair called `name`, or null.
const std::string* find_pair(const PairList& list, std::string_view name);
// printf into a string; none when the format fails.
std::optional<std::string> vformat(const char* format, va_list args);

}  // namespace hcgi_internal
