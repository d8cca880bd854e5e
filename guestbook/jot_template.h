// The page templates of message/ (jot_template.cpp).
#pragma once

#include <string>

// The head template `path` (message/...head.html) as the start of the page,
// as it is but for two marks of the shipped templates: their
// `<html lang="en">` names the request's language when that is not English,
// and, with `feed_board`, the list head's "<!-- feed -->" becomes the link to
// that board's feed.  A template without them is sent byte for byte.  False
// when there is no such file (nothing is written).
bool SendHeadTemplate(const std::string& path, const std::string* feed_board = nullptr);
// The help text the list page links: message/help.<language>.txt in the
// request's language where the installation has one, else message/help.txt.
std::string HelpFile();
