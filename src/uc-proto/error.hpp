// The catalog model layer's error value. Each variant has a fixed display
// text; the binding turns it into "GenericError" with that text and the
// value's debug form (uc_client::error::debug_model_error).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json/error.hpp"
#include "common/url/url.hpp"
#include "common/uuid/uuid.hpp"

namespace uc_proto::error {

class Error {
public:
    // The variants, in declaration order.
    struct NotFound {};
    struct AlreadyExists {};
    struct InvalidTableLocation { std::string message; };
    struct InvalidArgument { std::string message; };
    struct Unauthenticated { std::string message; };
    struct InvalidIdentifier { common::uuid::Error error; };
    struct Generic { std::string message; };
    struct SerDe { common::json::Error error; };
    struct InvalidUrl { common::url::ParseError error; };
    struct Conflict {};

    using Value = std::variant<NotFound, AlreadyExists, InvalidTableLocation, InvalidArgument, Unauthenticated,
                               InvalidIdentifier, Generic, SerDe, InvalidUrl, Conflict>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
    Error(V v) : value_(std::move(v)) {}

    static Error invalid_argument(std::string message) { return Error(InvalidArgument{std::move(message)}); }

    const Value& value() const { return value_; }
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    // The variant's name ("InvalidArgument"), for the debug form.
    std::string_view variant_name() const;
    // The display text ("Invalid Argument: ...").
    std::string display() const;

private:
    Value value_;
};

}  // namespace uc_proto::error
