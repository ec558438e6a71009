// `FilesServiceConnectClient`: one call per RPC of the file service, joining
// the messages' binary codec with the Connect calls. A copy shares the
// transport's connection pool and signer; nothing in a client changes after
// it is built, so copies behave alike and may be used from any thread.
//
// Unary calls give the owned reply message (its unknown fields kept); the
// two server streams give a `MessageStream` of owned messages; the upload
// takes its request messages as payloads, so a large `data` can be sent
// from the caller's buffer without being copied into a message first.
// Every failure is an `error::Error` around the call's `RpcError`.
#pragma once

#include "file-service-client/connect_call.hpp"
#include "file-service-client/download.hpp"
#include "file_service/file_service/v1/file_service.gen.hpp"
#include "http/cloud_client.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dezudad_file_service_client {

namespace fs = ::dezudad::file_service::v1;

template <class T>
using ClientResult = common::Result<T, error::Error>;

// Fails with resource_exhausted "request message of {} bytes exceeds the
// 2 GiB protobuf limit" for an encoded request of 2^31 bytes or more (a
// protobuf message is smaller); such a request is never sent.
std::optional<rpc::RpcError> check_request_size(std::uint64_t size);

// Encodes a request message into an exactly sized buffer, after
// `check_request_size`.
rpc::Result<std::string> encode_request(const void* msg, const common::model::MessageTable& t);
template <class M>
rpc::Result<std::string> encode_request(const M& m) {
    return encode_request(&m, message_table(static_cast<const M*>(nullptr)));
}

// Decodes one reply message (the file service's decode limits); a failure is
// internal "failed to decode response: " and the decoder's text.
rpc::Result<bool> decode_reply(std::string_view body, void* msg, const common::model::MessageTable& t);
template <class M>
rpc::Result<M> decode_reply(std::string_view body) {
    M m;
    auto r = decode_reply(body, &m, message_table(static_cast<const M*>(nullptr)));
    if (!r) return common::Err{std::move(r).error()};
    return m;
}

// The owned messages of a server stream, pulled one at a time: each reply
// message decoded on its own (a fresh decode budget per message). After the
// end or an error, nothing more.
template <class M>
class MessageStream {
public:
    explicit MessageStream(rpc::ReplyStream stream) : stream_(std::move(stream)) {}

    // The next message, nothing at the end, or the error that ends the stream.
    asio::awaitable<ClientResult<std::optional<M>>> next() {
        if (done_) co_return std::optional<M>{};
        auto got = co_await stream_.next();
        if (!got) {
            done_ = true;
            co_return common::Err{error::Error(std::move(got).error())};
        }
        if (!got->has_value()) {
            done_ = true;
            co_return std::optional<M>{};
        }
        auto m = decode_reply<M>(**got);
        if (!m) {
            done_ = true;
            co_return common::Err{error::Error(std::move(m).error())};
        }
        co_return std::optional<M>(std::move(*m));
    }

private:
    rpc::ReplyStream stream_;
    bool done_ = false;
};

class FilesServiceConnectClient {
public:
    // `base`: the service's base URI (its path ending in "/").
    FilesServiceConnectClient(dezudad_http::CloudClient client, uri::Uri base);

    const rpc::RpcClientSettings& settings() const { return settings_; }

    asio::awaitable<ClientResult<fs::FileMetadata>> get_file_metadata(const fs::GetFileMetadataRequest& r) const;
    asio::awaitable<ClientResult<fs::DirectoryMetadata>> get_directory_metadata(
        const fs::GetDirectoryMetadataRequest& r) const;
    asio::awaitable<ClientResult<fs::DirectoryMetadata>> create_directory(const fs::CreateDirectoryRequest& r) const;
    asio::awaitable<ClientResult<fs::ListDirectoryContentsResponse>> list_directory_contents(
        const fs::ListDirectoryContentsRequest& r) const;
    // The empty reply is read (it must decode) and discarded.
    asio::awaitable<ClientResult<std::monostate>> delete_file(const fs::DeleteFileRequest& r) const;
    asio::awaitable<ClientResult<std::monostate>> delete_directory(const fs::DeleteDirectoryRequest& r) const;

    asio::awaitable<ClientResult<MessageStream<fs::DownloadFileResponse>>> download_file(
        const fs::DownloadFileRequest& r) const;
    asio::awaitable<ClientResult<MessageStream<fs::DirectoryEntry>>> list_directory_stream(
        const fs::ListDirectoryStreamRequest& r) const;
    // The download's data collected into a caller's buffer (see
    // DownloadCollector): the same exchange and outcome as `download_file`
    // with its chunks joined.
    asio::awaitable<ClientResult<DownloadCollector>> download_collector(const fs::DownloadFileRequest& r) const;

    // The upload's messages, in order (see `upload_data_message`); their
    // views must stay alive and unchanged until the call has ended. Each
    // must pass `check_request_size`, else nothing is sent.
    asio::awaitable<ClientResult<fs::UploadFileResponse>> upload_file(std::vector<rpc::Payload> messages) const;
    // Encodes the messages and uploads them.
    asio::awaitable<ClientResult<fs::UploadFileResponse>> upload_file(const std::vector<fs::UploadFileRequest>& messages) const;

private:
    template <class Reply, class Request>
    asio::awaitable<ClientResult<Reply>> unary(std::string_view method, const Request& r) const;
    template <class Item, class Request>
    asio::awaitable<ClientResult<MessageStream<Item>>> stream(std::string_view method, const Request& r) const;

    dezudad_http::connect::CloudTransport transport_;
    rpc::RpcClientSettings settings_;
};

// An `UploadFileRequest` that carries only `data`, encoded around a view of
// `data` (the caller's bytes are read once, when the body is sent).
rpc::Payload upload_data_message(std::string_view data);

}  // namespace dezudad_file_service_client
