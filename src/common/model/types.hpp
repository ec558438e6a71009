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

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/model/block_cache.hpp"

namespace common::model {

struct MessageTable;
struct EnumTable;

// --- Maps --------------------------------------------------------------------

// String-to-string map: the entries in one vector, sorted by key, keys
// unique. Iteration order is sorted by key, so that writers and debug texts
// are deterministic and a copy iterates like its source. The interface is the
// part of std::map's that model code uses; an entry's key must not be changed
// through an iterator. One allocation holds every entry (a tree would take
// one per entry).
class StringMap {
public:
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = std::pair<std::string, std::string>;
    using size_type = std::size_t;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    StringMap() = default;
    // Like std::map: of repeated keys the first one stays.
    StringMap(std::initializer_list<value_type> entries) { insert(entries); }
    template <class It>
    StringMap(It first, It last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }
    StringMap& operator=(std::initializer_list<value_type> entries) {
        clear();
        insert(entries);
        return *this;
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.cbegin(); }
    const_iterator cend() const { return entries_.cend(); }
    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    void swap(StringMap& o) noexcept { entries_.swap(o.entries_); }
    void reserve(size_type n) { entries_.reserve(n); }

    // The first entry whose key is not less than `key`.
    iterator lower_bound(std::string_view key) { return entries_.begin() + lower_index(key); }
    const_iterator lower_bound(std::string_view key) const { return entries_.begin() + lower_index(key); }
    iterator find(std::string_view key) {
        auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    const_iterator find(std::string_view key) const {
        auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
    std::string& at(std::string_view key);
    const std::string& at(std::string_view key) const;

    // A new entry only when the key is absent (the existing entry otherwise).
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        auto it = lower_bound(key_view(key));
        if (it != end() && it->first == key_view(key)) return {it, false};
        return {entries_.emplace(it, std::string(std::forward<K>(key)), std::string(std::forward<V>(value))), true};
    }
    template <class K, class... V>
    std::pair<iterator, bool> try_emplace(K&& key, V&&... value) {
        auto it = lower_bound(key_view(key));
        if (it != end() && it->first == key_view(key)) return {it, false};
        return {entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                 std::forward_as_tuple(std::forward<V>(value)...)),
                true};
    }
    std::pair<iterator, bool> insert(value_type entry) {
        return emplace(std::move(entry.first), std::move(entry.second));
    }
    void insert(std::initializer_list<value_type> entries) {
        for (const auto& e : entries) emplace(e.first, e.second);
    }
    // Inserts, or replaces the value of an existing key.
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
        auto it = lower_bound(key_view(key));
        if (it != end() && it->first == key_view(key)) {
            it->second = std::forward<V>(value);
            return {it, false};
        }
        return {entries_.emplace(it, std::string(std::forward<K>(key)), std::string(std::forward<V>(value))), true};
    }
    template <class K>
    std::string& operator[](K&& key) {
        return try_emplace(std::forward<K>(key)).first->second;
    }
    size_type erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return 0;
        entries_.erase(it);
        return 1;
    }
    iterator erase(const_iterator it) { return entries_.erase(it); }

    // Replaces the whole content by `n` entries in any order, moved from;
    // of repeated keys the later one wins. The map holds exactly n entries'
    // room (fewer when keys repeat).
    void assign_entries(value_type* entries, size_type n);
    // The same from a vector, whose storage the map takes when its keys
    // ascend (no second vector is made).
    void assign_entries(std::vector<value_type>&& entries);

    friend bool operator==(const StringMap& a, const StringMap& b) { return a.entries_ == b.entries_; }

