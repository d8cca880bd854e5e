// The spam guard's settings: one table for guard.conf, the guard page and
// the operator's command, and the reading and writing of the file.
#include "jot_guard_settings.h"

#include <string_view>

#include "jot_i18n.h"

std::optional<long> GuardNumber(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

namespace {

template <bool GuardConfig::*F>
std::string get_switch(const GuardConfig& g) {
    return g.*F ? "on" : "off";
}
template <bool GuardConfig::*F>
bool set_switch(GuardConfig& g, std::string_view v) {
    if (v != "on" && v != "off") return false;
    g.*F = v == "on";
    return true;
}
template <long GuardConfig::*F>
std::string get_seconds(const GuardConfig& g) {
    return std::to_string(g.*F);
}
template <long GuardConfig::*F>
bool set_seconds(GuardConfig& g, std::string_view v) {
    std::optional<long> n = GuardNumber(v);
    if (!n) return false;
    g.*F = *n;
    return true;
}
std::string get_rate(const GuardConfig& g) {
    if (g.RatePosts <= 0) return "off";
    return std::to_string(g.RatePosts) + "/" + std::to_string(g.RateSeconds);
}
bool set_rate(GuardConfig& g, std::string_view v) {
    if (v == "off") {
        g.RatePosts = 0;
        g.RateSeconds = 0;
        return true;
    }
    std::size_t slash = v.find('/');
    if (slash == std::string_view::npos) return false;
    std::optional<long> posts = GuardNumber(v.substr(0, slash));
    std::optional<long> seconds = GuardNumber(v.substr(slash + 1));
    if (!posts || !seconds || *posts < 1 || *posts > 10000 || *seconds < 1) return false;
    g.RatePosts = static_cast<int>(*posts);
    g.RateSeconds = *seconds;
    return true;
}
std::string get_links(const GuardConfig& g) { return g.MaxLinks < 0 ? "off" : std::to_string(g.MaxLinks); }
bool set_links(GuardConfig& g, std::string_view v) {
    if (v == "off") {
        g.MaxLinks = -1;
        return true;
    }
    std::optional<long> n = GuardNumber(v);
    if (!n || *n > 10000) return false;
    g.MaxLinks = static_cast<int>(*n);
    return true;
}

using Setting = GuardSetting;

const Setting kSettings[] = {
    {"FormToken", true, N_("The signing form carries a signed token; posts without a valid one are refused"),
     get_switch<&GuardConfig::FormToken>, set_switch<&GuardConfig::FormToken>},
    {"MinSeconds", false, N_("Seconds a person takes at least between drawing the form and signing"),
     get_seconds<&GuardConfig::MinSeconds>, set_seconds<&GuardConfig::MinSeconds>},
    {"MaxAge", false, N_("Seconds a drawn form stays valid"), get_seconds<&GuardConfig::MaxAge>,
     set_seconds<&GuardConfig::MaxAge>},
    {"Honeypot", true, N_("The form carries a field that people do not see and leave empty"),
     get_switch<&GuardConfig::Honeypot>, set_switch<&GuardConfig::Honeypot>},
    {"RateLimit", false, N_("At most N posts in S seconds from one address (N/S, or off)"), get_rate, set_rate},
    {"MaxLinks", false, N_("Most links a comment and the home page field may hold together (or off)"), get_links,
     set_links},
    {"Duplicates", true, N_("A copy of one of the last 20 articles is refused"), get_switch<&GuardConfig::Duplicates>,
     set_switch<&GuardConfig::Duplicates>},
    {"Blocklist", true, N_("Entries of data/<board>/blocklist.txt and data/blocklist.txt refuse a post"),
     get_switch<&GuardConfig::Blocklist>, set_switch<&GuardConfig::Blocklist>},
    {"Moderate", true, N_("New articles wait for approval on the held-articles page"),
     get_switch<&GuardConfig::Moderate>, set_switch<&GuardConfig::Moderate>},
    {"NoFollow", true, N_("Links that visitors wrote carry rel='nofollow ugc'"), get_switch<&GuardConfig::NoFollow>,
     set_switch<&GuardConfig::NoFollow>},
};

const Setting* find_setting(std::string_view name) {
    for (const Setting& s : kSettings)
        if (name == s.name) return &s;
    return nullptr;
}

}  // namespace

std::span<const GuardSetting> GuardSettings() { return kSettings; }

GuardConfig RecommendedGuard() {
    GuardConfig g;
    g.FormToken = true;
    g.MinSeconds = 3;
    g.MaxAge = 86400;
    g.Honeypot = true;
    g.RatePosts = 3;
    g.RateSeconds = 600;
    g.MaxLinks = 2;
    g.Duplicates = true;
    g.Blocklist = true;
    g.Moderate = false;
    g.NoFollow = true;
    return g;
}

const std::vector<std::string>& GuardSettingNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Setting& s : kSettings) v.push_back(s.name);
        return v;
    }();
    return names;
}

std::string GetGuardSetting(const GuardConfig& guard, std::string_view name) {
    const Setting* s = find_setting(name);
    return s ? s->get(guard) : std::string();
}

bool SetGuardSetting(GuardConfig& guard, std::string_view name, std::string_view value) {
    const Setting* s = find_setting(name);
    return s && s->set(guard, value);
}

std::string GuardSettingHelp(std::string_view name) {
    const Setting* s = find_setting(name);
    return s ? s->help : "";
}

const char* GuardConfigFault(const GuardConfig& guard) {
    return guard.MinSeconds > guard.MaxAge ? N_("MinSeconds must not be larger than MaxAge.") : nullptr;
}

std::string GuardConfigText(const GuardConfig& guard) {
    std::string text;
    for (const Setting& s : kSettings) text += std::string(s.name) + "=" + s.get(guard) + "\n";
    return text;
}

std::optional<GuardConfig> ReadGuardConfig(const std::string& db, int* error) {
    if (error) *error = 0;
    // One read tells a missing file (no guard) from an empty one (a guard
    // with every rule off) and from one that cannot be read.
    int read_error = 0;
    std::optional<std::string> text = hReadFile(BoardPath(db, "guard.conf"), &read_error);
    if (!text) {
        if (error && !hFileMissing(read_error)) *error = read_error;
        return std::nullopt;
    }
    PairList list;
    hfEach(*text, [&list](std::string_view name, std::string_view value) {
        list.push_back({std::string(name), std::string(value)});
    });
    GuardConfig guard;
    // A value a setting cannot take leaves that setting as it was: off for a
    // rule, the default for MinSeconds and MaxAge.
    for (const Setting& s : kSettings)
        if (std::optional<std::string> v = hfValue(list, s.name)) s.set(guard, *v);
    return guard;
}

std::optional<GuardConfig> BoardGuard(const std::string& db) {
    int error = 0;
    std::optional<GuardConfig> guard = ReadGuardConfig(db, &error);
    if (error) hError(hUnavailable, "%s", hRaw(TMarkup(kDamagedBoard, {db.c_str()})));
    return guard;
}

int WriteGuardConfig(const std::string& db, const GuardConfig& guard) {
    hLock lock = hLockPath(BoardDir(db));
    if (!lock.held()) return 0;
    return hWriteFileAtomic(BoardPath(db, "guard.conf"), GuardConfigText(guard));
}

