// The board's Atom feed (mode=feed).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "jot.h"

// Where the feed's links point and whose name its ids carry.
struct FeedSite {
    std::string authority;   // a host name for tag: ids
    std::string script_url;  // the program's address (absolute, or relative to the feed)
};

// What a feed reader's conditional request is checked against: made from
// the board's folder, db.conf and lastnum.conf alone, never its articles.
struct FeedState {
    std::string etag;  // quoted, as the ETag header carries it
    std::time_t last_modified = 0;
};
std::optional<FeedState> BoardFeedState(const std::string& db, int lastnum);
// Whether a request with these If-None-Match and If-Modified-Since values
// may be answered 304 Not Modified (a tag list, when given, decides alone).
bool FeedNotModified(const FeedState& state, std::optional<std::string_view> if_none_match,
                     std::optional<std::string_view> if_modified_since);
// A time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FeedHttpDate(std::time_t when);
// The Atom document of the board's newest articles (held ones are never
// read: they are not in the board folder).
std::string AtomFeed(const BoardRequest& request, const BoardConfig& config, const FeedSite& site);

void jot_feed(const BoardRequest& request, const BoardConfig& config);
