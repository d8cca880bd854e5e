// Declarations of jot_write.cpp.
#pragma once

#include "jot.h"

// jot_write
// New articles stored under the board lock, as a post stores its article and
// the operator's import stores many: each is made exclusively under its own
// number above lastnum.conf (no reader takes a file there for an article, so
// it needs no rename), then the directory is flushed and lastnum.conf
// advanced in place to the highest of them, so that the counter never points
// at an article not on the disk.  A file above lastnum.conf was never
// acknowledged: it is the leftover of a run that stopped before its count,
// and the article that takes its number removes it first (in the board and
// in held/, so that it can never reappear as a listed or held article).
class ArticleStore {
public:
    // `lock`: the board lock, which the caller holds while the store lives;
    // `last`: lastnum.conf as the caller read it under that lock.
    ArticleStore(const hLock& lock, const std::string& db, int last);
    // Articles added and not counted are removed again.
    ~ArticleStore();
    ArticleStore(const ArticleStore&) = delete;
    ArticleStore& operator=(const ArticleStore&) = delete;
    // Writes article `number` at `path` (the board or held/): above the
    // counter and above every number added before.  false, with nothing left
    // of it, without the lock, for a number not above them or when the write
    // fails.
    bool add(int number, const std::string& path, std::string_view text);
    // The same for an article already written and flushed at `staged` (a
    // file of the same file system): it is renamed to `path`, never over a
    // name that exists.
    bool adopt(int number, const std::string& path, const std::string& staged);
    // Points lastnum.conf at the highest number added, or at `at_least` when
    // that is higher (one move of the counter).  On failure the counter is
    // put back and the articles it does not point at are removed: false.
    bool commit(int at_least = 0);
    // lastnum.conf as it stands after the last commit.
    int last() const { return last_; }

private:
    const hLock& lock_;
    std::string db_, counter_;
    int last_;
    int highest_;
    bool held_ = false;  // a name in held/ made or removed
    // Makes room for article `number`: false unless the store may add it
    // and the leftovers under that number are gone.
    bool prepare(int number);
    void added(int number, const std::string& path);
    std::vector<std::pair<int, std::string>> added_;  // not yet counted
};
void jot_write(const BoardRequest& request, const BoardConfig& config);
void write_form0(const BoardRequest& request, const BoardConfig& config);
void jot_savewrite(BoardRequest& request, const BoardConfig& config);
// The header lines of the notice mail that the head template (`head`, none
// when it is missing) supplies, ending with the empty line that ends the
// header block.  With a character set, the mail declares it.
std::string MailHead(std::optional<std::string> head);
// With `held`, the notice says that the article waits for approval.
int sendmail(const std::string& recipient, const BoardRequest& request, const BoardConfig& config,
             const PostedArticle& article, bool held = false);
