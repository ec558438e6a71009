// Name tables of generated enums: `value_name`, `from_value_name`,
// `from_number` and `is_known` for every generated enum E. The generator
// declares `const EnumTable& enum_table(E)` beside each enum, found by
// argument-dependent lookup.
#pragma once

#include <optional>
#include <string_view>

#include "common/model/table.hpp"
#include "common/model/types.hpp"

namespace common::model {

template <class E>
const EnumTable& table_of_enum() {
    return enum_table(E{});
}

// The proto value name of a declared value ("MANAGED"); empty for a number
// that E does not declare.
template <class E>
std::string_view value_name(E e) {
    const EnumValueInfo* v = table_of_enum<E>().by_number(static_cast<std::int32_t>(e));
    return v ? v->name : std::string_view{};
}

// The value whose proto value name equals `name` byte for byte, or nothing.
template <class E>
std::optional<E> from_value_name(std::string_view name) {
    const EnumValueInfo* v = table_of_enum<E>().by_name(name);
    if (!v) return std::nullopt;
    return static_cast<E>(v->number);
}

// The known value for a declared number, otherwise the unknown value holding it.
template <class E>
OpenEnum<E> from_number(std::int32_t n) {
    return OpenEnum<E>::from_number(n);
}

template <class E>
bool is_known(OpenEnum<E> v) {
    return table_of_enum<E>().by_number(v.number) != nullptr;
}

// The known value, or nothing for an unknown one.
template <class E>
std::optional<E> known(OpenEnum<E> v) {
    if (!is_known(v)) return std::nullopt;
    return static_cast<E>(v.number);
}

}  // namespace common::model
