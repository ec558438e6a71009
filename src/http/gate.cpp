// The stream gate's decision (see gate.hpp and docs/transport.md, rule 9).
#include "http/gate.hpp"

#include <algorithm>
#include <limits>

namespace dezudad_http {
namespace detail {

namespace {

void earliest(std::optional<StreamGate::Time>& wake, StreamGate::Time at) {
    if (!wake || at < *wake) wake = at;
}

}  // namespace

bool StreamGate::waits(CallId c) const {
    auto it = calls_.find(c);
    return it != calls_.end() && it->second.state == CallState::waiting;
}

bool StreamGate::opens(CallId c) const {
    auto it = calls_.find(c);
    return it != calls_.end() && it->second.state == CallState::setup;
}

std::size_t StreamGate::waiting() const { return queue_.size(); }

void StreamGate::account(const Call& call, int sign) {
    auto bump = [sign](std::size_t& n) { n = sign > 0 ? n + 1 : n - 1; };
    if (call.state == CallState::waiting) {
        if (sign > 0) queue_.insert({call.came, call.id});
        else queue_.erase({call.came, call.id});
    } else if (call.conn == 0) {
        bump(call.state == CallState::stream ? pending_streams_ : pending_setups_);
    }
}

std::vector<std::pair<StreamGate::ConnId, const StreamGate::Conn*>> StreamGate::in_order() const {
    std::vector<std::pair<ConnId, const Conn*>> v;
    v.reserve(conns_.size());
    bool sorted = true;
    for (const auto& [k, c] : conns_) {
        if (!v.empty() && order_of(v.back().first, *v.back().second) > order_of(k, c)) sorted = false;
        v.push_back({k, &c});
    }
    if (!sorted) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return order_of(a.first, *a.second) < order_of(b.first, *b.second);
        });
    }
    return v;
}

void StreamGate::count_setups() {
    setting_up_ = 0;
    for (const auto& [k, o] : conns_) setting_up_ += o.state == ConnState::setting_up && o.opener != 0;
}

void StreamGate::to(Call& call, CallState state) {
    settle_given(call);
    if (state != CallState::stream) owed_answer(call, false);
    if (state == CallState::waiting) call.setup_order = 0;
    call.state = state;
}

std::size_t StreamGate::connections() const {
    // Every connection of the origin until its socket is closed: one curl
    // puts no new stream on (a stream refused, its server's end, a limit of
    // 0 the shard ends) is open until curl closes it, and one curl set up
    // of its own counts as the gate's do. A set-up given out whose socket
    // curl has not opened yet counts too.
    return conns_.size() + pending_setups_;
}

void StreamGate::count_given(std::uint64_t place, int sign) {
    for (std::uint64_t i = place; i < given_tree_.size(); i += i & (~i + 1)) given_tree_[i] += std::uint32_t(sign);
}

std::size_t StreamGate::given_before(std::uint64_t place) const {
    std::size_t n = 0;
    for (std::uint64_t i = std::min<std::uint64_t>(place - 1, given_tree_.size() - 1); i > 0; i -= i & (~i + 1)) {
        n += given_tree_[i];
    }
    return n;
}

void StreamGate::give_out(Call& call) {
    if (given_ + 1 >= given_tree_.size()) {
        // Out of places: those still given out are numbered again from 1,
        // in twice as many places where they fill more than half (each
        // packing costs the places it counts, at least half of which were
        // given out since the last: a call given out costs a constant).
        std::size_t places = std::max<std::size_t>(64, given_tree_.size());
        if (outstanding_.size() * 2 + 1 >= places) places *= 2;
        std::map<std::uint64_t, CallId> packed;
        given_ = 0;
        for (const auto& [place, id] : outstanding_) {
            packed.emplace_hint(packed.end(), ++given_, id);
            calls_[id].given = given_;
        }
        outstanding_.swap(packed);
        given_tree_.assign(places, 0);
        for (const auto& [place, id] : outstanding_) count_given(place, +1);
    }
    call.given = ++given_;
    outstanding_.emplace(call.given, call.id);
    count_given(call.given, +1);
}

void StreamGate::leave_conn(Call& call) {
    if (call.conn == 0) return;
    auto k = conns_.find(call.conn);
    if (k != conns_.end() && k->second.streams > 0) --k->second.streams;
    set_conn(call, 0);
}

void StreamGate::set_conn(Call& call, ConnId k) {
    if (call.conn == k) return;
    if (call.conn != 0) on_conn_.erase({call.conn, call.id});
    if (k != 0) on_conn_.insert({k, call.id});
    if (k != 0) owed_answer(call, false);
    call.conn = k;
}

