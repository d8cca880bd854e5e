// The password gate, the admin form and saving the configuration.
#include <crypt.h>
#include <sodium.h>

#include <ctime>
#include <memory>

#include "jot.h"

// The one-way hash of a board password: traditional crypt with the
// installation's salt, so existing db.conf files keep working.
std::optional<std::string> password_hash(const std::string& password) {
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), hSettings().salt.c_str(), data.get());
    if (!hash || hash[0] == '*') return std::nullopt;
    return std::string(hash);
}

namespace {

// The installation's secret for admin tokens, kept in the data tree, which
// the web server never serves, readable by the program's user alone.  It is
// made on first use; when two runs make it at once, the first one stays.
const std::string& admin_secret() {
    static std::string secret;
    if (!secret.empty()) return secret;
    const std::string path = std::string(kDataDir) + "/.admin-secret";
    std::optional<std::string> stored = hReadFile(path);
    if (!stored || stored->size() != crypto_auth_KEYBYTES) {
        if (sodium_init() < 0) hError("The administration key cannot be made.");
        std::string fresh(crypto_auth_KEYBYTES, '\0');
        randombytes_buf(fresh.data(), fresh.size());
        hWriteFileAtomic(path, fresh, 0600, hKeepExisting);
        stored = hReadFile(path);
        if (!stored || stored->size() != crypto_auth_KEYBYTES)
            hError("The administration key cannot be made.<br>Please, check the permission of the data "
                   "directory.");
    }
    secret = *stored;
    return secret;
}

std::string token_mac(const std::string& db, const std::string& stored_hash, long expiry) {
    std::string message = db;
    message += '\0';
    message += stored_hash;
    message += '\0';
    message += std::to_string(expiry);
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<const unsigned char*>(admin_secret().data()));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : mac) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A request parameter trimmed where it stands; an absent one reads as empty.
std::string trimmed_param(const char* name) {
    std::string value = hValue(name).value_or("");
    hRemoveSpace(value);
    hSetValue(name, value);
    return value;
}

const char* checked(const std::string& value, const char* button) {
    return value == button ? "checked" : "";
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

int check_password(const BoardRequest& request, const BoardConfig& config) {
    if (!config.Password) return 2;
    if (!request.password) password_form(request);
    if (admin_token_valid(request.db, *config.Password, *request.password, static_cast<long>(std::time(nullptr))))
        return 1;
    if (auto hash = password_hash(*request.password); hash && *hash == *config.Password) return 1;
    hError("The password is incorrect.");
}

void password_form(const BoardRequest& request) {
    hSendFile("message/adminhead.html");
    hWrite("<br><br>\n");
    hWrite("<table border=0>\n");
    hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>DB Name</B></font></td><td "
           "align=center><font size=4 face='arial'>%s</font></td></tr>\n",
           request.db.c_str());
    hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>Access Mode</B></font></td><td "
           "align=center><font size=4 face='arial'>%s</font></td></tr>\n",
           hEscape(request.mode).c_str());
    if (request.mode != "admin")
        hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>Handling Number</B></font></td>"
               "<td align=center><font size=4 face='arial'>%d</font></td></tr>\n",
               request.Num);
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db.c_str());
    hWrite("  <input type='hidden' name='mode' value='%s'>\n", hEscape(request.mode).c_str());
    hWrite("  <input type='hidden' name='Num' value='%d'>\n", request.Num);
    hWrite("  <tr><td bgcolor=e6e8fa align=center><font size=4 face='arial'><B>Password</B></font></td><td "
           "align=center><input type='password' name='password' size=20 maxlength=8></td></tr>\n");
    hWrite("  <tr><td colspan=2 align=center><input type='submit' value='Check out'></td></tr>\n");
    hWrite("</form>\n");
    hWrite("</table>\n");
    hWrite("<br><a href='javascript:history.back()'>Cancel</a><br><br>\n");
    hSendFile("message/admintail.html");
    hExit(0);
}

void jot_admin(const BoardRequest& request, const BoardConfig& config) {
    check_password(request, config);
    admin_form(request, config);
    hExit(0);
}

void field(const char* name, const std::string& value, const char* label) {
    hWrite("  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>%s</b></font></td><td><font "
           "size=2 face='arial'>",
           label);
    hWrite("<input type='radio' name='%s' value='false' %s> Hidden , ", name, checked(value, "false"));
    hWrite("<input type='radio' name='%s' value='true' %s> Appear , ", name, checked(value, "true"));
    hWrite("<input type='radio' name='%s' value='must' %s> Must", name, checked(value, "must"));
    hWrite("</font></td></tr>\n");
}

