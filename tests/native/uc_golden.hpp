// Helpers of the catalog golden tests: a reply body is read through a
// message's table and shown in a canonical form (the message written back
// by the JSON writer, which shows presence exactly), or as its error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/model/engine.hpp"
#include "common/model/table.hpp"

namespace uc_golden {

namespace m = common::model;

struct Owned {
    const m::MessageTable* t;
    void* p;
    explicit Owned(const m::MessageTable& table) : t(&table), p(table.ops->create()) {}
    Owned(const Owned&) = delete;
    ~Owned() { t->ops->destroy(p); }
};

// "json:<canonical JSON>" or "debug:<debug text>" of the record read from
// `body`, or "error:<text with position>".
inline std::string read(const m::MessageTable& t, std::string_view body, bool debug = false) {
    Owned o(t);
    common::json::Reader r(body, t.dialect->depth_budget);
    if (!common::json::read_record(r, t, o.p) || !r.finish()) return "error:" + r.take_error().text();
    return debug ? "debug:" + m::debug_text(o.p, t) : "json:" + m::to_json(o.p, t);
}

struct ReadCase {
    const m::MessageTable* table;
    const char* body;
    // "json:...", "debug:..." or "error:..."; an error ending in "column *"
    // matches any column (for cases whose position the test does not fix).
    const char* want;
};

inline void check_reads(std::initializer_list<ReadCase> cases) {
    for (const auto& c : cases) {
        std::string_view want = c.want;
        bool debug = want.substr(0, 6) == "debug:";
        std::string got = read(*c.table, c.body, debug);
        if (want.size() > 2 && want.substr(want.size() - 2) == " *" && got.size() >= want.size() - 1 &&
            got.find_first_not_of("0123456789", want.size() - 1) == std::string::npos) {
            got = got.substr(0, want.size() - 1) + "*";
        }
        EXPECT_EQ(got, want) << c.table->name << " <- " << c.body;
    }
}

template <class M>
struct WriteCase {
    const char* what;
    void (*fill)(M&);
    const char* json;
};

template <class M>
void check_writes(std::initializer_list<WriteCase<M>> cases) {
    for (const auto& c : cases) {
        M msg;
        c.fill(msg);
        EXPECT_EQ(m::to_json(msg), c.json) << c.what;
    }
}

}  // namespace uc_golden
