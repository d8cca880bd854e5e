// Text as the spam guard compares it: what a reader sees, not the bytes
// that were sent.
#pragma once

#include <string>
#include <string_view>

// Whether `text` is UTF-8 throughout.
bool IsUtf8(std::string_view text);
// `text` folded so that the variants a reader cannot tell apart compare
// equal: entities decoded (and with `markup`, a comment of HTML mode, the
// tags removed, as the list page shows it), percent escapes decoded, then
// Unicode compatibility forms, case and invisible characters folded
// (NFKC_Casefold: fullwidth letters, ligatures, non-ASCII case, zero-width
// characters, soft hyphens), lookalike letters of other scripts mapped to
// one prototype (the confusables skeleton, so a Cyrillic 'а' reads as 'a'),
// and each run of white space made one blank, none at the ends.  Text that
// is not UTF-8 (a board in another character set) is folded in its ASCII
// letters and blanks only.
std::string FoldText(std::string_view text, bool markup = false);
