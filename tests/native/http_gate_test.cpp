// The stream gate driven by a small model of curl and of an origin's servers:
// random runs of events (seeded: a failure names its seed, its step and the
// events that led to it), the gate's rules checked after every decision, and
// a calm end in which every call must end; then fixed cases, one for each
// mechanism of the decision.
//
// GATE_SEED=<n> runs the random model with that seed alone, GATE_STEPS=<n>
// sets the length of its random phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/gate.hpp"

namespace {

using dezudad_http::detail::StreamGate;
using CallId = StreamGate::CallId;
using ConnId = StreamGate::ConnId;
using Time = StreamGate::Time;
using std::chrono::milliseconds;

// Far from the clock's epoch, which the gate reads as "no time".
const Time kStart = Time{} + std::chrono::hours(1);
const Time kNever = Time::max();
constexpr std::size_t kCap = StreamGate::kConnectionsMost;
constexpr auto kSettingsMost = StreamGate::kSettingsMost;
constexpr auto kStuckMost = StreamGate::kStuckMost;
// curl takes a connection that chose HTTP/2 for this many streams until its
// server's SETTINGS are read.
constexpr std::size_t kCurlAssumes = 100;

long long ms_since_start(Time t) { return std::chrono::duration_cast<milliseconds>(t - kStart).count(); }

// What the random runs did, summed over the seeds: each mechanism is reached.
struct Reached {
    std::size_t charged = 0;    // calls charged for a limit of 0
    std::size_t yields = 0;     // connections past the cap
    std::size_t no_room = 0;    // calls curl found no room for
    std::size_t unsettled = 0;  // calls curl put on a connection still to show its SETTINGS
    std::size_t refused = 0;    // openers a server allowing 0 streams refused
    std::size_t retried = 0;    // calls added again after their stream was lost
    std::size_t foreign = 0;    // calls of curl's own the gate learned of
    std::size_t ended = 0;      // calls that ended
    std::size_t claimed = 0;    // curl's own resends that set up a connection
    std::size_t attracted = 0;  // calls curl put on a connection still in its set-up
    std::size_t allows_none = 0;  // connections found allowing no stream
    std::size_t dropped = 0;    // of those, ended once they carried none
    std::size_t late_goaways = 0;  // GOAWAYs the shard learned at the connection's end
    std::size_t attached = 0;   // calls libcurl 8 took onto a connection a run before their requests
    std::size_t serial = 0;     // runs whose origin turned out to answer HTTP/1.1
};

// ---------------------------------------------------------------------------
// The model: one origin's calls and connections on a shard as curl and the
// servers see them, feeding the gate the events the shard would and doing
// with its decisions what curl would.

class Model {
public:
    Model(std::uint64_t seed, Reached& reached) : rng_(seed), reached_(reached) {
        // The limit most of the origin's connections announce.
        static constexpr unsigned kUsual[] = {1, 2, 3, 4, 6, 10, 100};
        usual_limit_ = kUsual[below(std::size(kUsual))];
        // Another shard measured the origin already, or it is cold.
        if (chance(0.4)) gate_.adopt(usual_limit_);
        // libcurl 8 takes calls onto a connection a run before their
        // requests go, and reads a server's every SETTINGS; libcurl 7.88
        // puts calls on a connection still in its set-up, and keeps
        // queueing on one whose server lowered its limit.
        curl8_ = chance(0.5);
        gate_.failed_setups_kept(curl8_);
    }

    // The random phase, then the calm; stops at the first fault.
    void run(int steps) {
        if (chance(0.5)) {
            // Calls curl set connections up for before the shard knew the
            // origin to multiplex: the gate learns of them as they go out.
            for (std::size_t n = 1 + below(3); n > 0; --n) {
                CallId id = ++last_call_;
                calls_[id].foreign = true;
                open_for(id);
            }
        }
        // Now and then the origin turns out to answer HTTP/1.1.
        const int serial_at = chance(0.1) ? int(below(std::size_t(std::max(steps, 1)))) : -1;
        for (step_ = 0; step_ < steps && fault_.empty(); ++step_) {
            if (step_ == serial_at) go_serial();
            servers();
            act();
            if (fault_.empty()) decide_runs();
        }
        if (fault_.empty()) calm();
        reached_.yields += gate_.yields();
    }

    const std::string& fault() const { return fault_; }
    int step() const { return step_; }

    // The last events, oldest first.
    std::string trace() const {
        static const char* const kNames[] = {
            "add",    "back",    "back from", "no room",     "placed", "gone",   "opened",   "chose",
            "settled", "unusable", "closed",  "decide",      "limit",  "advance", "claim",   "claimed",
            "attracts", "allows none", "drop", "live",       "serial", "late goaway", "attached"};
        std::ostringstream out;
        for (std::size_t i = events_ - std::min(events_, kTraceKept); i < events_; ++i) {
            const Event& e = trace_[i % kTraceKept];
            out << "  " << e.at_ms << " ms: " << kNames[int(e.kind)] << " " << e.a << " " << e.b << " " << e.c
                << "\n";
        }
        return out.str();
    }

private:
    enum class Kind : std::uint8_t {
        add, back, back_from, no_room, placed, gone, opened, chose, settled, unusable, closed,
        decide,  // streams, set-ups, charged
        limit,   // a server's new SETTINGS: connection, limit
        advance,
        claim,    // curl's own resend asks a socket: call, came
        claimed,  // ... and may set one up
        attracts, allows_none, drop, live, serial,
        late_goaway,  // curl puts no new stream on it; the shard learns at its end
        attached,     // libcurl 8 took the call onto the connection: call, connection
    };
    struct Event {
        Kind kind;
        std::uint64_t a, b, c;
        long long at_ms;
    };
    static constexpr std::size_t kTraceKept = 120;

