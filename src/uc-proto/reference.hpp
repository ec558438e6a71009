// Catalog reference URLs: a volume ("uc:///Volumes/<catalog>/<schema>/<volume>
// [/<path>]" or "vol+dbfs:/Volumes/..."), a table
// ("uc:///Tables/<catalog>/<schema>/<table>"), or a plain storage URL of a
// cloud, file or HTTP scheme, kept whole.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/url/result.hpp"
#include "common/url/url.hpp"
#include "uc-proto/error.hpp"

namespace uc_proto {

class UCReference {
public:
    // Names are percent-decoded; `path` is the rest of the path, undecoded,
    // segments joined by single "/" ("" for the volume root).
    struct Volume {
        std::string catalog;
        std::string schema;
        std::string volume;
        std::string path;
        bool operator==(const Volume&) const = default;
    };
    struct Table {
        std::string catalog;
        std::string schema;
        std::string table;
        bool operator==(const Table&) const = default;
    };
    struct Url {
        common::url::Url url;
        bool operator==(const Url&) const = default;
    };
    using Value = std::variant<Volume, Table, Url>;

    explicit UCReference(Value value) : value_(std::move(value)) {}

    // Every failure is error::Error::InvalidArgument with the reason.
    static common::url::Result<UCReference, error::Error> parse(std::string_view text);

    const Value& value() const { return value_; }
    // "volume", "table" or "path".
    std::string_view kind() const;
    // The payload as (key, value) pairs: catalog, schema, volume, path; or
    // catalog, schema, table; or url (the URL's serialization).
    std::vector<std::pair<std::string_view, std::string>> payload() const;

    bool operator==(const UCReference&) const = default;

private:
    Value value_;
};

// The UTF-8 check of decoded names: absent for valid UTF-8, otherwise
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}", i the count of valid bytes before the fault.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace uc_proto
