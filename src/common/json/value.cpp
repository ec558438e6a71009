/*
 * Builds, looks up, compares, parses and prints JSON values held in one variant. Parsing recurses
 * through read_value, which gathers a container's items in local vectors and hands them to the
 * same factories callers use; writing walks the finished tree and sends each node to a Writer.
 * Objects are vectors sorted by key without duplicates: the object factory sets up that order, and
 * lookup, removal and equality depend on it.
 */
#include "common/json/value.hpp"

#include <algorithm>

namespace common::json {

// The special members are defaulted here, where Member is complete; the class body only declares
// it, though Storage holds a vector of it.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
Value::Value(Storage v) : v_(std::move(v)) {}
// The index given in each factory must equal the kind's position in Type, since type() casts the
// variant's index: index 3 reads back as Type::string.
Value Value::boolean(bool v) { return Value(Storage(std::in_place_index<1>, v)); }
Value Value::number(Number n) { return Value(Storage(std::in_place_index<2>, n)); }
Value Value::string(std::string s) { return Value(Storage(std::in_place_index<3>, std::move(s))); }
Value Value::array(Array a) { return Value(Storage(std::in_place_index<4>, std::move(a))); }

Value Value::object(Object members) {
    // The sort must be stable so that equal keys stay in the order given and the last one wins
    // below: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and ends as a:2, b:3.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    // Of equal keys keep the last one.
    Object unique;
    unique.reserve(members.size());
    for (auto& m : members) {
        if (!unique.empty() && unique.back().key == m.key) {
            unique.back().value = std::move(m.value);
        } else {
            unique.push_back(std::move(m));
        }
    }
    return Value(Storage(std::in_place_index<5>, std::move(unique)));
}

const Value* Value::find(std::string_view key) const {
    if (type() != Type::object) return nullptr;
    const Object& o = as_object();
    // A binary search, so members changed through the mutable as_object() must stay sorted;
    // lower_bound gives the first key not less than the one sought, hence the equality check.
    auto it = std::lower_bound(o.begin(), o.end(), key, [](const Member& m, std::string_view k) { return m.key < k; });
    if (it == o.end() || it->key != key) return nullptr;
    return &it->value;
}

// as_const selects the const overload; without it this would call itself forever.
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

bool Value::erase(std::string_view key) {
    if (type() != Type::object) return false;
    Object& o = as_object();
    auto it = std::lower_bound(o.begin(), o.end(), key, [](const Member& m, std::string_view k) { return m.key < k; });
    if (it == o.end() || it->key != key) return false;
    o.erase(it);
    return true;
}

bool Value::operator==(const Value& other) const {
    if (type() != other.type()) return false;
    switch (type()) {
    case Type::null: return true;
    case Type::boolean: return as_bool() == other.as_bool();
    case Type::number: {
        const Number& a = as_number();
        const Number& b = other.as_number();
        // The kinds must match before the values are compared, so an unsigned 1 and a floating 1.0
        // are different.
        if (a.kind != b.kind) return false;
        switch (a.kind) {
        case Number::Kind::u64: return a.u == b.u;
        case Number::Kind::i64: return a.i == b.i;
        case Number::Kind::f64: return a.f == b.f;
        }
        return false;
    }
    case Type::string: return as_string() == other.as_string();
    case Type::array: return as_array() == other.as_array();
    case Type::object: return as_object() == other.as_object();
    }
    return false;
}

bool read_value(Reader& r, Value& out) {
    Token t;
    if (!r.read_token(t)) return false;
    switch (t.type) {
    case Token::Type::null: out = Value(); return true;
    case Token::Type::boolean: out = Value::boolean(t.boolean); return true;
    case Token::Type::number: out = Value::number(t.number); return true;
    case Token::Type::string: out = Value::string(std::string(t.string)); return true;
    default: break;
    }
    const bool array = t.type == Token::Type::array;
    // A refused enter returns without a leave; from here on, success and failure both pass the one
    // leave below, which keeps the depth balanced.
    if (!r.enter()) return false;
    r.bump();
    Value::Array items;
    Value::Object members;
    bool first = true;
    bool ok = true;
    // Ends with ok false on an error, or with ok true and has false at the end of the container;
    // the code below goes by ok.
    for (;;) {
        bool has = false;
        Value item;
        if (array) {
            if (!(ok = r.next_element(first, has)) || !has) break;
            if (!(ok = read_value(r, item))) break;
            items.push_back(std::move(item));
        } else {
            std::string_view k;
            if (!(ok = r.next_key(first, has, k)) || !has) break;
            std::string key(k);
            if (!(ok = r.colon())) break;
            if (!(ok = read_value(r, item))) break;
            members.push_back({std::move(key), std::move(item)});
        }
    }
    if (ok) {
        ok = array ? r.end_array() : r.end_object();
    } else {
        r.close_after_error(array ? ']' : '}');
    }
    r.leave();
    if (!ok) {
        r.fix_position();
        return false;
    }
    // A container reaches out only here, so a failed read leaves out as it was; the object factory
    // also sorts the members and drops repeated keys.
    out = array ? Value::array(std::move(items)) : Value::object(std::move(members));
    return true;
}

Result<Value> parse_value(std::string_view body, unsigned depth_budget) {
    Reader r(body, depth_budget);
    Value v;
    if (!read_value(r, v) || !r.finish()) return Err{r.take_error()};
    return Result<Value>(std::move(v));
}

void write_value(Writer& w, const Value& v) {
    switch (v.type()) {
    case Value::Type::null: w.null(); break;
    case Value::Type::boolean: w.boolean(v.as_bool()); break;
    case Value::Type::number: {
        const Number& n = v.as_number();
        switch (n.kind) {
        case Number::Kind::u64: w.uint64(n.u); break;
        case Number::Kind::i64: w.int64(n.i); break;
        case Number::Kind::f64:
            if (!w.number(n.f)) w.null();  // a parsed value is always finite
            break;
        }
        break;
    }
    case Value::Type::string: w.string(v.as_string()); break;
    case Value::Type::array:
        w.begin_array();
        for (const Value& item : v.as_array()) write_value(w, item);
        w.end_array();
        break;
    case Value::Type::object:
        w.begin_object();
        // Members come out in key order, not in the order they were read.
        for (const auto& m : v.as_object()) {
            w.key(m.key);
            write_value(w, m.value);
        }
        w.end_object();
        break;
    }
}

std::string to_json(const Value& v) {
    std::string out;
    Writer w(out);
    write_value(w, v);
    return out;
}

}  // namespace common::json