void StreamGate::add(CallId c, std::uint64_t came, Time now) {
    // (A call sent back with nothing learned and added again still waits
    // for a change: nothing changed by its adding.)
    if (told_) told_added(c, came);
    if (waiting() == 0) moved_ = now;
    auto fresh = calls_.find(c) == calls_.end();
    Call& call = call_for(c);
    if (!fresh) account(call, -1);
    leave_conn(call);
    call.came = came;
    to(call, CallState::waiting);
    account(call, +1);
}

void StreamGate::back(CallId c, Time now, ConnId from, bool no_room) {
    auto it = calls_.find(c);
    if (it == calls_.end()) return;  // (add() places a call the gate never saw)
    bool was_out = told_ && told_back(it->second, no_room);
    if (waiting() == 0) moved_ = now;
    Call& call = it->second;
    // (Its request went out on a connection, and curl put it elsewhere: its
    // own resend, of a stream refused there.)
    if (call.state == CallState::stream && call.conn != 0) resent_from(call);
    account(call, -1);
    // A set-up that went back before curl opened anything for it, or one
    // whose connection curl gave up, leaves nothing behind; one whose
    // connection is still being set up goes on without it (see closed()).
    if (call.state == CallState::setup && call.conn != 0) {
        auto k = conns_.find(call.conn);
        if (k != conns_.end() && k->second.opener == c) k->second.opener = 0;
        set_conn(call, 0);
    }
    // (Given out to share a connection, and not put on one.)
    bool given_out = call.state == CallState::stream && call.conn == 0;
    // Those given out before it and not put on a connection yet: curl may
    // have taken them onto one already (libcurl 8 takes a call onto a
    // connection a run or more before its request goes).
    std::size_t ahead = no_room && call.given ? given_before(call.given) : 0;
    leave_conn(call);
    to(call, CallState::waiting);
    account(call, +1);
    if (no_room && !call.bounced) bounced_.push_back(c);
    call.bounced = call.bounced || no_room;
    if (given_out && from == 0 && !no_room) {
        call.stale_at = changes_;
        call.stale_until = now + kBounceAgain;
    }
    // The connections are measured as curl found them now, not at the next
    // decision: streams that end in between (in the same run) would make
    // them look fuller than their servers allow.
    if (no_room) measure(std::numeric_limits<ConnId>::max(), ahead);
    if (from != 0) {
        auto k = conns_.find(from);
        if (k != conns_.end() && k->second.state != ConnState::settled) {
            // (Where curl's order is unknown, one whose SETTINGS are still
            // to come may come first: nothing before it is known full. One
            // the shard has not yet seen choose did: curl put a call there.)
            bool first_maybe = false;
            if (order_unknown_) {
                if (k->second.state == ConnState::setting_up) {
                    k->second.state = ConnState::unsettled;
                    k->second.chose_at = now;
                    changed();
                }
                first_maybe = k->second.state == ConnState::unsettled && !silent(k->second, now);
            }
            if (k->second.state == ConnState::setting_up) k->second.attracts = true;
            if (!first_maybe) measure(from);
        }
    }
    if (told_) told_back_after(c, now, was_out, from, no_room);
}

void StreamGate::placed(CallId c, ConnId k, Time now) {
    if (told_) told_placed(c, k);
    auto& conn = conns_[k];
    if (conn.since == Time{}) {
        // A connection the gate did not see set up (curl's own, or one set up
        // before the gate knew the origin): it carries streams, so it chose.
        conn.since = conn.settled_at = now;
        conn.state = ConnState::settled;
    }
    auto fresh = calls_.find(c) == calls_.end();
    Call& call = call_for(c);
    if (call.conn == k && call.state == CallState::stream) return;
    // (Its request went out on another connection: curl's own resend, of a
    // stream refused there, put straight on this one.)
    if (call.state == CallState::stream && call.conn != 0) resent_from(call);
    if (!fresh) account(call, -1);
    leave_conn(call);
    to(call, CallState::stream);
    call.bounced = false;
    set_conn(call, k);
    account(call, +1);
    if (conn.streams == 0) conn.owes_since = now;
    ++conn.streams;
    conn.peak = std::max(conn.peak, conn.streams);
    conn.passed_over = false;
    // One carrying more than it was measured at allows that many (curl puts
    // no request on a connection it finds full); not one whose server
    // allows none (what curl put there waits unsent).
    if (conn.most && conn.streams > *conn.most && !conn.refuses) {
        conn.most = conn.streams;
        if (limit_ && *limit_ < conn.streams) limit_ = conn.streams;
    }
    changed();
}

