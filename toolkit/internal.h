// Helpers shared by the toolkit's sources; not part of its interface.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "hcgi.h"

namespace hcgi_internal {

// Splits a parameter text into pairs appended to `list`; returns the count.
// Cookie names also lose the blank that follows each separator.
int decode_pairs(std::string text, PairList& list, char separator, bool trim_name = false);
// The debugging dump of a list of pairs.
void print_pairs(const PairList& list);
// The value of the first pair called `name`, or null.
const std::string* find_pair(const PairList& list, std::string_view name);
// printf into a string; none when the format fails.
std::optional<std::string> vformat(const char* format, va_list args);
// Whether a failed open means that the file is not there at all.
bool missing(int error);

}  // namespace hcgi_internal
