// Declarations of jot_maillink.cpp.
#pragma once

#include "jot.h"

// jot_maillink: the action links of the notice mail (MailLinks=yes).
// The mail's lines of links for article `number` (Approve only when
// `held`), each with a token naming the board, the article, the action and
// an expiry (INKLY_MAIL_LINK_LIFETIME); "" on a board without them.
std::string MailLinkLines(const std::string& script_url, const std::string& db, const BoardConfig& config,
                          int number, bool held);
// mode=mail: a link's GET shows the article and one button; its POST acts,
// and the list page that follows says what was done.  A link altered,
// expired, made for another board or password, or used already gets an
// error page and changes nothing.
void jot_mail(BoardRequest& request, BoardConfig& config);