void StreamGate::gone(CallId c, Time now, bool answered) {
    if (told_) told_gone(c);
    own_setup_order_.erase(c);
    auto it = calls_.find(c);
    if (it == calls_.end()) {
        // A call of curl's own that opened a set-up: it goes on for nobody.
        for (auto& [k, conn] : conns_) {
            if (conn.opener == c && conn.state == ConnState::setting_up) conn.opener = 0;
        }
        return;
    }
    if (answered) answered_ = true;
    owed_answer(it->second, answered);
    if (answered && it->second.conn != 0) {
        if (auto k = conns_.find(it->second.conn); k != conns_.end()) {
            Conn& conn = k->second;
            conn.served = conn.answered = true;
            conn.pace = std::max<Clock::duration>(conn.pace, now - conn.owes_since);
            conn.owes_since = now;
            // Answering past what one refusal suggested, none of its own
            // refused: that refusal was a moment of its connection's. (What
            // it carried as the gate decided: curl may put a call on it in
            // the run that ends another's stream there, and the end is told
            // after the run, the placement as curl makes it.)
            if (suspect_ && conn.refusals == 0 && conn.carried > *suspect_) suspect_.reset();
            if (conn.refusals > 0) ++conn.kept;
            // A set-up begun since they failed serves: set-ups go on as
            // before.
            if (conn.opened && conn.since > setup_failed_at_) setup_failures_ = 0;
        }
    }
    if (it->second.state == CallState::setup && it->second.conn != 0) {
        auto k = conns_.find(it->second.conn);
        if (k != conns_.end() && k->second.opener == c) k->second.opener = 0;
    }
    if (it->second.state != CallState::waiting) changed();
    account(it->second, -1);
    leave_conn(it->second);
    settle_given(it->second);
    calls_.erase(it);
    (void)now;
}

// Room on the settled connections curl may still use (each by what it was
// last found full at, else by the origin's limit), less the streams given
// out and not yet put on one. curl puts a call on the first connection with
// room in the order they were opened, and takes one that chose HTTP/2 for
// 100 streams until its SETTINGS are read: so there is none to give out
// while such a connection may still read them (or one curl put a call on
// before the gate knew it chose), nor on the connections opened after one
// (`free`). The room held back behind connections that may still read their
// SETTINGS (none of them silent yet) is theirs once those settle (`held`):
// the set-ups count it.
StreamGate::Rooms StreamGate::rooms(Time now) const {
    Rooms r;
    const bool probing = this->probing(now);
    bool behind = false;
    bool behind_silent = false;
    if (order_unknown_) {
        for (const auto& [k, c] : conns_) {
            if (c.state == ConnState::unsettled && c.usable && !c.passed_over && !silent(c, now)) behind = true;
        }
    }
    const std::size_t unbounded = std::numeric_limits<std::size_t>::max() / 2;
    auto add = [&](std::size_t& to, std::size_t n) { to = to >= unbounded || n >= unbounded ? unbounded : to + n; };
    for (const auto& [k, cp] : in_order()) {
        const Conn& c = *cp;
        if (c.refuses && !c.dropped) {
            // (curl takes it to have room, and puts calls there first: the
            // room after it is not theirs while it lasts, and the waiting
            // calls get set-ups of their own, as behind a silent one.)
            behind = behind_silent = true;
            continue;
        }
        if (!c.usable || c.passed_over) continue;
        if (c.state != ConnState::settled) {
            if (c.state == ConnState::setting_up && c.attracts) r.blocked = true;
            if (c.state == ConnState::unsettled) {
                behind = true;
                behind_silent = behind_silent || silent(c, now);
            }
            continue;
        }
        // (While set-ups fail beside a connection that serves, a set-up
        // that has answered nothing yet may be one that fails: its room
        // goes to nobody until it serves, or stood with its opener.)
        if (probing && c.opened && !c.served && !stood(c, now)) continue;
        std::optional<unsigned> most = c.most ? c.most : limit_;
        if (lowered_) most = 0;  // (see room_limit())
        std::size_t free = !most ? unbounded : (*most > c.streams ? *most - c.streams : 0);
        if (!behind) add(r.free, free);
        else if (!behind_silent) add(r.held, free);
    }
    std::size_t pending = pending_streams_;
    std::size_t from_free = std::min(pending, r.free);
    r.free -= from_free;
    r.held -= std::min(pending - from_free, r.held);
    return r;
}

