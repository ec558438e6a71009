/*
 * Frames request messages as Connect envelopes and interprets the parts of a streaming reply that
 * concern compression and its end. Payload gathers a message from owned or borrowed pieces, and
 * EnvelopeBody sends a list of them in order, a prefix before each, either as copied chunks or by
 * handing the pieces to the transport's body. Both ways share one position (message, piece,
 * offset), so a body begun in chunks can be finished the other way.
 */
#include "file-service-client/envelope.hpp"

#include <algorithm>
#include <cstring>

namespace dezudad_file_service_client::rpc {
namespace {

using common::json::Value;

// The prefix is the flags byte, then the length in big-endian order: a length of 300 gives the
// bytes 0, 0, 1, 44 after the flags.
void write_head(char* out, std::uint8_t flags, std::uint32_t length) {
    out[0] = static_cast<char>(flags);
    out[1] = static_cast<char>(length >> 24);
    out[2] = static_cast<char>(length >> 16);
    out[3] = static_cast<char>(length >> 8);
    out[4] = static_cast<char>(length);
}

RpcError malformed_end_stream(std::string_view why) {
    std::string m = "protocol error: malformed Connect END_STREAM JSON: ";
    m += why;
    return RpcError(Code::Internal, std::move(m));
}

// "metadata": an object of names to arrays of strings.
bool read_metadata(const Value& v, dezudad_http::Headers& out, std::string& why) {
    // On failure `out` may already hold entries from earlier names, so the caller has to drop it
    // along with the result.
    if (v.type() != Value::Type::object) {
        why = "invalid type for \"metadata\": expected a map of string lists";
        return false;
    }
    for (const Value::Member& m : v.as_object()) {
        if (m.value.type() != Value::Type::array) {
            why = "invalid type for metadata \"" + m.key + "\": expected a list of strings";
            return false;
        }
        // Names are lowercased in ASCII only, while the error texts keep the key as it was
        // received.
        std::string name = m.key;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        for (const Value& item : m.value.as_array()) {
            if (item.type() != Value::Type::string) {
                why = "invalid type for metadata \"" + m.key + "\": expected a list of strings";
                return false;
            }
            // A name with several strings becomes several entries in their order; an empty list
            // adds none.
            out.push_back({name, item.as_string(), false});
        }
    }
    return true;
}

}  // namespace

bool is_header_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::optional<std::string> reply_encoding(const dezudad_http::Headers& headers) {
    const std::string* v = dezudad_http::find_header(headers, "connect-content-encoding");
    // A value with unprintable bytes counts as no encoding, which fails only once an envelope is
    // flagged as compressed.
    if (!v || !is_header_text(*v)) return std::nullopt;
    return *v;
}

std::optional<RpcError> check_compression(const Envelope& e, const std::optional<std::string>& encoding,
                                          std::string_view no_encoding) {
    // The flag decides, not the header: an unflagged envelope passes under any encoding, and a
    // flagged one only under exactly "identity".
    if (!(e.flags & kFlagCompressed)) return std::nullopt;
    if (!encoding) return RpcError(Code::Internal, std::string(no_encoding));
    if (*encoding == "identity") return std::nullopt;
    return RpcError(Code::Internal, "unsupported compression encoding: " + *encoding);
}

Result<EndStream> parse_end_stream(std::string_view payload) {
    auto parsed = common::json::parse_value(payload);
    if (!parsed) return Err{malformed_end_stream(parsed.error().text())};
    const Value& v = parsed.value();
    if (v.type() != Value::Type::object) return Err{malformed_end_stream("expected a JSON object")};
    EndStream out;
    std::string why;
    // A null member counts as absent, here and for "error" below. Malformed metadata fails the
    // parse even when an error is also given.
    if (const Value* m = v.find("metadata"); m && !m->is_null()) {
        if (!read_metadata(*m, out.trailers, why)) return Err{malformed_end_stream(why)};
    }
    if (const Value* e = v.find("error"); e && !e->is_null()) {
        RpcError error(Code::Unknown, std::nullopt);
        bool known = false;
        if (!read_error_object(*e, error, known, why)) return Err{malformed_end_stream(why)};
        // An error named by the server is part of a successful parse; Err is kept for JSON that
        // can't be read.
        out.error = std::move(error);
    }
    return out;
}

Payload& Payload::append(std::string bytes) {
    size_ += bytes.size();
    // Empty pieces are not stored, so a message without data has no pieces and goes out as its
    // prefix alone.
    if (!bytes.empty()) pieces_.emplace_back(std::move(bytes));
    return *this;
}

Payload& Payload::append_view(std::string_view bytes) {
    size_ += bytes.size();
    if (!bytes.empty()) {
        // The bytes are not copied here, so the caller must keep them alive while the payload may
        // still be read.
        pieces_.emplace_back(bytes);
        if (!loan_) loan_ = std::make_shared<dezudad_http::Loan>();
    }
    return *this;
}

std::optional<RpcError> check_envelope_length(std::uint64_t size) {
    // This must run before framing, where the length is cast to 32 bits: 4294967296 would be
    // written as 0.
    if (size <= kMaxEnvelopePayload) return std::nullopt;
    return RpcError(Code::ResourceExhausted, "message size " + std::to_string(size) +
                                                 " exceeds the largest 32-bit length " +
                                                 std::to_string(kMaxEnvelopePayload));
}

EnvelopeBody::EnvelopeBody(std::vector<Payload> messages, std::size_t chunk)
    : messages_(std::move(messages)), chunk_(chunk) {
    for (const Payload& m : messages_) remaining_ += kEnvelopeHead + m.size_;
}

std::optional<std::string> EnvelopeBody::next_chunk() {
    std::string out;
    while (message_ < messages_.size() && out.size() < chunk_) {
        Payload& m = messages_[message_];
        // The message's prefix is its piece 0, its own pieces follow.
        char head[kEnvelopeHead];
        std::string_view piece;
        if (piece_ == 0) {
            // Rebuilt on each call that is still in the prefix, so a prefix split between two
            // chunks resumes at `offset_`.
            write_head(head, 0, static_cast<std::uint32_t>(m.size_));
            piece = std::string_view(head, kEnvelopeHead);
        } else {
            piece = std::visit([](const auto& p) { return std::string_view(p); }, m.pieces_[piece_ - 1]);
        }
        if (out.empty()) out.reserve(std::min<std::uint64_t>(chunk_, remaining_));
        // With chunks of 8 bytes and one 10-byte piece, the first chunk takes the 5-byte prefix
        // and 3 bytes, leaving `offset_` at 3; the second takes the other 7.
        std::size_t take = std::min(piece.size() - offset_, chunk_ - out.size());
        out.append(piece.data() + offset_, take);
        offset_ += take;
        if (offset_ < piece.size()) break;  // the chunk is full
        offset_ = 0;
        if (++piece_ > m.pieces_.size()) {
            m = Payload();  // sent: its owned pieces are released
            ++message_;
            piece_ = 0;
        }
    }
    remaining_ -= out.size();
    if (out.empty()) return std::nullopt;
    return out;
}

asio::awaitable<dezudad_http::Result<std::optional<std::string>, dezudad_http::ErrorPtr>> EnvelopeBody::next() {
    co_return next_chunk();
}

bool EnvelopeBody::append_to(dezudad_http::Body& body) {
    if (message_ >= messages_.size()) return false;
    if (piece_ != 0 || offset_ != 0) {
        // Begun as chunks: the rest as one more chunk.
        chunk_ = kWhole;
        if (auto rest = next_chunk()) body.append(std::move(*rest));
        return true;
    }
    // Nothing has been sent yet, so owned pieces can be moved and borrowed ones passed with their
    // loan, without joining them in one string.
    for (; message_ < messages_.size(); ++message_) {
        Payload& m = messages_[message_];
        std::string head(kEnvelopeHead, '\0');
        write_head(head.data(), 0, static_cast<std::uint32_t>(m.size_));
        body.append(std::move(head));
        for (auto& p : m.pieces_) {
            if (auto* own = std::get_if<std::string>(&p)) body.append(std::move(*own));
            else body.append(std::get<std::string_view>(p), m.loan_);
        }
        m = Payload();
    }
    remaining_ = 0;
    return true;
}

asio::awaitable<dezudad_http::Result<bool, dezudad_http::ErrorPtr>> EnvelopeBody::next_into(dezudad_http::Body& body) {
    co_return append_to(body);
}

std::string envelope(std::string_view payload) {
    std::string out(kEnvelopeHead + payload.size(), '\0');
    write_head(out.data(), 0, static_cast<std::uint32_t>(payload.size()));
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(out.data() + kEnvelopeHead, payload.data(), payload.size());
    return out;
}

}  // namespace dezudad_file_service_client::rpc
