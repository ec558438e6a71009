// Whether a transfer's end leaves its receive buffer with its handle
// (Shard::note_kept_buffer): so whenever a transfer in `active` names the
// ending one's socket, whatever path set or cleared the sockets before
// (curl naming one through socket_cb, a transfer leaving its connection,
// the parking's reset), and with handles and transfers made again at the
// addresses of ended ones. Each end is checked against a look at every
// transfer in `active`.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using dezudad_http::detail::Easy;
using dezudad_http::detail::Quirk;
using dezudad_http::detail::Shard;
using dezudad_http::detail::Transfer;

class QuirkOn {
public:
    explicit QuirkOn(Quirk q) : q_(q), was_(dezudad_http::detail::quirk_on(q)) { dezudad_http::detail::set_quirk(q, true); }
    ~QuirkOn() { dezudad_http::detail::set_quirk(q_, was_); }

private:
    Quirk q_;
    bool was_;
};

struct World {
    asio::io_context io;
    std::shared_ptr<Shard> shard = std::make_shared<Shard>(io.get_executor());
    std::vector<int> fds;
    std::vector<CURL*> free_handles;
    std::vector<std::shared_ptr<Transfer>> live;  // in `active`, in no order
    unsigned ends = 0, kept = 0;

    World(unsigned sockets, unsigned handles) {
        for (unsigned i = 0; i < sockets; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
                fds.push_back(sv[0]);
                fds.push_back(sv[1]);
            }
        }
        for (unsigned i = 0; i < handles; ++i) free_handles.push_back(curl_easy_init());
    }
    ~World() {
        // (The handles of the transfers still live go back too.)
        for (auto& t : live) free_handles.push_back(t->easy);
        shard->active.clear();
        live.clear();
        shard.reset();
        for (CURL* h : free_handles) curl_easy_cleanup(h);
        for (int fd : fds) ::close(fd);
    }

    void add() {
        if (free_handles.empty()) return;
        auto t = std::make_shared<Transfer>();
        t->easy = free_handles.back();
        free_handles.pop_back();
        t->slot = std::make_unique<Easy>();  // no handle of its own: the world's
        t->slot->reply_buffer = 4 * CURL_MAX_WRITE_SIZE;
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
        shard->active.emplace(t->easy, t);
        live.push_back(t);
    }

    // As curl does: the transfer's socket named through socket_cb.
    void name(Transfer& t, int fd) { Shard::socket_cb(t.easy, fd, CURL_POLL_IN, shard.get(), nullptr); }

    // Ends live[i]: off `active`, then (`note`) its buffer looked at as the
    // shard's ends do, against every transfer still in `active`; its handle
    // given back for a later transfer.
    void end(std::size_t i, bool note, bool still_active = false) {
        std::shared_ptr<Transfer> t = live[i];
        if (!still_active) {
            shard->active.erase(t->easy);
            live[i] = live.back();
            live.pop_back();
        }
        if (note) {
            bool expected = t->sockfd != CURL_SOCKET_BAD &&
                            std::any_of(shard->active.begin(), shard->active.end(),
                                        [&](const auto& a) { return a.second->sockfd == t->sockfd; });
            t->slot->keeps_buffer = false;
            shard->note_kept_buffer(*t);
            ++ends;
            kept += expected;
            ASSERT_EQ(t->slot->keeps_buffer, expected) << "end " << ends << " on socket " << t->sockfd;
        }
        if (still_active) return;
        t->done = true;
        free_handles.push_back(t->easy);
    }
};

