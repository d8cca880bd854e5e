// Declarations of jot_admin.cpp.
#pragma once

#include "jot.h"

// jot_admin
// The hash the admin save stores for a new board password, made as
// INKLY_PASSWORD_HASH says: yescrypt with a fresh random salt, or with "des"
// traditional crypt with INKLY_SALT.  None when it cannot be made.  Storing
// a new hash retires every admin form opened before, since admin tokens are
// keyed on the stored hash.
std::optional<std::string> password_hash(const std::string& password);
// Whether `password` matches `stored`, checked by the stored hash's own
// method (a DES hash, a yescrypt hash, ...); never for a damaged hash.
bool password_matches(const std::string& password, const std::string& stored);
// On a right password the gate may store a stronger hash of it in db.conf
// and `config`.
// With `changes` the request changes something: a sign-in alone does not
// open it (the page's token or the password must come with it).
int check_password(const BoardRequest& request, BoardConfig& config, bool changes = false);
[[noreturn]] void password_form(const BoardRequest& request);
std::string admin_token(const std::string& db, const std::string& stored_hash, long expiry);
int admin_token_valid(const std::string& db, const std::string& stored_hash,
                      const std::string& token, long now);
// The admin form after the password check; the page ends with the form (no
// running-time line follows it).
void jot_admin(const BoardRequest& request, BoardConfig& config);
// With `reason`, a line above the form says why a save was refused.
void admin_form(const BoardRequest& request, const BoardConfig& config, const std::string& reason = {});
void field(const char* name, const std::string& value, const char* label);
void jot_adminsave(const BoardRequest& request, BoardConfig& config);
// What keeps board settings from being stored, as the admin save refuses
// them: an empty administrator's name or e-mail address, an address that
// fails the e-mail check, a HomeURL or BackURL that fails the URL check.
// The message of the refusal, or null.  `value` gives a setting by its key
// as db.conf holds it (trimmed), none for one not given (which keeps its
// default).  The admin save and the operator's import both check so.
const char* SettingsFault(const std::function<std::optional<std::string>(std::string_view key)>& value);
