// Resource clients: one named catalog object (a catalog, a schema, a table
// ...) and the per-service client of its service. They never do I/O and
// never fail; their methods hand out child clients, or request builders with
// the object's names filled in. Names are stored as given; full names are
// built afresh ("{}.{}" or "{}.{}.{}") for every builder.
#pragma once

#include <string>

#include "uc_rest/index.gen.hpp"

namespace uc_client::codegen {

namespace detail {
// Splits at "." from the left into at most `parts` pieces; the last keeps
// every further dot; pieces the text does not reach are empty.
void split_full_name(const std::string& full_name, std::string* out, int parts);
}  // namespace detail

// A three-part object (catalog.schema.name) of service client S.
template <class S>
class ThreeLevelClient {
public:
    // The parameters share the members' names: inside the parentheses they mean the parameters,
    // which are moved from. Code added to the constructor body would see those emptied parameters,
    // not the members, unless it writes this->.
    ThreeLevelClient(std::string catalog_name, std::string schema_name, std::string name, S service)
        : catalog_name(std::move(catalog_name)), schema_name(std::move(schema_name)), name(std::move(name)),
          service(std::move(service)) {}

    // Joins without checking or escaping. Empty parts keep their dots, so catalog "main" with two
    // empty parts gives "main..", and a name "c.d" adds a dot that can't be told from a separator.
    std::string full_name() const { return catalog_name + "." + schema_name + "." + name; }

    // The names are public and read again whenever full_name() runs, so changing one alters the
    // target of builders made afterwards.
    std::string catalog_name;
    std::string schema_name;
    std::string name;
    // Handed to the builders made by the derived classes' get, update and delete_ methods.
    S service;

protected:
    static void split(const std::string& full_name, std::string* parts) { detail::split_full_name(full_name, parts, 3); }
};

// One table, addressed by its full name. There is no update here, unlike in the other three-part
// clients, but there is an existence query beside get.
class TableClient : public ThreeLevelClient<tables::TableServiceClient> {
public:
    using ThreeLevelClient::ThreeLevelClient;
    // Takes the name as one dotted text; the inherited constructor takes the three parts already
    // separated and doesn't cut them.
    static TableClient from_full_name(std::string full_name, tables::TableServiceClient service);
    tables::GetTableBuilder get() const { return tables::GetTableBuilder(service, full_name()); }
    tables::GetTableExistsBuilder get_table_exists() const { return tables::GetTableExistsBuilder(service, full_name()); }
    // The trailing underscore is needed because delete is a C++ keyword; the other clients use the
    // same spelling.
    tables::DeleteTableBuilder delete_() const { return tables::DeleteTableBuilder(service, full_name()); }
};

// Works on one existing volume. Creating and listing volumes start from SchemaClient, which knows
// the catalog and schema but needs no full name; the same split holds for the other three-part
// objects.
class VolumeClient : public ThreeLevelClient<volumes::VolumeServiceClient> {
public:
    using ThreeLevelClient::ThreeLevelClient;
    static VolumeClient from_full_name(std::string full_name, volumes::VolumeServiceClient service);
    volumes::GetVolumeBuilder get() const { return volumes::GetVolumeBuilder(service, full_name()); }
    // Carries only the target's full name. What is to change has to be set on the returned
    // builder.
    volumes::UpdateVolumeBuilder update() const { return volumes::UpdateVolumeBuilder(service, full_name()); }
    volumes::DeleteVolumeBuilder delete_() const { return volumes::DeleteVolumeBuilder(service, full_name()); }
};

class FunctionClient : public ThreeLevelClient<functions::FunctionServiceClient> {
public:
    using ThreeLevelClient::ThreeLevelClient;
    // Text with fewer than two dots is accepted and leaves the missing parts empty, so a caller
    // who needs a complete name must check it beforehand.
    static FunctionClient from_full_name(std::string full_name, functions::FunctionServiceClient service);
    functions::GetFunctionBuilder get() const { return functions::GetFunctionBuilder(service, full_name()); }
    functions::UpdateFunctionBuilder update() const { return functions::UpdateFunctionBuilder(service, full_name()); }
    functions::DeleteFunctionBuilder delete_() const { return functions::DeleteFunctionBuilder(service, full_name()); }
};

class AgentClient : public ThreeLevelClient<agents::AgentServiceClient> {
public:
    using ThreeLevelClient::ThreeLevelClient;
    // The service argument must be the agents one: the type S of the base class fixes which
    // service client a resource client can hold.
    static AgentClient from_full_name(std::string full_name, agents::AgentServiceClient service);
    agents::GetAgentBuilder get() const { return agents::GetAgentBuilder(service, full_name()); }
    agents::UpdateAgentBuilder update() const { return agents::UpdateAgentBuilder(service, full_name()); }
    agents::DeleteAgentBuilder delete_() const { return agents::DeleteAgentBuilder(service, full_name()); }
};

// Separate from AgentClient although both sit under a schema: it holds another service client and
// makes builders from another namespace.
class AgentSkillClient : public ThreeLevelClient<agent_skills::AgentSkillServiceClient> {
public:
    using ThreeLevelClient::ThreeLevelClient;
    static AgentSkillClient from_full_name(std::string full_name, agent_skills::AgentSkillServiceClient service);
    agent_skills::GetAgentSkillBuilder get() const { return agent_skills::GetAgentSkillBuilder(service, full_name()); }
    agent_skills::UpdateAgentSkillBuilder update() const {
        return agent_skills::UpdateAgentSkillBuilder(service, full_name());
    }
    agent_skills::DeleteAgentSkillBuilder delete_() const {
        return agent_skills::DeleteAgentSkillBuilder(service, full_name());
    }
};

// The model as a whole, under its three-part name; the builders here take no other argument that
// would narrow the target.
class RegisteredModelClient : public ThreeLevelClient<registered_models::RegisteredModelServiceClient> {
public:
    using ThreeLevelClient::ThreeLevelClient;
    static RegisteredModelClient from_full_name(std::string full_name,
                                                registered_models::RegisteredModelServiceClient service);
    registered_models::GetRegisteredModelBuilder get() const {
        return registered_models::GetRegisteredModelBuilder(service, full_name());
    }
    registered_models::UpdateRegisteredModelBuilder update() const {
        return registered_models::UpdateRegisteredModelBuilder(service, full_name());
    }
    registered_models::DeleteRegisteredModelBuilder delete_() const {
        return registered_models::DeleteRegisteredModelBuilder(service, full_name());
    }
};

// A schema in two roles: as an object of its own (get, update, delete_) and as the parent from
// which clients and builders for its contents are derived.
class SchemaClient {
public:
    // Takes the two names already separated. As in ThreeLevelClient, the initializers move from
    // parameters that hide the members of the same name.
    SchemaClient(std::string catalog_name, std::string schema_name, schemas::SchemaServiceClient service)
        : catalog_name(std::move(catalog_name)), schema_name(std::move(schema_name)), service(std::move(service)) {}
    static SchemaClient from_full_name(std::string full_name, schemas::SchemaServiceClient service);