// How many of `left` waiting calls (the oldest first) start set-ups now: the
// connections they need, started together; each carries its opener at once
// and, once its SETTINGS are read, limit - 1 more. Those being set up count,
// but not one that has shown no choice for kStuckMost, nor one its opener
// left (it goes on for its opener alone, or not at all). Within the cap.
std::size_t StreamGate::setups_wanted(std::size_t left, Time now) const {
    std::size_t live = connections();
    std::size_t held = rooms(now).held;
    std::size_t covering = 0;
    for (const auto& [k, c] : conns_) {
        if (covers(c, now)) ++covering;
        if (c.state == ConnState::unsettled && !silent(c, now)) ++covering;
    }
    covering += pending_setups_;
    std::size_t want = 0;
    const std::optional<unsigned> limit = room_limit();
    if (!limit) {
        // Not measured yet: one at a time (once one is full, curl's ask for
        // another socket measures it).
        want = covering == 0 && held == 0 ? 1 : 0;
    } else if (*limit == 0) {
        want = left;
    } else {
        std::size_t carried = covering * (*limit - 1) + held;
        std::size_t need = left > carried ? left - carried : 0;
        want = (need + *limit - 1) / *limit;
    }
    std::size_t cap_left = kConnectionsMost > live ? kConnectionsMost - live : 0;
    if (probing(now)) {
        // After set-ups failed beside a connection that serves: none during
        // the back-off, then one at a time until one serves. (A set-up that
        // read its SETTINGS is still one until it served or stood: one
        // that fails so ends as its opener's request comes.)
        bool unproven = std::any_of(conns_.begin(), conns_.end(), [&](const auto& e) {
            const Conn& c = e.second;
            return c.opened && !c.served && c.opener != 0 && c.state == ConnState::settled && !stood(c, now);
        });
        if (backing_off(now) || covering > 0 || unproven) return 0;
        want = std::min<std::size_t>(want, 1);
    }
    return std::min({want, cap_left, left});
}

// curl sends the call's request again from the connection it went on (a
// stream refused there, or a GOAWAY's unprocessed one): counted once per
// call there, whether curl asked a socket for it, put it elsewhere, or both.
void StreamGate::resent_from(Call& call) {
    auto k = conns_.find(call.conn);
    if (k == conns_.end()) return;
    k->second.refused = true;
    if (call.refused_on != call.conn) ++k->second.refusals;
    call.refused_on = call.conn;
}

bool StreamGate::claim_setup(CallId c, std::uint64_t came, Time now) {
    if (auto it = calls_.find(c); it != calls_.end() && it->second.conn != 0) resent_from(it->second);
    if (told_) told_claims(c);
    count_setups();
    if (!serial_) {
        // As the decision would: the oldest of those waiting, and a set-up
        // the waiting calls need (it is one of them).
        auto oldest = queue_.begin();
        if (oldest != queue_.end() && oldest->second == c) ++oldest;
        bool refuse = oldest != queue_.end() && oldest->first < came;
        std::size_t others = waiting() - (waits(c) ? 1 : 0);
        refuse = refuse || setups_wanted(others + 1, now) == 0;
        if (refuse) return false;
    }
    if (told_) told_claimed(c, came);
    auto fresh = calls_.find(c) == calls_.end();
    Call& call = call_for(c);
    if (fresh) call.came = came;
    else account(call, -1);
    leave_conn(call);
    to(call, CallState::setup);
    account(call, +1);
    moved_ = now;
    changed();
    return true;
}

void StreamGate::opened(ConnId k, CallId opener, Time now) {
    std::optional<ConnId> told_place;
    if (told_ && opener != 0) told_place = told_opens(k, opener);
    auto it = calls_.find(opener);
    if (it != calls_.end()) account(it->second, -1);
    // curl tries the next address of the host: the same set-up, the socket
    // before it gone. (Where the opener is a call of curl's own, the gate
    // knows that socket by its opener alone.)
    ConnId before = it != calls_.end() ? it->second.conn : 0;
    if (it == calls_.end() && opener != 0) {
        for (const auto& [j, c] : conns_) {
            if (j != k && c.opener == opener && c.state == ConnState::setting_up) before = j;
        }
    }
    ConnId order = 0;
    if (before != 0 && before != k) {
        auto old = conns_.find(before);
        if (old != conns_.end() && old->second.state == ConnState::setting_up && old->second.opener == opener) {
            order = order_of(old->first, old->second);
            conns_.erase(old);
        }
        if (it != calls_.end()) set_conn(it->second, 0);
    }
    if (order == 0 && it != calls_.end() && it->second.setup_order != 0 && it->second.setup_order < k) {
        order = it->second.setup_order;
    }
    if (auto o = own_setup_order_.find(opener); o != own_setup_order_.end()) {
        if (order == 0 && it == calls_.end() && o->second < k) order = o->second;
        own_setup_order_.erase(o);
    }
    if (it != calls_.end()) it->second.setup_order = 0;
    changed();
    Conn& conn = conns_[k];
    conn = Conn{};
    conn.since = now;
    conn.order = order;
    conn.opener = opener;
    conn.opened = true;
    if (told_ && opener != 0) told_opened(k, opener, told_place);
    if (it != calls_.end()) {
        if (it->second.state == CallState::stream) leave_conn(it->second);
        to(it->second, CallState::setup);
        set_conn(it->second, k);
        account(it->second, +1);
    }
}

