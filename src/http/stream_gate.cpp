// The stream gate's side of the shard: the calls of an HTTP/2 origin whose
// servers' stream limits the shard knows pass one gate per origin (gate.hpp),
// which alone decides which go to curl, on a connection with room or on one
// of their own, and when; the shard tells it what curl and the connections
// did (see docs/transport.md, rule 9). Everything here runs with the shard's
// lock held.
#include "http/gate.hpp"
#include "http/pool_detail.hpp"
#include "http/socket_facts.hpp"
#include "http/testing.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace dezudad_http {
namespace detail {

namespace {

StreamGate::CallId call_of(const Transfer& t) { return StreamGate::CallId(reinterpret_cast<std::uintptr_t>(t.easy)); }

// The rules' breaks the gates found after their decisions (test builds).
std::atomic<std::uint64_t> rule_breaks{0};
std::mutex first_break_mu;
std::string first_break;

void note_break(const std::string& origin, const std::string& what) {
    if (rule_breaks.fetch_add(1, std::memory_order_relaxed) == 0) {
        std::lock_guard<std::mutex> lock(first_break_mu);
        first_break = origin + ": " + what;
    }
}

// Less than the smallest TLS record a request's HEADERS frame makes: at most
// one small frame of the connection's own, a SETTINGS acknowledgement or a
// WINDOW_UPDATE, in a TLS 1.3 record (see Shard::never_left).
constexpr std::uint64_t kLeftAtLeast = 36;

}  // namespace

Shard::ConnFacts* Shard::facts_of(curl_socket_t fd) {
    auto o = owned.find(fd);
    if (o == owned.end()) return nullptr;
    auto f = conn_facts.find(o->second);
    return f == conn_facts.end() || f->second.fd != fd ? nullptr : &f->second;
}

bool Shard::gated(const std::string& origin) const {
    if (origin.empty() || !stream_limits.count(origin)) return false;
    auto w = wires.find(origin);
    return w != wires.end() && w->second == Wire::multiplexed;
}

// The origin's gate; a new one learns what the shard has of the origin: its
// measured limit, the connections its calls' requests went on, and the
// connections being set up by a transfer of the cold race (parking.cpp),
// which it counts as its own set-ups.
StreamGate& Shard::gate_for(const std::string& origin) {
    auto [it, fresh] = gates.try_emplace(origin);
    StreamGate& g = it->second;
    if (!fresh) return g;
    auto now = std::chrono::steady_clock::now();
    if (unsigned known = stream_limits[origin]; known > 0) g.adopt(known);
    // Its connections whose servers' SETTINGS were read (idle ones among
    // them).
    for (auto& [serial, f] : conn_facts) {
        if (f.origin != origin || !f.settled || gate_conns.count(serial)) continue;
        auto o = owned.find(f.fd);
        if (o == owned.end() || o->second != serial) continue;
        auto& c = gate_conns[serial];
        c.origin = origin;
        c.fd = f.fd;
        c.chose = c.settled = true;
        g.settled(serial, now);
    }
    for (auto& [easy, o] : active) {
        if (o->done || o->held() || o->origin != origin) continue;
        if (o->wire_requests != 0) {
            // (Its request went out before the origin was gated: on the
            // connection curl last named for it.)
            std::uint32_t serial = o->wire_serial;
            if (serial == 0 && o->sockfd != CURL_SOCKET_BAD) {
                auto s = owned.find(o->sockfd);
                if (s != owned.end()) serial = s->second;
            }
            auto s = std::find_if(owned.begin(), owned.end(), [&](const auto& e) { return e.second == serial; });
            if (serial == 0 || s == owned.end()) continue;
            o->wire_serial = serial;
            auto& c = gate_conns[serial];
            if (c.origin.empty()) {
                // It carries requests, so its session chose; curl may have put
                // them there before its server's SETTINGS were read.
                c.origin = origin;
                c.fd = s->first;
                ConnFacts* f = facts_of(s->first);
                c.chose = true;
                c.settled = f && f->settled;
                g.carrying(serial, c.settled, now);
            }
            g.placed(call_of(*o), serial, now);
        } else if (o->opened && o->wire_requests == 0 && o->opened_serial != 0 && owned.count(o->sockfd)) {
            // (The cold race's set-ups: its first connection, a racer.)
            auto& c = gate_conns[o->opened_serial];
            c.origin = origin;
            c.fd = o->sockfd;
            c.opener = easy;
            g.opened(o->opened_serial, call_of(*o), now);
        }
    }
    return g;
}

void Shard::gate_in(const std::shared_ptr<Transfer>& t) {
    t->hold = Transfer::Hold::held;
    t->gate_setup = false;
    t->no_room = false;
    t->refused_from = 0;
    t->leave_connection();
    if (t->came == 0) t->came = ++came;
    gate_for(t->origin).add(call_of(*t), t->came, std::chrono::steady_clock::now());
}

void Shard::note_placed(Transfer& t, int local_port, int remote_port, const char* local_ip, const char* remote_ip) {
    t.wire_serial = 0;
    if (t.origin.empty()) return;
    if (auto w = wires.find(t.origin); w != wires.end() && w->second == Wire::serial) return;
    // (Known whether the origin is gated yet or not: a gate that starts
    // later counts the streams curl put there before it, libcurl 8 putting
    // many on a connection it names no transfer's socket for.)
    curl_socket_t fd = owned_socket(*this, local_port, remote_port, local_ip, remote_ip);
    auto o = fd == CURL_SOCKET_BAD ? owned.end() : owned.find(fd);
    if (o == owned.end()) return;
    t.wire_serial = o->second;
    if (!gated(t.origin)) return;
    auto now = std::chrono::steady_clock::now();
    StreamGate& g = gate_for(t.origin);
    auto& c = gate_conns[o->second];
    if (c.origin.empty()) {
        // A connection the gate did not see set up: it carries a request, so
        // its session chose.
        c.origin = t.origin;
        c.fd = fd;
        c.chose = true;
        ConnFacts* f = facts_of(fd);
        c.settled = f && f->settled;
        if (c.settled) g.settled(o->second, now);
    }
    g.placed(call_of(t), o->second, now);
    t.placed_at = now;
    std::uint64_t sent = 0;
    if (socket_bytes_sent(fd, sent)) t.placed_sent = sent; else t.placed_sent.reset();
    c.placed_sent = t.placed_sent;
    // (A resend of its request is a call like any other: curl asks a socket
    // for it only when it finds no room.)
    t.gate_setup = false;
}

void Shard::gate_gone(const Transfer& t) {
    if (t.origin.empty()) return;
    auto g = gates.find(t.origin);
    if (g != gates.end()) g->second.gone(call_of(t), std::chrono::steady_clock::now());
}

void Shard::gate_conn_closed(curl_socket_t fd) {
    auto o = owned.find(fd);
    if (o == owned.end()) return;
    auto c = gate_conns.find(o->second);
    if (c == gate_conns.end()) return;
    auto g = gates.find(c->second.origin);
    if (g != gates.end()) g->second.closed(o->second, std::chrono::steady_clock::now());
    gate_conns.erase(c);
}

// What the gates' connections did since the shard last looked: chosen
// (from the session of the transfer that opened it), settled (its server's
// SETTINGS read, or a head), no more usable by curl (a request curl sent
// again from it, its end).
void Shard::sync_gate_conns(std::chrono::steady_clock::time_point now) {
    for (auto it = gate_conns.begin(); it != gate_conns.end();) {
        GateConn& c = it->second;
        auto g = gates.find(c.origin);
        auto o = owned.find(c.fd);
        if (g == gates.end() || o == owned.end() || o->second != it->first) {
            if (g != gates.end()) g->second.closed(it->first, now);
            it = gate_conns.erase(it);
            continue;
        }
        auto s = socks.find(c.fd);
        Sock* sock = s == socks.end() ? nullptr : s->second.get();
        if (!c.chose && !c.live && setup_moves(c.fd)) {
            c.live = true;
            g->second.live(it->first);
        }
        if (!c.chose) {
            TlsChoice chose = sock ? sock->speaks : TlsChoice::unknown;
            if (chose == TlsChoice::unknown && c.opener) {
                auto t = active.find(c.opener);
                if (t != active.end() && !t->second->done && t->second->sockfd == c.fd) chose = tls_choice(c.opener);
            }
            if (chose == TlsChoice::h2) {
                c.chose = true;
                g->second.chose(it->first, now);
            } else if (chose == TlsChoice::other) {
                wires[c.origin] = Wire::serial;
                g->second.serial();
            }
        }
        ConnFacts* facts = facts_of(c.fd);
        if (!c.settled && facts && !facts->settled && c.opener) {
            // (A head came on it: its SETTINGS came before.)
            auto t = active.find(c.opener);
            if (t != active.end() && t->second->status != 0 && t->second->sockfd == c.fd) facts->settled = true;
        }
        if (!c.settled && facts && facts->settled) {
            c.settled = c.chose = true;
            g->second.settled(it->first, now);
        }
        if (!c.unusable && sock && (sock->resent_from || sock->peer_ended || sock->closed)) {
            c.unusable = true;
            g->second.unusable(it->first);
        }
        ++it;
    }
}

// A call the gate gives out: to curl without the wait, on a new connection
// of its own for a set-up (curl then opens one whatever it has pooled),
// else to share one with room.
void Shard::admit(const std::shared_ptr<Transfer>& t, bool setup) {
    t->hold = Transfer::Hold::none;
    t->gate_setup = setup;
    t->no_room = false;
    t->refused_from = 0;
    t->leave_connection();
    t->errbuf[0] = 0;
    t->body_at = 0;
    if (t->slot->pipewait && curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 0L) == CURLE_OK) t->slot->pipewait = false;
    t->pipewait = false;
    if (t->slot->fresh != setup && curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, setup ? 1L : 0L) == CURLE_OK) {
        t->slot->fresh = setup;
    }
    t->setup_since = setup ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    t->added_as = ++added;
    t->requests_at_add = t->wire_requests;
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        gate_gone(*t);
        active.erase(t->easy);
        t->finish(CURLE_FAILED_INIT);
    }
}

