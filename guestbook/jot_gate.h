// Declarations of jot_gate.cpp.
#pragma once

#include "jot.h"

// jot_gate: guessing limits of the password gate (INKLY_GATE_TRIES wrong
// passwords per address within INKLY_GATE_WINDOW seconds).
// Runs `check` (does the given password or token open the board?) unless the
// client's address is locked out: then the error page, and one log line,
// without checking.  On a board slowed down by many addresses' wrong
// passwords, a password check waits for its turn (in a process of its own)
// or, when another check has the turn, is refused the same way; a network
// that signed in lately is never slowed down.  With `counted` a failed check
// counts as a wrong password; a right one clears the address's count and
// marks its network as signed in.  The board's checks run one at a time
// under the gate's own lock of the board; the board lock is held only to
// write the counts.  Gives the check's result.
bool gate_check(const BoardRequest& request, bool counted, const std::function<bool()>& check);
// The client's network, the unit that the gate, the rate limit and the
// blocklist's address entries count by: the whole address for IPv4 (an
// IPv4-mapped IPv6 address counts as its IPv4 address), the /64 for IPv6 (a
// host is given a /64 of its own, so every address in it is one visitor),
// written "2001:db8:1:2::/64"; for an address that reads as neither, its
// text on one line; empty for none.
std::string ClientNetwork(std::string_view address);
std::string ClientNetwork();  // of the current request (REMOTE_ADDR)
// The current client's network as a keyed hash (the installation's secret):
// the key of the state files that count by address, which so name no
// address.  `purpose` and `db` keep one state's keys from matching
// another's.  Made the same way for every state: one helper, one key rule.
std::string ClientKey(std::string_view purpose, const std::string& db);
// The same for a given address (the operator's command names one).
std::string ClientKey(std::string_view purpose, const std::string& db, std::string_view address);
// Clears the password gate's guessing counts of board `db` (inkly unlock):
// all of them, the board-wide one too, or with `address` those of that
// address's network.  The networks that signed in keep their standing.  The
// number of counts cleared, or -1 when the counts could not be locked or
// written.  `written` is called with each file of the gate's that is there
// after the write, the lock's too (the operator's command gives them the
// board's owner, so that the program run by the web server keeps counting).
long GateUnlock(const std::string& db, const std::optional<std::string>& address,
                const std::function<void(const std::string& path)>& written);
// The client's address (REMOTE_ADDR) as the log lines show it: "-" for none,
// and '?' for every byte that is no letter, digit or one of ".:%-_".
std::string LogAddress();
// One line on standard error (the web server's error log) for a refused
// password: "InklyGuestbook: board=<db> address=<address> refused: <reason>".
void gate_log(const BoardRequest& request, const char* reason);

