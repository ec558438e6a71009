// Feeds arbitrary bodies to the JSON reader, the record engine in every form
// (plain, oneof, each family's dialect) and the text helpers. Any crash,
// sanitizer report or broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/debug/writer.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/text/base64.hpp"
#include "common/text/decimal.hpp"
#include "common/text/float.hpp"
#include "common/text/rfc3339.hpp"
#include "common/text/utf8.hpp"
#include "json_test_records.hpp"

namespace {

template <class T>
void read_as(std::string_view body, const common::json::RecordDesc& desc) {
    auto r = common::json::from_slice<T>(body, desc);
    // Every error that leaves a whole-body read is positioned inside the body.
    if (!r.ok() && (!r.error().has_position() || r.error().line > body.size() + 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    read_as<jt::ListTablesResponse>(body, jt::kListTablesRecord);
    read_as<jt::PolicyInfo>(body, jt::kPolicyInfoRecord);
    read_as<jt::Recipient>(body, jt::kRecipientRecord);
    read_as<jt::TemporaryCredential>(body, jt::kTemporaryCredentialRecord);
    read_as<jt::Environment>(body, jt::kEnvironmentRecord);

    // A parsed value writes back to text that parses to the same value, and
    // that text reads as a record whenever the original does.
    if (auto v = common::json::parse_value(body); v.ok()) {
        std::string text = common::json::to_json(v.value());
        auto again = common::json::parse_value(text);
        if (!again.ok() || !(again.value() == v.value())) std::abort();
        auto direct = common::json::from_slice<jt::Recipient>(body, jt::kRecipientRecord);
        auto via = common::json::from_slice<jt::Recipient>(text, jt::kRecipientRecord);
        if (direct.ok() && !via.ok()) std::abort();
    }

    for (bool use_depth : {false, true}) {
        common::json::Reader r(body);
        if (r.skip_value(use_depth)) r.finish();
    }

    std::string out;
    common::debug::append_quoted(out, body);
    out = common::text::lossy_utf8(body);
    if (!common::text::is_valid_utf8(out)) std::abort();
    (void)common::text::parse_exact_integer(body);
    if (auto ts = common::text::parse_rfc3339(body)) {
        std::string text, error;
        if (!common::text::append_rfc3339(text, *ts, error)) std::abort();
        if (common::text::parse_rfc3339(text) != ts) std::abort();
    }
    if (auto bytes = common::text::base64_decode(body)) {
        if (common::text::base64_encode(*bytes) != body) std::abort();
    }
    if (size == 8) {
        double d;
        std::memcpy(&d, data, 8);
        (void)common::text::format_json_float(d);
        (void)common::text::format_debug_float(d);
    }
    return 0;
}