// As for a stream its server refused: one attempt spent, which the retry
// loop counts; nothing of the request goes out.
void Shard::charge(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    gate_gone(*t);
    note_kept_buffer(*t);
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s",
                  "The server allows no stream on its connections (SETTINGS_MAX_CONCURRENT_STREAMS 0)");
    t->finish(CURLE_SEND_ERROR);
}

// A request curl put on a gated origin's settled connection that has not
// left the client for a second, with no head come: curl took the
// connection for one with room, and its server's SETTINGS then allowed no
// stream before the request went (a second SETTINGS lowering the limit to
// 0), so nghttp2 keeps it queued for a stream that never opens. Known by
// what the kernel counts written to the connection since the request was
// about to go: less than the smallest TLS record its HEADERS frame makes
// (kLeftAtLeast: at most one small frame of the connection's own, a
// SETTINGS acknowledgement or a WINDOW_UPDATE, in a TLS 1.3 record), with
// a body or without. The connection takes no call
// from the gate any more, and the call is charged as for a refused stream
// (the backstop looks, as at any transfer that shows nothing new).
bool Shard::never_left(const Transfer& t, std::chrono::steady_clock::time_point now) {
    // (A request that can go is written in the run that puts it on its
    // connection: a second tells.)
    constexpr std::chrono::milliseconds kQueuedFor{1000};
    if (!t.placed_sent || t.wire_serial == 0 || t.status != 0 || t.in_block || t.head_done || t.done) return false;
    if (now - t.placed_at < kQueuedFor || !gated(t.origin)) return false;
    auto c = gate_conns.find(t.wire_serial);
    if (c == gate_conns.end() || !c->second.settled) return false;
    std::uint64_t sent = 0;
    if (!socket_bytes_sent(c->second.fd, sent) || sent < *t.placed_sent) return false;
    // (One measure for every request, with a body or without: a frame of
    // the connection's own may have gone since either way.)
    std::uint64_t written = sent - *t.placed_sent;
    if (written >= kLeftAtLeast) return false;
    c->second.unusable = c->second.allows_none = true;
    auto g = gates.find(t.origin);
    if (g != gates.end()) g->second.allows_none(t.wire_serial);
    return true;
}