void StreamGate::carrying(ConnId k, bool settled, Time now) {
    Conn& conn = conns_[k];
    if (conn.since != Time{}) return;
    conn.since = conn.chose_at = now;
    conn.state = settled ? ConnState::settled : ConnState::unsettled;
    conn.carried_before = true;
    changed();
}

void StreamGate::answered_before(ConnId k, Clock::duration took) {
    if (auto it = conns_.find(k); it != conns_.end()) {
        it->second.answered = true;
        it->second.pace = std::max(it->second.pace, took);
    }
}

void StreamGate::first_flight(ConnId k) {
    if (auto it = conns_.find(k); it != conns_.end()) it->second.first_flight = true;
}

void StreamGate::live(ConnId k) {
    auto it = conns_.find(k);
    if (it != conns_.end() && it->second.state == ConnState::setting_up) it->second.live = true;
    changed();
}

void StreamGate::chose(ConnId k, Time now) {
    auto it = conns_.find(k);
    if (it == conns_.end() || it->second.state != ConnState::setting_up) return;
    it->second.state = ConnState::unsettled;
    it->second.chose_at = now;
    changed();
}

void StreamGate::settled(ConnId k, Time now) {
    auto it = conns_.find(k);
    if (it == conns_.end()) {
        Conn& conn = conns_[k];
        conn.state = ConnState::settled;
        conn.since = conn.chose_at = conn.settled_at = now;
    } else {
        if (it->second.state == ConnState::setting_up) it->second.chose_at = now;
        if (it->second.state == ConnState::unsettled) settings_took(now - it->second.chose_at);
        if (it->second.state != ConnState::settled) it->second.settled_at = now;
        it->second.state = ConnState::settled;
        it->second.attracts = false;
    }
    changed();
    // A limit of 0 is looked at again: the new connection may allow more.
    if (limit_ && *limit_ == 0) limit_.reset();
}

bool StreamGate::worth_a_look(ConnId k) const {
    auto it = conns_.find(k);
    if (it == conns_.end()) return false;
    const Conn& c = it->second;
    if (!c.opened || c.served || !c.usable || c.refuses) return false;
    if (setup_failures_ > 0 && c.state == ConnState::settled && c.opener != 0) return true;
    return failed_kept_ && answered_ && !queue_.empty() && c.streams == 0;
}

void StreamGate::unusable(ConnId k) {
    auto it = conns_.find(k);
    if (it != conns_.end()) it->second.usable = false;
    changed();
}

void StreamGate::attracts(ConnId k) {
    auto it = conns_.find(k);
    if (it != conns_.end() && it->second.state == ConnState::setting_up) it->second.attracts = true;
    changed();
}

void StreamGate::allows_none(ConnId k) {
    auto it = conns_.find(k);
    if (it != conns_.end()) {
        it->second.usable = false;
        it->second.most.reset();
        it->second.refuses = true;
    }
    changed();
}

void StreamGate::unsent(ConnId k) {
    auto it = conns_.find(k);
    if (it == conns_.end() || it->second.streams == 0 || it->second.passed_over) return;
    it->second.passed_over = true;
    it->second.most.reset();
    changed();
}

bool StreamGate::serving(ConnId except, Time now) const {
    for (const auto& [k, c] : conns_) {
        // (One curl puts no new stream on serves while it carries streams:
        // libcurl 8 may send a refused stream's request again elsewhere.)
        if (k == except || c.state != ConnState::settled || c.refuses || c.passed_over) continue;
        if (!answering(c, now)) continue;
        // (A set-up carrying only its opener serves once it answered it.)
        if (c.streams > 0 && (c.served || !c.opened || c.peak > 1)) return true;
        if (c.usable && c.served) return true;
    }
    return false;
}

