// The parking rule: an https transfer waits for a connection of its origin
// being set up, to share it if it turns out to carry HTTP/2, and no call
// waits for another call's end (see docs/transport.md, rule 8). A transfer
// refused a socket, or ended before its request went out on another's
// set-up, is held off the multi handle by stream_gate.cpp (hold_back,
// put_on_unfinished, hold_off), and waits here as a parked one does while
// its origin is not gated; so do the calls of an origin not gated yet that
// would go on its first connection before its SETTINGS are read (the cold
// hold: holds_cold). Everything here runs with the shard's lock held.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/socket_facts.hpp"


#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

namespace dezudad_http {
namespace detail {

namespace {

// How long a transfer stays parked once no connection of its origin is
// being set up in its shard, for curl to move it (see settle_parked).
constexpr std::chrono::milliseconds kParkedMost{1000};
// How long the parked transfers wait for their origin's connection being set
// up to choose its protocol before one more is set up for them, when one
// is; each further connection being set up multiplies the wait, up to
// kRaceMost (see settle_parked).
constexpr std::chrono::milliseconds kRaceFirst{1000};
constexpr int kRaceGrowth = 4;
constexpr std::chrono::milliseconds kRaceMost{16000};
// How long, at least, a third connection waits where the newest being set
// up shows progress (its TCP connection up, its handshake's or tunnel's
// bytes acknowledged or answered): a slow live set-up is waited for longer
// than one that shows nothing (see settle_parked).
constexpr std::chrono::milliseconds kRaceLive{10000};
// How long a racer's set-up may show no choice before it goes back to its
// origin's stream gate, once a connection of that origin chose HTTP/2 and
// read its SETTINGS (see settle_parked).
constexpr std::chrono::milliseconds kRacerGivenUp{5000};

// The requests curl may put on a connection whose server's SETTINGS have
// not been read: its first flight (rule 8). libcurl 7.88 and 8.14 take such
// a connection for one of 100 streams, the least a server should allow;
// libcurl 8.22 and 8.23 for as many as the multi handle allows
// (kStreamsMost), and put every transfer parked for it there in the run in
// which it chose HTTP/2. Past the server's limit nghttp2 keeps those
// queued once the SETTINGS come, and they leave one at a time as that
// connection's streams end while the origin's other connections stand idle
// (1,000 calls at a limit of 1: 901 on the first connection, 47 s where 16
// connections take 3.4 s).
constexpr std::uint32_t kFirstFlightMost = 100;
// How long an origin's calls are refused a place on its first connection
// while its SETTINGS are still to come (see holds_cold).
constexpr std::chrono::milliseconds kUnsettledRefusedMost{2000};
// How long a transfer refused a place past a first flight waits, held, for
// that connection's SETTINGS (its origin is then gated, and the transfer
// passes to the gate) before it is added again with the wait.
constexpr std::chrono::milliseconds kFirstFlightWait{2000};

// "host:port" of an https URL, the host lower-cased without a trailing dot
// and the port 443 when none is given: how curl tells one origin's
// connections from another's. A spelling curl takes as the same origin but
// this does not (an IDN host in Unicode and in Punycode, say) only keeps a
// transfer parked up to kParkedMost: it finds no connection of its own key
// being set up.
std::string origin_key(std::string_view url) {
    size_t at = url.find("://");
    url.remove_prefix(at == std::string_view::npos ? 0 : at + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
    std::string_view host = url;
    std::string_view port;
    size_t colon = url.rfind(':');
    size_t bracket = url.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.empty()) port = "443";
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string key;
    key.reserve(host.size() + 1 + port.size());
    for (char c : host) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    key += ':';
    key.append(port);
    return key;
}

template <class List>
bool among_origin(const List& setting_up, std::string_view origin) {
    return std::any_of(setting_up.begin(), setting_up.end(), [&](const auto& s) { return s.origin == origin; });
}

}  // namespace

// curl (PIPEWAIT) parks a transfer that finds a connection of its origin
// still being set up, until that connection is known to multiplex. libcurl
// 8 wakes the parked transfers when such a connection turns out to carry
// HTTP/2, but when it turns out HTTP/1.1 only when some other transfer of the
// multi handle starts a connection or ends: a call whose reply waits for
// another parked call's request would wait for good. So a request waits for
// a connection only while its origin is not known to answer HTTP/1.1 here,
// and what parked meanwhile for a connection that turns out HTTP/1.1 is
// taken out and added again without the wait (see settle_parked). Once the
// origin's stream limits are known, its calls pass its stream gate instead
// (stream_gate.cpp): true, and the caller hands the transfer to the gate.
bool Shard::choose_pipewait(Transfer& t) {
    t.origin = origin_key(t.url);
    if (t.came == 0) t.came = ++came;
    t.gate_setup = false;
    if (t.slot->fresh && curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 0L) == CURLE_OK) t.slot->fresh = false;
    adopt_limit(t.origin);
    bool gate = gated(t.origin);
    auto w = wires.find(t.origin);
    bool wait = !gate && (w == wires.end() || w->second == Wire::multiplexed);
    if (t.slot->pipewait != wait && curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, wait ? 1L : 0L) == CURLE_OK) {
        t.slot->pipewait = wait;
    }
    t.pipewait = t.slot->pipewait;
    if (t.pipewait) pipewaiting.push_back(t.easy);
    return gate;
}