// curl found no room for a call of the origin: each connection it may still
// use carries as many streams as its server allows, or more: one whose
// newest request has not left since curl put it there (nothing written to
// it since but a small frame of its own; curl writes a request in the run
// that puts it on its connection) carries more than its server allows now,
// which lowered its limit below what it carries (to 0, nghttp2 keeping the
// request queued). The gate takes no limit from it (StreamGate::unsent).
void Shard::note_unsent(const std::string& origin, StreamGate& g) {
    for (auto& [serial, c] : gate_conns) {
        if (c.origin != origin || !c.settled || c.allows_none || !c.placed_sent || !owned.count(c.fd)) continue;
        std::uint64_t sent = 0;
        if (!socket_bytes_sent(c.fd, sent) || sent < *c.placed_sent) continue;
        if (sent - *c.placed_sent < kLeftAtLeast) g.unsent(serial);
        else c.placed_sent.reset();  // (it left: nothing to look at until the next)
    }
}

// Each gate decides once after a run of events (a run of curl, a call
// added, a wait ended), and the shard does what it says.
void Shard::run_gates() {
    if (gates.empty()) return;
    auto now = std::chrono::steady_clock::now();
    sync_gate_conns(now);
    for (auto it = gates.begin(); it != gates.end();) {
        const std::string& origin = it->first;
        StreamGate& g = it->second;
        auto before = g.limit();
        StreamGate::Decision d = g.decide(now);
#ifdef SDK_GATE_CHECKS
        if (std::string broken = g.broken_rule(now); !broken.empty()) note_break(origin, broken);
#endif
        if (auto after = g.limit(); after && after != before && *after > 0) {
            stream_limits[origin] = *after;
            if (pool_limits) pool_limits->note(origin, *after);
        }
        auto find = [&](StreamGate::CallId c) -> std::shared_ptr<Transfer> {
            auto t = active.find(reinterpret_cast<CURL*>(std::uintptr_t(c)));
            if (t == active.end() || t->second->done) return nullptr;
            return t->second;
        };
        for (StreamGate::CallId c : d.streams) {
            if (auto t = find(c)) admit(t, false);
        }
        for (StreamGate::CallId c : d.setups) {
            if (auto t = find(c)) admit(t, true);
        }
        for (StreamGate::CallId c : d.charged) {
            if (auto t = find(c)) charge(t);
        }
        for (StreamGate::ConnId k : d.drop) {
            auto c = gate_conns.find(std::uint32_t(k));
            if (c == gate_conns.end() || !owned.count(c->second.fd)) continue;
            reset_connection(c->second.fd);
            if (auto s = socks.find(c->second.fd); s != socks.end()) s->second->peer_ended = true;
        }
        if (d.wake) arm_parking(*d.wake);
        if (g.idle() && !d.wake) {
            it = gates.erase(it);
        } else {
            ++it;
        }
    }
}

