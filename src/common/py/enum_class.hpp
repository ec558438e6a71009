// Enum classes: one Python class per native enum, whose only instances are
// one cached value object per value, made when the class is made. A value
// object converts to its number with int(), prints as "Class.NAME" and
// compares equal to its own value and to its number.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/model/table.hpp"
#include "common/py/once.hpp"

namespace common::py {

// The values come from the enum's one table (common/model/table.hpp); their
// names are the generator's string literals, so `name.data()` ends in a NUL.
using EnumValue = common::model::EnumValueInfo;

// One enum class: static description plus its process-wide slots. Define one
// per enum with static storage duration (the generator emits them).
class EnumClass {
public:
    // `qualified` is "builtins.<Name>"; the table's values are in
    // declaration order, the zero value first.
    constexpr EnumClass(const char* qualified, const common::model::EnumTable* table)
        : qualified_(qualified), table_(table) {}

    // The class object (borrowed), made on first need; nullptr with an error.
    PyObject* type();

    // Position of a number in the value table, or -1.
    std::ptrdiff_t position(std::int64_t number) const;

    // Required form: the value object of `number`, or of the zero value when
    // the number is not a value of the enum. New reference.
    PyObject* lookup(std::int64_t number);
    // Optional form: None when unset or when the number is not a value.
    PyObject* lookup(std::optional<std::int64_t> number);

    // Reads a value object of this class into its number; anything else gets
    // TypeError "'<type>' object is not an instance of '<Name>'".
    bool read(PyObject* obj, std::int32_t& number);

    const char* name() const;
    const EnumValue* values() const { return table_->values; }
    std::size_t count() const { return table_->value_count; }

private:
    PyObject* make_type();
    void build_index();

    const char* qualified_;
    const common::model::EnumTable* table_;
    OnceSlot type_;
    // The value objects by position, published together with the class.
    PyObject** singletons_ = nullptr;
    PyObject** pending_ = nullptr;
    // Dense number-to-position map, numbers 0..index_size_-1; -1 for gaps.
    std::int16_t* index_ = nullptr;
    std::int64_t index_size_ = 0;
};

}  // namespace common::py
