// What catalog operations send: method, URL with its query, JSON body; the
// base URL's trailing slash; names encoded as one path segment; the entry
// points that fill the builders.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/url/encode.hpp"
#include "uc_rest/index.gen.hpp"
#include "uc-client/temporary_credentials.hpp"

namespace {

namespace cg = uc_client::codegen;
using Root = cg::client::UnityCatalogClientEntryPoints;

// Parses a URL that the test expects to be valid and names the text in the failure message if it
// is not.
common::url::Url url(std::string_view text) {
    auto u = common::url::Url::parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return std::move(u).value();
}

// The default base has no trailing slash. The client adds it, so the URLs built from this base
// begin with kBase.
Root client(std::string_view base = "http://h/api/2.1/unity-catalog") {
    return Root(dezudad_http::CloudClient::new_unauthenticated(), url(base));
}

// The builder B of one operation, its required fields given.
template <class B, class... A>
B op(const Root& uc, A&&... a) {
    // Gives the builder a Service of its own type, made from the client and base URL of uc, and
    // passes the required fields on in order.
    return B(typename B::Service(uc.cloud_client(), uc.base_url()), std::forward<A>(a)...);
}

// A prepared request reduced to plain strings, so that a table row can be compared as text.
struct Sent {
    std::string method;
    std::string url;
    std::string body;  // "-" when there is none
    std::string content_type;
};

// Calls prepare() and inspects the request it built. Nothing goes over the network, so these tests
// need neither a server nor a runtime.
template <class B>
Sent sent(const B& builder) {
    auto prepared = builder.prepare();
    EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error().to_string());
    // EXPECT_TRUE does not end the function, so this return keeps the lines below from reading the
    // value of a failed result.
    if (!prepared.ok()) return {};
    const auto& r = prepared.value().builder.request();
    const std::string* ct = dezudad_http::find_header(r.headers, "content-type");
    // body and ct are pointer-like and may be null. A missing body becomes "-", which keeps it
    // apart from a body that is present but has no bytes.
    return {r.method, r.url, r.body ? r.body->copy() : "-", ct ? *ct : ""};
}

// The normalised form of client()'s default base. The tests below cut off this many characters,
// leaving just the operation's path and query.
const std::string kBase = "http://h/api/2.1/unity-catalog/";

