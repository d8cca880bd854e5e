// Declarations of jot_guard.cpp.
#pragma once

#include "jot.h"
#include "jot_guard_settings.h"

// The posting checks.  GuardScreen runs before the board lock is taken (form
// token, honeypot, link cap, blocklist); GuardCheckLocked under it, with the
// article about to be stored and the highest number issued (duplicates, rate
// limit, a form token used before); GuardNotePost, still under the lock,
// after the article was stored (the rate state, the used token).
// A refused post ends the run with an error page and one line on standard
// error naming the board, the reason and the client address.
// GuardScreen looks at `stored`, the article as the file will hold it and the
// list page show it (in HTML mode with `html_mode`).
void GuardScreen(const BoardRequest& request, const GuardConfig& guard, const ArticleRecord& stored,
                 bool html_mode);
void GuardCheckLocked(const BoardRequest& request, const GuardConfig& guard, const std::string& article,
                      int last, bool html_mode);
void GuardNotePost(const BoardRequest& request, const GuardConfig& guard);
// The hidden fields of the signing form (token, honeypot) for a guarded board.
void GuardFormToken(const BoardRequest& request, const GuardConfig& guard);
void GuardFormHoneypot(const GuardConfig& guard);
// mode=guard: the guard's settings behind the password gate; saved by POST.
void jot_guard(const BoardRequest& request, BoardConfig& config);