    // Two parts, one dot: catalog "main" and schema "default" give "main.default". Only this
    // object's own operations use it; children receive the two names separately.
    std::string full_name() const { return catalog_name + "." + schema_name; }

    // `name` is the last part alone. Passing "main.default.t" on a client for main.default would
    // give the full name "main.default.main.default.t", so dotted text belongs in from_full_name.
    TableClient table(std::string name) const;
    VolumeClient volume(std::string name) const;
    FunctionClient function(std::string name) const;
    AgentClient agent(std::string name) const;
    AgentSkillClient agent_skill(std::string name) const;
    RegisteredModelClient registered_model(std::string name) const;

    // Type and format are required arguments here; further settings go on the returned builder
    // before it is sent.
    tables::CreateTableBuilder create_table(std::string name, common::model::OpenEnum<::tables::v1::TableType> table_type,
                                            common::model::OpenEnum<::tables::v1::DataSourceFormat> data_source_format) const;
    volumes::CreateVolumeBuilder create_volume(std::string name,
                                               common::model::OpenEnum<::volumes::v1::VolumeType> volume_type) const;
    // Sends the catalog and schema names the record holds, not this client's.
    functions::CreateFunctionBuilder create_function(::functions::v1::CreateFunction function_info) const;
    // The endpoint is passed to the builder unchanged and isn't parsed or checked on the way.
    agents::CreateAgentBuilder create_agent(std::string name,
                                            common::model::OpenEnum<::agents::v0alpha1::InvocationProtocol> invocation_protocol,
                                            std::string endpoint) const;
    agent_skills::CreateAgentSkillBuilder create_agent_skill(
        std::string name, common::model::OpenEnum<::agent_skills::v0alpha1::AgentSkillType> agent_skill_type) const;
    // Needs nothing but the name, as this client supplies the catalog and schema.
    registered_models::CreateRegisteredModelBuilder create_registered_model(std::string name) const;

    // The list methods read the names at the time of the call, so a builder has to be made anew
    // after catalog_name or schema_name changes.
    tables::ListTablesBuilder list_tables() const;
    volumes::ListVolumesBuilder list_volumes() const;
    functions::ListFunctionsBuilder list_functions() const;
    agents::ListAgentsBuilder list_agents() const;
    agent_skills::ListAgentSkillsBuilder list_agent_skills() const;
    // Sets both optional filters to this schema's names, also when empty.
    registered_models::ListRegisteredModelsBuilder list_registered_models() const;

    // These three use this object's own schema service directly, whereas the methods for child
    // objects first derive a client of another service from it.
    schemas::GetSchemaBuilder get() const { return schemas::GetSchemaBuilder(service, full_name()); }
    schemas::UpdateSchemaBuilder update() const { return schemas::UpdateSchemaBuilder(service, full_name()); }
    schemas::DeleteSchemaBuilder delete_() const { return schemas::DeleteSchemaBuilder(service, full_name()); }

