// libcurl's quirks, one entry each (see quirks.hpp), and their flags.
#include "http/quirks.hpp"
#include "http/testing.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace dezudad_http {
namespace detail {

// Each row carries its own Quirk, and the lookups here go by that field, not by position, so row
// order only sets the order in which the testing functions list quirks. A new enumerator needs a
// row: the array's size comes from the enum, and a missing row would be zero-filled, with a null
// name that quirk_named would then compare against. The name is also what the switches are matched
// with, so renaming one changes what SDK_TEST_QUIRKS accepts.
const QuirkEntry kQuirks[kQuirkCount] = {
    {Quirk::h2_head_in_pieces, "h2_head_in_pieces",
     "An HTTP/2 head larger than the transfer's receive buffer is handed over in pieces of the buffer: a head "
     "whose end another transfer reads reaches its call out of order (\"Received HTTP/0.9\"), and the rest of one "
     "the transfer read itself waits for a run of the transfer that nothing asks for.",
     "7.88.1", "8.14.1, 8.22.0, 8.23.0 (hand a head over whole whatever the buffer)",
     "an https request's receive buffer holds the largest head curl takes (kHeadRoom, prepare in transfer.cpp)",
     "tests/test_http_large_heads.py"},
    {Quirk::h2_head_held_back, "h2_head_held_back",
     "An HTTP/2 stream's head is held back until curl reads the stream, so a stream that ends or is reset in the "
     "same read from the socket ends the transfer with its head never handed to the header callback; curl's "
     "header store has its \":status\".",
     "7.88.1", "8.14.1, 8.22.0, 8.23.0 (hand a head over as its header block ends)",
     "a transfer that ended with only its stored \":status\" has that status for its reply, with no headers "
     "(not 2xx: its status's error; 2xx: its value when the stream ended cleanly, else its body's error at once) "
     "(end_head in answer.cpp); elsewhere a status without the rest of its head is a malformed reply",
     "tests/test_http_heads.py::test_a_reply_read_with_its_streams_reset_is_never_sent_again; "
     "tests/test_http_heads.py::test_early_refusals_on_a_shared_connection_are_each_sent_once"},
    {Quirk::h2_writes_nothing, "h2_writes_nothing",
     "curl goes on asking to write an HTTP/2 connection whose stream's send window is used up, or whose stream "
     "the server closed while curl still had a body to send, and writes nothing: watched for writing, the socket "
     "runs curl again at once, a core's worth for as long as it lasts.",
     "7.88.1, 8.14.1 (on two processors, several calls on one connection whose server never reads their bodies)",
     "8.22.0, 8.23.0 (its tests pass without it, on all processors and on two)",
     "a socket whose writability moved no byte is watched for reading alone until a run moves bytes or curl says "
     "anew what it wants (Shard::run_socket, Shard::stall_writes, Sock::write_stalled)",
     "tests/test_http_early_reply.py"},
    {Quirk::h2_closed_stream_kept, "h2_closed_stream_kept",
     "A stream the server closed after a whole reply (RST_STREAM with NO_ERROR) while curl still had the "
     "request's body to send keeps its transfer for good.",
     "7.88.1", "8.14.1, 8.22.0, 8.23.0 (the call ends with its reply without it)",
     "a transfer whose HTTP/2 reply has ended is ended with it once its socket's writes stalled a second "
     "(Shard::end_stalled; needs h2_writes_nothing, which finds the stall)",
     "tests/test_http_early_reply.py::"
     "test_a_whole_reply_then_a_reset_before_the_body_is_sent_ends_the_call_without_spinning"},
    {Quirk::h2_buffer_kept, "h2_buffer_kept",
     "A transfer's receive buffer is freed as it ends only when no other transfer uses its connection: an "
     "HTTP/2 handle that ended beside others keeps it until it is cleaned up.",
     "7.88.1", "8.14.1, 8.22.0, 8.23.0",
     "a shard keeps at most two such handles between requests and cleans up the others "
     "(Shard::note_kept_buffer, Shard::give_easy)",
     "tests/test_http_memory.py"},
    {Quirk::parked_behind_http1, "parked_behind_http1",
     "A transfer parked (PIPEWAIT) for a connection of its origin being set up stays parked when that connection "
     "turns out HTTP/1.1, until another transfer of the multi handle starts a connection or ends.",
     "8.14.1, 8.22.0, 8.23.0; 7.88.1 through a proxy, with a first handshake of 3 s (it wakes the parked transfers when "
     "the session chooses, but there some of 64 calls stayed parked)", "",
     "a transfer waits only while its origin is not known to answer HTTP/1.1, and one parked is added again "
     "without the wait once it is known (Shard::choose_pipewait, Shard::settle_parked, Shard::stop_pipewait)",
     "tests/test_http_pipewait.py"},
    {Quirk::h2_failed_session_pooled, "h2_failed_session_pooled",
     "An HTTP/2 connection whose session failed (nghttp2 refused its input: a header block larger than curl "
     "holds) stays in curl's pool when nothing was left unread on it and takes the next request, whose answer "
     "never reaches its call.",
     "7.88.1", "8.14.1, 8.22.0, 8.23.0 (refuse such a head with a reset of its stream alone and keep the session)",
     "the failed connection is ended for reading, so that curl finds it dead (Shard::drain_ended)",
     "tests/test_http_large_heads.py::test_an_attempt_after_a_head_over_curls_limit_gets_its_answer"},
    {Quirk::failed_connection_read_on_close, "failed_connection_read_on_close",
     "curl keeps a connection on which a transfer failed and, closing it later, waits up to two seconds for the "
     "peer's close_notify, reading whatever the peer still sends (a flood of frames, at a core's worth).",
     "8.14.1, 8.22.0, 8.23.0", "7.88.1 (never closes a connection so)",
     "a failed connection curl asks to watch for no transfer is reset at once (Shard::socket_cb, "
     "Shard::note_failed, Shard::take_failed)",
     "tests/test_http_connection_errors.py::test_a_failed_connection_is_not_read_while_its_server_floods_it"},
    {Quirk::tls_truncation_accepted, "tls_truncation_accepted",
     "An HTTP/1.1 body over TLS framed by its connection's end passes for whole when the connection ends with a "
     "bare close (TCP's FIN without close_notify): a body cut short would pass for whole.",
     "7.88.1", "8.14.1, 8.22.0, 8.23.0 (fail it: \"unexpected eof while reading\")",
     "such a body's end fails its read unless the peer's close_notify was read first (Shard::drain_ended, "
     "framed_by_close; the close_notify seen through tls_news.cpp's tags)",
     "tests/test_http_connection_errors.py::test_a_body_framed_by_the_close_is_whole_only_with_close_notify"},
    {Quirk::connection_closed_late, "connection_closed_late",
     "curl ends a pooled connection it will not use again (idle past its maximum age, or given up) with a "
     "shutdown that waits for the peer, and closes its socket a run or more later: in the run that ends it, "
     "curl asks a socket for a call, and the connection, still open, would be measured full at no stream.",
     "8.14.1, 8.22.0, 8.23.0", "7.88.1 (closes it at once)",
     "a connection curl asks to watch for no transfer is unusable to its stream gate at once "
     "(Shard::socket_cb, Shard::conn_closing)",
     "tests/test_http_stream_gate.py::test_a_burst_after_its_connections_grew_too_old_opens_what_it_needs"},
    {Quirk::pool_order_own, "pool_order_own",
     "curl looks a host's connections over by their slots in its pool, not in the order they were set up: a new "
     "connection takes the next free slot after the last one taken, wrapping round, and every socket the shard "
     "refuses takes and frees one. A connection still to read its SETTINGS may so come before a settled one with "
     "room, and the calls the gate gave out for that room land on it (\"Multiplexed connection found\" for it, "
     "none looked at before).",
     "8.23.0", "7.88.1, 8.14.1, 8.22.0 (look them over as they were added)",
     "while a connection of the origin has chosen HTTP/2 and its SETTINGS are still to come, the room of the "
     "settled ones is held for the waiting calls, not given out, and no yield is taken; a call curl put on such "
     "a one measures none of the others full (StreamGate::order_unknown)",
     "tests/test_http_stream_gate.py::test_a_burst_after_its_connections_grew_too_old_opens_what_it_needs"},
    {Quirk::failed_setup_kept, "failed_setup_kept",
     "curl keeps a set-up its peer reset after its SETTINGS (its opener's request failed) in its pool for many "
     "seconds, its socket open, without giving it up. Counted under the stream gate's cap until its socket closes, "
     "such set-ups let one set-up through each yield while calls wait beside a connection that stopped answering.",
     "8.22.0, 8.23.0", "7.88.1 (closes it at once), 8.14.1 (its rows pass with the flag off)",
     "once a call of the origin was answered, a failed set-up is over for its gate as curl gives it up, or as the "
     "shard finds its peer ended it while calls wait (StreamGate::given_up, StreamGate::worth_a_look, peer_ended)",
     "tests/test_http_stream_gate.py::test_calls_beside_a_connection_that_stops_answering_end_within_their_budget"},
};

namespace {

// The enumerator's value is its bit's position: h2_head_in_pieces (0) gives 0x1,
// parked_behind_http1 (5) gives 0x20. Reordering the enum moves the bits everywhere at once, since
// masks are built only through this function.
constexpr std::uint32_t bit(Quirk q) { return std::uint32_t(1) << unsigned(q); }
// With twelve quirks this is 0xfff. Bit 31 is taken by kDecided, so the 32-bit word has room for
// 31 quirks at most; a 32nd would collide with it, and the shift here would be by the type's full
// width, which is undefined.
constexpr std::uint32_t kAll = (std::uint32_t(1) << kQuirkCount) - 1;

// The libcurl versions measured (curl_version_info's version_num), each with
// the quirks it was found to have.
struct Measured {
    // One byte each for major, minor and patch: 0x075801 is 7.88.1 (0x58 is 88) and 0x080e01 is
    // 8.14.1. Numeric order is therefore release order, which nearest_measured relies on.
    unsigned version_num;
    std::uint32_t present;
};
// The starting set of the libcurl 8 rows below. 8.14.1 has exactly these four; the later rows take
// h2_writes_nothing out and add what was found on them, so a change here reaches all three.
constexpr std::uint32_t kLibcurl8 = bit(Quirk::parked_behind_http1) | bit(Quirk::h2_writes_nothing) |
                                    bit(Quirk::failed_connection_read_on_close) |
                                    bit(Quirk::connection_closed_late);
// The 7.88.1 row is written as everything but a few, the others as a list of what they have. A
// quirk added to the enum is therefore on for 7.88.1 unless it is masked out there, and off for
// the libcurl 8 rows until it is named. The table must not be empty, as nearest_measured starts
// from its first row.
constexpr Measured kMeasured[] = {
    // Debian 12.
    {0x075801, kAll & ~bit(Quirk::failed_connection_read_on_close) & ~bit(Quirk::connection_closed_late) &
                   ~bit(Quirk::pool_order_own) & ~bit(Quirk::failed_setup_kept)},
    // Debian 13 (8.14.1), Debian testing (8.22.0) and Debian unstable
    // (8.23.0): with each compensation off in turn, only these quirks' tests
    // fail (scripts/quirk-check.sh), the stalled writes' on 8.14.1 alone,
    // there on two processors.
    {0x080e01, kLibcurl8},
    {0x081600, (kLibcurl8 & ~bit(Quirk::h2_writes_nothing)) | bit(Quirk::failed_setup_kept)},
    {0x081700, (kLibcurl8 & ~bit(Quirk::h2_writes_nothing)) | bit(Quirk::pool_order_own) | bit(Quirk::failed_setup_kept)},
};

// The flags, one bit per quirk, and kDecided once they were read from the
// linked libcurl. A plain atomic, not a function's static: a static's guard
// held by another thread at a fork would stay held in the child for good.
constexpr std::uint32_t kDecided = std::uint32_t(1) << 31;
// Zero means not decided yet; a decided word is nonzero even with every quirk off, because
// kDecided is in it. The constant initial value means that a call from another file's static
// initializer finds the word ready. Relaxed order is enough throughout: this one word is the whole
// state, and no other data is published through it.
constinit std::atomic<std::uint32_t> flags{0};

// The test seam's switches: SDK_TEST_QUIRKS (see quirks.hpp), read as the
// flags are decided. Applies them to `f` and returns the items that name no
// quirk. Only a test build reads them (SDK_TEST_SWITCHES, set by
// SDK_BUILD_TESTS): the product's flags are what its libcurl needs, and no
// environment switches a compensation off.
std::vector<std::string> apply_switches(std::uint32_t& f) {
    // Stays empty, with `f` untouched, when the variable is unset or the build has no switches.
    std::vector<std::string> unknown;
#ifdef SDK_TEST_SWITCHES
    const char* text = std::getenv(kQuirkSwitches);
    if (!text) return unknown;
    std::string_view rest(text);
    while (!rest.empty()) {
        // When no separator is left, n is npos: substr(0, npos) takes the whole remainder as the
        // last item, and `rest` must be emptied by hand, since n + 1 would wrap to 0 and the loop
        // would read the same item for ever.
        std::size_t n = rest.find_first_of(", \t\n");
        std::string_view item = rest.substr(0, n);
        rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
        // Two separators in a row, as in "a, b", give an empty item between them, which is not an
        // error.
        if (item.empty()) continue;
        bool on = item[0] != '-';
        // The sign is dropped before the lookup, so an unknown "-foo" is reported as "foo", and a
        // lone "-" as an empty string.
        if (item[0] == '-' || item[0] == '+') item.remove_prefix(1);
        std::uint32_t which = 0;
        Quirk q{};
        if (item == "all") which = kAll;
        else if (quirk_named(item, q)) which = bit(q);
        else {
            // An unknown item is skipped and the ones after it still apply.
            unknown.emplace_back(item);
            continue;
        }
        // Later items win over earlier ones. "-all,+parked_behind_http1" first clears 0xfff, then
        // sets 0x20, leaving that quirk alone on; in the opposite order nothing would stay on. No
        // item can reach kDecided, which lies outside kAll.
        f = on ? f | which : f & ~which;
    }
#endif
    return unknown;
}

// Builds the whole word in a local and publishes it in one step, so no other thread sees
// half-decided flags. Threads that arrive together may each compute it, but only the first
// exchange from zero takes effect.
std::uint32_t decide() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // Version 0 shares its major number with no row, so the plain distance decides and the lowest
    // one, 7.88.1, is taken.
    unsigned version = v ? v->version_num : 0;
    std::uint32_t f = 0;
    for (const QuirkEntry& e : kQuirks) {
        if (quirk_needed(e.quirk, version)) f |= bit(e.quirk);
    }
    // Must follow the loop: the switches amend what the version calls for. The unknown names are
    // dropped here; quirk_switch_errors finds them by parsing again.
    apply_switches(f);
    f |= kDecided;
    // On failure compare_exchange_strong stores the word it found in `none`, so the caller gets
    // the flags that are in force, not the ones computed here.
    std::uint32_t none = 0;
    // Another thread may have decided first (the same flags, or a test's).
    return flags.compare_exchange_strong(none, f, std::memory_order_relaxed) ? f : none;
}

// Gives a reference into the static table, valid for the whole run. For example 8.18.0 (0x081200)
// is 0x3ff from 8.14.1 and 0x400 from 8.22.0, so it takes 8.14.1's findings, while 8.18.1 is
// already nearer to 8.22.0.
const Measured& nearest_measured(unsigned version_num) {
    // The same release line (major version) first, then the nearest version.
    const Measured* best = &kMeasured[0];
    auto distance = [version_num](const Measured& m) {
        // The smaller is taken from the larger, as an unsigned difference the other way would wrap
        // to a huge distance.
        unsigned d = m.version_num > version_num ? m.version_num - version_num : version_num - m.version_num;
        // Pairs compare by their first member, and false sorts before true, so a row of the same
        // major version beats any other however near that is. For a major version with no row,
        // such as 9, every row is "other" and the nearest number wins: 8.23.0.
        bool other_line = (m.version_num >> 16) != (version_num >> 16);
        return std::pair(other_line, d);
    };
    for (const Measured& m : kMeasured) {
        // Strictly less, so on a tie the earlier row, the older release, is kept.
        if (distance(m) < distance(*best)) best = &m;
    }
    return *best;
}

}  // namespace

