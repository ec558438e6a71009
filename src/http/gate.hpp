// The stream gate: one origin's calls on one shard that wait for a stream of
// an HTTP/2 connection, once the origin's connections are known to multiplex
// and to announce a limit of streams (see docs/transport.md, rule 9). Plain
// data: no curl, no sockets, no clock of its own, so that its decision can be
// driven by any sequence of events (tests/native/http_gate_test.cpp).
//
// The shard tells it what happens (a call added, sent back before its request
// left, put on a connection, ended; a connection opened, its protocol chosen,
// its SETTINGS read, no more usable, closed; curl finding no room for a call
// on the connections it has), and after each such run of events asks it
// once what to do: which waiting calls go to curl to share a connection with
// room, which go to set up a connection of their own, which are charged an
// attempt, and when to look again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dezudad_http {
namespace detail {

class StreamGate {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    // A call (the shard's transfer) and a connection (the shard's serial for
    // its socket); 0 names neither. Serials grow as sockets are opened, the
    // order in which curl looks an origin's connections over for room.
    using CallId = std::uint64_t;
    using ConnId = std::uint64_t;

    // Connections of the origin a shard keeps at most, live or being set up,
    // before the yields below: 16 connections of 100 streams carry 1,600
    // calls at once.
    static constexpr std::size_t kConnectionsMost = 16;
    // How long a connection that chose HTTP/2 and has not read its server's
    // SETTINGS (a server sends them first thing) counts as carrying the
    // waiting calls its limit allows (or twice as long as the origin's
    // servers were seen to take: settings_most()): past it, it is silent,
    // and carries nothing but its opener. Either way it holds back the connections
    // opened after it (curl would put their calls on it first).
    static constexpr std::chrono::milliseconds kSettingsMost{2000};
    // How long calls wait at the cap with no stream of their origin ending
    // before one more connection is set up for them (a yield), and how long
    // a set-up may show no choice before the calls it was to carry are given
    // set-ups of their own (it goes on for its opener).
    static constexpr std::chrono::milliseconds kStuckMost{2000};
    // A connection that answered before has stopped answering once it has
    // owed an answer this many times the longest it ever took to give one
    // (its pace), that pace taken as kPaceLeast at least: a slow server is
    // judged by its own pace, and one that answered its first call at once
    // may still answer a burst's calls after seconds.
    static constexpr unsigned kStuckPaces = 4;
    static constexpr std::chrono::milliseconds kPaceLeast{1250};
    // A refused stream below the limit its server announced is a moment,
    // not a new ceiling: the room it lowers comes back once this long
    // passed without another refusal.
    static constexpr std::chrono::milliseconds kLoweredFor{10000};
    // How long a set-up that shows progress (its TCP connection up, its
    // handshake's or tunnel's bytes acknowledged or answered) counts as
    // carrying the waiting calls once another is being set up too: two slow
    // live set-ups are waited for longer than ones that show nothing (a
    // black-holed path), as the cold race waits for them.
    static constexpr std::chrono::milliseconds kLiveSetupMost{10000};
    // A call curl sent back without taking it, and with nothing learned of
    // the connections by it (no room found missing, no connection it was
    // put on), is not given out again to share a connection until
    // something of the origin's connections changed, or this long: curl
    // would only send it back again, and the worker would spin on it.
    static constexpr std::chrono::milliseconds kBounceAgain{50};
    // A set-up that ended having served nothing (a GOAWAY before any
    // stream, a reset after its SETTINGS, a tunnel the proxy refused) while
    // another connection of the origin serves: the origin's set-ups stop
    // this long, doubled at each such failure after it up to the most, and
    // then go one at a time until one serves; meanwhile the waiting calls
    // wait for the streams of the connection that serves rather than spend
    // their attempts on set-ups that fail.
    static constexpr std::chrono::milliseconds kSetupBackOff{500};
    static constexpr std::chrono::milliseconds kSetupBackOffMost{8000};
    // Meanwhile, how long a set-up that read its SETTINGS and still
    // carries its opener must have stood before it gives its room (one that
    // fails so ends as its opener's request comes: curl would put the calls
    // given out there, each to spend an attempt).
    static constexpr std::chrono::milliseconds kSetupStood{200};

