// Declarations of jot_fastcgi.cpp.
#pragma once

#include "jot.h"

// jot_fastcgi
// Whether standard input is a listening socket: the program was started as a
// FastCGI application (lighttpd's bin-path, spawn-fcgi, a systemd socket
// unit with StandardInput=socket).
bool jot_fastcgi_on_stdin();
// Serves FastCGI requests arriving on `listen_fd` (and on the connections
// the server keeps open) one after the other until SIGTERM, which ends the
// process after the request in flight; 0 then.
int jot_fastcgi(int listen_fd);
// Keeps `workers` processes of the program serving `listen_fd` (each started
// with it as its standard input) until SIGTERM, which ends each after its
// request in flight and then the parent; a worker that dies is replaced, and
// SIGHUP replaces them one by one with the program as it now is on disk.
int jot_fastcgi_pool(int listen_fd, int workers);
// The number of workers that `text` asks for: 1 to 256, or "auto" for the
// processor cores (at most 8); none when it is neither.
std::optional<int> jot_fastcgi_workers(std::string_view text);
// Listens on ADDRESS (a unix socket path, or HOST:PORT on the loopback) and
// serves as jot_fastcgi, or with `workers` above 0 as jot_fastcgi_pool; 2
// for an address it refuses.
int jot_fastcgi_listen(const char* address, int workers);