TEST(UcClientOperations, BaseUrlGetsOneTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/api/2.1/unity-catalog", "http://h/api/2.1/unity-catalog/"},
        {"http://h/api/2.1/unity-catalog/", "http://h/api/2.1/unity-catalog/"},
        {"https://h", "https://h/"},
        {"http://h/a?q=1#f", "http://h/a/?q=1#f"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(client(in).base_url().href(), out);
    // The join puts operation paths below the base and drops its query and fragment.
    EXPECT_EQ(sent(op<cg::catalogs::GetCatalogBuilder>(client("http://h/a?q=1#f"), "c")).url, "http://h/a/catalogs/c");
    auto creds = uc_client::temporary_credentials::TemporaryCredentialClient::new_with_url(
        dezudad_http::CloudClient::new_unauthenticated(), url("http://h/api/x"));
    // This client is constructed without the generated entry points, yet it must normalise its
    // base in the same way.
    EXPECT_EQ(creds.state().base_url.href(), "http://h/api/x/");
}

// Request URLs are written straight from the base's serialized form; they
// must equal what joining the path below the parsed base URL gives, for
// bases with ports, upper-case hosts, encoded or non-ASCII paths, queries and
// fragments, and IPv6 hosts.
TEST(UcClientOperations, RequestUrlsMatchTheUrlJoin) {
    const char* bases[] = {
        "http://h/api/2.1/unity-catalog",  "https://H.example:8443/a/b/",
        "http://h:80/x%2Fy/caf\xC3\xA9/", "http://h/a?q=1&r#frag",
        "http://[::1]:9/p",                "http://h/a b/{c}/",
    };
    // Each pair is a name and a page token. The name serves both as a path segment and as a query
    // value, two places with different encoding rules.
    const std::pair<const char*, const char*> names[] = {{"c", ""}, {"a/b?c#d", "x y&z"}, {"..", ""}, {"caf\xC3\xA9", "%"}};
    for (const char* base : bases) {
        auto uc = client(base);
        for (const auto& [name, token] : names) {
            // The expected URL is computed the long way, by encoding the name and joining it to
            // the parsed base. The builder's string must then match it character for character,
            // whichever base and name are combined.
            auto joined = uc.base_url().join_path("catalogs/" + common::url::encode_path_segment(name));
            ASSERT_TRUE(joined.ok()) << base;
            EXPECT_EQ(sent(op<cg::catalogs::GetCatalogBuilder>(uc, name)).url, joined.value().href()) << base << " " << name;
            common::url::Url with_query = uc.base_url().join_path("tables").value();
            // The pairs are appended in the order in which the builder writes them. The comparison
            // is textual, so a different order would fail even though the query would mean the
            // same.
            with_query.append_query_pair("catalog_name", name);
            with_query.append_query_pair("schema_name", "s");
            with_query.append_query_pair("page_token", token);
            EXPECT_EQ(sent(uc.list_tables(name, "s").with_page_token(token)).url, with_query.href())
                << base << " " << name;
        }
    }
}

TEST(UcClientOperations, PathsAndQueries) {
    auto uc = client();
    using Purpose = ::credentials::v1::Purpose;
    // Options that were never set are absent, while options set to false are written, as in
    // include_browse=false. Query values use form encoding, where a blank becomes + and "a b&c=d"
    // becomes a+b%26c%3Dd. Numbers are passed on without a range check, so version -1 appears in
    // the path. Purpose number 9 has no name to write, so the whole parameter is left out, whereas
    // PURPOSE_UNSPECIFIED has one and is sent.
    const std::pair<Sent, std::string> cases[] = {
        {sent(op<cg::catalogs::GetCatalogBuilder>(uc, "c")), "GET catalogs/c"},
        {sent(op<cg::catalogs::GetCatalogBuilder>(uc, "c").with_include_browse(false)), "GET catalogs/c?include_browse=false"},
        {sent(op<cg::schemas::DeleteSchemaBuilder>(uc, "c.s").with_force(true)), "DELETE schemas/c.s?force=true"},
        {sent(uc.list_schemas("")), "GET schemas?catalog_name="},
        {sent(uc.list_schemas("a b&c=d")), "GET schemas?catalog_name=a+b%26c%3Dd"},
        {sent(uc.list_catalogs()), "GET catalogs"},
        {sent(uc.list_tables("c", "s")
                  .with_max_results(5)
                  .with_include_delta_metadata(true)
                  .with_omit_columns(true)
                  .with_omit_properties(true)
                  .with_omit_username(true)
                  .with_include_browse(true)
                  .with_include_manifest_capabilities(true)),
         "GET tables?catalog_name=c&schema_name=s&max_results=5&include_delta_metadata=true&omit_columns=true"
         "&omit_properties=true&omit_username=true&include_browse=true&include_manifest_capabilities=true"},
        {sent(uc.list_tables("c", "s").with_max_results(50).with_page_token("t 1")),
         "GET tables?catalog_name=c&schema_name=s&max_results=50&page_token=t+1"},
        {sent(uc.list_registered_models()), "GET models"},
        {sent(uc.list_registered_models().with_schema_name("s")), "GET models?schema_name=s"},
        {sent(uc.list_registered_models().with_catalog_name("c").with_schema_name("s").with_max_results(5).with_include_browse(true)),
         "GET models?catalog_name=c&schema_name=s&max_results=5&include_browse=true"},
        {sent(uc.list_registered_models().with_catalog_name("").with_schema_name("")), "GET models?catalog_name=&schema_name="},
        {sent(uc.list_credentials().with_purpose(Purpose::STORAGE).with_max_results(50)),
         "GET credentials?purpose=STORAGE&max_results=50"},
        {sent(uc.list_credentials().with_purpose(Purpose::PURPOSE_UNSPECIFIED)),
         "GET credentials?purpose=PURPOSE_UNSPECIFIED"},
        {sent(uc.list_credentials().with_purpose(common::model::OpenEnum<Purpose>::from_number(9))), "GET credentials"},
        {sent(uc.list_agent_skills("", "")), "GET agent-skills?catalog_name=&schema_name="},
        {sent(uc.get_model_version("c.s.m", 3)), "GET models/c.s.m/versions/3"},
        {sent(uc.get_model_version("c.s.m", -1).with_include_browse(true)),
         "GET models/c.s.m/versions/-1?include_browse=true"},
        {sent(uc.list_model_versions("a.b.c")), "GET models/a.b.c/versions"},
        {sent(op<cg::external_locations::DeleteExternalLocationBuilder>(uc, "e").with_force(false)), "DELETE external-locations/e?force=false"},
        {sent(op<cg::shares::GetPermissionsBuilder>(uc, "sh").with_max_results(-5).with_page_token("")),
         "GET shares/sh/permissions?max_results=-5&page_token="},
        {sent(uc.get_entity_tag_assignment("tables", "c.s.t", "k")), "GET entity-tag-assignments/tables/c.s.t/tags/k"},
        {sent(op<cg::tables::GetTableBuilder>(uc, "c.s.t")
                  .with_include_delta_metadata(true)
                  .with_include_manifest_capabilities(false)),
         "GET tables/c.s.t?include_delta_metadata=true&include_manifest_capabilities=false"},
        {sent(op<cg::catalogs::GetCatalogBuilder>(uc, "")), "GET catalogs/"},
    };
    // Removing the base leaves "GET " plus, for example, "catalogs/c", so the rows need not repeat
    // the host and API prefix.
    for (const auto& [s, expected] : cases) EXPECT_EQ(s.method + " " + s.url.substr(kBase.size()), expected);
}

TEST(UcClientOperations, NamesAreOnePathSegment) {
    auto uc = client();
    // Characters that would end or divide a segment are percent-encoded, and so is % itself: "50%"
    // becomes 50%25 and is not read as the start of an escape. Dots are normally kept, as in
    // main.default.t1, but a name that is exactly "." or ".." has them encoded, since a bare dot
    // segment would change the path. A blank becomes %20 here and not the + of a query.
    const std::pair<const char*, const char*> cases[] = {
        {"main.default.t1", "tables/main.default.t1"},
        {"a/b", "tables/a%2Fb"},
        {"a?b#c", "tables/a%3Fb%23c"},
        {"..", "tables/%2E%2E"},
        {".", "tables/%2E"},
        {"50%", "tables/50%25"},
        {"a b\\c", "tables/a%20b%5Cc"},
    };
    for (const auto& [name, path] : cases) {
        auto s = sent(op<cg::tables::DeleteTableBuilder>(uc, name));
        EXPECT_EQ(s.url, kBase + path) << name;
    }
    // A catalog delete cannot be turned into something else by a name.
    EXPECT_EQ(sent(op<cg::catalogs::DeleteCatalogBuilder>(uc, "../x")).url, kBase + "catalogs/..%2Fx");
}

TEST(UcClientOperations, Bodies) {
    auto uc = client();
    using Op = ::temporary_credentials::v1::GenerateTemporaryTableCredentialsRequest_Operation;
    using PathOp = ::temporary_credentials::v1::GenerateTemporaryPathCredentialsRequest_Operation;
    using MvOp = ::temporary_credentials::v1::GenerateTemporaryModelVersionCredentialsRequest_Operation;
    // Fields used in the path are repeated in the body. Plain fields at their default are omitted:
    // version 0 shows in the path versions/0 but not in the JSON, and an unspecified operation is
    // dropped. An option that was set explicitly is kept, as in "dry_run":false. Versions are
    // written as strings, so 5 becomes "5", as the protobuf JSON mapping does for 64-bit integers.
    // A second with_properties call replaces the first, and of two entries with the same key the
    // later wins, leaving {"b":"3"}.
    const std::pair<Sent, std::string> cases[] = {
        {sent(op<cg::catalogs::RefreshForeignCatalogBuilder>(uc, "x")), R"(POST catalogs/x:refresh {"name":"x"})"},
        {sent(op<cg::volumes::UpdateVolumeBuilder>(uc, "c.s.v").with_comment("n")), R"(PATCH volumes/c.s.v {"name":"c.s.v","comment":"n"})"},
        {sent(uc.generate_temporary_table_credentials("t", Op::READ_WRITE)),
         R"(POST temporary-table-credentials {"table_id":"t","operation":"READ_WRITE"})"},
        {sent(uc.generate_temporary_table_credentials("", Op::UNSPECIFIED)), "POST temporary-table-credentials {}"},
        {sent(uc.generate_temporary_path_credentials("s3://b", PathOp::PATH_CREATE_TABLE).with_dry_run(false)),
         R"(POST temporary-path-credentials {"url":"s3://b","operation":"PATH_CREATE_TABLE","dry_run":false})"},
        {sent(uc.generate_temporary_model_version_credentials("c", "s", "m", 5, MvOp::READ_MODEL_VERSION)),
         R"(POST temporary-model-version-credentials {"catalog_name":"c","schema_name":"s","model_name":"m","version":"5","operation":"READ_MODEL_VERSION"})"},
        {sent(uc.finalize_model_version("c.s.m", 7)),
         R"(PATCH models/c.s.m/versions/7/finalize {"full_name":"c.s.m","version":"7"})"},
        {sent(uc.update_model_version("c.s.m", 0)), R"(PATCH models/c.s.m/versions/0 {"full_name":"c.s.m"})"},
        {sent(uc.create_function(::functions::v1::CreateFunction{})), R"(POST functions {"function_info":{}})"},
        {sent(uc.create_schema("s", "c").with_properties(std::vector<std::pair<std::string, std::string>>{{"a", "1"}})
                  .with_properties(std::vector<std::pair<const char*, const char*>>{{"b", "2"}, {"b", "3"}})),
         R"(POST schemas {"name":"s","catalog_name":"c","properties":{"b":"3"}})"},
        {sent(uc.create_recipient("r", ::recipients::v1::AuthenticationType::AUTHENTICATION_TYPE_UNSPECIFIED, "")),
         R"(POST recipients {"name":"r"})"},
        {sent(op<cg::recipients::UpdateRecipientBuilder>(uc, "r").with_new_name("r2").with_owner("")),
         R"(PATCH recipients/r {"name":"r","new_name":"r2","owner":""})"},
    };
    for (const auto& [s, expected] : cases) {
        EXPECT_EQ(s.method + " " + s.url.substr(kBase.size()) + " " + s.body, expected);
        // The content type is expected on each of these requests, even where the body is just {}.
        EXPECT_EQ(s.content_type, "application/json") << expected;
    }
    // A GET carries no body, and so no content type is set either.
    Sent get = sent(op<cg::catalogs::GetCatalogBuilder>(uc, "x"));
    EXPECT_EQ(get.body, "-");
    EXPECT_EQ(get.content_type, "");
}

TEST(UcClientOperations, EntryPointsFillTheirBuilders) {
    auto uc = client();
    // The order of arguments here is table, schema, catalog, while create_volume below takes
    // catalog, schema, volume. They are all strings, so a mix-up would compile; these checks make
    // sure each value reaches its own field.
    auto table = uc.create_table("t", "s", "c", ::tables::v1::TableType::MANAGED, ::tables::v1::DataSourceFormat::DELTA);
    EXPECT_EQ(table.request.name, "t");
    EXPECT_EQ(table.request.schema_name, "s");
    EXPECT_EQ(table.request.catalog_name, "c");
    auto volume = uc.create_volume("c", "s", "v", ::volumes::v1::VolumeType::EXTERNAL);
    EXPECT_EQ(volume.request.catalog_name, "c");
    EXPECT_EQ(volume.request.name, "v");
    // An entry point without arguments must leave the request equal to a default-constructed one,
    // so nothing is sent that the caller did not ask for.
    EXPECT_EQ(uc.list_catalogs().request, ::catalogs::v1::ListCatalogsRequest{});
    // The optional filter has to be unset, not merely blank: a filter that is set appears in the
    // query, as the path and query test shows.
    EXPECT_FALSE(uc.list_registered_models().request.catalog_name.has_value());
    // Without a call that sets it, the mask remains absent, so the entry point does not make one
    // up from its other arguments.
    EXPECT_FALSE(uc.update_entity_tag_assignment("a", "b", "c", {}).request.update_mask.has_value());
}

}  // namespace
