/*
 * Turns a table, volume, storage URL or model version into one credential request and hands back
 * the decoded credential. The table and volume flows resolve an id first, then build the request,
 * post it and fill in an empty URL from the looked-up location. The model-version flow splits the
 * name and looks up just the location, while the path flow works from the parsed URL alone. Each
 * flow keeps its intermediate values in its own coroutine frame and shares only the const service
 * state, and a failed required step returns its error before the next one starts.
 */
#include "uc-client/temporary_credentials.hpp"

#include <vector>

#include "uc-proto/temporary_credential.hpp"
#include "uc_rest/uc/model_versions/v1/model_versions.gen.hpp"
#include "uc_rest/uc/tables/v1/tables.gen.hpp"
#include "uc_rest/uc/temporary_credentials/v1/temporary_credentials.gen.hpp"
#include "uc_rest/uc/volumes/v1/volumes.gen.hpp"

namespace uc_client::temporary_credentials {
namespace {

namespace tc = ::temporary_credentials::v1;
using common::uuid::Uuid;
using CredentialService = codegen::temporary_credentials::TemporaryCredentialClient;

// The request's operation value for a selector: the selector plus one.
template <class Wire, class Selector>
common::model::OpenEnum<Wire> wire_operation(Selector s) {
    // Relies on the enumerators' order: `Read` (0) is sent as 1, `ReadWrite` (1) as 2 and
    // `CreateTable` (2) as 3. Reordering a selector, or inserting a value in its middle, changes
    // what goes out without a compile error.
    return common::model::OpenEnum<Wire>::from_number(static_cast<std::int32_t>(s) + 1);
}

error::Error common_error(uc_proto::error::Error e) { return error::Error(error::Error::Common{std::move(e)}); }

// The credential request of a builder: its operation run through the
// catalog pipeline (its sender, signer, retry loop and error mapping), the
// reply body read here with its null credential kinds pruned.
template <class Builder>
asio::awaitable<Result<TemporaryCredential>> post_credential(const Builder& builder) {
    // `run_body` is used instead of `run` because the generic decoder would read the reply without
    // the pruning step. The builder is held by reference, so each caller keeps it as a local of
    // its own coroutine until this await is done.
    auto body = co_await detail::Rest::run_body(builder.client, Builder::operation(), &builder.request);
    if (!body) co_return Err{std::move(body).error()};
    auto credential = uc_proto::temporary_credential_from_reply(body.value());
    // Reported as the pipeline reports its own undecodable replies, so callers see one kind of
    // error whichever reader was used.
    if (!credential) co_return Err{error::Error(error::Error::MalformedResponse{std::move(credential).error()})};
    co_return std::move(credential).value();
}

// A lookup: the ordinary get operation, run through the operation table
// (the builder lives in the awaitable).
template <class Builder>
asio::awaitable<Result<typename Builder::Reply>> lookup(Builder builder) {
    // The pipeline gets a pointer into `builder.request`; taking the builder by value keeps that
    // pointer valid while the call is suspended, even when the caller passed a temporary.
    auto reply = co_await detail::Rest::run(builder.client, Builder::operation(), &builder.request);
    if (!reply) co_return Err{std::move(reply).error()};
    co_return std::move(reply.value()).template take<typename Builder::Reply>();
}

// A reply's empty `url` takes a non-empty storage location.
void default_url(TemporaryCredential& credential, const std::optional<std::string>& storage_location) {
    // A URL the server sent is kept. With no location, or an empty one, the field stays empty and
    // the flow still succeeds.
    if (credential.url.empty() && storage_location && !storage_location->empty()) credential.url = *storage_location;
}

// What a table or volume resolves to: the id text to send, the id parsed,
// and the storage location to default the URL with.
struct Resolved {
    // Kept beside the parsed `id` because a server may write a UUID in another form than
    // `hyphenated()` gives, and its own text is what the request carries.
    std::string id_text;
    Uuid id;
    std::optional<std::string> storage_location;
};

Result<Resolved> parse_id(std::string id_text, std::optional<std::string> storage_location) {
    auto id = Uuid::parse(id_text);
    // Parsing comes before `id_text` is moved into the result, and an id that does not parse ends
    // the flow before a credential is requested.
    if (!id) {
        return Err{common_error(uc_proto::error::Error(uc_proto::error::Error::InvalidIdentifier{id.error()}))};
    }
    return Resolved{std::move(id_text), id.value(), std::move(storage_location)};
}

asio::awaitable<Result<Resolved>> resolve_table(const std::shared_ptr<const rest::ServiceClientBase::State>& state,
                                                TableReference table) {
    // With an id given directly there is no storage location, so `default_url` later changes
    // nothing and the credential's URL stays as the server sent it.
    if (const Uuid* id = std::get_if<Uuid>(&table.value)) co_return Resolved{id->hyphenated(), *id, std::nullopt};
    auto reply = co_await lookup(
        codegen::tables::GetTableBuilder(codegen::tables::TableServiceClient(state),
                                                std::get<std::string>(std::move(table.value))));
    if (!reply) co_return Err{std::move(reply).error()};
    auto& t = reply.value();
    // The reply's table id is optional; a missing one goes on as empty text, leaving the verdict
    // to the UUID parse.
    co_return parse_id(std::move(t.table_id).value_or(std::string()), std::move(t.storage_location));
}

asio::awaitable<Result<Resolved>> resolve_volume(const std::shared_ptr<const rest::ServiceClientBase::State>& state,
                                                 VolumeReference volume) {
    // Same shortcut as for tables: the id's hyphenated text is sent and no location is known.
    if (const Uuid* id = std::get_if<Uuid>(&volume.value)) co_return Resolved{id->hyphenated(), *id, std::nullopt};
    auto reply = co_await lookup(
        codegen::volumes::GetVolumeBuilder(codegen::volumes::VolumeServiceClient(state),
                                                  std::get<std::string>(std::move(volume.value))));
    if (!reply) co_return Err{std::move(reply).error()};
    auto& v = reply.value();
    // `volume_id` is a plain string in the reply, so it needs no fallback as the table's id does.
    co_return parse_id(std::move(v.volume_id), std::move(v.storage_location));
}

}  // namespace

// The `ServiceClientBase` is a temporary; the client keeps only its shared state, which lives on
// through the shared pointer.
TemporaryCredentialClient TemporaryCredentialClient::new_with_url(dezudad_http::CloudClient client,
                                                                  common::url::Url base_url) {
    return TemporaryCredentialClient(
        rest::ServiceClientBase(std::move(client), std::move(base_url)).state());
}

asio::awaitable<Result<std::pair<TemporaryCredential, Uuid>>> TemporaryCredentialClient::temporary_table_credential(
    TableReference table, TableOperation operation) const {
    auto resolved = co_await resolve_table(state_, std::move(table));
    if (!resolved) co_return Err{std::move(resolved).error()};
    // Refers into `resolved`, which stays in the coroutine frame, so it is still valid after the
    // credential request is awaited. Only `id_text` is moved out; `storage_location` and `id` are
    // read afterwards.
    Resolved& r = resolved.value();
    codegen::temporary_credentials::GenerateTemporaryTableCredentialsBuilder request(
        CredentialService(state_), std::move(r.id_text),
        wire_operation<tc::GenerateTemporaryTableCredentialsRequest_Operation>(operation));
    auto credential = co_await post_credential(request);
    if (!credential) co_return Err{std::move(credential).error()};
    default_url(credential.value(), r.storage_location);
    co_return std::pair{std::move(credential).value(), r.id};
}

asio::awaitable<Result<std::pair<TemporaryCredential, Uuid>>> TemporaryCredentialClient::temporary_volume_credential(
    VolumeReference volume, VolumeOperation operation) const {
    // Runs the same steps as the table flow, with the volume's lookup and request types.
    auto resolved = co_await resolve_volume(state_, std::move(volume));
    if (!resolved) co_return Err{std::move(resolved).error()};
    Resolved& r = resolved.value();
    codegen::temporary_credentials::GenerateTemporaryVolumeCredentialsBuilder request(
        CredentialService(state_), std::move(r.id_text),
        wire_operation<tc::GenerateTemporaryVolumeCredentialsRequest_Operation>(operation));
    auto credential = co_await post_credential(request);
    if (!credential) co_return Err{std::move(credential).error()};
    // Must come before the credential is moved into the returned pair.
    default_url(credential.value(), r.storage_location);
    co_return std::pair{std::move(credential).value(), r.id};
}

asio::awaitable<Result<std::pair<TemporaryCredential, common::url::Url>>>
TemporaryCredentialClient::temporary_path_credential(std::string path, PathOperation operation,
                                                     std::optional<bool> dry_run) const {
    // A storage URL names its bucket or account as host; a URL without one
    // (an empty host included, as in "file:///x") cannot be vended for.
    auto parsed = common::url::Url::parse(path);
    // Both URL checks report a request error built locally, the kind used for a request that could
    // not be made.
    if (!parsed) {
        co_return Err{error::Error(error::Error::RequestError{
            dezudad_http::HttpError::builder(std::string(common::url::error_text(parsed.error())))})};
    }
    common::url::Url url = std::move(parsed).value();
    // `host` is tested for presence before it is dereferenced; absent and empty hosts are refused
    // alike.
    if (auto host = url.host(); !host || host->empty()) {
        co_return Err{error::Error(error::Error::RequestError{dezudad_http::HttpError::builder("URL has no host", url.href())})};
    }
    // Sends the parsed URL's serialization, not the caller's text, so the request and the URL
    // returned below agree even where parsing normalised the input.
    codegen::temporary_credentials::GenerateTemporaryPathCredentialsBuilder request(
        CredentialService(state_), url.href(),
        wire_operation<tc::GenerateTemporaryPathCredentialsRequest_Operation>(operation));
    // An unset option leaves the request field untouched, whereas an explicit false is written
    // into it.
    if (dry_run) request.with_dry_run(*dry_run);
    auto credential = co_await post_credential(request);
    if (!credential) co_return Err{std::move(credential).error()};
    // No lookup took place, so there is no location to default from and the credential's URL is
    // left as received.
    co_return std::pair{std::move(credential).value(), std::move(url)};
}

asio::awaitable<Result<TemporaryCredential>> TemporaryCredentialClient::temporary_model_version_credential(
    std::string full_name, std::int64_t version, ModelVersionOperation operation) const {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = full_name.find('.', start);
        parts.push_back(full_name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        // Stops at the last part or once a fourth is found, so a long name is not split to its
        // end. "a.b.c" gives three parts, "a.b" gives two, and "a.b.c.d.e" stops with four; the
        // count check below lets only the first through.
        if (dot == std::string::npos || parts.size() > 3) break;
        start = dot + 1;
    }
    if (parts.size() != 3) {
        co_return Err{common_error(uc_proto::error::Error::invalid_argument(std::string(kThreeLevelModelName)))};
    }
    // The version's storage location, when the lookup succeeds; a failed
    // lookup leaves the credential's URL as the server sends it.
    std::optional<std::string> storage_location;
    {
        // The lookup takes the whole dotted name, copied here, while the credential request
        // further down takes the three parts separately.
        auto reply = co_await lookup(
            codegen::model_versions::GetModelVersionBuilder(
                        codegen::model_versions::ModelVersionServiceClient(state_), full_name, version));
        // On failure the error is dropped and the location stays unset, which makes `default_url`
        // a no-op.
        if (reply) storage_location = std::move(reply.value().storage_location);
    }
    // Indexing is in range because of the count check above; the parts go in the order they stood
    // in the name.
    codegen::temporary_credentials::GenerateTemporaryModelVersionCredentialsBuilder request(
        CredentialService(state_), std::move(parts[0]), std::move(parts[1]), std::move(parts[2]), version,
        wire_operation<tc::GenerateTemporaryModelVersionCredentialsRequest_Operation>(operation));
    auto credential = co_await post_credential(request);
    if (!credential) co_return Err{std::move(credential).error()};
    default_url(credential.value(), storage_location);
    co_return std::move(credential).value();
}

}  // namespace uc_client::temporary_credentials
