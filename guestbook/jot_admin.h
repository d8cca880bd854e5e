// Declarations of jot_admin.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// Whether `hash` is a traditional DES crypt hash (13 characters of the hash
// alphabet), which reads only the first 8 characters of a password.
bool DesHash(std::string_view hash);
// The password hash a db.conf text holds (the first Password line's value,
// trimmed, as the reader takes it); none without a Password line.
std::optional<std::string> StoredPassword(std::string_view conf);
// db.conf's text with the password hash `hash`: the first Password line
// replaced where it stands, any later one gone (the reader takes the first),
// the other lines byte for byte; a text without one gets it first.
std::string WithPassword(std::string_view conf, std::string_view hash);
// How storing a new password hash ended.
enum class PasswordStore { Stored, NoLock, Unreadable, Changed, NotReplaced };
struct PasswordChange {
    PasswordStore outcome = PasswordStore::Stored;
    int error = 0;                        // errno of NoLock, Unreadable, NotReplaced
    bool created = false;                 // there was no db.conf
    std::optional<std::string> old_hash;  // the hash the file held
};
// Stores `hash` in the board's db.conf: under the board lock, by an atomic
// replace, only the Password line changing (WithPassword); a board without
// db.conf gets one with the password alone.  With `expected`, only while the
// file still holds that hash (else Changed, nothing written).  `stored` runs
// under the lock once the file is replaced.  The admin form's DES upgrade
// and the operator's `inkly passwd` both store so.
PasswordChange StorePassword(const std::string& db, const std::string& hash,
                             const std::optional<std::string>& expected = std::nullopt,
                             const std::function<void(const std::string& path)>& stored = {});
// On a right password the gate may store a stronger hash of it in db.conf
// and `config`.
// With `changes` the request changes something: a sign-in alone does not
// open it (the page's token or the password must come with it).
int check_password(const BoardRequest& request, BoardConfig& config, bool changes = false);
// The gate of the owner's pages (the guard and held-articles pages, the
// deletion): check_password's, refused with "Password is incorrect." (403);
// with `changes`, the request must also be a POST.
void OwnerPageGate(const BoardRequest& request, BoardConfig& config, bool changes);
// The hidden fields of their forms: the board, the mode, and the admin token
// in place of the password, as the admin form carries it.
void OwnerPageFields(const BoardRequest& request, const BoardConfig& config, const char* mode);
[[noreturn]] void password_form(const BoardRequest& request);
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
