// The binary codec over the control plane's tables in the scheduler's
// dialect (depth, unknown-field and element budgets, the nested length
// limit): the scheduler's request and result and one more message of the
// schema read the input (wire_check.hpp), and each is read again under
// budgets small enough to be reached.
//
// Input: a message byte, a cut byte, three budget bytes (depth, unknown
// fields, element memory), a shape byte; then the message: as it is, or
// (shape bit 0) wrapped in as many levels of length-delimited fields as the
// next byte says, their numbers cycling through the field numbers the
// following bytes give (a count 1-4 and the numbers), so deep nesting of
// real message fields and the depth limit are reached.
#include "control_plane/index.gen.hpp"
#include "fuzz_input.hpp"
#include "wire_check.hpp"

#include <string>
#include <vector>

namespace {

std::string wrap(std::string inner, std::size_t levels, const std::vector<std::uint32_t>& numbers) {
    for (std::size_t i = levels; i-- > 0;) {
        std::string outer = fuzz::varint(std::uint64_t{numbers[i % numbers.size()]} << 3 | 2);
        outer += fuzz::varint(inner.size());
        outer += inner;
        inner.swap(outer);
    }
    return inner;
}

const common::model::MessageTable* find(std::string_view name) {
    const auto& index = sdk_gen::control_plane_index;
    for (std::uint32_t i = 0; i < index.message_count; ++i) {
        if (index.messages[i]->full_name == name) return index.messages[i];
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const common::model::MessageTable* const kRequest =
        find("dezudad.execution.scheduler.v1alpha.SchedulerExecutionRequest");
    static const common::model::MessageTable* const kResult =
        find("dezudad.execution.scheduler.v1alpha.SchedulerExecutionResult");
    fuzz::Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const auto& index = sdk_gen::control_plane_index;
    const common::model::MessageTable& other = *index.messages[in.byte() % index.message_count];
    const std::size_t split = in.byte();
    const common::wire::Dialect& d = common::wire::kSchedulerDialect;
    common::wire::Dialect small = d;
    small.depth = in.byte() % 8;
    small.unknown_fields = in.byte() % 16;
    small.element_memory = std::uint64_t{in.byte()} * 8 + 1;
    std::string body;
    if (in.byte() & 1) {
        const std::size_t levels = in.byte();
        std::vector<std::uint32_t> numbers(in.byte() % 4 + 1);
        for (auto& n : numbers) n = in.byte() % 16 + 1;
        body = wrap(std::string(in.rest), levels, numbers);
    } else {
        body = std::string(in.rest);
    }
    for (const common::model::MessageTable* t : {kRequest, kResult, &other}) {
        fuzz::check(body, split, *t, d);
        fuzz::check_budgets(body, *t, d, small);
    }
    return 0;
}