TEST(HttpKeptBuffer, KeptExactlyWhenAnotherTransferInActiveNamesTheSocket) {
    QuirkOn on(Quirk::h2_buffer_kept);
    // (name, what each step does) in turn; a step is one of: a transfer
    // added; the nth live one named socket k; leaving its connection; its
    // socket reset by the parking; ended with or without the look.
    enum Op { add, name0, name1, leave, reset, end_note, end_quiet, look_in_active };
    struct Case {
        const char* name;
        std::vector<std::pair<Op, std::size_t>> steps;
        std::vector<bool> kept;  // each looked-at end's answer, in turn
    };
    const Case cases[] = {
        {"alone on its socket", {{add, 0}, {name0, 0}, {end_note, 0}}, {false}},
        {"two on a socket, both end", {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {end_note, 0}, {end_note, 0}},
         {true, false}},
        {"the other on another socket", {{add, 0}, {add, 0}, {name0, 0}, {name1, 1}, {end_note, 0}}, {false}},
        {"the other moved away to another socket",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {name1, 1}, {end_note, 0}}, {false}},
        {"the other moved away and back",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {name1, 1}, {name0, 1}, {end_note, 0}}, {true}},
        {"the other moved away, an end looked, then back",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {name1, 1}, {end_note, 0}, {add, 0}, {name0, 1},
          {name0, 0}, {end_note, 1}},
         {false, true}},
        {"the other left its connection", {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {leave, 1}, {end_note, 0}},
         {false}},
        {"the other left and came back",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {leave, 1}, {name0, 1}, {end_note, 0}}, {true}},
        {"the other reset by the parking and named again",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {reset, 1}, {end_note, 0}, {add, 0}, {name0, 0},
          {name0, 1}, {end_note, 0}},
         {false, true}},
        {"the other ended without a look",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {end_quiet, 1}, {end_note, 0}}, {false}},
        {"a new transfer on an ended one's handle, on another socket",
         {{add, 0}, {add, 0}, {name0, 0}, {name0, 1}, {end_quiet, 1}, {add, 0}, {name1, 1}, {end_note, 0}},
         {false}},
        {"looked at while still in active counts itself", {{add, 0}, {name0, 0}, {look_in_active, 0}}, {true}},
        {"its socket never named", {{add, 0}, {add, 0}, {name0, 1}, {end_note, 0}}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(1, 4);
        ASSERT_EQ(w.fds.size(), 2u);
        std::vector<bool> got;
        for (auto [op, i] : c.steps) {
            switch (op) {
            case add: w.add(); break;
            case name0: w.name(*w.live[i], w.fds[0]); break;
            case name1: w.name(*w.live[i], w.fds[1]); break;
            case leave: w.live[i]->leave_connection(); break;
            case reset: w.live[i]->sockfd = CURL_SOCKET_BAD; break;
            case end_note:
            case look_in_active: {
                std::shared_ptr<Transfer> t = w.live[i];
                w.end(i, true, op == look_in_active);
                got.push_back(t->slot->keeps_buffer);
                break;
            }
            case end_quiet: w.end(i, false); break;
            }
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        EXPECT_EQ(got, c.kept);
    }
}

TEST(HttpKeptBuffer, ManyTransfersComingAndGoingOnFewSocketsAgreeWithALookAtAll) {
    QuirkOn on(Quirk::h2_buffer_kept);
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        World w(2, 64);
        ASSERT_EQ(w.fds.size(), 4u);
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        for (int step = 0; step < 20000; ++step) {
            std::size_t r = pick(100);
            if (w.live.empty() || r < 25) {
                w.add();
            } else if (r < 60) {
                w.name(*w.live[pick(w.live.size())], w.fds[pick(w.fds.size())]);
            } else if (r < 64) {
                w.live[pick(w.live.size())]->leave_connection();
            } else if (r < 67) {
                w.live[pick(w.live.size())]->sockfd = CURL_SOCKET_BAD;
            } else if (r < 95) {
                w.end(pick(w.live.size()), true);
            } else {
                w.end(pick(w.live.size()), false);
            }
            ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "step " << step;
        }
        // Both answers came up often enough for the runs to tell.
        EXPECT_GT(w.kept, w.ends / 10);
        EXPECT_LT(w.kept, w.ends - w.ends / 10);
    }
}

}  // namespace
