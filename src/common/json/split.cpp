#include "common/json/split.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "common/json/split_masks.hpp"
#include "common/sync/fork_mutex.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::json {

using namespace split_masks;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bit i of the result is the XOR of bits 0..i of x: set from an opening
// quote up to the byte before its closing quote.
inline std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

class Scanner {
public:
    explicit Scanner(std::string_view body) : p_(body.data()), n_(body.size()) {}

    std::size_t size() const { return n_; }
    char at(std::size_t i) const { return i < n_ ? p_[i] : '\0'; }

    std::size_t skip_space(std::size_t i) const {
        while (i < n_ && is_space(p_[i])) ++i;
        return i;
    }

    // From just after an opening quote: the offset after the closing quote,
    // or kNone. `escaped` is set when the string holds a backslash.
    std::size_t skip_string(std::size_t i, bool& escaped) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        while (i + 16 <= n_) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
            unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash))));
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += static_cast<unsigned>(__builtin_ctz(mask));
            if (p_[i] == '"') return i + 1;
            escaped = true;
            i += 2;  // the backslash and the byte it escapes
        }
#endif
        while (i < n_) {
            char c = p_[i];
            if (c == '"') return i + 1;
            if (c == '\\') {
                escaped = true;
                ++i;
            }
            ++i;
        }
        return kNone;
    }

    // From an opening bracket at `i`: the offset after its closing bracket,
    // or kNone. With `elements` (for an array), the start of each element
    // (the byte after `[` or after its `,`; the reader skips whitespace)
    // and the offset of the separator after it are recorded.
    //
    // The body is looked at 64 bytes at a time: masks of the quotes,
    // backslashes and brackets/commas of the block give the bytes inside
    // strings (a running XOR of the unescaped quotes), and only the brackets
    // and commas outside strings are visited one by one.
    std::size_t skip_container(std::size_t i, ListLayout* elements) const {
        char stack[kMaxDepth];
        std::size_t depth = 1;
        stack[0] = p_[i];
        ++i;
        if (elements) elements->starts.push_back(i);
        std::uint64_t in_string = 0;  // all ones when the block starts inside a string
        std::uint64_t escaped_in = 0; // 1 when the block's first byte is escaped
        // Masks are made for up to kChunk blocks at a time.
        constexpr std::size_t kChunk = 64;
        Masks chunk[kChunk];
        std::size_t chunk_start = i, chunk_blocks = 0;
        for (std::size_t block = i; block < n_; block += 64) {
            const std::size_t k = (block - chunk_start) / 64;
            if (k == chunk_blocks) {
                chunk_start = block;
                chunk_blocks = fill_masks(p_ + block, n_ - block, chunk, kChunk);
            }
            const Masks& m = chunk[(block - chunk_start) / 64];
            // Backslashes are rare: their escapes are resolved one by one.
            std::uint64_t escaped = escaped_in;
            escaped_in = 0;
            if (m.slash != 0) {
                std::uint64_t pending = m.slash & ~escaped;
                while (pending != 0) {
                    const unsigned at = static_cast<unsigned>(__builtin_ctzll(pending));
                    if (at == 63) {
                        escaped_in = 1;
                        break;
                    }
                    escaped |= std::uint64_t{2} << at;
                    pending &= ~(std::uint64_t{3} << at);
                }
            }
            const std::uint64_t strings = prefix_xor(m.quote & ~escaped) ^ in_string;
            in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
            std::uint64_t structural = m.structural & ~strings;
            while (structural != 0) {
                const std::size_t at = block + static_cast<unsigned>(__builtin_ctzll(structural));
                structural &= structural - 1;
                const char c = p_[at];
                if (c == ',') {
                    if (depth == 1 && elements) {
                        elements->ends.push_back(at);
                        elements->starts.push_back(at + 1);
                    }
                } else if (c == '{' || c == '[') {
                    if (depth == kMaxDepth) return kNone;
                    stack[depth++] = c;
                } else {
                    if (stack[depth - 1] != (c == '}' ? '{' : '[')) return kNone;
                    if (--depth == 0) {
                        if (elements) elements->ends.push_back(at);
                        return at + 1;
                    }
                }
            }
        }
        return kNone;
    }

    // Any value at `i`: the offset after it, or kNone. Scalars are passed
    // over up to the next separator (the reader checks them).
    std::size_t skip_value(std::size_t i) const {
        char c = at(i);
        if (c == '"') {
            bool escaped = false;
            return skip_string(i + 1, escaped);
        }
        if (c == '{' || c == '[') return skip_container(i, nullptr);
        std::size_t start = i;
        while (i < n_ && !is_space(p_[i]) && p_[i] != ',' && p_[i] != '}' && p_[i] != ']') ++i;
        return i == start ? kNone : i;
    }

private:
    // Masks of the blocks from `p` (`left` bytes remain in the body; bytes
    // past them read as spaces), at most `room`; returns how many.
    static std::size_t fill_masks(const char* p, std::size_t left, Masks* out, std::size_t room) {
        std::size_t whole = std::min(left / 64, room);
        const Path path = chosen_path();
        switch (path) {
#if defined(__x86_64__)
            case Path::avx512: masks_avx512_n(p, whole, out); break;
#endif
            case Path::scalar:
                for (std::size_t k = 0; k < whole; ++k) out[k] = masks_scalar(p + 64 * k);
                break;
            default:
                for (std::size_t k = 0; k < whole; ++k) out[k] = masks_sse2(p + 64 * k);
                break;
        }
        if (whole < room && 64 * whole < left) {
            alignas(16) char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, p + 64 * whole, left - 64 * whole);
            out[whole++] = path == Path::scalar ? masks_scalar(tail) : masks_sse2(tail);
        }
        return whole;
    }

    // Deeper bodies are left to the sequential reader (whose own limit is
    // lower).
    static constexpr std::size_t kMaxDepth = 256;
    const char* p_;
    std::size_t n_;
};

