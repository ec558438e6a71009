// libcurl's quirks: each behaviour of libcurl that the transport
// compensates, named once (quirks.cpp tables the behaviour, the libcurl
// versions measured to have it, the compensation and the test that pins
// it; docs/transport.md, "libcurl's quirks", lists the same). Each
// compensation runs only while its quirk's flag is on. The flags are
// decided once, from the linked libcurl's version: as measured on that
// version, and for a version never measured as on the nearest measured
// release of its line (7.x as 7.88.1, 8.x as the nearest 8 measured),
// since the same line mostly behaves alike and a compensation is not
// harmless where the behaviour is gone (libcurl 8 hands over an HTTP/2 head
// that 7.88 held back: end_head's stored status then read a head broken off
// as whole).
//
// A test seam: the environment variable SDK_TEST_QUIRKS, read once as the
// flags are decided (in each copy of the transport: the extension's and the
// test module's alike), switches flags for the whole process: items split by
// commas or spaces, "-name" off, "+name" or "name" on, "all" for every quirk,
// applied in order (`-all,+parked_behind_http1`). Only a test build
// (SDK_BUILD_TESTS) reads it: the module pip builds ignores it.
#pragma once

#include <cstdint>
#include <string_view>

namespace dezudad_http::detail {

enum class Quirk : std::uint8_t {
    // An HTTP/2 head larger than the transfer's receive buffer is handed
    // over in pieces, wrongly on a shared connection (kHeadRoom, prepare).
    h2_head_in_pieces,
    // An HTTP/2 head is held back until the stream is read, so a stream that
    // ends in the same read ends with its head unseen, its ":status" stored
    // (end_head reads such a status, not 2xx, as the reply).
    h2_head_held_back,
    // curl goes on asking to write an HTTP/2 stream whose send window is
    // used up, or that the server closed, and writes nothing
    // (Shard::run_socket, Shard::stall_writes).
    h2_writes_nothing,
    // A stream the server closed after a whole reply, while curl still had
    // a body to send, is kept for good (Shard::end_stalled).
    h2_closed_stream_kept,
    // A transfer's receive buffer is kept by its handle when the transfer
    // ends beside others on its HTTP/2 connection (Shard::note_kept_buffer,
    // Shard::give_easy's cap).
    h2_buffer_kept,
    // A transfer parked (PIPEWAIT) for a connection being set up stays
    // parked when that connection turns out HTTP/1.1 (Shard::settle_parked).
    parked_behind_http1,
    // An HTTP/2 connection whose session failed (nghttp2 refused its input)
    // stays pooled and takes the next request, whose answer never reaches
    // its call (Shard::drain_ended ends it for reading).
    h2_failed_session_pooled,
    // curl waits for a failed connection's close_notify as it closes it,
    // reading whatever the peer still sends (Shard::socket_cb's reset).
    failed_connection_read_on_close,
    // A TLS body framed by its connection's end passes for whole on a bare
    // close, without close_notify (Shard::drain_ended, framed_by_close).
    tls_truncation_accepted,
    // curl ends a pooled connection (idle past its maximum age, or given
    // up) with a shutdown that waits for the peer, its socket closed a run
    // or more later (Shard::socket_cb, Shard::conn_closing).
    connection_closed_late,
    // curl looks its connections over by their slots in its pool, which
    // new connections take round and round (each socket refused takes and
    // frees one too), not in the order they were set up (StreamGate's
    // order_unknown).
    pool_order_own,
    // curl keeps a set-up its peer reset in its pool for seconds, its
    // socket open, without giving it up (StreamGate's given_up,
    // worth_a_look).
    failed_setup_kept,
};
inline constexpr unsigned kQuirkCount = unsigned(Quirk::failed_setup_kept) + 1;

// One quirk as measured: its name (the test seam's), the behaviour, the
// libcurl versions measured with and without it, the compensation, the
// tests that pin it (pytest selections relative to the checkout, split by
// "; ", each one pytest's arguments: scripts/quirk-check.sh runs them).
struct QuirkEntry {
    Quirk quirk;
    const char* name;
    const char* behaviour;
    const char* measured_with;
    const char* measured_without;
    const char* compensation;
    const char* tests;
};
extern const QuirkEntry kQuirks[kQuirkCount];

// The test seam's variable (see above).
inline constexpr const char* kQuirkSwitches = "SDK_TEST_QUIRKS";

// Whether the quirk's compensation runs (a relaxed atomic load once
// decided).
bool quirk_on(Quirk q);
// Whether a libcurl of `version_num` (curl_version_info's) needs the
// quirk's compensation: as measured on the nearest measured release (the
// same major version first).
bool quirk_needed(Quirk q, unsigned version_num);
// The measured release whose findings a libcurl of `version_num` takes.
unsigned quirks_measured_on(unsigned version_num);
// A test seam (see http/testing.hpp): switches a quirk's compensation.
void set_quirk(Quirk q, bool on);
// The quirk of that name; false when there is none.
bool quirk_named(std::string_view name, Quirk& q);

}  // namespace dezudad_http::detail
