// Declarations of jot_list.cpp.
#pragma once

#include "jot.h"

// jot_list
// The article numbers of a board from `first` to `last` by `step` (1 or
// -1; none when `last` is not that way), as the list page, the operator's check and export
// walk them: number after number, each tried with one open, so that an
// ordinary board costs what its articles cost and lists no folder; after
// kWalkMisses numbers in a row that held no article, the rest come from one
// listing of the board's folder, so that a gap of any size (a number
// 2147483647 an import once set) costs one listing.
inline constexpr int kWalkMisses = 1000;
class ArticleWalk {
public:
    ArticleWalk(const std::string& db, int first, int last, int step);
    // The next number to try; none when the walk is done.
    std::optional<int> next();
    // Whether the number next() gave last held an article.
    void found();
    void missed();
    // Whether the board's folder was listed.
    bool listed() const { return listed_; }

private:
    std::string db_;
    long at_, last_;
    int step_;
    int misses_ = 0;
    bool listed_ = false;
    std::vector<int> rest_;  // after the listing: the numbers left, in walking order
    std::size_t taken_ = 0;
};
int GetArticle(const std::string& path, ArticleRecord& record);
void FreeArticle(ArticleRecord& record);
int FindMode(const std::string& HTMLMode, const std::string& LinkTarget);
// With `nofollow`, the links a visitor wrote carry rel='nofollow ugc'.
void PrintArticle0(const BoardRequest& request, const ArticleRecord& record, int number, int mode,
                   const std::string& target, int width, bool nofollow = false, const ArticleView& view = {});
// The one line that says what a request did (BoardRequest::notice); nothing
// for none.
void WriteNotice(const std::string& notice);
void jot_list(const BoardRequest& request, const BoardConfig& config);
