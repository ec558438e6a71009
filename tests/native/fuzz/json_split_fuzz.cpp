// Reading a long list in parallel must agree with the front-to-back reader
// on any body: the same record or the same error text. The input is padded
// with whitespace so that it is long enough to be split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/json/split.hpp"
#include "json_test_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    body.append(common::json::kParallelMinBytes, ' ');
    // Runs read backwards: no run may depend on an earlier one.
    common::json::ParallelFor backwards = [](std::size_t n, const std::function<void(std::size_t)>& job) {
        for (std::size_t i = n; i-- > 0;) job(i);
    };
    auto seq = common::json::from_slice<jt::ListTablesResponse>(body, jt::kListTablesRecord);
    auto par = common::json::from_slice_parallel<jt::ListTablesResponse>(body, jt::kListTablesRecord, backwards);
    if (seq.ok() != par.ok()) std::abort();
    if (seq.ok() ? !(seq.value() == par.value()) : seq.error().text() != par.error().text()) std::abort();
    return 0;
}
