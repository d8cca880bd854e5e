// The guestbook's own address.
#include "jot_site.h"

#include <string_view>

#include "jot.h"

std::optional<SiteLocation> ConfiguredSite() {
    const std::string site = OneLine(hSettings().site_url);
    if (site.empty()) return std::nullopt;
    std::string_view host = site;
    if (std::size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find('/'));
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    return SiteLocation{std::string(host), site + (site.back() == '/' ? "" : "/") + kScriptName};
}

std::string ArticleQuery(const std::string& db, int number) {
    const std::string n = std::to_string(number);
    return "?db=" + db + "&Num=" + n + "#a" + n;
}
