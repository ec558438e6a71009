// Reading a model message from a parsed JSON value (JsonValue), the road of
// the temporary-credential flows. The rules differ from reading reply text:
//   - the message must be a JSON object (an array is refused);
//   - a plain field given twice takes the later value, without error;
//   - a oneof member given as null is absent; a second non-null member fails
//     with "multiple oneof fields set for '<group>'";
//   - a member message is read from an object (each field once: "duplicate
//     field `<name>`") or from an array of its fields in order ("invalid
//     length N, expected fewer elements in array" when too long);
//   - errors carry no position.
// Field kinds served: string, int64, and oneof members that are messages
// made of strings.
#pragma once

#include <string>

#include "common/json/error.hpp"
#include "common/model/table.hpp"
#include "uc-proto/json_value.hpp"

namespace uc_proto {

// Reads `value` into `msg` (default built) of type `t`. On failure returns
// the unpositioned error; the caller discards `msg`.
bool read_message_from_value(const JsonValue& value, void* msg, const common::model::MessageTable& t,
                             common::json::Error& error);

}  // namespace uc_proto
