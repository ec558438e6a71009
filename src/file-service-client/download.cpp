#include "file-service-client/download.hpp"

#include "file-service-client/client.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dezudad_file_service_client {

namespace {

constexpr std::string_view kMissingEndStream = "Connect streaming response ended without END_STREAM envelope";
// The longest start of a message that tells whether it holds only its data:
// the tag and a length of at most ten bytes.
constexpr std::size_t kProbe = 11;
constexpr unsigned char kDataTag = 0x0A;  // field 1, length-delimited

// Copies a piece of data to its place in the result. A large result is
// written once and not read again here, so a long copy bypasses the caches
// (streaming stores: no read of the lines it fills, nothing of use evicted),
// which halves its cost; `settle` orders those stores before the data is
// handed over.
constexpr std::size_t kStreamFrom = 4096;

void place(char* to, const char* from, std::size_t n, bool& streamed) {
#if defined(__SSE2__)
    if (n >= kStreamFrom) {
        while (reinterpret_cast<std::uintptr_t>(to) & 15) {
            *to++ = *from++;
            --n;
        }
        for (; n >= 64; n -= 64, from += 64, to += 64) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
        streamed = true;
    }
#else
    (void)streamed;
#endif
    std::memcpy(to, from, n);
}

void settle(bool& streamed) {
#if defined(__SSE2__)
    if (streamed) _mm_sfence();
#endif
    streamed = false;
}

}  // namespace

struct DownloadCollector::Impl final : dezudad_http::BodySink {
    std::unique_ptr<rpc::ReplyBody> reply;  // released at the end of the stream
    std::optional<std::string> encoding;

    // Where the data goes (set by each fill).
    char* out = nullptr;
    std::size_t cap = 0;
    std::size_t size = 0;  // data of the messages read whole
    std::size_t need = 0;  // room asked for

    // The envelope being read.
    enum class Mode { Head, Probe, Direct, Held };
    Mode mode = Mode::Head;
    unsigned char head[rpc::kEnvelopeHead] = {};
    std::size_t head_have = 0;
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    std::uint32_t got = 0;    // payload bytes taken
    bool room_checked = false;
    std::string held;         // a payload read whole (or its start, while probing)
    std::size_t direct_at = 0;  // where the data of a Direct message goes next
    std::atomic<std::size_t> written{0};  // progress(), for other threads
    bool streamed = false;  // streaming stores not yet settled

    bool ended = false;
    std::optional<rpc::RpcError> error;
    bool stream_error = false;  // named by END_STREAM

    bool stop_with(rpc::RpcError e) {
        error = std::move(e);
        return false;
    }

    void begin_payload() {
        got = 0;
        room_checked = false;
        held.clear();
        mode = (flags & rpc::kFlagEndStream) ? Mode::Held : Mode::Probe;
        if (mode == Mode::Held) held.reserve(length);
    }

    // Decides from the payload's start (in `held`) whether the message is
    // its data alone: the tag, a minimal length of at most five bytes, then
    // exactly that many bytes. Such data goes straight to its place.
    void probe() {
        const auto* p = reinterpret_cast<const unsigned char*>(held.data());
        std::size_t n = held.size();
        bool direct = false, decided = p[0] != kDataTag;
        std::size_t data_from = 0;
        std::uint64_t v = 0;
        for (std::size_t i = 1; i < n && !decided; ++i) {
            v |= std::uint64_t(p[i] & 0x7F) << (7 * (i - 1));
            if (p[i] < 0x80) {
                decided = true;
                data_from = i + 1;
                direct = i <= 5 && (i == 1 || p[i] != 0) && v == std::uint64_t(length) - data_from;
            } else if (i == 5) {
                decided = true;  // longer than any length that fits
            }
        }
        if (!decided && n < kProbe && n < length) return;
        if (direct) {
            mode = Mode::Direct;
            std::memcpy(out + size, held.data() + data_from, n - data_from);
            direct_at = size + (n - data_from);
            held.clear();
        } else {
            mode = Mode::Held;
            held.reserve(length);
        }
    }

    // The envelope is whole: its message, or the end of the stream.
    bool finish() {
        Mode was = mode;
        mode = Mode::Head;
        head_have = 0;
        rpc::Envelope e{flags, held};
        if (auto c = rpc::check_compression(e, encoding,
                                            "received compressed message without content-encoding header")) {
            return stop_with(std::move(*c));
        }
        if (flags & rpc::kFlagEndStream) {
            auto end = rpc::parse_end_stream(held);
            if (!end) return stop_with(std::move(end).error());
            if (end->error) {
                rpc::RpcError err = std::move(*end->error);
                err.set_trailers(std::move(end->trailers));
                stream_error = true;  // the reply's headers go with it
                return stop_with(std::move(err));
            }
            ended = true;  // whatever follows is dropped unread
            return false;
        }
        if (was == Mode::Direct) {
            size = direct_at;
        } else if (length > 0) {
            auto m = decode_reply<fs::DownloadFileResponse>(held);
            if (!m) return stop_with(std::move(m).error());
            std::memcpy(out + size, m->data.data(), m->data.size());
            size += m->data.size();
        }
        held.clear();
        return true;
    }