// curl puts requests on a connection that has chosen HTTP/2 as soon as it
// has, taking it for one of 100 streams until its server's SETTINGS are
// read: the gate's calls may land there whatever it gave them. So as the
// request goes out (prereq_cb), one of a gated origin that would go on such
// a connection opened by another transfer is refused: curl keeps the
// connection, and the call goes back to the gate, charged nothing (nothing
// went out), which gives it out again once the connection has read them
// (or another has room). The connection is found by both its ends.
bool Shard::refuses_unsettled(Transfer& t, int local, int remote, const char* local_ip, const char* remote_ip) {
    if (local <= 0 || !gated(t.origin)) return false;
    curl_socket_t fd = owned_socket(*this, local, remote, local_ip, remote_ip);
    auto o = fd == CURL_SOCKET_BAD ? owned.end() : owned.find(fd);
    if (o == owned.end()) return false;
    // Nor on one whose server allows no stream (never_left): curl takes it
    // to have room, and the request would stay queued there.
    if (auto g = gate_conns.find(o->second); g != gate_conns.end() && g->second.allows_none && t.status == 0) {
        t.refused_from = o->second;
        return true;
    }
    ConnFacts* facts = facts_of(fd);
    if (!facts || facts->settled) return false;
    if (t.status != 0) return false;
    TlsChoice chose = tls_choice(t.easy);
    if (chose == TlsChoice::other) return false;  // (HTTP/1.1: one exchange at a time)
    // Its opener's request goes as the connection chose HTTP/2; nothing goes
    // on one still in its set-up (libcurl 7.88 puts curl's own resends there
    // too, whose send then fails: "send: no filter connected").
    if (chose == TlsChoice::h2 && t.opened && t.opened_serial == o->second) return false;
    t.refused_from = o->second;
    return true;
}

}  // namespace detail

namespace testing {

std::uint64_t gate_rule_breaks() { return detail::rule_breaks.load(std::memory_order_relaxed); }

std::string gate_first_break() {
    std::lock_guard<std::mutex> lock(detail::first_break_mu);
    return detail::first_break;
}

}  // namespace testing

}  // namespace dezudad_http