void admin_form(const BoardRequest& request, const BoardConfig& config) {
    static const char kRowHead[] = "  <tr><td bgcolor=f0f0f0 align=center><font size=2 face='arial'><b>";
    static const char kRule[] = "  <tr><td colspan=2><hr></td></tr>\n";
    auto e = [](const std::string& v) { return hEscape(v); };

    hSendFile("message/adminhead.html");
    hWrite("<table border=0>\n");
    hWrite("  <tr><td colspan=2 align=center><font size=5 face='arial'><b>'InklyGuestbook' Admin "
           "Configuration</b></font></td></tr>\n");
    hWrite("%s", kRule);
    hWrite("<form method='post' action='%s'>\n", kScriptName);
    hWrite("  <input type='hidden' name='db' value='%s'>\n", request.db.c_str());
    hWrite("  <input type='hidden' name='mode' value='adminsave'>\n");
    if (request.password) {
        long expiry = static_cast<long>(std::time(nullptr)) + hSettings().token_lifetime;
        hWrite("  <input type='hidden' name='password' value='%s'>\n",
               admin_token(request.db, config.Password.value_or(""), expiry).c_str());
    }
    hWrite("%sNew Password</b></font></td><td><input type='password' name='cPassword' size=8 maxlength=8> "
           "<font size=2 face='arial'><b>Re-enter Password</b></font> <input type='password' name='cPassword2' "
           "size=8 maxlength=8></td></tr>\n",
           kRowHead);
    hWrite("%sTitle Message</b></font></td><td><input type='text' name='cMessage' value='%s'size=60 "
           "maxlength=800></td></tr>\n",
           kRowHead, e(config.Message).c_str());
    hWrite("%sHomePage URL</b></font></td><td><input type='text' name='cHomeURL' value='%s'size=40 "
           "maxlength=100> <font size=2 face='arial'><b>Target Frame</b></font> <input type='text' "
           "name='cHomeTarget' value='%s'size=10 maxlength=20></td></tr>\n",
           kRowHead, e(config.HomeURL).c_str(), e(config.HomeTarget).c_str());
    hWrite("%sBack URL</b></font></td><td><input type='text' name='cBackURL' value='%s'size=40 "
           "maxlength=100> <font size=2 face='arial'><b>Target Frame</b></font> <input type='text' "
           "name='cBackTarget' value='%s'size=10 maxlength=20></td></tr>\n",
           kRowHead, e(config.BackURL).c_str(), e(config.BackTarget).c_str());
    hWrite("%sLink Target</b></font></td><td><font size=2 face='arial'>", kRowHead);
    hWrite("<input type='radio' name='cLinkTarget' value='' %s> Current Frame , ", checked(config.LinkTarget, ""));
    hWrite("<input type='radio' name='cLinkTarget' value='_top' %s> Full Screen", checked(config.LinkTarget, "_top"));
    hWrite("</font></td></tr>\n");
    hWrite("%sView Mode</b></font></td><td><font size=2 face='arial'>", kRowHead);
    hWrite("<input type='radio' name='cViewMode' value='0' %s> English , ", checked(config.ViewMode, "0"));
    hWrite("%s Korean , %s Korean2 , %s Korean3", kCircleK2, kCircleK2, kCircleK2);
    hWrite("</font></td></tr>\n");
    hWrite("%sHTML Mode</b></font></td><td><font size=2 face='arial'>", kRowHead);
    hWrite("<input type='radio' name='cHTMLMode' value='true' %s> Accept HTML , ", checked(config.HTMLMode, "true"));
    hWrite("<input type='radio' name='cHTMLMode' value='false' %s> Ignore HTML & Auto Link",
           checked(config.HTMLMode, "false"));
    hWrite("</font></td></tr>\n");
    hWrite("%s", kRule);
    hWrite("%sAdministrator Name</b></font></td><td><input type='text' name='cAdminName' value='%s' size=20 "
           "maxlength=20></td></tr>\n",
           kRowHead, e(config.AdminName).c_str());
    hWrite("%sAdministrator E-mail</b></font></td><td><input type='text' name='cAdminEmail' value='%s' size=60 "
           "maxlength=60></td></tr>\n",
           kRowHead, e(config.AdminEmail).c_str());
    hWrite("%sMail to Administrator</b></font></td><td><font size=2 face='arial'>", kRowHead);
    hWrite("<input type='radio' name='cMailToAdmin' value='true' %s> Yes, I wanna get a posting article by "
           "e-mail , ",
           checked(config.MailToAdmin, "true"));
    hWrite("<input type='radio' name='cMailToAdmin' value='false' %s> No, don't do that",
           checked(config.MailToAdmin, "false"));
    hWrite("</font></td></tr>\n");
    hWrite("%s", kRule);
    hWrite("%sTable Width</b></font></td><td><input type='text' name='cTableWidth' value='%s' size=8 "
           "maxlength=4> Pixels</td></tr>\n",
           kRowHead, e(config.TableWidth).c_str());
    hWrite("%sArticles per Page</b></font></td><td><input type='text' name='cArticlesPerPage' value='%s'size=8 "
           "maxlength=4> ( Zero means limitless )</td></tr>\n",
           kRowHead, e(config.ArticlesPerPage).c_str());
    hWrite("%s", kRule);
    field("cWriteName", config.WriteName, "Field Name");
    field("cWriteSex", config.WriteSex, "Field Sex");
    field("cWriteBirth", config.WriteBirth, "Field Birth");
    field("cWriteEmail", config.WriteEmail, "Field Email");
    field("cWriteHomeURL", config.WriteHomeURL, "Field HomePage URL");
    field("cWriteHomeTitle", config.WriteHomeTitle, "Field HomePage Title");
    field("cWritePhone", config.WritePhone, "Field Phone");
    field("cWriteAddress", config.WriteAddress, "Field Address");
    field("cWriteText", config.WriteText, "Field Text");
    hWrite("%s", kRule);
    hWrite("  <tr><td align=center><input type='submit' value='Save'> <input type='reset' value='Reset'></td>");
    hWrite("<td colspan=2 align=center><font size=3 face='arial'><a href='%s?db=%s&mode=list'>Cancel</a></font>"
           "</td></tr>\n",
           kScriptName, request.db.c_str());
    hWrite("</form>\n");
    hWrite("</table>");
    hSendFile("message/listtail.html");
}