    struct Decision {
        // To curl without a connection of their own: each takes a stream on
        // a connection with room.
        std::vector<CallId> streams;
        // To curl on a new connection each (a set-up, opened by the call).
        std::vector<CallId> setups;
        // Ended with one attempt charged, as for a refused stream: curl found
        // no room for them while the origin's connections allow no stream.
        std::vector<CallId> charged;
        // When to decide again, if anything waits on time.
        std::optional<Time> wake;
        // Connections allowing no stream that carry none any more: the
        // shard ends them, so that curl, which still takes them to have
        // room, drops them at its next look.
        std::vector<ConnId> drop;
        // Set-ups that failed and that curl gave up, their sockets still
        // open, taken as closed (see given_up()): the gate knows them no
        // more.
        std::vector<ConnId> over;
    };

    // A call of the origin, to wait in the order it came (`came`, the
    // shard's count of calls: earlier ones are smaller).
    void add(CallId c, std::uint64_t came, Time now);
    // Refused before its request left: it waits again at its place, charged
    // nothing. `from`: the connection curl put it on though it carries
    // nothing but its opener yet (curl found no room on the connections
    // opened before it: they are measured; one the gate took to be still
    // setting up takes no call from the gate until it is settled);
    // `no_room`: curl asked a socket for it, having no room for it on the
    // connections it may still use (every one carries as many streams as its
    // server allows: they are measured, and the limit with them).
    void back(CallId c, Time now, ConnId from = 0, bool no_room = false);
    // Its request went out on connection `k` (a call the gate does not know
    // yet, curl's own, is known from now on).
    void placed(CallId c, ConnId k, Time now);
    // Ended, or gone from the shard (cancelled, finished): forgotten.
    // `answered`: a head came for it (its connection served it).
    void gone(CallId c, Time now, bool answered = false);
    // curl wants a connection of its own for a call whose request already
    // went out (curl's own resend: a stream refused, HTTP/1.1 asked for):
    // true when the call may set one up now (the cap leaves room and no
    // waiting call came before it), and it counts as a set-up from then on;
    // false, and it comes back (back()) to wait with the others. The
    // connection its request went on is measured at the next decision (see
    // learn_refusals).
    bool claim_setup(CallId c, std::uint64_t came, Time now);
    // A connection curl opened for a call (its opener), being set up.
    void opened(ConnId k, CallId opener, Time now);
    // Its set-up shows progress (see kLiveSetupMost).
    void live(ConnId k);
    // A connection curl put calls on before the gate knew the origin: it
    // chose HTTP/2, and its server's SETTINGS were read or not (libcurl 7.88
    // puts calls on a connection as soon as it chose, as many as it takes it
    // to carry; those are not the gate's).
    void carrying(ConnId k, bool settled, Time now);
    // curl put more calls than its opener on it before its server's
    // SETTINGS were read (a cold origin's first flight, past a limit not
    // read yet): streams refused there show the limit those SETTINGS set,
    // not a moment of its own (see learn_refusals).
    void first_flight(ConnId k);
    // It answered calls before the gate knew it, the slowest in `took`
    // (its pace: see answering()).
    void answered_before(ConnId k, Clock::duration took);
    // A connection of the origin read its SETTINGS `took` after its socket
    // opened, before the gate knew it (see settings_most()).
    void settings_took(Clock::duration took) { settings_pace_ = std::max(settings_pace_, took); }
    // Its session chose HTTP/2: it waits for its server's SETTINGS.
    void chose(ConnId k, Time now);
    // Its server's SETTINGS were read (or a head came on it).
    void settled(ConnId k, Time now);
    // Whether the shard should look whether the peer ended connection `k`
    // (and tell unusable() if so): calls wait, a call of the origin was
    // answered, and it is a set-up that answered nothing and carries
    // nothing, which curl still takes to be usable (see given_up()); or,
    // while set-ups back off, a set-up that read its SETTINGS and carries
    // its opener, which may stand (see stood()).
    bool worth_a_look(ConnId k) const;
    // A connection of the origin answered a call (before the gate knew
    // the origin, or while it was gone): see given_up().
    void answered() { answered_ = true; }
    // curl puts no new stream on it (a GOAWAY, a refused stream, its end).
    void unusable(ConnId k);
    // curl put a call on it while it was still being set up (libcurl 7.88
    // takes an origin's connections in the order they were made, one still
    // in its set-up included): it takes no call from the gate until it is
    // settled.
    void attracts(ConnId k);
    // A request curl put on it never left: its server's SETTINGS allow no
    // stream (a second SETTINGS lowered the limit to 0 after its first
    // streams). It takes no call from the gate any more (nor from curl: the
    // shard refuses what curl puts there), and holds back the room of the
    // connections opened after it (curl would put their calls on it: the
    // waiting calls get set-ups) until it carries no stream, when the
    // shard ends it (Decision::drop); the
    // origin's limit is not taken from it (its servers' other connections
    // may allow more).
    void allows_none(ConnId k);
    // The newest request curl put on it has not left (curl found no room
    // for a call while it waits unsent): its server lowered its limit below
    // the streams it carries. Not full at what it carries: it measures
    // nothing and takes no call until curl puts one there again, as one
    // curl passes over.
    void unsent(ConnId k);
    // Its socket closed; `reached`: its set-up had reached its peer (bytes
    // of it acknowledged or answered), so that an end with nothing served
    // is a set-up that failed, not a next address tried.
    void closed(ConnId k, Time now, bool reached = false);
    // A connection of the origin chose another protocol: the origin answers
    // HTTP/1.1, and the gate lets every call go (see the decision).
    void serial();

