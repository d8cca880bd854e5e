#include "fastcgi_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace cgitest {

namespace {

// Record types and the responder role of the FastCGI protocol.
enum : unsigned char {
    kBeginRequest = 1,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
};
constexpr unsigned kResponder = 1;
// The header has two bytes for the content length, so one record can hold no more than this.
constexpr std::size_t kMaxContent = 65535;

// 70000 bytes become two records: 65535 with 1 byte of padding, then 4465 with 7. The test sits at
// the bottom of the loop so that empty content still yields one bare header.
void put_record(std::string& out, unsigned char type, int id, std::string_view content) {
    // Empty content is a stream's end; longer streams go in several records.
    do {
        const std::size_t n = std::min(content.size(), kMaxContent);
        // Rounds the content up to a multiple of eight: 13 bytes get 3, and the outer remainder
        // turns 8 into 0 for 16 bytes.
        const unsigned char padding = static_cast<unsigned char>((8 - n % 8) % 8);
        const unsigned char header[8] = {1,
                                         type,
                                         static_cast<unsigned char>(id >> 8),
                                         static_cast<unsigned char>(id),
                                         static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(n),
                                         padding,
                                         0};
        out.append(reinterpret_cast<const char*>(header), 8);
        out.append(content.substr(0, n));
        out.append(padding, '\0');
        content.remove_prefix(n);
    } while (!content.empty());
}

// Lengths below 128 take one byte; longer ones take four, high byte first, with the top bit set as
// the marker. 300 becomes 80 00 01 2c in hex, so a length must fit in 31 bits.
void put_length(std::string& out, std::size_t n) {
    if (n < 128) {
        out += static_cast<char>(n);
        return;
    }
    out += static_cast<char>(0x80 | ((n >> 24) & 0x7f));
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
}

}  // namespace

int ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    // A path that exactly fills the field is refused too, because the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectLoopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string EncodeRequest(const Params& params, const std::string& body, int id, bool keep_conn) {
    std::string out;
    const char begin[8] = {0, static_cast<char>(kResponder), keep_conn ? '\1' : '\0', 0, 0, 0, 0, 0};
    put_record(out, kBeginRequest, id, std::string_view(begin, 8));
    std::string pairs;
    for (const auto& [name, value] : params) {
        put_length(pairs, name.size());
        put_length(pairs, value.size());
        pairs += name;
        pairs += value;
    }
    if (!pairs.empty()) put_record(out, kParams, id, pairs);
    put_record(out, kParams, id, "");
    if (!body.empty()) put_record(out, kStdin, id, body);
    put_record(out, kStdin, id, "");
    return out;
}

int UnreadBytes(int fd) {
    int n = -1;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

FastcgiReply Exchange(int fd, const Params& params, const std::string& body, int timeout_ms, bool keep_conn) {
    return ExchangeBytes(fd, EncodeRequest(params, body, 1, keep_conn), timeout_ms);
}

FastcgiReply ExchangeBytes(int fd, const std::string& request, int timeout_ms) {
    FastcgiReply reply;
    std::size_t written = 0;
    std::string in;  // received bytes not yet parsed
    bool writing = !request.empty(), reading = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (reading) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            reply.failure = "no reply in time";
            break;
        }
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reply.failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            // A program that finishes without reading the whole body closes
            // the connection: its reply is still there to read.
            if (w < 0 && errno != EINTR && errno != EAGAIN) writing = false;
            if (w > 0) written += static_cast<std::size_t>(w);
            if (written == request.size()) writing = false;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            if (!reply.ended) reply.failure = "the connection ended before FCGI_END_REQUEST";
            break;
        }
        in.append(buf, static_cast<std::size_t>(got));
        // Every complete record.
        while (in.size() >= 8) {
            const auto* h = reinterpret_cast<const unsigned char*>(in.data());
            const std::size_t length = (std::size_t{h[4]} << 8) | h[5];
            const std::size_t total = 8 + length + h[6];
            if (in.size() < total) break;
            const std::string_view content(in.data() + 8, length);
            if (h[1] == kStdout) {
                reply.out.append(content);
            } else if (h[1] == kStderr) {
                reply.err.append(content);
            } else if (h[1] == kEndRequest && length >= 8) {
                const auto* c = reinterpret_cast<const unsigned char*>(content.data());
                reply.app_status = static_cast<int>((std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) |
                                                    (std::uint32_t{c[2]} << 8) | c[3]);
                reply.ended = true;
                reading = false;
            }
            in.erase(0, total);
        }
    }
    return reply;
}

}  // namespace cgitest
