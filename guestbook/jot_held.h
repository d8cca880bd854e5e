// Declarations of jot_held.cpp.
#pragma once

#include "jot.h"

// jot_held: articles that wait for approval on a moderated board.  A held
// article keeps the number it was given, in data/<db>/held/<n>.dat.
std::string HeldDir(const std::string& db);
std::string HeldPath(const std::string& db, int number);
// HeldPath, with the folder held/ made when it is missing (a failure to make
// it shows when the file is written).
std::string NewHeldPath(const std::string& db, int number);
// The numbers of the held articles, newest first: those up to lastnum.conf
// (a file above it is a stopped post's leftover, never acknowledged; none
// when the counter holds no number).
std::vector<int> ListHeld(const std::string& db);
// Approving moves held/<n>.dat to <n>.dat (one rename), rejecting removes it;
// both under the board lock (never call them while holding it).  1 done,
// 0 no such held article (a leftover above lastnum.conf is none), -1 the
// file system refused.
int ApproveHeld(const std::string& db, int number);
int RejectHeld(const std::string& db, int number);
// RejectHeld for a caller that holds the board lock.  Each reports done only
// once the change is on the disk (the directories flushed).
int RejectHeldLocked(const std::string& db, int number);
// mode=held: the held articles as the list page shows them, each with approve
// and reject buttons, behind the password gate; the buttons post.
// A signed-in owner also gets check boxes: the chosen articles approved or
// rejected at once, and a line saying what was done.
void jot_held(const BoardRequest& request, BoardConfig& config);
// Where a new article numbered `number` is stored: held/ on a moderated board
// (made when missing), else the board directory.
std::string GuardArticlePath(const std::string& db, const std::optional<GuardConfig>& guard, int number);
