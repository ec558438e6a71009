// A download's data collected straight into a buffer that the caller gives
// and grows: the reply of "DownloadFile" read with the server stream's rules
// (envelopes under the message limit, compression flags, END_STREAM and its
// error, each message decoded as a `DownloadFileResponse`), and each
// message's data copied once, from the transport's receive buffer to its
// place in the caller's buffer. What the owned-message stream and a
// collector joining its chunks would give, without a copy per message and
// without a final join.
//
// The envelopes are read by the stream's one reader (rpc::StreamReader),
// whose sink this is: a message whose data is all it holds (its `data`
// field, written the usual way) is not held at all; any other message
// (unknown fields, its data given twice, ...) is held whole and decoded by
// the codec.
#pragma once

#include "file-service-client/connect_call.hpp"

#include <asio/awaitable.hpp>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace dezudad_file_service_client {

class DownloadCollector {
public:
    explicit DownloadCollector(std::unique_ptr<rpc::ReplyBody> reply);
    DownloadCollector(DownloadCollector&&) noexcept;
    DownloadCollector& operator=(DownloadCollector&&) noexcept;
    ~DownloadCollector();

    // At least the data's length: the reply's announced length, if any.
    std::optional<std::uint64_t> size_hint() const;

    enum class Step {
        Done,      // the stream ended cleanly; `size` is the data's length
        NeedRoom,  // give at least `room_needed()` bytes beyond `size`, then fill again
    };
    // Reads the stream on, writing the data from `out + size` with room up to
    // `out + cap`; `size` (the data written so far) grows as messages end.
    // The buffer may move between calls (its first `size` bytes kept). The
    // first error ends the stream; data collected before it is to be dropped.
    asio::awaitable<rpc::Result<Step>> fill(char* out, std::size_t cap, std::size_t& size);
    std::size_t room_needed() const;
    // How far into the buffer data has been written (of the messages read
    // whole and of the one being read): may be read from any thread while a
    // fill runs.
    std::size_t progress() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dezudad_file_service_client
