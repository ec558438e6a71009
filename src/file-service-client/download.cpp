#include "file-service-client/download.hpp"

#include "common/wire/codec.hpp"
#include "file-service-client/client.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dezudad_file_service_client {

namespace {

// The longest start of a message that tells whether it holds only its data:
// the tag and a length of at most ten bytes.
constexpr std::size_t kProbe = 11;

// The one-byte tag of `DownloadFileResponse.data`, or -1 when its tag is
// longer (then every message is held and decoded).
int data_tag() {
    static const int tag = [] {
        std::string t = common::wire::field_tag(fs::DownloadFileResponse_message_table,
                                                offsetof(fs::DownloadFileResponse, data));
        return t.size() == 1 ? static_cast<unsigned char>(t[0]) : -1;
    }();
    return tag;
}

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

struct DownloadCollector::Impl final : rpc::MessageSink {
    std::unique_ptr<rpc::ReplyBody> reply;  // released at the end of the stream
    rpc::StreamReader reader;
    std::optional<rpc::RpcError> failed;  // the error that ended the stream

    explicit Impl(std::unique_ptr<rpc::ReplyBody> r)
        : reply(std::move(r)), reader(rpc::StreamKind::Server, reply->headers()) {}

    // Where the data goes (set by each fill).
    char* out = nullptr;
    std::size_t cap = 0;
    std::size_t size = 0;  // data of the messages read whole
    std::size_t need = 0;  // room asked for

    // The message being read: its data placed as it comes (Direct), or its
    // payload held whole (Held); Probe until its start tells which.
    enum class Mode { Probe, Direct, Held };
    Mode mode = Mode::Probe;
    const int data_tag_byte = data_tag();
    std::uint32_t length = 0;
    std::string held;           // a payload read whole (or its start, while probing)
    std::size_t direct_at = 0;  // where the data of a Direct message goes next
    std::atomic<std::size_t> written{0};  // progress(), for other threads
    bool streamed = false;  // streaming stores not yet settled

    bool open(std::uint32_t n) override {
        // Room for the largest data the message can hold, before any of it is taken.
        if (cap - size < n) {
            need = n;
            return false;
        }
        length = n;
        held.clear();
        mode = Mode::Probe;
        return true;
    }

    // Decides from the payload's start (in `held`) whether the message is
    // its data alone: the tag, a minimal length of at most five bytes, then
    // exactly that many bytes. Such data goes straight to its place.
    void probe() {
        const auto* p = reinterpret_cast<const unsigned char*>(held.data());
        std::size_t n = held.size();
        bool direct = false, decided = p[0] != data_tag_byte;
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

    void piece(std::string_view bytes) override {
        while (!bytes.empty()) {
            switch (mode) {
                case Mode::Probe: {
                    const std::size_t k = std::min(bytes.size(), kProbe - held.size());
                    held.append(bytes.data(), k);
                    bytes.remove_prefix(k);
                    probe();
                    break;
                }
                case Mode::Direct:
                    place(out + direct_at, bytes.data(), bytes.size(), streamed);
                    settle(streamed);
                    direct_at += bytes.size();
                    written.store(direct_at, std::memory_order_relaxed);
                    bytes = {};
                    break;
                case Mode::Held:
                    held.append(bytes);
                    bytes = {};
                    break;
            }
        }
    }

    rpc::Result<bool> close() override {
        if (mode == Mode::Direct) {
            size = direct_at;
        } else if (length > 0) {
            auto m = decode_reply<fs::DownloadFileResponse>(held);
            if (!m) return common::Err{std::move(m).error()};
            std::memcpy(out + size, m->data.data(), m->data.size());
            size += m->data.size();
        }
        held.clear();
        written.store(size, std::memory_order_relaxed);
        return true;
    }
};

DownloadCollector::DownloadCollector(std::unique_ptr<rpc::ReplyBody> reply)
    : impl_(std::make_unique<Impl>(std::move(reply))) {}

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
    if (s.failed) co_return common::Err{*s.failed};
    if (!s.reply) co_return Step::Done;
    s.out = out;
    s.cap = cap;
    s.size = size;
    s.need = 0;
    auto r = co_await s.reader.read(*s.reply, s);
    size = s.size;
    if (r && !*r) co_return Step::NeedRoom;  // the only reason the sink stops
    s.reply.reset();
    if (!r) {
        s.failed = std::move(r).error();
        co_return common::Err{*s.failed};
    }
    co_return Step::Done;
}

}  // namespace dezudad_file_service_client
