// Field kinds of generated model messages.
//
// Every generated message is a plain struct of these members; what the
// engines (equality, debug text, JSON writing and reading, the Python
// binding) need to know about a member is in the message's table
// (common/model/table.hpp). Each container here is a thin typed wrapper over
// a non-template storage struct at offset 0, so that an engine can reach any
// field through the table's offset without knowing the concrete type.
//
// This header is included by every generated header: keep it light.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace common::model {

struct MessageTable;
struct EnumTable;

// --- Maps --------------------------------------------------------------------

// String-to-string map. Iteration order is sorted by key, so that writers
// and debug texts are deterministic and a copy iterates like its source.
using StringMap = std::map<std::string, std::string, std::less<>>;

// --- Unknown fields -------------------------------------------------------------

struct UnknownField;
using UnknownFieldList = std::vector<UnknownField>;

// One protobuf field a message received without knowing it. Nothing in the
// JSON road fills these; they are copied and compared with their message.
struct UnknownField {
    enum class Kind : std::uint8_t { Varint, Fixed64, Fixed32, LengthDelimited, Group };
    std::uint32_t number = 0;
    Kind kind = Kind::Varint;
    std::uint64_t value = 0;  // Varint, Fixed64, Fixed32
    std::string bytes;        // LengthDelimited
    UnknownFieldList group;   // Group

    bool operator==(const UnknownField& o) const {
        if (number != o.number || kind != o.kind) return false;
        switch (kind) {
            case Kind::LengthDelimited: return bytes == o.bytes;
            case Kind::Group: return group == o.group;
            default: return value == o.value;
        }
    }
};

// --- Open enums ----------------------------------------------------------------

// Storage of an enum field: the value's number. A number that the enum does
// not declare is an unknown value and is kept unchanged.
struct OpenEnumStorage {
    std::int32_t number = 0;
};

// Value of an enum field of enum E (a generated `enum class E : int32_t`):
// a declared value or a raw number that E does not declare. Whether it is
// known is answered by E's name table (common/model/enums.hpp).
template <class E>
struct OpenEnum : OpenEnumStorage {
    constexpr OpenEnum() = default;
    constexpr OpenEnum(E e) : OpenEnumStorage{static_cast<std::int32_t>(e)} {}  // NOLINT: implicit
    // Any number: a declared one gives the known value, any other the unknown one.
    static constexpr OpenEnum from_number(std::int32_t n) {
        OpenEnum v;
        v.number = n;
        return v;
    }
    constexpr std::int32_t value_number() const { return number; }
    // The value as E; meaningful only when it is known.
    constexpr E as_enum() const { return static_cast<E>(number); }
    friend constexpr bool operator==(const OpenEnum& a, const OpenEnum& b) { return a.number == b.number; }
    friend constexpr bool operator==(const OpenEnum& a, E b) { return a.number == static_cast<std::int32_t>(b); }
};

// Storage of an optional enum field.
struct OptionalEnumStorage {
    std::int32_t number = 0;
    bool set = false;
};

// Optional enum field: unset, or an OpenEnum<E>.
template <class E>
struct OptionalEnum : OptionalEnumStorage {
    constexpr OptionalEnum() = default;
    constexpr OptionalEnum(OpenEnum<E> v) : OptionalEnumStorage{v.number, true} {}  // NOLINT: implicit
    constexpr OptionalEnum(E e) : OptionalEnumStorage{static_cast<std::int32_t>(e), true} {}  // NOLINT
    constexpr bool has_value() const { return set; }
    constexpr explicit operator bool() const { return set; }
    constexpr OpenEnum<E> value() const { return OpenEnum<E>::from_number(number); }
    constexpr OpenEnum<E> operator*() const { return value(); }
    constexpr void reset() { *this = OptionalEnum(); }
    friend constexpr bool operator==(const OptionalEnum& a, const OptionalEnum& b) {
        return a.set == b.set && (!a.set || a.number == b.number);
    }
};

// --- Nested messages ----------------------------------------------------------

// Storage of a nested-message field: an owned message or nothing. The typed
// wrapper below owns the allocation; engines create messages through the
// nested type's table (`MessageTable::create`), which uses `new M`.
struct OptionalMessageStorage {
    void* ptr = nullptr;
};

template <class M>
const M& default_instance() {
    // Made on first use (thread-safe), never destroyed.
    static const M* const instance = new M();
    return *instance;
}

// Nested-message field of type M: unset, or set holding one M. A set field
// whose message is all defaults is still set (it is written as "{}"), but
// compares equal to an unset one.
template <class M>
class OptionalMessage : public OptionalMessageStorage {
public:
    OptionalMessage() = default;
    OptionalMessage(M m) { ptr = new M(std::move(m)); }  // NOLINT: implicit
    OptionalMessage(const OptionalMessage& o) { ptr = o.ptr ? new M(*o.get()) : nullptr; }
    OptionalMessage(OptionalMessage&& o) noexcept { ptr = std::exchange(o.ptr, nullptr); }
    OptionalMessage& operator=(const OptionalMessage& o) {
        if (this != &o) {
            M* copy = o.ptr ? new M(*o.get()) : nullptr;
            clear();
            ptr = copy;
        }
        return *this;
    }
    OptionalMessage& operator=(OptionalMessage&& o) noexcept {
        if (this != &o) {
            clear();
            ptr = std::exchange(o.ptr, nullptr);
        }
        return *this;
    }
    ~OptionalMessage() { clear(); }

    bool has_value() const { return ptr != nullptr; }
    explicit operator bool() const { return ptr != nullptr; }
    // The held message, or M's default instance when unset.
    const M& value() const { return ptr ? *get() : default_instance<M>(); }
    const M& operator*() const { return value(); }
    const M* operator->() const { return &value(); }
    // The held message, made (all defaults) when unset.
    M& mut() {
        if (!ptr) ptr = new M();
        return *get();
    }
    void set(M m) {
        M* fresh = new M(std::move(m));
        clear();
        ptr = fresh;
    }
    void clear() {
        delete get();
        ptr = nullptr;
    }
    // Unset equals a set all-default message.
    friend bool operator==(const OptionalMessage& a, const OptionalMessage& b) {
        if (!a.ptr && !b.ptr) return true;
        return a.value() == b.value();
    }

private:
    M* get() const { return static_cast<M*>(ptr); }
};

}  // namespace common::model