void StreamGate::closed(ConnId k, Time now, bool reached) {
    auto it = conns_.find(k);
    if (it == conns_.end()) return;
    if (told_) told_closes(k, it->second);
    {
        // A set-up that ended having served nothing, its opener still on it
        // (one whose opener left it, or that never reached its peer, is no
        // failure of the origin's set-ups), while another connection
        // serves: set-ups back off (see kSetupBackOff).
        const Conn& c = it->second;
        bool failed = c.opened && c.opener != 0 && !c.served && c.peak <= 1 &&
                      (c.state != ConnState::setting_up || reached || c.live);
        // (Those that fail together, within the back-off they started,
        // count once.)
        if (failed && serving(k, now) && (setup_failures_ == 0 || now >= setups_again_)) {
            auto wait = kSetupBackOff * (1u << std::min(setup_failures_, 5u));
            setups_again_ = now + std::min<std::chrono::milliseconds>(wait, kSetupBackOffMost);
            setup_failed_at_ = now;
            ++setup_failures_;
        }
    }
    // (The set-up of a call of curl's own, still in its set-up: the same,
    // by its opener alone.)
    if (it->second.state == ConnState::setting_up && it->second.opener != 0 && !calls_.count(it->second.opener)) {
        own_setup_order_[it->second.opener] = order_of(k, it->second);
    }
    // Its calls end on their own (curl ends them; what was sent counts).
    while (true) {
        auto on = on_conn_.lower_bound({k, 0});
        if (on == on_conn_.end() || on->first != k) break;
        CallId id = on->second;
        Call& call = calls_[id];
        account(call, -1);
        set_conn(call, 0);
        if (it->second.weighs && call.state == CallState::stream) {
            call.ended_on = k;
            ++settling_[k].owed;
        }
        if (call.state == CallState::setup) {
            // (Still in its set-up: curl may try the host's next address.)
            if (it->second.state == ConnState::setting_up && it->second.opener == id) {
                call.setup_order = order_of(k, it->second);
            }
            to(call, CallState::stream);
        }
        account(call, +1);
    }
    if (auto s = settling_.find(k); s != settling_.end()) {
        s->second.kept = it->second.kept;
        s->second.refusals = it->second.refusals;
    } else if (it->second.weighs) {
        settle_refusing(it->second.kept, it->second.refusals);
    }
    conns_.erase(it);
    changed();
}

// A connection whose refusals counted (a suspicion, or the room lowered)
// and that carries nothing any more, or closed (its last answers told, see
// Settling). Its refusals were not a limit if it answered more of the
// streams it carried beside them than it refused: a server ending it with
// a GOAWAY past so many requests leaves the rest refused just so, while one
// holding to fewer streams than it announces refuses more than it keeps
// (curl puts up to the SETTINGS there). Then the room is the SETTINGS'
// again at once, not after kLoweredFor.
void StreamGate::settle_refusing(unsigned kept, unsigned refusals) {
    if (kept <= refusals || !(suspect_ || lowered_)) return;
    if (lowered_) changed();
    suspect_.reset();
    lowered_.reset();
}

// A call whose request was on a refusing connection as that closed:
// answered (kept by it), or sent again or ended unanswered.
void StreamGate::owed_answer(Call& call, bool answered) {
    if (call.ended_on == 0) return;
    auto s = settling_.find(call.ended_on);
    call.ended_on = 0;
    if (s == settling_.end()) return;
    if (answered) ++s->second.kept;
    if (--s->second.owed > 0) return;
    settle_refusing(s->second.kept, s->second.refusals);
    settling_.erase(s);
}

void StreamGate::serial() {
    serial_ = true;
    changed();
}

// curl found no room for a call on the connections opened before `below`
// (it asked a socket for it, or put it on a connection whose SETTINGS are
// still to come): each it may still use carries as many streams as its
// server allows. Each is known to be full at what it carries, and the most
// a measured connection carries is the origin's limit (what a new
// connection is taken to carry).
void StreamGate::measure(ConnId below, std::size_t ahead) {
    bool any = false;
    unsigned most = 0;
    std::size_t carried = 0, measured = 0;
    if (below != std::numeric_limits<ConnId>::max()) {
        auto b = conns_.find(below);
        if (b != conns_.end()) below = order_of(below, b->second);
    }
    for (auto& [k, c] : conns_) {
        if (c.state != ConnState::settled || !c.usable) continue;
        if (order_of(k, c) < below && c.streams > 0 && c.streams + ahead < c.peak) {
            // It carried more at once before: curl puts no new stream on it
            // (its server said GOAWAY, or lowered its limit). Not full at
            // what it carries: it measures nothing, and takes no call.
            // What it was measured at before holds no more.
            c.passed_over = true;
            c.most.reset();
            c.peak = c.streams;
        }
        if (c.passed_over) continue;
        if (order_of(k, c) < below) {
            c.most = c.streams;
            c.measured_now = true;
            carried += c.streams;
            ++measured;
        }
        if (!c.most) continue;
        any = true;
        most = std::max(most, *c.most);
    }
    // The calls curl took onto these connections ahead of the one it found
    // no room for, their requests still to go, count as carried by them.
    if (measured > 0 && ahead > 0) {
        most = std::max<unsigned>(most, unsigned((carried + ahead + measured - 1) / measured));
        any = true;
    }
    if (!unmeasured_limit_) unmeasured_limit_ = limit_;
    // The first connection found full, alone, with room for streams: one
    // whose server said GOAWAY looks just so (curl asks sockets for the
    // rest as it would at its limit), whether it answered calls before or
    // read the GOAWAY before curl put more than a few of a cold burst there
    // (then no request comes back refused to tell it). What it carries is
    // its own measure; the origin's limit waits for a second connection
    // found full, and one set-up goes first. (Found full at none, it is a
    // server that allows none: that is the limit at once.)
    std::size_t with_most = 0;
    for (const auto& [k, c] : conns_) {
        if (c.most) ++with_most;
    }
    if (any && !limit_ && with_most == 1 && most > 0) any = false;
    if (any) limit_ = most;
    measured_ = true;
    changed();
}

