// Feeds arbitrary bodies to the control-plane family's record readers (every
// reply message, and the request messages with maps of messages and bytes).
// Whatever a reader accepts must write back (every value read from JSON has
// a JSON form), read again to an equal message and write the same text
// again. Any crash, sanitizer report or broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "owned.hpp"
#include "common/json/record.hpp"
#include "common/model/engine.hpp"
#include "common/model/table.hpp"
#include "control_plane/index.gen.hpp"

namespace {

namespace m = common::model;

using fuzz::Owned;

bool read(std::string_view body, Owned& msg, common::json::Error* error = nullptr) {
    common::json::Reader r(body, msg.t.dialect->depth_budget);
    if (common::json::read_record(r, msg.t, msg.p) && r.finish()) return true;
    common::json::Error e = r.take_error();
    // Every error that leaves a whole-body read is positioned inside the body.
    if (!e.has_position() || e.line > body.size() + 1) std::abort();
    if (error) *error = std::move(e);
    return false;
}

void round_trip(std::string_view body, const m::MessageTable& t) {
    Owned first(t);
    if (!read(body, first)) return;
    std::string text, error;
    if (!m::write_json(text, first.p, t, error)) std::abort();
    Owned second(t);
    if (!read(text, second)) std::abort();
    if (!m::equal(first.p, second.p, t)) std::abort();
    std::string again;
    if (!m::write_json(again, second.p, t, error) || again != text) std::abort();
    (void)m::debug_text(second.p, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    static const char* const kNames[] = {
        "dezudad.execution.workflow.v1alpha.Workflow",
        "dezudad.execution.workflow.v1alpha.ListWorkflowsResponse",
        "dezudad.execution.workflow.v1alpha.ExecutionArguments",
        "dezudad.execution.workflow.v1alpha.SerializedFunctionTarget",
        "environment.v1alpha.ListEnvironmentsResponse",
        "container_image.v1alpha.ListContainerImagesResponse",
    };
    const auto& index = sdk_gen::control_plane_index;
    for (const char* name : kNames) {
        for (std::uint32_t i = 0; i < index.message_count; ++i) {
            if (index.messages[i]->full_name == name) round_trip(body, *index.messages[i]);
        }
    }
    return 0;
}
