// Declarations of jot_delete.cpp.
#pragma once

#include "jot.h"

// jot_delete
// A signed-in owner's deletion without a token shows the article and asks
// to confirm; one with the password or the token deletes, and the next page
// of a signed-in owner says so.
void jot_delete(BoardRequest& request, BoardConfig& config);
// Deletes article `number` (a held one too) under the board lock, the
// removal on the disk before it returns: 1 deleted, 0 no such article, -1 the
// lock or the file system refused.  Takes the board lock: never call it while
// holding that lock.
int DeleteArticle(const std::string& db, int number);
