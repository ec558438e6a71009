// The binary protobuf codec engine: encodes and decodes any generated
// message by walking its one table (common/model/table.hpp), the same rows
// the JSON and Python engines walk.
//
//   std::string body = common::wire::encode(request);
//   Reply reply;
//   std::string error;
//   if (!common::wire::merge(body, reply, common::wire::kFileServiceDialect, error)) ... error ...
//
// The engine walks a plan made once per table from its rows (on first use,
// kept for the process): per field its storage's offset, one code for how it
// is read and written, its tag's bytes and the nested message's plan, an
// index from field number to field, and a table by one-byte tag for the
// fields the decoder reads on its short path. Plans are kept by the table's
// address, so a table must last as long as the process (generated tables
// do).
//
// Encoding is one pass from the end of the encoding backwards (a nested
// message's fields are written before its length, so no size pass is
// needed), into a scratch buffer that is then copied once to where the
// caller wants the bytes. Fields go in number order, a message's kept
// unknown fields after them. A field of implicit presence is
// written only when it is not its default (empty, zero, false; a float or
// double of any bits but all zero bits), an explicit one whenever it is set,
// a oneof member whenever it is the active one; numeric lists are packed
// unless the row says otherwise; map entries always carry key and value.
//
// Decoding merges into the message it is given: scalars and strings of a
// later occurrence replace, lists grow, map entries are added or replace,
// nested messages merge, a oneof takes the later member (merging when it is
// the same one), unknown fields are kept in the order read. What the two
// dialects decide differently (budgets, the length limit of nested
// messages) is a `Dialect`; every decode error is one of the texts below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/model/table.hpp"

namespace common::wire {

struct Dialect {
    // Levels of nested messages and unknown groups below the top.
    std::uint32_t depth;
    // Kept unknown fields (a group and every field inside it count one each).
    std::uint64_t unknown_fields;
    // In-memory bytes of list elements and map entries; 0: no budget.
    std::uint64_t element_memory;
    // Whether a nested message's length of 2^31 or more fails with
    // kSizeLimitText (else only the input bounds it).
    bool nested_length_limit;
};

// Replies of the file service: depth 100, a million unknown fields.
extern const Dialect kFileServiceDialect;
// Scheduler payloads: depth 100, a million unknown fields, 32 MiB of list
// elements and map entries, nested lengths below 2 GiB.
extern const Dialect kSchedulerDialect;

// Decode error texts ("{}" stands for a decimal number).
namespace text {
inline constexpr std::string_view kEnd = "unexpected end of buffer";
inline constexpr std::string_view kVarint = "varint exceeded maximum length of 10 bytes";
inline constexpr std::string_view kWireType = "invalid wire type: {}";
inline constexpr std::string_view kFieldNumber = "invalid field number";
inline constexpr std::string_view kMismatch = "wire type mismatch on field {}: expected {}, got {}";
inline constexpr std::string_view kUtf8 = "invalid UTF-8 in string field";
inline constexpr std::string_view kRecursion = "recursion limit exceeded";
inline constexpr std::string_view kEndGroup = "invalid end-group tag: field number {}";
inline constexpr std::string_view kUnknownLimit = "unknown field limit exceeded";
inline constexpr std::string_view kElementLimit = "element memory limit exceeded";
inline constexpr std::string_view kSizeLimit =
    "message length exceeds the size limit (protobuf messages are at most 2 GiB; "
    "a smaller decode limit may be configured)";
}  // namespace text

// The bytes of the tag written before a value of the field of `t` stored at
// `offset` (`offsetof` the generated struct's member): its number and wire
// type, as a varint. Empty when no field of `t` is stored there.
std::string field_tag(const common::model::MessageTable& t, std::size_t offset);

// The encoded length of a message's fields (no tag or length of its own),
// clamped to 4,294,967,295.
std::uint32_t encoded_size(const void* msg, const common::model::MessageTable& t);

// Appends the message's encoding to `out`.
void encode(const void* msg, const common::model::MessageTable& t, std::string& out);

// Encodes into the storage that `place(n, context)` gives for the n bytes
// of the encoding (a Python bytes object, say); false when it gives nullptr.
bool encode_to(const void* msg, const common::model::MessageTable& t, char* (*place)(std::size_t n, void* context),
               void* context);

// Reads `in` as one whole message and merges it into `msg`. False with the
// error text in `error`; the message is then partly filled and should be
// discarded.
bool merge(std::string_view in, void* msg, const common::model::MessageTable& t, const Dialect& d,
           std::string& error);

// Typed entry points for generated messages.
template <class M>
std::string encode(const M& m) {
    std::string out;
    encode(&m, message_table(static_cast<const M*>(nullptr)), out);
    return out;
}
template <class M>
bool merge(std::string_view in, M& m, const Dialect& d, std::string& error) {
    return merge(in, &m, message_table(static_cast<const M*>(nullptr)), d, error);
}

}  // namespace common::wire
