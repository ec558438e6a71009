// The credential client: short-lived storage credentials for a table, a
// volume, a storage path or a model version.
//
// Each flow resolves what it was given, then asks for the credential:
//
//   table, volume   a full name is looked up with the ordinary get operation
//                   (its failure ends the flow unchanged); the id the server
//                   wrote goes into the request as written, and comes back
//                   parsed as a UUID; an id given directly needs no lookup
//   path            parsed as an absolute URL with a host; nothing is looked up
//   model version   the full name must have three "."-separated parts; the
//                   version is looked up for its storage location, and a
//                   failed lookup is ignored
//
// The credential request is the generated operation's request, sent through
// the catalog pipeline (the same sender, signer, retry loop and error
// mapping as every operation); only its reply is read differently
// (`uc_proto::temporary_credential_from_reply`). Where the reply leaves `url`
// empty, the table, volume and model-version flows fill it with the storage
// location the lookup gave.
//
// Checks made before any request (the path URL, the model's full name) send
// nothing when they fail. A flow is an awaitable that does nothing until it
// is awaited; it refers to the client, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/url/url.hpp"
#include "common/uuid/uuid.hpp"
#include "http/cloud_client.hpp"
#include "uc-client/error.hpp"
#include "uc-client/traits.hpp"
#include "uc/uc/temporary_credentials/v1/temporary_credentials.gen.hpp"

namespace uc_client::temporary_credentials {

using TemporaryCredential = ::temporary_credentials::v1::TemporaryCredential;

// The operation asked for; the request carries the value plus one (the
// request enum's value 0 is never sent).
enum class TableOperation : std::uint8_t { Read, ReadWrite };                // READ, READ_WRITE
enum class VolumeOperation : std::uint8_t { Read, ReadWrite };               // READ_VOLUME, WRITE_VOLUME
enum class PathOperation : std::uint8_t { Read, ReadWrite, CreateTable };    // PATH_READ, ...
enum class ModelVersionOperation : std::uint8_t { Read, ReadWrite };         // READ_MODEL_VERSION, ...

// A table or volume: its id (used without a lookup) or its full name
// (resolved by fetching the object).
struct ResourceReference {
    std::variant<common::uuid::Uuid, std::string> value;

    ResourceReference(common::uuid::Uuid id) : value(id) {}                    // NOLINT: implicit
    ResourceReference(std::string full_name) : value(std::move(full_name)) {}  // NOLINT: implicit
    ResourceReference(const char* full_name) : value(std::string(full_name)) {}  // NOLINT: implicit
};
using TableReference = ResourceReference;
using VolumeReference = ResourceReference;

class TemporaryCredentialClient {
public:
    // Applies the trailing-slash rule to the URL; does no I/O, cannot fail.
    static TemporaryCredentialClient new_with_url(dezudad_http::CloudClient client, common::url::Url base_url);
    // Shares the base URL and transport client of another catalog client.
    explicit TemporaryCredentialClient(std::shared_ptr<const rest::ServiceClientBase::State> state)
        : state_(std::move(state)) {}

    const rest::ServiceClientBase::State& state() const { return *state_; }

    // (credential, the table's id)
    asio::awaitable<Result<std::pair<TemporaryCredential, common::uuid::Uuid>>> temporary_table_credential(
        TableReference table, TableOperation operation) const;
    // (credential, the volume's id)
    asio::awaitable<Result<std::pair<TemporaryCredential, common::uuid::Uuid>>> temporary_volume_credential(
        VolumeReference volume, VolumeOperation operation) const;
    // (credential, the parsed URL, whose serialization the request carried)
    asio::awaitable<Result<std::pair<TemporaryCredential, common::url::Url>>> temporary_path_credential(
        std::string path, PathOperation operation, std::optional<bool> dry_run) const;
    asio::awaitable<Result<TemporaryCredential>> temporary_model_version_credential(
        std::string full_name, std::int64_t version, ModelVersionOperation operation) const;

private:
    std::shared_ptr<const rest::ServiceClientBase::State> state_;
};

// The text every model-version flow refuses a full name with that is not
// three "."-separated parts.
inline constexpr std::string_view kThreeLevelModelName = "full_name must be a three-level catalog.schema.model name";

}  // namespace uc_client::temporary_credentials
