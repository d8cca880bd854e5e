// The web server's side of FastCGI, as far as the tests need it: responder
// requests one at a time on a connection (no multiplexing), the connection
// closed by the program after each one or kept open (FCGI_KEEP_CONN).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cgitest {

using Params = std::vector<std::pair<std::string, std::string>>;

struct FastcgiReply {
    std::string out;           // the FCGI_STDOUT stream
    std::string err;           // the FCGI_STDERR stream
    int app_status = -1;       // from FCGI_END_REQUEST
    bool ended = false;        // an FCGI_END_REQUEST arrived
    std::string failure;       // why the exchange broke off, when it did
};

// A stream socket connected to a unix socket path, or -1.
int ConnectUnix(const std::string& path);
// A stream socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// The records of one request: FCGI_BEGIN_REQUEST (with FCGI_KEEP_CONN when
// `keep_conn`), the parameters, the body.
std::string EncodeRequest(const Params& params, const std::string& body, int request_id = 1,
                          bool keep_conn = false);
// Sends one request on `fd` and reads the reply until FCGI_END_REQUEST or the
// end of the connection, writing and reading together so that neither side
// blocks the other.  Closes nothing.
FastcgiReply Exchange(int fd, const Params& params, const std::string& body, int timeout_ms = 60000,
                      bool keep_conn = false);
// The same with the request's bytes (or the rest of them) as given.
FastcgiReply ExchangeBytes(int fd, const std::string& request, int timeout_ms = 60000);
// Bytes sent on the unix socket `fd` that the other side has not read yet.
int UnreadBytes(int fd);

}  // namespace cgitest
