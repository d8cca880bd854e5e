// The spam guard's settings (jot_guard_settings.cpp); GuardConfig is in jot.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jot.h"

// One setting of guard.conf: its name, whether it is on or off, the guard
// page's explanation, and how it is written and read.
struct GuardSetting {
    const char* name;
    bool is_switch;
    const char* help;  // the guard page's explanation
    std::string (*get)(const GuardConfig&);
    bool (*set)(GuardConfig&, std::string_view);
};
// The settings, in the order the file and the guard page show them.
std::span<const GuardSetting> GuardSettings();
// A whole decimal number of at most twelve digits, or none: as guard.conf and
// the guard's own files write their numbers.
std::optional<long> GuardNumber(std::string_view text);
// The settings a new board gets (inkly new).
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
