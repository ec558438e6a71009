// Stalled writes: the kernel's count of what moved through a TCP socket,
// which tells a run of curl that wrote nothing, and the end of an HTTP/2
// transfer whose reply has ended while curl still asks to send its body (the
// watch rule's exception, docs/transport.md). Everything here runs with the
// shard's lock held.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/testing.hpp"

#include <cstddef>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace dezudad_http {
namespace detail {

namespace {
std::atomic<std::uint64_t> stalled_ends{0};

// How long a socket's writes stay stalled before the transfers on it whose
// HTTP/2 reply has ended are ended with it (the backstop's first delay).
constexpr std::chrono::milliseconds kStallEnd{1000};

}  // namespace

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

void Shard::stall_writes(const std::shared_ptr<Sock>& s) {
    // Watching the socket's writability again would run curl again at once,
    // for nothing, a core's worth of runs for as long as it lasts. Reading is
    // still watched, so news from the peer (a window opened, the stream
    // reset, the connection's end) runs it; the backstop runs it too.
    s->write_stalled = true;
    unsigned epoch = ++s->stall_epoch;
    for (Transfer* c : s->claimers) set_watch(*c, int(s->fd), poll_events(s->want));
    if (!quirk_on(Quirk::h2_closed_stream_kept)) return;  // the linked libcurl ends it itself (quirks.cpp)
    std::weak_ptr<Shard> wp = weak_from_this();
    auto timer = std::make_shared<asio::steady_timer>(home, kStallEnd);
    timer->async_wait([wp, timer, s, epoch](const asio::error_code&) {
        if (auto p = wp.lock()) {
            std::lock_guard<detail::GatedMutex> lock(p->mu);
            p->end_stalled(s, epoch);
        }
    });
}

void Shard::resume_writes(const std::shared_ptr<Sock>& s) {
    if (!s->write_stalled) return;
    s->write_stalled = false;
    for (Transfer* c : s->claimers) set_watch(*c, int(s->fd), poll_events(s->want));
    if (!s->closed) arm(s);
}

void Shard::end_stalled(const std::shared_ptr<Sock>& s, unsigned epoch) {
    // Still stalled since: each HTTP/2 transfer on the socket whose reply has
    // ended, while curl goes on asking to send its request's body, has all it
    // will get. libcurl 7.88 keeps such a transfer going until its body is
    // sent, which never happens once the server has closed the stream (an
    // early whole reply, then RST_STREAM with NO_ERROR, as HTTP/2 lets a
    // server stop a request it no longer needs). Its reply has ended when
    // curl reads nothing more on the connection for any transfer (curl stops
    // reading a stream at its end), or when its announced length came whole.
    // Such a transfer ends here with its reply, as if curl had ended it.
    if (!usable()) { end_all_for_exit(); return; }
    if (s->closed || !s->write_stalled || s->stall_epoch != epoch) return;
    std::vector<std::shared_ptr<Transfer>> ended;
    for (auto& [easy, t] : active) {
        if (t->sockfd != s->fd || t->done || !t->head_done || t->paused || t->version != "HTTP/2") continue;
        if (!(s->want & CURL_POLL_IN) || announced_came_whole(easy, false)) ended.push_back(t);
    }
    for (auto& t : ended) {
        stalled_ends.fetch_add(1, std::memory_order_relaxed);
        curl_multi_remove_handle(multi, t->easy);
        active.erase(t->easy);
        note_kept_buffer(*t);
        t->finish(CURLE_OK);
    }
}

}  // namespace detail

namespace testing {

std::uint64_t stalled_ends() { return detail::stalled_ends.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
