// Declarations of jot_session.cpp.
#pragma once

#include "jot.h"

// jot_session: the owner's sign-in of a board with SignIn=yes (a cookie
// keyed with the installation's secret and the stored password hash).
bool SessionsOn(const BoardConfig& config);
// Whether the request's cookie holds an unexpired sign-in of this board,
// made for its present password.
bool SessionCookieValid(const BoardRequest& request, const BoardConfig& config);
// Marks the request signed in and sends the cookie with a fresh expiry
// (INKLY_SESSION_LIFETIME from now); nothing on a board without sign-ins.
void SessionRenew(const BoardRequest& request, BoardConfig& config);
// An admin token for the page's forms, which every change of a signed-in
// owner carries.
std::string PageToken(const BoardRequest& request, const BoardConfig& config);
// The "Sign out" button of a signed-in page; nothing otherwise.
void SessionSignOutForm(const BoardRequest& request, const BoardConfig& config);
// mode=signout (by POST): ends the sign-in; the list page follows.
void jot_signout(BoardRequest& request, BoardConfig& config);
// jot_reply: the owner's reply to article Num (a signed-in owner only): the
// form, or with the page's token its save or (with `remove`) its removal.
void jot_reply(BoardRequest& request, BoardConfig& config);
