// The reply stream (the stream's one reader, rpc::StreamReader) fed a body
// in pieces of sizes taken from the input's first bytes, and whole, against
// a plain reading of the whole body: the data payloads up to END_STREAM, the
// END_STREAM error, the limit error or the missing-end error the envelopes
// call for. Finally the payloads framed again as a request body, cut into
// chunks, must join to the envelopes' bytes.
//
// Input: a byte left unread, the piece sizes (fuzz_input.hpp), an encoding
// byte, a mode byte; then the body: as it is (mode bit 0 clear), or framed
// from records of a flags byte, a length byte and that many payload bytes.
#include "connect_reply.hpp"
#include "file-service-client/envelope.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace fuzz;

struct Env {
    std::uint8_t flags;
    std::string payload;
    bool operator==(const Env&) const = default;
};

struct Plain {
    std::vector<Env> envelopes;
    std::string error;      // the limit error, if any
};

Plain read_plain(std::string_view body, std::uint32_t limit) {
    Plain out;
    while (!body.empty()) {
        if (body.size() < 5) {
            return out;  // an unfinished envelope
        }
        const auto* p = reinterpret_cast<const unsigned char*>(body.data());
        std::uint32_t length = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 8) | p[4];
        if (length > limit) {
            out.error = "resource_exhausted: message size " + std::to_string(length) + " exceeds limit " + std::to_string(limit);
            return out;
        }
        if (body.size() - 5 < length) {
            return out;  // an unfinished envelope
        }
        out.envelopes.push_back({p[0], std::string(body.substr(5, length))});
        body.remove_prefix(5 + length);
    }
    return out;
}

// What the reply stream must give: "d:" and each data payload, then "end",
// or the error that ends the stream.
std::vector<std::string> stream_expected(const Plain& plain, const dezudad_http::Headers& h) {
    std::vector<std::string> out;
    auto encoding = rpc::reply_encoding(h);
    for (const Env& e : plain.envelopes) {
        rpc::Envelope env{e.flags, e.payload};
        if (auto c = rpc::check_compression(env, encoding, "received compressed message without content-encoding header")) {
            out.push_back(c->to_string());
            return out;
        }
        if (!(e.flags & rpc::kFlagEndStream)) {
            out.push_back("d:" + e.payload);
            continue;
        }
        auto end = rpc::parse_end_stream(e.payload);
        out.push_back(!end ? end.error().to_string() : end->error ? end->error->to_string() : "end");
        return out;
    }
    out.push_back(!plain.error.empty()
                      ? plain.error
                      : "internal: Connect streaming response ended without END_STREAM envelope");
    return out;
}

std::vector<std::string> stream_got(std::vector<std::string> pieces, const dezudad_http::Headers& h) {
    rpc::ReplyStream s(reply(h, std::move(pieces)));
    std::vector<std::string> out;
    for (int i = 0; i < 100000; ++i) {
        auto m = run(s.next());
        if (!m) {
            out.push_back(m.error().to_string());
            // The stream stays ended after its error.
            if (auto again = run(s.next()); !again || *again) std::abort();
            return out;
        }
        if (!*m) {
            out.push_back("end");
            return out;
        }
        out.push_back("d:" + std::string(**m));
    }
    std::abort();
}

void check_request_body(const std::vector<Env>& envelopes, std::size_t chunk, std::uint8_t views) {
    std::vector<rpc::Payload> messages;
    std::string want;
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        const std::string& p = envelopes[i].payload;
        rpc::Payload m;
        // The payload in two parts, each owned or lent.
        std::string_view a = std::string_view(p).substr(0, p.size() / 2), b = std::string_view(p).substr(p.size() / 2);
        if (views >> (i % 8) & 1) m.append_view(a); else m.append(std::string(a));
        if (views >> ((i + 1) % 8) & 1) m.append_view(b); else m.append(std::string(b));
        if (m.size() != p.size()) std::abort();
        messages.push_back(std::move(m));
        want += rpc::envelope(p);
    }
    rpc::EnvelopeBody body(std::move(messages), chunk);
    std::string got;
    while (auto c = body.next_chunk()) {
        if (c->empty() || c->size() > chunk) std::abort();
        got += *c;
    }
    if (got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    in.byte();  // unread (the seeds keep their layout)
    std::vector<std::size_t> sizes = piece_sizes(in);
    dezudad_http::Headers h = encoding_headers(in.byte());
    std::uint8_t mode = in.byte();
    std::string body;
    if (mode & 1) {
        while (!in.rest.empty()) {
            std::uint8_t flags = in.byte();
            std::string_view payload = in.take(in.byte());
            body += head(flags, static_cast<std::uint32_t>(payload.size()));
            body += payload;
        }
    } else {
        body = std::string(in.rest);
    }
    std::vector<std::string> pieces = cut(body, sizes);

    Plain usual = read_plain(body, rpc::kMessageLimit);
    const std::vector<std::string> want = stream_expected(usual, h);
    if (stream_got(pieces, h) != want) std::abort();
    if (stream_got({body}, h) != want) std::abort();

    check_request_body(usual.envelopes, std::max<std::size_t>(sizes[0] % 64, 1), mode);
    return 0;
}