    Decision decide(Time now);

    // What it knows (for the shard and the tests).
    bool knows(CallId c) const { return calls_.count(c) != 0; }
    bool waits(CallId c) const;
    bool opens(CallId c) const;
    bool has(ConnId k) const { return conns_.count(k) != 0; }
    std::size_t waiting() const;
    std::size_t connections() const;
    std::size_t yields() const { return yields_; }
    // Set-ups that failed beside a connection that serves, in a row.
    unsigned setup_failures() const { return setup_failures_; }
    // The most streams a connection of the origin carries, as curl found
    // its servers' SETTINGS (shared with the pool's other shards).
    std::optional<unsigned> limit() const { return limit_; }
    // What the gate gives a connection to share: the limit, or none while
    // refused streams say the servers allow fewer than they announce (see
    // learn_refusals): curl puts a shared call on any connection whose
    // SETTINGS leave room, where it would be refused again, so each waiting
    // call gets a connection of its own then.
    std::optional<unsigned> room_limit() const { return lowered_ ? std::optional<unsigned>(0) : limit_; }
    bool idle() const { return calls_.empty() && conns_.empty(); }
    // Sets a limit another shard measured (none known yet here).
    void adopt(unsigned limit) {
        if (!limit_ && limit > 0) limit_ = limit;
    }
    // curl looks its connections over in an order of its own, not the one
    // they were set up in (libcurl 8.23: by a slot in its pool, which
    // each connection it adds takes after the last one taken, wrapping
    // round; a socket refused adds and drops one). So a connection whose
    // SETTINGS are still to come may be the first it looks at: the room of
    // a settled one is not given out while such a one may take the calls
    // (it is held for the waiting calls, as behind one that comes first,
    // and no yield is taken meanwhile), and a call curl put there measures
    // nothing of the others.
    void order_unknown(bool on) { order_unknown_ = on; }
    // curl keeps a set-up its peer reset for seconds (see given_up()).
    void failed_setups_kept(bool on) { failed_kept_ = on; }
    // Its rules, as they hold after a decision made at `now`: empty when
    // they all hold, else the first one broken (checked in test builds
    // after every decision, and by the native test after every step).
    std::string broken_rule(Time now) const;

private:
    enum class CallState : std::uint8_t { waiting, stream, setup };
    struct Call {
        CallId id = 0;
        std::uint64_t came = 0;
        // (A call is counted as waiting as it starts to: see to().)
        CallState state = CallState::stream;
        ConnId conn = 0;  // where its request went (0: not yet)
        // The last connection curl sent its request again from (counted
        // once there: Conn::refusals).
        ConnId refused_on = 0;
        // curl found no room for it since the last decision.
        bool bounced = false;
        // Sent back untaken with nothing learned: at the connections'
        // change count then, and until when it waits for a change.
        std::uint64_t stale_at = 0;
        Time stale_until{};
        // The place among the connections of the set-up it opened whose
        // socket closed before it chose (curl tries the host's next address
        // on the same connection, which keeps its place).
        ConnId setup_order = 0;
        // Its place among the calls given out to share a connection and not
        // yet put on one (0: none).
        std::uint64_t given = 0;
        // The refusing connection its request was on as that closed, its
        // answer still to be told (see Settling).
        ConnId ended_on = 0;
    };
    enum class ConnState : std::uint8_t { setting_up, unsettled, settled };
    struct Conn {
        ConnState state = ConnState::setting_up;
        Time since{};     // its set-up began
        Time chose_at{};  // its session chose HTTP/2
        unsigned streams = 0;
        // The most it carried at once; and the most it carried as the gate
        // decided (the ends curl made by then told).
        unsigned peak = 0;
        unsigned carried = 0;
        // curl put no new stream on it though it had carried more at once
        // (a GOAWAY, or a limit its server lowered): it takes no call from
        // the gate and measures nothing until curl puts one there again.
        bool passed_over = false;
        // Its server allows no stream (allows_none), and whether it was
        // given to the shard to end.
        bool refuses = false;
        bool dropped = false;
        // The streams it carried when curl last found no room on it: the
        // most its server allows, as far as is known (servers may announce
        // different limits, and one may lower its own).
        std::optional<unsigned> most;
        CallId opener = 0;
        bool usable = true;
        // curl put a call on it before the gate knew it chose HTTP/2.
        bool attracts = false;
        // Its set-up showed progress.
        bool live = false;
        // It carried calls curl put on it before the gate knew the origin.
        bool carried_before = false;
        // It carried a first flight (see first_flight()).
        bool first_flight = false;
        // Measured full since the last decision (see learn_refusals).
        bool measured_now = false;
        // Its place in the order curl looks the connections over (0: its
        // own serial): a set-up moved to the host's next address keeps the
        // place of its first socket.
        ConnId order = 0;
        // curl sent a request that went on it again on its own since the
        // last decision (a stream its server refused: the call asked a
        // socket, claim_setup, or was put elsewhere and came back, back()).
        bool refused = false;
        // A head came on it for a call of the gate's.
        bool served = false;
        // It answered a call (the gate's, or one before the gate knew it),
        // and the longest it went owing an answer before one came: its pace.
        bool answered = false;
        Clock::duration pace{};
        // Requests curl sent again from it, and the calls it answered since
        // the first (curl puts no new stream on it then: those were carried
        // beside the refused ones); whether its refusals lowered the room, to
        // be judged by them once it carries nothing (see learn_refusals).
        unsigned refusals = 0;
        unsigned kept = 0;
        bool weighs = false;
        // Since when it owes an answer: the later of its last answer and
        // when it last went from carrying nothing to carrying a stream.
        Time owes_since{};
        // When its server's SETTINGS were read.
        Time settled_at{};
        // The gate saw it opened (a set-up).
        bool opened = false;
    };
    static ConnId order_of(ConnId k, const Conn& c) { return c.order ? c.order : k; }
    // The connections in the order curl looks them over.
    std::vector<std::pair<ConnId, const Conn*>> in_order() const;
    // A set-up still counted as carrying the waiting calls.
    bool covers(const Conn& c, Time now) const {
        return c.state == ConnState::setting_up && c.opener != 0 && now - c.since < covered_for(c);
    }
    std::chrono::milliseconds covered_for(const Conn& c) const {
        return c.live && setting_up_ >= 2 ? kLiveSetupMost : kStuckMost;
    }
    // Counts the set-ups with an opener (setting_up_) afresh.
    void count_setups();
    // How long a connection may wait for its SETTINGS before it is silent:
    // kSettingsMost, or twice the longest the origin's servers took to send
    // them (a server that sends them 3 s late is not silent at 2 s: set-ups
    // beside it would only wait as long).
    Clock::duration settings_pace_{};
    Clock::duration settings_most() const { return std::max<Clock::duration>(kSettingsMost, 2 * settings_pace_); }
    // Something of the origin's connections changed (see kBounceAgain).
    void changed() { ++changes_; }
    bool silent(const Conn& c, Time now) const {
        return c.state == ConnState::unsettled && now - c.chose_at >= settings_most();
    }
    void leave_conn(Call& call);
    // Where a call's request went (Call::conn), kept in on_conn_ too.
    void set_conn(Call& call, ConnId k);
    void to(Call& call, CallState state);
    struct Rooms {
        std::size_t free = 0;  // to give out now
        std::size_t held = 0;  // behind connections still to read their SETTINGS
        bool blocked = false;  // a set-up takes calls it cannot carry yet
    };
    Rooms rooms(Time now) const;
    std::size_t setups_wanted(std::size_t left, Time now) const;
    void measure(ConnId below, std::size_t ahead = 0);
    void learn_refusals(Time now);
    void settle_refusing(unsigned kept, unsigned refusals);
    void owed_answer(Call& call, bool answered);
    void resent_from(Call& call);
    // The calls given out to share a connection and not yet put on one, by
    // when they were given out: curl (libcurl 8) may have taken them onto a
    // connection, their requests still to go. A count per place as well (a
    // Fenwick tree over places 1..given_), so that those given out before a
    // call are counted in a logarithm's time, not by a walk over them; the
    // places are packed again from 1 once half of them are settled.
    std::map<std::uint64_t, CallId> outstanding_;
    std::vector<std::uint32_t> given_tree_;
    std::uint64_t given_ = 0;
    void give_out(Call& call);
    void count_given(std::uint64_t place, int sign);
    std::size_t given_before(std::uint64_t place) const;
    void settle_given(Call& call) {
        if (call.given) {
            outstanding_.erase(call.given);
            count_given(call.given, -1);
        }
        call.given = 0;
    }

