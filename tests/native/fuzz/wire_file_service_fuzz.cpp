// The binary codec over the file service's own tables, in its dialect: every
// message of the schema reads the input (wire_check.hpp: error texts, round
// trip, the input cut in two and merged). The first input byte chooses the
// cut; the rest is the message.
#include "file_service/index.gen.hpp"
#include "fuzz_input.hpp"
#include "wire_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const std::size_t split = in.byte();
    const auto& index = sdk_gen::file_service_index;
    for (std::uint32_t i = 0; i < index.message_count; ++i) {
        fuzz::check(in.rest, split, *index.messages[i], common::wire::kFileServiceDialect);
    }
    return 0;
}
