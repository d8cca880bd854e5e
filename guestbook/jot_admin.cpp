// The password gate, the admin form and saving the configuration.
#include <crypt.h>
#include <sodium.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "jot.h"
#include "jot_token.h"
#include "jot_i18n.h"
#include "jot_admin.h"
#include "jot_gate.h"
#include "jot_list.h"
#include "jot_session.h"
#include "jot_template.h"

namespace {

// The cost of a yescrypt hash: libxcrypt's own default, about 24 ms and
// 16 MiB per check on the development machine (bench/password-bench.sh).
constexpr unsigned long kYescryptCost = 5;

}  // namespace

namespace {

// A request parameter trimmed where it stands; an absent one reads as empty.
std::string trimmed_param(const char* name) {
    std::string value = hValue(name).value_or("");
    hRemoveSpace(value);
    hSetValue(name, value);
    return value;
}

// DES reads the first eight characters only; yescrypt reads them all.
int password_maxlength() { return hSettings().des_hash ? 8 : 128; }

const char* checked(const std::string& value, const char* button) {
    return value == button ? "checked" : "";
}

}  // namespace

std::optional<std::string> password_hash(const std::string& password) {
    std::string setting;
    if (hSettings().des_hash) {
        setting = hSettings().salt;
    } else {
        // Random bytes from the system (no rbytes given): every board gets a
        // salt of its own, so equal passwords give different hashes.
        setting.resize(CRYPT_GENSALT_OUTPUT_SIZE);
        if (!crypt_gensalt_rn("$y$", kYescryptCost, nullptr, 0, setting.data(), static_cast<int>(setting.size())))
            return std::nullopt;
        setting.resize(setting.find('\0'));
    }
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
    if (!hash || hash[0] == '*') return std::nullopt;
    return std::string(hash);
}

bool password_matches(const std::string& password, const std::string& stored) {
    // The stored string is the setting: its prefix names the method and
    // carries the salt and cost.  A damaged or empty one gives a failure
    // string starting with '*', which must never match.
    if (stored.empty() || stored[0] == '*') return false;
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), stored.c_str(), data.get());
    if (!hash || hash[0] == '*') return false;
    const std::string_view made(hash);
    return made.size() == stored.size() && sodium_memcmp(made.data(), stored.data(), made.size()) == 0;
}

bool DesHash(std::string_view hash) {
    if (hash.size() != 13) return false;
    for (char c : hash)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/'))
            return false;
    return true;
}