    enum class CallState : std::uint8_t {
        waiting,
        given,       // given a stream; curl has not looked at it yet
        opening,     // given a set-up; curl has not opened its socket yet
        setting_up,  // its own connection is being set up
        carried,     // its request went out on `conn` (or is queued there)
        attached,    // libcurl 8 took it onto `conn`; its request goes next run
        serial,      // HTTP/1.1: on a connection of its own, unknown to the gate
    };
    struct Call {
        std::uint64_t came = 0;
        CallState state = CallState::waiting;
        ConnId conn = 0;
        bool endless = false;  // its stream does not end before the calm
        bool foreign = false;  // curl's own: the gate knows it once it went out
        Time ends{};           // when its stream ends, once its server answers
        // Its request is queued on `conn` for a stream its server does not
        // open (libcurl 7.88 on a connection whose limit was lowered), since.
        std::optional<Time> queued;
    };
    enum class Phase : std::uint8_t { setting_up, chosen, settled };
    struct Conn {
        CallId opener = 0;
        Phase phase = Phase::setting_up;
        bool usable = true;       // as curl sees it
        bool gate_usable = true;  // as the gate was told (unusable, allows_none)
        bool goaway_late = false; // curl puts no stream on it; the gate learns at its end
        bool refusing = false;    // the gate was told it allows none (what curl puts there waits unsent)
        bool live = false;
        bool attracts = false;  // curl put a call on it in its set-up: the gate gives no stream until it settles
        Time since{};  // its set-up began
        unsigned limit = 0;  // what its server allows (curl reads it once settled)
        unsigned seen = 0;   // what curl takes it to allow (libcurl 7.88 reads no cut)
        std::size_t attached = 0;  // of `carried`, calls libcurl 8 took on whose requests are still to go
        bool measured_short = false;  // curl found no room while some were
        bool steady = true;  // its server kept the limit it announced first
        std::size_t carried = 0;
        std::size_t peak = 0;  // the most it carried at once
        bool served = false;   // a call on it was answered
        Time chose_at{};
        Time due{};            // its set-up ends (or fails), its SETTINGS come
        bool fails = false;    // its set-up fails
        bool silent = false;   // no SETTINGS come: it is given up at `due`
        bool foreign = false;  // set up for curl's own call: not the gate's
        ConnId place = 0;      // where curl looks it over (its first socket's serial)
    };
    // The connections in the order curl looks them over: a set-up moved to
    // the host's next address keeps its place.
    std::vector<std::pair<ConnId, Conn*>> in_curls_order() {
        std::vector<std::pair<ConnId, Conn*>> v;
        for (auto& [k, conn] : conns_) v.push_back({k, &conn});
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second->place < b.second->place; });
        return v;
    }

    // --- randomness ---------------------------------------------------------
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    milliseconds between(int from, int to) { return milliseconds(from + int(below(std::size_t(to - from + 1)))); }
    template <class Map>
    typename Map::iterator any_of(Map& m) {
        auto it = m.begin();
        std::advance(it, below(m.size()));
        return it;
    }

    void note(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
        trace_[events_++ % kTraceKept] = Event{kind, a, b, c, ms_since_start(now_)};
    }
    void fail(const std::string& what) {
        if (!fault_.empty()) return;
        static const char* const kPhases[] = {"setting up", "chose", "settled"};
        std::ostringstream out;
        out << what << (calm_ ? " in the calm" : "") << " (at " << ms_since_start(now_) << " ms; the gate's limit ";
        if (auto l = gate_.limit()) out << *l;
        else out << "unknown";
        out << ", " << waiting_ << " calls waiting; connections:";
        for (const auto& [k, conn] : conns_) {
            out << " [" << k << "@" << conn.place << " " << kPhases[int(conn.phase)] << (conn.usable ? "" : " unusable") << " carries "
                << conn.carried << " of " << conn.limit << "]";
        }
        out << ")";
        fault_ = out.str();
    }

    // --- the shard's calls --------------------------------------------------
    void becomes_waiting(Call& call) {
        if (waiting_ == 0) quiet_since_ = now_;
        ++waiting_;
        call.state = CallState::waiting;
        call.conn = 0;
    }
    void leaves_state(Call& call) {
        if (call.state == CallState::waiting) --waiting_;
        if (call.state == CallState::carried || call.state == CallState::attached) --conns_.at(call.conn).carried;
        if (call.state == CallState::attached) --conns_.at(call.conn).attached;
        call.queued.reset();
    }
    // A call the shard gives its origin's gate, or, once the origin answers
    // HTTP/1.1, to curl on a connection of its own.
    void to_gate(CallId id) {
        Call& call = calls_.at(id);
        if (serial_) {
            call.state = CallState::serial;
            call.conn = 0;
            call.ends = stream_end(call);
            return;
        }
        note(Kind::add, id, call.came);
        gate_.add(id, call.came, now_);
        becomes_waiting(call);
    }

    void add_calls(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            CallId id = ++last_call_;
            Call& call = calls_[id];
            call.came = ++came_;
            call.endless = chance(0.03);
            to_gate(id);
        }
    }
    // Ended (its stream done, answered; or cancelled): gone from the shard.
    void end_call(CallId id, bool answered = false) {
        Call& call = calls_.at(id);
        if (call.state == CallState::opening) std::erase(to_open_, id);
        if (call.state == CallState::given) std::erase(to_place_, id);
        if (call.state == CallState::attached) std::erase(attached_, id);
        if (call.state == CallState::setting_up) conns_.at(call.conn).opener = 0;
        if (answered) {
            answered_ = true;
            if (call.state == CallState::carried) conns_.at(call.conn).served = true;
        }
        leaves_state(call);
        note(Kind::gone, id);
        gate_.gone(id, now_, answered);
        calls_.erase(id);
        ++reached_.ended;
    }
    // Its stream was refused or its connection lost: curl ends it, and the
    // shard tries it again (a later place in the line) or gives up.
    void lose_call(CallId id) {
        Call& call = calls_.at(id);
        if (call.state == CallState::setting_up) conns_.at(call.conn).opener = 0;
        if (!chance(0.5)) return end_call(id);
        ++reached_.retried;
        if (call.state == CallState::attached) std::erase(attached_, id);
        leaves_state(call);
        call.came = ++came_;
        call.foreign = false;
        to_gate(id);
    }

    // --- curl's connections and the servers ----------------------------------
    void open_for(CallId id, ConnId place = 0) {
        Call& call = calls_.at(id);
        ConnId k = ++last_conn_;
        Conn& conn = conns_[k];
        conn.place = place ? place : k;
        conn.opener = id;
        conn.since = now_;
        conn.foreign = call.foreign;
        conn.limit = server_limit();
        conn.fails = !calm_ && chance(0.05);
        // Most set-ups end quickly, some slowly, a few never (before the
        // calm).
        double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        conn.due = calm_ || r >= 0.13 ? now_ + between(5, 300) : r < 0.03 ? kNever : now_ + between(1000, 4000);
        call.state = CallState::setting_up;
        call.conn = k;
        note(Kind::opened, k, id);
        gate_.opened(k, id, now_);
    }
    unsigned server_limit() {
        if (calm_) return std::max(1u, usual_limit_);
        if (draining_ || chance(0.02)) return 0;
        if (chance(0.1)) return unsigned(1 + below(2 * usual_limit_));
        return usual_limit_;
    }
    void choose(ConnId k) {
        Conn& conn = conns_.at(k);
        conn.phase = Phase::chosen;
        conn.chose_at = now_;
        note(Kind::chose, k);
        gate_.chose(k, now_);
        // The opener's request goes as soon as the session chose HTTP/2.
        if (conn.opener != 0) {
            Call& call = calls_.at(conn.opener);
            call.state = CallState::carried;
            call.ends = stream_end(call);
            ++conn.carried;
            conn.peak = std::max(conn.peak, conn.carried);
            reached_.foreign += call.foreign;
            note(Kind::placed, conn.opener, k);
            gate_.placed(conn.opener, k, now_);
        }
        // Its SETTINGS: mostly in the same read or soon after, now and then
        // late, or never (a silent server, until the calm).
        double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (calm_ || (r >= 0.15 && r < 0.55)) return settle(k);
        conn.silent = r < 0.05;
        conn.due = now_ + (conn.silent ? between(5000, 30000) : r < 0.15 ? between(1000, 3000) : between(1, 50));
    }
    void settle(ConnId k) {
        Conn& conn = conns_.at(k);
        conn.phase = Phase::settled;
        conn.seen = conn.limit;
        note(Kind::settled, k, conn.limit);
        gate_.settled(k, now_);
        if (conn.limit == 0 && conn.carried > 0) {
            // The opener went before the SETTINGS: its stream is refused, and
            // curl puts no new stream on the connection.
            ++reached_.refused;
            make_unusable(k);
            lose_calls_on(k);
        }
    }
    Time stream_end(const Call& call) { return call.endless ? kNever : now_ + between(1, 1500); }
    void lose_calls_on(ConnId k) {
        std::vector<CallId> on;
        for (auto& [id, call] : calls_)
            if (call.conn == k && (call.state == CallState::carried || call.state == CallState::setting_up ||
                                   call.state == CallState::attached))
                on.push_back(id);
        for (CallId id : on) lose_call(id);
    }
    void make_unusable(ConnId k) {
        Conn& conn = conns_.at(k);
        if (!conn.gate_usable) return;
        conn.usable = conn.gate_usable = false;
        conn.goaway_late = false;
        note(Kind::unusable, k);
        gate_.unusable(k);
    }
    void close(ConnId k) {
        // The shard hears of the end before or after its transfers'.
        bool first = chance(0.5);
        if (first) note(Kind::closed, k), gate_.closed(k, now_);
        lose_calls_on(k);
        if (!first) note(Kind::closed, k), gate_.closed(k, now_);
        conns_.erase(k);
    }
    std::vector<ConnId> conn_ids() const {
        std::vector<ConnId> ks;
        ks.reserve(conns_.size());
        for (const auto& [k, conn] : conns_) ks.push_back(k);
        return ks;
    }

    // What is due: curl's next run takes up the calls given a stream since
    // (some of them) and sends the requests of those libcurl 8 took onto a
    // connection, set-ups end, SETTINGS come, streams end (on connections
    // whose servers answer), queued requests go or are found never to leave.
    void servers() {
        std::vector<CallId> attached;
        attached.swap(attached_);
        for (CallId id : attached) {
            Call& call = calls_.at(id);
            Conn& conn = conns_.at(call.conn);
            --conn.attached;
            call.state = CallState::carried;
            call.ends = stream_end(call);
            note(Kind::placed, id, call.conn);
            gate_.placed(id, call.conn, now_);
        }
        std::vector<CallId> given;
        given.swap(to_place_);
        // (curl looks its transfers over in the order they were added: the
        // rest wait behind one it has not come to.)
        for (CallId id : given) {
            if (to_place_.empty() && (calm_ || chance(0.5))) curl_takes(id);
            else to_place_.push_back(id);
        }
        for (ConnId k : conn_ids()) {
            Conn& conn = conns_.at(k);
            if (conn.due > now_) continue;
            if (conn.phase == Phase::setting_up) {
                if (conn.fails) close(k);
                else choose(k);
            } else if (conn.phase == Phase::chosen) {
                if (conn.silent) close(k);
                else settle(k);
            } else if (conn.carried == 0 && !calm_ && chance(0.01)) {
                close(k);  // idle
            }
        }
        // Requests queued for a stream: they go once their server opens
        // one; a second on, the shard finds they never left, and the
        // connection allows none (each such call charged as for a refused
        // stream).
        std::map<ConnId, std::size_t> open_streams;
        for (const auto& [id, call] : calls_)
            if (call.state == CallState::carried && !call.queued) ++open_streams[call.conn];
        std::vector<CallId> never_left;
        for (auto& [id, call] : calls_) {
            if (call.state != CallState::carried || !call.queued) continue;
            Conn& conn = conns_.at(call.conn);
            if (open_streams[call.conn] < conn.limit) {
                ++open_streams[call.conn];
                call.queued.reset();
                call.ends = stream_end(call);
            } else if (now_ - *call.queued >= milliseconds(1000)) {
                never_left.push_back(id);
            }
        }
        for (CallId id : never_left) {
            ConnId k = calls_.at(id).conn;
            Conn& conn = conns_.at(k);
            if (!conn.refusing) {
                ++reached_.allows_none;
                conn.refusing = true;
                conn.gate_usable = false;
                note(Kind::allows_none, k);
                gate_.allows_none(k);
            }
            lose_call(id);
        }
        std::vector<CallId> done;
        for (const auto& [id, call] : calls_)
            if ((call.state == CallState::carried && !call.queued && call.ends <= now_ &&
                 conns_.at(call.conn).phase == Phase::settled) ||
                (call.state == CallState::serial && call.ends <= now_))
                done.push_back(id);
        for (CallId id : done) end_call(id, true);
        // A server that said GOAWAY closes the connection once its streams
        // ended: only then does the shard learn of it.
        for (ConnId k : conn_ids())
            if (conns_.at(k).goaway_late && conns_.at(k).carried == 0) close(k);
    }

    // curl adding a call with no connection of its own: the first connection
    // in creation order with room as curl sees it (libcurl 7.88 now and then
    // one still in its set-up).
    void curl_takes(CallId id) {
        Call& call = calls_.at(id);
        leaves_state(call);
        if (serial_) {
            // HTTP/1.1: a connection of its own, which the gate never sees.
            call.state = CallState::serial;
            call.ends = stream_end(call);
            return;
        }
        ConnId on = 0;
        for (auto& [k, cp] : in_curls_order()) {
            Conn& conn = *cp;
            if (!conn.usable) continue;
            if (conn.phase == Phase::setting_up) {
                if (!curl8_ && conn.opener != 0 && !conn.foreign && chance(0.2)) {
                    on = k;
                    break;
                }
                continue;
            }
            std::size_t most = conn.phase == Phase::chosen ? kCurlAssumes : conn.seen;
            if (conn.carried < most) {
                on = k;
                break;
            }
        }
        if (on == 0) {
            // curl asks for a socket, and the shard holds the call back.
            ++reached_.no_room;
            note(Kind::no_room, id);
            measured(0);
            becomes_waiting(call);
            gate_.back(id, now_, 0, true);
            return;
        }
        Conn& conn = conns_.at(on);
        if (conn.phase == Phase::setting_up) {
            // Put on a set-up it cannot carry yet: curl ends it, and the
            // shard sends it back; that set-up takes no call from the gate
            // until it is settled.
            ++reached_.attracted;
            conn.attracts = true;
            note(Kind::attracts, on, id);
            gate_.attracts(on);
            becomes_waiting(call);
            gate_.back(id, now_, on);
        } else if (conn.phase == Phase::chosen) {
            // A connection still to show its SETTINGS: the shard refuses the
            // request before it leaves.
            ++reached_.unsettled;
            note(Kind::back_from, id, on);
            measured(on);
            becomes_waiting(call);
            gate_.back(id, now_, on);
        } else if (curl8_ && !calm_ && chance(0.5)) {
            // Taken onto the connection now, its request sent next run.
            ++moved_;
            ++reached_.attached;
            call.state = CallState::attached;
            call.conn = on;
            ++conn.carried;
            conn.peak = std::max(conn.peak, conn.carried);
            ++conn.attached;
            attached_.push_back(id);
            note(Kind::attached, id, on);
        } else {
            ++moved_;
            call.state = CallState::carried;
            call.conn = on;
            call.ends = stream_end(call);
            // (Past what its server allows now: queued.)
            if (conn.carried >= conn.limit) call.queued = now_, call.ends = kNever;
            ++conn.carried;
            conn.peak = std::max(conn.peak, conn.carried);
            note(Kind::placed, id, on);
            gate_.placed(id, on, now_);
        }
    }

    // The gate measures the connections curl looks over before `below`
    // (0: all) as curl finds no room on them.
    void measured(ConnId below) {
        ConnId until = below ? conns_.at(below).place : ~ConnId(0);
        for (auto& [k, conn] : conns_)
            if (conn.place < until) conn.measured_short = conn.attached > 0;
    }

    // curl sends a request again on its own (a stream refused) and asks a
    // socket for it: the gate lets it set one up, or it waits.
    void resend(CallId id) {
        Call& call = calls_.at(id);
        leaves_state(call);
        call.foreign = false;
        note(Kind::claim, id, call.came);
        if (gate_.claim_setup(id, call.came, now_)) {
            ++reached_.claimed;
            note(Kind::claimed, id);
            quiet_since_ = now_;
            open_for(id);
        } else {
            becomes_waiting(call);
            gate_.back(id, now_);
        }
    }

    // --- the random phase: one thing happens --------------------------------
    void act() {
        switch (below(14)) {
            case 0:  // a burst of calls
                if (calls_.size() < 200) add_calls(chance(0.05) ? 20 + below(80) : 1 + below(6));
                break;
            case 1:
            case 2:
            case 3:
            case 4: {  // time passes, to the gate's wake now and then
                Time to = now_ + between(1, 60);
                if (wake_ && *wake_ > now_ && chance(0.3)) to = *wake_;
                now_ = to;
                note(Kind::advance, std::uint64_t(ms_since_start(now_)));
                break;
            }
            case 5:  // a call cancelled
                if (!calls_.empty() && chance(0.3)) end_call(any_of(calls_)->first);
                break;
            case 6:  // set-ups curl had not opened yet
                for (std::size_t i = to_open_.size(); i-- > 0;) {
                    CallId id = to_open_[i];
                    if (chance(0.5)) continue;
                    to_open_.erase(to_open_.begin() + std::ptrdiff_t(i));
                    if (chance(0.1)) {
                        // Sent back before anything was opened for it.
                        Call& call = calls_.at(id);
                        leaves_state(call);
                        note(Kind::back, id);
                        becomes_waiting(call);
                        gate_.back(id, now_);
                    } else {
                        open_for(id);
                    }
                }
                break;
            case 7:  // a server's news on a settled connection
                if (!conns_.empty()) {
                    auto it = any_of(conns_);
                    ConnId k = it->first;
                    Conn& conn = it->second;
                    if (conn.phase != Phase::settled) break;
                    double r = std::uniform_real_distribution<double>(0, 1)(rng_);
                    if (r < 0.3) {
                        // New SETTINGS: a cut to nothing, a cut, a raise.
                        conn.limit = r < 0.05   ? 0
                                     : r < 0.15 ? unsigned(below(conn.limit + 1))
                                                : conn.limit + unsigned(1 + below(4));
                        conn.steady = false;
                        sees_limit(conn);
                        note(Kind::limit, k, conn.limit);
                    } else if (r < 0.4) {
                        make_unusable(k);  // a GOAWAY
                    } else if (r < 0.5) {
                        // A GOAWAY the shard does not learn of until the
                        // connection ends: curl puts no new stream there,
                        // and asks a socket while it carries fewer than it
                        // did.
                        if (!conn.usable) break;
                        ++reached_.late_goaways;
                        conn.usable = false;
                        conn.goaway_late = true;
                        note(Kind::late_goaway, k);
                    } else if (r < 0.6) {
                        close(k);  // lost
                    }
                }
                break;
            case 8:  // connections no more usable are closed once idle
                for (ConnId k : conn_ids())
                    if (!conns_.at(k).usable && conns_.at(k).carried == 0 && chance(0.5)) close(k);
                break;
            case 9:
                // Now and then the origin allows no stream for a while: its
                // servers announce 0 on every connection (and on new ones),
                // and finish the streams they carry.
                if (chance(draining_ ? 0.03 : 0.01)) {
                    draining_ = !draining_;
                    for (auto& [k, conn] : conns_) {
                        if (conn.phase != Phase::settled) continue;
                        conn.limit = draining_ ? 0 : usual_limit_;
                        conn.steady = false;
                        sees_limit(conn);
                        note(Kind::limit, k, conn.limit);
                    }
                    for (auto& [id, call] : calls_) {
                        if (!draining_ || call.state != CallState::carried) continue;
                        call.ends = std::min(call.ends, now_ + between(1, 1500));
                    }
                }
                break;
            case 10:  // curl tries the host's next address: the same set-up
                if (!conns_.empty()) {
                    auto it = any_of(conns_);
                    if (it->second.phase != Phase::setting_up || it->second.opener == 0) break;
                    CallId opener = it->second.opener;
                    ConnId k = it->first;
                    ConnId place = it->second.place;
                    conns_.erase(it);
                    // (The shard may hear of the first socket's end.)
                    if (chance(0.5)) note(Kind::closed, k), gate_.closed(k, now_);
                    open_for(opener, place);
                }
                break;
            case 11:  // a set-up shows progress
                if (!conns_.empty()) {
                    auto it = any_of(conns_);
                    if (it->second.phase != Phase::setting_up || it->second.live) break;
                    it->second.live = true;
                    note(Kind::live, it->first);
                    gate_.live(it->first);
                }
                break;
            case 12:  // a stream refused: curl sends its request again on its own
                if (!calls_.empty() && !serial_) {
                    auto it = any_of(calls_);
                    const Call& call = it->second;
                    if (call.state != CallState::carried || call.queued ||
                        conns_.at(call.conn).phase != Phase::settled || chance(0.5))
                        break;
                    resend(it->first);
                }
                break;
            default:
                break;
        }
    }

    // A server's new SETTINGS as curl reads them: libcurl 8 every one,
    // libcurl 7.88 a raise only (it keeps queueing past a cut).
    void sees_limit(Conn& conn) {
        if (conn.phase != Phase::settled) return;
        conn.seen = curl8_ ? conn.limit : std::max(conn.seen, conn.limit);
    }

    // The origin answers HTTP/1.1: from now on the gate lets every call go,
    // and curl gives each a connection of its own.
    void go_serial() {
        ++reached_.serial;
        serial_ = true;
        note(Kind::serial);
        gate_.serial();
    }

    // --- decisions ----------------------------------------------------------
    // The shard decides after each run of events; what curl does with the
    // decision is the next run. Decisions that give out calls that all come
    // back, again and again with no time passing, are a spin.
    void decide_runs() {
        for (int idle = 0;;) {
            if (idle == 8) return fail("the gate gives out calls that come back, again and again at one time");
            StreamGate::Decision d = gate_.decide(now_);
            note(Kind::decide, d.streams.size(), d.setups.size(), d.charged.size());
            check(d);
            if (!fault_.empty()) return;
            wake_ = d.wake;
            std::size_t moved = moved_;
            apply(d);
            if (d.streams.empty() && d.setups.empty()) break;
            idle = moved_ == moved ? idle + 1 : 0;
        }
        check_books();
    }

    void apply(const StreamGate::Decision& d) {
        for (ConnId k : d.drop) {
            // The shard resets it: curl's next look finds it dead.
            if (!conns_.count(k)) return fail("dropped connection " + std::to_string(k) + ", which curl does not have");
            if (!conns_.at(k).refusing) return fail("dropped connection " + std::to_string(k) + ", which allows streams");
            if (conns_.at(k).carried > 0) return fail("dropped connection " + std::to_string(k) + ", which carries streams");
            ++reached_.dropped;
            note(Kind::drop, k);
            close(k);
        }
        for (CallId id : d.charged) {
            leaves_state(calls_.at(id));
            calls_.erase(id);
            ++reached_.charged;
        }
        for (CallId id : d.streams) {
            if (to_place_.empty() && (calm_ || !chance(0.2))) {
                curl_takes(id);
                continue;
            }
            Call& call = calls_.at(id);
            leaves_state(call);
            call.state = CallState::given;
            to_place_.push_back(id);
            ++moved_;
        }
        for (CallId id : d.setups) {
            Call& call = calls_.at(id);
            leaves_state(call);
            call.state = CallState::opening;
            if (!calm_ && chance(0.15)) to_open_.push_back(id);
            else open_for(id);
            ++moved_;
        }
    }

    // Connections live or being set up: those the gate set up count against
    // the cap; curl's own are there too (the gate sets fewer up for them).
    std::size_t live(bool foreign) const {
        std::size_t n = to_open_.size();
        for (const auto& [k, conn] : conns_)
            n += (foreign || !conn.foreign) && !given_up(conn);
        return n;
    }
    // A set-up that failed (it read its SETTINGS, carried its opener alone,
    // answered nothing; or, still in its set-up, its opener left it) and
    // that curl gave up, its socket still open: once a call of the origin
    // was answered, it is no more one of the origin's connections.
    bool given_up(const Conn& conn) const {
        return curl8_ && answered_ && !conn.served && conn.peak <= 1 && !conn.gate_usable && !conn.refusing && conn.carried == 0 &&
               (conn.phase == Phase::settled ? conn.opener != 0 : conn.opener == 0);
    }

    void check(const StreamGate::Decision& d) {
        if (std::string rule = gate_.broken_rule(now_); !rule.empty()) return fail("broken rule: " + rule);

        // Only waiting calls are given out, each once.
        std::set<CallId> given;
        for (const auto* list : {&d.streams, &d.setups, &d.charged}) {
            for (CallId id : *list) {
                auto it = calls_.find(id);
                if (it == calls_.end() || it->second.state != CallState::waiting)
                    return fail("gave out call " + std::to_string(id) + ", which does not wait");
                if (!given.insert(id).second) return fail("gave out call " + std::to_string(id) + " twice");
            }
        }
        // In the order they came.
        std::uint64_t newest_given = 0, oldest_left = UINT64_MAX;
        for (const auto* list : {&d.streams, &d.setups})
            for (CallId id : *list) newest_given = std::max(newest_given, calls_.at(id).came);
        std::size_t left = 0;
        for (const auto& [id, call] : calls_) {
            if (call.state != CallState::waiting || given.count(id)) continue;
            ++left;
            oldest_left = std::min(oldest_left, call.came);
        }
        if (newest_given > oldest_left)
            return fail("gave out a call that came at " + std::to_string(newest_given) + " before one at " +
                        std::to_string(oldest_left));
        // Something to wake the rest.
        if (left > 0 && (!d.wake || *d.wake <= now_)) return fail("calls left waiting with no time to wake");
        // (HTTP/1.1: every call goes, and curl gives each a connection.)
        if (serial_) return;

        // No more streams than room by the gate's own limit on the settled
        // connections opened before any that chose HTTP/2 and has not read
        // its SETTINGS (curl would put the rest on that one first)...
        // (A connection whose GOAWAY the shard has not learned of has room
        // as far as the gate knows, and curl takes none of it; one found
        // allowing none takes no call, nor lets the connections after it.)
        std::optional<unsigned> limit = gate_.room_limit();
        std::size_t room = 0, usable_room = 0;
        bool before_unsettled = true, before_queueing = true;
        // (None while libcurl 7.88 may put a call on a set-up it put one on
        // before: the gate gives out no stream until that one settled.)
        for (const auto& [k, conn] : conns_)
            if (conn.attracts && conn.phase == Phase::setting_up) before_queueing = false;
        for (const auto& [k, cp] : in_curls_order()) {
            const Conn& conn = *cp;
            // (One the decision drops is gone as curl next looks.)
            if (std::find(d.drop.begin(), d.drop.end(), k) != d.drop.end()) continue;
            // (One found allowing none holds back the room after it until
            // the gate drops it, whether curl still puts calls there or not.)
            if (conn.refusing) before_unsettled = false;
            if (!conn.usable && !conn.goaway_late) continue;
            if (conn.phase == Phase::chosen) before_unsettled = false;
            if (conn.phase != Phase::settled || !limit) continue;
            // (Calls libcurl 8 took on, their requests still to go, are
            // given out as far as the gate knows.)
            std::size_t carried = conn.carried - conn.attached;
            if (before_unsettled && *limit > carried) room += *limit - carried;
            // (What curl would take before it comes to an unsettled
            // connection, on one whose server never changed its limit: the
            // gate cannot know of a raise.)
            std::size_t most = std::min<std::size_t>(*limit, conn.limit);
            // (One measured while libcurl 8 had taken calls onto it, their
            // requests still to go, is full to the gate at the streams it
            // saw there, the others counted among those given out wherever
            // they are, until curl finds no room again.)
            if (before_unsettled && before_queueing && conn.usable && conn.steady && !conn.measured_short &&
                most > carried)
                usable_room += most - carried;
            // (libcurl 7.88 puts the calls after on one whose server cut its
            // limit, where they queue.)
            if (conn.usable && conn.seen > conn.limit) before_queueing = false;
        }
        // (Less the streams given out that curl has not taken up yet.)
        const std::size_t pending = to_place_.size() + attached_.size();
        room = room > pending ? room - pending : 0;
        usable_room = usable_room > pending ? usable_room - pending : 0;
        if (limit && d.streams.size() > room)
            return fail("gave out " + std::to_string(d.streams.size()) + " streams with room for " +
                        std::to_string(room) + " (" + std::to_string(pending) + " given out and not taken up)");
        // ...and room curl would use is used (but while set-ups back off
        // after failing, the room of set-ups that answered nothing yet goes
        // to nobody).
        if (limit && *limit > 0 && left > 0 && usable_room > 0 && d.streams.empty() && gate_.setup_failures() == 0)
            return fail("left " + std::to_string(usable_room) + " free streams unused");

        // The cap, and a yield only past it and only after kStuckMost with
        // nothing given out; and never kStuckMost with nothing given out.
        std::size_t live_after = live(true) + d.setups.size();
        if (live_after > kCap + gate_.yields())
            return fail("more connections (" + std::to_string(live_after) + ") than the cap and " +
                        std::to_string(gate_.yields()) + " yields");
        if (gate_.yields() != yields_seen_) {
            if (gate_.yields() != yields_seen_ + 1) return fail("more than one yield in a decision");
            if (now_ - quiet_since_ < kStuckMost) return fail("a yield before kStuckMost passed");
            if (live(true) < kCap) return fail("a yield below the cap");
            yields_seen_ = gate_.yields();
        }
        bool gives = !d.streams.empty() || !d.setups.empty();
        // (But while a live set-up still covers them below the cap, for
        // kStuckMost from its socket, up to kLiveSetupMost while two or
        // more are set up; nor while set-ups back off, or go one at a time,
        // beside a connection that serves, after set-ups that failed.)
        std::size_t setting_up = 0;
        for (const auto& [k, conn] : conns_) setting_up += conn.phase == Phase::setting_up && conn.opener != 0;
        bool covered = false;
        for (const auto& [k, conn] : conns_) {
            if (conn.phase != Phase::setting_up || conn.opener == 0 || !conn.live) continue;
            auto most = setting_up >= 2 ? milliseconds(StreamGate::kLiveSetupMost) : milliseconds(kStuckMost);
            covered = covered || now_ - conn.since < most;
        }
        covered = covered && live(true) < kCap;
        if (left > 0 && !gives && now_ - quiet_since_ >= kStuckMost && !covered && gate_.setup_failures() == 0)
            return fail("calls waited kStuckMost with nothing given out");
        if (gives) quiet_since_ = now_;
    }

    // The gate's books agree with the shard's: a set-up carries its opener,
    // a connection curl has is known.
    void check_books() {
        if (!fault_.empty()) return;
        if (gate_.waiting() != waiting_)
            return fail("the gate has " + std::to_string(gate_.waiting()) + " calls waiting, the shard " +
                        std::to_string(waiting_));
        if (serial_) return;
        if (gate_.connections() != live(true))
            return fail("the gate counts " + std::to_string(gate_.connections()) + " connections, curl has " +
                        std::to_string(live(true)));
        // (Call by call now and then, and in the calm: that is most of a
        // run's time.)
        if (!calm_ && step_ % 8 != 0) return;
        for (const auto& [id, call] : calls_) {
            if (call.foreign && call.state != CallState::carried) {
                if (gate_.knows(id)) return fail("the gate knows curl's own call " + std::to_string(id) + " early");
                continue;
            }
            bool opens = !call.foreign && (call.state == CallState::opening || call.state == CallState::setting_up);
            if (!gate_.knows(id) || gate_.waits(id) != (call.state == CallState::waiting) ||
                gate_.opens(id) != opens)
                return fail("the gate lost track of call " + std::to_string(id));
        }
        for (const auto& [k, conn] : conns_)
            if (!gate_.has(k) && !given_up(conn)) return fail("the gate lost connection " + std::to_string(k));
    }

    // --- the calm -----------------------------------------------------------
    // No new calls; every server answers, announces its SETTINGS and allows
    // a stream, every stream ends. Every call ends soon.
    void calm() {
        calm_ = true;
        draining_ = false;
        for (auto& [k, conn] : conns_) {
            if (conn.limit == 0) conn.limit = 1, conn.steady = false;
            sees_limit(conn);
            conn.fails = conn.silent = false;
            conn.due = std::min(conn.due, now_ + milliseconds(50));
        }
        for (auto& [id, call] : calls_) {
            call.endless = false;
            call.ends = std::min(call.ends, now_ + milliseconds(1500));
        }
        // (The calm takes seconds; a minute is well past what it needs.)
        const Time until = now_ + std::chrono::minutes(1);
        while (!calls_.empty() && fault_.empty()) {
            if (now_ > until) return fail(std::to_string(calls_.size()) + " calls still there a minute into it");
            std::vector<CallId> opening;
            opening.swap(to_open_);
            for (CallId id : opening) open_for(id);
            servers();
            for (ConnId k : conn_ids())
                if (!conns_.at(k).usable && conns_.at(k).carried == 0) close(k);
            decide_runs();
            Time to = now_ + milliseconds(50);
            if (wake_ && *wake_ > now_) to = std::min(to, *wake_);
            now_ = to;
        }
    }

    StreamGate gate_;
    std::mt19937_64 rng_;
    Reached& reached_;
    Time now_ = kStart;
    unsigned usual_limit_ = 1;
    std::map<CallId, Call> calls_;
    std::map<ConnId, Conn> conns_;  // in creation order, as curl looks them over
    std::vector<CallId> to_open_;
    std::vector<CallId> to_place_;  // given a stream, for curl's next run
    std::vector<CallId> attached_;  // taken onto a connection by libcurl 8, their requests next run
    bool curl8_ = false;
    bool serial_ = false;  // the origin answers HTTP/1.1
    CallId last_call_ = 0;
    ConnId last_conn_ = 0;
    std::uint64_t came_ = 0;
    std::size_t waiting_ = 0;
    Time quiet_since_ = kStart;  // calls began to wait, or something was given out
    std::size_t yields_seen_ = 0;
    std::size_t moved_ = 0;  // calls put on a connection, set-ups begun
    std::optional<Time> wake_;
    bool calm_ = false;
    bool answered_ = false;  // a call of the origin was answered
    bool draining_ = false;  // the origin's servers allow no stream
    int step_ = 0;
    std::string fault_;
    std::array<Event, kTraceKept> trace_{};
    std::size_t events_ = 0;
};

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : otherwise;
}

