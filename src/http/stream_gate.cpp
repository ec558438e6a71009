// The stream gate's side of the shard: the calls of an HTTP/2 origin whose
// servers' stream limits the shard knows pass one gate per origin (gate.hpp),
// which alone decides which go to curl, on a connection with room or on one
// of their own, and when; the shard tells it what curl and the connections
// did (see docs/transport.md, rule 9). Here too the holds that send a call
// back before its request left: a socket refused (hold_back), a transfer
// curl ended on another's set-up or refused a place (put_on_unfinished),
// held off the multi handle (hold_off), to its gate or, for an origin not
// gated yet, to wait with the parked ones (parking.cpp). Everything here
// runs with the shard's lock held.
#include "http/gate.hpp"
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/socket_facts.hpp"
#include "http/testing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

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

void Shard::ConnFacts::forget_gate() {
    gate.clear();
    gate_fd = CURL_SOCKET_BAD;
    opener = nullptr;
    chose = gate_settled = unusable = live = allows_none = false;
    placed_sent.reset();
}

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
    g.order_unknown(quirk_on(Quirk::pool_order_own));
    g.failed_setups_kept(quirk_on(Quirk::failed_setup_kept));
    if (answered_origins.count(origin)) g.answered();
    auto now = std::chrono::steady_clock::now();
    if (unsigned known = stream_limits[origin]; known > 0) g.adopt(known);
    // Its connections whose servers' SETTINGS were read (idle ones among
    // them).
    for (auto& [serial, f] : conn_facts) {
        if (f.origin != origin || !f.settled || !f.gate.empty() || f.gate_over) continue;
        auto o = owned.find(f.fd);
        if (o == owned.end() || o->second != serial) continue;
        f.gate = origin;
        f.gate_fd = f.fd;
        f.chose = f.gate_settled = true;
        g.settled(serial, now);
        if (f.answered_in) g.answered_before(serial, *f.answered_in);
        if (f.settings_took) g.settings_took(*f.settings_took);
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
            ConnFacts& f = conn_facts[serial];
            if (f.gate.empty()) {
                // It carries requests, so its session chose; curl may have put
                // them there before its server's SETTINGS were read.
                f.gate = origin;
                f.gate_fd = s->first;
                f.chose = true;
                f.gate_settled = f.settled;
                g.carrying(serial, f.gate_settled, now);
            }
            g.placed(call_of(*o), serial, now);
            if (f.first_flight > 1) g.first_flight(serial);
        } else if (o->opened && o->wire_requests == 0 && o->opened_serial != 0 && owned.count(o->sockfd)) {
            // (The cold race's set-ups: its first connection, a racer.)
            ConnFacts& f = conn_facts[o->opened_serial];
            f.gate = origin;
            f.gate_fd = o->sockfd;
            f.opener = easy;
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
    auto now = std::chrono::steady_clock::now();
    t.placed_at = now;
    if (auto f = conn_facts.find(o->second); f != conn_facts.end() && f->second.fd == fd && !f->second.settled) {
        ++f->second.first_flight;
    }
    if (!gated(t.origin)) return;
    StreamGate& g = gate_for(t.origin);
    ConnFacts& f = conn_facts[o->second];
    if (f.gate.empty()) {
        // A connection the gate did not see set up: it carries a request, so
        // its session chose.
        f.gate = t.origin;
        f.gate_fd = fd;
        f.chose = true;
        f.gate_settled = f.settled;
        if (f.gate_settled) g.settled(o->second, now);
    }
    g.placed(call_of(t), o->second, now);
    std::uint64_t sent = 0;
    if (socket_bytes_sent(fd, sent)) t.placed_sent = sent; else t.placed_sent.reset();
    f.placed_sent = t.placed_sent;
    f.placed_run = runs;
    if (f.placed_sent) unsent_watch[t.origin].insert(o->second);
    // (A resend of its request is a call like any other: curl asks a socket
    // for it only when it finds no room.)
    t.gate_setup = false;
}