namespace {

// A line of db.conf as the reader takes it: its name and value, trimmed.
std::pair<std::string, std::string> conf_pair(std::string_view line) {
    const std::size_t eq = line.find('=');
    std::string name(line.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    hRemoveSpace(name);
    hRemoveSpace(value);
    return {std::move(name), std::move(value)};
}

}  // namespace

std::optional<std::string> StoredPassword(std::string_view conf) {
    while (!conf.empty()) {
        const std::size_t nl = conf.find('\n');
        const std::string_view line = conf.substr(0, nl == std::string_view::npos ? conf.size() : nl + 1);
        conf.remove_prefix(line.size());
        auto [name, value] = conf_pair(line);
        if (name == "Password") return value;
    }
    return std::nullopt;
}

std::string WithPassword(std::string_view conf, std::string_view hash) {
    const std::string line_of_hash = hfLine("Password", hash);
    std::string out;
    out.reserve(conf.size() + line_of_hash.size());
    bool placed = false;
    while (!conf.empty()) {
        const std::size_t nl = conf.find('\n');
        const std::string_view line = conf.substr(0, nl == std::string_view::npos ? conf.size() : nl + 1);
        conf.remove_prefix(line.size());
        if (conf_pair(line).first == "Password") {
            if (!std::exchange(placed, true)) out += line_of_hash;
            continue;
        }
        out += line;
        if (line.back() != '\n') out += '\n';
    }
    if (!placed) out.insert(0, line_of_hash);
    return out;
}

PasswordChange StorePassword(const std::string& db, const std::string& hash,
                             const std::optional<std::string>& expected,
                             const std::function<void(const std::string& path)>& stored) {
    PasswordChange change;
    const std::string path = BoardPath(db, "db.conf");
    hLock lock = hLockPath(BoardDir(db));
    if (!lock.held()) {
        change.error = errno;
        change.outcome = PasswordStore::NoLock;
        return change;
    }
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    if (!text && error != ENOENT) {
        change.error = error;
        change.outcome = PasswordStore::Unreadable;
        return change;
    }
    change.created = !text;
    if (text) change.old_hash = StoredPassword(*text);
    if (expected && change.old_hash != expected) {
        change.outcome = PasswordStore::Changed;
        return change;
    }
    if (!hWriteFileAtomic(path, WithPassword(text.value_or(""), hash))) {
        change.error = errno;
        change.outcome = PasswordStore::NotReplaced;
        return change;
    }
    if (stored) stored(path);
    change.outcome = PasswordStore::Stored;
    return change;
}

namespace {

// The shape of an admin token: the expiry's digits, a dot, 64 hex digits.
// Such a value is checked as a token only; it is no guess at the password.
bool token_shaped(std::string_view value) {
    std::size_t dot = value.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 19 || value.size() - dot - 1 != 2 * crypto_auth_BYTES)
        return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool ok = i < dot ? (c >= '0' && c <= '9') : i == dot || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

// A board still holding a DES hash, opened with its right password on an
// installation set to yescrypt, gets a yescrypt hash of the same password
// (StorePassword: when the file has changed since it was read, it is left
// alone; the old hash still opens the board).
void upgrade_hash(const BoardRequest& request, BoardConfig& config, const std::string& password) {
    if (hSettings().des_hash || !DesHash(*config.Password)) return;
    std::optional<std::string> fresh = password_hash(password);
    if (!fresh) return;
    if (StorePassword(request.db, *fresh, *config.Password).outcome == PasswordStore::Stored)
        config.Password = *fresh;
}

}  // namespace

int check_password(const BoardRequest& request, BoardConfig& config, bool changes) {
    if (!config.Password) return 2;
    if (!request.password) {
        // A sign-in opens what changes nothing; a change without the page's
        // token (a link, another site's form) gets the prompt.
        if (!changes && SessionCookieValid(request, config)) {
            SessionRenew(request, config);
            return 1;
        }
        password_form(request);
    }
    const std::string& given = *request.password;
    if (token_shaped(given)) {
        const long now = static_cast<long>(std::time(nullptr));
        if (gate_check(request, false, [&] { return admin_token_valid(request.db, *config.Password, given, now) == 1; })) {
            if (SessionCookieValid(request, config)) SessionRenew(request, config);
            return 1;
        }
        gate_log(request, "expired or altered admin token");
        hError(hForbidden, "%s", hRaw(T("The password is incorrect.")));
    }
    if (gate_check(request, true, [&] { return password_matches(given, *config.Password); })) {
        upgrade_hash(request, config, given);
        // (after the upgrade: the sign-in is keyed on the hash now stored)
        SessionRenew(request, config);
        return 1;
    }
    gate_log(request, "wrong password");
    hError(hForbidden, "%s", hRaw(T("The password is incorrect.")));
}

void OwnerPageFields(const BoardRequest& request, const BoardConfig& config, const char* mode) {
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db.c_str());
    hWrite("  <input type='hidden' name='mode' value='%s'>\n", mode);
    if (request.password || config.signed_in)
        hWrite("  <input type='hidden' name='password' value='%s'>\n", PageToken(request, config));
}

void OwnerPageGate(const BoardRequest& request, BoardConfig& config, bool changes) {
    if (check_password(request, config, changes) != 1) hError(hForbidden, "%s", hRaw(T("Password is incorrect.")));
    if (changes && hEnv("REQUEST_METHOD") != "POST") hError(hMethodNotAllowed, "%s", T(kPostOnly));
}

void password_form(const BoardRequest& request) {
    SendHeadTemplate("message/adminhead.html");
    hWrite("<br><br>\n");
    hWrite("<table border=0>\n");
    hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>%s</B></font></td><td "
           "align=center><font size=4 face='arial'>%s</font></td></tr>\n",
           T("DB Name"), request.db.c_str());
    hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>%s</B></font></td><td "
           "align=center><font size=4 face='arial'>%s</font></td></tr>\n",
           T("Access Mode"), request.mode);
    // The admin form and the guard's pages handle no article.
    if (request.mode != "admin" && request.mode != "guard" && request.mode != "held")
        hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>%s</B></font></td>"
               "<td align=center><font size=4 face='arial'>%d</font></td></tr>\n",
               T("Handling Number"), request.Num);
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db.c_str());
    hWrite("  <input type='hidden' name='mode' value='%s'>\n", request.mode);
    hWrite("  <input type='hidden' name='Num' value='%d'>\n", request.Num);
    hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B><label for=password>%s</label>"
           "</B></font></td><td align=center><input type='password' name='password' id=password size=20 "
           "maxlength=%d></td></tr>\n",
           T("Password"), password_maxlength());
    hWrite("  <tr><td colspan=2 align=center><input type='submit' value='%s'></td></tr>\n", T("Check out"));
    hWrite("</form>\n");
    hWrite("</table>\n");
    hWrite("<br><a href='javascript:history.back()'>%s</a><br><br>\n", T("Cancel"));
    hSendFile("message/admintail.html");
    hExit(0);
}

