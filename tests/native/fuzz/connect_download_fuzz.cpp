// The download collector, which writes a download's data straight into a
// buffer it asks to grow, against the owned-message stream joined: for any
// body, any cut into pieces and any first room, both give the same data or
// the same error. The data path the collector takes without holding a
// message (a message that is only its data) is reached by framing the input
// into such messages, some of them long enough for the streaming copy.
//
// Input: an encoding byte, a first-room byte, the piece sizes
// (fuzz_input.hpp), a mode byte; then the body: as it is (mode bit 0
// clear), or records of a kind byte and a length byte: a data message of
// that many bytes of input, the same repeated to 64 times the length, an
// envelope of raw payload with a flags byte, an END_STREAM with that many
// bytes of input as its JSON, an empty END_STREAM, or an envelope whose
// prefix announces more than follows.
#include "connect_reply.hpp"
#include "file-service-client/client.hpp"
#include "file-service-client/download.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace fuzz;
namespace fsc = dezudad_file_service_client;

std::string chunk(std::string_view d) { return "\x0a" + varint(d.size()) + std::string(d); }
std::string env(std::uint8_t flags, std::string_view payload) {
    return head(flags, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

std::string framed(Input& in) {
    std::string body;
    while (!in.rest.empty()) {
        std::uint8_t kind = in.byte();
        std::uint8_t n = in.byte();
        switch (kind % 8) {
            case 0: case 1: body += env(0, chunk(in.take(n))); break;
            case 2: {
                std::string_view unit = in.take(std::max<std::size_t>(n % 16, 1));
                if (unit.empty()) unit = "u";
                std::string d;
                while (d.size() < std::size_t(n) * 64) d += unit;
                body += env(0, chunk(d));
                break;
            }
            case 3: body += env(in.byte(), in.take(n)); break;
            case 4: body += env(rpc::kFlagEndStream, in.take(n)); break;
            case 5: body += env(rpc::kFlagEndStream, "{}"); break;
            case 6: body += head(0, n + 1u) + std::string(in.take(n)); break;
            default: body += env(0, chunk(in.take(n)) + chunk(in.take(in.byte() % 8))); break;
        }
    }
    return body;
}

std::string joined(const dezudad_http::Headers& h, std::vector<std::string> pieces) {
    fsc::MessageStream<fsc::fs::DownloadFileResponse> s{rpc::ReplyStream(reply(h, std::move(pieces)))};
    std::string out;
    for (int i = 0; i < 100000; ++i) {
        auto m = run(s.next());
        if (!m) return m.error().to_string();
        if (!*m) return "ok:" + out;
        out += (*m)->data;
    }
    std::abort();
}

std::string collected(const dezudad_http::Headers& h, std::vector<std::string> pieces, std::size_t room) {
    fsc::DownloadCollector c(reply(h, std::move(pieces)));
    std::string buf(room, '\0');
    std::size_t size = 0;
    for (int i = 0; i < 100000; ++i) {
        std::size_t before = size;
        auto step = run(c.fill(buf.data(), buf.size(), size));
        if (size < before || size > buf.size()) std::abort();
        if (!step) {
            // The error stays: a later fill gives it again.
            std::size_t s2 = size;
            auto again = run(c.fill(buf.data(), buf.size(), s2));
            if (again || again.error().to_string() != step.error().to_string()) std::abort();
            return step.error().to_string();
        }
        if (*step == fsc::DownloadCollector::Step::Done) {
            if (c.progress() > size) std::abort();
            return "ok:" + buf.substr(0, size);
        }
        // Room is asked only when it is short, and at most for one message.
        if (c.room_needed() <= buf.size() - size || c.room_needed() > rpc::kMessageLimit) std::abort();
        // Moved, like a reallocated buffer: the data so far comes along.
        std::string bigger(std::max(buf.size() * 2, size + c.room_needed()), '\x5a');
        bigger.replace(0, size, buf, 0, size);
        buf.swap(bigger);
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    dezudad_http::Headers h = encoding_headers(in.byte());
    static constexpr std::size_t kRooms[] = {0, 1, 3, 16, 100, 4096, 70000, 1 << 20};
    const std::size_t room = kRooms[in.byte() % 8];
    std::vector<std::size_t> sizes = piece_sizes(in);
    std::uint8_t mode = in.byte();
    std::string body = mode & 1 ? framed(in) : std::string(in.rest);

    const std::string want = joined(h, {body});
    if (joined(h, cut(body, sizes)) != want) std::abort();
    if (collected(h, cut(body, sizes), room) != want) std::abort();
    if (collected(h, {body}, 0) != want) std::abort();
    return 0;
}
