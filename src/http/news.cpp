// The news rule (docs/transport.md, rule 2): a connection's end, which curl
// tells only the transfer that read it, run again for the others on that
// connection alone; and the failed connections, reset rather than read as
// curl closes them. Everything here runs with the shard's lock held.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/testing.hpp"

#include <algorithm>

#include <sys/socket.h>

namespace dezudad_http {
namespace detail {

namespace {
std::atomic<std::uint64_t> connection_reruns{0};
// A test seam (see http/testing.hpp): off, no byte counts as read between
// two unanswered failures.
std::atomic<bool> failure_reads_seen{true};
}  // namespace

void Shard::note_failed(std::uint64_t tag) {
    if (tag == 0) return;
    // Only open connections are kept: the others' tags name nothing.
    std::erase_if(failed_connections, [this](std::uint64_t f) { return tagged_connection(f) == CURL_SOCKET_BAD; });
    if (std::find(failed_connections.begin(), failed_connections.end(), tag) == failed_connections.end()) {
        failed_connections.push_back(tag);
    }
}

bool Shard::take_failed(curl_socket_t fd) {
    auto it = std::find(failed_connections.begin(), failed_connections.end(), connection_tag(fd));
    if (it == failed_connections.end() || *it == 0) return false;
    failed_connections.erase(it);
    return true;
}

// A connection on which attempts fail is not given attempt after attempt:
// libcurl 8.22 keeps an HTTP/2 connection whose session failed (a header
// block it refused) and hands it to the next request, which fails at once
// with the same error, nothing sent, and so does every retry of it: a
// call's 11 attempts spent in two seconds on one dead connection. What the
// shard sees: attempts that fail before any answer on one connection with
// not a byte read from it between them (the kernel's count of the bytes
// received, less those still queued: libcurl 8.22 writes the new request
// onto such a connection, so what was sent says nothing). A live connection
// brings its peer's reset or reply at least; a stream's own failure leaves
// it live. So when an attempt added after such a failure fails too, nothing
// read in between, the connection is ended for reading
// (`shutdown(SHUT_RD)`) and run at once: every transfer on it reads its end
// and ends (each retried), and once none uses it it is reset (see
// rerun_news). curl looks at a pooled connection no transfer uses each time
// it looks for one (libcurl 7.88's ConnectionExists, 8's url_match_conn;
// the once-a-second rule is the sweep of the whole pool), finds it dead and
// closes it, and with it what it knew of the origin (that it multiplexes):
// the next transfer of the origin sets up a new connection and the others
// wait for it with CURLOPT_PIPEWAIT, as for an origin's first connection
// (the parking rule, settle_parked). So the origin gets one new connection
// per shard, not one per call, and the dead one carries nothing more.
// Decided from what the shard sees, not from curl's codes or the release.
// Only open connections are remembered, by tag (a closed socket's number
// taken by a new connection is another tag), and a failure counts only for
// the connection the transfer used (see Shard::used_connection).
void Shard::note_unanswered_failure(const Transfer& t, std::uint64_t tag) {
    curl_socket_t fd = tagged_connection(tag);
    std::uint64_t moved = 0;
    if (fd == CURL_SOCKET_BAD || !socket_bytes_read(fd, moved)) return;
    if (!failure_reads_seen.load(std::memory_order_relaxed)) moved = 0;
    std::erase_if(unanswered_failures, [this](const auto& f) { return tagged_connection(f.tag) == CURL_SOCKET_BAD; });
    auto it = std::find_if(unanswered_failures.begin(), unanswered_failures.end(),
                           [tag](const auto& f) { return f.tag == tag; });
    if (it == unanswered_failures.end()) {
        unanswered_failures.push_back({tag, moved, added});
        return;
    }
    // Failures of transfers that were under way together (several streams
    // ended by one read) say nothing of each other: only an attempt added
    // after the failure counts.
    if (t.added_as <= it->added) return;
    if (it->moved != moved) {
        *it = {tag, moved, added};
        return;
    }
    unanswered_failures.erase(it);
    // curl fails attempts on it from what it holds, reading nothing (libcurl
    // 8.22 keeps a connection whose HTTP/2 session failed, the rest of the
    // input it could not take still buffered, and fails every request put
    // on it at once).
    ::shutdown(fd, SHUT_RD);
    auto s = socks.find(fd);
    if (s != socks.end()) s->second->peer_ended = true;
    news.push_back(fd);
    dead_connections.push_back(tag);
}

void Shard::rerun_news() {
    // A connection's end that one transfer read is news to every other
    // transfer on it, but curl hands a socket's readiness to the first
    // transfer it runs, and the others look at the socket themselves. A TLS
    // session ended by the peer (close_notify) leaves the socket with
    // nothing to read until the peer also closes TCP, which may take long or
    // never come; and the transfer that read the close_notify may not even
    // fail at once (it hands over the data that came before it). So the
    // sockets with news are run as if they were readable again, until two
    // turns in a row end no transfer and bring no news (a transfer may first
    // hand over what it holds; on a live connection they only read nothing).
    // Only those connections are run, so a turn costs what their transfers
    // cost, whatever else the shard has waiting. A socket that no transfer
    // waits to read now is left: its end stays with it (Sock::peer_ended,
    // and curl's own failures close it), for a transfer that reads it later.
    std::vector<curl_socket_t> ending;
    for (int quiet = 0; quiet < 2;) {
        for (curl_socket_t fd : news) {
            if (std::find(ending.begin(), ending.end(), fd) == ending.end()) ending.push_back(fd);
        }
        news.clear();
        bool ran = false;
        for (curl_socket_t fd : ending) {
            // A connection found dead is run whatever curl wants of it: each
            // transfer on it reads its end now (one that was about to send
            // sends first), so none is left on it to take new ones.
            auto s = socks.find(fd);
            bool dead = std::any_of(dead_connections.begin(), dead_connections.end(),
                                    [this, fd](std::uint64_t tag) { return tagged_connection(tag) == fd; });
            if (!dead && (s == socks.end() || s->second->closed || !(s->second->want & CURL_POLL_IN))) continue;
            connection_reruns.fetch_add(1, std::memory_order_relaxed);
            run_socket(fd, CURL_CSELECT_IN);
            ran = true;
        }
        bool ended = drain_ended();
        if (!ran && news.empty()) break;
        quiet = ended || !news.empty() ? 0 : quiet + 1;
    }
    // A connection found dead (see note_unanswered_failure) that no
    // transfer uses any more (curl wants nothing of its socket: each read
    // its end) is reset: what its peer still sends would make it look alive
    // to curl's check of a pooled connection (bytes waiting read as live),
    // which would hand it to the next transfer; reset, the check finds it
    // dead. Not while transfers are on it: libcurl 7.88 sends each request
    // that a reset connection failed again itself, on a connection of its
    // own. One still in use is reset by a later run (a transfer that waits
    // to read it reads its end at once, see Sock::peer_ended).
    std::erase_if(dead_connections, [this](std::uint64_t tag) {
        curl_socket_t fd = tagged_connection(tag);
        if (fd == CURL_SOCKET_BAD) return true;
        auto s = socks.find(fd);
        if (s != socks.end() && s->second->want != 0) return false;
        reset_connection(fd);
        return true;
    });
}

}  // namespace detail

namespace testing {

std::uint64_t connection_reruns() { return detail::connection_reruns.load(std::memory_order_relaxed); }

void set_failure_reads_seen(bool on) { detail::failure_reads_seen.store(on, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
