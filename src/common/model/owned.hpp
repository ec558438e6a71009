// One message of any generated type, owned through its table: what the
// type-erased layers (the operation pipeline, the Python method engine) hold
// a request or a reply in without naming its type.
#pragma once

#include <utility>

#include "common/model/table.hpp"

namespace common::model {

class OwnedMessage {
public:
    OwnedMessage() = default;
    // A default message of the table's type.
    explicit OwnedMessage(const MessageTable& table) : table_(&table), msg_(table.ops->create()) {}
    OwnedMessage(OwnedMessage&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), msg_(std::exchange(other.msg_, nullptr)) {}
    OwnedMessage& operator=(OwnedMessage&& other) noexcept {
        if (this != &other) {
            reset();
            table_ = std::exchange(other.table_, nullptr);
            msg_ = std::exchange(other.msg_, nullptr);
        }
        return *this;
    }
    OwnedMessage(const OwnedMessage&) = delete;
    OwnedMessage& operator=(const OwnedMessage&) = delete;
    ~OwnedMessage() { reset(); }

    // Nothing held (an operation whose reply is not read).
    bool empty() const { return msg_ == nullptr; }
    void* get() const { return msg_; }
    const MessageTable* table() const { return table_; }
    void reset() {
        if (msg_ != nullptr) table_->ops->destroy(msg_);
        msg_ = nullptr;
    }
    // The message moved out as its own type M (the table's type).
    template <class M>
    M take() && {
        return std::move(*static_cast<M*>(msg_));
    }

private:
    const MessageTable* table_ = nullptr;
    void* msg_ = nullptr;
};

}  // namespace common::model
