// HTML mode: visitors' markup through an allowlist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The comment as the list page writes it in HTML mode.  Markup made only of
// allowed elements and attributes (text formatting, font and colour, line
// breaks and paragraphs, lists, tables, images, and links to http, https,
// ftp or mailto URLs) comes out byte for byte as posted; everything else
// (scripts and styles, event handlers, other URL schemes, frames, objects,
// forms, head elements, comments, unknown elements) is dropped, and only
// what is dropped changes, and what the comment leaves open is closed at
// its end (end tags added), so that nothing of it holds the page's own
// markup.  Markup nested deeper than 100 elements is cut there: the rest of
// the comment follows as text, escaped.  Should the result, parsed again,
// hold anything outside the allowlist, the whole comment is written escaped
// instead; so is a comment of more than 4096 '<' (the parser's time would
// grow with the square of its nesting).  With `nofollow` (the board's guard
// setting), every link element it writes carries rel='nofollow ugc'.
std::string SanitizeHtml(std::string_view html, bool nofollow = false);

// Why the list page would not show `html` (a comment as the article file
// holds it) through the allowlist whole: too many tags, or markup nested
// deeper than 100 elements; null when it would.  A post in HTML mode is
// refused with it, so that no new article is cut.
const char* HtmlModeFault(std::string_view html);

// SanitizeHtml without the final check (for the fuzz target and the tests,
// which check that the check is never needed).
std::string SanitizeHtmlUnchecked(std::string_view html, bool nofollow = false);

// true when `html`, parsed as the content of a page's body, holds only
// allowed elements and attributes (links also rel='nofollow ugc'), each URL
// with an allowed scheme, and no comment.
bool HtmlIsAllowed(std::string_view html);

// What a browser would follow in `html` as the list page writes it in HTML
// mode (SanitizeHtml's result): the href of every link element, entities
// decoded, and the text between the tags, decoded, each run of it followed
// by a blank.
struct HtmlFollowed {
    std::vector<std::string> hrefs;
    std::string text;
};
HtmlFollowed HtmlLinksOf(std::string_view html);

// The text of `html` as a browser shows it: its text in document order,
// entities decoded, without tags or comments and with nothing put between
// the runs (so "vi<b></b>agra" reads "viagra").
std::string HtmlText(std::string_view html);
