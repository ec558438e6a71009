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
}  // namespace

void Shard::note_failed(curl_socket_t fd) {
    std::uint64_t tag = connection_tag(fd);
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

// A connection on which an attempt failed is not given another: libcurl 8
// keeps an HTTP/2 connection whose session failed (a header block it
// refused) and hands it to the next request, which fails at once with the
// same error, and so does every retry of it, all of a call's attempts spent
// in a few seconds on one dead connection. So once a transfer failed on a
// connection no other transfer uses, the connection is ended for reading
// (`shutdown(SHUT_RD)`): curl's check of a pooled connection finds it dead
// and closes it, and the next attempt, a retry or another call's, takes
// another connection. Decided from what the shard sees (a failure and
// nobody else on its connection), not from curl's codes: a connection
// shared with transfers still under way is left to them (a stream's own
// failure leaves its connection live; where the connection itself failed,
// the last of them to fail ends it). Only the connection the transfer was
// on, by its serial: a closed socket's number taken by a new connection is
// left alone.
void Shard::end_failed_connection(const Transfer& t) {
    if (t.sockfd == CURL_SOCKET_BAD || t.sock_serial == 0) return;
    auto o = owned.find(t.sockfd);
    if (o == owned.end() || o->second != t.sock_serial) return;
    for (auto& [easy, other] : active) {
        if (other.get() != &t && !other->done && other->sockfd == t.sockfd) return;
    }
    ::shutdown(t.sockfd, SHUT_RD);
    auto s = socks.find(t.sockfd);
    if (s != socks.end()) s->second->peer_ended = true;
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
            auto s = socks.find(fd);
            if (s == socks.end() || s->second->closed || !(s->second->want & CURL_POLL_IN)) continue;
            connection_reruns.fetch_add(1, std::memory_order_relaxed);
            run_socket(fd, CURL_CSELECT_IN);
            ran = true;
        }
        bool ended = drain_ended();
        if (!ran && news.empty()) return;
        quiet = ended || !news.empty() ? 0 : quiet + 1;
    }
}

}  // namespace detail

namespace testing {

std::uint64_t connection_reruns() { return detail::connection_reruns.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
