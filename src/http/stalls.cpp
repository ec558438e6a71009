// Stalled writes: a run of curl that wrote nothing (the kernel's count of
// what moved through its socket, socket_facts.cpp), and the end of an HTTP/2
// transfer whose reply has ended while curl still asks to send its body (the
// watch rule's exception, docs/transport.md). Everything here runs with the
// shard's lock held.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/testing.hpp"

namespace dezudad_http {
namespace detail {

namespace {
std::atomic<std::uint64_t> stalled_ends{0};

// How long a socket's writes stay stalled before the transfers on it whose
// HTTP/2 reply has ended are ended with it (the backstop's first delay).
constexpr std::chrono::milliseconds kStallEnd{1000};

}  // namespace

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
        if (!gates.empty()) gate_gone(*t);
        note_kept_buffer(*t);
        t->finish(CURLE_OK);
    }
}

}  // namespace detail

namespace testing {

std::uint64_t stalled_ends() { return detail::stalled_ends.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
