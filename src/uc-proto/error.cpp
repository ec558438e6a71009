/*
 * Gives an error value its two texts: variant_name looks up the bare name by the variant's index,
 * and display visits the held alternative to build the full sentence. Both depend on the list of
 * alternatives in the header and must change with it.
 */
#include "uc-proto/error.hpp"

#include "common/overload.hpp"

namespace uc_proto::error {

using common::Overload;

std::string_view Error::variant_name() const {
    // Must keep the order of Error::Value: index 3 gives "InvalidArgument". A swapped pair would
    // still compile and give wrong names.
    static constexpr std::string_view kNames[] = {
        "NotFound", "AlreadyExists", "InvalidTableLocation", "InvalidArgument", "Unauthenticated",
        "InvalidIdentifier", "Generic", "SerDe", "InvalidUrl", "Conflict"};
    return kNames[value_.index()];
}

std::string Error::display() const {
    // The visit needs a lambda for each alternative, all returning the same type, hence the
    // explicit std::string on those that return a literal.
    return std::visit(
        Overload{
            [](const NotFound&) -> std::string { return "Entity not found."; },
            [](const AlreadyExists&) -> std::string { return "Already exists"; },
            [](const InvalidTableLocation& v) { return "Invalid table location: " + v.message; },
            [](const InvalidArgument& v) { return "Invalid Argument: " + v.message; },
            [](const Unauthenticated& v) { return "Unauthenticated: " + v.message; },
            [](const InvalidIdentifier& v) { return "Invalid identifier: " + v.error.text(); },
            [](const Generic& v) { return "Generic error: " + v.message; },
            [](const SerDe& v) {
                std::string out = v.error.message;
                if (v.error.line > 0) {
                    out += " at line " + std::to_string(v.error.line) + " column " + std::to_string(v.error.column);
                }
                return out;
            },
            [](const InvalidUrl& v) { return "invalid url: " + std::string(common::url::error_text(v.error)); },
            [](const Conflict&) -> std::string { return "Conflict"; },
        },
        value_);
}

}  // namespace uc_proto::error