// The list field a top-level key names, or kNone.
std::size_t list_field(const RecordDesc& desc, std::string_view key) {
    for (std::size_t f = 0; f < desc.field_count; ++f) {
        const FieldDesc& fd = desc.fields[f];
        if (fd.card != common::model::Cardinality::Repeated || fd.type != common::model::FieldType::Message ||
            fd.ops == nullptr || fd.ops->resize == nullptr)
            continue;
        const std::string_view alt = other_key(fd, *desc.dialect);
        if (key == first_key(fd, *desc.dialect) || (!alt.empty() && key == alt)) return f;
    }
    return kNone;
}

// Runs of elements read by one job: about this many body bytes each, so
// that the threads share the work evenly whatever the elements' sizes.
constexpr std::size_t kRunBytes = 64 * 1024;

}  // namespace

std::optional<ListLayout> scan_list(std::string_view body, const RecordDesc& desc) {
    Scanner s(body);
    std::size_t i = s.skip_space(0);
    if (s.at(i) != '{') return std::nullopt;
    i = s.skip_space(i + 1);
    ListLayout layout;
    bool found = false;
    std::vector<bool> seen(desc.field_count, false);
    if (s.at(i) == '}') return std::nullopt;
    for (;;) {
        if (s.at(i) != '"') return std::nullopt;
        bool escaped = false;
        std::size_t key_end = s.skip_string(i + 1, escaped);
        if (key_end == kNone || escaped) return std::nullopt;
        std::string_view key = body.substr(i + 1, key_end - i - 2);
        i = s.skip_space(key_end);
        if (s.at(i) != ':') return std::nullopt;
        i = s.skip_space(i + 1);
        std::size_t f = list_field(desc, key);
        if (f != kNone) {
            // A list named twice is the sequential reader's "duplicate field".
            if (seen[f]) return std::nullopt;
            seen[f] = true;
        }
        if (f != kNone && !found && s.at(i) == '[') {
            layout.field = f;
            layout.open = i;
            i = s.skip_container(i, &layout);
            if (i == kNone) return std::nullopt;
            layout.close = i - 1;
            found = true;
        } else {
            i = s.skip_value(i);
            if (i == kNone) return std::nullopt;
        }
        i = s.skip_space(i);
        if (s.at(i) == ',') {
            i = s.skip_space(i + 1);
            continue;
        }
        if (s.at(i) != '}') return std::nullopt;
        break;
    }
    if (s.skip_space(i + 1) != s.size()) return std::nullopt;
    if (!found || layout.starts.size() < 2 || layout.starts.size() != layout.ends.size()) return std::nullopt;
    return layout;
}

bool SplitRead::start(std::string_view body, const RecordDesc& desc, void* record) {
    if (body.size() < kParallelMinBytes || oneof_mode(desc)) return false;
    const unsigned budget = desc.dialect->depth_budget;
    if (budget <= 3) return false;
    auto layout = scan_list(body, desc);
    if (!layout) return false;
    body_ = body;
    desc_ = &desc;
    layout_ = std::move(*layout);

    // The record around the list, read from the body with the list left empty.
    std::string rest;
    rest.reserve(layout_.open + 1 + (body.size() - layout_.close));
    rest.append(body.data(), layout_.open + 1);
    rest.append(body.data() + layout_.close, body.size() - layout_.close);
    Reader r(rest, budget);
    if (!read_record(r, desc, record) || !r.finish()) return false;

    // The list, sized at once; its elements are read in place in runs.
    const FieldDesc& field = desc.fields[layout_.field];
    const std::size_t n = layout_.starts.size();
    first_ = static_cast<char*>(field.ops->resize(static_cast<char*>(record) + field.offset, n));
    stride_ = field.ops->element_size;
    runs_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (runs_.empty() || layout_.starts[i] - layout_.starts[runs_.back()] >= kRunBytes) runs_.push_back(i);
    }
    runs_.push_back(n);
    failed_.store(false, std::memory_order_relaxed);
    return true;
}

void SplitRead::read_run(std::size_t run) {
    if (failed_.load(std::memory_order_relaxed)) return;
    const FieldDesc& field = desc_->fields[layout_.field];
    bool ok = true;
    try {
        // Elements sit inside the record's object and the list's array.
        Reader r(body_, desc_->dialect->depth_budget - 2);
        for (std::size_t i = runs_[run]; ok && i < runs_[run + 1]; ++i) {
            r.seek(layout_.starts[i]);
            ok = read_record(r, *field.message, first_ + i * stride_);
            // The element must end where the scan put its separator.
            if (ok) {
                r.peek();
                ok = r.offset() == layout_.ends[i];
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) failed_.store(true, std::memory_order_release);
}

bool read_split(std::string_view body, const RecordDesc& desc, void* record, const ParallelFor& parallel) {
    SplitRead split;
    if (!split.start(body, desc, record)) return false;
    parallel(split.runs(), [&split](std::size_t run) { split.read_run(run); });
    return split.ok();
}

namespace split_masks {

namespace {
std::atomic<int> forced{-1};
}  // namespace

bool has_avx512() {
#if defined(__x86_64__)
    static common::sync::ForkOnce<bool> wide;
    return wide.get([] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); });
#else
    return false;
#endif
}

Path chosen_path() {
    int f = forced.load(std::memory_order_relaxed);
    if (f >= 0) return static_cast<Path>(f);
    return has_avx512() ? Path::avx512 : Path::sse2;
}

void force_path(std::optional<Path> path) {
    if (path && *path == Path::avx512 && !has_avx512()) path.reset();
    forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

}  // namespace split_masks

}  // namespace common::json
