// A message of a given table made for one fuzz input and destroyed with it.
#pragma once

#include "common/model/table.hpp"

namespace fuzz {

struct Owned {
    const common::model::MessageTable& t;
    void* p;
    explicit Owned(const common::model::MessageTable& table) : t(table), p(table.ops->create()) {}
    ~Owned() { t.ops->destroy(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

}  // namespace fuzz
