// What the kernel tells of a shard's sockets: their ends (addresses and
// ports), the socket of a connection curl names by its ends, a connection's
// reset, and the TCP counters of what moved through it (socket_facts.cpp).
// Private to src/http/; everything that takes a Shard runs with its lock
// held.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>

namespace dezudad_http {
namespace detail {

struct Shard;

// A socket address's port, 0 for a family other than IPv4 and IPv6.
int port_of(const sockaddr_storage& a);
// Whether a socket address is `ip` and `port`, as curl writes them (false
// for no address).
bool same_end(const sockaddr_storage& a, const char* ip, int port);
// Both ends of a connected socket; false when the socket does not tell.
bool ends_of(curl_socket_t fd, sockaddr_storage& local, sockaddr_storage& remote);
// The local port of one of the shard's sockets, 0 while it has none; read
// once per connection (Shard::local_ports, forgotten as curl closes it).
int local_port_of(Shard& sh, curl_socket_t fd);
// The shard's socket of the connection between the ends curl names (curl
// tells a request's connection by its ends, not by its socket): by its
// ports, and by its addresses too when they are given (not null);
// CURL_SOCKET_BAD when none of its sockets is. The sockets are told apart
// by their local ports, known without a system call after a connection's
// first request; only a socket whose port matches has its ends read.
curl_socket_t owned_socket(Shard& sh, int local_port, int remote_port, const char* local_ip = nullptr,
                           const char* remote_ip = nullptr);
// Resets a connection (connect to AF_UNSPEC): what is unread is dropped,
// and the socket reads as ended to whoever looks at it (curl's check of a
// pooled connection finds it dead).
void reset_connection(curl_socket_t fd);

// What has moved through a TCP socket so far, both ways, as the kernel
// counts it; false when the socket does not tell.
bool socket_traffic(int fd, std::uint64_t& moved);
// The bytes written to a TCP socket so far (acknowledged or still queued).
bool socket_bytes_sent(int fd, std::uint64_t& sent);
// What the client has read of a TCP socket so far (the bytes received that
// are no longer queued); false when the socket does not tell.
bool socket_bytes_read(int fd, std::uint64_t& read);
// How many segments that carried data the kernel has received on a TCP
// socket so far, read or not (a FIN or a reset alone carries none); false
// when the socket does not tell (a kernel older than 4.6).
bool socket_data_segments(int fd, std::uint32_t& segments);
// Whether a connection being set up shows progress: its TCP connection is
// established and the peer has acknowledged bytes of it or sent some (a
// handshake or a proxy's tunnel under way); false when the socket does not
// tell.
bool setup_moves(int fd);
// Whether the peer ended a TCP connection (its FIN or its reset came):
// whatever curl still holds of it, nothing more comes through it.
bool peer_ended(int fd);
// Whether a connection's set-up ever reached its peer (bytes of it
// acknowledged, or any received), in whatever state it is now.
bool setup_reached(int fd);

}  // namespace detail
}  // namespace dezudad_http
