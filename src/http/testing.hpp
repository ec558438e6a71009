// The transport's test seams: counters of what it did behind the calls, and
// switches that only tests turn. Nothing outside tests and diagnostics uses
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dezudad_http::testing {

// Sockets run again because their connection had news another transfer
// read (a failure, the peer's close_notify).
std::uint64_t connection_reruns();
// Transfers the backstop ran again after they waited without news.
std::uint64_t backstop_runs();
// Of those, the ones the run moved (ended, or handed something over)
// although their socket was not ready for what curl waits on it for: news
// nothing else passed on (see Shard::backstop).
std::uint64_t backstop_rescues();
// The stream gates' rules found broken after a decision (counted in test
// builds only; see StreamGate::broken_rule), and the first such break: its
// origin and rule.
std::uint64_t gate_rule_breaks();
std::string gate_first_break();
// Transfers ended with their HTTP/2 reply while curl still asked to send a
// request body it could no longer send (see Shard::end_stalled).
std::uint64_t stalled_ends();
// Whether sockets are watched at all (on unless a test turns it off): off,
// a socket's readiness wakes nobody, as if every such wake-up were lost, and
// transfers go on only through curl's timer and the backstop.
void set_readiness_watched(bool on);
// Whether the dead-connection check sees the bytes read from a connection
// between two attempts that failed on it unanswered (on unless a test turns
// it off): off, it finds none read, as where libcurl fails attempts from
// what it holds, and the second such failure ends the connection (see
// Shard::note_unanswered_failure).
void set_failure_reads_seen(bool on);
// How long (ms; 0 unless a test sets it) the shard pauses before it runs
// again the HTTP/2 connections a run read from without handing anything over
// (see Shard::follow_reads), as a busy machine's scheduler may pause it:
// what the peer sent meanwhile (the reply to a request that went out with
// the connection's handshake) is read by that same run.
void set_follow_pause(int ms);
// Whether an idle pooled TLS connection whose peer ended it is reset as it
// is found (on unless a test turns it off): off, it is only remembered, so
// curl's check may take it for alive and hand it to a request, as libcurl
// 8.22 does unchecked within a second of its last use (see
// Shard::end_idle_ended, Shard::refuses_ended_idle).
void set_idle_reset(bool on);
// How long (seconds) curl keeps an idle connection for reuse in clients made
// from now on (0, unless a test sets it: curl's default, 118 s): past it,
// curl ends the connection as it next looks one over.
void set_connection_max_age(long seconds);
// libcurl's quirks (see http/quirks.hpp): each one's name and whether its
// compensation runs (as decided from the linked libcurl, unless a test
// switched it); and the switch, false for a name that is no quirk's.
// In a test build the flags reflect SDK_TEST_QUIRKS, read as they are
// decided (see quirks.hpp), which reaches every copy of the transport in the
// process; a product build reads no such variable.
std::vector<std::pair<std::string, bool>> quirks();
bool set_quirk(std::string_view name, bool on);
// Each quirk: its name, whether its compensation runs, whether the linked
// libcurl has the behaviour (as measured on it or on the nearest measured
// release; no switch changes it), and the tests that pin it (quirks.cpp's
// `tests`: pytest selections split by "; ").
struct QuirkRow {
    std::string name;
    bool on;
    bool libcurl_has;
    std::string tests;
};
std::vector<QuirkRow> quirk_table();
// The measured libcurl release (curl_version_info's version_num) whose
// findings the flags come from.
unsigned quirks_measured_on();
// SDK_TEST_QUIRKS's items that name no quirk.
std::vector<std::string> quirk_switch_errors();
// The quirk h2_head_in_pieces switched: whether an https request's receive
// buffer has room for the largest HTTP/2 head curl takes. Off, curl's
// default buffer hands a large head over in pieces (libcurl 7.88), each of
// the later ones held by curl until the transfer itself is run again.
void set_head_room(bool on);
// Whether stores made from now on read SSL_CERT_DIR through OpenSSL's own
// directory lookup (off unless a test turns it on): on, a file there whose
// open blocks (a FIFO) holds the TLS handshake inside OpenSSL, as a file on
// a hung network mount does either way.
void set_openssl_reads_cert_dir(bool on);

}  // namespace dezudad_http::testing