    std::map<CallId, Call> calls_;
    std::map<ConnId, Conn> conns_;
    bool order_unknown_ = false;
    // The calls by the connection their request went to (Call::conn), so
    // that a connection's close costs the calls it carried, not a look at
    // every call.
    std::set<std::pair<ConnId, CallId>> on_conn_;
    // The most streams a connection of the origin carries (unset: not
    // measured; 0: none, which curl refuses).
    std::optional<unsigned> limit_;
    // What refused streams tell. A connection had a stream refused while
    // it carried `suspect_` streams, fewer than the limit: one
    // connection's word (a GOAWAY leaves its unprocessed streams refused
    // just so; a server may refuse one stream once). Only when another
    // connection has one refused too (`lowered_`: what the latest such one
    // carried) does no call share a connection (room_limit()), and only until kLoweredFor
    // passes with no refusal (`refused_at_`). A connection that answers
    // while carrying more than `suspect_`, none of its own refused, clears it;
    // so does a refusing one that answered more than it refused
    // (settle_refusing).
    std::optional<unsigned> suspect_;
    ConnId suspect_conn_ = 0;
    std::optional<unsigned> lowered_;
    Time refused_at_{};
    // A refusing connection that closed with requests on it: curl ends the
    // last streams of a connection its server said GOAWAY on and closes it
    // in one run, and the gate hears of their answers only after the close.
    // Its refusals are judged once each of those calls was answered or sent
    // again (Call::ended_on).
    struct Settling {
        unsigned kept = 0;
        unsigned refusals = 0;
        std::size_t owed = 0;
    };
    std::map<ConnId, Settling> settling_;
    // Connections were measured since the last decision, and the limit
    // before the first of those measures.
    bool measured_ = false;
    std::optional<std::optional<unsigned>> unmeasured_limit_;
    // The waiting calls in the order they came, and the calls given out
    // and not on a connection yet (to share one, to set one up): kept as
    // the calls change (account()), so that a decision costs what it gives
    // out, not a look at every call.
    std::set<std::pair<std::uint64_t, CallId>> queue_;
    std::size_t pending_streams_ = 0;
    std::size_t pending_setups_ = 0;
    // Calls curl found no room for since the last decision.
    std::vector<CallId> bounced_;
    // A call's share of the above: taken out before it changes, put back
    // after.
    void account(const Call& call, int sign);
    Call& call_for(CallId c) {
        Call& call = calls_[c];
        call.id = c;
        return call;
    }
    bool serial_ = false;
    // Set-ups that failed beside a connection that serves, in a row (see
    // kSetupBackOff), and until when set-ups wait.
    unsigned setup_failures_ = 0;
    Time setups_again_{};
    Time setup_failed_at_{};
    // A connection of the origin serves: it carries streams and is no
    // set-up carrying its opener alone (one that fails does) unless it
    // answered it, or it answered a call of the gate's and curl may still
    // put calls on it. One that answered before, and carries streams and
    // has answered none of them for kStuckPaces times its pace (at least
    // kPaceLeast), has stopped answering, and serves no more; one that never
    // answered is not judged so (a slow server's first answer is not late).
    bool serving(ConnId except, Time now) const;
    bool answering(const Conn& c, Time now) const {
        return c.streams == 0 || !c.answered || now - c.owes_since < stuck_after(c);
    }
    static Clock::duration stuck_after(const Conn& c) {
        return kStuckPaces * std::max<Clock::duration>(kPaceLeast, c.pace);
    }
    // A set-up that failed and that curl gave up: it read its SETTINGS,
    // carried its opener alone and answered nothing, its server allows
    // streams, and curl puts no new stream on it and it carries none (or,
    // still in its set-up, its opener left it and its peer ended it).
    // libcurl 7.88 closes such a connection at once; libcurl 8.22 and 8.23
    // keep one its peer reset in their pool for seconds, its socket open,
    // without giving it up (the shard looks at its TCP state:
    // worth_a_look).
    // Where curl does so (failed_setup_kept), once a connection of the
    // origin has answered a call (the origin works: the failure is that
    // connection's own), it is over as curl gives it up: closed() at the
    // next decision, for the cap and the back-off alike. Before anything
    // answered, it keeps its place until its socket closes: the cap is
    // what bounds a cold burst's set-ups to a server none of whose
    // connections may work.
    bool given_up(const Conn& c) const {
        return failed_kept_ && answered_ && c.opened && !c.served && c.peak <= 1 && !c.usable && !c.refuses && c.streams == 0 &&
               (c.state == ConnState::settled ? c.opener != 0 : c.opener == 0);
    }
    bool answered_ = false;
    bool failed_kept_ = false;
    // Set-ups wait (a back-off), or go one at a time after it.
    bool backing_off(Time now) const { return setup_failures_ > 0 && now < setups_again_ && serving(0, now); }
    bool probing(Time now) const { return setup_failures_ > 0 && serving(0, now); }
    // While set-ups back off, a set-up that answered nothing yet gives its
    // room once it read its SETTINGS and stood kSetupStood with its opener,
    // its peer not having ended it (curl may take a while to notice a reset
    // one: the shard looks at its TCP state, see worth_a_look()).
    bool stood(const Conn& c, Time now) const {
        return c.state == ConnState::settled && c.usable && c.opener != 0 && c.streams > 0 &&
               now - c.settled_at >= kSetupStood;
    }
    // When a stream of the origin last ended or was given out, and since
    // when calls have waited with nothing given out.
    Time moved_{};
    std::size_t yields_ = 0;
    // The places of the set-ups of curl's own calls whose socket closed
    // before they chose, by opener (as Call::setup_order for the gate's).
    std::map<CallId, ConnId> own_setup_order_;
    // Set-ups with an opener, as counted at the last event or decision.
    std::size_t setting_up_ = 0;
    std::uint64_t changes_ = 1;

