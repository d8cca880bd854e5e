// The admin tokens and the installation's secret (jot_token.cpp).
#pragma once

#include <string>

// The installation's secret key (crypto_auth_KEYBYTES bytes), made on first
// use in data/.admin-secret; ends the run when it cannot be made.  Read once
// for each request: deleting the file signs open forms out in a long-lived
// process.  libsodium is ready for the keyed hashes once it has returned.
const std::string& admin_secret();
// A token for `db` (or any scope named so) made for the stored hash
// `stored_hash`, valid until `expiry` (seconds since the epoch).
std::string admin_token(const std::string& db, const std::string& stored_hash, long expiry);
// 1 when `token` is one admin_token made for the same scope and hash and has
// not expired at `now`; 0 otherwise.
int admin_token_valid(const std::string& db, const std::string& stored_hash,
                      const std::string& token, long now);
