// The list page's pager: pages by number below the list.
#pragma once

#include <string>

// The pager of the list page that starts at article `start` of a board
// whose highest number is `lastnum`, `per_page` numbers a page: page p
// holds the numbers below lastnum - (p-1) * per_page + 1, so that any
// page's place is arithmetic and costs no walk over the board.  Links to
// the first, previous, nearby, next and last pages; empty when the board
// fits one page.
std::string PagerMarkup(const std::string& db, int start, int lastnum, long per_page);
