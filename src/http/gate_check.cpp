// The stream gate's rules' check (see gate.hpp's Told and docs/transport.md,
// rule 9, "The rules' check"). It runs in test builds alone (SDK_GATE_CHECKS:
// elsewhere the gate keeps no record, and broken_rule says nothing).
//
// Its record is kept as the events come, by what each event means (a call
// added waits; one placed, gone or set up does not), and each rule is stated
// over that record and the plain facts of the connections (their states and
// streams), not through what the decision reads: a misreading in the
// decision would bend a check that asked it. Each check costs what changed
// (the calls a decision gave out, the events since the last), never a walk
// of the waiting calls.
#include "http/gate.hpp"

#include <algorithm>
#include <utility>

namespace dezudad_http {
namespace detail {

std::unique_ptr<StreamGate::Told> StreamGate::make_told() {
#ifdef SDK_GATE_CHECKS
    return std::make_unique<Told>();
#else
    return nullptr;
#endif
}

void StreamGate::told_broke(const std::string& what) const {
    if (told_->broken.empty()) told_->broken = what;
}

void StreamGate::told_waits(CallId c, std::uint64_t came) {
    told_leaves(c);
    told_->line.insert({came, c});
    told_->came.emplace(c, came);
}

void StreamGate::told_leaves(CallId c) {
    auto it = told_->came.find(c);
    if (it == told_->came.end()) return;
    told_->line.erase({it->second, c});
    told_->came.erase(it);
}

// --- the events -------------------------------------------------------------

void StreamGate::told_added(CallId c, std::uint64_t came) {
    told_->out.erase(c);
    told_->set_ups.erase(c);
    told_->place.erase(c);
    told_waits(c, came);
}

bool StreamGate::told_back(const Call& call, bool no_room) {
    // (Its request went out on a connection: curl sent it again on its own,
    // a stream refused there.)
    if (call.state == CallState::stream && call.conn != 0) told_->refused.insert(call.conn);
    bool was_out = told_->out.erase(call.id) != 0;
    told_->set_ups.erase(call.id);
    told_->place.erase(call.id);
    if (no_room) told_->no_room.insert(call.id);
    told_waits(call.id, call.came);
    return was_out;
}

void StreamGate::told_back_after(CallId c, Time now, bool was_out, ConnId from, bool no_room) {
    if (no_room || from != 0) told_->measured = limit_;
    if (was_out && from == 0 && !no_room) told_->stale[c] = {changes_, now + kBounceAgain};
}

void StreamGate::told_placed(CallId c, ConnId k) {
    // Only the gate gives out: no request of a call it holds waiting leaves
    // (the shard refuses it first).
    if (told_->came.count(c)) told_broke("a request went out for a call the gate holds waiting");
    told_->out.erase(c);
    told_->set_ups.erase(c);
    told_->stale.erase(c);
    told_->no_room.erase(c);
    told_leaves(c);
    // (Looked at again after the decision: the shard tells the SETTINGS it
    // read at its next run.)
    auto it = conns_.find(k);
    if (it != conns_.end() && it->second.state != ConnState::settled && it->second.streams >= 1) {
        told_->crowded.insert(k);
    }
}

void StreamGate::told_gone(CallId c) {
    told_->out.erase(c);
    told_->set_ups.erase(c);
    told_->stale.erase(c);
    told_->no_room.erase(c);
    told_->place.erase(c);
    told_leaves(c);
}

void StreamGate::told_claims(CallId c) {
    auto it = calls_.find(c);
    if (it != calls_.end() && it->second.conn != 0) told_->refused.insert(it->second.conn);
}

void StreamGate::told_claimed(CallId c, std::uint64_t came) {
    if (!serial_) {
        // Granted to the oldest waiting alone, and below the cap.
        auto first = told_->line.begin();
        if (first != told_->line.end() && first->second == c) ++first;
        if (first != told_->line.end() && first->first < came) {
            told_broke("curl's resend set up a connection before a call that came earlier");
        }
        if (conns_.size() + told_->set_ups.size() >= kConnectionsMost) {
            told_broke("curl's resend set up a connection at the cap");
        }
    }
    told_->out.erase(c);
    told_->stale.erase(c);
    told_->set_ups.insert(c);
    told_leaves(c);
}

// A set-up on the host's next address keeps its place in curl's order: the
// place its opener's set-up has now (a call of the gate's is on one
// connection at a time; one of curl's own is known by its opener alone), or
// had when its socket closed in its set-up.
std::optional<StreamGate::ConnId> StreamGate::told_opens(ConnId k, CallId opener) {
    std::optional<ConnId> place;
    auto known = calls_.find(opener);
    for (const auto& [j, o] : conns_) {
        if (j == k || o.opener != opener || o.state != ConnState::setting_up) continue;
        if (known == calls_.end() || known->second.conn == j) place = order_of(j, o);
    }
    if (auto p = told_->place.find(opener); p != told_->place.end()) {
        if (!place && p->second < k) place = p->second;
        told_->place.erase(p);
    }
    return place;
}

void StreamGate::told_opened(ConnId k, CallId opener, std::optional<ConnId> place) {
    const Conn& conn = conns_.at(k);
    if (place && order_of(k, conn) != *place) {
        auto it = calls_.find(opener);
        told_broke("a set-up on the host's next address lost its place in curl's order (" + std::to_string(k) + " at " +
                   std::to_string(order_of(k, conn)) + ", not " + std::to_string(*place) + "; its opener " +
                   (it == calls_.end() ? "curl's own" : "the gate's, in state " + std::to_string(int(it->second.state))) +
                   ")");
    }
    // (Its set-up counts against the cap as its connection from now on.)
    told_->out.erase(opener);
    told_->set_ups.erase(opener);
    told_leaves(opener);
}

void StreamGate::told_closes(ConnId k, const Conn& c) {
    // (Its opener, still with curl and on it, no request of it sent there,
    // may try the host's next address on the same connection.)
    auto o = calls_.find(c.opener);
    bool on_it = o == calls_.end() || (o->second.state != CallState::waiting && o->second.conn == k);
    if (c.state == ConnState::setting_up && c.opener != 0 && c.streams == 0 && on_it) {
        told_->place[c.opener] = order_of(k, c);
    }
}

// --- a decision ----------------------------------------------------------------

StreamGate::Began StreamGate::check_begins() {
    Began b;
    b.yields = yields_;
    b.limit = limit_;
    // The lowest the limit may fall to at this decision: the limit the last
    // one left, what curl measured since, and what each connection a
    // refused stream's request was sent again from still carries (one that
    // carries none tells nothing).
    std::optional<unsigned> refusal;
    for (ConnId k : told_->refused) {
        auto it = conns_.find(k);
        if (it == conns_.end() || it->second.streams == 0) continue;
        refusal = std::min(refusal.value_or(it->second.streams), it->second.streams);
    }
    told_->refused.clear();
    b.floor = limit_floor(told_->limit, told_->measured, refusal);
    told_->measured.reset();
    return b;
}

// The limit's rule, over plain recorded facts: the limit the last decision
// left (`before`), the last that curl measured since as it found no room
// (`measured`), and the fewest streams a connection carried as a stream
// refused there was learnt at this decision (`refusal`). The origin's limit
// falls only as far as these show: never below the lowest of them. (Unset:
// nothing bounds it.)
std::optional<unsigned> StreamGate::limit_floor(std::optional<unsigned> before, std::optional<unsigned> measured,
                                                std::optional<unsigned> refusal) {
    std::optional<unsigned> floor;
    for (const auto& fact : {before, measured, refusal}) {
        if (fact) floor = std::min(floor.value_or(*fact), *fact);
    }
    return floor;
}

void StreamGate::check_decision(const Decision& d, Time now, const Began& began) {
    Told& t = *told_;
    // Only waiting calls are given out, and none before a call that came
    // earlier and still waits.
    std::uint64_t newest = 0;
    for (const auto* given : {&d.streams, &d.setups, &d.charged}) {
        for (CallId id : *given) {
            auto came = t.came.find(id);
            if (came == t.came.end()) {
                told_broke("a call given out that does not wait");
                continue;
            }
            if (given != &d.charged) newest = std::max(newest, came->second);
            told_leaves(id);
        }
    }
    if (!t.line.empty() && newest > t.line.begin()->first) told_broke("a call given out before one that came earlier");
    // A call sent back untaken with nothing learned waits for a change or
    // kBounceAgain.
    for (CallId id : d.streams) {
        auto st = t.stale.find(id);
        if (st != t.stale.end() && st->second.first == changes_ && now < st->second.second) {
            told_broke("a call sent back with nothing learned given out again before a change or kBounceAgain");
        }
        t.out.insert(id);
    }
    for (CallId id : d.setups) t.set_ups.insert(id);
    // A waker for every waiting call: a time to look again, never one past.
    if (!t.line.empty() && (!d.wake || *d.wake <= now)) {
        told_broke("calls left waiting with no time to look again, or one already past");
    }
    if (!serial_) {
        // The room: the calls given out to share a connection and not on
        // one yet fit what the settled connections curl may use (none it
        // passes over) have left by the origin's limit. (Unmeasured, curl
        // places them by the server's.)
        if (!d.streams.empty() && limit_) {
            std::size_t room = 0;
            for (const auto& [k, c] : conns_) {
                if (c.state == ConnState::settled && c.usable && !c.passed_over && c.streams < *limit_) {
                    room += *limit_ - c.streams;
                }
            }
            if (t.out.size() > room) {
                told_broke("more calls given out to share connections (" + std::to_string(t.out.size()) +
                           ") than the room of the settled ones by the limit (" + std::to_string(room) + ")");
            }
        }
        // The yields: one a decision at most, for a set-up past the cap.
        if (yields_ != began.yields) {
            if (yields_ != began.yields + 1) told_broke("more than one yield in a decision");
            if (d.setups.empty()) told_broke("a yield with no set-up");
            if (conns_.size() + t.set_ups.size() <= kConnectionsMost) told_broke("a yield below the cap");
        }
    }
    // The limit-0 charge: only while the limit is 0, only on calls curl
    // found no room for, and on each of them. (The limit as the decision
    // found it: a measure of 0 that a connection's refused streams showed
    // false is void before anything is charged, see learn_refusals.)
    if (!d.charged.empty() && began.limit != 0u) told_broke("calls charged while the origin's limit is not 0");
    for (CallId id : d.charged) {
        if (!t.no_room.count(id)) told_broke("a call charged that curl found room for, or did not look at");
        t.no_room.erase(id);
        t.stale.erase(id);
    }
    if (began.limit == 0u && limit_ == 0u) {
        for (CallId id : t.no_room) {
            if (t.came.count(id)) told_broke("a call curl found no room for while its origin allows no stream is not charged");
        }
    }
    t.no_room.clear();
    // The limit (see limit_floor).
    if (limit_ && began.floor && *limit_ < *began.floor) {
        told_broke("the limit fell to " + std::to_string(*limit_) + ", below " + std::to_string(*began.floor) +
                   " (what was measured, or what a refused stream's connection carries)");
    }
    t.limit = limit_;
    // No connection whose SETTINGS were not read carries more than its
    // opener (but for the calls curl put there before the gate knew the
    // origin), as the shard told what it read.
    for (ConnId k : t.crowded) {
        auto it = conns_.find(k);
        if (it == conns_.end()) continue;
        const Conn& c = it->second;
        if (c.state != ConnState::settled && c.streams > 1 && !c.carried_before) {
            told_broke("a connection whose SETTINGS have not been read carries more than its opener");
        }
    }
    t.crowded.clear();
}

std::string StreamGate::broken_rule(Time now) const {
    (void)now;
    if (!told_) return {};
    if (!told_->broken.empty()) return std::exchange(told_->broken, std::string());
    const Told& t = *told_;
    // The calls waiting are the ones the gate was told wait.
    if (t.line.size() != waiting()) {
        return "the gate holds " + std::to_string(waiting()) + " calls waiting, told of " + std::to_string(t.line.size());
    }
    // No set-up given out forgotten: each counts against the cap until its
    // socket opens (then its connection does, until it closes), or its call
    // goes or is sent back.
    if (t.set_ups.size() != pending_setups_) {
        return "a set-up given out is forgotten (" + std::to_string(t.set_ups.size()) + " given out and not opened, " +
               std::to_string(pending_setups_) + " counted)";
    }
    // The cap, over every connection of the origin (curl's own included),
    // and the yields taken past it.
    if (!serial_ && conns_.size() + t.set_ups.size() > kConnectionsMost + yields_) {
        return "more connections than the cap and its yields";
    }
    return {};
}

}  // namespace detail
}  // namespace dezudad_http
