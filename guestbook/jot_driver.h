// The request driver (jot_driver.cpp): what the program's main, the FastCGI
// server and the fuzz target call.
#pragma once

#include <string>

// The banner comment every page starts with.
void program_info();
// The running time's seconds as the page shows them ("%.2f").
std::string RunningSeconds(long milliseconds);
// Serves the current request (hCurrentRequest) and returns its exit status:
// 0, or 1 after an error page.
int jot_run();
// Serves the CGI request of this process: its environment, standard input
// and standard output; an error page (hError, hExit) ends the request and
// returns to it, whose result is the exit status.
int jot_cgi();