// What another shard of the pool learned of the origin, taken while this
// one knows nothing of its limit: it multiplexes, and its server's limit
// holds from this shard's first connection on (or, where this shard met the
// origin first, from when its first connection's crowd would go on it).
void Shard::adopt_limit(const std::string& origin) {
    if (!pool_limits || stream_limits.count(origin)) return;
    // (Not for an origin this shard found to answer HTTP/1.1: its requests
    // take no lock of the pool's.)
    if (auto w = wires.find(origin); w != wires.end() && w->second == Wire::serial) return;
    if (auto known = pool_limits->find(origin)) {
        stream_limits.emplace(origin, *known);
        wires[origin] = Wire::multiplexed;
    }
}

// What the transfer's connection speaks, once its TLS session has chosen
// (ALPN "h2": HTTP/2; any other choice, or a handshake done without one:
// HTTP/1.1), recorded for its origin; false while it has no connection or
// the session has not chosen yet.
bool Shard::learn_wire(Transfer& t) {
    TlsChoice chose = tls_choice(t.easy);
    if (chose == TlsChoice::unknown) return false;
    wires[t.origin] = chose == TlsChoice::h2 ? Wire::multiplexed : Wire::serial;
    return true;
}

// After each run of curl (the one that ends a connection's handshake, or its
// failure, among them), for the transfers added to wait for a connection,
// and when a wait of arm_parking ends. First what their connections say:
// one on a connection whose session has chosen is done (and tells what its
// origin speaks), and so is one that has sent; one with a socket of its own
// (or added again without the wait, about to have one) sets up a connection
// of its origin. Then those with no connection at all (curl named no socket
// for them and they have not sent), which curl parked for a connection of
// their origin being set up.
//
// One whose origin is known to answer HTTP/1.1 is added again without the
// wait at once (libcurl 8 would leave it parked). Any other waits while a
// connection of its origin is being set up here, as long as that set-up
// moves: curl moves it when a connection of its origin chooses HTTP/2 (or
// one closes, or a transfer ends), and it then shares that connection. A
// set-up that has not chosen within kRaceFirst may be one that never will
// (a dead backend, a black-holed path), and no call may wait on it but the
// one that opened it: so one parked transfer of the origin is added again
// without the wait, to set up one more connection for them all, and the
// first of the two to choose HTTP/2 carries them (one that chooses HTTP/1.1
// sends them each to a connection of their own, as above). If the newest
// has not chosen either after a longer wait (kRaceFirst, times kRaceGrowth
// for each connection being set up past the first, at most kRaceMost),
// another follows. A transfer that was sent to set up such a connection and
// has sent nothing goes back to wait with the others when another
// connection of its origin chooses HTTP/2 first (its own set-up is dropped),
// so a slow but live set-up costs no call more than it takes.
//
// Once no connection of their origin is being set up (the one they waited
// for failed or closed before choosing), curl moves them itself, as it does
// when a connection of the multi handle starts or a transfer ends, still
// with the wait (so that calls beyond what one HTTP/2 connection carries wait
// for the next connection rather than each making its own); one that is
// still parked kParkedMost after that (a wake-up lost, or a connection of
// its origin this shard does not know by that name) is added again without
// the wait. One the shard holds (hold_back: curl would set up a connection
// of its own for it) waits as a parked one does while a connection of its
// origin is being set up, the race included, and is added again with the
// wait as soon as none is (curl knows nothing of it). The backstop's runs
// of a parked transfer end here too. Once their origin's stream limits are
// known (a connection of it read its server's SETTINGS), those parked or
// held pass to the origin's stream gate instead (stream_gate.cpp), and the
// gate counts the connections the race set up as its own set-ups. Outside
// curl's callbacks, under the shard's lock; costs nothing once no transfer
// waits.
void Shard::settle_parked() {
    auto now = std::chrono::steady_clock::now();
    // The connections being set up, each with its origin (a view of the
    // setting-up transfer's own key, which the loop below leaves in place)
    // and since when.
    struct SettingUp {
        std::string_view origin;
        std::chrono::steady_clock::time_point since;
        bool live = false;
    };
    auto live = [](const Transfer& t) { return t.sockfd != CURL_SOCKET_BAD && setup_moves(t.sockfd); };
    std::vector<SettingUp> setting_up;
    // The origins of which a connection chose HTTP/2 in the run just made.
    std::vector<std::string_view> chose_h2;
    // Transfers sent to set up a connection for the parked ones, still at it.
    std::vector<std::shared_ptr<Transfer>> racing;
    // Those that pass to their origin's stream gate.
    std::vector<std::shared_ptr<Transfer>> to_gate;
    // The parked transfers are moved to the front.
    size_t parked = 0;
    for (size_t i = 0; i < pipewaiting.size();) {
        auto it = active.find(pipewaiting[i]);
        Transfer* t = it == active.end() ? nullptr : it->second.get();
        if (t && !t->done && !t->held()) adopt_limit(t->origin);
        if (t && !t->done && gated(t->origin)) {
            // Parked or held: the gate gives it out. Setting up a connection
            // of its own, or sent: the gate learns of it from the shard.
            curl_off_t sent = 0;
            bool own = t->sockfd != CURL_SOCKET_BAD || t->opened || !t->pipewait;
            bool unsent = curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0;
            // (A racer whose own connection has shown no choice for
            // kRacerGivenUp, while another of its origin chose, goes back
            // with the others: the gate gives it out again. One slower than
            // that first connection by less goes on with its set-up.)
            bool raced_out = t->racing && unsent && t->setup_since != std::chrono::steady_clock::time_point{} &&
                             now - t->setup_since >= kRacerGivenUp && !learn_wire(*t);
            if (t->held() || (!own && unsent) || raced_out) {
                to_gate.push_back(it->second);
            } else {
                gate_for(t->origin);
            }
            pipewaiting[i] = pipewaiting.back();
            pipewaiting.pop_back();
            continue;
        }
        if (t && !t->done && t->held()) {
            std::swap(pipewaiting[i], pipewaiting[parked++]);
            ++i;
            continue;
        }
        curl_off_t sent = 0;
        bool learned = t && !t->done && learn_wire(*t);
        if (learned && wires[t->origin] == Wire::multiplexed) chose_h2.push_back(t->origin);
        if (t && !t->done && !learned &&
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) {
            // One added again without the wait stays until it has a
            // connection: what it sets up is waited for by those parked on it.
            if (t->sockfd != CURL_SOCKET_BAD || t->opened || !t->pipewait) {
                if (t->setup_since == std::chrono::steady_clock::time_point{}) t->setup_since = now;
                if (t->racing) {
                    racing.push_back(it->second);
                } else {
                    setting_up.push_back({t->origin, t->setup_since, live(*t)});
                }
            } else {
                t->setup_since = {};
                std::swap(pipewaiting[i], pipewaiting[parked++]);
            }
            ++i;
        } else {
            pipewaiting[i] = pipewaiting.back();
            pipewaiting.pop_back();
        }
    }
    // curl's own resends setting up a connection of their own (not added
    // with the wait, so not among those above): the origin's held transfers
    // wait for them as for any set-up.
    for (auto& [easy, o] : active) {
        if (o->done || o->held() || o->origin.empty() || !o->opened || gated(o->origin)) continue;
        bool resend = o->wire_requests != 0 && o->wire_requests == o->requests_at_open;
        if (!resend) continue;
        if (std::find(pipewaiting.begin(), pipewaiting.end(), easy) != pipewaiting.end() || !sets_up(*o)) continue;
        setting_up.push_back({o->origin, o->setup_since, live(*o)});
    }
    auto among = [](const auto& list, std::string_view origin) {
        return std::find(list.begin(), list.end(), origin) != list.end();
    };
    // A racing transfer whose origin's other connection chose HTTP/2 first
    // goes back to wait with the others (curl then puts it on that
    // connection); the others stay.
    std::vector<std::shared_ptr<Transfer>> back;
    for (auto& t : racing) {
        if (among(chose_h2, t->origin)) {
            back.push_back(t);
        } else {
            setting_up.push_back({t->origin, t->setup_since, live(*t)});
        }
    }
    std::vector<std::shared_ptr<Transfer>> going;
    std::vector<std::shared_ptr<Transfer>> racers;
    std::optional<std::chrono::steady_clock::time_point> next;
    auto due_at = [&next](std::chrono::steady_clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    std::vector<std::shared_ptr<Transfer>> unheld;
    bool serial_stays_parked = quirk_on(Quirk::parked_behind_http1);
    for (size_t i = 0; i < parked; ++i) {
        const std::shared_ptr<Transfer>& t = active.find(pipewaiting[i])->second;
        auto w = wires.find(t->origin);
        if ((serial_stays_parked || t->held()) && w != wires.end() && w->second == Wire::serial) {
            going.push_back(t);
            continue;
        }
        // The connections of its origin being set up: how many, and since
        // when the newest.
        size_t count = 0;
        std::chrono::steady_clock::time_point newest{};
        bool newest_live = false;
        for (const SettingUp& s : setting_up) {
            if (s.origin != t->origin) continue;
            ++count;
            if (s.since >= newest) {
                newest = s.since;
                newest_live = s.live;
            }
        }
        if (t->held() && t->refused_from != 0) {
            // Refused a place past the first flight of a connection still to
            // read its SETTINGS (holds_cold): it waits for
            // them while that connection is open, up to kFirstFlightWait.
            auto f = conn_facts.find(t->refused_from);
            auto o = f == conn_facts.end() ? owned.end() : owned.find(f->second.fd);
            if (o != owned.end() && o->second == t->refused_from && !f->second.settled) {
                if (t->parked_since == std::chrono::steady_clock::time_point{}) t->parked_since = now;
                if (now - t->parked_since < kFirstFlightWait) {
                    due_at(t->parked_since + kFirstFlightWait);
                    continue;
                }
            }
            t->refused_from = 0;
            t->parked_since = {};
        }
        if (count == 0 && t->held()) {
            // (Refused a place on its origin's connection whose SETTINGS are
            // still to come: it waits for them, or for the end of that wait.)
            if (auto until = unsettled_refusing(t->origin, now)) {
                due_at(*until);
                continue;
            }
            // curl does not know it: added again with the wait.
            unheld.push_back(t);
            continue;
        }
        if (count == 0) {
            if (t->parked_since == std::chrono::steady_clock::time_point{}) t->parked_since = now;
            if (now - t->parked_since < kParkedMost) {
                due_at(t->parked_since + kParkedMost);
                continue;
            }
            going.push_back(t);
            continue;
        }
        t->parked_since = {};
        std::chrono::milliseconds wait = kRaceFirst;
        for (size_t k = 1; k < count && wait < kRaceMost; ++k) wait *= kRaceGrowth;
        wait = std::min(wait, kRaceMost);
        if (count > 1 && newest_live) wait = std::max(wait, kRaceLive);
        if (now - newest < wait) {
            due_at(newest + wait);
            continue;
        }
        // One more connection for the origin's parked transfers (one per
        // origin per look: it counts as being set up from now on).
        setting_up.push_back({t->origin, now, false});
        racers.push_back(t);
    }
    for (auto& t : to_gate) {
        if (!t->held()) hold(t);
        gate_in(t);
    }
    for (auto& t : back) {
        t->racing = false;
        t->setup_since = {};
        stop_pipewait(t, true);
    }
    for (auto& t : unheld) stop_pipewait(t, true);
    for (auto& t : going) stop_pipewait(t);
    for (auto& t : racers) {
        t->racing = true;
        t->setup_since = now;
        stop_pipewait(t);
    }
    if (next) arm_parking(*next);
}

// The cold hold: the calls of an origin not gated yet (its servers' limit
// not known) wait for its first connection's SETTINGS rather than go past
// a limit its server refuses them over. A request about to go on a
// connection that chose HTTP/2 and has not read them yet is refused before
// it leaves (prereq_cb) and held (put_on_unfinished), charged nothing:
// - any but its opener's, for kUnsettledRefusedMost from the first such
//   refusal (libcurl 7.88 puts no new stream on a connection once it sent
//   a refused stream's request again: one that answers would be lost to
//   them); settle_parked holds them until the SETTINGS make the origin
//   gated (the transfer passes to its gate) or that time passed
//   (unsettled_refusing);
// - past its first flight, for as long as that connection is open: curl
//   (libcurl 8.22 and 8.23) puts every transfer parked for the origin's
//   first connection on it as soon as it chose HTTP/2 (see
//   kFirstFlightMost), where it waits up to kFirstFlightWait at a time.
bool Shard::holds_cold(Transfer& t, int local, int remote, const char* local_ip, const char* remote_ip) {
    if (local <= 0 || t.origin.empty() || t.status != 0 || gated(t.origin)) return false;
    curl_socket_t fd = owned_socket(*this, local, remote, local_ip, remote_ip);
    auto o = fd == CURL_SOCKET_BAD ? owned.end() : owned.find(fd);
    if (o == owned.end()) return false;
    auto f = conn_facts.find(o->second);
    if (f == conn_facts.end() || f->second.fd != fd || f->second.settled) return false;
    bool hold = false;
    if (tls_choice(t.easy) == TlsChoice::h2 && !(t.opened && t.opened_serial == o->second)) {
        auto now = std::chrono::steady_clock::now();
        if (f->second.refusing_since == std::chrono::steady_clock::time_point{}) f->second.refusing_since = now;
        hold = now - f->second.refusing_since < kUnsettledRefusedMost;
    }
    hold = hold || f->second.first_flight >= kFirstFlightMost;
    if (hold) t.refused_from = o->second;
    return hold;
}

std::optional<std::chrono::steady_clock::time_point> Shard::unsettled_refusing(
    std::string_view origin, std::chrono::steady_clock::time_point now) {
    std::optional<std::chrono::steady_clock::time_point> until;
    for (const auto& [serial, f] : conn_facts) {
        if (f.origin != origin || f.settled || f.refusing_since == std::chrono::steady_clock::time_point{}) continue;
        if (!owned.count(f.fd)) continue;
        auto end = f.refusing_since + kUnsettledRefusedMost;
        if (end > now && (!until || end < *until)) until = end;
    }
    return until;
}

// Takes a transfer that has no connection of its own in use (none, or one
// it is setting up) and has sent nothing out of the multi handle and adds it
// again, without the wait (curl sets it up as if it had just been added,
// with a connection of its own or a pooled one) or with it (`wait`: curl
// puts it on a connection of its origin that multiplexes, or parks it).
void Shard::stop_pipewait(const std::shared_ptr<Transfer>& t, bool wait) {
    curl_multi_remove_handle(multi, t->easy);
    // Whatever it set up is gone with it (curl drops a connection whose
    // set-up its transfer leaves).
    t->sockfd = CURL_SOCKET_BAD;
    t->sock_serial = 0;
    t->opened = false;
    t->hold = Transfer::Hold::none;
    if (curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, wait ? 1L : 0L) == CURLE_OK) t->slot->pipewait = wait;
    t->pipewait = wait;
    if (wait && std::find(pipewaiting.begin(), pipewaiting.end(), t->easy) == pipewaiting.end()) {
        pipewaiting.push_back(t->easy);
    }
    t->added_as = ++added;
    t->requests_at_add = t->wire_requests;
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        active.erase(t->easy);
        t->finish(CURLE_FAILED_INIT);
    }
}

