// What the kernel tells of a shard's sockets: their ends, the socket of a
// connection curl names by its ends, a connection's reset, and the TCP
// counters of what moved through a socket (see socket_facts.hpp).
#include "http/socket_facts.hpp"

#include "http/pool_detail.hpp"

#include <cstddef>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace dezudad_http {
namespace detail {

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

bool same_end(const sockaddr_storage& a, const char* ip, int port) {
    if (!ip || !*ip) return false;
    char text[INET6_ADDRSTRLEN] = {};
    int at = 0;
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return false;
        at = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
        if (!::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text)) return false;
        at = ntohs(in.sin6_port);
    } else {
        return false;
    }
    return at == port && std::strcmp(text, ip) == 0;
}

bool ends_of(curl_socket_t fd, sockaddr_storage& local, sockaddr_storage& remote) {
    socklen_t ll = sizeof local, rl = sizeof remote;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) == 0;
}

int local_port_of(Shard& sh, curl_socket_t fd) {
    auto known = sh.local_ports.find(fd);
    if (known != sh.local_ports.end()) return known->second;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    int port = port_of(a);
    if (port != 0) sh.local_ports.emplace(fd, port);
    return port;
}

curl_socket_t owned_socket(Shard& sh, int local_port, int remote_port, const char* local_ip, const char* remote_ip) {
    if (local_port <= 0) return CURL_SOCKET_BAD;
    for (const auto& [fd, serial] : sh.owned) {
        if (local_port_of(sh, fd) != local_port) continue;
        // (A connected socket's ends stay what they are: read once.)
        auto known = sh.known_ends.find(fd);
        if (known == sh.known_ends.end()) {
            Shard::Ends e{};
            if (!ends_of(fd, e.local, e.remote)) continue;
            known = sh.known_ends.emplace(fd, e).first;
        }
        const Shard::Ends& e = known->second;
        if (local_ip && !same_end(e.local, local_ip, local_port)) continue;
        if (remote_ip ? !same_end(e.remote, remote_ip, remote_port) : port_of(e.remote) != remote_port) continue;
        return fd;
    }
    return CURL_SOCKET_BAD;
}

void reset_connection(curl_socket_t fd) {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
}

// What has moved through a TCP socket so far: the bytes written to it
// (acknowledged or still queued) and the bytes read from it. False when the
// socket does not tell (not TCP, or a kernel older than 4.1): its runs then
// always count as moving bytes. The kernel's tcp_info up to the two byte
// counts (the C library's declaration stops before them).
namespace {
struct KernelTcpInfo {
    std::uint8_t head[8];
    std::uint32_t words[24];
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
    std::uint64_t bytes_received;
};
static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120 && sizeof(KernelTcpInfo) == 136);

bool read_tcp_info(int fd, KernelTcpInfo& info) {
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= sizeof info;
}

// The bytes read from the socket so far: those received, less those still
// waiting to be read.
bool bytes_read(int fd, const KernelTcpInfo& info, std::uint64_t& read) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
    read = info.bytes_received - std::uint64_t(unread);
    return true;
}
}  // namespace

bool socket_traffic(int fd, std::uint64_t& moved) {
    KernelTcpInfo info{};
    int queued = 0;
    std::uint64_t read = 0;
    if (!read_tcp_info(fd, info) || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || !bytes_read(fd, info, read)) return false;
    moved = info.bytes_acked + std::uint64_t(queued) + read;
    return true;
}

bool socket_bytes_sent(int fd, std::uint64_t& sent) {
    KernelTcpInfo info{};
    int queued = 0;
    if (!read_tcp_info(fd, info) || ::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
    sent = info.bytes_acked + std::uint64_t(queued);
    return true;
}

bool socket_bytes_read(int fd, std::uint64_t& read) {
    KernelTcpInfo info{};
    return read_tcp_info(fd, info) && bytes_read(fd, info, read);
}

bool socket_data_segments(int fd, std::uint32_t& segments) {
    // The kernel's count of the bytes received takes the peer's FIN for one,
    // and once a reset followed it the TCP state no longer tells whether it
    // came; its count of the segments that carried data leaves both out.
    struct {
        KernelTcpInfo info;
        std::uint32_t segs_out;
        std::uint32_t segs_in;
        std::uint32_t notsent_bytes;
        std::uint32_t min_rtt;
        std::uint32_t data_segs_in;
    } more{};
    static_assert(offsetof(decltype(more), data_segs_in) == 152);
    socklen_t len = sizeof more;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &more, &len) != 0 || len < sizeof more) return false;
    segments = more.data_segs_in;
    return true;
}

bool setup_moves(int fd) {
    KernelTcpInfo info{};
    if (!read_tcp_info(fd, info)) return false;
    // The first byte is the TCP state; a SYN acknowledged may count one byte.
    return info.head[0] == TCP_ESTABLISHED && (info.bytes_acked > 1 || info.bytes_received > 0);
}

bool peer_ended(int fd) {
    KernelTcpInfo info{};
    if (!read_tcp_info(fd, info)) return false;
    return info.head[0] == TCP_CLOSE || info.head[0] == TCP_CLOSE_WAIT;
}

bool setup_reached(int fd) {
    KernelTcpInfo info{};
    if (!read_tcp_info(fd, info)) return false;
    // (Whatever its state now: the peer may have ended it since.)
    return info.bytes_acked > 1 || info.bytes_received > 0;
}

}  // namespace detail
}  // namespace dezudad_http
