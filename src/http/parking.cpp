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
// How many connections of one origin a shard has at most, live or being set
// up, for the transfers waiting past what its live ones carry (see
// share_streams): what a busy client opens at most, 16 connections of 100
// streams for 1,600 calls in flight per shard.
constexpr std::size_t kConnectionsMost = 16;
// How long a connection that chose HTTP/2 waits for its server's SETTINGS
// before it is taken as settled (a server sends them first thing; see
// awaits_settings).
constexpr std::chrono::milliseconds kSettingsMost{2000};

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
// taken out and added again without the wait (see settle_parked).
void Shard::choose_pipewait(Transfer& t) {
    t.origin = origin_key(t.url);
    if (t.came == 0) t.came = ++came;
    adopt_limit(t.origin);
    auto w = wires.find(t.origin);
    // (Not for an origin whose limit is known: curl would put the transfer
    // on a connection being set up as it ends, taken for one of 100 streams;
    // without the wait it takes a settled one with room or asks for a
    // socket of its own, which hold_back refuses while one is being set up.)
    bool wait = (w == wires.end() || w->second == Wire::multiplexed) && !stream_limits.count(t.origin);
    if (t.slot->pipewait != wait && curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, wait ? 1L : 0L) == CURLE_OK) {
        t.slot->pipewait = wait;
    }
    t.pipewait = t.slot->pipewait;
    if (t.pipewait) pipewaiting.push_back(t.easy);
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
// of a parked transfer end here too. Outside curl's callbacks, under the
// shard's lock; costs nothing once no transfer waits.
void Shard::settle_parked() {
    auto now = std::chrono::steady_clock::now();
    setups_dropped.clear();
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
    // And when each of those connections began its set-up (unset: not
    // known).
    std::vector<std::pair<std::string_view, std::chrono::steady_clock::time_point>> chose_h2_since;
    // Transfers sent to set up a connection for the parked ones, still at it.
    std::vector<std::shared_ptr<Transfer>> racing;
    // The parked transfers are moved to the front.
    size_t parked = 0;
    for (size_t i = 0; i < pipewaiting.size();) {
        auto it = active.find(pipewaiting[i]);
        Transfer* t = it == active.end() ? nullptr : it->second.get();
        if (t && !t->done && t->held()) {
            std::swap(pipewaiting[i], pipewaiting[parked++]);
            ++i;
            continue;
        }
        curl_off_t sent = 0;
        bool learned = t && !t->done && learn_wire(*t);
        if (learned && wires[t->origin] == Wire::multiplexed) {
            chose_h2.push_back(t->origin);
            chose_h2_since.push_back({t->origin, t->setup_since});
        }
        if (t && !t->done && !learned &&
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) {
            // One added again without the wait stays until it has a
            // connection: what it sets up is waited for by those parked on it.
            bool shared = stream_limits.count(t->origin) && !t->racing;
            if (t->sockfd != CURL_SOCKET_BAD || t->opened || (!t->pipewait && !shared)) {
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
    // curl's own resends setting up a connection of their own, and the
    // transfers of an origin whose limit is known that do (neither added
    // with the wait, so not among those above): the origin's held transfers
    // wait for them as for any set-up.
    for (auto& [easy, o] : active) {
        if (o->done || o->held() || o->origin.empty() || !o->opened) continue;
        bool resend = o->wire_requests != 0 && o->wire_requests == o->requests_at_open;
        if (!resend && (o->wire_requests != 0 || !stream_limits.count(o->origin))) continue;
        if (std::find(pipewaiting.begin(), pipewaiting.end(), easy) != pipewaiting.end() || !sets_up(*o)) continue;
        setting_up.push_back({o->origin, o->setup_since, live(*o)});
    }
    // A connection that chose HTTP/2 and has not read its server's SETTINGS
    // yet: curl takes it for one of 100 streams, so it counts as being set
    // up (nothing else goes on it) until it has (one entry a connection).
    std::vector<curl_socket_t> unsettled_seen;
    for (auto& [easy, o] : active) {
        if (o->done || o->held() || o->origin.empty() || !unsettled(*o)) continue;
        if (std::find(unsettled_seen.begin(), unsettled_seen.end(), o->sockfd) != unsettled_seen.end()) continue;
        unsettled_seen.push_back(o->sockfd);
        setting_up.push_back({o->origin, now, true});
    }
    auto among = [](const auto& list, std::string_view origin) {
        return std::find(list.begin(), list.end(), origin) != list.end();
    };
    // A racing transfer whose origin's other connection chose HTTP/2 first
    // goes back to wait with the others (curl then puts it on that
    // connection); the others stay.
    std::vector<std::shared_ptr<Transfer>> back;
    std::vector<std::shared_ptr<Transfer>> back_held;
    // (Of an origin whose limit is known, held one: share_streams places
    // it. The set-ups share_streams starts together for the calls that need
    // them go back only when a connection whose set-up began well after
    // their own chose first.)
    auto overtaken = [&](const Transfer& t) {
        return std::any_of(chose_h2_since.begin(), chose_h2_since.end(), [&](const auto& c) {
            return c.first == t.origin && c.second != std::chrono::steady_clock::time_point{} &&
                   c.second - t.setup_since > kRaceFirst;
        });
    };
    for (auto& t : racing) {
        bool known = stream_limits.count(t->origin) != 0;
        if (t->shared_setup ? known && overtaken(*t) : among(chose_h2, t->origin)) {
            (known ? back_held : back).push_back(t);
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
    std::vector<std::shared_ptr<Transfer>> to_hold;
    // The held transfers of each origin whose limit is known (share_streams).
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<Transfer>>>> sharing;
    bool serial_stays_parked = quirk_on(Quirk::parked_behind_http1);
    for (size_t i = 0; i < parked; ++i) {
        const std::shared_ptr<Transfer>& t = active.find(pipewaiting[i])->second;
        if (!t->held()) adopt_limit(t->origin);
        auto w = wires.find(t->origin);
        if ((serial_stays_parked || t->held()) && w != wires.end() && w->second == Wire::serial) {
            going.push_back(t);
            continue;
        }
        if (stream_limits.count(t->origin) && w != wires.end() && w->second == Wire::multiplexed) {
            if (t->held()) {
                auto at = std::find_if(sharing.begin(), sharing.end(), [&](const auto& e) { return e.first == t->origin; });
                if (at == sharing.end()) {
                    sharing.push_back({t->origin, {}});
                    at = sharing.end() - 1;
                }
                at->second.push_back(t);
                continue;
            }
            // Parked by curl for a connection of its origin being set up,
            // which it would fill past the origin's limit as the set-up
            // ends: held instead.
            if (among_origin(setting_up, t->origin)) {
                to_hold.push_back(t);
                continue;
            }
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
    for (auto& t : back_held) hold(t);
    for (auto& t : to_hold) hold(t);
    for (auto& [origin, held] : sharing) {
        size_t setups = 0;
        for (const SettingUp& su : setting_up) setups += su.origin == origin;
        share_streams(origin, held, setups, now);
    }
    for (auto& t : back) {
        t->racing = false;
        t->shared_setup = false;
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
    filled.clear();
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
// transfers in the run in which one chose, before settle_parked looks), or
// such a set-up was sent back to wait for an earlier transfer curl ended in
// the same run (`setups_dropped`: curl ends each it put there, and the
// first took the set-up's own transfer off). The set-ups then go
// back to wait, as a racing one does when another connection chose HTTP/2
// first (their own set-ups dropped: curl puts them on the connection that
// chose), and the transfer is added again with the wait, its attempt undone
// (nothing of it reached the wire), so no call fails or waits on a
// connection that has not ended its set-up. At most kRetakesMost times per
// transfer: past that it ends as curl ended it. A transfer refused a socket
// (hold_back) is held instead, its attempt undone as well. And one whose
// request was refused a kept connection the shard had ended (prereq_cb,
// Shard::refuses_ended_idle) is added again at once as it was, its attempt
// undone: nothing of it went out, and curl closed that connection.
bool Shard::put_on_unfinished(const std::shared_ptr<Transfer>& t, CURLcode result) {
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
        // Refused a socket of its own (hold_back): held, its attempt undone
        // (nothing of it left the client).
        t->hold = Transfer::Hold::held;
        t->opened = false;
        t->sockfd = CURL_SOCKET_BAD;
        t->sock_serial = 0;
        t->errbuf[0] = 0;
        t->body_at = 0;
        t->setup_since = {};
        t->parked_since = {};
        t->racing = false;
        t->shared_setup = false;
        if (std::find(pipewaiting.begin(), pipewaiting.end(), t->easy) == pipewaiting.end()) {
            pipewaiting.push_back(t->easy);
        }
        return true;
    }
    if (result == CURLE_OK || t->done || t->origin.empty() || t->unfinished_retakes >= kRetakesMost) return false;
    if (t->in_block || t->head_done || t->status != 0 || t->resend_refused) return false;
    long request = 0, head = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &request) != CURLE_OK || request != 0) return false;
    if (curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &head) != CURLE_OK || head != 0) return false;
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
    if (setting_up.empty() && !dropped) return false;
    // Not one that failed setting up a connection of its own: curl named it
    // no socket, or the socket of one of those set-ups.
    if (t->sockfd != CURL_SOCKET_BAD && std::none_of(setting_up.begin(), setting_up.end(), [&](const auto& o) {
            return o->sockfd == t->sockfd && o->sock_serial == t->sock_serial;
        })) {
        return false;
    }
    if (!dropped) setups_dropped.push_back(t->origin);
    for (auto& o : setting_up) {
        o->racing = false;
        o->setup_since = {};
        stop_pipewait(o, true);
    }
    ++t->unfinished_retakes;
    // The attempt is undone (prereq_cb counted its request, which never went
    // out): the next request is the transfer's first again.
    if (t->wire_requests > 0) --t->wire_requests;
    t->errbuf[0] = 0;
    t->body_at = 0;
    t->setup_since = {};
    t->racing = false;
    t->shared_setup = false;
    stop_pipewait(t, true);
    return true;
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
// one more, as a parked one would). A connection that chose HTTP/2 and has
// not read its server's SETTINGS counts as being set up. Once the origin's
// limit is known (a connection of it read its SETTINGS), its transfers are
// added without the wait and held whenever curl asks for a socket while
// one is being set up, however they were added, and share_streams gives
// them the streams that end and the set-ups they need. A transfer that
// takes a connection of its own on purpose (a racer, one added without the
// wait while the origin's limit is not known) is never held. curl's own
// resend of a request that went out on a connection that then ended
// (libcurl 7.88 sends each such request again at once, each on a connection
// of its own) is held like the others, and the first one's set-up is one
// they wait for (sets_up). Each time curl asks for one more connection of an
// origin whose limit is known, every connection it may still put requests
// on carries all the streams its server allows: settle_parked measures the
// limit then (`filled`).
bool Shard::hold_back(Transfer& t) {
    if (t.hold == Transfer::Hold::refused) return true;  // (curl tries the origin's other addresses)
    if (t.racing || t.origin.empty() || (!t.pipewait && !stream_limits.count(t.origin))) return false;
    if (!multiplexes(t.origin)) return false;
    // curl wants one more connection: every connection of the origin it may
    // still put requests on carries as many streams as its server allows,
    // which a settled one tells.
    if (stream_limits.count(t.origin) && std::find(filled.begin(), filled.end(), t.origin) == filled.end()) {
        filled.push_back(t.origin);
    }
    for (auto& [easy, o] : active) {
        if (o.get() == &t || o->done || o->held() || o->origin != t.origin) continue;
        if (!sets_up(*o) && !unsettled(*o)) continue;
        t.hold = Transfer::Hold::refused;
        return true;
    }
    return false;
}

void Shard::hold(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    t->hold = Transfer::Hold::held;
    t->opened = false;
    t->sockfd = CURL_SOCKET_BAD;
    t->sock_serial = 0;
    t->setup_since = {};
    t->parked_since = {};
    t->racing = false;
    t->shared_setup = false;
}

bool Shard::unsettled(Transfer& t) {
    if (t.sockfd == CURL_SOCKET_BAD) return false;
    auto s = socks.find(t.sockfd);
    return s != socks.end() && awaits_settings(*s->second, t);
}

bool Shard::awaits_settings(Sock& s, Transfer& t) {
    if (s.settled || !s.tls) return false;
    if (t.status != 0) {
        // (A head came on it: its SETTINGS came before.)
        s.settled = true;
        return false;
    }
    if (tls_choice(t.easy) != TlsChoice::h2) return false;
    auto now = std::chrono::steady_clock::now();
    if (s.chose_at == std::chrono::steady_clock::time_point{}) s.chose_at = now;
    if (now - s.chose_at < kSettingsMost) {
        arm_parking(s.chose_at + kSettingsMost);
        return true;
    }
    // A server that sends nothing once its session is up: taken as settled,
    // so that nothing waits on it for good (what curl puts on it waits for
    // that server, as on any silent one).
    s.settled = true;
    return false;
}

// curl puts requests on a connection that has chosen HTTP/2 as soon as it
// has, taking it for one of 100 streams until its server's SETTINGS are
// read: whatever the shard does, a transfer curl looks a connection up for
// in the run in which one chose may land there. So as the request goes out
// (prereq_cb), one of an origin whose limit is known that would share a
// connection whose SETTINGS have not been read yet is refused: curl keeps
// the connection, and the transfer is held, its attempt undone (nothing
// went out), until the connection has read them (settle_parked). Its
// opener's request, the first on it, goes.
bool Shard::refuses_unsettled(Transfer& t, int local, int remote, const char* local_ip, const char* remote_ip) {
    if (local <= 0 || t.origin.empty() || !stream_limits.count(t.origin)) return false;
    // (Its ends read only where a connection on that local port is not
    // settled: a request on a settled one costs no system call.)
    bool unsure = false;
    for (auto& [fd, serial] : owned) {
        if (local_port_of(*this, fd) != local) continue;
        auto s = socks.find(fd);
        unsure = unsure || (s != socks.end() && !s->second->settled && s->second->tls);
    }
    if (!unsure) return false;
    curl_socket_t fd = owned_socket(*this, local, remote, local_ip, remote_ip);
    auto s = fd == CURL_SOCKET_BAD ? socks.end() : socks.find(fd);
    if (s == socks.end() || !awaits_settings(*s->second, t)) return false;
    for (auto& [easy, o] : active) {
        if (o.get() != &t && !o->done && !o->held() && o->wire_local_port == local) return true;
    }
    return false;
}

std::vector<Shard::OriginConnection> Shard::origin_connections(const std::string& origin) {
    std::vector<OriginConnection> out;
    auto entry = [&](curl_socket_t fd) -> OriginConnection* {
        for (auto& c : out) {
            if (c.fd == fd) return &c;
        }
        auto s = socks.find(fd);
        if (s == socks.end() || !owned.count(fd)) return nullptr;
        out.push_back({fd, s->second->settled, !s->second->peer_ended && !s->second->resent_from && !s->second->closed, 0});
        return &out.back();
    };
    for (auto& [fd, s] : socks) {
        if (!s->closed && s->origin == origin) entry(fd);
    }
    for (auto& [easy, o] : active) {
        if (o->done || o->held() || o->origin != origin || o->wire_local_port <= 0) continue;
        for (auto& [fd, serial] : owned) {
            if (local_port_of(*this, fd) != o->wire_local_port) continue;
            if (OriginConnection* c = entry(fd)) ++c->streams;
            break;
        }
    }
    return out;
}

// The held transfers of an origin whose server's limit is known here (a
// connection of it read its SETTINGS), oldest first. While a connection of
// the origin has chosen HTTP/2 and not read its SETTINGS (curl would put
// anything added now on it, as one of 100 streams), they wait. Otherwise
// the oldest take the streams free on its settled connections (the limit,
// less the streams each carries), added again with the wait (curl puts each
// on one with room; one it finds none for is held again); and the rest get
// the connections they need at once: ceil(rest / limit) set-ups, those
// being set up counted, at most kConnectionsMost connections of the origin
// in the shard, each set up by the newest of them (added without the wait,
// racing), each carrying only that one until its own SETTINGS are read.
// While set-ups show nothing for the race's wait, one more follows as for
// parked transfers (a black-holed path).
void Shard::share_streams(const std::string& origin, std::vector<std::shared_ptr<Transfer>>& held,
                          std::size_t setting_up, std::chrono::steady_clock::time_point now) {
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a->came < b->came; });
    for (auto& [easy, o] : active) {
        if (!o->done && !o->held() && o->origin == origin && unsettled(*o)) return;
    }
    auto conns = origin_connections(origin);
    unsigned& limit = stream_limits[origin];
    if (limit == 0 && pool_limits) limit = pool_limits->find(origin).value_or(0);
    if (std::find(filled.begin(), filled.end(), origin) != filled.end()) {
        // curl wanted one more connection since the last look: every one it
        // may still put requests on carried as many streams as its server
        // allows (what ended since counts no more: a lower figure, which
        // costs a connection at most).
        unsigned most = 0;
        for (const OriginConnection& c : conns) {
            if (c.settled && c.usable) most = std::max(most, c.streams);
        }
        if (most > 0 && most != limit) {
            limit = most;
            if (pool_limits) pool_limits->note(origin, limit);
        }
    }
    std::size_t room = 0, live = 0;
    for (const OriginConnection& c : conns) {
        if (!c.settled || !c.usable) continue;
        ++live;
        room += limit == 0 ? held.size() : (c.streams < limit ? limit - c.streams : 0);
    }
    std::size_t admit = std::min(room, held.size());
    std::size_t rest = held.size() - admit;
    // The calls its set-ups carry wait too: ceil((rest + set-ups) / limit)
    // connections being set up in all. While the limit has not been
    // measured (no connection of the origin was seen full yet), one set-up
    // at a time: once it is up and filled, the limit is known.
    std::size_t wanted = limit == 0 ? std::size_t(rest > 0) : (rest + setting_up + limit - 1) / limit;
    std::size_t cap = kConnectionsMost > live + setting_up ? kConnectionsMost - live - setting_up : 0;
    std::size_t start = std::min(wanted > setting_up ? wanted - setting_up : 0, std::min(cap, rest));
    if (start == 0 && rest > 0 && setting_up > 0) {
        // The race: set-ups that show nothing for a while get one more.
        std::chrono::steady_clock::time_point newest{};
        bool newest_live = false;
        for (auto& [easy, o] : active) {
            if (o->done || o->held() || o->origin != origin || o->setup_since == std::chrono::steady_clock::time_point{}) continue;
            if (o->setup_since >= newest) {
                newest = o->setup_since;
                newest_live = o->sockfd != CURL_SOCKET_BAD && setup_moves(o->sockfd);
            }
        }
        std::chrono::milliseconds wait = kRaceFirst;
        for (size_t k = 1; k < setting_up && wait < kRaceMost; ++k) wait *= kRaceGrowth;
        wait = std::min(wait, kRaceMost);
        if (setting_up > 1 && newest_live) wait = std::max(wait, kRaceLive);
        if (newest != std::chrono::steady_clock::time_point{} && now - newest >= wait) {
            start = 1;
        } else if (newest != std::chrono::steady_clock::time_point{}) {
            arm_parking(newest + wait);
        }
    }
    std::vector<std::shared_ptr<Transfer>> going(held.begin(), held.begin() + std::ptrdiff_t(admit));
    std::vector<std::shared_ptr<Transfer>> racers(held.end() - std::ptrdiff_t(start), held.end());
    for (auto& t : going) stop_pipewait(t);
    for (auto& t : racers) {
        t->racing = true;
        t->shared_setup = true;
        t->setup_since = now;
        stop_pipewait(t);
    }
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

// What the transfer's head tells of its origin, while the origin is not
// known yet: the version of its status line (an HTTP/2 head came on a
// connection that chose HTTP/2; a proxy's reply to CONNECT never reaches
// header_cb). false when it had none. For one that curl has ended, whose
// connection it no longer names: called for each as it is taken off
// (Shard::drain_ended), and by multiplexes.
bool Shard::learn_head(const Transfer& t) {
    if (t.origin.empty() || t.version.compare(0, 5, "HTTP/") != 0) return false;
    if (!wires.count(t.origin)) {
        wires[t.origin] = t.version.compare(0, 6, "HTTP/2") == 0 ? Wire::multiplexed : Wire::serial;
    }
    return true;
}

// Whether the origin is known to multiplex here, learned first from its
// transfers' connections and heads when it is not known yet: curl acts on a
// session's choice in the run that made it (the parked transfers it moves
// then, the transfer that raced it maybe ended too), and settle_parked,
// which would learn it, comes after that run.
bool Shard::multiplexes(const std::string& origin) {
    auto w = wires.find(origin);
    if (w == wires.end()) {
        for (auto& [easy, o] : active) {
            if (o->held() || o->origin != origin) continue;
            if ((!o->done && learn_wire(*o)) || learn_head(*o)) break;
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
    });
}

}  // namespace detail
}  // namespace dezudad_http