// Connections curl sent requests from again on their own (streams their
// servers refused) since the last decision. One that still carries streams,
// the refused ones gone, was refused below the limit: its server allows no
// more than those now, or it said GOAWAY (whose unprocessed streams come
// back refused just the same), or refused one stream once. (One that
// carried a first flight, sent before its SETTINGS were read, was refused at
// the limit they set: that is the origin's limit, learned at once.) One connection's
// refusal is a suspicion; a second connection's refusal confirms it, and no
// call shares a connection then (curl would put it wherever the SETTINGS
// leave room, to be refused again): each waiting call gets a connection of
// its own, not each new connection every waiting call to refuse again, each
// refusal costing its call an attempt. Neither is the origin's limit
// (what the servers announce stays the ceiling, and what other shards
// learn), and both go once no stream was refused for kLoweredFor, or once a
// refusing connection carries nothing, having answered more beside its
// refusals than it refused (settle_refusing: a GOAWAY ended it). (One that
// carries none any more, ended or refusing all, tells nothing; a limit of 0
// stays. One curl passes over tells as any: curl puts no new stream on a
// connection that refused one, and may ask a socket for a refused call,
// which finds it passed over, before the gate decides.)
void StreamGate::learn_refusals(Time now) {
    // (A connection found full as curl asked a socket, and that curl sent
    // requests from again since: it was not full, it said GOAWAY or
    // refused them. Its measure is void, and the limit what it was before
    // those asks.)
    bool voided = false;
    for (auto& [k, c] : conns_) {
        if (c.measured_now && c.refused) {
            c.most.reset();
            voided = true;
        }
        c.measured_now = false;
    }
    if (voided) {
        limit_ = *unmeasured_limit_;
        changed();
    }
    unmeasured_limit_.reset();
    for (auto& [k, c] : conns_) {
        if (c.weighs && c.streams == 0 && !c.refused) {
            c.weighs = false;
            settle_refusing(c.kept, c.refusals);
        }
    }
    for (auto& [k, c] : conns_) {
        if (!c.refused) continue;
        c.refused = false;
        if (c.streams == 0 || c.refuses || (limit_ && *limit_ <= c.streams)) continue;
        if (c.first_flight) {
            // (Sent before its server's SETTINGS were read: refused at the
            // limit they set, which is the origin's.)
            limit_ = c.streams;
            for (auto& [j, o] : conns_) {
                if (o.most && *o.most > *limit_) o.most.reset();
            }
            changed();
            continue;
        }
        refused_at_ = now;
        c.weighs = true;
        if (lowered_ || (suspect_ && suspect_conn_ != k)) {
            // A second connection says so too: the servers allow fewer.
            lowered_ = c.streams;
        } else {
            suspect_ = c.streams;
            suspect_conn_ = k;
        }
        changed();
    }
    // The room comes back to what the servers announce once no stream was
    // refused for a while.
    if ((suspect_ || lowered_) && now - refused_at_ >= kLoweredFor) {
        if (lowered_) changed();
        suspect_.reset();
        lowered_.reset();
    }
}

StreamGate::Decision StreamGate::decide(Time now) {
    if (!told_) return decide_now(now);
    // (The rules' check, in test builds: gate_check.cpp.)
    Began began = check_begins();
    Decision d = decide_now(now);
    check_decision(d, now, began);
    return d;
}