void jot_adminsave(const BoardRequest& request, const BoardConfig& config) {
    static const char kCannotSave[] =
        "Permission denyed, when modifying database configuration.<br>Please, check your database permission.";
    const int gate = check_password(request, config);
    std::string password = hValue("cPassword").value_or("");
    if (gate == 2) {
        password = trimmed_param("cPassword");
        if (password.empty()) hError("You must specify the password, when you configure a db at first time.");
    }
    // On a configured board the first field is not trimmed: a new password
    // with blanks around it differs from the trimmed second field.
    if (password != trimmed_param("cPassword2")) hError("Two passwords must be same.");
    const std::string admin_name = trimmed_param("cAdminName");
    if (admin_name.empty()) hError("The field for the administrator's name must be specify.");
    const std::string admin_email = trimmed_param("cAdminEmail");
    if (admin_email.empty()) hError("The field for the administrator's e-mail must be specify.");
    if (!hCheckEmail(admin_email)) hError("Administrator's e-mail address is incorrect.");

    std::string hash = config.Password.value_or("");
    if (!password.empty()) {
        std::optional<std::string> h = password_hash(password);
        if (!h)
            hError("%s", kCannotSave);
        hash = *h;
    }
    // A posted setting can never add a line to the file.
    auto line = [](const char* key, const std::string& value) {
        return std::string(key) + "=" + OneLine(value) + "\n";
    };
    auto param = [&line](const char* key, const char* name) { return line(key, hValue(name).value_or("")); };
    std::string conf = line("Password", hash);
    conf += param("Message", "cMessage");
    conf += param("HomeURL", "cHomeURL");
    conf += param("HomeTarget", "cHomeTarget");
    conf += param("BackURL", "cBackURL");
    conf += param("BackTarget", "cBackTarget");
    conf += param("LinkTarget", "cLinkTarget");
    conf += param("ViewMode", "cViewMode");
    conf += param("HTMLMode", "cHTMLMode");
    conf += line("AdminName", admin_name);
    conf += line("AdminEmail", admin_email);
    conf += param("MailToAdmin", "cMailToAdmin");
    conf += param("TableWidth", "cTableWidth");
    conf += param("ArticlesPerPage", "cArticlesPerPage");
    conf += param("WriteName", "cWriteName");
    conf += param("WriteSex", "cWriteSex");
    conf += param("WriteBirth", "cWriteBirth");
    conf += param("WriteEmail", "cWriteEmail");
    conf += param("WriteHomeURL", "cWriteHomeURL");
    conf += param("WriteHomeTitle", "cWriteHomeTitle");
    conf += param("WritePhone", "cWritePhone");
    conf += param("WriteAddress", "cWriteAddress");
    conf += param("WriteText", "cWriteText");

    // Replaced whole: a failed save leaves the old file, and a page reading
    // it at the same moment sees the old or the new settings.
    hLock lock = hLockPath(BoardDir(request.db));
    if (!hWriteFileAtomic(BoardPath(request.db, "db.conf"), conf))
        hError("%s", kCannotSave);
}
