// Helpers the structure-aware fuzz targets share: taking settings from the
// front of an input, cutting a body into pieces, and running a coroutine to
// its end.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Reads settings from the front of the input; past its end every byte is 0.
struct Input {
    std::string_view rest;
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::string_view take(std::size_t n) {
        std::string_view out = rest.substr(0, n);
        rest.remove_prefix(out.size());
        return out;
    }
};

// A few leading bytes as piece sizes: a count (1-8), then that many sizes of
// 1-255 bytes (0 stands for 64 KiB, so a whole envelope fits one piece).
inline std::vector<std::size_t> piece_sizes(Input& in) {
    std::vector<std::size_t> sizes(std::size_t(in.byte() % 8) + 1);
    for (auto& s : sizes) {
        std::uint8_t b = in.byte();
        s = b ? b : std::size_t(65536);
    }
    return sizes;
}

// `body` cut in the given sizes, cycled; after 256 pieces the rest is one
// (so that a long body in small pieces does not slow every run).
inline std::vector<std::string> cut(std::string_view body, const std::vector<std::size_t>& sizes) {
    std::vector<std::string> out;
    for (std::size_t at = 0, k = 0; at < body.size(); ++k) {
        std::size_t n = k < 256 ? std::min(sizes[k % sizes.size()], body.size() - at) : body.size() - at;
        out.emplace_back(body.substr(at, n));
        at += n;
    }
    return out;
}

inline std::string varint(std::uint64_t n) {
    std::string out;
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    return out + static_cast<char>(n);
}

// One io_context for the process, run again for each task.
template <class T>
T run(asio::awaitable<T> task) {
    static asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    ctx.restart();
    ctx.run();
    if (!out) std::abort();
    return std::move(*out);
}

}  // namespace fuzz