    // The rules' check (broken_rule; gate_check.cpp, and docs/transport.md,
    // rule 9). In test builds it keeps its own record of what the gate was
    // told and gave out, kept as the events come, and states each rule over
    // that record and the connections' plain facts (their states and
    // streams), never through what the decision reads: a misreading in the
    // decision would bend a check that asked it. A check costs what changed
    // since the last, never a walk of the waiting calls.
    struct Told {
        // The waiting calls, by when they came.
        std::set<std::pair<std::uint64_t, CallId>> line;
        std::map<CallId, std::uint64_t> came;
        // Calls given out to share a connection and not put on one, sent
        // back, gone or set up since.
        std::set<CallId> out;
        // Set-ups given out (and curl's resends granted one) whose sockets
        // curl has not opened yet.
        std::set<CallId> set_ups;
        // Calls sent back untaken with nothing learned: the connections'
        // change count then, and until when they wait for a change.
        std::map<CallId, std::pair<std::uint64_t, Time>> stale;
        // Since the last decision: the calls curl found no room for, the
        // connections a request was sent again from (a stream refused
        // there), and those a call was put on before their SETTINGS were
        // read.
        std::set<CallId> no_room;
        std::set<ConnId> refused, crowded;
        // The place of a set-up whose socket closed in its set-up, by its
        // opener, until it goes back to wait or goes.
        std::map<CallId, ConnId> place;
        // The limit as the last decision left it, and as curl last measured
        // it since (finding no room).
        std::optional<unsigned> limit, measured;
        // The first rule broken since the last check.
        std::string broken;
    };
    // (None outside test builds.)
    std::unique_ptr<Told> told_ = make_told();
    static std::unique_ptr<Told> make_told();
    // As a decision began: its yields, its limit, and the lowest the limit
    // may fall to (limit_floor).
    struct Began {
        std::size_t yields = 0;
        std::optional<unsigned> limit, floor;
    };
    static std::optional<unsigned> limit_floor(std::optional<unsigned> before, std::optional<unsigned> measured,
                                               std::optional<unsigned> refusal);
    Decision decide_now(Time now);
    // The record, at the events.
    void told_broke(const std::string& what) const;
    void told_waits(CallId c, std::uint64_t came);
    void told_leaves(CallId c);
    void told_added(CallId c, std::uint64_t came);
    bool told_back(const Call& call, bool no_room);
    void told_back_after(CallId c, Time now, bool was_out, ConnId from, bool no_room);
    void told_placed(CallId c, ConnId k);
    void told_gone(CallId c);
    void told_claims(CallId c);
    void told_claimed(CallId c, std::uint64_t came);
    std::optional<ConnId> told_opens(ConnId k, CallId opener);
    void told_opened(ConnId k, CallId opener, std::optional<ConnId> place);
    void told_closes(ConnId k, const Conn& c);
    Began check_begins();
    void check_decision(const Decision& d, Time now, const Began& began);
};

}  // namespace detail
}  // namespace dezudad_http