StreamGate::Decision StreamGate::decide_now(Time now) {
    Decision d;
    // (Set-ups that failed, which curl gave up, are over: given_up().)
    std::vector<ConnId> over;
    for (auto& [k, c] : conns_) {
        c.carried = std::max(c.carried, c.streams);
        if (given_up(c)) over.push_back(k);
        // (Once no call given out to share a connection may still be on it
        // with its request to go.)
        if (c.refuses && !c.dropped && c.streams == 0 && pending_streams_ == 0) {
            c.dropped = true;
            d.drop.push_back(k);
        }
    }
    for (ConnId k : over) closed(k, now, true);
    d.over = std::move(over);
    learn_refusals(now);
    // A set-up, not the connection that serves, that stood since set-ups
    // failed beside it (read its SETTINGS and kept its opener kSetupStood,
    // after the failure): the origin's set-ups work again, and go on as
    // before.
    if (setup_failures_ > 0) {
        for (const auto& [k, c] : conns_) {
            if (c.opened && !c.served && stood(c, now) && c.settled_at + kSetupStood > setup_failed_at_) {
                setup_failures_ = 0;
                break;
            }
        }
    }
    if (queue_.empty() && !measured_) return d;
    count_setups();
    // Gives out the oldest waiting call, to share a connection or to set
    // one up.
    auto give = [&](CallState state) {
        auto [came, id] = *queue_.begin();
        Call& call = calls_[id];
        account(call, -1);
        to(call, state);
        account(call, +1);
        if (state == CallState::stream) {
            d.streams.push_back(id);
            give_out(call);
        } else {
            d.setups.push_back(id);
        }
    };
    if (serial_) {
        // HTTP/1.1: curl gives each call a connection of its own.
        while (!queue_.empty()) give(CallState::stream);
        return d;
    }
    if (measured_) {
        measured_ = false;
        if (limit_ && *limit_ == 0) {
            // The connections allow no stream: each call curl found no room
            // for is charged as for a refused stream (its budget bounds how
            // long it tries).
            std::vector<std::pair<std::uint64_t, CallId>> charged;
            for (CallId id : bounced_) {
                auto it = calls_.find(id);
                if (it == calls_.end() || !it->second.bounced || it->second.state != CallState::waiting) continue;
                charged.push_back({it->second.came, id});
            }
            std::sort(charged.begin(), charged.end());
            for (auto [came, id] : charged) {
                auto it = calls_.find(id);
                account(it->second, -1);
                settle_given(it->second);
                calls_.erase(it);
                d.charged.push_back(id);
            }
        }
    }
    for (CallId id : bounced_) {
        auto it = calls_.find(id);
        if (it != calls_.end()) it->second.bounced = false;
    }
    bounced_.clear();

    // The oldest waiting take the room there is to give out (see rooms()).
    Rooms r = rooms(now);
    std::size_t room = r.blocked ? 0 : r.free;

    std::optional<Time> stale_until;
    while (!queue_.empty() && room > 0) {
        const Call& head = calls_[queue_.begin()->second];
        if (head.stale_at == changes_ && now < head.stale_until) {
            // curl sent it back with nothing changed since: not yet.
            stale_until = head.stale_until;
            break;
        }
        give(CallState::stream);
        --room;
    }
    std::size_t left = queue_.size();
    // (Those kept from room that is there need no connection of their own.)
    if (stale_until) left -= std::min(left, room);
    if (left > 0) {
        // Set-ups: the connections the waiting calls need, started together;
        // each carries its opener at once and, once its SETTINGS are read,
        // limit - 1 more. Those being set up count, but not one that has
        // shown no choice for kStuckMost (it goes on for its opener alone).
        std::size_t live = connections();
        std::size_t start = setups_wanted(left, now);
        bool live_setup = std::any_of(conns_.begin(), conns_.end(),
                                      [&](const auto& e) { return e.second.live && covers(e.second, now); });
        // (Not while room is held for the calls behind a connection that
        // waits for its SETTINGS where curl's order is unknown: the room
        // is theirs once it settles or is silent, and a yield's set-up
        // would hold it in turn, one after another.)
        if (start == 0 && now - moved_ >= kStuckMost && (!live_setup || live >= kConnectionsMost) &&
            !probing(now) && !(order_unknown_ && r.held > 0)) {
            // Nothing given out for the bound: one more connection, past the
            // cap if need be.
            start = 1;
            if (live >= kConnectionsMost) ++yields_;
        }
        for (std::size_t i = 0; i < start && !queue_.empty(); ++i) give(CallState::setup);
    }
    if (!d.streams.empty() || !d.setups.empty()) moved_ = now;
    if (!queue_.empty()) {
        // Whatever else may wake them (a stream ending, a connection
        // settling), they look again within the bound.
        // (Never a time already past: a decision then would do nothing new
        // before some time has passed, and the worker would spin on it.)
        auto later = [&](Time at) {
            if (at > now) earliest(d.wake, at);
        };
        later(moved_ + kStuckMost);
        if (stale_until) later(*stale_until);
        if (backing_off(now)) later(setups_again_);
        if (lowered_) later(refused_at_ + kLoweredFor);
        const bool probing = this->probing(now);
        for (const auto& [k, c] : conns_) {
            if (c.state == ConnState::unsettled && !silent(c, now)) later(c.chose_at + settings_most());
            if (covers(c, now)) later(c.since + covered_for(c));
            if (!probing) continue;
            // (When a set-up has stood, or the connection the calls wait
            // for has answered nothing for the bound.)
            if (c.state == ConnState::settled && c.opened && !c.served) later(c.settled_at + kSetupStood);
            if (c.streams > 0 && c.answered) later(c.owes_since + stuck_after(c));
        }
        if (!d.wake) d.wake = now + kBounceAgain;
    }
    return d;
}

}  // namespace detail
}  // namespace dezudad_http