TEST(StreamGateModel, RandomRunsKeepTheRulesAndEveryCallEnds) {
    const int steps = int(env_number("GATE_STEPS", 15000));
    const std::uint64_t one = env_number("GATE_SEED", 0);
    Reached reached;
    for (std::uint64_t seed = one ? one : 1; seed <= (one ? one : 20); ++seed) {
        Model model(seed, reached);
        model.run(steps);
        ASSERT_EQ(model.fault(), "") << "seed " << seed << ", step " << model.step() << "; last events:\n"
                                     << model.trace();
    }
    if (one) return;
    // The runs went through every mechanism.
    EXPECT_GT(reached.charged, 0u);
    EXPECT_GT(reached.yields, 0u);
    EXPECT_GT(reached.no_room, 0u);
    EXPECT_GT(reached.unsettled, 0u);
    EXPECT_GT(reached.refused, 0u);
    EXPECT_GT(reached.retried, 0u);
    EXPECT_GT(reached.foreign, 0u);
    EXPECT_GT(reached.ended, 0u);
    EXPECT_GT(reached.claimed, 0u);
    EXPECT_GT(reached.attracted, 0u);
    EXPECT_GT(reached.allows_none, 0u);
    EXPECT_GT(reached.dropped, 0u);
    EXPECT_GT(reached.late_goaways, 0u);
    EXPECT_GT(reached.attached, 0u);
    EXPECT_GT(reached.serial, 0u);
}

