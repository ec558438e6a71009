// The blocking caller's claim of its reply socket (see ReplyPoll).
#include "http/pool_detail.hpp"

#include <poll.h>

namespace dezudad_http {
namespace detail {

void Shard::claim(Transfer& t, const std::shared_ptr<Sock>& s) {
    if (t.claimed == s) return;
    unclaim(t);
    t.claimed = s;
    s->claimers.push_back(&t);
    // Claimed (and no write of the worker's pending): the worker's reactor
    // stops watching the socket altogether (so neither a connection made
    // nor a reply wakes a worker), and while its blocking callers keep
    // claiming it, it is never watched again.
    if (s->claimers.size() == 1 && !s->writing) drop_registration(s);
}

void Shard::unclaim(Transfer& t) {
    set_watch(t, -1);
    if (!t.claimed) return;
    std::shared_ptr<Sock> s = std::move(t.claimed);
    t.claimed.reset();
    std::erase(s->claimers, &t);
    // The last claim gone, the worker watches what curl wants. A socket it
    // cannot watch (no descriptor left for its duplicate) ends the transfer
    // still using it rather than leaving it to wait forever.
    if (s->claimers.empty() && !s->closed && !arm(s)) {
        t.refuse("could not watch a socket", errno);
        fail_later(t.easy);
    }
}

void Shard::set_watch(Transfer& t, int fd, short events) {
    if (!readiness_watched.load(std::memory_order_relaxed)) fd = -1;
    if (fd < 0) events = 0;
    // A socket whose writes moved nothing is watched for reading alone.
    if (t.claimed && t.claimed->fd == fd && t.claimed->write_stalled) events = short(events & ~POLLOUT);
    bool changed = t.watch_events.exchange(events, std::memory_order_seq_cst) != events;
    if (t.watch_fd.exchange(fd, std::memory_order_seq_cst) != fd || changed) common::runtime::wake(t.waker);
}

ReplyPoll::~ReplyPoll() {
    common::runtime::clear_wait_hook(this);
    release();
}

namespace {
// Claims the transfer's socket, if curl wants something of it, and watches
// it for that.
void claim_wanted(Shard& sh, Transfer& tr) {
    auto it = sh.socks.find(tr.sockfd);
    if (it != sh.socks.end() && !it->second->closed && (it->second->want & (CURL_POLL_IN | CURL_POLL_OUT))) {
        sh.claim(tr, it->second);
        sh.set_watch(tr, int(tr.sockfd), poll_events(it->second->want));
    }
}
}  // namespace

void ReplyPoll::aim(Shard* sh, Transfer& tr) {
    if (!tr.waker) return;
    shard = sh;
    t = &tr;
    tr.caller_reads = true;
    if (!tr.claimed) claim_wanted(*sh, tr);
}

void ReplyPoll::install() {
    if (t) common::runtime::set_wait_hook(this);
}

void ReplyPoll::release_locked() {
    if (!t) return;
    t->caller_reads = false;
    shard->unclaim(*t);
    t = nullptr;
}

void ReplyPoll::release() {
    if (!t) return;
    std::lock_guard<detail::GatedMutex> lock(shard->mu);
    release_locked();
}

bool ReplyPoll::poll() {
    int fd = t ? t->watch_fd.load(std::memory_order_acquire) : -1;
    if (fd < 0) return false;
    pollfd pfd{fd, t->watch_events.load(std::memory_order_acquire), 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    std::lock_guard<detail::GatedMutex> lock(shard->mu);
    // Once OpenSSL's exit clean-up has begun, the transfer ends here with the
    // exit's refusal, its waiter fired (see Shard::end_all_for_exit).
    if (!shard->usable()) { shard->end_all_for_exit(); return true; }
    std::shared_ptr<Sock> s = t->claimed;  // a copy: curl may stop watching it inside on_socket
    if (!s || s->closed || s->fd != fd || !(s->want & (CURL_POLL_IN | CURL_POLL_OUT))) {
        // Nothing for curl to do on the socket claimed (or it is gone): the
        // claim is given up, since a claim is held only while its caller
        // watches the socket (else a socket curl later wants again, for
        // another transfer sharing it, would be watched by nobody: neither
        // this caller nor the worker, which leaves claimed sockets alone).
        // The transfer's socket as curl now names it is claimed anew if
        // curl wants something of it.
        shard->unclaim(*t);
        claim_wanted(*shard, *t);
        return false;
    }
    // What curl wants of what the socket is ready for (an error or a hang-up
    // is for whichever curl waits).
    int flags = 0;
    bool failed = pfd.revents & (POLLERR | POLLHUP | POLLNVAL);
    if ((s->want & CURL_POLL_IN) && (failed || (pfd.revents & POLLIN))) flags |= CURL_CSELECT_IN;
    if ((s->want & CURL_POLL_OUT) && (failed || (pfd.revents & POLLOUT))) flags |= CURL_CSELECT_OUT;
    if (!flags) {
        // Ready for what curl no longer wants (it asked for the other
        // direction, naming another transfer on the socket): this caller's
        // watch follows what curl wants now.
        shard->set_watch(*t, fd, poll_events(s->want));
        return false;
    }
    shard->on_socket(s, flags);
    return true;
}

// Sequentially consistent, as `set_watch`'s exchanges are: the caller marks
// itself asleep before it reads these, and `set_watch` changes them before it
// looks whether the caller sleeps, so one of the two sees the other.
int ReplyPoll::descriptor() { return t ? t->watch_fd.load(std::memory_order_seq_cst) : -1; }

short ReplyPoll::events() { return t ? t->watch_events.load(std::memory_order_seq_cst) : short(POLLIN); }

}  // namespace detail

}  // namespace dezudad_http