    bool take(std::string_view data, std::size_t& taken) override {
        const char* p = data.data();
        std::size_t n = data.size(), i = 0;
        auto stop = [&] {
            settle(streamed);
            taken = i;
            return false;
        };
        if (ended || error) return stop();
        while (i < n) {
            if (mode == Mode::Head) {
                std::size_t k = std::min(rpc::kEnvelopeHead - head_have, n - i);
                std::memcpy(head + head_have, p + i, k);
                head_have += k;
                i += k;
                if (head_have < rpc::kEnvelopeHead) break;
                flags = head[0];
                length = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                         (std::uint32_t{head[3]} << 8) | head[4];
                if (length > rpc::kMessageLimit) {
                    stop_with(rpc::RpcError(rpc::Code::ResourceExhausted,
                                            "message size " + std::to_string(length) + " exceeds limit " +
                                                std::to_string(rpc::kMessageLimit)));
                    return stop();
                }
                begin_payload();
                if (length == 0 && !finish()) return stop();
                continue;
            }
            if (!(flags & rpc::kFlagEndStream) && !room_checked) {
                // Room for the largest data the message can hold, before any of it is taken.
                if (cap - size < length) {
                    need = length;
                    return stop();
                }
                room_checked = true;
            }
            std::size_t k = std::min<std::size_t>(length - got, n - i);
            switch (mode) {
                case Mode::Probe:
                    k = std::min(k, kProbe - held.size());
                    held.append(p + i, k);
                    got += static_cast<std::uint32_t>(k);
                    i += k;
                    probe();
                    break;
                case Mode::Direct:
                    place(out + direct_at, p + i, k, streamed);
                    direct_at += k;
                    got += static_cast<std::uint32_t>(k);
                    i += k;
                    break;
                case Mode::Held:
                    held.append(p + i, k);
                    got += static_cast<std::uint32_t>(k);
                    i += k;
                    break;
                case Mode::Head: break;
            }
            if (got == length && !finish()) return stop();
        }
        settle(streamed);
        written.store(std::max(size, direct_at), std::memory_order_relaxed);
        taken = n;
        return true;
    }
};

DownloadCollector::DownloadCollector(std::unique_ptr<rpc::ReplyBody> reply) : impl_(std::make_unique<Impl>()) {
    impl_->encoding = rpc::reply_encoding(reply->headers());
    impl_->reply = std::move(reply);
}

DownloadCollector::DownloadCollector(DownloadCollector&&) noexcept = default;
DownloadCollector& DownloadCollector::operator=(DownloadCollector&&) noexcept = default;
DownloadCollector::~DownloadCollector() {
    if (impl_) impl_->reply.reset();  // before the sink it may still point at
}

std::optional<std::uint64_t> DownloadCollector::size_hint() const {
    if (!impl_->reply) return std::nullopt;
    const std::string* cl = dezudad_http::find_header(impl_->reply->headers(), "content-length");
    if (!cl || cl->empty() || cl->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *cl) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

std::size_t DownloadCollector::room_needed() const { return impl_->need; }

std::size_t DownloadCollector::progress() const { return impl_->written.load(std::memory_order_relaxed); }

asio::awaitable<rpc::Result<DownloadCollector::Step>> DownloadCollector::fill(char* out, std::size_t cap,
                                                                             std::size_t& size) {
    Impl& s = *impl_;
    if (s.error) co_return common::Err{*s.error};
    if (s.ended || !s.reply) co_return Step::Done;
    s.out = out;
    s.cap = cap;
    s.size = size;
    s.need = 0;
    auto r = co_await s.reply->read_into(s);
    size = s.size;
    if (s.error) {
        if (s.stream_error) s.error->set_headers(s.reply->headers());
        s.reply.reset();
        co_return common::Err{*s.error};
    }
    if (s.ended) {
        s.reply.reset();
        co_return Step::Done;
    }
    if (s.need) co_return Step::NeedRoom;
    if (!r) {
        s.error = rpc::RpcError(rpc::Code::Internal, "error reading response body: " + r.error().to_string());
    } else {
        // The body ended (or, never, the sink stopped without a reason).
        s.error = rpc::RpcError(rpc::Code::Internal, std::string(kMissingEndStream));
    }
    s.reply.reset();
    co_return common::Err{*s.error};
}

}  // namespace dezudad_file_service_client
