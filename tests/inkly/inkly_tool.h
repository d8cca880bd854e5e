// Runs the operator's command as an operator runs it, for the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace inklytest {

struct Tool {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;  // the command's peak resident memory
};

// The bytes of a file; empty when it cannot be read.
std::string slurp(const std::string& path);
// Runs inkly with `args`, `input` on standard input, in a session of its own
// (no controlling terminal, as under cron or a script).
Tool Inkly(const std::vector<std::string>& args, const std::string& input = "");
// Runs inkly as Inkly does, but with standard error on a pseudo-terminal, as
// an operator at a terminal runs it; `err` is what reached the terminal.
Tool InklyOnTerminal(const std::vector<std::string>& args);
// Starts inkly with `args` as Inkly does, its streams on /dev/null, and
// returns at once: the process id (the caller waits for it), or 0 when it
// did not start.
pid_t StartInklyInBackground(const std::vector<std::string>& args);
// A run's status and streams, for a failed assertion's message.
std::string Show(const Tool& t);

}  // namespace inklytest