void Shard::hold(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    t->hold = Transfer::Hold::held;
    t->leave_connection();
}

bool Shard::sets_up(Transfer& t) {
    if (!t.opened && t.sockfd == CURL_SOCKET_BAD) return false;
    // (curl keeps the time its first request went out across its own
    // resends: a resend is known by the socket curl opened for it.)
    bool resend = t.opened && t.wire_requests != 0 && t.wire_requests == t.requests_at_open;
    curl_off_t sent = 0;
    if (!resend && (curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK || sent != 0)) {
        return false;
    }
    return !learn_wire(t);
}

// Whether the origin is known to multiplex here, learned first from its
// transfers' connections when it is not known yet: curl acts on a session's
// choice in the run that made it (the parked transfers it moves then), and
// settle_parked, which would learn it, comes after that run. (A connection
// whose server's SETTINGS were read taught it already: peer_spoke looks,
// before the reply on it comes in that same run, so a raced transfer that
// ended in it leaves the origin known.)
bool Shard::multiplexes(const std::string& origin) {
    auto w = wires.find(origin);
    if (w == wires.end()) {
        for (auto& [easy, o] : active) {
            if (o->held() || o->origin != origin) continue;
            if (!o->done && learn_wire(*o)) break;
        }
        w = wires.find(origin);
    }
    return w != wires.end() && w->second == Wire::multiplexed;
}

// Has the shard look at its parked transfers again at `at` (one wait at a
// time, the earliest wanted; never cancelled: one that is no longer the
// earliest, or whose shard has gone, finds nothing to do when it ends).
void Shard::arm_parking(std::chrono::steady_clock::time_point at) {
    if (parking_at && *parking_at <= at) return;
    parking_at = at;
    std::weak_ptr<Shard> wp = weak_from_this();
    auto timer = std::make_shared<asio::steady_timer>(home, at);
    timer->async_wait([wp, timer, at](const asio::error_code&) {
        auto p = wp.lock();
        if (!p) return;
        std::lock_guard<detail::GatedMutex> lock(p->mu);
        if (p->parking_at != at) return;
        p->parking_at.reset();
        if (!p->usable()) {
            p->end_all_for_exit();
            return;
        }
        if (!p->pipewaiting.empty()) p->settle_parked();
        p->run_gates();
    });
}

}  // namespace detail
}  // namespace dezudad_http
