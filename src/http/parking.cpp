// The parking rule: an https transfer waits for a connection of its origin
// being set up, to share it if it turns out to carry HTTP/2, and no call
// waits for another call's end (see docs/transport.md, rule 8). Everything
// here runs with the shard's lock held.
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
        if (count == 0 && t->held()) {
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
