// The binary codec's invariants over any generated table, for the wire_*
// targets: a decode error is one of the codec's texts; what decodes encodes
// at the size the size pass gives, to bytes that decode and encode to the
// same bytes; two inputs that decode alone decode joined to what merging the
// second into the first gives; and a dialect with smaller budgets accepts
// only what the full one accepts, to the same message, failing otherwise
// only on a budget. Messages are compared by their encodings (the bits of
// every value; a NaN is not equal to itself as a value).
#pragma once

#include "owned.hpp"
#include "common/model/engine.hpp"
#include "common/model/table.hpp"
#include "common/wire/codec.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

namespace m = common::model;
namespace wire = common::wire;

inline bool known_error(std::string_view e) {
    for (std::string_view text : {wire::text::kEnd, wire::text::kVarint, wire::text::kWireType,
                                  wire::text::kFieldNumber, wire::text::kMismatch, wire::text::kUtf8,
                                  wire::text::kRecursion, wire::text::kEndGroup, wire::text::kUnknownLimit,
                                  wire::text::kElementLimit, wire::text::kSizeLimit}) {
        std::string_view fixed = text.substr(0, text.find("{}"));
        if (e.starts_with(fixed) && (fixed.size() < text.size() || e.size() == text.size())) return true;
    }
    return false;
}

inline bool budget_error(std::string_view e) {
    return e == wire::text::kRecursion || e == wire::text::kUnknownLimit || e == wire::text::kElementLimit;
}

// Decodes `in`; on success checks the round trip and returns the encoding.
inline bool decode(std::string_view in, Owned& msg, const wire::Dialect& d, std::string& error) {
    error.clear();
    if (!wire::merge(in, msg.p, msg.t, d, error)) {
        if (!known_error(error)) std::abort();
        return false;
    }
    return true;
}

inline bool same(const Owned& a, const Owned& b) {
    std::string x, y;
    wire::encode(a.p, a.t, x);
    wire::encode(b.p, b.t, y);
    return x == y;
}

inline std::string round_trip(const Owned& first, const wire::Dialect& d) {
    std::string once;
    wire::encode(first.p, first.t, once);
    if (once.size() != wire::encoded_size(first.p, first.t)) std::abort();
    Owned second(first.t);
    std::string error;
    if (!wire::merge(once, second.p, second.t, d, error)) std::abort();
    std::string again;
    wire::encode(second.p, second.t, again);
    if (again != once) std::abort();
    return once;
}

// `in` as one message under `d`, and cut at `split` into two merged ones.
inline void check(std::string_view in, std::size_t split, const m::MessageTable& t, const wire::Dialect& d) {
    Owned whole(t);
    std::string error;
    const bool ok = decode(in, whole, d, error);
    if (ok) round_trip(whole, d);
    split = in.empty() ? 0 : split % (in.size() + 1);
    Owned parts(t);
    if (decode(in.substr(0, split), parts, d, error) && decode(in.substr(split), parts, d, error)) {
        // Fields end at the cut, so the joined input is the same fields; the
        // budgets are far from reach of a fuzz input.
        if (!ok || !same(whole, parts)) std::abort();
    }
}

// `in` under `d` and under a dialect with smaller budgets.
inline void check_budgets(std::string_view in, const m::MessageTable& t, const wire::Dialect& d,
                          const wire::Dialect& small) {
    Owned full(t), tight(t);
    std::string full_error, tight_error;
    const bool full_ok = decode(in, full, d, full_error);
    const bool tight_ok = decode(in, tight, small, tight_error);
    if (tight_ok && (!full_ok || !same(full, tight))) std::abort();
    if (!tight_ok && full_ok && !budget_error(tight_error)) std::abort();
}

}  // namespace fuzz
