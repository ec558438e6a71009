// The native control-plane client: `ExecutionClient` (the base URL, whose
// path ends in "/", and the transport client) hands out the request
// builders of the generated per-service clients, and the resource clients
// that act on one named workflow, environment or container image. Nothing
// here sends: a builder is sent by its `send()`.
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

class ExecutionClient {
public:
    // Applies the trailing-slash rule to the base URL; sends nothing.
    ExecutionClient(dezudad_http::CloudClient client, common::url::Url base_url)
        : service_(std::move(client), std::move(base_url)) {}

    // What every request of this client shares (base URL, transport client).
    const rest::ServiceClientBase& service() const { return service_; }

    workflow_api::ListWorkflowsBuilder list_workflows() const { return workflow_api::ListWorkflowsBuilder(workflows()); }
    workflow_api::CreateWorkflowBuilder create_workflow(::dezudad::execution::workflow::v1alpha::FunctionCall call) const;
    environment_api::ListEnvironmentsBuilder list_environments() const {
        return environment_api::ListEnvironmentsBuilder(environments());
    }
    environment_api::BuildEnvironmentBuilder build_environment(::environment::v1alpha::Environment environment) const {
        return environment_api::BuildEnvironmentBuilder(environments(), std::move(environment));
    }
    container_image_api::ListContainerImagesBuilder list_container_images() const {
        return container_image_api::ListContainerImagesBuilder(container_images());
    }
    container_image_api::BuildContainerImageBuilder build_container_image() const {
        return container_image_api::BuildContainerImageBuilder(container_images());
    }

    WorkflowClient workflow(std::string name) const { return WorkflowClient(std::move(name), workflows()); }
    EnvironmentClient environment(std::string name) const { return EnvironmentClient(std::move(name), environments()); }
    ContainerImageClient container_image(std::string name) const {
        return ContainerImageClient(std::move(name), container_images());
    }

private:
    workflow_api::WorkflowServiceClient workflows() const { return workflow_api::WorkflowServiceClient(service_.state()); }
    environment_api::EnvironmentServiceClient environments() const {
        return environment_api::EnvironmentServiceClient(service_.state());
    }
    container_image_api::ContainerImageServiceClient container_images() const {
        return container_image_api::ContainerImageServiceClient(service_.state());
    }

    rest::ServiceClientBase service_;
};

inline workflow_api::CreateWorkflowBuilder ExecutionClient::create_workflow(::dezudad::execution::workflow::v1alpha::FunctionCall call) const {
    return workflow_api::CreateWorkflowBuilder(workflows(), std::move(call));
}

}  // namespace dezudad_control_plane_client
