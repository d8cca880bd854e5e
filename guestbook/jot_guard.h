// Declarations of jot_guard.cpp.
#pragma once

#include "jot.h"

// jot_guard (GuardConfig above).
// The settings tools/new-board writes.
GuardConfig RecommendedGuard();
// The names of the settings, in the order the file and the guard page show them.
const std::vector<std::string>& GuardSettingNames();
// One setting as the file writes it ("on", "off", "3/600", "2", ...).
std::string GetGuardSetting(const GuardConfig& guard, std::string_view name);
// Sets one setting from its text; false (nothing changed) for an unknown name
// or a value that setting cannot take.
bool SetGuardSetting(GuardConfig& guard, std::string_view name, std::string_view value);
// What a setting does and takes, as the guard page explains it ("" for an
// unknown name).
std::string GuardSettingHelp(std::string_view name);
// What keeps `guard` from being saved although each setting is valid (the
// guard page's message), or null.
const char* GuardConfigFault(const GuardConfig& guard);
// The text of a guard.conf holding `guard`.
std::string GuardConfigText(const GuardConfig& guard);
// data/<db>/guard.conf, or none when the board has none.  A file that exists
// but cannot be read gives none with `error` set to its errno (callers treat
// that as a damaged board, never as an unguarded one).
std::optional<GuardConfig> ReadGuardConfig(const std::string& db, int* error = nullptr);
// The board's guard for the current request: none without guard.conf; the
// damaged-board page when it cannot be read.
std::optional<GuardConfig> BoardGuard(const std::string& db);
// Replaces guard.conf under the board lock, atomically: 1, or 0 with the old
// file kept.  Takes the board lock: never call it while holding that lock.
int WriteGuardConfig(const std::string& db, const GuardConfig& guard);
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