private:
    static std::string_view key_view(std::string_view k) { return k; }
    size_type lower_index(std::string_view key) const {
        // Entries often arrive in order: try the end first.
        size_type lo = 0, hi = entries_.size();
        if (hi != 0 && std::string_view(entries_[hi - 1].first) < key) return hi;
        while (lo < hi) {
            size_type mid = (lo + hi) / 2;
            if (std::string_view(entries_[mid].first) < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    std::vector<value_type> entries_;
};

// --- Unknown fields -------------------------------------------------------------

struct UnknownField;

// The unknown fields of one message: a list that costs one pointer while it
// is empty (as it always is on the JSON road). Copies are deep; equality
// compares the lists.
class UnknownFieldList {
public:
    using value_type = UnknownField;
    using iterator = UnknownField*;
    using const_iterator = const UnknownField*;

    UnknownFieldList() = default;
    UnknownFieldList(std::initializer_list<UnknownField> fields);
    UnknownFieldList(const UnknownFieldList& o);
    UnknownFieldList(UnknownFieldList&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
    UnknownFieldList& operator=(const UnknownFieldList& o);
    UnknownFieldList& operator=(UnknownFieldList&& o) noexcept {
        if (this != &o) {
            reset();
            list_ = std::exchange(o.list_, nullptr);
        }
        return *this;
    }
    ~UnknownFieldList() {
        if (list_) reset();
    }

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    void clear() { reset(); }
    UnknownField& operator[](std::size_t i);
    const UnknownField& operator[](std::size_t i) const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    void push_back(UnknownField f);
    template <class... A>
    UnknownField& emplace_back(A&&... a);

    friend bool operator==(const UnknownFieldList& a, const UnknownFieldList& b);

private:
    std::vector<UnknownField>& list();
    void reset();
    std::vector<UnknownField>* list_ = nullptr;
};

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

inline UnknownFieldList::UnknownFieldList(std::initializer_list<UnknownField> fields) {
    if (fields.size() != 0) list_ = new std::vector<UnknownField>(fields);
}
inline UnknownFieldList::UnknownFieldList(const UnknownFieldList& o)
    : list_(o.list_ && !o.list_->empty() ? new std::vector<UnknownField>(*o.list_) : nullptr) {}
inline UnknownFieldList& UnknownFieldList::operator=(const UnknownFieldList& o) {
    if (this != &o) {
        UnknownFieldList copy(o);
        std::swap(list_, copy.list_);
    }
    return *this;
}
inline void UnknownFieldList::reset() {
    delete list_;
    list_ = nullptr;
}
inline std::vector<UnknownField>& UnknownFieldList::list() {
    if (!list_) list_ = new std::vector<UnknownField>();
    return *list_;
}
inline std::size_t UnknownFieldList::size() const { return list_ ? list_->size() : 0; }
inline UnknownField& UnknownFieldList::operator[](std::size_t i) { return (*list_)[i]; }
inline const UnknownField& UnknownFieldList::operator[](std::size_t i) const { return (*list_)[i]; }
inline UnknownField* UnknownFieldList::begin() { return list_ ? list_->data() : nullptr; }
inline UnknownField* UnknownFieldList::end() { return list_ ? list_->data() + list_->size() : nullptr; }
inline const UnknownField* UnknownFieldList::begin() const { return list_ ? list_->data() : nullptr; }
inline const UnknownField* UnknownFieldList::end() const {
    return list_ ? list_->data() + list_->size() : nullptr;
}
inline void UnknownFieldList::push_back(UnknownField f) { list().push_back(std::move(f)); }
template <class... A>
UnknownField& UnknownFieldList::emplace_back(A&&... a) {
    return list().emplace_back(std::forward<A>(a)...);
}
inline bool operator==(const UnknownFieldList& a, const UnknownFieldList& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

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

// --- Message storage ------------------------------------------------------------

// Storage of one message of the binary-codec families (their structs' own
// `operator new` and `operator delete`): blocks of up to 512 bytes are kept
// per thread (up to 1 MiB per size, 2 MiB in all) and reused, since a
// decoded payload makes and a dropped one frees many nested messages of a
// few sizes (a large scheduler payload holds thousands of values). A block
// may be freed on any thread; larger ones go straight to the heap. Both
// are inline (block_cache.hpp), and inside a `CacheClaim` they reach the
// thread's cache without a lookup of its thread-local storage.
inline void* message_alloc(std::size_t n) { return take_block(this_thread_blocks(), n); }
inline void message_free(void* p, std::size_t n) noexcept {
    if (p != nullptr) give_block(this_thread_blocks(), p, n);
}

// Storage of a list of such messages (`MessageList<M>`): its elements'
// room comes from the same block cache (a short list of map entries or
// values is one block), and an element added without a value is
// default-initialised: every member of a generated message has its own
// initialiser, so nothing is zeroed before the members are set (a
// value-initialised element would be cleared byte by byte first).
template <class M>
struct MessageAllocator {
    using value_type = M;
    MessageAllocator() = default;
    template <class U>
    MessageAllocator(const MessageAllocator<U>&) noexcept {}  // NOLINT: implicit, as allocators are
    M* allocate(std::size_t n) {
        if (n > std::size_t(-1) / 2 / sizeof(M)) throw std::bad_array_new_length();
        return static_cast<M*>(message_alloc(n * sizeof(M)));
    }
    void deallocate(M* p, std::size_t n) noexcept { message_free(p, n * sizeof(M)); }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        if constexpr (sizeof...(A) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
        }
    }
    friend bool operator==(const MessageAllocator&, const MessageAllocator&) { return true; }
};

template <class M>
using MessageList = std::vector<M, MessageAllocator<M>>;

// Whether M's messages come from the block cache (its struct has the
// cache's own `operator new`): its lists are then MessageLists.
template <class M>
concept BlockCached = requires(std::size_t n) { M::operator new(n); };

// The storage of a list of M, as the generator declares it (M complete).
template <class M>
using ListOf = std::conditional_t<BlockCached<M>, MessageList<M>, std::vector<M>>;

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
    // (Default-initialised: every member of a generated message has its
    // initialiser, and nothing is cleared before.)
    M& mut() {
        if (!ptr) ptr = new M;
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
