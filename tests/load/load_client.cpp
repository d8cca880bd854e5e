// Sends many HTTP requests at the same moment: one thread per request, all
// released together once every thread has connected.  Used by run-load.sh.
//
//   load_client PORT REQUESTS_FILE OUT_DIR
//
// REQUESTS_FILE holds one request per line: METHOD <tab> PATH [<tab> BODY]
// (the body already form-encoded).  The whole response of request i (status
// line, headers and body) is written to OUT_DIR/i.resp; a request that could
// not be sent or answered leaves OUT_DIR/i.resp with the single line
// "NO RESPONSE <reason>".  Exit status 0 when every request got an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Request {
    std::string method, path, body;
};

bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void save(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT REQUESTS_FILE OUT_DIR\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string out_dir = argv[3];
    std::vector<Request> requests;
    {
        std::ifstream in(argv[2]);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            Request r;
            std::istringstream fields(line);
            std::getline(fields, r.method, '\t');
            std::getline(fields, r.path, '\t');
            std::getline(fields, r.body);
            requests.push_back(std::move(r));
        }
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::latch ready(static_cast<std::ptrdiff_t>(requests.size()));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        threads.emplace_back([&, i] {
            const Request& r = requests[i];
            const std::string file = out_dir + "/" + std::to_string(i) + ".resp";
            std::string wire = r.method + " " + r.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
            if (r.method == "POST")
                wire += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\n";
            wire += "Connection: close\r\n\r\n" + r.body;

            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            std::string reason = connected ? "" : std::string("connect: ") + std::strerror(errno);
            ready.arrive_and_wait();  // every request leaves at the same moment
            std::string response;
            if (connected && !send_all(fd, wire)) reason = "send failed";
            if (connected && reason.empty()) {
                timeval tv{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[16384];
                for (;;) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) reason = std::string("recv: ") + std::strerror(errno);
                    if (n <= 0) break;
                    response.append(buf, static_cast<std::size_t>(n));
                }
                if (response.empty() && reason.empty()) reason = "connection closed without an answer";
            }
            if (fd >= 0) ::close(fd);
            if (!reason.empty()) {
                ++failures;
                save(file, "NO RESPONSE " + reason + "\n");
            } else {
                save(file, response);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return failures == 0 ? 0 : 1;
}
