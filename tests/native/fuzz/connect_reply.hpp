// A reply body handed over in given pieces, and the framing of fuzz input
// into Connect envelopes, for the targets over the file service's Connect
// layer.
#pragma once

#include "file-service-client/connect_call.hpp"
#include "fuzz_input.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

namespace rpc = dezudad_file_service_client::rpc;

struct PiecesReply final : rpc::ReplyBody {
    dezudad_http::Headers h;
    std::deque<std::string> pieces;
    const dezudad_http::Headers& headers() const override { return h; }
    asio::awaitable<dezudad_http::Result<dezudad_http::Frame, dezudad_http::HttpError>> frame() override {
        dezudad_http::Frame f;
        if (!pieces.empty()) {
            f.kind = dezudad_http::Frame::Kind::Data;
            f.data = std::move(pieces.front());
            pieces.pop_front();
        }
        co_return f;
    }
};

inline std::unique_ptr<PiecesReply> reply(const dezudad_http::Headers& h, std::vector<std::string> pieces) {
    auto r = std::make_unique<PiecesReply>();
    r->h = h;
    r->pieces.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    return r;
}

// The reply's "connect-content-encoding", chosen by one byte.
inline dezudad_http::Headers encoding_headers(std::uint8_t b) {
    switch (b % 4) {
        case 1: return {{"connect-content-encoding", "identity", false}};
        case 2: return {{"connect-content-encoding", "gzip", false}};
        case 3: return {{"connect-content-encoding", "bad\x01", false}};
        default: return {};
    }
}

inline std::string head(std::uint8_t flags, std::uint32_t length) {
    std::string h(5, '\0');
    h[0] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(length >> (24 - 8 * i));
    return h;
}

}  // namespace fuzz