// ---------------------------------------------------------------------------
// Fixed cases: one origin's gate, its clock, and the few moves they need.

using namespace std::chrono_literals;

enum class Stage { setting_up, chose, settled };

class Origin {
public:
    StreamGate gate;
    Time now = kStart;

    void at(milliseconds since_start) { now = kStart + since_start; }

    // New calls, in the order they came.
    std::vector<CallId> add(std::size_t n) {
        std::vector<CallId> ids;
        for (std::size_t i = 0; i < n; ++i) {
            ids.push_back(++last_call_);
            gate.add(ids.back(), ++came_, now);
        }
        return ids;
    }

    // A call curl ended, added again by the retry loop (a later place).
    void again(CallId call) { gate.add(call, ++came_, now); }

    // A connection curl set up for a call of its own, at `stage`: once it
    // chose, it carries `streams` calls of curl's own, its opener first.
    struct Conn {
        ConnId id;
        std::vector<CallId> carries;
    };
    Conn connection(Stage stage, unsigned streams = 1) {
        Conn c{++last_conn_, {}};
        CallId opener = ++last_call_;
        gate.opened(c.id, opener, now);
        if (stage == Stage::setting_up) return c;
        gate.chose(c.id, now);
        if (streams > 0) place(opener, c);
        if (stage == Stage::chose) return c;
        gate.settled(c.id, now);
        for (unsigned i = 1; i < streams; ++i) place(++last_call_, c);
        return c;
    }
    void place(CallId call, Conn& c) {
        gate.placed(call, c.id, now);
        c.carries.push_back(call);
    }

    // Opens the set-ups a decision gave out, each a connection at `stage`
    // (its opener on it once it chose).
    void open(const std::vector<CallId>& setups, Stage stage) {
        for (CallId call : setups) {
            ConnId k = ++last_conn_;
            gate.opened(k, call, now);
            if (stage == Stage::setting_up) continue;
            gate.chose(k, now);
            gate.placed(call, k, now);
            if (stage == Stage::settled) gate.settled(k, now);
        }
    }

    StreamGate::Decision decide() {
        StreamGate::Decision d = gate.decide(now);
        EXPECT_EQ(gate.broken_rule(now), "") << "at " << ms_since_start(now) << " ms";
        return d;
    }

private:
    CallId last_call_ = 0;
    ConnId last_conn_ = 0;
    std::uint64_t came_ = 0;
};

std::vector<CallId> first(const std::vector<CallId>& calls, std::size_t n) {
    return {calls.begin(), calls.begin() + std::ptrdiff_t(n)};
}

// Calls waiting at the cap with no stream of their origin ending get one more
// connection each kStuckMost, however the connections at the cap stand.
TEST(StreamGate, AtTheCapOneMoreConnectionEachStuckBound) {
    const struct {
        const char* name;
        Stage stage;
    } kCases[] = {
        {"settled and full", Stage::settled},
        {"silent", Stage::chose},
        {"showing no choice", Stage::setting_up},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(1);
        std::vector<CallId> calls = o.add(20);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.setups, first(calls, kCap));
        o.open(d.setups, c.stage);
        std::vector<std::pair<long long, CallId>> yielded;
        while (o.now < kStart + 9s) {
            d = o.decide();
            EXPECT_TRUE(d.streams.empty());
            for (CallId call : d.setups) yielded.push_back({ms_since_start(o.now), call});
            o.open(d.setups, c.stage);
            if (!d.wake) break;  // (none left)
            o.now = *d.wake;
        }
        EXPECT_EQ(yielded, (std::vector<std::pair<long long, CallId>>{
                               {2000, calls[16]}, {4000, calls[17]}, {6000, calls[18]}, {8000, calls[19]}}));
        EXPECT_EQ(o.gate.yields(), 4u);
    }
}

// The connections the waiting calls need are set up together: each carries
// its opener and, once settled, limit - 1 more; those being set up count, and
// the live ones count against the cap. One at a time while the limit is not
// measured.
TEST(StreamGate, SetsUpTheConnectionsTheWaitingNeedTogether) {
    const struct {
        const char* name;
        std::optional<unsigned> limit;
        std::size_t waiting, being_set_up, full, setups;
    } kCases[] = {
        {"limit 1: one each", 1, 10, 0, 0, 10},
        {"limit 1: at most the cap", 1, 40, 0, 0, 16},
        {"limit 1: the live ones count against the cap", 1, 40, 0, 6, 10},
        {"limit 4: 10 calls need 3", 4, 10, 0, 0, 3},
        {"limit 4: one being set up carries 3 of them", 4, 10, 1, 0, 2},
        {"limit 4: three being set up carry 9 of them", 4, 10, 3, 0, 1},
        {"limit 100: one", 100, 10, 0, 0, 1},
        {"not measured: one", std::nullopt, 10, 0, 0, 1},
        {"not measured: none while one is set up", std::nullopt, 10, 1, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        if (c.limit) o.gate.adopt(*c.limit);
        for (std::size_t i = 0; i < c.full; ++i) o.connection(Stage::settled, *c.limit);
        for (std::size_t i = 0; i < c.being_set_up; ++i) o.connection(Stage::setting_up);
        std::vector<CallId> calls = o.add(c.waiting);
        StreamGate::Decision d = o.decide();
        EXPECT_TRUE(d.streams.empty());
        EXPECT_EQ(d.setups, first(calls, c.setups));
    }
}

// A connection that chose HTTP/2 and has not read its SETTINGS holds back
// the connections opened after it (curl would put their calls on it first)
// and is given nothing but its opener; while its SETTINGS may still come
// (kSettingsMost) it counts as carrying the waiting calls, silent past that
// it does not, and they get a set-up.
TEST(StreamGate, UnsettledConnectionHoldsBackOnlyThoseOpenedAfterIt) {
    const struct {
        const char* name;
        bool unsettled_first;
        std::size_t streams;        // at once
        std::size_t setups_at_2s;   // once it is silent
    } kCases[] = {
        {"opened after the settled one", false, 3, 0},
        {"opened before the settled one", true, 0, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(4);
        if (c.unsettled_first) o.connection(Stage::chose);
        Origin::Conn settled = o.connection(Stage::settled, 1);
        if (!c.unsettled_first) o.connection(Stage::chose);
        std::vector<CallId> calls = o.add(3);
        StreamGate::Decision d = o.decide();
        EXPECT_EQ(d.streams, first(calls, c.streams));
        EXPECT_TRUE(d.setups.empty());
        for (CallId call : d.streams) o.place(call, settled);
        for (auto when : {1000ms, 1999ms}) {
            o.at(when);
            d = o.decide();
            EXPECT_TRUE(d.streams.empty()) << when.count() << " ms";
            EXPECT_TRUE(d.setups.empty()) << when.count() << " ms";
        }
        o.at(2000ms);
        d = o.decide();
        EXPECT_TRUE(d.streams.empty());
        EXPECT_EQ(d.setups, std::vector<CallId>(calls.begin() + std::ptrdiff_t(c.streams),
                                                calls.begin() + std::ptrdiff_t(c.streams + c.setups_at_2s)));
        if (c.unsettled_first) continue;
        // The settled one full: the next call gets a set-up, the silent one
        // nothing; a stream ending on the settled one frees one for the call
        // after it.
        std::vector<CallId> later = o.add(2);
        o.at(2500ms);
        d = o.decide();
        EXPECT_TRUE(d.streams.empty());
        EXPECT_EQ(d.setups, first(later, 1));
        o.gate.gone(settled.carries.front(), o.now);
        d = o.decide();
        EXPECT_EQ(d.streams, (std::vector<CallId>{later[1]}));
    }
}

// Where curl looks its connections over in an order of its own (libcurl
// 8.23: by pool slot), one that chose HTTP/2 and waits for its SETTINGS may
// be the first it looks at, whatever was set up first: the room of a
// settled one is held while it waits, and the calls curl put there measure
// nothing (the origin's limit stays; measured, it fell to 1 and every
// waiting call got a set-up). Once it settles the room goes out; once it
// is silent the settled one's room is given out as before.
TEST(StreamGate, WhereCurlsOrderIsUnknownAConnectionAwaitingItsSettingsMayComeFirst) {
    enum class When { chose_before, chose_after, seen_choosing_after };
    for (When when : {When::chose_before, When::chose_after, When::seen_choosing_after}) {
        SCOPED_TRACE(int(when));
        Origin o;
        o.gate.order_unknown(true);
        o.gate.adopt(10);
        o.connection(Stage::settled, 1);
        Origin::Conn later = o.connection(when == When::chose_before ? Stage::chose : Stage::setting_up, 0);
        std::vector<CallId> calls = o.add(9);
        StreamGate::Decision d = o.decide();
        EXPECT_TRUE(d.setups.empty());
        if (when != When::chose_before) {
            // Given out for the settled one's room; the set-up then chose, and
            // curl put them all there (the shard refuses them), maybe before
            // the shard saw it choose.
            ASSERT_EQ(d.streams, calls);
            if (when == When::chose_after) o.gate.chose(later.id, o.now);
            for (CallId call : calls) o.gate.back(call, o.now, later.id);
            d = o.decide();
            if (when == When::seen_choosing_after) o.gate.chose(later.id, o.now);
        }
        EXPECT_EQ(o.gate.limit(), std::optional<unsigned>(10u));
        EXPECT_TRUE(d.streams.empty());
        EXPECT_TRUE(d.setups.empty());
        o.at(500ms);
        o.gate.settled(later.id, o.now);
        d = o.decide();
        EXPECT_EQ(d.streams, calls);
        EXPECT_TRUE(d.setups.empty());
    }
    // One that stays silent holds the room no longer than a silent one is
    // waited for.
    Origin o;
    o.gate.order_unknown(true);
    o.gate.adopt(10);
    o.connection(Stage::settled, 1);
    o.connection(Stage::chose, 0);
    std::vector<CallId> calls = o.add(3);
    EXPECT_TRUE(o.decide().streams.empty());
    o.at(2000ms);
    EXPECT_EQ(o.decide().streams, calls);
}

// A call curl put on a silent connection tells that the connections opened
// before it are full: they are measured, and no call is given out again for
// them until a stream of theirs ends.
TEST(StreamGate, CallPutOnSilentConnectionMeasuresThoseBeforeIt) {
    Origin o;
    o.gate.adopt(4);
    Origin::Conn settled = o.connection(Stage::settled, 1);
    Origin::Conn silent = o.connection(Stage::chose);
    std::vector<CallId> calls = o.add(3);
    o.at(2000ms);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams, calls);
    // The settled one's server allows 2: curl puts one call there, the
    // others on the silent one, where the shard refuses them.
    o.place(calls[0], settled);
    o.gate.back(calls[1], o.now, silent.id);
    o.gate.back(calls[2], o.now, silent.id);
    d = o.decide();
    EXPECT_TRUE(d.streams.empty());
    EXPECT_EQ(d.setups, (std::vector<CallId>{calls[1]}));
    o.at(3000ms);
    o.gate.gone(settled.carries.front(), o.now);
    d = o.decide();
    EXPECT_EQ(d.streams, (std::vector<CallId>{calls[2]}));
}

// curl finding no room measures each connection by what it carries: where
// their servers allow different limits, the fuller one shows no room it does
// not have.
TEST(StreamGate, NoRoomMeasuresEachConnection) {
    Origin o;
    Origin::Conn two = o.connection(Stage::settled, 2);
    o.connection(Stage::settled, 5);
    std::vector<CallId> calls = o.add(3);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams, calls);  // (not measured: as many as curl takes)
    for (CallId call : calls) o.gate.back(call, o.now, 0, true);
    d = o.decide();
    EXPECT_EQ(o.gate.limit(), 5u);
    EXPECT_TRUE(d.streams.empty());
    EXPECT_EQ(d.setups, first(calls, 1));  // (5 streams each)
    o.gate.gone(two.carries.back(), o.now);
    d = o.decide();
    EXPECT_EQ(d.streams, (std::vector<CallId>{calls[1]}));
}

