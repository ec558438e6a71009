// libFuzzer target: the binary codec engine decodes any input in both
// dialects without crashing; what it accepts encodes (at the size the size
// pass gives) to bytes that decode again and encode to the same bytes. The
// input is read as an Everything and as a Sparse (field numbers far apart).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/wire/codec.hpp"
#include "probe/probe/v1/wire.gen.hpp"

namespace {

template <class M>
void check(std::string_view in, const common::wire::Dialect& d) {
    M m;
    std::string error;
    if (!common::wire::merge(in, m, d, error)) {
        if (error.empty()) std::abort();
        return;
    }
    const std::string once = common::wire::encode(m);
    if (once.size() != common::wire::encoded_size(&m, message_table(static_cast<const M*>(nullptr)))) std::abort();
    M again;
    if (!common::wire::merge(once, again, d, error)) std::abort();
    if (common::wire::encode(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    check<probe::v1::Everything>(in, common::wire::kFileServiceDialect);
    check<probe::v1::Everything>(in, common::wire::kSchedulerDialect);
    check<probe::v1::Sparse>(in, common::wire::kFileServiceDialect);
    return 0;
}
