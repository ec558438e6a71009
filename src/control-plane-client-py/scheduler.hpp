// The six scheduler functions of the module: the scheduler's request,
// result, registration and completion encoded from Python values, requests
// and results decoded back into tuples. The two builders below make the
// request and the registration from native values; the functions themselves
// convert their arguments straight into the message and read the call
// argument's message in place rather than moving a copy in.
//
//   auto request = execution_request("workflows/1", std::nullopt, 0, "org", "user", "actor", std::nullopt,
//                                    true, "credential", std::move(call));
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "control_plane/control_plane/scheduler/v1alpha/scheduler.gen.hpp"

namespace dezudad_control_plane_client_py::scheduler {

namespace v1alpha = ::dezudad::execution::scheduler::v1alpha;
namespace workflow = ::dezudad::execution::workflow::v1alpha;

// The request and the registration as the encoders build them: optional
// fields set when given, the principal and the call always set.
v1alpha::SchedulerExecutionRequest execution_request(std::string root_workflow,
                                                     std::optional<std::string> parent_workflow,
                                                     std::optional<std::uint32_t> call_index,
                                                     std::string organization_id, std::string user_id,
                                                     std::string actor, std::optional<std::string> email,
                                                     std::optional<bool> email_verified,
                                                     std::string workload_credential, workflow::FunctionCall call);
v1alpha::SchedulerExecutionRegistration execution_registration(std::string root_workflow,
                                                               std::optional<std::string> parent_workflow,
                                                               std::optional<std::uint32_t> call_index,
                                                               std::string invocation_id, workflow::FunctionCall call);

// Adds the six functions to the module, in this order:
// "_decode_scheduler_execution_request", "_encode_scheduler_execution_request",
// "_decode_scheduler_execution_result", "_encode_scheduler_execution_result",
// "_encode_scheduler_execution_registration",
// "_encode_scheduler_execution_completion". False with the Python error set
// at the first failure.
bool register_functions(PyObject* module);

}  // namespace dezudad_control_plane_client_py::scheduler