void jot_admin(const BoardRequest& request, BoardConfig& config) {
    check_password(request, config);
    admin_form(request, config);
}

void field(const char* name, const std::string& value, const char* label) {
    hWrite("  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>%s</b></font></td><td><font "
           "size=2 face='arial'>",
           hRaw(T(label)));
    hWrite("<label><input type='radio' name='%s' value='false' %s> %s</label> , ", name, checked(value, "false"),
           T("Hidden"));
    hWrite("<label><input type='radio' name='%s' value='true' %s> %s</label> , ", name, checked(value, "true"),
           T("Appear"));
    hWrite("<label><input type='radio' name='%s' value='must' %s> %s</label>", name, checked(value, "must"), T("Must"));
    hWrite("</font></td></tr>\n");
}

void admin_form(const BoardRequest& request, const BoardConfig& config, const std::string& reason) {
    static const char kRowHead[] = "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>";
    static const char kRule[] = "  <tr><td colspan=2><hr></td></tr>\n";

    SendHeadTemplate("message/adminhead.html");
    SessionSignOutForm(request, config);
    WriteNotice(reason);
    hWrite("<table border=0>\n");
    hWrite("  <tr><td colspan=2 align=center><font size=5 face='arial'><b>%s</b></font></td></tr>\n",
           hRaw(T("'InklyGuestbook' Admin Configuration")));
    hWriteRaw(kRule);
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db.c_str());
    hWrite("  <input type='hidden' name='mode' value='adminsave'>\n");
    if (request.password || config.signed_in)
        hWrite("  <input type='hidden' name='password' value='%s'>\n", PageToken(request, config));
    const std::vector<BoardSetting>& settings = BoardSettings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const BoardSetting& s = settings[i];
        if (s.optional && !(i < config.named.size() && config.named[i])) continue;
        switch (s.kind) {
            case SettingKind::Password:
                hWrite("%s<label for=%s>%s</label></b></font></td><td><input type='password' name='%s' id=%s size=8 "
                       "maxlength=%d> <font size=2 face='arial'><b><label for=%s2>%s</label></b></font> "
                       "<input type='password' name='%s2' id=%s2 size=8 maxlength=%d></td></tr>\n",
                       hRaw(kRowHead), s.form_name, hRaw(T(s.label)), s.form_name, s.form_name, password_maxlength(),
                       s.form_name, T("Re-enter Password"), s.form_name, s.form_name, password_maxlength());
                break;
            case SettingKind::Text:
                if (s.joins_row)
                    hWrite(" <font size=2 face='arial'><b><label for=%s>%s</label></b></font> ", s.form_name,
                           hRaw(T(s.label)));
                else hWrite("%s<label for=%s>%s</label></b></font></td><td>", hRaw(kRowHead), s.form_name, hRaw(T(s.label)));
                hWrite("<input type='text' name='%s' id=%s value='%s'%s>%s", s.form_name, s.form_name, config.*s.field,
                       hRaw(s.attributes), hRaw(*s.after ? T(s.after) : s.after));
                // A row ends unless the next setting continues it.
                if (&s == &BoardSettings().back() || !(&s + 1)->joins_row) hWrite("</td></tr>\n");
                break;
            case SettingKind::Choice: {
                hWrite("%s%s</b></font></td><td><font size=2 face='arial'>", hRaw(kRowHead), hRaw(T(s.label)));
                const bool korean = CurrentLanguage() == "ko";
                const char* separator = "";
                for (const SettingChoice& c : s.choices) {
                    hWriteRaw(separator);
                    separator = " , ";
                    const char* value = c.value ? c.value : korean ? c.korean_value : nullptr;
                    if (value)
                        hWrite("<label><input type='radio' name='%s' value='%s' %s> %s</label>", s.form_name, value,
                               checked(config.*s.field, value), hRaw(T(c.text)));
                    else
                        hWrite("%s %s", hRaw(CircleK2()), hRaw(T(c.text)));
                }
                hWrite("</font></td></tr>\n");
                break;
            }
            case SettingKind::Visibility:
                field(s.form_name, config.*s.field, s.label);
                break;
        }
        if (s.rule_after) hWriteRaw(kRule);
    }
    hWrite("  <tr><td align=center><input type='submit' value='%s'> <input type='reset' value='%s'></td>", T("Save"),
           T("Reset"));
    hWrite("<td colspan=2 align=center><font size=3 face='arial'><a href='%s?db=%s&mode=list'>%s</a></font>"
           "</td></tr>\n",
           kScriptName, request.db.c_str(), T("Cancel"));
    hWrite("</form>\n");
    hWrite("</table>");
    hSendFile("message/listtail.html");
}

