// The operation table of a REST family: one constant `OperationDesc` per
// operation, generated from the schema's operations (codegen/emit_rest.py),
// and run by the one type-erased pipeline (pipeline.hpp) with the family's
// traits. Data only: this header is what the generated rows and Python
// method tables include.
#pragma once

#include <cstdint>
#include <string_view>

namespace common::model {
struct MessageTable;
}

namespace rest {

// One query key: the request field (index into its MessageTable's fields)
// whose name is the key. `always`: sent on every request (a plain string,
// also when empty); otherwise sent only when the optional field is set.
struct QueryKey {
    std::uint16_t field;
    bool always;
};

// The fields a paged listing walks its pages with.
struct Paging {
    std::uint16_t page_token;       // request field: optional string, set before each page
    std::uint16_t max_results;      // request field: optional int32, the item budget
    std::uint16_t items;            // reply field: the page's list of items
    std::uint16_t next_page_token;  // reply field: a string, optional or plain (empty: no further page)
};

struct OperationDesc {
    std::string_view method;  // "GET", "POST", "PATCH", "DELETE"
    // Relative path below the base URL; each "{}" takes the next path field.
    std::string_view path;
    const std::uint16_t* path_fields;
    std::uint8_t path_field_count;
    const QueryKey* query;
    std::uint8_t query_count;
    // The whole request message is the JSON body.
    bool body;
    const common::model::MessageTable* request;
    // The reply message; nullptr when the reply body is not decoded.
    const common::model::MessageTable* reply;
    // Set for a paged listing (whose reply is one page).
    const Paging* paging;
};

}  // namespace rest
