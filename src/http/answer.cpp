// The answered rule: whether the server's answer reached the client, decided
// from what the client saw; curl's own resends of a request checked against
// it and against the retry loop's allowance (prereq_cb); and the head of an
// ended exchange settled once (end_head).
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace dezudad_http {
namespace detail {

namespace {

// The last final ":status" curl stored for the request, 0 when none (curl
// stores the status of each HTTP/2 head as nghttp2 decodes it, before the
// header block has ended; an informational head may come first; HTTP/1.1
// heads put none there).
uint16_t stored_status(CURL* easy, int request = -1) {
    curl_header* h = nullptr;
    if (curl_easy_header(easy, ":status", 0, CURLH_PSEUDO, request, &h) != CURLHE_OK || !h) return 0;
    if (h->amount > 1 && curl_easy_header(easy, ":status", h->amount - 1, CURLH_PSEUDO, request, &h) != CURLHE_OK) {
        return 0;
    }
    std::string_view v = h && h->value ? std::string_view(h->value) : std::string_view();
    size_t digits = 0;
    uint16_t status = status_code(v, digits);
    return digits == 3 && v.size() == 3 && status >= 200 ? status : 0;
}

// The final status stored for any request curl made for the transfer, 0
// when none (curl counts its own resend of the request as a new request of
// the transfer: an answer to an earlier one is stored with that one).
uint16_t any_stored_status(CURL* easy) {
    uint16_t found = 0;
    for (int request = 0; request < 16; ++request) {
        curl_header* h = nullptr;
        CURLHcode got = curl_easy_header(easy, ":status", 0, CURLH_PSEUDO, request, &h);
        if (got == CURLHE_NOREQUEST || got == CURLHE_NOHEADERS) break;
        if (uint16_t status = stored_status(easy, request)) found = status;
    }
    return found;
}

// The final status of a head whose status line header_cb read, 0 when none:
// an HTTP/1.1 status line, or the one libcurl 8 hands over as an HTTP/2
// header block begins. Informational heads (1xx) are no answer.
uint16_t status_line_seen(const Transfer& t) { return (t.head_done || t.in_block) && t.status >= 200 ? t.status : 0; }

// What the client saw of the server's answer: the final status that reached
// it, 0 when none did.
uint16_t answer_seen(const Transfer& t) {
    if (uint16_t s = status_line_seen(t)) return s;
    if (t.answered_status) return t.answered_status;
    return t.easy ? any_stored_status(t.easy) : 0;
}

// Whether the pooled connection the transfer's request goes on now carries
// one exchange at a time (HTTP/1.x): plain http, or a TLS session that chose
// no HTTP/2 by ALPN. False where the session does not tell (a TLS backend
// other than OpenSSL), so that nothing is given on a guess.
bool on_serial_connection(const Transfer& t) {
    if (!t.slot || !t.slot->https) return true;  // CURL_HTTP_VERSION_2TLS: HTTP/2 only over TLS
    return tls_choice(t.easy) == TlsChoice::other;
}

// Whether any of the reply reached the client: a status line (an
// informational one too), a header line, a status curl stored, a body.
bool anything_came(const Transfer& t) {
    return t.status != 0 || t.in_block || t.head_done || !t.headers.empty() || answer_seen(t) != 0;
}

}  // namespace

bool reply_came(const Transfer& t) { return anything_came(t); }

// A request curl sends again on its own left the connection its latest went
// on: libcurl 7.88 finds a reused connection ended (an HTTP/2 session it
// failed too) in one transfer's run, and each other transfer on it only in a
// run of its own. So the connection is news (see rerun_news), whether or not
// curl ever named it for the transfer (a request read to its connection's
// end in the run that sent it) and wherever the resend goes (a connection
// of its own, held back, or a pooled one). Told once per request; the
// connection is found by its ports (its local port as known, the peer's
// read only for a socket whose local port matches).
void Shard::note_request_left(Transfer& t) {
    int local = std::exchange(t.wire_local_port, 0);
    int remote = std::exchange(t.wire_remote_port, 0);
    curl_socket_t fd = owned_socket(*this, local, remote);
    if (fd == CURL_SOCKET_BAD) return;
    news.push_back(fd);
    if (auto s = socks.find(fd); s != socks.end()) s->second->resent_from = true;
}

namespace {

bool free_resend_left(const Transfer& t) { return t.free_resend && !t.free_resend->taken.load(); }

// Whether nothing came on the kept connection the transfer's latest request
// went on since it went out, up to the connection's end, as the kernel counts
// what it received there (curl takes in no byte of the reply before a whole
// line of it: a status line cut before its end, then the connection's end, is
// nothing to curl; over TLS a close_notify is something). False when there
// was no such connection or the socket does not tell.
bool nothing_came_back(const Transfer& t) {
    if (t.kept_conn_fd == CURL_SOCKET_BAD) return false;
    if (t.kept_conn_closed) return !t.kept_conn_came;
    auto o = t.shard->owned.find(t.kept_conn_fd);
    if (o == t.shard->owned.end() || o->second != t.kept_conn_serial) return false;
    std::uint32_t received = 0;
    return socket_data_segments(t.kept_conn_fd, received) && received == t.kept_conn_received;
}

// Notes the connection the transfer's request goes on when it is a kept
// HTTP/1.x one (curl took it from its pool: its count of the connections
// made for the transfer is unchanged since the request before; and it
// carries one exchange at a time) while the call's free resend is still to
// be had: its socket and what the kernel has received on it so far.
void note_kept_connection(Transfer& t, const char* remote_ip, const char* local_ip, int remote_port,
                          int local_port) {
    t.kept_conn_fd = CURL_SOCKET_BAD;
    t.kept_conn_closed = false;
    t.kept_conn_came = false;
    long made = 0;
    bool counted = curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK;
    bool pooled = counted && made == t.connects;
    t.connects = made;
    if (!pooled || !free_resend_left(t) || !on_serial_connection(t)) return;
    // (Its ends as curl names them: by their addresses too.)
    bool named = remote_ip && local_ip && *remote_ip && *local_ip;
    curl_socket_t fd = named ? owned_socket(*t.shard, local_port, remote_port, local_ip, remote_ip) : CURL_SOCKET_BAD;
    auto o = t.shard->owned.find(fd);
    std::uint32_t received = 0;
    if (o == t.shard->owned.end() || !socket_data_segments(fd, received)) return;
    t.kept_conn_fd = fd;
    t.kept_conn_serial = o->second;
    t.kept_conn_received = received;
}

}  // namespace

// With the shard's lock held, as curl is about to send the transfer's
// request (CURLOPT_PREREQFUNCTION): once on the wire for the transfer
// itself, then again for each request curl sends again on its own (a
// reused connection that ended before anything came, a stream the server
// refused, a reset asking for HTTP/1.1). Such a resend is refused once an
// answer reached the client (its status came: the server may have acted on
// the request, and a reply would join two attempts' bytes), and past the
// requests the retry loop still allows the exchange; the transfer then ends
// with what came of the request before (see end_head). Each resend counts
// as a retry, but one in a call: see below.
int prereq_cb(void* userp, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* t = static_cast<Transfer*>(userp);
    if (!t) return CURL_PREREQFUNC_OK;
    // Never onto a kept connection the shard ended (Shard::end_idle_ended):
    // refused before anything goes out, the transfer added again. curl's own
    // resend goes onto the next kept connection without the transfer being
    // added again, so the idle ones are looked at again first: a server that
    // ends its idle connections together (close_notify, TCP kept open) ends
    // the one the resend is put on too, which curl still takes for alive
    // (the ended ones found then are reset, so the added transfer does not
    // take them either).
    if (t->wire_requests && !anything_came(*t) && !t->shard->idle_tls.empty()) t->shard->end_idle_ended();
    if (!anything_came(*t) && t->shard->refuses_ended_idle(local_ip, local_port, remote_ip, remote_port)) {
        t->hold = Transfer::Hold::retake;
        return CURL_PREREQFUNC_ABORT;
    }
    // Never more than one stream on a connection whose server's limit has
    // not been read, once its origin's is known (stream_gate.cpp): sent back
    // to the gate instead.
    if (!anything_came(*t) && t->shard->refuses_unsettled(*t, local_port, remote_port, local_ip, remote_ip)) {
        t->hold = Transfer::Hold::refused;
        return CURL_PREREQFUNC_ABORT;
    }
    // Nor, its origin not gated yet, on a connection whose SETTINGS are
    // still to come (the cold hold, parking.cpp): held until they are read.
    if (!anything_came(*t) && t->shard->holds_cold(*t, local_port, remote_port, local_ip, remote_ip)) {
        t->hold = Transfer::Hold::refused;
        return CURL_PREREQFUNC_ABORT;
    }
    uint16_t seen = t->wire_requests ? answer_seen(*t) : 0;
    if (t->wire_requests) t->shard->note_request_left(*t);
    // The call's free resend: the first resend of any of its requests that
    // went on a kept HTTP/1.x connection on which nothing came back, as the
    // kernel counts what it received there, from when the request went out
    // to the connection's end. On such a connection curl sends a request again
    // only when it read the connection's end before any byte of the reply: a
    // kept connection gone stale as the request went out. This one costs no
    // retry (else a client allowed no retries would fail whenever its kept
    // connection had been closed); once in a call, across its attempts and
    // its redirects' hops, whichever takes it (Request::free_resend). Every
    // other resend counts: after bytes came back (a status line cut before
    // its end is no byte of the reply to curl), a second stale connection,
    // and every one over HTTP/2, where curl sends again after a stream reset
    // on a live connection (a stream refused, HTTP/1.1 asked for): the
    // server's word on the request.
    bool stale = t->wire_requests > 0 && !seen && !anything_came(*t) && nothing_came_back(*t);
    bool free = stale && t->free_resend && !t->free_resend->taken.exchange(true);
    if (!free && (seen || t->wire_requests >= t->wire_allowance)) {
        t->answered_status = seen;
        t->resend_refused = true;
        // What curl had to say of the attempt it wanted to repeat, kept for
        // the error (its text for the refusal replaces it).
        t->first_failure = curl_text(*t);
        return CURL_PREREQFUNC_ABORT;
    }
    // Each request sends the body from its start: curl does not always
    // rewind a body it reads through the read callback before its own resend
    // (libcurl 7.88's over HTTP/1.1 after HTTP_1_1_REQUIRED), and the server
    // would wait for good for bytes already sent.
    t->body_at = 0;
    if (!free) ++t->wire_requests;
    t->wire_local_port = local_port;
    t->wire_remote_port = remote_port;
    note_kept_connection(*t, remote_ip, local_ip, remote_port, local_port);
    // The connection it went on, for its origin's stream gate.
    if (!t->origin.empty()) t->shard->note_placed(*t, local_port, remote_port, local_ip, remote_ip);
    return CURL_PREREQFUNC_OK;
}

void note_closing(Shard& shard, curl_socket_t fd) {
    auto o = shard.owned.find(fd);
    if (o == shard.owned.end()) return;
    std::uint32_t received = 0;
    int known = -1;
    for (auto& [easy, t] : shard.active) {
        if (t->kept_conn_fd != fd || t->kept_conn_serial != o->second || t->kept_conn_closed) continue;
        if (known < 0) known = socket_data_segments(fd, received) ? 1 : 0;
        t->kept_conn_closed = true;
        t->kept_conn_came = known == 0 || received != t->kept_conn_received;
    }
}

// With the shard's lock held, for a transfer that has just ended: settles
// from what the client saw whether the server answered it, once, for the
// retry loop (HttpError::answered). An attempt is answered once a final
// status reached the client: a status line header_cb read (HTTP/1.1, or
// libcurl 8's HTTP/2 head), or an HTTP/2 ":status" curl stored for the
// request. Whatever then ended the exchange (the head or body broken off, a
// reset of any code, a GOAWAY, a close, a head curl or nghttp2 refuses, one
// larger than curl takes), it is never sent again; curl's codes and texts
// never decide that. (What an answered attempt gives, they choose in two
// places, where curl tells an HTTP/2 reset's code only in its text: see
// `on_purpose` and `refused` below.)
// - A head handed over whole (HTTP/1.1: its blank line; HTTP/2: curl handed
//   it over): the call has its reply; a failure after it is the body's,
//   unless the announced length came whole (a server that answered before
//   it read the request's body, then reset the stream, sent GOAWAY or
//   closed the connection while curl still sent it, on either wire).
// - A status without the rest of its head is a malformed reply: the call
//   fails at once. Where the linked libcurl holds an HTTP/2 head back until
//   the stream is read (Quirk::h2_head_held_back), a stream that ended in
//   the same read leaves only its stored status, whole head or not: that
//   status is then the reply, with no headers (not 2xx: its status's error,
//   no body; 2xx: the value of a stream that ended cleanly, else the body's
//   error at once, for every call).
// - No final status: a failure before any answer, retried as one (a status
//   line and header lines without the blank line count once their status
//   came).
void end_head(Transfer& t) {
    if (t.resend_refused) {
        // The request's earlier attempt is the outcome: curl's text of it,
        // not of the refusal.
        if (t.answered_status || t.head_done) {
            t.result = t.result == CURLE_ABORTED_BY_CALLBACK ? CURLE_RECV_ERROR : t.result;
            std::snprintf(t.errbuf, sizeof t.errbuf, "%s",
                          t.first_failure.empty() ? "The exchange broke off after the server's answer began"
                                                  : t.first_failure.c_str());
        } else {
            std::snprintf(t.errbuf, sizeof t.errbuf, "%s%s%s",
                          "The request was sent as often as the retries allow (libcurl sends it again itself when a "
                          "server refuses a stream or a reused connection ends first)",
                          t.first_failure.empty() ? "" : ": ", t.first_failure.c_str());
        }
    }
    if (t.head_done) {
        if (t.result != CURLE_OK && t.bad_reply.empty()) {
            // A reply that came whole is the answer, whatever ended the
            // exchange after it: a reset of its stream or a GOAWAY (HTTP/2),
            // the connection closed or reset, while curl still sent the
            // request's body (a server may answer before it has read the
            // body, then stop it). Whole as far as its announced length says;
            // an HTTP/2 stream reset with NO_ERROR while curl still sent the
            // request's body (libcurl 7.88 reports a stream error with no
            // text) ended on purpose, whole too when it announced no length.
            // (curl's empty text is the only tell: no info of curl's gives a
            // stream's RST_STREAM code.) Beyond that nothing curl tells marks
            // the end of a body without a length (libcurl 7.88 tells no
            // HTTP/2 END_STREAM, nor a chunked body's last chunk): the
            // failure is the body's, which a reply that frames its own end
            // overrules as it is read (a Connect stream's END_STREAM
            // envelope read whole: the file service's upload reply).
            bool on_purpose =
                t.version.rfind("HTTP/2", 0) == 0 && t.result == CURLE_HTTP2_STREAM && !t.errbuf[0];
            if (announced_came_whole(t.easy, on_purpose)) t.result = CURLE_OK;
        }
        return;
    }
    // header_cb refused the head (a framing header folded over lines): its
    // error is answered already (transfer_error).
    if (!t.bad_reply.empty()) return;
    uint16_t seen = answer_seen(t);
    if (!seen) return;
    bool status_only = !status_line_seen(t);
    // nghttp2 resets a stream whose head carries a field HTTP/2 forbids
    // with PROTOCOL_ERROR, the code a server's own reset over a broken
    // request carries too: after a 2xx, either is a malformed reply (the
    // head's status already came; a 4xx or 5xx stays its status's error).
    // curl names the reset's code only in its text; it chooses the error
    // alone (malformed, or the body's), never whether the call is answered.
    bool refused = t.result == CURLE_HTTP2_STREAM && seen >= 200 && seen <= 299 &&
                   std::string_view(t.errbuf).find("PROTOCOL_ERROR") != std::string_view::npos;
    if (status_only && quirk_on(Quirk::h2_head_held_back) && !refused) {
        // Whole or not, nothing tells: the status is the reply, with no
        // headers; not 2xx, its status's error (no body). A 2xx whose stream
        // did not end cleanly fails as its body's read would, whether the
        // call reads the body or not: a head broken off never passes. One
        // the server ended on purpose while curl still sent the request's
        // body (libcurl 7.88: a stream error with no text, its reset's
        // NO_ERROR) is the reply, whose body read fails: it never came.
        // Not 2xx: the status's error, with what ended the stream kept as
        // the body's end (curl handed no body over).
        bool on_purpose = t.result == CURLE_HTTP2_STREAM && !t.errbuf[0];
        if (seen >= 200 && seen <= 299 && t.result != CURLE_OK && !on_purpose) {
            t.body_failed = true;
            return;
        }
        t.status = seen;
        t.reason.clear();
        t.version = "HTTP/2";
        t.headers.clear();
        t.head_done = true;
        return;
    }
    std::string why = curl_text(t);
    if (why.empty()) why = t.result == CURLE_OK ? "the connection ended inside it" : curl_easy_strerror(t.result);
    t.bad_reply = "Malformed reply: its head did not come whole after the status " + std::to_string(seen) + ": " + why;
}

}  // namespace detail

}  // namespace dezudad_http
