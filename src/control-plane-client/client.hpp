// The native control-plane client: `ExecutionClient` (the base URL, whose
// path ends in "/", and the transport client) hands out the request
// builders of the generated per-service clients (its generated entry
// points), and the resource clients that act on one named workflow,
// environment or container image. Nothing here sends: a builder is sent by
// its `send()`.
#pragma once

#include <string>
#include <utility>

#include "control_plane_rest/index.gen.hpp"

namespace dezudad_control_plane_client {

namespace workflow_api = codegen::workflow;
namespace environment_api = codegen::environment;
namespace container_image_api = codegen::container_image;

// The resource clients (rest::NamedClient): the resource name, exactly as
// given, and the service client of its kind.
class WorkflowClient : public rest::NamedClient<workflow_api::WorkflowServiceClient> {
public:
    using NamedClient::NamedClient;
    workflow_api::GetWorkflowBuilder get() const { return make<workflow_api::GetWorkflowBuilder>(); }
    workflow_api::CancelWorkflowBuilder cancel_workflow() const { return make<workflow_api::CancelWorkflowBuilder>(); }
};

class EnvironmentClient : public rest::NamedClient<environment_api::EnvironmentServiceClient> {
public:
    using NamedClient::NamedClient;
    environment_api::GetEnvironmentBuilder get() const { return make<environment_api::GetEnvironmentBuilder>(); }
};

class ContainerImageClient : public rest::NamedClient<container_image_api::ContainerImageServiceClient> {
public:
    using NamedClient::NamedClient;
    container_image_api::GetContainerImageBuilder get() const {
        return make<container_image_api::GetContainerImageBuilder>();
    }
};

// The builders' entry points (list, create and build) are generated
// (`ExecutionClientEntryPoints`, from the Python methods of
// "ExecutionClient"); the resource clients' accessors are here.
class ExecutionClient : public codegen::client::ExecutionClientEntryPoints {
public:
    // Applies the trailing-slash rule to the base URL; sends nothing.
    using ExecutionClientEntryPoints::ExecutionClientEntryPoints;

    WorkflowClient workflow(std::string name) const {
        return WorkflowClient(std::move(name), service<workflow_api::WorkflowServiceClient>());
    }
    EnvironmentClient environment(std::string name) const {
        return EnvironmentClient(std::move(name), service<environment_api::EnvironmentServiceClient>());
    }
    ContainerImageClient container_image(std::string name) const {
        return ContainerImageClient(std::move(name), service<container_image_api::ContainerImageServiceClient>());
    }

private:
    // A fresh per-service client of service S from copies of the base URL
    // and the transport client.
    template <class S>
    S service() const {
        return S(client_, base_url_);
    }
};

}  // namespace dezudad_control_plane_client
