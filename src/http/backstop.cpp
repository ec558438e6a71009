// The backstop (docs/transport.md, rule 3): a transfer that shows nothing
// new for a while is run again as curl's own loop would run it, so that a
// wake-up lost anywhere costs a delay, not a call that waits for good; and
// its look at each claiming caller's sleep, which counts a wake-up lost.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/testing.hpp"

#include <algorithm>

#include <poll.h>

namespace dezudad_http {
namespace detail {

namespace {
std::atomic<std::uint64_t> backstop_runs{0};
std::atomic<std::uint64_t> backstop_rescues{0};

// Whether a socket is ready for what curl waits on it for (input, its end
// or an error; room to send when curl wants to send): what its readiness
// brings to curl's loop without the backstop.
bool ready(curl_socket_t fd, bool wants_out) {
    if (fd == CURL_SOCKET_BAD) return false;
    pollfd p{fd, static_cast<short>(POLLIN | (wants_out ? POLLOUT : 0)), 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}
}  // namespace

// How long a transfer waits without news before the backstop runs it, at
// first and at most: a wake-up lost anywhere costs about a second, and a
// long wait a run every few seconds.
constexpr std::chrono::milliseconds kQuietFirst{1000};
constexpr std::chrono::milliseconds kQuietMost{4000};
// How often the backstop looks, while the shard has transfers.
constexpr std::chrono::milliseconds kBackstopTick{500};

void Shard::arm_backstop() {
    // One wait at a time, started by the first transfer and kept going by
    // the backstop itself while there are transfers; never cancelled (a
    // wait whose shard has gone finds nothing to do when it ends).
    if (backstop_armed) return;
    backstop_armed = true;
    std::weak_ptr<Shard> wp = weak_from_this();
    auto timer = std::make_shared<asio::steady_timer>(home, kBackstopTick);
    timer->async_wait([wp, timer](const asio::error_code&) {
        if (auto p = wp.lock()) {
            std::lock_guard<detail::GatedMutex> lock(p->mu);
            p->backstop_armed = false;
            p->backstop();
        }
    });
}

void Shard::backstop() {
    // curl's own loop runs every transfer at least once a second whatever its
    // sockets say; this one runs a transfer only on news (its socket ready,
    // curl's timer, another transfer's failure or close_notify). A wake-up
    // lost in that (news that nobody passed on) would leave a transfer
    // waiting for good, with no timeout to end it: so a transfer that shows
    // nothing new for a while is run again as curl's loop would run it, at
    // growing intervals: its own connection as if ready, the transfer
    // itself, and curl's timer.
    if (!usable()) { end_all_for_exit(); return; }
    if (active.empty()) return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Transfer>> due;
    std::vector<curl_socket_t> due_socks;
    // For each due transfer: its progress before the runs, and whether its
    // socket was ready then (a rescue is told by them, below).
    std::vector<std::pair<std::uint32_t, bool>> due_before;
    for (auto& [easy, t] : active) {
        // A caller asleep, twice in a row, on other than what its claimed
        // transfer's watch names was never told of the change: counted as a
        // wake-up lost, and woken.
        if (t->claimed && t->waker) {
            t->stale_sleep = common::runtime::look_at_sleeper(t->waker, t->watch_fd.load(std::memory_order_seq_cst),
                                                              t->watch_events.load(std::memory_order_seq_cst),
                                                              t->stale_sleep);
        }
        if (t->progress != t->progress_seen || t->quiet_step.count() == 0) {
            // New, or news since the last look: the wait starts over.
            t->progress_seen = t->progress;
            t->quiet_step = kQuietFirst;
            t->quiet_until = now + kQuietFirst;
            continue;
        }
        if (now < t->quiet_until) continue;
        t->quiet_step = std::min(t->quiet_step * 2, kQuietMost);
        t->quiet_until = now + t->quiet_step;
        due.push_back(t);
        auto s = socks.find(t->sockfd);
        bool wants_out = s != socks.end() && (s->second->want & CURL_POLL_OUT);
        due_before.emplace_back(t->progress, ready(t->sockfd, wants_out));
        backstop_runs.fetch_add(1, std::memory_order_relaxed);
        if (t->sockfd != CURL_SOCKET_BAD && std::find(due_socks.begin(), due_socks.end(), t->sockfd) == due_socks.end()) {
            due_socks.push_back(t->sockfd);
        }
    }
    // A gated origin's request queued for a stream its server's SETTINGS
    // no longer allow is charged (stream_gate.cpp).
    if (!gates.empty()) {
        bool charged = false;
        for (std::size_t i = 0; i < due.size();) {
            if (!never_left(*due[i], now)) {
                ++i;
                continue;
            }
            if (due[i]->wire_requests > 0) --due[i]->wire_requests;  // (it never went out)
            charge(due[i]);
            charged = true;
            due.erase(due.begin() + std::ptrdiff_t(i));
            due_before.erase(due_before.begin() + std::ptrdiff_t(i));
        }
        if (charged) run_gates();
    }
    if (due.empty()) {
        arm_backstop();
        return;
    }
    for (curl_socket_t fd : due_socks) {
        auto s = socks.find(fd);
        if (s == socks.end() || s->second->closed) continue;
        int flags = ((s->second->want & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) |
                    ((s->second->want & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0);
        if (flags) run_socket(fd, flags);
    }
    // The transfer itself, which its socket's run may not reach (curl runs
    // there only the transfers it has on that socket) and curl's timer runs
    // only when curl set it: a change of its pause state is what makes curl
    // run a transfer soon, as if its connection were ready both ways ("run
    // now" on curl's timer, below). curl 7.88 ignores a request that changes
    // nothing, so the sending side is paused, then both go on. One the
    // transport paused on purpose (its reader is behind) stays paused, and
    // one with no connection yet is left to curl's timer.
    for (auto& t : due) {
        if (t->done || t->paused || active.find(t->easy) == active.end()) continue;
        if (curl_easy_pause(t->easy, CURLPAUSE_SEND) == CURLE_OK) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    // curl's timer (which runs those, and a transfer that has no socket
    // yet), then what ended, and the parked transfers looked at again
    // (settle_parked: a parked one goes on news of its origin's connection,
    // never for the length of its wait while that is being set up).
    on_timeout();
    // A rescue: a due transfer the runs moved (it ended, or curl's callbacks
    // handed something over) although its socket was not ready for what
    // curl waits on it for, so that no readiness would have moved it: news
    // (a connection's end that another transfer read, curl's timer, a
    // parked transfer's connection) that nothing passed on. A run that finds
    // nothing, or a transfer whose socket's readiness was yet to be served,
    // is no rescue.
    for (std::size_t i = 0; i < due.size(); ++i) {
        const auto& t = due[i];
        auto it = active.find(t->easy);
        bool moved = t->done || it == active.end() || it->second != t || t->progress != due_before[i].first;
        if (moved && !due_before[i].second) backstop_rescues.fetch_add(1, std::memory_order_relaxed);
    }
    if (!active.empty()) arm_backstop();
}

}  // namespace detail

namespace testing {

std::uint64_t backstop_runs() { return detail::backstop_runs.load(std::memory_order_relaxed); }
std::uint64_t backstop_rescues() { return detail::backstop_rescues.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
