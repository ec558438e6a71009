// DER elements for the tests that respell names and certificates by hand:
// read (definite lengths of up to three bytes) and written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace der {

struct Tlv {
    unsigned char tag;
    std::string_view content;
    std::size_t size;  // of the whole element
};

// The element at the front of `in`; nullopt when it does not fit or its
// length is not one this reads.
inline std::optional<Tlv> read_tlv(std::string_view in) {
    if (in.size() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t len = p[1], head = 2;
    if (len & 0x80) {
        std::size_t n = len & 0x7f;
        if (n == 0 || n > 3 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
        head += n;
    }
    if (len > in.size() - head) return std::nullopt;
    return Tlv{p[0], in.substr(head, len), head + len};
}

// The whole elements `content` holds, up to the first that cannot be read.
inline std::vector<std::string_view> children(std::string_view content) {
    std::vector<std::string_view> out;
    while (!content.empty()) {
        auto t = read_tlv(content);
        if (!t) break;
        out.push_back(content.substr(0, t->size));
        content.remove_prefix(t->size);
    }
    return out;
}

inline std::string tlv(unsigned char tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    std::size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    out.append(content);
    return out;
}

}  // namespace der