// The connections are measured as curl found them: a stream that ends in
// the same run, after curl found no room, does not make the limit lower.
TEST(StreamGate, MeasuresTheConnectionsAsCurlFoundThem) {
    Origin o;
    Origin::Conn full = o.connection(Stage::settled, 3);
    o.connection(Stage::settled, 3);
    std::vector<CallId> calls = o.add(2);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams, calls);
    for (CallId call : calls) o.gate.back(call, o.now, 0, true);
    o.gate.gone(full.carries.front(), o.now);
    d = o.decide();
    EXPECT_EQ(o.gate.limit(), 3u);
    EXPECT_EQ(d.streams, first(calls, 1));
}

// A connection found full alone as a burst comes (the limit not known yet)
// is its own measure: one whose server said GOAWAY as the burst came looks
// just so (curl asks sockets for the rest as it would at the limit), a kept
// connection that answered calls before or a cold burst's first connection
// that read the GOAWAY before curl put more there. One set-up goes first,
// given the waiting calls by its SETTINGS; found full too, it makes the
// measure the origin's limit.
TEST(StreamGate, AConnectionFoundFullAloneIsTheLimitOnceASecondAgrees) {
    const struct {
        const char* name;
        bool answered;      // the first connection answered a call before
        bool second_full;   // the set-up after it is found full at 1 too
        std::optional<unsigned> limit;
        std::size_t setups;  // then
    } kCases[] = {
        {"cold, then GOAWAY: the next takes them all", false, false, std::nullopt, 0},
        {"cold, and the servers allow 1", false, true, 1, kCap - 2},
        {"answered, then GOAWAY: the next takes them all", true, false, std::nullopt, 0},
        {"answered, and the servers allow 1", true, true, 1, kCap - 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        Origin::Conn a = o.connection(Stage::settled, 1);
        if (c.answered) o.gate.gone(a.carries.front(), o.now, true);
        std::vector<CallId> calls = o.add(20);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.streams, calls) << "unmeasured: curl places them by the SETTINGS";
        std::size_t placed = 0;
        if (c.answered) {
            o.place(calls[0], a);
            placed = 1;
        }
        for (std::size_t i = placed; i < calls.size(); ++i) o.gate.back(calls[i], o.now, 0, true);
        d = o.decide();
        EXPECT_EQ(o.gate.limit(), std::nullopt) << "one connection's word";
        ASSERT_EQ(d.setups.size(), 1u) << "one set-up first";
        o.open(d.setups, Stage::settled);
        const CallId opener = d.setups[0];
        d = o.decide();
        ASSERT_EQ(d.streams.size(), calls.size() - placed - 1) << "the new connection is given every waiting call";
        Origin::Conn b{a.id + 1, {opener}};
        for (CallId call : d.streams) {
            if (c.second_full) o.gate.back(call, o.now, 0, true);
            else o.place(call, b);
        }
        d = o.decide();
        EXPECT_EQ(o.gate.limit(), c.limit);
        EXPECT_EQ(d.setups.size(), c.setups);
    }
}

// A limit of 0 counts as a refusal: the calls curl found no room for while
// every connection it may use carries nothing are charged one attempt, and
// the one connection's measure is the limit at once; a connection carrying
// a stream is its own measure instead (one set-up goes first), and a call
// that was not refused waits on.
TEST(StreamGate, NoRoomOnEmptyConnectionsChargesTheRefused) {
    const struct {
        const char* name;
        unsigned carried;         // by the one settled connection
        bool one_more;            // a call added after curl found no room
        std::size_t charged;      // of the first three
        std::optional<unsigned> limit;
        std::size_t setups;
    } kCases[] = {
        {"every connection empty", 0, false, 3, 0, 0},
        {"a call added since waits on", 0, true, 3, 0, 1},
        {"a connection carrying a stream", 1, false, 0, std::nullopt, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.connection(Stage::settled, c.carried);
        std::vector<CallId> calls = o.add(3);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.streams, calls);
        for (CallId call : calls) o.gate.back(call, o.now, 0, true);
        std::vector<CallId> more = o.add(c.one_more ? 1 : 0);
        d = o.decide();
        EXPECT_EQ(d.charged, first(calls, c.charged));
        EXPECT_EQ(o.gate.limit(), c.limit);
        EXPECT_EQ(d.setups.size(), c.setups);
        for (CallId call : d.charged) EXPECT_FALSE(o.gate.knows(call));
        if (c.limit != 0u) continue;
        // A new connection may allow more: its SETTINGS forget the 0.
        o.connection(Stage::settled, 0);
        EXPECT_EQ(o.gate.limit(), std::nullopt);
    }
}

// Calls go out in the order they came: a burst before the calls after it,
// and a call sent back before its request left keeps its place.
TEST(StreamGate, GivesCallsOutInTheOrderTheyCame) {
    Origin o;
    o.gate.adopt(2);
    Origin::Conn settled = o.connection(Stage::settled, 0);
    std::vector<CallId> burst = o.add(5);
    StreamGate::Decision d = o.decide();
    EXPECT_EQ(d.streams, first(burst, 2));
    EXPECT_EQ(d.setups, (std::vector<CallId>{burst[2], burst[3]}));
    o.place(burst[0], settled);
    o.gate.back(burst[1], o.now);
    o.at(100ms);
    std::vector<CallId> later = o.add(3);
    d = o.decide();
    EXPECT_EQ(d.streams, (std::vector<CallId>{burst[1]}));
    EXPECT_EQ(d.setups, (std::vector<CallId>{burst[4]}));
    o.place(burst[1], settled);
    o.gate.gone(burst[0], o.now);
    d = o.decide();
    EXPECT_EQ(d.streams, first(later, 1));
    EXPECT_TRUE(d.setups.empty());
}

// curl going on to the host's next address is the same set-up: the socket
// before it is let go, whether the gate gave the set-up out or curl began it
// for a call of its own.
TEST(StreamGate, SetUpOnTheNextAddressIsOneConnection) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "curl's own" : "the gate's");
        Origin o;
        CallId opener = 99;
        if (!own) {
            opener = o.add(1)[0];
            ASSERT_EQ(o.decide().setups, std::vector<CallId>{opener});
        }
        o.gate.opened(1, opener, o.now);
        o.gate.opened(2, opener, o.now);
        EXPECT_FALSE(o.gate.has(1));
        EXPECT_EQ(o.gate.connections(), 1u);
        EXPECT_EQ(o.gate.opens(opener), !own);
    }
}

// A connection being set up covers calls waiting for it until it has shown
// no choice for kStuckMost; one that chose covers them until its SETTINGS
// are late (kSettingsMost after it chose). Then they get a set-up of their
// own, though something was given out less than kStuckMost ago.
TEST(StreamGate, SetUpShowingNothingStopsCoveringTheWaiting) {
    const struct {
        const char* name;
        std::optional<milliseconds> chooses_at;
        milliseconds covers_until;
    } kCases[] = {
        {"showing no choice", std::nullopt, 2000ms},
        {"chose, its SETTINGS late", 1000ms, 3000ms},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(4);
        o.connection(Stage::settled, 4);
        ConnId setting_up = o.connection(Stage::setting_up).id;
        if (c.chooses_at) {
            o.at(*c.chooses_at);
            o.gate.chose(setting_up, o.now);
        }
        o.at(1500ms);
        std::vector<CallId> calls = o.add(3);
        StreamGate::Decision d = o.decide();
        EXPECT_TRUE(d.setups.empty());
        ASSERT_EQ(d.wake, kStart + c.covers_until);
        o.at(c.covers_until - 1ms);
        EXPECT_TRUE(o.decide().setups.empty());
        o.at(c.covers_until);
        d = o.decide();
        EXPECT_TRUE(d.streams.empty());
        EXPECT_EQ(d.setups, first(calls, 1));
    }
}

// A set-up whose opener left it (cancelled, or curl's own call ended) goes
// on for nobody: it covers no waiting call, which gets a set-up of its own
// at once.
TEST(StreamGate, SetUpItsOpenerLeftCoversNobody) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "curl's own" : "the gate's");
        Origin o;
        o.gate.adopt(4);
        CallId opener = 99;
        if (!own) {
            opener = o.add(1)[0];
            ASSERT_EQ(o.decide().setups, std::vector<CallId>{opener});
        }
        o.gate.opened(1, opener, o.now);
        o.gate.live(1);
        o.gate.gone(opener, o.now);
        std::vector<CallId> calls = o.add(3);
        EXPECT_EQ(o.decide().setups, first(calls, 1));
    }
}

// The connections a gate finds as it starts: curl put calls on them before
// the origin was gated (libcurl 7.88 as soon as one chose, its SETTINGS
// maybe unread). Before its first set-up, still in its own, they are known:
// the later calls share the one with room once its SETTINGS are read,
// rather than setting up one more, and the calls found there break no rule.
TEST(StreamGate, ConnectionsCarryingCallsBeforeTheGateAreKnown) {
    const struct {
        const char* name;
        bool settled;
    } kCases[] = {
        {"SETTINGS read", true},
        {"SETTINGS still to come", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.connection(Stage::setting_up);
        const ConnId carrying = 100;
        o.gate.carrying(carrying, c.settled, o.now);
        for (CallId call = 1000; call < 1030; ++call) o.gate.placed(call, carrying, o.now);
        o.at(500ms);
        std::vector<CallId> calls = o.add(1);
        StreamGate::Decision d = o.decide();
        EXPECT_TRUE(d.setups.empty());
        if (!c.settled) {
            EXPECT_TRUE(d.streams.empty());
            o.at(1000ms);
            o.gate.settled(carrying, o.now);
            d = o.decide();
            EXPECT_TRUE(d.setups.empty());
        }
        EXPECT_EQ(d.streams, calls);
    }
}

// A settled connection opened after one still to read its SETTINGS takes no
// call yet (curl would put it on the earlier one), but its room is there
// once that one settles: the set-ups the waiting calls need count it, so
// connections that settle out of order start no more. Past the SETTINGS
// wait the earlier one is silent and the room behind it counts no more.
TEST(StreamGate, RoomHeldBackByAnUnsettledConnectionCountsForTheSetUps) {
    Origin o;
    o.gate.adopt(10);
    o.connection(Stage::settled, 10);
    o.connection(Stage::chose);
    o.connection(Stage::settled, 1);
    // Waiting: 9 for the settled one's room, 9 for the unsettled one's.
    std::vector<CallId> calls = o.add(18);
    StreamGate::Decision d = o.decide();
    EXPECT_TRUE(d.streams.empty());
    EXPECT_TRUE(d.setups.empty());
    o.add(1);
    d = o.decide();
    EXPECT_EQ(d.setups, first(calls, 1));
    o.at(2000ms);
    d = o.decide();
    // Silent: its opener alone, and nothing counts behind it; the 18 left
    // need one more besides the set-up given out.
    EXPECT_EQ(d.setups, (std::vector<CallId>{calls[1]}));
}

}  // namespace

// curl sends a call back untaken with nothing learned (neither room found
// missing nor a connection it was put on): the gate gives it out again only
// once something of the connections changed, or after kBounceAgain, never
// at once, so that a worker running curl and the gate in turn goes back to
// its reactor. Every wake it names is later than the decision.
TEST(StreamGate, CallSentBackWithNothingLearnedWaitsForAChange) {
    const struct {
        const char* name;
        bool change;  // a stream of the origin ends before the next look
    } kCases[] = {
        {"nothing changes: after the bound", false},
        {"a stream ends: at once", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(8);
        Origin::Conn k = o.connection(Stage::settled, 2);  // room for 6
        std::vector<CallId> calls = o.add(3);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.streams, calls);
        for (CallId call : calls) o.gate.back(call, o.now);
        // Decisions in a row, as a busy worker would make them: none gives
        // a call out again, and each names a wake past its own time.
        for (int i = 0; i < 3; ++i) {
            d = o.decide();
            EXPECT_TRUE(d.streams.empty());
            EXPECT_TRUE(d.setups.empty()) << "the room they would take is there";
            ASSERT_TRUE(d.wake);
            EXPECT_GT(*d.wake, o.now);
        }
        if (c.change) {
            o.gate.gone(k.carries.back(), o.now);
            d = o.decide();
            EXPECT_EQ(d.streams, calls);
        } else {
            EXPECT_LE(*d.wake - o.now, StreamGate::kBounceAgain);
            o.now = *d.wake;
            d = o.decide();
            EXPECT_EQ(d.streams, calls);
        }
    }
}

