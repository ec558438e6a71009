// The C++ storage types of a field row, for the engines' source files (not
// for headers that generated code includes).
//
// `with_scalar(type, fn)` calls `fn(std::type_identity<T>{})` with T the C++
// type of a scalar FieldType (every type but Enum and Message); a new scalar
// type is one line here plus its behaviour in each engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/model/table.hpp"

namespace common::model {

template <class Fn>
decltype(auto) with_scalar(FieldType type, Fn&& fn) {
    switch (type) {
        case FieldType::Bool: return fn(std::type_identity<bool>{});
        case FieldType::Int32:
        case FieldType::SInt32:
        case FieldType::SFixed32: return fn(std::type_identity<std::int32_t>{});
        case FieldType::UInt32:
        case FieldType::Fixed32: return fn(std::type_identity<std::uint32_t>{});
        case FieldType::Int64:
        case FieldType::SInt64:
        case FieldType::SFixed64: return fn(std::type_identity<std::int64_t>{});
        case FieldType::UInt64:
        case FieldType::Fixed64: return fn(std::type_identity<std::uint64_t>{});
        case FieldType::Float: return fn(std::type_identity<float>{});
        case FieldType::Double: return fn(std::type_identity<double>{});
        default: return fn(std::type_identity<std::string>{});  // String, Bytes
    }
}

template <class T>
const T& at(const void* msg, const FieldInfo& f) {
    return *static_cast<const T*>(field_ptr(msg, f));
}
template <class T>
T& at(void* msg, const FieldInfo& f) {
    return *static_cast<T*>(field_ptr(msg, f));
}

}  // namespace common::model
