// The admin tokens: values keyed with the installation's secret that stand
// in for the password (the admin form's token, the owner's sign-in cookie,
// the mail's action links), and that secret itself.
#include "jot_token.h"

#include <sodium.h>

#include <optional>
#include <string_view>
#include <utility>

#include "jot.h"
#include "jot_i18n.h"

// The installation's secret for admin tokens, kept in the data tree, which
// the web server never serves, readable by the program's user alone.  It is
// made on first use; when two runs make it at once, the first one stays.  It
// is read once a request (the gate and the form's token both need it) and
// never kept for the next one: a process serving many requests must see a
// deleted secret (which signs every open admin form out) at once.
const std::string& admin_secret() {
    std::optional<std::string>& kept = hCurrentRequest().secret;
    if (kept) return *kept;
    // Every use of the secret is a keyed hash of libsodium's, which is made
    // ready here, once, before any of them.
    if (sodium_init() < 0) hError(hUnavailable, "%s", hRaw(T("The administration key cannot be made.")));
    const std::string path = std::string(kDataDir) + "/.admin-secret";
    std::optional<std::string> stored = hReadFile(path);
    if (!stored || stored->size() != crypto_auth_KEYBYTES) {
        std::string fresh(crypto_auth_KEYBYTES, '\0');
        randombytes_buf(fresh.data(), fresh.size());
        hWriteFileAtomic(path, fresh, 0600, hKeepExisting);
        stored = hReadFile(path);
        if (!stored || stored->size() != crypto_auth_KEYBYTES)
            hError(hUnavailable, "%s",
                   hRaw(T("The administration key cannot be made.<br>Please, check the permission of the data "
                          "directory.")));
    }
    kept = std::move(stored);
    return *kept;
}

namespace {

std::string token_mac(const std::string& db, const std::string& stored_hash, long expiry) {
    std::string message = db;
    message += '\0';
    message += stored_hash;
    message += '\0';
    message += std::to_string(expiry);
    unsigned char mac[crypto_auth_BYTES];
    const std::string& secret = admin_secret();
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<const unsigned char*>(secret.data()));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : mac) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace

// An admin token stands in for the password in the admin form: it names the
// board, the stored hash it was made for and its expiry, keyed with the
// installation's secret.  Changing the password changes the hash and so
// retires every older token; the stored hash alone opens nothing.
std::string admin_token(const std::string& db, const std::string& stored_hash, long expiry) {
    return std::to_string(expiry) + "." + token_mac(db, stored_hash, expiry);
}

int admin_token_valid(const std::string& db, const std::string& stored_hash, const std::string& token,
                      long now) {
    std::size_t dot = token.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 19) return 0;
    long expiry = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (token[i] < '0' || token[i] > '9') return 0;
        expiry = expiry * 10 + (token[i] - '0');
    }
    if (expiry < now) return 0;
    std::string expected = token_mac(db, stored_hash, expiry);
    std::string_view given = std::string_view(token).substr(dot + 1);
    if (given.size() != expected.size()) return 0;
    return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0 ? 1 : 0;
}