// Calls kept waiting behind a live set-up past the stuck bound (no yield
// while a live set-up covers them) are looked at again when that set-up's
// cover runs out, not at once over and over.
TEST(StreamGate, WaitBehindALiveSetUpNamesNoWakeInThePast) {
    Origin o;
    o.gate.adopt(2);
    std::vector<CallId> calls = o.add(4);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.setups, first(calls, 2));  // (each carries one more once settled)
    o.open(d.setups, Stage::setting_up);
    o.gate.live(1);
    o.gate.live(2);
    o.at(kStuckMost + milliseconds(500));
    for (int i = 0; i < 5; ++i) {
        d = o.decide();
        EXPECT_TRUE(d.setups.empty());
        ASSERT_TRUE(d.wake);
        EXPECT_GT(*d.wake, o.now);
        EXPECT_GE(*d.wake - o.now, milliseconds(100)) << "a wake too soon to be anything but a spin";
    }
}

// A set-up whose first socket failed goes on on the host's next address: the
// same connection to curl, which keeps its place before the set-ups opened
// after it, whether the shard heard the first socket close or not, and
// whether the gate gave the set-up out or curl began it for a call of its
// own (known by its opener alone). Still to read its SETTINGS, it holds
// back their room (curl would put their calls on it first); settled, it is
// measured before them.
TEST(StreamGate, SetUpOnTheNextAddressKeepsItsPlace) {
    for (bool own : {false, true}) {
        for (bool shard_hears_the_close : {true, false}) {
            SCOPED_TRACE(std::string(own ? "curl's own" : "the gate's") +
                         (shard_hears_the_close ? ", the first socket's close heard" : ", not heard"));
            Origin o;
            o.gate.adopt(4);
            std::vector<CallId> calls = o.add(8);
            StreamGate::Decision d = o.decide();
            ASSERT_EQ(d.setups, first(calls, 2));
            // A's opener: the gate's oldest call, or one of curl's own (the
            // gate's then waits with the others).
            const CallId a = own ? 99 : calls[0];
            o.gate.opened(1, a, o.now);  // A
            o.gate.opened(2, calls[1], o.now);  // B
            if (own) o.gate.back(calls[0], o.now);
            if (shard_hears_the_close) o.gate.closed(1, o.now);
            o.gate.opened(3, a, o.now);  // A, on the next address
            o.gate.chose(2, o.now);
            o.gate.placed(calls[1], 2, o.now);
            o.gate.settled(2, o.now);
            o.gate.chose(3, o.now);
            o.gate.placed(a, 3, o.now);
            d = o.decide();
            EXPECT_TRUE(d.streams.empty()) << "B's room is behind A, still to read its SETTINGS";
            // Once A read them, the room of both is there.
            o.gate.settled(3, o.now);
            d = o.decide();
            EXPECT_EQ(d.streams.size(), 6u);
        }
    }
}

// curl puts no new stream on a connection whose server said GOAWAY (the
// connection kept open for the streams it carries): asked a socket then,
// the connection carrying fewer streams than it once carried at once is
// not full at them. The origin's limit stays, that connection takes no
// call from the gate, and the waiting calls get the connections the known
// limit needs. Once curl puts a stream there again (its server had only
// lowered its limit), it takes calls again, by the origin's limit.
TEST(StreamGate, ConnectionCurlPassesOverIsNotMeasuredFull) {
    Origin o;
    o.gate.adopt(10);
    Origin::Conn k = o.connection(Stage::settled, 6);  // carried 6 at once
    for (int i = 0; i < 5; ++i) {
        o.gate.gone(k.carries.back(), o.now);
        k.carries.pop_back();
    }
    std::vector<CallId> calls = o.add(25);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams.size(), 9u);
    ASSERT_EQ(d.setups.size(), 2u);
    for (CallId call : d.streams) o.gate.back(call, o.now, 0, true);  // curl asks a socket for each
    EXPECT_EQ(o.gate.limit(), std::optional<unsigned>(10));
    d = o.decide();
    EXPECT_TRUE(d.streams.empty());
    EXPECT_EQ(d.setups.size(), 1u) << "25 calls at 10 streams a connection: 3 set-ups in all";
    // curl puts a stream there again (a call of its own): it counts by the
    // origin's limit.
    const CallId own = 1'000'000;
    o.gate.placed(own, k.id, o.now);
    o.gate.gone(own, o.now);
    d = o.decide();
    EXPECT_EQ(d.streams.size(), 9u);
}

// Every connection of the origin counts against the cap until its socket
// is closed: those curl puts no new stream on (a stream refused, its
// server's end) while they are still open, and those curl opened of its
// own, which carry no call of the gate's.
TEST(StreamGate, EveryOpenConnectionCountsAgainstTheCap) {
    const struct {
        const char* name;
        bool own;  // curl's own set-ups rather than spent connections
    } kCases[] = {
        {"spent, still open", false},
        {"curl's own set-ups", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(10);
        std::vector<Origin::Conn> conns;
        for (std::size_t i = 0; i < kCap - 4; ++i) conns.push_back(o.connection(Stage::settled, 10));
        for (ConnId k = 100; k < 104; ++k) {
            if (c.own) {
                o.gate.opened(k, 0, o.now);
            } else {
                o.gate.settled(k, o.now);
                o.gate.unusable(k);
            }
        }
        std::vector<CallId> calls = o.add(30);
        StreamGate::Decision d = o.decide();
        EXPECT_TRUE(d.streams.empty());
        EXPECT_TRUE(d.setups.empty()) << "16 connections open";
        for (ConnId k = 100; k < 104; ++k) o.gate.closed(k, o.now);
        d = o.decide();
        EXPECT_EQ(d.setups, first(calls, 3)) << "30 calls at 10 streams a connection, 4 closed";
    }
}

// Where curl's order is unknown, calls at the cap whose room is held behind
// a connection that waits for its SETTINGS get no yield: the room is
// theirs once that one settles or is silent, and a yield's set-up, still
// to read its SETTINGS when the next bound passes, would hold it in turn
// (measured: one call every 2 s beside 16 idle connections).
TEST(StreamGate, WhereCurlsOrderIsUnknownNoYieldWhileRoomIsHeld) {
    Origin o;
    o.gate.order_unknown(true);
    o.gate.adopt(1);
    std::vector<Origin::Conn> full;
    for (std::size_t i = 0; i + 1 < kCap; ++i) full.push_back(o.connection(Stage::settled, 1));
    Origin::Conn late = o.connection(Stage::setting_up, 0);
    std::vector<CallId> calls = o.add(5);
    StreamGate::Decision d = o.decide();
    EXPECT_TRUE(d.streams.empty());
    EXPECT_TRUE(d.setups.empty());
    o.at(500ms);
    o.gate.chose(late.id, o.now);
    for (const auto& k : full) o.gate.gone(k.carries.front(), o.now, true);
    EXPECT_TRUE(o.decide().streams.empty());
    o.at(kStuckMost);
    d = o.decide();
    EXPECT_TRUE(d.setups.empty());
    EXPECT_EQ(o.gate.yields(), 0u);
    ASSERT_TRUE(d.wake);
    EXPECT_LE(ms_since_start(*d.wake), 500 + StreamGate::kSettingsMost.count());
    o.at(500ms + StreamGate::kSettingsMost);
    EXPECT_EQ(o.decide().streams, calls);
}

// A connection whose newest request waits unsent as curl finds no room for
// the next call (its server lowered its limit below the one stream it
// carries) is not measured full at it: the origin's limit stays unknown,
// and the waiting calls get one set-up at a time rather than one each.
TEST(StreamGate, ConnectionCarryingAnUnsentRequestIsNotMeasuredFull) {
    Origin o;
    Origin::Conn k = o.connection(Stage::settled, 1);
    o.connection(Stage::settled, 1);  // (full: with k, two would agree)
    std::vector<CallId> calls = o.add(300);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams.size(), 300u) << "unmeasured: curl places them by the server's SETTINGS";
    o.gate.unsent(k.id);
    for (CallId call : d.streams) o.gate.back(call, o.now, 0, true);  // curl asks a socket for each
    EXPECT_EQ(o.gate.limit(), std::nullopt);
    d = o.decide();
    EXPECT_TRUE(d.streams.empty()) << "no room on either";
    EXPECT_EQ(d.setups, first(calls, 1));
    // The same connections measured as curl found them, k's request gone
    // out: full at the one stream each carries.
    Origin p;
    p.connection(Stage::settled, 1);
    p.connection(Stage::settled, 1);
    calls = p.add(300);
    d = p.decide();
    for (CallId call : d.streams) p.gate.back(call, p.now, 0, true);
    EXPECT_EQ(p.gate.limit(), std::optional<unsigned>(1));
    d = p.decide();
    EXPECT_EQ(d.setups.size(), StreamGate::kConnectionsMost - 2);
}

// A connection whose server allows no stream any more (a request curl put
// there never left) takes no call, holds back the room of the connections
// opened after it while it still carries streams (curl takes it to have
// room and would put their calls on it), sets no limit for the origin, and
// is given to the shard to end once it carries none, once.
TEST(StreamGate, ConnectionAllowingNoneIsEndedOnceItCarriesNone) {
    Origin o;
    o.gate.adopt(10);
    Origin::Conn a = o.connection(Stage::settled, 3);
    Origin::Conn b = o.connection(Stage::settled, 1);
    o.gate.allows_none(a.id);
    EXPECT_EQ(o.gate.limit(), std::optional<unsigned>(10));
    std::vector<CallId> calls = o.add(4);
    StreamGate::Decision d = o.decide();
    EXPECT_TRUE(d.streams.empty()) << "b's room is behind a";
    EXPECT_EQ(d.setups, first(calls, 1)) << "4 calls at 10 streams a connection: one set-up, not b's room";
    EXPECT_TRUE(d.drop.empty()) << "a still carries streams";
    for (CallId call : a.carries) o.gate.gone(call, o.now);
    d = o.decide();
    EXPECT_EQ(d.drop, std::vector<ConnId>{a.id});
    EXPECT_EQ(d.streams, std::vector<CallId>(calls.begin() + 1, calls.end())) << "b's room, a ended";
    d = o.decide();
    EXPECT_TRUE(d.drop.empty());
    (void)b;
}

// Set-ups that end having served nothing while another connection of the
// origin serves stop the origin's set-ups for a back-off, doubled at each
// failure after it, then go one at a time until one serves; the waiting
// calls take the serving connection's streams meanwhile. Only a set-up that
// reached its peer, its opener still on it, counts; where no connection
// serves, set-ups go on as before.
TEST(StreamGate, SetUpsFailingBesideAServingConnectionBackOff) {
    const struct {
        const char* name;
        bool serving;
        Stage stage;    // where the set-ups end
        bool reached;   // (their sockets reached the peer)
        bool backs_off;
    } kCases[] = {
        {"GOAWAY or reset after SETTINGS", true, Stage::settled, false, true},
        {"tunnel refused", true, Stage::setting_up, true, true},
        {"next address tried", true, Stage::setting_up, false, false},
        {"no connection serves", false, Stage::settled, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(1);
        Origin::Conn a = o.connection(Stage::settled, 1);
        // It answered its first call, and carries the next.
        o.gate.gone(a.carries.front(), o.now, true);
        a.carries = o.add(1);
        ASSERT_EQ(o.decide().streams, a.carries);
        o.gate.placed(a.carries[0], a.id, o.now);
        std::vector<CallId> calls = o.add(6);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.setups, calls);
        o.open(d.setups, c.stage);
        if (!c.serving) {
            o.gate.gone(a.carries.front(), o.now);
            o.gate.closed(a.id, o.now, true);
        }
        // Each set-up ends; curl ends its call, which the retry loop adds
        // again.
        for (std::size_t i = 0; i < calls.size(); ++i) o.gate.closed(a.id + 1 + i, o.now, c.reached);
        for (CallId call : calls) o.gate.gone(call, o.now);
        for (CallId call : calls) o.again(call);
        d = o.decide();
        EXPECT_EQ(o.gate.setup_failures(), c.backs_off ? 1u : 0u);
        if (!c.backs_off) {
            EXPECT_EQ(d.setups, calls);
            continue;
        }
        EXPECT_TRUE(d.setups.empty());
        ASSERT_TRUE(d.wake);
        EXPECT_EQ(ms_since_start(*d.wake), 500);
        // The serving connection's stream ends: the oldest takes it.
        o.gate.gone(a.carries.front(), o.now, true);
        d = o.decide();
        EXPECT_EQ(d.streams, first(calls, 1));
        EXPECT_TRUE(d.setups.empty());
        o.gate.placed(calls[0], a.id, o.now);
        // Past the back-off: one set-up; it fails too, and the next waits
        // twice as long.
        o.now = *d.wake;
        d = o.decide();
        ASSERT_EQ(d.setups, std::vector<CallId>{calls[1]});
        o.open(d.setups, Stage::settled);
        ConnId probe = a.id + 1 + calls.size();
        o.gate.closed(probe, o.now, true);
        o.gate.gone(calls[1], o.now);
        o.again(calls[1]);
        d = o.decide();
        EXPECT_TRUE(d.setups.empty());
        ASSERT_TRUE(d.wake);
        EXPECT_EQ(ms_since_start(*d.wake), 1500);
        o.now = kStart + 1400ms;
        EXPECT_TRUE(o.decide().setups.empty());
        // The next set-up serves: set-ups go on as before.
        o.now = kStart + 1500ms;
        d = o.decide();
        ASSERT_EQ(d.setups.size(), 1u);
        CallId opener = d.setups[0];
        o.open(d.setups, Stage::settled);
        o.gate.gone(opener, o.now, true);
        EXPECT_EQ(o.gate.setup_failures(), 0u);
        d = o.decide();
        EXPECT_EQ(d.streams.size(), 1u);  // (on the new connection)
        EXPECT_EQ(d.setups.size(), 3u);
    }
}

