// An idle HTTP/1.x TLS connection the shard ended is known again by both of
// its ends, addresses and ports, as curl names a request's connection: a
// connection of another origin (another address) between the same ports is
// not it.
#include "http/pool_detail.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

using dezudad_http::detail::Shard;

int port_of_socket(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 ? ntohs(a.sin_port) : 0;
}

TEST(HttpEndedIdle, AnEndedIdleConnectionIsKnownByItsAddressesAndPortsAndRefusedOnce) {
    // A connection on loopback, 127.0.0.1 to 127.0.0.1, remembered as ended.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int local = port_of_socket(client, false);
    int remote = port_of_socket(client, true);

    asio::io_context io;
    auto shard = std::make_shared<Shard>(io.get_executor());
    shard->owned[client] = 1;
    Shard::EndedIdle ended{shard->connection_tag(client), {}, {}};
    ASSERT_TRUE(dezudad_http::detail::ends_of(client, ended.local, ended.remote));
    shard->ended_idle.push_back(ended);

    // In order: (what the request's connection is, its local end, its peer,
    // refused).
    struct Case {
        const char* name;
        const char* local_ip;
        int local_port;
        const char* remote_ip;
        int remote_port;
        bool refused;
    };
    const Case cases[] = {
        {"another origin's address, the same ports", "127.0.0.1", local, "127.0.0.2", remote, false},
        {"another local address, the same ports", "127.0.0.2", local, "127.0.0.1", remote, false},
        {"another remote port", "127.0.0.1", local, "127.0.0.1", remote + 1, false},
        {"another local port", "127.0.0.1", local + 1, "127.0.0.1", remote, false},
        {"no addresses named", "", local, "", remote, false},
        {"the ended connection", "127.0.0.1", local, "127.0.0.1", remote, true},
        {"the ended connection again: refused once", "127.0.0.1", local, "127.0.0.1", remote, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shard->refuses_ended_idle(c.local_ip, c.local_port, c.remote_ip, c.remote_port), c.refused)
            << c.name;
    }

    // Once curl closed it, its tag names nothing: never refused.
    shard->ended_idle.push_back(ended);
    shard->owned.erase(client);
    EXPECT_FALSE(shard->refuses_ended_idle("127.0.0.1", local, "127.0.0.1", remote));
    ::close(client);
    ::close(listener);
}

}  // namespace