const char* SettingsFault(const std::function<std::optional<std::string>(std::string_view key)>& value) {
    if (std::optional<std::string> name = value("AdminName"); name && name->empty())
        return T("The field for the administrator's name must be specify.");
    if (std::optional<std::string> email = value("AdminEmail")) {
        if (email->empty()) return T("The field for the administrator's e-mail must be specify.");
        if (!hCheckEmail(*email)) return T("Administrator's e-mail address is incorrect.");
    }
    // The pages link these addresses: only ones that pass the URL check.
    auto linkable = [&](const char* key) {
        std::optional<std::string> url = value(key);
        return !url || url->empty() || hCheckURL(*url);
    };
    if (!linkable("HomeURL"))
        return T("The HomePage URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:.");
    if (!linkable("BackURL"))
        return T("The Back URL must be empty or begin with http://, https://, ftp://, telnet://, mailto: or news:.");
    return nullptr;
}

namespace {

// A signed-in owner's save refused for a value: the form again, with the
// values as entered (the passwords left empty) and the reason above it, so
// that no edit is lost to an error page.
[[noreturn]] void form_again(const BoardRequest& request, const BoardConfig& config, const char* reason) {
    BoardConfig entered = config;
    for (const BoardSetting& s : BoardSettings())
        if (s.kind != SettingKind::Password)
            if (std::optional<std::string> value = hValue(s.form_name)) entered.*s.field = *value;
    hSetStatus(hBadRequest);
    admin_form(request, entered, reason);
    hExit(0);
}

}  // namespace

void jot_adminsave(const BoardRequest& request, BoardConfig& config) {
    static const char kCannotSave[] =
        N_("Permission denyed, when modifying database configuration.<br>Please, check your database permission.");
    const int gate = check_password(request, config, true);
    std::string password = hValue("cPassword").value_or("");
    if (gate == 2) {
        password = trimmed_param("cPassword");
        if (password.empty()) hError("%s", hRaw(T("You must specify the password, when you configure a db at first time.")));
    }
    // On a configured board the first field is not trimmed: a new password
    // with blanks around it differs from the trimmed second field.
    if (password != trimmed_param("cPassword2")) {
        static const char kTwoPasswords[] = N_("Two passwords must be same.");
        if (config.signed_in) form_again(request, config, T(kTwoPasswords));
        hError("%s", T(kTwoPasswords));
    }
    const std::string admin_name = trimmed_param("cAdminName");
    const std::string admin_email = trimmed_param("cAdminEmail");
    // The settings as the file reads them back (trimmed).
    const char* fault = SettingsFault([&](std::string_view key) -> std::optional<std::string> {
        if (key == "AdminName") return admin_name;
        if (key == "AdminEmail") return admin_email;
        for (const BoardSetting& s : BoardSettings())
            if (key == s.key) {
                std::string value = hValue(s.form_name).value_or("");
                return hRemoveSpace(value);
            }
        return std::nullopt;
    });
    if (fault && config.signed_in) form_again(request, config, fault);
    if (fault) hError("%s", hRaw(fault));

    std::string hash = config.Password.value_or("");
    if (!password.empty()) {
        std::optional<std::string> h = password_hash(password);
        if (!h)
            hError(hUnavailable, "%s", hRaw(T(kCannotSave)));
        hash = *h;
    }
    // A posted setting of any length is read back as its own one pair.  The
    // administrator's name and address are stored as checked (trimmed).
    auto value_of = [&](const BoardSetting& s) -> std::string {
        if (s.kind == SettingKind::Password) return hash;
        if (std::string_view(s.key) == "AdminName") return admin_name;
        if (std::string_view(s.key) == "AdminEmail") return admin_email;
        return hValue(s.form_name).value_or("");
    };
    // An optional setting the board does not have stays out of the file
    // unless the form sent it; one the form did not send keeps its value.
    std::string conf;
    const std::vector<BoardSetting>& settings = BoardSettings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const BoardSetting& s = settings[i];
        if (s.optional) {
            const bool named = i < config.named.size() && config.named[i];
            std::optional<std::string> posted = hValue(s.form_name);
            if (posted) conf += hfLine(s.key, *posted);
            else if (named) conf += hfLine(s.key, config.*s.field);
            continue;
        }
        conf += hfLine(s.key, value_of(s));
    }

    // Replaced whole: a failed save leaves the old file, and a page reading
    // it at the same moment sees the old or the new settings.
    hLock lock = hLockPath(BoardDir(request.db));
    if (!lock.held() || !hWriteFileAtomic(BoardPath(request.db, "db.conf"), conf))
        hError(hUnavailable, "%s", hRaw(T(kCannotSave)));
}