// Goes by the version alone: neither the switches nor set_quirk change its answer, unlike
// quirk_on's.
bool quirk_needed(Quirk q, unsigned version_num) {
    return (nearest_measured(version_num).present & bit(q)) != 0;
}

// Returns the matched row's number, not the argument: for 0x081200 it gives 0x080e01.
unsigned quirks_measured_on(unsigned version_num) { return nearest_measured(version_num).version_num; }

bool quirk_on(Quirk q) {
    std::uint32_t f = flags.load(std::memory_order_relaxed);
    // Uses the word decide returns, so the first call needs no second load. Later calls skip this,
    // and a forked child inherits the decided word with the rest of memory.
    if (!(f & kDecided)) f = decide();
    return (f & bit(q)) != 0;
}

void set_quirk(Quirk q, bool on) {
    // The flags must be decided before a bit is changed. A bit set in the zero word would make
    // decide's exchange fail, and the word would be left with that bit alone, without kDecided or
    // the version's quirks.
    if (!(flags.load(std::memory_order_relaxed) & kDecided)) decide();
    // Atomic read-modify-write, so two threads switching different quirks do not undo each other's
    // change.
    if (on) flags.fetch_or(bit(q), std::memory_order_relaxed);
    else flags.fetch_and(~bit(q), std::memory_order_relaxed);
}

