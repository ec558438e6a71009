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

// The rules' check and its record (StreamGate::Told) run in test builds.
#ifdef SDK_GATE_CHECKS
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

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
    call.conn = k;
}

void StreamGate::add(CallId c, std::uint64_t came, Time now) {
    // (A call sent back with nothing learned and added again still waits
    // for a change: nothing changed by its adding.)
    if (kChecked) {
        told_.out.erase(c);
        told_.place.erase(c);
    }
    if (waiting() == 0) moved_ = now;
    auto fresh = calls_.find(c) == calls_.end();
    Call& call = call_for(c);
    if (!fresh) account(call, -1);
    set_ups_.erase(c);
    leave_conn(call);
    call.came = came;
    to(call, CallState::waiting);
    account(call, +1);
}

void StreamGate::back(CallId c, Time now, ConnId from, bool no_room) {
    auto it = calls_.find(c);
    if (it == calls_.end()) return;  // (add() places a call the gate never saw)
    // (The check's own count of the calls given out before it and not
    // placed: curl may have taken them onto the connections it measured.)
    bool was_out = false;
    std::size_t told_ahead = 0;
    if (kChecked) {
        auto o = told_.out.find(c);
        was_out = it->second.state == CallState::stream && it->second.conn == 0;
        if (o != told_.out.end() && no_room) {
            for (const auto& [id, seq] : told_.out) told_ahead += seq < o->second;
        }
        if (o != told_.out.end()) told_.out.erase(o);
        told_.place.erase(c);
        if (no_room) told_.no_room.insert(c);
    }
    if (waiting() == 0) moved_ = now;
    Call& call = it->second;
    // (Its request went out on a connection, and curl put it elsewhere: its
    // own resend, of a stream refused there.)
    if (call.state == CallState::stream && call.conn != 0) {
        if (auto k = conns_.find(call.conn); k != conns_.end()) k->second.refused = true;
    }
    set_ups_.erase(c);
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
    if (kChecked && no_room && told_ahead > 0) {
        // The limit counts the calls curl took ahead onto the connections
        // it found full: at least what they carry and those, spread evenly.
        std::size_t carried = 0, full = 0;
        for (const auto& [k, o] : conns_) {
            if (o.state != ConnState::settled || !o.usable || o.passed_over) continue;
            carried += o.streams;
            ++full;
        }
        if (full > 0 && (!limit_ || std::size_t(*limit_) * full < carried + told_ahead)) {
            event_broke("the limit measured leaves out the calls curl took onto its connections ahead");
        }
    }
    if (kChecked && was_out && from == 0 && !no_room) told_.stale[c] = {changes_, now + kBounceAgain};
    // (One whose server allows no stream tells the same of the connections
    // before it: curl takes it to have room, and put the call there only
    // as it found none before it.)
    if (from != 0) {
        auto k = conns_.find(from);
        if (k != conns_.end() && (k->second.state != ConnState::settled || k->second.refuses)) {
            // (Where curl's order is unknown, one whose SETTINGS are still
            // to come may come first: nothing before it is known full. One
            // the shard has not yet seen choose did: curl put a call there.)
            bool first_maybe = false;
            if (order_unknown_ && !k->second.refuses) {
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
}

void StreamGate::placed(CallId c, ConnId k, Time now) {
    if (kChecked) {
        // Only the gate gives out: no request of a call it holds waiting
        // leaves (the shard refuses it first).
        if (waits(c)) event_broke("a request went out for a call the gate holds waiting");
        told_.out.erase(c);
        told_.stale.erase(c);
        told_.no_room.erase(c);
        told_.unsent.erase(k);
    }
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
    if (!fresh) account(call, -1);
    leave_conn(call);
    to(call, CallState::stream);
    call.bounced = false;
    set_conn(call, k);
    account(call, +1);
    if (auto s = set_ups_.find(c); s != set_ups_.end()) s->second = k;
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
    if (kChecked) {
        told_.out.erase(c);
        told_.stale.erase(c);
        told_.no_room.erase(c);
        told_.place.erase(c);
    }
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
    if (answered && it->second.conn != 0) {
        if (auto k = conns_.find(it->second.conn); k != conns_.end()) {
            Conn& conn = k->second;
            conn.served = conn.answered = true;
            conn.pace = std::max<Clock::duration>(conn.pace, now - conn.owes_since);
            conn.owes_since = now;
            // Answering past what one refusal suggested, none of its own
            // refused: that refusal was a moment of its connection's.
            if (suspect_ && !conn.ever_refused && conn.peak > *suspect_) suspect_.reset();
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
    set_ups_.erase(c);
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
        if (lowered_ && (!most || *most > *lowered_)) most = lowered_;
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

bool StreamGate::claim_setup(CallId c, std::uint64_t came, Time now) {
    if (auto it = calls_.find(c); it != calls_.end() && it->second.conn != 0) {
        if (auto k = conns_.find(it->second.conn); k != conns_.end()) k->second.refused = true;
    }
    count_setups();
    // (The check's own reading: it may set one up when no waiting call came
    // before it and the waiting calls, it among them, want a set-up.)
    std::optional<bool> may;
    if (kChecked && !serial_) {
        bool first = true;
        std::size_t others = 0;
        for (const auto& [id, call] : calls_) {
            if (id == c || call.state != CallState::waiting) continue;
            ++others;
            first = first && call.came >= came;
        }
        may = first && check_setups_wanted(others + 1, now) > 0;
    }
    if (!serial_) {
        // As the decision would: the oldest of those waiting, and a set-up
        // the waiting calls need (it is one of them).
        auto oldest = queue_.begin();
        if (oldest != queue_.end() && oldest->second == c) ++oldest;
        bool refuse = oldest != queue_.end() && oldest->first < came;
        std::size_t others = waiting() - (waits(c) ? 1 : 0);
        refuse = refuse || setups_wanted(others + 1, now) == 0;
        if (may && *may == refuse) {
            event_broke(*may ? "curl's resend refused a set-up it was the first to need"
                             : "curl's resend set up a connection before an earlier call, or one not needed");
        }
        if (refuse) return false;
    }
    if (kChecked) {
        told_.out.erase(c);
        told_.stale.erase(c);
    }
    auto fresh = calls_.find(c) == calls_.end();
    Call& call = call_for(c);
    if (fresh) call.came = came;
    else account(call, -1);
    leave_conn(call);
    to(call, CallState::setup);
    account(call, +1);
    set_ups_[c] = 0;
    moved_ = now;
    changed();
    return true;
}

void StreamGate::opened(ConnId k, CallId opener, Time now) {
    // (The check's own reading of the place it keeps: that of the socket
    // its opener's set-up has now, or had when it closed in its set-up.)
    std::optional<ConnId> told_place;
    if (kChecked && opener != 0) {
        told_.out.erase(opener);
        // (The set-up it is on: a call of the gate's is on one connection
        // at a time; one of curl's own is known by its opener alone.)
        auto known = calls_.find(opener);
        for (const auto& [j, o] : conns_) {
            if (j == k || o.opener != opener || o.state != ConnState::setting_up) continue;
            if (known == calls_.end() || known->second.conn == j) told_place = order_of(j, o);
        }
        if (auto p = told_.place.find(opener); p != told_.place.end()) {
            if (!told_place && p->second < k) told_place = p->second;
            told_.place.erase(p);
        }
    }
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
    if (auto s = set_ups_.find(opener); s != set_ups_.end()) s->second = k;
    if (told_place && order_of(k, conn) != *told_place) {
        event_broke("a set-up on the host's next address lost its place in curl's order (" + std::to_string(k) + " at " +
                    std::to_string(order_of(k, conn)) + ", not " + std::to_string(*told_place) + "; its opener " +
                    (it == calls_.end() ? "curl's own" : "the gate's, in state " + std::to_string(int(it->second.state))) + ")");
    }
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
    if (!failed_kept_ || !answered_ || queue_.empty()) return false;
    auto it = conns_.find(k);
    if (it == conns_.end()) return false;
    const Conn& c = it->second;
    return c.opened && !c.served && c.streams == 0 && c.usable && !c.refuses;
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
    if (kChecked && conns_.count(k)) told_.none.insert(k);
    auto it = conns_.find(k);
    if (it != conns_.end()) {
        it->second.usable = false;
        it->second.most.reset();
        it->second.refuses = true;
    }
    changed();
}

void StreamGate::unsent(ConnId k) {
    if (kChecked) {
        auto o = conns_.find(k);
        if (o != conns_.end() && o->second.streams > 0) told_.unsent.insert(k);
    }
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
    if (kChecked) {
        told_.none.erase(k);
        told_.dropped.erase(k);
        told_.unsent.erase(k);
        const Conn& c = it->second;
        // (Its opener, still with curl and on it, no request of it sent
        // there, may try the host's next address on the same connection.)
        auto o = calls_.find(c.opener);
        bool on_it = o == calls_.end() || (o->second.state != CallState::waiting && o->second.conn == k);
        if (c.state == ConnState::setting_up && c.opener != 0 && c.streams == 0 && on_it) {
            told_.place[c.opener] = order_of(k, c);
        }
    }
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
        if (call.state == CallState::setup) {
            // (Still in its set-up: curl may try the host's next address.)
            if (it->second.state == ConnState::setting_up && it->second.opener == id) {
                call.setup_order = order_of(k, it->second);
            }
            to(call, CallState::stream);
        }
        account(call, +1);
    }
    conns_.erase(it);
    std::erase_if(set_ups_, [k](const auto& s) { return s.second == k; });
    changed();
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
// refusal is a suspicion; a second connection's refusal confirms it, and the
// room the connections are given comes down to what that one carried, so
// that each new connection is not given every waiting call to refuse again,
// each refusal costing its call an attempt. Neither is the origin's limit
// (what the servers announce stays the ceiling, and what other shards
// learn), and both go once no stream was refused for kLoweredFor. (One that
// carries none any more, ended or refusing all, tells nothing, nor does one
// curl passes over; a limit of 0 stays.)
void StreamGate::learn_refusals(Time now) {
    for (auto& [k, c] : conns_) {
        if (!c.refused) continue;
        c.refused = false;
        c.ever_refused = true;
        if (c.streams == 0 || c.refuses || c.passed_over || (limit_ && *limit_ <= c.streams)) continue;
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
    // (The calls curl found no room for, as the check was told.)
    no_room_before_.clear();
    if (kChecked) {
        for (CallId id : told_.no_room) {
            if (waits(id)) no_room_before_.push_back(id);
        }
        told_.no_room.clear();
    }
    Decision d = decide_now(now);
    if (kChecked) {
        told_.streams = d.streams;
        told_.setups = d.setups;
        told_.wake = d.wake;
        for (CallId id : d.streams) told_.out[id] = ++told_.given;
        for (ConnId k : d.drop) told_.dropped.insert(k);
    }
    return d;
}

StreamGate::Decision StreamGate::decide_now(Time now) {
    Decision d;
    charged_.clear();
    yields_before_ = yields_;
    moved_before_ = moved_;
    limit_before_ = limit_;
    // (Set-ups that failed, which curl gave up, are over: given_up().)
    std::vector<ConnId> over;
    for (auto& [k, c] : conns_) {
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
    charged_ = d.charged;
    for (CallId id : d.setups) set_ups_[id] = 0;
    return d;
}

// The check's own reading of the facts: each restates its rule of rule 9
// from the connections' and calls' plain facts and from what the gate was
// told (told_), not through rooms(), setups_wanted(), covers(), serving()
// or the calls' own marks, which the decision reads.
bool StreamGate::check_serving(Time now) const {
    for (const auto& [k, c] : conns_) {
        if (c.state != ConnState::settled || told_.none.count(k) || c.passed_over || told_.unsent.count(k)) continue;
        // (Having answered before, carrying streams and answering none of
        // them for kStuckPaces times its pace: it stopped answering.)
        if (c.streams > 0 && c.answered && now - c.owes_since >= stuck_after(c)) continue;
        if (c.streams > 0 && (c.served || !c.opened || c.peak > 1)) return true;
        if (c.usable && c.served) return true;
    }
    return false;
}

StreamGate::Time StreamGate::check_backoff_until() const {
    if (setup_failures_ == 0) return setup_failed_at_;
    std::chrono::milliseconds step = kSetupBackOff * (1u << std::min(setup_failures_ - 1, 5u));
    return setup_failed_at_ + std::min(step, std::chrono::milliseconds(kSetupBackOffMost));
}

std::size_t StreamGate::check_pending(CallState state) const {
    std::size_t n = 0;
    for (const auto& [id, call] : calls_) n += call.state == state && call.conn == 0;
    return n;
}

std::size_t StreamGate::check_covering(Time now) const {
    std::size_t setting = 0, n = 0;
    for (const auto& [k, c] : conns_) setting += c.state == ConnState::setting_up && c.opener != 0;
    for (const auto& [k, c] : conns_) {
        if (c.state == ConnState::setting_up && c.opener != 0) {
            auto bound = c.live && setting >= 2 ? kLiveSetupMost : kStuckMost;
            n += now - c.since < bound;
        }
        n += c.state == ConnState::unsettled && now - c.chose_at < settings_most();
    }
    return n + check_pending(CallState::setup);
}

StreamGate::CheckRoom StreamGate::check_room(Time now) const {
    std::vector<std::pair<ConnId, ConnId>> order;
    for (const auto& [k, c] : conns_) order.push_back({c.order ? c.order : k, k});
    std::sort(order.begin(), order.end());
    const bool probing = check_probing(now);
    const std::size_t unbounded = std::numeric_limits<std::size_t>::max() / 4;
    CheckRoom r;
    bool behind = false, silent_behind = false;
    if (order_unknown_) {
        // (Then one whose SETTINGS are still to come, not yet silent, may
        // be the first curl looks at.)
        for (const auto& [k, c] : conns_) {
            if (told_.none.count(k) || !c.usable || c.passed_over || told_.unsent.count(k)) continue;
            if (c.state == ConnState::unsettled && now - c.chose_at < settings_most()) behind = true;
        }
    }
    for (auto [place, k] : order) {
        const Conn& c = conns_.at(k);
        bool none = told_.none.count(k) != 0;
        if (none && !told_.dropped.count(k)) {
            behind = silent_behind = true;
            continue;
        }
        if (none || !c.usable || c.passed_over || told_.unsent.count(k)) continue;
        if (c.state == ConnState::setting_up) {
            r.blocked = r.blocked || c.attracts;
            continue;
        }
        if (c.state == ConnState::unsettled) {
            behind = true;
            silent_behind = silent_behind || now - c.chose_at >= settings_most();
            continue;
        }
        if (probing && c.opened && !c.served && !check_stood(c, now)) continue;
        std::optional<unsigned> most = c.most ? c.most : limit_;
        if (lowered_ && (!most || *most > *lowered_)) most = lowered_;
        std::size_t free = !most ? unbounded : (*most > c.streams ? *most - c.streams : 0);
        if (!behind) r.free = std::min(unbounded, r.free + free);
        else if (!silent_behind) r.held = std::min(unbounded, r.held + free);
    }
    r.room = r.free;
    std::size_t pending = check_pending(CallState::stream);
    std::size_t from_free = std::min(pending, r.free);
    r.free -= from_free;
    r.held -= std::min(pending - from_free, r.held);
    return r;
}

std::size_t StreamGate::check_setups_wanted(std::size_t left, Time now) const {
    std::size_t live = conns_.size() + check_pending(CallState::setup);
    std::size_t held = check_room(now).held;
    std::size_t covering = check_covering(now);
    std::size_t want = 0;
    const std::optional<unsigned> limit = room_limit();
    if (!limit) {
        want = covering == 0 && held == 0;
    } else if (*limit == 0) {
        want = left;
    } else {
        std::size_t carried = covering * (*limit - 1) + held;
        want = left > carried ? (left - carried + *limit - 1) / *limit : 0;
    }
    if (check_probing(now)) {
        // (A set-up that read its SETTINGS is in progress until it answered
        // or stood.)
        for (const auto& [k, c] : conns_) {
            if (c.opened && !c.served && c.opener != 0 && c.state == ConnState::settled && !check_stood(c, now)) return 0;
        }
        if (now < check_backoff_until() || covering > 0) return 0;
        want = std::min<std::size_t>(want, 1);
    }
    std::size_t cap_left = kConnectionsMost > live ? kConnectionsMost - live : 0;
    return std::min({want, cap_left, left});
}

std::string StreamGate::broken_rule(Time now) const {
    if (!event_break_.empty()) {
        std::string broken = std::move(event_break_);
        event_break_.clear();
        return broken;
    }
    if (serial_) return {};
    for (const auto& [k, c] : conns_) {
        if (c.state != ConnState::settled && c.streams > 1 && !c.carried_before) {
            return "a connection whose SETTINGS have not been read carries more than its opener";
        }
    }
    // The cap, over every connection of the origin (curl's own and the cold
    // race's included), and the yields past it.
    if (conns_.size() + check_pending(CallState::setup) > kConnectionsMost + yields_) {
        return "more connections than the cap and its yields";
    }
    const bool probing = check_probing(now);
    if (yields_ != yields_before_) {
        if (yields_ != yields_before_ + 1) return "more than one yield in a decision";
        if (now - moved_before_ < kStuckMost) return "a yield with something given out within kStuckMost";
        if (conns_.size() + check_pending(CallState::setup) <= kConnectionsMost) return "a yield below the cap";
        if (probing) return "a yield while set-ups back off after failing beside a connection that serves";
        if (order_unknown_ && check_room(now).held > 0) {
            return "a yield while room is held behind a connection that waits for its SETTINGS";
        }
    }
    CheckRoom r = check_room(now);
    // Room by the measured limit: the calls given out to share a connection
    // and not put on one yet fit the room of the settled connections curl
    // may use before any still to read its SETTINGS, or allowing no stream
    // (each by its measure, else by the origin's limit; unmeasured, curl
    // places them by the server's), none of them passed over, with a
    // request unsent, or (while set-ups back off) a set-up that answered
    // nothing yet.
    if (!told_.streams.empty()) {
        if (r.blocked) return "a stream given out while a set-up takes calls it cannot carry yet";
        if (check_pending(CallState::stream) > r.room) return "more calls given out to share connections than their room";
        for (CallId id : told_.streams) {
            auto st = told_.stale.find(id);
            if (st != told_.stale.end() && st->second.first == changes_ && now < st->second.second) {
                return "a call sent back with nothing learned given out again before a change or kBounceAgain";
            }
        }
    }
    // A limit of 0 charges the calls curl found no room for, and only them.
    if (!charged_.empty()) {
        if (limit_before_ != 0u) return "calls charged while the origin's limit is not 0";
        for (CallId id : charged_) {
            if (std::find(no_room_before_.begin(), no_room_before_.end(), id) == no_room_before_.end()) {
                return "a call charged that curl found room for, or did not look at";
            }
        }
    }
    if (limit_before_ == 0u) {
        for (CallId id : no_room_before_) {
            if (waits(id)) return "a call curl found no room for while its origin allows no stream is not charged";
        }
    }
    // A connection allowing no stream is ended once it carries none and no
    // call given out may still be on it.
    for (ConnId k : told_.none) {
        auto c = conns_.find(k);
        if (c != conns_.end() && !told_.dropped.count(k) && c->second.streams == 0 &&
            check_pending(CallState::stream) == 0) {
            return "a connection allowing no stream, carrying none, is not ended";
        }
    }
    // While set-ups back off: none during a step, then one at a time.
    if (probing && !told_.setups.empty()) {
        if (told_.setups.size() > 1) return "more than one set-up in a decision while set-ups back off";
        if (now < check_backoff_until()) return "a set-up given out during the back-off";
        if (check_covering(now) > told_.setups.size()) {
            return "a set-up given out while set-ups back off and another is still being set up";
        }
    }
    // The order, and the calls left waiting: they take the room there is
    // (unless the oldest was sent back with nothing learned, and waits for
    // a change), and get the set-ups they need, started together; each has
    // a time to look again.
    std::uint64_t newest_out = 0;
    for (const auto* out : {&told_.streams, &told_.setups}) {
        for (CallId id : *out) {
            if (auto it = calls_.find(id); it != calls_.end()) newest_out = std::max(newest_out, it->second.came);
        }
    }
    const Call* oldest = nullptr;
    std::size_t waiting = 0;
    for (const auto& [id, call] : calls_) {
        if (call.state != CallState::waiting) continue;
        ++waiting;
        if (!oldest || call.came < oldest->came) oldest = &call;
    }
    if (oldest && newest_out > oldest->came) return "a call given out before one that came earlier";
    if (oldest) {
        auto st = told_.stale.find(oldest->id);
        bool stale = st != told_.stale.end() && st->second.first == changes_ && now < st->second.second;
        std::size_t room = r.blocked ? 0 : r.free;
        if (room > 0 && !stale) return "calls left waiting with room to give out";
        std::size_t left = waiting - (stale ? std::min(waiting, room) : 0);
        if (left > 0 && check_setups_wanted(left, now) > 0) return "calls left waiting with fewer set-ups than they need";
        if (!told_.wake || *told_.wake <= now) return "calls left waiting with no time to look again, or one already past";
        if (stale && room > 0 && *told_.wake > st->second.second) return "a call sent back with nothing learned waits past kBounceAgain";
        if (probing && now < check_backoff_until() && *told_.wake > check_backoff_until()) {
            return "calls left waiting past the back-off's end";
        }
    }
    // None abandoned: a set-up given out counts against the cap until its
    // connection closes or its call goes.
    for (const auto& [id, k] : set_ups_) {
        auto it = calls_.find(id);
        if (it == calls_.end()) return "a set-up given out is forgotten";
        if (k == 0) {
            if (it->second.state != CallState::setup || it->second.conn != 0) return "a set-up given out is forgotten";
            continue;
        }
        auto c = conns_.find(k);
        if (c == conns_.end()) return "a set-up's connection is forgotten";
        const Conn& conn = c->second;
        if (!(conn.usable || conn.state != ConnState::settled || conn.streams > 0)) {
            return "a set-up's connection no longer counts against the cap";
        }
    }
    return {};
}

}  // namespace detail
}  // namespace dezudad_http
