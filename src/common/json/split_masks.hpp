// The list scan's block masks (see split.hpp): which bytes of a 64-byte block
// are quotes, backslashes and structural characters. Three builders give the
// same masks: AVX-512 where the processor has it, SSE2 elsewhere on x86, and
// a scalar one. Here so that tests can run each on the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace common::json::split_masks {

// Bit i of each mask stands for byte i of a 64-byte block.
struct Masks {
    std::uint64_t quote;
    std::uint64_t slash;
    std::uint64_t structural;  // `{` `[` `}` `]` `,`

    bool operator==(const Masks&) const = default;
};

inline Masks masks_scalar(const char* p) {
    Masks m{0, 0, 0};
    for (int k = 0; k < 64; ++k) {
        const char c = p[k];
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (c == '"') m.quote |= bit;
        if (c == '\\') m.slash |= bit;
        if (c == ',' || c == '{' || c == '[' || c == '}' || c == ']') m.structural |= bit;
    }
    return m;
}

// The scalar builder where SSE2 is missing.
inline Masks masks_sse2(const char* p) {
#if defined(__SSE2__)
    Masks m{0, 0, 0};
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');  // `[` | 0x20
    const __m128i close = _mm_set1_epi8('}');  // `]` | 0x20
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i folded = _mm_or_si128(v, lower);
        const __m128i s = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                                       _mm_cmpeq_epi8(v, comma));
        const unsigned shift = 16 * static_cast<unsigned>(k);
        m.quote |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
        m.slash |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)))) << shift;
        m.structural |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(s))) << shift;
    }
    return m;
#else
    return masks_scalar(p);
#endif
}

#if defined(__x86_64__)
// The same with AVX-512 (one compare per mask and block); call only when
// `has_avx512()`.
__attribute__((target("avx512f,avx512bw"))) inline Masks masks_avx512(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    Masks m;
    m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    m.slash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    m.structural = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{')) |
                   _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}')) |
                   _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(','));
    return m;
}

__attribute__((target("avx512f,avx512bw"))) inline void masks_avx512_n(const char* p, std::size_t n, Masks* out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = masks_avx512(p + 64 * k);
}
#endif

// True when the processor runs the AVX-512 builder.
bool has_avx512();

enum class Path { scalar, sse2, avx512 };
// The builder the scan uses: AVX-512 where the processor has it, else SSE2,
// unless a test forced one.
Path chosen_path();
// Makes the scan use `path` (nothing: the processor's choice again). A path
// the processor cannot run is ignored. For tests.
void force_path(std::optional<Path> path);

}  // namespace common::json::split_masks