// Matches the exact, case-sensitive name. `q` is written only on a match; "all" is no quirk's name
// and is handled by apply_switches alone.
bool quirk_named(std::string_view name, Quirk& q) {
    for (const QuirkEntry& e : kQuirks) {
        if (name == e.name) {
            q = e.quirk;
            return true;
        }
    }
    return false;
}

}  // namespace detail

namespace testing {

// Lists the flags in force, switches included, in the table's order, and decides them if nothing
// has yet. Each flag is a separate load, so a set_quirk running meanwhile may show in some rows
// and not in others.
std::vector<std::pair<std::string, bool>> quirks() {
    std::vector<std::pair<std::string, bool>> out;
    for (const detail::QuirkEntry& e : detail::kQuirks) out.emplace_back(e.name, detail::quirk_on(e.quirk));
    return out;
}

std::vector<QuirkRow> quirk_table() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    unsigned version = v ? v->version_num : 0;
    std::vector<QuirkRow> out;
    for (const detail::QuirkEntry& e : detail::kQuirks) {
        // The second value is the flag in force, the third what the linked version calls for; they
        // differ where a switch or set_quirk changed the flag.
        out.push_back({e.name, detail::quirk_on(e.quirk), detail::quirk_needed(e.quirk, version), e.tests});
    }
    return out;
}

// The number of the release whose row the linked libcurl takes, which equals its own version only
// when that very release was measured.
unsigned quirks_measured_on() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return detail::quirks_measured_on(v ? v->version_num : 0);
}

std::vector<std::string> quirk_switch_errors() {
    // A scratch word: the switches are applied to it only to collect the unknown names, and the
    // process's flags stay as they are. The variable is read anew on each call, so a change made
    // since the flags were decided shows here but not in them.
    std::uint32_t f = 0;
    return detail::apply_switches(f);
}

// Changes the flag for the whole process until it is set again. An unknown name returns false
// before anything is touched, without even deciding the flags.
bool set_quirk(std::string_view name, bool on) {
    detail::Quirk q{};
    if (!detail::quirk_named(name, q)) return false;
    detail::set_quirk(q, on);
    return true;
}

// Shorthand for one quirk's flag: on means that the compensation of h2_head_in_pieces, the larger
// receive buffer, runs.
void set_head_room(bool on) { detail::set_quirk(detail::Quirk::h2_head_in_pieces, on); }

}  // namespace testing

}  // namespace dezudad_http
