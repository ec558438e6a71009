/*
 * Cuts dotted names into resource clients and derives child clients and request builders from a
 * parent. A schema or catalog client passes its stored names on and makes the service client of
 * the other object type with fresh(), so a child reaches the server through the parent's transport
 * client and base URL. Names are handed to builders as separate arguments, whose order differs
 * from builder to builder.
 */
#include "uc-client/handwritten/resource.hpp"

namespace uc_client::codegen {

namespace detail {

// Walks the text once, with start as the index of the first character not yet taken. out must
// point to at least `parts` strings, and full_name must not be one of them, since the slots are
// overwritten while the text is still being read.
void split_full_name(const std::string& full_name, std::string* out, int parts) {
    std::size_t start = 0;
    for (int i = 0; i < parts; ++i) {
        // A start beyond the end means that an earlier piece took the rest. Clearing drops
        // whatever the caller's slot held, and skipping substr matters because it throws
        // std::out_of_range for a start greater than the size.
        if (start > full_name.size()) {
            out[i].clear();
            continue;
        }
        // Only pieces before the last look for a dot. With "a.b.c.d" and 3 parts, start goes 0, 2,
        // 4 and the last piece takes "c.d" without searching.
        std::size_t dot = i + 1 < parts ? full_name.find('.', start) : std::string::npos;
        if (dot == std::string::npos) {
            out[i] = full_name.substr(start);
            // One past the size marks the text as used up. For "main" in 3 parts start becomes 5,
            // so the second and third pieces are cleared on the next rounds.
            start = full_name.size() + 1;
        } else {
            out[i] = full_name.substr(start, dot - start);
            // Steps over the dot. After a trailing dot start equals the size (5 for "main."),
            // where substr still works and gives an empty piece.
            start = dot + 1;
        }
    }
}

}  // namespace detail

namespace {

// Shared body of the six three-part from_full_name functions. C can't be deduced and is named by
// the caller; it must be constructible from catalog, schema, name and service in that order, which
// the inherited ThreeLevelClient constructor provides.
template <class C, class S>
C three_from_full_name(const std::string& full_name, S service) {
    std::string parts[3];
    detail::split_full_name(full_name, parts, 3);
    return C(std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), std::move(service));
}

// A fresh per-service client of another service, sharing the transport.
template <class To, class From>
To fresh(const From& from) {
    // To must take the transport client first and the base URL second, the same order that
    // UnityCatalogClient::service uses.
    return To(from.client(), from.base_url());
}

}  // namespace

// "main.default.t" becomes catalog "main", schema "default" and name "t". The result's full_name()
// gives the same text back whenever the input has at least two dots; "main" alone comes back as
// "main..".
TableClient TableClient::from_full_name(std::string full_name, tables::TableServiceClient service) {
    return three_from_full_name<TableClient>(full_name, std::move(service));
}
VolumeClient VolumeClient::from_full_name(std::string full_name, volumes::VolumeServiceClient service) {
    return three_from_full_name<VolumeClient>(full_name, std::move(service));
}
FunctionClient FunctionClient::from_full_name(std::string full_name, functions::FunctionServiceClient service) {
    return three_from_full_name<FunctionClient>(full_name, std::move(service));
}
AgentClient AgentClient::from_full_name(std::string full_name, agents::AgentServiceClient service) {
    return three_from_full_name<AgentClient>(full_name, std::move(service));
}
AgentSkillClient AgentSkillClient::from_full_name(std::string full_name, agent_skills::AgentSkillServiceClient service) {
    return three_from_full_name<AgentSkillClient>(full_name, std::move(service));
}
RegisteredModelClient RegisteredModelClient::from_full_name(std::string full_name,
                                                            registered_models::RegisteredModelServiceClient service) {
    return three_from_full_name<RegisteredModelClient>(full_name, std::move(service));
}

// Has its own two-part cut because a schema name has no third level: everything after the first
// dot, further dots included, becomes the schema name.
SchemaClient SchemaClient::from_full_name(std::string full_name, schemas::SchemaServiceClient service) {
    std::string parts[2];
    detail::split_full_name(full_name, parts, 2);
    return SchemaClient(std::move(parts[0]), std::move(parts[1]), std::move(service));
}

// The catalog and schema names are copied into the child, so later changes to this client's public
// fields don't reach it. The sibling methods below work the same way.
TableClient SchemaClient::table(std::string name) const {
    return TableClient(catalog_name, schema_name, std::move(name), fresh<tables::TableServiceClient>(service));
}
VolumeClient SchemaClient::volume(std::string name) const {
    return VolumeClient(catalog_name, schema_name, std::move(name), fresh<volumes::VolumeServiceClient>(service));
}
FunctionClient SchemaClient::function(std::string name) const {
    return FunctionClient(catalog_name, schema_name, std::move(name), fresh<functions::FunctionServiceClient>(service));
}
AgentClient SchemaClient::agent(std::string name) const {
    return AgentClient(catalog_name, schema_name, std::move(name), fresh<agents::AgentServiceClient>(service));
}
AgentSkillClient SchemaClient::agent_skill(std::string name) const {
    return AgentSkillClient(catalog_name, schema_name, std::move(name),
                            fresh<agent_skills::AgentSkillServiceClient>(service));
}
RegisteredModelClient SchemaClient::registered_model(std::string name) const {
    return RegisteredModelClient(catalog_name, schema_name, std::move(name),
                                 fresh<registered_models::RegisteredModelServiceClient>(service));
}