void Shard::note_answered(const Transfer& t) {
    if (t.wire_serial == 0 || t.placed_at == std::chrono::steady_clock::time_point{} || gates.count(t.origin)) return;
    auto f = conn_facts.find(t.wire_serial);
    if (f == conn_facts.end()) return;
    auto took = std::chrono::steady_clock::now() - t.placed_at;
    f->second.answered_in = std::max(f->second.answered_in.value_or(took), took);
}

void Shard::gate_gone(const Transfer& t) {
    if (t.origin.empty()) return;
    auto g = gates.find(t.origin);
    if (g != gates.end()) g->second.gone(call_of(t), std::chrono::steady_clock::now(), t.status != 0);
}

// As curl closes one of the shard's sockets: the gate that knows its
// connection is told, and the shard's record of it goes.
void Shard::conn_closed(curl_socket_t fd) {
    auto o = owned.find(fd);
    if (o == owned.end()) return;
    auto f = conn_facts.find(o->second);
    if (f == conn_facts.end()) return;
    if (!f->second.gate.empty()) {
        auto g = gates.find(f->second.gate);
        if (g != gates.end()) {
            // Its set-up reached its peer: bytes of it acknowledged or
            // answered (a reset may have cleared what the kernel counted),
            // its TLS session's choice made, its server heard from.
            const ConnFacts& c = f->second;
            auto s = socks.find(fd);
            bool spoke = s != socks.end() && s->second->speaks != TlsChoice::unknown;
            bool reached = c.settled || c.chose || c.live || spoke || setup_reached(fd);
            g->second.closed(o->second, std::chrono::steady_clock::now(), reached);
        }
    }
    // (Nothing more to watch on it: a client that opens connections and
    // never finds one full keeps no entry per connection it ever had.)
    if (auto w = unsent_watch.find(f->second.origin); w != unsent_watch.end()) {
        w->second.erase(o->second);
        if (w->second.empty()) unsent_watch.erase(w);
    }
    conn_facts.erase(f);
}

// As curl asks a socket watched for none of its transfers: it is closing
// that connection (libcurl 8 ends an idle one past its maximum age, or one
// it gave up, with a shutdown that waits for the peer before the socket
// closes, a run or more later): it puts no stream there any more, so the
// gate that knows it is told at once, before curl finds no room for a call
// in that run and the connection would be measured full at none.
void Shard::conn_closing(curl_socket_t fd) {
    auto o = owned.find(fd);
    if (o == owned.end()) return;
    auto f = conn_facts.find(o->second);
    if (f == conn_facts.end() || f->second.gate.empty() || f->second.gate_fd != fd || f->second.unusable) return;
    auto g = gates.find(f->second.gate);
    if (g == gates.end()) return;
    f->second.unusable = true;
    g->second.unusable(o->second);
}