// Streams refused on a connection that still carries streams, below the
// limit its server announced. One connection's refusal is a moment of its
// own (a GOAWAY leaves its unprocessed streams refused just so; a server
// may refuse one stream once): the next connection is given the waiting
// calls by the servers' SETTINGS. A second connection refused the same way
// confirms it (a server that announces 100 and refuses past 1 as the
// requests come): each waiting call gets a connection of its own (curl
// would put a shared one wherever the SETTINGS leave room) rather than each
// new connection every waiting call to refuse again. That comes
// back once kLoweredFor passed with no refusal, and the origin's limit, what
// other shards learn, never moves with it. Whether curl asked a socket for
// each refused request (claim_setup), put it elsewhere and it came back, or
// asked a socket and found no room (libcurl 7.88: the refusing connection,
// which curl puts no new stream on, is passed over before the gate decides).
TEST(StreamGate, StreamsRefusedBelowTheLimitLowerTheRoomOnlyOnceTwoConnectionsAgree) {
    enum class Back { asks, sent_back, no_room };
    for (Back how : {Back::asks, Back::sent_back, Back::no_room}) {
        SCOPED_TRACE(int(how));
        const bool asks = how == Back::asks;
        Origin o;
        // Each of `waiting` goes on `k`, which keeps `keep` of them (its
        // opener and the oldest) and refuses the rest.
        std::vector<CallId> claimed;
        auto refuse_past = [&](Origin::Conn& k, std::vector<CallId> calls, std::size_t keep) {
            claimed.clear();
            for (std::size_t i = 0; i < calls.size(); ++i) {
                o.place(calls[i], k);
                if (i < keep) continue;
                if (asks && o.gate.claim_setup(calls[i], i + 1, o.now)) {
                    claimed.push_back(calls[i]);
                    continue;
                }
                o.gate.back(calls[i], o.now, 0, how == Back::no_room);
            }
        };
        Origin::Conn k = o.connection(Stage::settled, 1);
        std::vector<CallId> calls = o.add(19);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.streams.size(), 19u) << "unmeasured: curl places them by the server's SETTINGS";
        refuse_past(k, d.streams, 0);
        o.gate.unusable(k.id);
        d = o.decide();
        EXPECT_EQ(o.gate.room_limit(), std::nullopt) << "one connection's refusal lowers nothing";
        std::vector<CallId> opener = claimed;
        opener.insert(opener.end(), d.setups.begin(), d.setups.end());
        ASSERT_EQ(opener.size(), 1u) << "one set-up at a time, unmeasured";
        o.open(opener, Stage::settled);
        d = o.decide();
        ASSERT_EQ(d.streams.size(), 18u) << "the new connection is given every waiting call";
        // The second connection refuses past its opener too: confirmed.
        Origin::Conn second{k.id + 1, {opener[0]}};
        refuse_past(second, d.streams, 0);
        o.gate.unusable(second.id);
        d = o.decide();
        EXPECT_EQ(o.gate.room_limit(), std::optional<unsigned>(0)) << "no call shares a connection";
        EXPECT_EQ(o.gate.limit(), std::nullopt) << "not the origin's limit";
        EXPECT_EQ(d.setups.size() + claimed.size(), 16u - 2u) << "18 calls at one stream a connection, within the cap";
        o.open(claimed, Stage::settled);
        o.open(d.setups, Stage::settled);
        d = o.decide();
        EXPECT_TRUE(d.streams.empty()) << "new connections at 1 stream carry their openers alone";
        // No refusal for kLoweredFor: the room is what the servers announce.
        o.now += StreamGate::kLoweredFor;
        d = o.decide();
        EXPECT_EQ(o.gate.room_limit(), std::nullopt);
        EXPECT_FALSE(d.streams.empty()) << "the settled connections' room by their SETTINGS again";
    }
}

// libcurl 7.88 may put a refused call straight on another connection that
// has room by its SETTINGS, asking no socket: that counts as a refusal of the
// connection it went out on just the same (a server holding to 1 stream
// unannounced had its refusals go uncounted, and each new connection was
// given every waiting call to refuse again).
TEST(StreamGate, ARefusedCallPutStraightOnAnotherConnectionCountsForItsOwn) {
    Origin o;
    Origin::Conn a = o.connection(Stage::settled, 1);
    Origin::Conn b = o.connection(Stage::settled, 1);
    Origin::Conn spare = o.connection(Stage::settled, 1);
    std::vector<CallId> calls = o.add(8);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams.size(), calls.size()) << "unmeasured: curl places them by the servers' SETTINGS";
    for (Origin::Conn* k : {&a, &b}) {
        std::size_t from = k == &a ? 0 : 4;
        for (std::size_t i = from; i < from + 4; ++i) o.gate.placed(calls[i], k->id, o.now);
        for (std::size_t i = from; i < from + 4; ++i) o.gate.placed(calls[i], spare.id, o.now);  // refused
        d = o.decide();
        EXPECT_EQ(o.gate.room_limit(), k == &a ? std::nullopt : std::optional<unsigned>(0))
            << (k == &a ? "one connection's word" : "a second connection agrees");
    }
}

// Two connections have streams refused below the limit, and no call shares
// a connection. Then each answers the streams it kept. One that answered more
// beside its refusals than it had refused was not held to a limit: its
// server ended it after so many requests with a GOAWAY, whose unprocessed
// streams come back refused as well (a server that does so to every
// connection would otherwise cost every call a set-up of its own), and the
// room is the servers' SETTINGS again as it carries nothing. Ones that
// answered no more than they refused (a server holding to fewer streams
// than it announces) keep it lowered. A refused request curl asked a
// socket for, then sent back, counts once. What a connection answered
// counts however the gate hears of it, before its close or after; what it
// never answered (cut with it) does not.
TEST(StreamGate, RefusingConnectionsThatAnsweredMoreThanTheyRefusedLowerNothing) {
    struct Case {
        unsigned placed, refused;  // on each connection, beside its opener
        bool lowered;
    };
    // How each connection's kept streams end: answered while it is open;
    // answered with its end (curl ends a GOAWAY's last streams and closes
    // the connection in one run, the answers told after the close); or
    // cut with it, sent again.
    enum class End { answered, closed_first, cut };
    for (End end : {End::answered, End::closed_first, End::cut}) {
        for (bool asks : {true, false}) {
            for (Case c : {Case{9, 4, false}, Case{6, 5, true}, Case{5, 3, true}}) {
                SCOPED_TRACE(std::string(asks ? "a socket asked for each, " : "each sent back, ") + std::to_string(c.placed) +
                             " placed, " + std::to_string(c.refused) + " refused, end " + std::to_string(int(end)));
                Origin o;
                Origin::Conn a = o.connection(Stage::settled, 1);
                Origin::Conn b = o.connection(Stage::settled, 1);
                std::vector<CallId> calls = o.add(2 * c.placed);
                StreamGate::Decision d = o.decide();
                ASSERT_EQ(d.streams.size(), calls.size()) << "unmeasured: curl places them by the servers' SETTINGS";
                std::vector<CallId> kept;
                for (Origin::Conn* k : {&a, &b}) {
                    kept.push_back(k->carries[0]);
                    for (unsigned i = 0; i < c.placed; ++i) {
                        CallId call = calls[(k == &a ? 0 : c.placed) + i];
                        o.place(call, *k);
                        if (i < c.placed - c.refused) {
                            kept.push_back(call);
                            continue;
                        }
                        if (asks && o.gate.claim_setup(call, call, o.now)) continue;
                        o.gate.back(call, o.now);
                    }
                    o.gate.unusable(k->id);
                    d = o.decide();
                }
                ASSERT_EQ(o.gate.room_limit(), std::optional<unsigned>(0)) << "two connections agree";
                if (end != End::answered) {
                    o.gate.closed(a.id, o.now, true);
                    o.gate.closed(b.id, o.now, true);
                    EXPECT_EQ(o.gate.room_limit(), std::optional<unsigned>(0)) << "their answers still to come";
                }
                for (CallId call : kept) {
                    if (end == End::cut) {
                        o.again(call);
                    } else {
                        o.gate.gone(call, o.now, true);
                    }
                }
                d = o.decide();
                bool lowered = c.lowered || end == End::cut;
                EXPECT_EQ(o.gate.room_limit(), lowered ? std::optional<unsigned>(0) : std::nullopt);
            }
        }
    }
}

// A warm connection that carries one stream says GOAWAY as the burst's
// calls come: curl asks a socket for those given out (it puts no new stream
// there), which finds it and the other connection full, and sends the
// requests it had put there again. It was not full: the measure is void,
// and the calls get one set-up at a time by what the servers announce, not
// one each.
TEST(StreamGate, AConnectionFoundFullThatRefusedMeasuresNothing) {
    Origin o;
    Origin::Conn k = o.connection(Stage::settled, 1);
    o.connection(Stage::settled, 2);
    std::vector<CallId> calls = o.add(10);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams, calls) << "unmeasured: curl places them by the server's SETTINGS";
    o.gate.placed(calls[0], k.id, o.now);  // past the GOAWAY's last stream
    for (std::size_t i = 1; i < calls.size(); ++i) o.gate.back(calls[i], o.now, 0, true);
    EXPECT_EQ(o.gate.limit(), std::optional<unsigned>(2)) << "found full at what it carried";
    o.gate.back(calls[0], o.now);  // curl sends it again
    o.gate.unusable(k.id);
    d = o.decide();
    EXPECT_EQ(o.gate.limit(), std::nullopt);
    EXPECT_EQ(d.setups.size(), 1u);
}

// A connection that answers while carrying more than one refusal showed,
// none of its own refused, clears that refusal: a later one on another
// connection is again one connection's word. What it carried counts as the
// gate decided, every end curl made by then told: curl may put a call on a
// connection in the run that ends another's stream there, and the shard
// tells the placement as curl makes it, the end after the run (a server
// holding to 1 stream so looked to answer carrying 2, and each new
// connection was given every waiting call to refuse again). Nor does one
// whose own stream was refused clear it, the refusal not yet decided on.
TEST(StreamGate, ARefusalAnsweredPastIsForgotten) {
    enum class B { answered_carrying_2, put_on_as_another_ended, refused_then_answered };
    for (B b_is : {B::answered_carrying_2, B::put_on_as_another_ended, B::refused_then_answered}) {
        SCOPED_TRACE(int(b_is));
        Origin o;
        o.gate.adopt(100);
        Origin::Conn a = o.connection(Stage::settled, 1);
        std::vector<CallId> calls = o.add(1);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.streams, calls);
        o.gate.placed(calls[0], a.id, o.now);  // refused carrying 2: curl sends it again
        o.gate.back(calls[0], o.now);
        o.gate.unusable(a.id);
        d = o.decide();
        ASSERT_EQ(o.gate.room_limit(), std::optional<unsigned>(100)) << "one connection's word";
        Origin::Conn b = o.connection(Stage::settled, b_is == B::put_on_as_another_ended ? 1 : 3);
        d = o.decide();
        if (b_is == B::answered_carrying_2) {
            o.gate.gone(b.carries[2], o.now, true);
            d = o.decide();
            o.gate.gone(b.carries[0], o.now, true);  // answered carrying 2
        } else if (b_is == B::put_on_as_another_ended) {
            o.place(1000, b);                        // curl's own, in the run that ended
            o.gate.gone(b.carries[0], o.now, true);  // this one's stream
        } else {
            o.gate.back(b.carries[2], o.now);        // refused: curl sends it again
            o.gate.gone(b.carries[0], o.now, true);
        }
        d = o.decide();
        if (b_is == B::refused_then_answered) {
            EXPECT_EQ(o.gate.room_limit(), std::optional<unsigned>(0)) << "its own refusal confirms the first";
            continue;
        }
        Origin::Conn c = o.connection(Stage::settled, 2);
        std::vector<CallId> more = o.add(3);
        d = o.decide();
        o.gate.placed(more[0], c.id, o.now);  // refused carrying 3 on a third connection
        o.gate.back(more[0], o.now);
        o.gate.unusable(c.id);
        d = o.decide();
        EXPECT_EQ(o.gate.room_limit(), b_is == B::answered_carrying_2 ? std::optional<unsigned>(100) : std::optional<unsigned>(0))
            << "a suspicion again, or its confirmation";
    }
}

