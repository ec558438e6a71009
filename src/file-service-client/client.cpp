/*
 * Turns each typed call into encoded bytes, hands them to the Connect call layer and turns the
 * answer back into messages. Unary calls all run through `unary`, which encodes, sends and decodes
 * in turn; the message streams run through `stream`, which only encodes and opens, leaving the
 * decoding to `MessageStream::next`. Uploads arrive at one function that takes ready payloads,
 * whether the caller built them or the typed overload encoded them. Size limits are checked before
 * anything is sent, and an `RpcError` from any stage is wrapped once in an `error::Error`.
 */
#include "file-service-client/client.hpp"

#include "common/wire/codec.hpp"
#include "file_service/google/protobuf/empty.gen.hpp"

#include <cstddef>
#include <variant>

namespace dezudad_file_service_client {

namespace {

// The largest encoded request (protobuf's own bound on one message).
constexpr std::uint64_t kMaxEncoded = std::uint64_t{1} << 31;

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last: 300
// gives AC 02, and 0 still gives one byte.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

}  // namespace

// The limit itself fails: 2,147,483,647 bytes pass and 2,147,483,648 do not. The 64-bit parameter
// lets payload sizes beyond 32 bits arrive uncut.
std::optional<rpc::RpcError> check_request_size(std::uint64_t size) {
    if (size < kMaxEncoded) return std::nullopt;
    return rpc::RpcError(rpc::Code::ResourceExhausted,
                         "request message of " + std::to_string(size) + " bytes exceeds the 2 GiB protobuf limit");
}

// An oversized message saturates to a size above the 2^31 bound, so the check still refuses it,
// before any buffer is reserved.
rpc::Result<std::string> encode_request(const void* msg, const common::model::MessageTable& t) {
    std::uint32_t size = common::wire::encoded_size(msg, t);  // 4,294,967,295 when larger
    if (auto e = check_request_size(size)) return common::Err{std::move(*e)};
    std::string out;
    out.reserve(size);
    common::wire::encode(msg, t, out);
    return out;
}

rpc::Result<bool> decode_reply(std::string_view body, void* msg, const common::model::MessageTable& t) {
    std::string error;
    if (!common::wire::merge(body, msg, t, common::wire::kFileServiceDialect, error)) {
        return common::Err{rpc::decode_error(error)};
    }
    return true;
}

// Builds the length-delimited field by hand: 300 bytes of data become the tag, the length AC 02
// and then the view itself. Empty data gives an empty payload, which is the encoding of a message
// with no field set.
rpc::Payload upload_data_message(std::string_view data) {
    rpc::Payload p;
    if (data.empty()) return p;
    // Found once from the message table by the field's offset and copied by each later call.
    static const std::string tag = common::wire::field_tag(fs::UploadFileRequest_message_table,
                                                           offsetof(fs::UploadFileRequest, data));
    std::string head = tag;
    put_varint(head, data.size());
    p.append(std::move(head));
    p.append_view(data);
    return p;
}

FilesServiceConnectClient::FilesServiceConnectClient(dezudad_http::CloudClient client, uri::Uri base)
    : transport_(std::move(client)), settings_{std::move(base)} {}

// An asio coroutine runs only once awaited, so `r` must still be alive then. It is encoded before
// the first suspension and not touched afterwards.
template <class Reply, class Request>
asio::awaitable<ClientResult<Reply>> FilesServiceConnectClient::unary(std::string_view method, const Request& r) const {
    auto body = encode_request(r);
    if (!body) co_return common::Err{error::Error(std::move(body).error())};
    auto reply = co_await rpc::unary_call(transport_, settings_, method, std::move(*body));
    if (!reply) co_return common::Err{error::Error(std::move(reply).error())};
    auto m = decode_reply<Reply>(reply->message);
    if (!m) co_return common::Err{error::Error(std::move(m).error())};
    co_return std::move(*m);
}

// Errors here come from encoding or opening the call; those inside the stream, END_STREAM errors
// included, come out of `next`.
template <class Item, class Request>
asio::awaitable<ClientResult<MessageStream<Item>>> FilesServiceConnectClient::stream(std::string_view method,
                                                                                      const Request& r) const {
    auto body = encode_request(r);
    if (!body) co_return common::Err{error::Error(std::move(body).error())};
    auto s = co_await rpc::server_stream_call(transport_, settings_, method, std::move(*body));
    if (!s) co_return common::Err{error::Error(std::move(s).error())};
    co_return MessageStream<Item>(std::move(*s));
}

asio::awaitable<ClientResult<fs::FileMetadata>> FilesServiceConnectClient::get_file_metadata(
    const fs::GetFileMetadataRequest& r) const {
    return unary<fs::FileMetadata>("GetFileMetadata", r);
}

asio::awaitable<ClientResult<fs::DirectoryMetadata>> FilesServiceConnectClient::get_directory_metadata(
    const fs::GetDirectoryMetadataRequest& r) const {
    return unary<fs::DirectoryMetadata>("GetDirectoryMetadata", r);
}

asio::awaitable<ClientResult<fs::DirectoryMetadata>> FilesServiceConnectClient::create_directory(
    const fs::CreateDirectoryRequest& r) const {
    return unary<fs::DirectoryMetadata>("CreateDirectory", r);
}

asio::awaitable<ClientResult<fs::ListDirectoryContentsResponse>> FilesServiceConnectClient::list_directory_contents(
    const fs::ListDirectoryContentsRequest& r) const {
    return unary<fs::ListDirectoryContentsResponse>("ListDirectoryContents", r);
}

// A coroutine of its own, since the `Empty` result has to be turned into a `monostate`; an error
// passes through already wrapped.
asio::awaitable<ClientResult<std::monostate>> FilesServiceConnectClient::delete_file(
    const fs::DeleteFileRequest& r) const {
    auto got = co_await unary<::file_service::google::protobuf::Empty>("DeleteFile", r);
    if (!got) co_return common::Err{std::move(got).error()};
    co_return std::monostate{};
}

asio::awaitable<ClientResult<std::monostate>> FilesServiceConnectClient::delete_directory(
    const fs::DeleteDirectoryRequest& r) const {
    auto got = co_await unary<::file_service::google::protobuf::Empty>("DeleteDirectory", r);
    if (!got) co_return common::Err{std::move(got).error()};
    co_return std::monostate{};
}

asio::awaitable<ClientResult<MessageStream<fs::DownloadFileResponse>>> FilesServiceConnectClient::download_file(
    const fs::DownloadFileRequest& r) const {
    return stream<fs::DownloadFileResponse>("DownloadFile", r);
}

asio::awaitable<ClientResult<DownloadCollector>> FilesServiceConnectClient::download_collector(
    const fs::DownloadFileRequest& r) const {
    auto body = encode_request(r);
    if (!body) co_return common::Err{error::Error(std::move(body).error())};
    // Stops at the raw reply body, so no message is assembled or decoded here; the collector takes
    // ownership of the body.
    auto reply = co_await rpc::open_server_stream(transport_, settings_, "DownloadFile", std::move(*body));
    if (!reply) co_return common::Err{error::Error(std::move(reply).error())};
    co_return DownloadCollector(std::move(reply).value());
}

asio::awaitable<ClientResult<MessageStream<fs::DirectoryEntry>>> FilesServiceConnectClient::list_directory_stream(
    const fs::ListDirectoryStreamRequest& r) const {
    return stream<fs::DirectoryEntry>("ListDirectoryStream", r);
}

asio::awaitable<ClientResult<fs::UploadFileResponse>> FilesServiceConnectClient::upload_file(
    std::vector<rpc::Payload> messages) const {
    for (const rpc::Payload& m : messages) {
        if (auto e = check_request_size(m.size())) co_return common::Err{error::Error(std::move(*e))};
    }
    auto reply = co_await rpc::client_stream_call(transport_, settings_, "UploadFile", std::move(messages));
    if (!reply) co_return common::Err{error::Error(std::move(reply).error())};
    auto m = decode_reply<fs::UploadFileResponse>(reply->message);
    if (!m) co_return common::Err{error::Error(std::move(m).error())};
    co_return std::move(*m);
}

asio::awaitable<ClientResult<fs::UploadFileResponse>> FilesServiceConnectClient::upload_file(
    const std::vector<fs::UploadFileRequest>& messages) const {
    std::vector<rpc::Payload> payloads;
    payloads.reserve(messages.size());
    for (const auto& m : messages) {
        // Every message is encoded before the call starts, so a failure on the last one still
        // sends nothing.
        auto body = encode_request(m);
        if (!body) co_return common::Err{error::Error(std::move(body).error())};
        payloads.emplace_back(std::move(*body));
    }
    // The argument's type selects the payload overload, which checks the sizes again.
    co_return co_await upload_file(std::move(payloads));
}

}  // namespace dezudad_file_service_client
