// The guestbook's own address, for links that leave the page: the mail's
// and the feed's.
#pragma once

#include <optional>
#include <string>

struct SiteLocation {
    std::string server_name;  // the host of the address
    std::string script_url;   // the program's address
};
// From INKLY_SITE_URL; none without it.  Nothing of it comes from the
// request: the server's name and port there are, on many servers, whatever
// Host header the visitor sent, and a link made of them would send the
// reader to the visitor's site.
std::optional<SiteLocation> ConfiguredSite();
// The query of the list page that starts with article `number`, at its
// anchor ("?db=NAME&Num=N#aN"): an entry's own address.
std::string ArticleQuery(const std::string& db, int number);
