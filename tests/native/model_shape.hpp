// The storage shapes of the catalog's field rows, named for tests that fill
// or sample every field: a row's type, cardinality and presence together.
#pragma once

#include "common/model/table.hpp"

namespace model_shape {

// Folds a field row's cardinality, type and presence into one value that a test can switch on.
// Cardinality decides first, so presence only matters for singular fields, and rows without a
// shape of their own come out as Other, which callers have to expect.
enum class Shape {
    String,
    Bool,
    Int32,
    Int64,
    Enum,
    OptionalString,
    OptionalBool,
    OptionalInt32,
    OptionalInt64,
    OptionalEnum,
    StringList,
    MessageList,
    Map,
    Message,
    Other,
};

inline Shape shape_of(const common::model::FieldInfo& f) {
    using common::model::Cardinality;
    using common::model::FieldType;
    using common::model::Presence;
    if (f.card == Cardinality::Map) return Shape::Map;
    if (f.card == Cardinality::Repeated) {
        if (f.type == FieldType::Message) return Shape::MessageList;
        // A repeated Int32 or Enum gives Other, not its singular shape.
        return f.type == FieldType::String ? Shape::StringList : Shape::Other;
    }
    const bool opt = f.presence == Presence::Explicit;
    switch (f.type) {
        case FieldType::String: return opt ? Shape::OptionalString : Shape::String;
        case FieldType::Bool: return opt ? Shape::OptionalBool : Shape::Bool;
        case FieldType::Int32: return opt ? Shape::OptionalInt32 : Shape::Int32;
        case FieldType::Int64: return opt ? Shape::OptionalInt64 : Shape::Int64;
        case FieldType::Enum: return opt ? Shape::OptionalEnum : Shape::Enum;
        // Presence is ignored here: an Explicit message field is still Message.
        case FieldType::Message: return Shape::Message;
        // Other does not tell whether the field had explicit presence.
        default: return Shape::Other;
    }
}

}  // namespace model_shape
