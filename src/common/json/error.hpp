// The JSON reader's error value and the result type of the whole-body entries.
//
// Generated and hand-written readers never build an Error themselves except
// through the Reader (reader.hpp), which positions it. Callers outside the JSON
// code only look at `text()` (the message with its " at line L column C"
// suffix) or wrap the error in their own error value.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace common::json {

struct Error {
    std::string message;
    // 1-based line of the position; 0 while the error has no position yet
    // (an error of a parsed-value reader, or a record-level error that the
    // enclosing record reader positions after its closing check).
    std::size_t line = 0;
    // Column of the position, counted in bytes from the start of the line.
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // The message, followed by " at line {} column {}" when positioned.
    std::string text() const;
    // The debug form inside error reports:
    // Error("EOF while parsing a value", line: 1, column: 0).
    std::string debug_text() const;

    bool operator==(const Error&) const = default;
};

// A value or the JSON reader's error (`Err{e}` for the error).
using common::Err;
template <class T>
using Result = common::Result<T, Error>;

}  // namespace common::json