tables::CreateTableBuilder SchemaClient::create_table(
    std::string name, common::model::OpenEnum<::tables::v1::TableType> table_type,
    common::model::OpenEnum<::tables::v1::DataSourceFormat> data_source_format) const {
    // This builder takes name, schema, catalog, the reverse of the volume builder below. The names
    // are all strings, so check the order with care when copying a call from one builder to
    // another.
    return tables::CreateTableBuilder(fresh<tables::TableServiceClient>(service), std::move(name), schema_name,
                                      catalog_name, table_type, data_source_format);
}
volumes::CreateVolumeBuilder SchemaClient::create_volume(
    std::string name, common::model::OpenEnum<::volumes::v1::VolumeType> volume_type) const {
    // Catalog, schema, name: the order that the agent and agent skill builders also use.
    return volumes::CreateVolumeBuilder(fresh<volumes::VolumeServiceClient>(service), catalog_name, schema_name,
                                        std::move(name), volume_type);
}
// Of this object only the service is used. The record is passed on as it came, without comparing
// its names with catalog_name and schema_name.
functions::CreateFunctionBuilder SchemaClient::create_function(::functions::v1::CreateFunction function_info) const {
    return functions::CreateFunctionBuilder(fresh<functions::FunctionServiceClient>(service), std::move(function_info));
}
agents::CreateAgentBuilder SchemaClient::create_agent(
    std::string name, common::model::OpenEnum<::agents::v0alpha1::InvocationProtocol> invocation_protocol,
    std::string endpoint) const {
    return agents::CreateAgentBuilder(fresh<agents::AgentServiceClient>(service), catalog_name, schema_name,
                                      std::move(name), invocation_protocol, std::move(endpoint));
}
agent_skills::CreateAgentSkillBuilder SchemaClient::create_agent_skill(
    std::string name, common::model::OpenEnum<::agent_skills::v0alpha1::AgentSkillType> agent_skill_type) const {
    return agent_skills::CreateAgentSkillBuilder(fresh<agent_skills::AgentSkillServiceClient>(service), catalog_name,
                                                 schema_name, std::move(name), agent_skill_type);
}
registered_models::CreateRegisteredModelBuilder SchemaClient::create_registered_model(std::string name) const {
    // A third order: the model's own name first, then catalog, then schema.
    return registered_models::CreateRegisteredModelBuilder(
        fresh<registered_models::RegisteredModelServiceClient>(service), std::move(name), catalog_name, schema_name);
}

tables::ListTablesBuilder SchemaClient::list_tables() const {
    // Lists take the two names as separate arguments and not as one dotted full name, so a dot
    // inside either name stays unambiguous here.
    return tables::ListTablesBuilder(fresh<tables::TableServiceClient>(service), catalog_name, schema_name);
}
volumes::ListVolumesBuilder SchemaClient::list_volumes() const {
    return volumes::ListVolumesBuilder(fresh<volumes::VolumeServiceClient>(service), catalog_name, schema_name);
}
functions::ListFunctionsBuilder SchemaClient::list_functions() const {
    return functions::ListFunctionsBuilder(fresh<functions::FunctionServiceClient>(service), catalog_name, schema_name);
}
agents::ListAgentsBuilder SchemaClient::list_agents() const {
    return agents::ListAgentsBuilder(fresh<agents::AgentServiceClient>(service), catalog_name, schema_name);
}
agent_skills::ListAgentSkillsBuilder SchemaClient::list_agent_skills() const {
    return agent_skills::ListAgentSkillsBuilder(fresh<agent_skills::AgentSkillServiceClient>(service), catalog_name,
                                                schema_name);
}
registered_models::ListRegisteredModelsBuilder SchemaClient::list_registered_models() const {
    // Unlike the other list builders, this one is constructed from the service alone, so the names
    // go in through setters. Dropping one of the calls would leave its filter unset and no longer
    // limit the listing to this schema.
    return registered_models::ListRegisteredModelsBuilder(
               fresh<registered_models::RegisteredModelServiceClient>(service))
        .with_catalog_name(catalog_name)
        .with_schema_name(schema_name);
}

// The inherited `name` is the catalog's name and becomes the new client's catalog_name; the
// argument is only the schema's own name and isn't cut at dots.
SchemaClient CatalogClient::schema(std::string schema_name) const {
    return SchemaClient(name, std::move(schema_name), fresh<schemas::SchemaServiceClient>(service));
}
schemas::CreateSchemaBuilder CatalogClient::create_schema(std::string schema_name) const {
    // The new schema's name comes first and the parent catalog second, the opposite of the order
    // in schema() above.
    return schemas::CreateSchemaBuilder(fresh<schemas::SchemaServiceClient>(service), std::move(schema_name), name);
}
schemas::ListSchemasBuilder CatalogClient::list_schemas() const {
    return schemas::ListSchemasBuilder(fresh<schemas::SchemaServiceClient>(service), name);
}

}  // namespace uc_client::codegen
