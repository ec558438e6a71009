// The stream gate's own cost (http/gate.hpp), without curl or sockets: what
// one event costs it as the calls it knows grow.
//
//   close:  a connection of the origin opened and closed while `n` calls
//           wait (curl's own set-up that failed, say): per close.
//   bounce: `n` calls given out to share a connection, the older half still
//           to be put on one (taken ahead), and curl finding no room for
//           each of the newer half in turn: per call sent back.
//
//   build/bench/gate_bench [rounds]
//
// Prints microseconds per event (the best of the rounds) for each n: a cost
// that stays flat as n grows is one that costs what the event changes.
#include "http/gate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using dezudad_http::detail::StreamGate;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t0, std::size_t events) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(events);
}

// Per close, with `n` calls waiting.
double close_cost(std::size_t n) {
    StreamGate g;
    auto now = Clock::now();
    for (std::size_t i = 1; i <= n; ++i) g.add(i, i, now);
    constexpr std::size_t kCloses = 2000;
    auto t0 = Clock::now();
    for (std::size_t k = 1; k <= kCloses; ++k) {
        g.opened(k, 0, now);
        g.closed(k, now);
    }
    return us_since(t0, kCloses);
}

// Per call sent back with no room found, `n` given out.
double bounce_cost(std::size_t n) {
    StreamGate g;
    auto now = Clock::now();
    // One settled connection, its limit not measured: curl places by the
    // server's, so every waiting call is given out to share it.
    g.settled(1, now);
    for (std::size_t i = 1; i <= n; ++i) g.add(i, i, now);
    StreamGate::Decision d = g.decide(now);
    if (d.streams.size() != n) {
        std::fprintf(stderr, "gave out %zu of %zu\n", d.streams.size(), n);
        std::exit(1);
    }
    auto t0 = Clock::now();
    for (std::size_t i = n / 2; i < n; ++i) g.back(d.streams[i], now, 0, true);
    return us_since(t0, n - n / 2);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    std::printf("%8s %14s %14s\n", "calls", "close (us)", "bounce (us)");
    for (std::size_t n : {100, 1000, 5000, 20000}) {
        double close = 1e18, bounce = 1e18;
        for (int r = 0; r < rounds; ++r) {
            close = std::min(close, close_cost(n));
            bounce = std::min(bounce, bounce_cost(n));
        }
        std::printf("%8zu %14.3f %14.3f\n", n, close, bounce);
    }
    return 0;
}