// A connection that served, carrying one stream, and `n` calls whose set-ups
// failed beside it (each sets up a settled connection that closes), added
// again: set-ups back off from now.
struct FailedBesideA {
    Origin o;
    Origin::Conn a;
    std::vector<CallId> calls;
    // (`pace`: how long a takes to answer its first call.)
    explicit FailedBesideA(unsigned limit, std::size_t n, milliseconds pace = 0ms) {
        o.gate.adopt(limit);
        a = o.connection(Stage::settled, limit);
        o.now += pace;
        o.gate.gone(a.carries.front(), o.now, true);
        std::vector<CallId> next = o.add(1);
        EXPECT_EQ(o.decide().streams, next);
        o.gate.placed(next[0], a.id, o.now);
        calls = o.add(n);
    }
    // Opens the set-ups given out, settled, and fails the first `failing`.
    void fail(const std::vector<CallId>& setups, std::size_t failing) {
        ConnId first = a.id + 1;
        o.open(setups, Stage::settled);
        for (std::size_t i = 0; i < failing; ++i) {
            o.gate.closed(first + i, o.now, true);
            o.gate.gone(setups[i], o.now);
            o.again(setups[i]);
        }
    }
    // With limit 1: the first wave of set-ups all fail, and past the
    // back-off the one set-up given out reads its SETTINGS; its opener.
    CallId one_past_the_back_off() {
        StreamGate::Decision d = o.decide();
        EXPECT_EQ(d.setups.size(), calls.size());
        fail(d.setups, d.setups.size());
        o.at(500ms);
        d = o.decide();
        EXPECT_EQ(d.setups.size(), 1u);
        if (d.setups.empty()) return 0;
        o.open(d.setups, Stage::settled);
        return d.setups[0];
    }
};

// While set-ups back off, one that read its SETTINGS and stood kSetupStood
// with its opener gives its room (those begun with the one that failed
// included): it is no set-up that fails so, and set-ups go on as before.
TEST(StreamGate, SetUpsThatStoodGiveTheirRoomWhileSetUpsBackOff) {
    FailedBesideA f(10, 30);
    StreamGate::Decision d = f.o.decide();
    ASSERT_EQ(d.setups, first(f.calls, 3));
    f.fail(d.setups, 1);
    d = f.o.decide();
    EXPECT_EQ(f.o.gate.setup_failures(), 1u);
    EXPECT_TRUE(d.streams.empty());
    EXPECT_TRUE(d.setups.empty());
    ASSERT_TRUE(d.wake);
    EXPECT_LE(ms_since_start(*d.wake), StreamGate::kSetupStood.count());
    f.o.now = kStart + StreamGate::kSetupStood;
    d = f.o.decide();
    EXPECT_EQ(d.streams.size(), 18u);  // (9 on each of the two that stood)
    EXPECT_EQ(d.setups.size(), 1u);    // (for the 10 left)
    EXPECT_EQ(f.o.gate.setup_failures(), 0u);
}

// Past the back-off, set-ups go one at a time: one that read its SETTINGS
// is still in progress until it stood (one that fails so ends as its
// opener's request comes). Once it stood, set-ups go on as before.
TEST(StreamGate, OneSetUpAtATimeWhileItsSettingsAreFresh) {
    FailedBesideA f(1, 5);
    ASSERT_NE(f.one_past_the_back_off(), 0u);
    f.o.at(500ms + StreamGate::kSetupStood - 1ms);
    EXPECT_TRUE(f.o.decide().setups.empty());
    f.o.at(500ms + StreamGate::kSetupStood);
    StreamGate::Decision d = f.o.decide();
    EXPECT_EQ(f.o.gate.setup_failures(), 0u);
    EXPECT_EQ(d.setups.size(), 4u);
}

// A set-up its peer reset after its SETTINGS may stay in curl's pool, its
// opener on it, well past kSetupStood: the shard is to look at it, and once
// told its peer ended it, it does not stand. The back-off holds, its room
// goes to nobody, and no set-up goes beside it until curl lets it go.
TEST(StreamGate, ASetUpItsPeerEndedDoesNotStand) {
    FailedBesideA f(1, 5);
    const CallId opener = f.one_past_the_back_off();
    ASSERT_NE(opener, 0u);
    const ConnId reset = f.a.id + 6;
    EXPECT_TRUE(f.o.gate.worth_a_look(reset)) << "a set-up that could stand";
    EXPECT_FALSE(f.o.gate.worth_a_look(f.a.id)) << "the connection that serves";
    f.o.gate.unusable(reset);
    f.o.at(500ms + 4 * StreamGate::kSetupStood);
    StreamGate::Decision d = f.o.decide();
    EXPECT_EQ(f.o.gate.setup_failures(), 1u);
    EXPECT_TRUE(d.streams.empty());
    EXPECT_TRUE(d.setups.empty()) << "still one set-up at a time";
    // (curl lets it go: a set-up that failed, the back-off doubled.)
    f.o.gate.closed(reset, f.o.now, true);
    f.o.gate.gone(opener, f.o.now);
    f.o.again(opener);
    d = f.o.decide();
    EXPECT_EQ(f.o.gate.setup_failures(), 2u);
    EXPECT_TRUE(d.setups.empty());
}

// The connection the calls wait for stops answering: it answered before,
// and has owed an answer for kStuckPaces times the longest it took to give
// one (taken as kPaceLeast at least). Then it serves no more, the back-off
// ends, and the waiting calls get set-ups as where nothing serves, each to
// spend its attempts. A server that answers every call after 3 s is not
// stuck at its own pace, nor one that answered its first call at once and
// the next after 3 s.
TEST(StreamGate, ConnectionThatStopsAnsweringEndsTheBackOff) {
    const struct {
        const char* name;
        milliseconds pace;
        milliseconds stuck;  // after its latest stream went on
    } kCases[] = {
        {"answers at once", 0ms, StreamGate::kStuckPaces * StreamGate::kPaceLeast},
        {"answers after 3 s", 3000ms, StreamGate::kStuckPaces * 3000ms},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FailedBesideA f(1, 8, c.pace);
        const Time placed = f.o.now;
        StreamGate::Decision d = f.o.decide();
        ASSERT_EQ(d.setups.size(), 8u);
        f.fail(d.setups, 8);
        f.o.now = placed + 500ms;
        d = f.o.decide();
        ASSERT_EQ(d.setups.size(), 1u);
        f.o.open(d.setups, Stage::setting_up);
        // (Until then set-ups go one at a time: a new one each time the
        // one before showed no choice for kStuckMost.)
        for (f.o.now = placed + kStuckMost; f.o.now < placed + c.stuck; f.o.now += kStuckMost) {
            d = f.o.decide();
            EXPECT_LE(d.setups.size(), 1u) << ms_since_start(f.o.now) << " ms";
            f.o.open(d.setups, Stage::setting_up);
        }
        f.o.now = placed + c.stuck - 1ms;
        d = f.o.decide();
        EXPECT_TRUE(d.setups.empty());
        ASSERT_TRUE(d.wake);
        EXPECT_LE(*d.wake, placed + c.stuck);
        f.o.now = placed + c.stuck;
        const std::size_t waiting = f.o.gate.waiting();
        d = f.o.decide();
        EXPECT_GE(waiting, 1u);
        EXPECT_EQ(d.setups.size(), waiting) << "the back-off ended";
    }
}

// Set-ups whose openers' requests came back from them unanswered (a reset
// after their SETTINGS), and that curl gave up, their sockets still open
// (libcurl 8 shuts such a connection down for seconds): once a connection
// of the origin has answered a call, each is over as curl gives it up, and
// its place under the cap goes to the waiting calls. Before anything
// answered, or where they served, they keep their places until their
// sockets close.
TEST(StreamGate, FailedSetUpsCurlGaveUpGiveTheirPlaceOnceTheOriginAnswered) {
    const struct {
        const char* name;
        bool answered;  // a call of the origin was answered
        bool served;    // each answered its opener before curl gave it up
        std::size_t setups;
    } kCases[] = {
        {"the origin answered", true, false, kCap - 1},
        {"nothing answered yet", false, false, 0},
        {"they served", true, true, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.failed_setups_kept(true);
        o.gate.adopt(1);
        // (Its one stream unanswered: it serves nothing the others wait for.)
        Origin::Conn a = o.connection(Stage::settled, 1);
        if (c.answered) o.gate.answered();
        std::vector<CallId> calls = o.add(kCap - 1);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.setups, calls);
        o.open(d.setups, Stage::settled);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            ConnId k = a.id + 1 + i;
            if (c.served) {
                o.gate.gone(calls[i], o.now, true);
            } else {
                o.gate.back(calls[i], o.now);
            }
            o.gate.unusable(k);
        }
        if (c.served) o.add(kCap - 1);
        d = o.decide();
        EXPECT_EQ(d.setups.size(), c.setups);
        EXPECT_EQ(o.gate.connections(), kCap);
    }
}

// A set-up still in its set-up, its opener gone back to wait, whose peer
// ended it (the shard finds its TCP connection reset while curl holds it):
// once a call of the origin was answered, it is over, and its place goes
// to the waiting calls.
TEST(StreamGate, SetUpItsPeerEndedInItsSetUpGivesItsPlaceOnceTheOriginAnswered) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "nothing answered yet");
        Origin o;
        o.gate.failed_setups_kept(true);
        o.gate.adopt(1);
        Origin::Conn a = o.connection(Stage::settled, 1);
        if (answered) o.gate.answered();
        std::vector<CallId> calls = o.add(kCap - 1);
        StreamGate::Decision d = o.decide();
        ASSERT_EQ(d.setups, calls);
        o.open(d.setups, Stage::setting_up);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            o.gate.back(calls[i], o.now);
            EXPECT_EQ(o.gate.worth_a_look(a.id + 1 + i), answered);
            o.gate.unusable(a.id + 1 + i);
        }
        d = o.decide();
        EXPECT_EQ(d.setups.size(), answered ? kCap - 1 : 0);
        EXPECT_EQ(d.over.size(), answered ? kCap - 1 : 0);
    }
}

// The rules' check names a fault of the shard's side: a request of a call
// the gate holds waiting that went out (only the gate gives out), and a call
// put on a connection still to read its SETTINGS beside its opener (the
// shard refuses it before it leaves). Each is named after the next decision,
// and once.
TEST(StreamGate, TheRulesCheckNamesWhatTheShardBroke) {
    struct Case {
        const char* name;
        bool waiting_call;  // the call put there waits at the gate
        Stage stage;        // the connection's
        const char* broken;
    };
    const Case cases[] = {
        {"a waiting call's request goes out", true, Stage::settled,
         "a request went out for a call the gate holds waiting"},
        {"a second stream on a connection still to read its SETTINGS", false, Stage::chose,
         "a connection whose SETTINGS have not been read carries more than its opener"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin o;
        o.gate.adopt(10);
        Origin::Conn k = o.connection(c.stage, 1);
        // (A call of curl's own is one the gate does not hold.)
        CallId call = c.waiting_call ? o.add(1).front() : 1000;
        o.place(call, k);
        o.gate.decide(o.now);
        EXPECT_EQ(o.gate.broken_rule(o.now), c.broken);
        EXPECT_EQ(o.gate.broken_rule(o.now), "");
    }
}

// A connection allowing no stream that carries none is not ended while a
// call given out to share a connection has not been put on one: curl, which
// takes it to have room, may still put that call there. It is ended once no
// call given out is left to be put on a connection.
TEST(StreamGate, ConnectionAllowingNoneIsKeptWhileACallGivenOutMayGoThere) {
    Origin o;
    o.gate.adopt(10);
    Origin::Conn a = o.connection(Stage::settled, 2);
    Origin::Conn r = o.connection(Stage::settled, 1);
    o.gate.allows_none(r.id);
    std::vector<CallId> calls = o.add(3);
    StreamGate::Decision d = o.decide();
    ASSERT_EQ(d.streams, calls) << "a's room";
    EXPECT_TRUE(d.drop.empty()) << "r still carries a stream";
    o.gate.gone(r.carries.front(), o.now);
    d = o.decide();
    EXPECT_TRUE(d.drop.empty()) << "r carries none, but the 3 calls given out may still go there";
    o.gate.placed(calls[0], a.id, o.now);
    o.gate.placed(calls[1], a.id, o.now);
    d = o.decide();
    EXPECT_TRUE(d.drop.empty()) << "one call given out is still to be put on a connection";
    o.gate.placed(calls[2], a.id, o.now);
    d = o.decide();
    EXPECT_EQ(d.drop, std::vector<ConnId>{r.id});
}
