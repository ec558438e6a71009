#include "uc-proto/error.hpp"

namespace uc_proto::error {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view Error::variant_name() const {
    static constexpr std::string_view kNames[] = {
        "NotFound", "AlreadyExists", "InvalidTableLocation", "InvalidArgument", "Unauthenticated",
        "InvalidIdentifier", "Generic", "SerDe", "InvalidUrl", "Conflict"};
    return kNames[value_.index()];
}

std::string Error::display() const {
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

namespace {

// The UUID parser's error prints as a record naming its failure; the JSON
// reader's error has a debug form of its own.
void debug_uuid(common::debug::Writer& w, const common::uuid::Error& e) {
    w.begin_struct("UuidError");
    w.field("kind");
    w.unit(e.kind_name());
    w.field("message");
    w.str(e.text());
    w.end_struct();
}

}  // namespace

void Error::debug(common::debug::Writer& w) const {
    const std::string_view name = variant_name();
    std::visit(Overload{
                   [&](const NotFound&) { w.unit(name); },
                   [&](const AlreadyExists&) { w.unit(name); },
                   [&](const Conflict&) { w.unit(name); },
                   [&](const InvalidTableLocation& v) { w.begin_tuple(name); w.str(v.message); w.end_tuple(); },
                   [&](const InvalidArgument& v) { w.begin_tuple(name); w.str(v.message); w.end_tuple(); },
                   [&](const Unauthenticated& v) { w.begin_tuple(name); w.str(v.message); w.end_tuple(); },
                   [&](const Generic& v) { w.begin_tuple(name); w.str(v.message); w.end_tuple(); },
                   [&](const InvalidIdentifier& v) { w.begin_tuple(name); debug_uuid(w, v.error); w.end_tuple(); },
                   [&](const SerDe& v) { w.begin_tuple(name); w.raw(v.error.debug_text()); w.end_tuple(); },
                   [&](const InvalidUrl& v) {
                       w.begin_tuple(name);
                       w.unit(common::url::error_name(v.error));
                       w.end_tuple();
                   },
               },
               value_);
}

std::string Error::pretty() const {
    std::string out;
    common::debug::Writer w(out, true);
    debug(w);
    return out;
}

}  // namespace uc_proto::error
