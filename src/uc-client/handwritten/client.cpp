/*
 * Builds the resource clients that UnityCatalogClient hands out. Each factory moves the given name
 * into the result and pairs it with a new per-service client from service(), made of client_ and
 * base_url_. The one-name factories call the resource class's constructor directly, while the
 * dotted ones go through its from_full_name, which cuts the text into parts.
 */
#include "uc-client/handwritten/client.hpp"

namespace uc_client::codegen::client {

// The name is passed on whole: a dot in it separates nothing here, so "a.b" is one catalog name
// and not a catalog with a schema.
CatalogClient UnityCatalogClient::catalog(std::string name) const {
    return CatalogClient(std::move(name), service<catalogs::CatalogServiceClient>());
}
// The service type has to be spelled out in each of these calls, as the empty argument list gives
// the compiler nothing to deduce it from.
ShareClient UnityCatalogClient::share(std::string name) const {
    return ShareClient(std::move(name), service<shares::ShareServiceClient>());
}
RecipientClient UnityCatalogClient::recipient(std::string name) const {
    return RecipientClient(std::move(name), service<recipients::RecipientServiceClient>());
}
ProviderClient UnityCatalogClient::provider(std::string name) const {
    return ProviderClient(std::move(name), service<providers::ProviderServiceClient>());
}
CredentialClient UnityCatalogClient::credential(std::string name) const {
    return CredentialClient(std::move(name), service<credentials::CredentialServiceClient>());
}
ExternalLocationClient UnityCatalogClient::external_location(std::string name) const {
    return ExternalLocationClient(std::move(name), service<external_locations::ExternalLocationServiceClient>());
}
ConnectionClient UnityCatalogClient::connection(std::string name) const {
    return ConnectionClient(std::move(name), service<connections::ConnectionServiceClient>());
}
PolicyClient UnityCatalogClient::policy(std::string name) const {
    return PolicyClient(std::move(name), service<policies::PolicyServiceClient>());
}
TagPolicyClient UnityCatalogClient::tag_policy(std::string name) const {
    return TagPolicyClient(std::move(name), service<tag_policies::TagPolicyServiceClient>());
}
StagingTableClient UnityCatalogClient::staging_table(std::string name) const {
    return StagingTableClient(std::move(name), service<staging_tables::StagingTableServiceClient>());
}

// Cuts at the first dot only: "main.default.x" gives catalog "main" and schema "default.x", and
// "main" gives catalog "main" with an empty schema.
SchemaClient UnityCatalogClient::schema_from_full_name(std::string full_name) const {
    return SchemaClient::from_full_name(std::move(full_name), service<schemas::SchemaServiceClient>());
}
// Cuts at the first two dots: "main.default" gives an empty table name, not an error. The volume,
// function, registered model, agent and agent skill factories below follow the same three-part
// rule.
TableClient UnityCatalogClient::table_from_full_name(std::string full_name) const {
    return TableClient::from_full_name(std::move(full_name), service<tables::TableServiceClient>());
}
VolumeClient UnityCatalogClient::volume_from_full_name(std::string full_name) const {
    return VolumeClient::from_full_name(std::move(full_name), service<volumes::VolumeServiceClient>());
}
FunctionClient UnityCatalogClient::function_from_full_name(std::string full_name) const {
    return FunctionClient::from_full_name(std::move(full_name), service<functions::FunctionServiceClient>());
}
RegisteredModelClient UnityCatalogClient::registered_model_from_full_name(std::string full_name) const {
    return RegisteredModelClient::from_full_name(std::move(full_name),
                                                 service<registered_models::RegisteredModelServiceClient>());
}
AgentClient UnityCatalogClient::agent_from_full_name(std::string full_name) const {
    return AgentClient::from_full_name(std::move(full_name), service<agents::AgentServiceClient>());
}
AgentSkillClient UnityCatalogClient::agent_skill_from_full_name(std::string full_name) const {
    return AgentSkillClient::from_full_name(std::move(full_name), service<agent_skills::AgentSkillServiceClient>());
}

}  // namespace uc_client::codegen::client