// What the gates' connections did since the shard last looked: chosen
// (from the session of the transfer that opened it), settled (its server's
// SETTINGS read, or a head), no more usable by curl (a request curl sent
// again from it, its end). One whose gate is gone, or whose socket is not
// the one the gate's record names, is told closed to the gate (if any) and
// known to none; its record stays while the shard opened it and it is open.
void Shard::sync_gate_conns(std::chrono::steady_clock::time_point now) {
    for (auto it = conn_facts.begin(); it != conn_facts.end();) {
        ConnFacts& c = it->second;
        if (c.gate.empty()) {
            ++it;
            continue;
        }
        auto g = gates.find(c.gate);
        auto o = owned.find(c.gate_fd);
        if (g == gates.end() || o == owned.end() || o->second != it->first) {
            if (g != gates.end()) g->second.closed(it->first, now);
            if (c.origin.empty()) {
                it = conn_facts.erase(it);
            } else {
                c.forget_gate();
                ++it;
            }
            continue;
        }
        auto s = socks.find(c.gate_fd);
        Sock* sock = s == socks.end() ? nullptr : s->second.get();
        if (!c.chose && !c.live && setup_moves(c.gate_fd)) {
            c.live = true;
            g->second.live(it->first);
        }
        if (!c.chose) {
            TlsChoice chose = sock ? sock->speaks : TlsChoice::unknown;
            if (chose == TlsChoice::unknown && c.opener) {
                auto t = active.find(c.opener);
                if (t != active.end() && !t->second->done && t->second->sockfd == c.gate_fd) {
                    chose = tls_choice(c.opener);
                }
            }
            if (chose == TlsChoice::h2) {
                c.chose = true;
                g->second.chose(it->first, now);
            } else if (chose == TlsChoice::other) {
                wires[c.gate] = Wire::serial;
                g->second.serial();
            }
        }
        // (Past the look above, the gate's socket is the connection's own:
        // the shard's facts of it are this record's, when it opened it.)
        if (!c.gate_settled && !c.origin.empty() && !c.settled && c.opener) {
            // (A head came on it: its SETTINGS came before.)
            auto t = active.find(c.opener);
            if (t != active.end() && t->second->status != 0 && t->second->sockfd == c.gate_fd) c.settled = true;
        }
        if (!c.gate_settled && c.settled) {
            c.gate_settled = c.chose = true;
            g->second.settled(it->first, now);
        }
        if (!c.unusable && sock && (sock->resent_from || sock->peer_ended || sock->closed ||
                                    (g->second.worth_a_look(it->first) && peer_ended(c.gate_fd)))) {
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
    auto c = conn_facts.find(t.wire_serial);
    if (c == conn_facts.end() || !c->second.gate_settled) return false;
    std::uint64_t sent = 0;
    if (!socket_bytes_sent(c->second.gate_fd, sent) || sent < *t.placed_sent) return false;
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
// Each such request is read once it was seen to leave or not: only the
// connections with one are looked at (`unsent_watch`).
void Shard::note_unsent(const std::string& origin, StreamGate& g) {
    auto w = unsent_watch.find(origin);
    if (w == unsent_watch.end()) return;
    for (auto it = w->second.begin(); it != w->second.end();) {
        std::uint32_t serial = *it;
        auto f = conn_facts.find(serial);
        if (f == conn_facts.end() || f->second.gate != origin || !f->second.placed_sent || f->second.allows_none) {
            it = w->second.erase(it);
            continue;
        }
        ConnFacts& c = f->second;
        ++it;
        if (!c.gate_settled || !owned.count(c.gate_fd)) continue;
        // (Put there in this run: curl writes it before the run ends, after
        // it may have asked a socket for another call.)
        if (c.placed_run == runs) continue;
        std::uint64_t sent = 0;
        if (!socket_bytes_sent(c.gate_fd, sent) || sent < *c.placed_sent) continue;
        // (Told once: the gate takes no call there until curl puts one there
        // again, which is looked at afresh.)
        if (sent - *c.placed_sent < kLeftAtLeast) g.unsent(serial);
        c.placed_sent.reset();  // (nothing to look at until the next)
        w->second.erase(serial);
    }
    if (w->second.empty()) unsent_watch.erase(w);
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
        for (StreamGate::ConnId k : d.over) {
            auto c = conn_facts.find(std::uint32_t(k));
            if (c == conn_facts.end() || c->second.gate != origin) continue;
            c->second.forget_gate();
            c->second.gate_over = true;
        }
#ifdef SDK_GATE_CHECKS
        if (std::string broken = g.broken_rule(now); !broken.empty()) note_break(origin, broken);
        // Every connection opened for the origin while it is gated counts
        // against its cap, curl's own set-ups included: the gate knows each
        // while it is open (a set-up racing two sockets, by the newer).
        for (const auto& [serial, f] : conn_facts) {
            if (!f.opened_gated || f.origin != origin || g.has(serial) || f.gate_over || f.raced) continue;
            auto o = owned.find(f.fd);
            if (o == owned.end() || o->second != serial) continue;
            note_break(origin, "a connection opened for a gated origin is open and not counted by its gate");
            break;
        }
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
            auto c = conn_facts.find(std::uint32_t(k));
            if (c == conn_facts.end() || c->second.gate.empty() || !owned.count(c->second.gate_fd)) continue;
            reset_connection(c->second.gate_fd);
            if (auto s = socks.find(c->second.gate_fd); s != socks.end()) s->second->peer_ended = true;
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
// (or another has room). The connection is found by both its ends. (An
// origin not gated yet holds its calls so too: Shard::holds_cold.)
bool Shard::refuses_unsettled(Transfer& t, int local, int remote, const char* local_ip, const char* remote_ip) {
    if (local <= 0 || t.origin.empty()) return false;
    curl_socket_t fd = owned_socket(*this, local, remote, local_ip, remote_ip);
    auto o = fd == CURL_SOCKET_BAD ? owned.end() : owned.find(fd);
    if (o == owned.end()) return false;
    if (!gated(t.origin)) return false;
    auto f = conn_facts.find(o->second);
    // (Not one the shard opened for an https transfer: nothing known of it.)
    if (f == conn_facts.end() || f->second.fd != fd || f->second.settled) return false;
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

// curl (libcurl 7.88 through a proxy tunnel) may give a transfer of an
// origin known to multiplex a connection of that origin still in its set-up
// (in use by the transfer that opened it, the first of its origin's
// connections, ahead of the one that chose HTTP/2): the request cannot go
// out and the transfer fails at once, and so would every attempt after it
// while that set-up lasts, which may be for good. What the shard sees: a
// transfer that ended with nothing of its request sent and nothing back,
// on no connection of its own, while its origin is known to multiplex here
// and another transfer of its origin is still setting up a connection (its
// socket named, nothing sent, its session not chosen; what the origin's
// connections chose is learned here first, as curl moves the parked
// transfers in the run in which one chose, before settle_parked looks).
// The transfer is held, its attempt undone (nothing of it reached the
// wire), to wait for its origin's next connection as a parked one does
// (settle_parked), or sent back to its origin's stream gate, which gives it
// out to no connection curl put it on before that connection is settled.
// The set-ups go on: each carries its own transfer or fails on its own. At
// most kRetakesMost times per transfer of an origin whose calls do not pass
// a gate: past that it ends as curl ended it. A transfer refused a socket
// (hold_back) or a place (refuses_unsettled) is held or sent back to its
// gate as well, its attempt undone. And one whose request was refused a
// kept connection the shard had ended (prereq_cb, Shard::refuses_ended_idle)
// is added again at once as it was, its attempt undone: nothing of it went
// out, and curl closed that connection.
bool Shard::put_on_unfinished(const std::shared_ptr<Transfer>& t, CURLcode result, curl_socket_t held_on) {
    constexpr std::uint8_t kRetakesMost = 4;
    if (t->hold == Transfer::Hold::retake) {
        t->hold = Transfer::Hold::none;
        if (t->done) return false;
        t->errbuf[0] = 0;
        t->body_at = 0;
        stop_pipewait(t, t->pipewait);
        return true;
    }
    if (t->hold == Transfer::Hold::refused && !t->done) {
        // Refused a socket of its own (hold_back) or a place on a connection
        // not settled yet (refuses_unsettled): held, its attempt undone
        // (nothing of it left the client).
        hold_off(*t, t->refused_from, t->no_room);
        return true;
    }
    bool gate = gated(t->origin);
    if (result == CURLE_OK || t->done || t->origin.empty() || (!gate && t->unfinished_retakes >= kRetakesMost)) {
        return false;
    }
    if (t->in_block || t->head_done || t->status != 0 || t->resend_refused) return false;
    // (libcurl 7.88 fails so a request it put on a connection still in its
    // set-up, never sent: "send: no filter connected", the socket it names
    // maybe an earlier one's.)
    bool never_sent = gate && result == CURLE_FAILED_INIT;
    std::vector<std::shared_ptr<Transfer>> setting_up;
    for (auto& [easy, o] : active) {
        if (o == t || o->done || o->held() || o->origin != t->origin || o->sockfd == CURL_SOCKET_BAD) continue;
        if (learn_wire(*o)) continue;
        curl_off_t sent = 0;
        if (curl_easy_getinfo(o->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK || sent != 0) continue;
        setting_up.push_back(o);
    }
    if (!multiplexes(t->origin)) return false;
    // (Or one on a set-up an earlier transfer ended in the same run sent
    // back to wait: curl ends each transfer it put there.)
    bool dropped = std::find(setups_dropped.begin(), setups_dropped.end(), t->origin) != setups_dropped.end();
    if (setting_up.empty() && !dropped && !never_sent) return false;
    // Not one that failed setting up a connection of its own: curl named it
    // no socket, or the socket of one of those set-ups.
    // (Or the connection curl held it on as it ended: libcurl 7.88 puts its
    // own resend of a refused stream on such a set-up, the socket it names
    // still the first request's.)
    std::uint32_t from = 0;
    auto setup_of = [&](curl_socket_t fd) {
        return std::find_if(setting_up.begin(), setting_up.end(), [&](const auto& o) { return o->sockfd == fd; });
    };
    if (auto held = setup_of(held_on); held_on != CURL_SOCKET_BAD && held != setting_up.end()) {
        from = (*held)->sock_serial;
    } else if (t->sockfd != CURL_SOCKET_BAD) {
        auto on = std::find_if(setting_up.begin(), setting_up.end(), [&](const auto& o) {
            return o->sockfd == t->sockfd && o->sock_serial == t->sock_serial;
        });
        if (on == setting_up.end() && !dropped && !never_sent) return false;
        if (on != setting_up.end()) from = t->sock_serial;
    }
    if (from == 0 && never_sent) {
        // The first of its origin's connections still in its set-up: curl
        // looks them over in the order they were opened.
        for (auto& [serial, f] : conn_facts) {
            if (f.origin == t->origin && !f.settled && (from == 0 || serial < from)) from = serial;
        }
    }
    // Nothing of it went out: none of it sent, nothing back; or it was put
    // on a connection still in its set-up, which carries nothing yet (curl
    // may have built its request there, and failed to send it: "send: no
    // filter connected").
    if (from == 0 && !never_sent) {
        long request = 0, head = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &request) != CURLE_OK || request != 0) return false;
        if (curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &head) != CURLE_OK || head != 0) return false;
    }
    ++t->unfinished_retakes;
    // The attempt is undone (prereq_cb counted its request, which never went
    // out): the next request is the transfer's first again.
    if (t->wire_requests > 0) --t->wire_requests;
    // The cold race's set-ups (the origin's first connection, a racer) go
    // back to wait, their own set-ups dropped: curl takes the first of its
    // origin's connections for one that carries streams whatever its
    // set-up, and would put every call there. A set-up the stream gate gave
    // out goes on for its opener: the gate gives out no call to share a
    // connection while one takes calls it cannot carry yet.
    for (auto& o : setting_up) {
        if (!o->gate_setup && !dropped) {
            setups_dropped.push_back(t->origin);
            dropped = true;
        }
        if (o->gate_setup) {
            if (gate) gate_for(t->origin).attracts(o->opened_serial);
            continue;
        }
        o->racing = false;
        o->setup_since = {};
        if (gate) {
            curl_multi_remove_handle(multi, o->easy);
            hold_off(*o, 0, false);
        } else {
            stop_pipewait(o, true);
        }
    }
    if (gate) {
        hold_off(*t, from, false);
    } else {
        t->errbuf[0] = 0;
        t->body_at = 0;
        t->setup_since = {};
        t->racing = false;
        stop_pipewait(t, true);
    }
    return true;
}

// Holds a transfer off the multi handle, nothing of it left on curl: to
// wait for its origin's next connection (settle_parked), or in its origin's
// stream gate, which gives it out again (`from`: the connection curl put it
// on though it could not carry it yet; `no_room`: curl asked a socket for
// it).
void Shard::hold_off(Transfer& t, std::uint32_t from, bool no_room) {
    t.hold = Transfer::Hold::held;
    t.leave_connection();
    t.errbuf[0] = 0;
    t.body_at = 0;
    if (!gated(t.origin)) {
        if (std::find(pipewaiting.begin(), pipewaiting.end(), t.easy) == pipewaiting.end()) {
            pipewaiting.push_back(t.easy);
        }
        return;
    }
    auto p = std::find(pipewaiting.begin(), pipewaiting.end(), t.easy);
    if (p != pipewaiting.end()) {
        *p = pipewaiting.back();
        pipewaiting.pop_back();
    }
    StreamGate& g = gate_for(t.origin);
    auto now = std::chrono::steady_clock::now();
    if (t.came == 0) t.came = ++came;
    if (!g.knows(call_id(t))) g.add(call_id(t), t.came, now);
    if (no_room) note_unsent(t.origin, g);
    g.back(call_id(t), now, from, no_room);
    t.gate_setup = false;
    t.no_room = false;
    t.refused_from = 0;
}

// curl (libcurl 7.88) sets up a connection of its own for each transfer of
// an origin whose connections all carry as many streams as they may (the
// server's limit, or kStreamsMost), parked or not: PIPEWAIT does not hold it
// once the origin is known to multiplex (libcurl 8.14 parks it for a
// connection being set up). So as curl opens a socket for a transfer added
// with the wait whose origin is known to multiplex here, while another
// transfer is setting up a connection of that origin (a socket opened or
// named, nothing sent, its session not chosen), the socket is refused: curl
// ends the transfer before anything left the client, and put_on_unfinished
// holds it off the multi handle instead, as a parked one, until no
// connection of its origin is being set up (settle_parked adds it again
// with the wait: curl puts it on one with room, or it sets up the next) or
// the set-up has not chosen for the race's wait (one held transfer sets up
// one more, as a parked one would). A transfer that takes a connection of
// its own on purpose (a racer, one added without the wait) is never held.
// curl's own resend of a request that went out on a connection that then
// ended (libcurl 7.88 sends each such request again at once, each on a
// connection of its own) is held like the others, and the first one's
// set-up is one they wait for (sets_up). Once the origin's stream limits
// are known, its stream gate alone gives out connections: curl is refused a
// socket for any call the gate did not give out to set one up, and each
// such ask tells the gate that every connection curl may still use carries
// as many streams as its server allows (the gate measures the limit then).
bool Shard::hold_back(Transfer& t) {
    if (t.hold == Transfer::Hold::refused) return true;  // (curl tries the origin's other addresses)
    if (gated(t.origin)) {
        // (A racer of the cold race goes on with its set-up: the gate counts
        // it as one of its own.)
        // (Nor curl's own resend of a request that was answered: prereq_cb
        // refuses it, and the transfer ends with that answer.)
        if (t.gate_setup || t.racing || (t.wire_requests != 0 && reply_came(t))) return false;
        t.hold = Transfer::Hold::refused;
        if (t.wire_requests > t.requests_at_add) {
            // curl's own resend (a stream refused; HTTP/1.1 asked for, which
            // only a connection of its own carries): the gate lets it set
            // one up when the cap and the order allow. It tells nothing of
            // the room on the origin's connections. (A call the gate gave out
            // again after an earlier request of it went out asks a socket
            // because curl found no room: nothing of it left since.)
            if (gate_for(t.origin).claim_setup(call_id(t), t.came, std::chrono::steady_clock::now())) {
                t.hold = Transfer::Hold::none;
                t.gate_setup = true;
                return false;
            }
            return true;
        }
        t.no_room = true;
        return true;
    }
    if (t.racing || t.origin.empty() || !t.pipewait) return false;
    if (!multiplexes(t.origin)) return false;
    for (auto& [easy, o] : active) {
        if (o.get() == &t || o->done || o->held() || o->origin != t.origin) continue;
        if (!sets_up(*o)) continue;
        t.hold = Transfer::Hold::refused;
        return true;
    }
    return false;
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