    // Both names are used singly for children and listings and joined for this schema's own
    // operations, so each must hold one part and not a full name.
    std::string catalog_name;
    std::string schema_name;
    // Besides serving this schema's own builders, it is the source of the transport client and
    // base URL for every child client and child builder, so replacing it redirects those made
    // later too.
    schemas::SchemaServiceClient service;
};

// The one-name objects: the name and the per-service client
// (rest::NamedClient), with their operations' builders.
using rest::NamedClient;

// Top of the hierarchy: its own operations go through the inherited make, while the schema methods
// derive a schema service client from the catalog's service.
class CatalogClient : public NamedClient<catalogs::CatalogServiceClient> {
public:
    using NamedClient::NamedClient;
    // Gives a client for a schema without asking the server whether it exists; create_schema is
    // the call that prepares its creation.
    SchemaClient schema(std::string schema_name) const;
    schemas::CreateSchemaBuilder create_schema(std::string schema_name) const;
    schemas::ListSchemasBuilder list_schemas() const;
    // make needs the builder type as an explicit template argument. No name is passed, unlike in
    // the three-part clients, which hand over full_name() themselves.
    catalogs::GetCatalogBuilder get() const { return make<catalogs::GetCatalogBuilder>(); }
    catalogs::UpdateCatalogBuilder update() const { return make<catalogs::UpdateCatalogBuilder>(); }
    catalogs::DeleteCatalogBuilder delete_() const { return make<catalogs::DeleteCatalogBuilder>(); }
    catalogs::RefreshForeignCatalogBuilder refresh_foreign_catalog() const {
        return make<catalogs::RefreshForeignCatalogBuilder>();
    }
};

// Written out by hand because the permission builders go beyond the get, update and delete_ set
// that the macro below produces.
class ShareClient : public NamedClient<shares::ShareServiceClient> {
public:
    using NamedClient::NamedClient;
    shares::GetShareBuilder get() const { return make<shares::GetShareBuilder>(); }
    shares::UpdateShareBuilder update() const { return make<shares::UpdateShareBuilder>(); }
    shares::DeleteShareBuilder delete_() const { return make<shares::DeleteShareBuilder>(); }
    shares::GetPermissionsBuilder get_permissions() const { return make<shares::GetPermissionsBuilder>(); }
    shares::UpdatePermissionsBuilder update_permissions() const { return make<shares::UpdatePermissionsBuilder>(); }
};

// Makes a one-name client by pasting Noun into the type names: (RecipientClient, recipients,
// Recipient) gives a class over recipients::RecipientServiceClient whose get() returns
// recipients::GetRecipientBuilder. It fits only a service that has all three builders under these
// names and whose update needs no extra argument.
#define UC_CLIENT_GET_UPDATE_DELETE(Client, ns, Noun)                                           \
    class Client : public NamedClient<ns::Noun##ServiceClient> {                                \
    public:                                                                                     \
        using NamedClient::NamedClient;                                                         \
        ns::Get##Noun##Builder get() const { return make<ns::Get##Noun##Builder>(); }           \
        ns::Update##Noun##Builder update() const { return make<ns::Update##Noun##Builder>(); }  \
        ns::Delete##Noun##Builder delete_() const { return make<ns::Delete##Noun##Builder>(); } \
    };

// The namespace is the plural and the noun the singular, in the exact spelling of the generated
// types, for example external_locations with ExternalLocation. The macro is undefined after the
// last use so that it doesn't leak into files that include this header.
UC_CLIENT_GET_UPDATE_DELETE(RecipientClient, recipients, Recipient)
UC_CLIENT_GET_UPDATE_DELETE(ProviderClient, providers, Provider)
UC_CLIENT_GET_UPDATE_DELETE(ConnectionClient, connections, Connection)
UC_CLIENT_GET_UPDATE_DELETE(CredentialClient, credentials, Credential)
UC_CLIENT_GET_UPDATE_DELETE(ExternalLocationClient, external_locations, ExternalLocation)
#undef UC_CLIENT_GET_UPDATE_DELETE

class TagPolicyClient : public NamedClient<tag_policies::TagPolicyServiceClient> {
public:
    using NamedClient::NamedClient;
    tag_policies::GetTagPolicyBuilder get() const { return make<tag_policies::GetTagPolicyBuilder>(); }
    tag_policies::DeleteTagPolicyBuilder delete_() const { return make<tag_policies::DeleteTagPolicyBuilder>(); }
    // Takes the whole policy up front and passes it to make as an extra argument, which is why
    // this class can't come from the macro. The policy isn't compared with this client's name
    // here.
    tag_policies::UpdateTagPolicyBuilder update(::tags::v1::TagPolicy tag_policy) const {
        return make<tag_policies::UpdateTagPolicyBuilder>(std::move(tag_policy));
    }
};

// Callers take the name and the per-service client from these two: the
// policy builders are made with their `new`; staging tables have no
// operation on one named table.
class PolicyClient : public NamedClient<policies::PolicyServiceClient> {
public:
    using NamedClient::NamedClient;
};
// Adds nothing to its base but the inherited constructor, through which
// UnityCatalogClient::staging_table builds it from a name and a service client.
class StagingTableClient : public NamedClient<staging_tables::StagingTableServiceClient> {
public:
    using NamedClient::NamedClient;
};

}  // namespace uc_client::codegen
