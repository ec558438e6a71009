// The pooled HTTP client's inside, shared by its rooms (private to
// src/http/; the public face is client.hpp):
//
//   pool.cpp        Pool and Shard set-up, easy handles kept between requests
//   settings.cpp    the environment's proxies and certificates; the store on
//                   each TLS context
//   trust_store.cpp the certificates trusted, shared by the clients made
//                   from the same material (trust_store.hpp)
//   shard.cpp       a shard's sockets and timer: curl's callbacks, the
//                   worker's waits, transfers added, ended and cancelled
//   stalls.cpp      writes that move nothing and the end of an HTTP/2
//                   transfer whose reply has ended
//   socket_facts.cpp what the kernel tells of a socket: its ends, the socket
//                   curl names by its ends, the reset, the TCP counters
//                   (socket_facts.hpp)
//   news.cpp        a connection's end run again for the others on it; the
//                   failed connections reset as curl closes them
//   backstop.cpp    a transfer quiet for a while run again; the look at a
//                   claiming caller's sleep that counts a lost wake-up
//   exit_refusal.cpp whether a shard may call curl, and the end of its
//                   transfers once OpenSSL's exit clean-up has begun
//   parking.cpp     the parking rule: which transfers wait for a connection
//                   of their origin being set up, and when they go
//   stream_gate.cpp the shard's side of the stream gates (gate.hpp), and the
//                   holds of a call sent back before its request left
//   tls_news.cpp    a TLS connection's end as news: its tags, the peer's
//                   close_notify; idle connections whose peer ended them
//   reply_poll.cpp  the blocking caller's claim of its reply socket
//   transfer.cpp    one exchange on curl: its options, head and body callbacks
//   answer.cpp      the answered rule: whether the server answered, curl's
//                   own resends allowed or refused, an ended exchange's head
//   client.cpp      HttpClient: start a request, await its head, redirects
//   response.cpp    Response: the body read whole or frame by frame
//   quirks.cpp      libcurl's quirks: each behaviour of libcurl compensated
//                   here, its versions, compensation and tests, and its flag
//                   decided once from the linked libcurl (quirks.hpp)
//
// Who may touch what (the shard's lock `mu`, the owner of a Response, the
// atomics read without the lock) is tabled in docs/transport.md, "The pooled
// client's rooms": in short, the shard's state and each transfer's under
// `mu`; the free handles and `kept_buffers` under `free_mu`; an Easy's
// `keeps_buffer` written under `mu` while a transfer holds the handle and
// read and cleared under `free_mu` while it is free. The rules that keep
// every call moving (watch, news, backstop, wake-up, head, exit, fork,
// parking), each with the function that enforces it and the tests that pin
// it, are in "The transport's rules" there, and the compensations of
// libcurl's own behaviour, each running under its quirk's flag, in
// "libcurl's quirks". Keep them current with the code.
#pragma once

#include "http/client.hpp"
#include "http/gate.hpp"
#include "http/socket_facts.hpp"

#include "common/runtime/runtime.hpp"
#include "common/sync/fork_gate.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dezudad_http {

namespace detail {

using common::sync::ForkGate;
using common::sync::GatedMutex;

// A transfer keeps at most this much unread body before it pauses.
inline constexpr size_t kHighWater = 1 << 20;
// Room reserved up front for a body collected whole, at most (a larger
// announced length grows the buffer as the body arrives).
inline constexpr size_t kReserveLimit = 64 << 20;
// A reply released unread is drained (so its connection can be reused) up to
// this many bytes, then cut off.
inline constexpr size_t kDrainLimit = 256 << 10;
// curl's upload buffer for a body sent in pieces of at least this size (its
// default is 64 KiB): fewer, larger writes.
inline constexpr size_t kLargeBody = 1 << 20;
inline constexpr size_t kLargeUploadBuffer = 2 << 20;

// curl's process-wide set-up, once; false once OpenSSL's exit clean-up has
// begun (see ForkGate: the libraries are closed to this thread).
bool global_init();

// What a call meets once OpenSSL's exit clean-up has begun (the fork gate
// closed for the exit): it is refused, nothing sent, and not tried again.
inline constexpr const char* kExitRefusal = "the process is exiting";
inline constexpr int kExitRefusalCode = ECANCELED;

// The poll(2) events of what curl wants of a socket (CURL_POLL_*).
inline short poll_events(int what) {
    return static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
}

// A wait of a caller's task, completed from whichever thread finds it can go
// on (with the shard's lock held).
struct Waiter {
    virtual ~Waiter() = default;
    virtual void fire() = 0;
};

template <class H>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(H&& h) : handoff(std::move(h)) {}
    void fire() override { std::move(handoff).complete(); }
    common::runtime::Handoff<H> handoff;
};

// Made on the thread that waits: a blocking caller asleep on its reply's
// socket is woken when another thread completes the wait.
template <class H>
std::unique_ptr<Waiter> make_waiter(H&& h) {
    return std::make_unique<WaiterImpl<std::decay_t<H>>>(std::forward<H>(h));
}

inline void fire(std::unique_ptr<Waiter>& w) {
    if (w) {
        auto taken = std::move(w);
        taken->fire();
    }
}

// Awaits an operation that `init` starts with the completion handler.
template <class Init>
auto wait_on(Init&& init) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::forward<Init>(init), asio::use_awaitable);
}

using Executor = asio::any_io_executor;

// What a TLS session chose by ALPN: HTTP/2, another protocol (or a
// handshake ended without a choice: HTTP/1.x), or not known (no session, the
// handshake under way, a TLS backend other than OpenSSL).
enum class TlsChoice : std::uint8_t { unknown, h2, other };

// A socket curl wants watched, watched through a duplicate descriptor that
// goes when curl stops watching it: curl may close its own descriptor without
// telling (and reuse the number at once), which must never leave a stale
// registration with the reactor.
struct Sock {
    Sock(const Executor& ex, curl_socket_t fd_) : fd(fd_), sd(ex) {}
    ~Sock() {
        if (!registered && dup_fd >= 0) ::close(dup_fd);
    }
    curl_socket_t fd;
    // The duplicate, registered with the worker's reactor (through `sd`) only
    // while the worker has something to watch on it.
    int dup_fd = -1;
    asio::posix::stream_descriptor sd;
    bool registered = false;
    // Counts registrations: a wait that ends after its registration was
    // dropped finds a newer count and leaves the socket alone.
    unsigned epoch = 0;
    int want = 0;
    // A read or write wait is pending on the worker.
    bool reading = false;
    bool writing = false;
    bool wrote = false;  // a write was ever waited for
    bool closed = false;
    // A connection of https transfers, and whether its TLS session carries
    // the descriptor (see Shard::tag_tls).
    bool tls = false;
    bool tls_tagged = false;
    // What its TLS session chose (ALPN; unknown until the handshake ends),
    // and what the client had read of it when the shard last looked (unset:
    // never looked), for the runs after a read that handed nothing over
    // (see Shard::follow_reads).
    using Speaks = TlsChoice;
    Speaks speaks = Speaks::unknown;
    std::optional<std::uint64_t> read_seen;
    // The peer ended the connection's TLS session (close_notify): nothing
    // more can come on it, and every transfer that waits to read it, now or
    // later, is run at once (see Shard::peer_ended_tls).
    bool peer_ended = false;
    // curl sent a request that went on it again on its own (an HTTP/2
    // stream refused, or a GOAWAY below it): curl takes no new request onto
    // it (see Shard::note_request_left).
    bool resent_from = false;
    // curl wants to write, but a run with the socket writable moved no byte
    // either way: libcurl 7.88 keeps asking to write an HTTP/2 stream whose
    // send window is used up, or that the server closed while curl still had
    // a body to send, and sends nothing. Writability is then not watched
    // until a run moves bytes or curl says anew what it wants of the socket
    // (see Shard::run_socket; Quirk::h2_writes_nothing); `stall_epoch` tells
    // one such stall from the next.
    bool write_stalled = false;
    unsigned stall_epoch = 0;
    // The transfers whose blocking callers claim it (see ReplyPoll): each
    // watches it for what curl wants of it, whichever transfer curl named
    // when it said so, and while there are any the worker does not.
    std::vector<Transfer*> claimers;
};

struct Shard;

// The origins known to multiplex whose servers' limits a shard of the pool
// learned (0: a connection read its SETTINGS, the limit not measured yet):
// another shard of the pool takes it as it first meets the origin, so that
// its first connection does not go past it either.
struct StreamLimits {
    std::mutex mu;
    std::unordered_map<std::string, unsigned> limits;
    void note(const std::string& origin, unsigned limit) {
        std::lock_guard<std::mutex> lock(mu);
        auto [it, fresh] = limits.try_emplace(origin, limit);
        if (!fresh && limit != 0) it->second = limit;
    }
    std::optional<unsigned> find(const std::string& origin) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = limits.find(origin);
        if (it == limits.end()) return std::nullopt;
        return it->second;
    }
};

// An easy handle kept between requests, set up for one shard and one kind of
// URL (plain http or https), with the parsed form of the last URL it sent.
struct Easy {
    CURL* handle = nullptr;
    bool https = false;
    // The request's own method (see prepare), to be undone when it is reused.
    bool custom_method = false;
    // The URL handed to curl already parsed, and its text ("" when it holds
    // none): curl then neither parses the URL again nor writes it back out.
    CURLU* url = nullptr;
    std::string url_text;
    // Sizes of curl's receive and upload buffers set for the last request (0:
    // curl's default), and whether curl was given a transfer to read a body
    // in pieces from (cleared when the handle is given back).
    std::size_t reply_buffer = 0;
    std::size_t upload_buffer = 0;
    bool reads_body = false;
    // CURLOPT_PIPEWAIT as last set (see Shard::choose_pipewait).
    bool pipewait = false;
    // Whether CURLOPT_FRESH_CONNECT is set (the stream gate's set-ups).
    bool fresh = false;
    // curl may still hold a receive buffer larger than its default from the
    // last transfer (see Shard::note_kept_buffer; Quirk::h2_buffer_kept).
    // Written under the shard's `mu` while a transfer holds the handle, read
    // and cleared under `free_mu` while it is in the free lists.
    bool keeps_buffer = false;
    // The header list of the last request, for the next one with the same
    // headers (and the same need of a body's).
    curl_slist* header_list = nullptr;
    Headers listed;
    bool listed_body = false;

    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        // Once OpenSSL's exit clean-up has begun, what curl holds goes with
        // the process.
        ForkGate::Section gate;
        if (!gate.usable()) return;
        if (handle) curl_easy_cleanup(handle);
        if (url) curl_url_cleanup(url);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// Whether an error number says the system was out of a resource (descriptors,
// memory or kernel room used up): a refusal the transport names as the
// system's, not retried.
inline bool for_want_of_resources(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM || code == ENOSPC || code == EAGAIN;
}

struct Transfer {
    std::shared_ptr<Pool> pool;
    // The part of the pool that drives this transfer (owned by `pool`).
    Shard* shard = nullptr;
    std::unique_ptr<Easy> slot;
    CURL* easy = nullptr;  // slot->handle
    // What curl reads while the transfer runs, and the URL for errors and
    // the reply.
    std::string url;
    std::shared_ptr<const Body> body;
    // The request of the redirect's hop this is (nullptr: the caller's own).
    std::shared_ptr<const Request> hop;
    // How far curl has read a body sent in pieces.
    std::uint64_t body_at = 0;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A resource the system refused to the transfer for want of it (a socket,
    // a descriptor, a poller's registration: descriptors, memory or kernel
    // room used up): what was asked for and the error number, reported in
    // place of curl's own text (see transfer_error). Other failures (an
    // address family the host lacks, say) are curl's to report.
    const char* refused_what = nullptr;
    int refused = 0;
    void refuse(const char* what, int code) {
        if (for_want_of_resources(code)) {
            refused_what = what;
            refused = code;
        }
    }

    // The reply head (stays as it is once `head_done`: the Response reads it).
    bool in_block = false;
    bool head_done = false;
    uint16_t status = 0;
    std::string reason;
    std::string version;
    Headers headers;
    Headers trailers;
    // Bytes of trailer lines so far (capped: see header_cb).
    size_t trailer_bytes = 0;
    // Why the reply was refused (by header_cb: a framing header folded over
    // lines, trailers past their cap, which curl reports as
    // CURLE_WRITE_ERROR; by end_head: a field nghttp2 refused): the text
    // given in place of curl's own (see transfer_error, body_error). Set
    // before the head was handed over, it marks an answered exchange (a
    // malformed head): never sent again.
    std::string bad_reply;
    // An answer whose body failed before its head was handed over (see
    // end_head): the exchange fails with the body's error.
    bool body_failed = false;
    // The peer's close_notify was read on the transfer's connection (see
    // Shard::peer_ended_tls); and a body framed by its connection's end that
    // ended without one, which curl took for whole (see Shard::drain_ended).
    bool tls_closed = false;
    bool tls_unclosed_end = false;

    // The reader's side (the Response's; used by its owner only).
    ChunkQueue r_pending;
    bool r_body_done = false;
    bool r_trailers_given = false;
    std::optional<HttpError> r_body_error;
    Headers r_trailers;
    // Moves what the transfer has for its reader, with the shard's lock
    // held; false when there is nothing yet.
    bool take_available();
    // Ends the transfer with `r` (as curl would have ended it), its head's
    // and body's waiters fired; with the shard's lock held.
    void finish(CURLcode r) {
        done = true;
        result = r;
        fire(head_waiter);
        fire(body_waiter);
    }

    // The body, filled under the shard's lock.
    ChunkQueue chunks;
    size_t buffered = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool abandoned = false;
    bool cancelled = false;
    size_t discarded = 0;
    // Set when the reader wants the whole body at once: the body then grows
    // in `whole` (no pieces, no pause, no wake-up before the end).
    bool collect_all = false;
    std::string whole;
    // The length the server announced for it (0: none).
    size_t announced = 0;
    // Set while the reader has the body handed to it as it arrives (see
    // Response::read_into); cleared when the sink stops taking.
    BodySink* sink = nullptr;

    std::unique_ptr<Waiter> head_waiter;
    std::unique_ptr<Waiter> body_waiter;
    // The socket curl last asked to watch for this transfer, and the serial
    // the shard gave it when curl opened it (0: not opened through the shard).
    curl_socket_t sockfd = CURL_SOCKET_BAD;
    std::uint32_t sock_serial = 0;
    // The requests curl put on the wire for the transfer (its own resends
    // included), and how many it may (the retry loop's allowance; see
    // prereq_cb).
    std::uint32_t wire_requests = 0;
    std::uint32_t wire_allowance = UINT32_MAX;
    // The ports of the connection the latest of them went on, as curl named
    // them to prereq_cb (0: none, or its leaving told; see
    // Shard::note_request_left).
    int wire_local_port = 0;
    int wire_remote_port = 0;
    // The call's free resend (see Request::free_resend), and, while it is
    // still to be had, the kept HTTP/1.x connection the transfer's latest
    // request went on: its socket (CURL_SOCKET_BAD: none), the shard's serial
    // for it, the kernel's count of the segments with data received on it as
    // the request went out, and, once curl closed it, whether more had come
    // by then (see prereq_cb, note_closing). `connects`: curl's count of the
    // connections made for the transfer at its latest request.
    std::shared_ptr<FreeResend> free_resend;
    curl_socket_t kept_conn_fd = CURL_SOCKET_BAD;
    std::uint32_t kept_conn_serial = 0;
    std::uint32_t kept_conn_received = 0;
    bool kept_conn_closed = false;
    bool kept_conn_came = false;
    long connects = 0;
    // curl wanted to send the request again on its own and was refused: after
    // an answer (whose final status is kept here: the transfer ends with it),
    // or past the allowance; with what curl said of the attempt before.
    bool resend_refused = false;
    uint16_t answered_status = 0;
    std::string first_failure;

    // A blocking caller reads the transfer's socket itself while it waits
    // (see ReplyPoll): set while it does, with the socket it claimed (the
    // worker then leaves the socket's reading to it).
    common::runtime::Waker* waker = nullptr;
    bool caller_reads = false;
    std::shared_ptr<Sock> claimed;
    // The descriptor the caller sleeps on: the claimed socket while curl
    // reads it, else -1 (changes wake the caller).
    std::atomic<int> watch_fd{-1};
    // What it waits for on it: POLLIN, POLLOUT or both (what curl wants).
    std::atomic<short> watch_events{0};

    // The backstop's view of the transfer (see Shard::backstop): curl's
    // callbacks count what they hand over, and a transfer with nothing new
    // since the backstop last looked is run again when `quiet_until` has
    // passed, at growing intervals (`quiet_step`).
    std::uint32_t progress = 0;
    std::uint32_t progress_seen = 0;
    // Ended with the exit's refusal (see Shard::end_all_for_exit): its handle stays
    // on the multi handle, which curl never runs again.
    bool ended_for_exit = false;
    std::chrono::steady_clock::time_point quiet_until{};
    std::chrono::milliseconds quiet_step{0};
    // What the backstop's last look found of the claiming caller's sleep: a
    // token when it slept on something other than this transfer's watch (see
    // common::runtime::look_at_sleeper), else 0.
    std::uint64_t stale_sleep = 0;

    // An https transfer's origin ("host:port", see Shard::choose_pipewait),
    // whether it was added to wait for a connection being set up that may
    // carry HTTP/2, and since when it has been parked with no connection of
    // its origin being set up (unset: not so; see Shard::settle_parked).
    std::string origin;
    bool pipewait = false;
    std::chrono::steady_clock::time_point parked_since{};
    // Since when it has been setting up a connection of its own (unset: not
    // so), and whether it was taken from the parked ones to set up one more
    // connection for them while their origin's others had not chosen (the
    // race of a stalled set-up, see Shard::settle_parked).
    std::chrono::steady_clock::time_point setup_since{};
    bool racing = false;
    // curl opened a socket for it since it was last added, and the shard's
    // serial for the last one.
    bool opened = false;
    std::uint32_t opened_serial = 0;
    // Given out by its origin's stream gate to set up a connection of its
    // own (CURLOPT_FRESH_CONNECT); sent back to the gate because curl asked
    // a socket for it (`no_room`) or put it on a connection that carries
    // nothing but its opener yet (`refused_from`, that connection's serial).
    bool gate_setup = false;
    bool no_room = false;
    std::uint32_t refused_from = 0;
    // The shard's serial for the connection its latest request went on,
    // found by both its ends (0: none known; see Shard::note_placed), and,
    // on a gated origin's connection, when and what the kernel counted
    // written to it as the request was about to go (see
    // Shard::never_left).
    std::uint32_t wire_serial = 0;
    std::chrono::steady_clock::time_point placed_at{};
    std::optional<std::uint64_t> placed_sent;
    // Where the shard holds it, if anywhere: on curl's multi handle as added
    // (`none`); refused a socket of its own (Shard::hold_back) or a place on
    // a connection whose server's SETTINGS have not been read
    // (Shard::refuses_unsettled), to be held as curl ends it (`refused`);
    // held off the multi handle while a connection of its origin is being
    // set up (`held`); its request refused a kept connection the shard had
    // ended (Shard::refuses_ended_idle), to be added again as it was, its
    // attempt undone (`retake`). See put_on_unfinished.
    enum class Hold : std::uint8_t { none, refused, held, retake };
    // Off whatever connection curl had it on or setting up (held, or about
    // to be added again): what it knew of that is forgotten.
    void leave_connection() {
        opened = false;
        sockfd = CURL_SOCKET_BAD;
        sock_serial = 0;
        setup_since = {};
        parked_since = {};
        racing = false;
    }
    Hold hold = Hold::none;
    bool held() const { return hold == Hold::held; }
    // Its place among the transfers that waited for a connection of their
    // origin (set once, as it is first added): the held ones take the
    // streams that end in that order (see Shard::settle_parked).
    std::uint64_t came = 0;
    // `wire_requests` when curl last opened a socket for it: equal while
    // nothing went out on that socket (see Shard::sets_up).
    std::uint32_t requests_at_open = 0;
    // `wire_requests` when it was last added to curl: a socket curl asks for
    // it with more gone out since is curl's own resend; with none, curl
    // found no room for it on the connections it has.
    std::uint32_t requests_at_add = 0;
    // The shard's count of transfers added when this one was (see
    // note_unanswered_failure).
    std::uint64_t added_as = 0;
    // How often curl put it on a connection another transfer was still
    // setting up, and it was added again (see Shard::put_on_unfinished).
    std::uint8_t unfinished_retakes = 0;

    ~Transfer();
};

// One libcurl multi handle with its connections, sockets and timer, driven
// by one of the runtime's workers. A pool has one shard per worker; a
// thread's requests always go to the same shard, so calls from one thread
// share connections, and calls from many threads neither wait on one lock
// nor on one worker.
// Whether any of the reply reached the client: a status line (an
// informational one too), a header line, a status curl stored, a body (see
// answer.cpp).
bool reply_came(const Transfer& t);

struct Shard : std::enable_shared_from_this<Shard> {
    explicit Shard(const Executor& ex) : home(ex) {}
    ~Shard();

    CURLM* multi = nullptr;
    // The multi handle and every transfer's state are used under `mu`; the
    // shard's sockets and timer complete on its worker's context. Its holder
    // is inside the fork gate's section (see common/sync/fork_gate.hpp).
    GatedMutex mu;
    Executor home;
    // Set while a transfer is being started inline, which runs curl's
    // "run now" itself.
    bool starting = false;
    // curl's timer. A pending wait is never cancelled (its completion would
    // wake the worker, on the caller's time when a pool goes): an earlier
    // deadline gets a wait of its own, and a wait no longer wanted (or whose
    // shard is gone) finds nothing to do when it ends. `armed`: when the
    // newest wait ends, if one is pending; `timer_gen` tells it from older ones.
    std::optional<std::chrono::steady_clock::time_point> armed;
    unsigned timer_gen = 0;

    std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
    // Connection sockets that curl opened through this shard and has not
    // closed yet: their watch stays registered while the connection waits in
    // the cache (its close is reported), so a reused connection costs no
    // registration. Other sockets are forgotten when curl stops watching.
    // Each has the serial it was given when opened, which tells a connection
    // from a later one on the same descriptor number (see connection_tag).
    std::unordered_map<curl_socket_t, std::uint32_t> owned;
    // The local ports of owned sockets, read once each as a request first
    // names its connection by its addresses (see prereq_cb).
    std::unordered_map<curl_socket_t, int> local_ports;
    // Both ends of the connections curl named a request's connection by,
    // read once (see owned_socket in socket_facts.cpp).
    struct Ends {
        sockaddr_storage local;
        sockaddr_storage remote;
    };
    std::unordered_map<curl_socket_t, Ends> known_ends;
    std::uint32_t opened = 0;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    // The transfers curl named each socket for, so that a transfer's end
    // finds another on its socket without looking at them all (see
    // note_kept_buffer). An entry is a hint: it stands for a transfer only
    // while its handle is in `active` with that very transfer and the
    // transfer's `sockfd` is still the socket; one found otherwise is dropped
    // (a transfer enters `active` once, and names a socket anew through
    // socket_cb, which adds an entry whenever `sockfd` takes another value).
    // The entries of a socket are weeded whenever they have doubled since
    // they last were, so they stay within twice the live ones.
    struct SocketUser {
        CURL* easy;
        const Transfer* transfer;
    };
    struct SocketUsers {
        std::vector<SocketUser> list;
        std::size_t weed_at = 8;
    };
    std::unordered_map<curl_socket_t, SocketUsers> socket_users;
    // Called by socket_cb as curl names the socket `fd` for `t`, before
    // `t.sockfd` takes it.
    void note_socket_user(const Transfer& t, curl_socket_t fd);
    // Whether the entry stands for a transfer in `active` that names `fd`.
    bool uses_socket(const SocketUser& u, curl_socket_t fd) const;
    // Connections whose end may have been read by one transfer alone (its
    // failure, the peer's close_notify, a transfer leaving it for another):
    // their sockets, to be run again for the other transfers on them (see
    // check_done).
    std::vector<curl_socket_t> news;
    // The HTTP/2 transfers whose head's status curl handed over (header_cb)
    // and whose head has not ended yet, each with its connection's socket
    // (curl names the socket of a shared connection for one of its
    // transfers alone): after each run of curl their connections are run
    // once more (see run_open_heads).
    std::vector<std::pair<CURL*, curl_socket_t>> open_heads;
    // How many pieces of reply body and request body curl's callbacks have
    // handed over, all transfers together (see follow_reads).
    std::uint64_t data_handed = 0;
    // `data_handed` when the shard last looked at what its connections read
    // (see follow_reads).
    std::uint64_t handed_seen = 0;
    // The tags of open connections on which a transfer failed (see
    // socket_cb).
    std::vector<std::uint64_t> failed_connections;
    // Open connections on which an attempt failed before any answer, each
    // with the bytes the client had read of it then and the count of
    // transfers added by then (see note_unanswered_failure); and that count.
    struct UnansweredFailure {
        std::uint64_t tag;
        std::uint64_t moved;
        std::uint64_t added;
    };
    std::vector<UnansweredFailure> unanswered_failures;
    // The connections just found dead, reset once their transfers have read
    // their end (see rerun_news).
    std::vector<std::uint64_t> dead_connections;
    std::uint64_t added = 0;
    // curl's runs begun (run_socket, on_timeout): a request is written in
    // the run that puts it on its connection, not before its end.
    std::uint64_t runs = 0;
    // The backstop's wait is pending (see backstop).
    bool backstop_armed = false;
    // Its transfers were ended with the exit's refusal, some still on the
    // multi handle: curl is never called on the shard again, not even by the
    // exiting thread (see usable, end_all_for_exit).
    bool ended_for_exit = false;
    // What each origin's connections were found to speak over TLS (absent:
    // not known yet), and the transfers added to wait for a connection of
    // theirs being set up (see choose_pipewait and settle_parked).
    enum class Wire : std::uint8_t { multiplexed, serial };
    std::unordered_map<std::string, Wire> wires;
    std::vector<CURL*> pipewaiting;
    std::uint64_t came = 0;
    // What the pool's shards learned of origins' stream limits, shared: a
    // shard that has not met an origin yet takes what another learned.
    std::shared_ptr<StreamLimits> pool_limits;
    // The origins known to multiplex of which a connection of this shard has
    // read its server's SETTINGS (see peer_spoke), each with the most
    // streams a connection of it was seen to carry while curl wanted one
    // more connection for it (its server's limit as far as the shard can
    // tell; 0: not seen yet). Their calls pass through the origin's stream
    // gate (stream_gate.cpp).
    std::unordered_map<std::string, unsigned> stream_limits;
    // Each such origin's gate.
    std::unordered_map<std::string, StreamGate> gates;
    // The origins a call of this shard was answered by over HTTP/2 (a head
    // came): a gate made for one of them knows its origin works.
    std::unordered_set<std::string> answered_origins;
    static constexpr std::size_t kAnsweredOriginsMost = 1024;
    // What the shard knows of a connection, by its serial: one record while
    // it is an https connection the shard opened (until curl closes it) or
    // one a stream gate knows (until the gate is gone or the connection
    // closed).
    struct ConnFacts {
        // Set as the shard opens it for an https transfer (`origin` empty,
        // `fd` CURL_SOCKET_BAD: one only a gate knows): its socket and
        // origin, and whether its server's first application data was read
        // on its TLS session (on an HTTP/2 connection its SETTINGS, so curl
        // knows how many streams it carries; see peer_spoke) or a head came
        // on it. Kept while it is open (a Sock lasts only while curl wants
        // the socket watched).
        curl_socket_t fd = CURL_SOCKET_BAD;
        std::string origin;
        bool settled = false;
        // The stream gate that knows it (`gate`, its origin; empty: none),
        // and what that gate was told of it: the socket the gate's record
        // names (`fd`, but for a set-up of the cold race whose transfer
        // curl last named another socket: the gate is told it closed at
        // the next look), the transfer that opened it, chosen, settled, no
        // more usable by curl, its set-up seen to move; and whether its
        // server's SETTINGS allow no stream (Shard::never_left).
        std::string gate;
        curl_socket_t gate_fd = CURL_SOCKET_BAD;
        CURL* opener = nullptr;
        bool chose = false;
        bool gate_settled = false;
        bool unusable = false;
        bool live = false;
        bool allows_none = false;
        // The requests curl put on it before its server's SETTINGS were read
        // (its first flight; see Shard::holds_cold).
        std::uint32_t first_flight = 0;
        // Opened while its origin was gated (the rules' check: the gate
        // counts it while it is open).
        bool opened_gated = false;
        // What the kernel counted written to it as curl last put a request
        // there, until that request is seen to have left (Shard::note_unsent).
        std::optional<std::uint64_t> placed_sent;
        std::uint64_t placed_run = 0;  // the run that put it there
        // When the shard first refused a call a place on it while its
        // server's SETTINGS were still to come and its origin was not gated
        // yet (Shard::holds_cold).
        std::chrono::steady_clock::time_point refusing_since{};
        // When the shard opened its socket, and how long after that its
        // SETTINGS came (Shard::peer_spoke).
        std::chrono::steady_clock::time_point opened_at{};
        std::optional<std::chrono::steady_clock::duration> settings_took;
        // Its gate took it as over (a set-up that failed, which curl gave
        // up; StreamGate::Decision::over): no gate counts it again.
        bool gate_over = false;
        // A set-up's socket that curl raced another one beside, to the
        // host's next address (happy eyeballs: both stay open until one
        // connects): the gate counts that set-up once, by the newer socket
        // (Shard::open_socket_cb, StreamGate::opened).
        bool raced = false;
        // It answered calls while its origin had no gate: the longest one
        // took (Shard::note_answered), its pace for a gate made later.
        std::optional<std::chrono::steady_clock::duration> answered_in;
        // The gate knows it no more (gone, or the connection closed).
        void forget_gate();
    };
    std::unordered_map<std::uint32_t, ConnFacts> conn_facts;
    // By origin, the connections whose newest request may not have left
    // yet (`placed_sent` set when put there): what note_unsent reads.
    std::unordered_map<std::string, std::set<std::uint32_t>> unsent_watch;
    ConnFacts* facts_of(curl_socket_t fd);
    // The origins whose cold set-ups put_on_unfinished sent back to wait in
    // the run of curl just made (curl may end several transfers it put on
    // such a set-up in one run).
    std::vector<std::string> setups_dropped;
    // When the parked transfers are next due a look (a race or the end of
    // their wait), if a wait for it is pending (see arm_parking).
    std::optional<std::chrono::steady_clock::time_point> parking_at;

    // Easy handles between requests, already set up for this shard: one
    // list for plain http and one for https (their proxy and connection
    // sharing differ). A request sets only what is its own on them.
    std::mutex free_mu;
    std::vector<std::unique_ptr<Easy>> free_easies[2];
    // How many of them may hold a large receive buffer (see give_easy), under
    // `free_mu`.
    unsigned kept_buffers = 0;
    // A handle for a request (nullptr when curl could not make one).
    std::unique_ptr<Easy> take_easy(const Pool& pool, bool https);
    void give_easy(std::unique_ptr<Easy> e);
    // Marks the handle of a transfer just taken off the multi handle when
    // curl may have kept its receive buffer.
    void note_kept_buffer(Transfer& t);

    bool init();

    // Everything below runs with `mu` held.
    // Whether the holder may call curl: not once OpenSSL's exit clean-up has
    // begun (`mu.usable()`, see ForkGate), but on the exiting thread, and
    // never again once the shard's transfers were ended for the exit.
    bool usable() const;
    // Where the holder may not (`!usable()`): ends every transfer of the
    // shard with the exit's refusal and wakes its caller (no curl call will
    // ever end it), each site that finds the shard unusable calling it: the
    // worker's next look (the backstop's, at the latest) or the caller's own.
    void end_all_for_exit();
    void add(const std::shared_ptr<Transfer>& t);
    void on_socket(const std::shared_ptr<Sock>& s, int flags);
    // curl run for readiness of the socket.
    void run_socket(curl_socket_t fd, int flags);
    void on_timeout();
    // Starts the worker's waits for what curl wants of the socket (those its
    // blocking callers do not do themselves); false when it cannot watch it.
    bool arm(const std::shared_ptr<Sock>& s);
    // The socket's registration with the worker's reactor.
    bool register_sock(const std::shared_ptr<Sock>& s);
    void drop_registration(const std::shared_ptr<Sock>& s);
    // Hands ended transfers their result, then runs again the connections
    // with news (see rerun_news).
    void check_done();
    // Takes curl's ended transfers off the multi handle and wakes their
    // callers; true if any ended.
    bool drain_ended();
    void rerun_news();
    // curl sends the transfer's request again: news for the connection its
    // latest request went on (see prereq_cb).
    void note_request_left(Transfer& t);
    // The connections of `open_heads` whose transfer's head has still not
    // ended, each run once more (a header block libcurl 8 could not decode
    // fails the connection in the run that read it, and ends its transfers
    // only in the next); the heads that ended are dropped.
    void run_open_heads();
    // The HTTP/2 connections the client read from since the last look while
    // no body was handed over, each run once more; true when it ran any (a
    // run that read a header block libcurl 8 could not decode ends its
    // transfers only in the next run of them, whatever ran curl).
    bool follow_reads();
    // A connection on which a transfer failed, remembered while it is open;
    // `take_failed` answers (once) whether curl's socket is one.
    void note_failed(std::uint64_t tag);
    bool take_failed(curl_socket_t fd);
    // An attempt that failed before any answer on the connection `tag` (see
    // used_connection): a connection that fails an attempt added after such
    // a failure with no byte moved since is ended, so it carries no further
    // attempt (see news.cpp).
    void note_unanswered_failure(const Transfer& t, std::uint64_t tag);
    // A peer's close_notify read on one of this shard's sessions (OpenSSL's
    // SSL object), whose connection is known by its tag (0: not known), from
    // the TLS info callback, inside a curl call under `mu`.
    void peer_ended_tls(std::uint64_t tag, const void* session);
    // The peer's first application data read on one of this shard's TLS
    // sessions (its connection known by its tag), from the TLS message
    // callback, inside a curl call under `mu`: the connection is settled.
    void peer_spoke(std::uint64_t tag);
    // Whether a request about to go on the connection curl names by its
    // ends (addresses and ports) would share one whose SETTINGS have not
    // been read, its origin's calls passing the stream gate: refused, the
    // call sent back to the gate (stream_gate.cpp).
    bool refuses_unsettled(Transfer& t, int local_port, int remote_port, const char* local_ip,
                           const char* remote_ip);
    // The cold hold: whether such a request, of an origin not gated yet,
    // waits for that connection's SETTINGS (parking.cpp): refused, the
    // transfer held until they are read, the connection closes or the wait
    // ends (settle_parked).
    bool holds_cold(Transfer& t, int local_port, int remote_port, const char* local_ip, const char* remote_ip);
    // The end of the wait above for an origin's calls, if a connection of
    // it still refuses them.
    std::optional<std::chrono::steady_clock::time_point> unsettled_refusing(std::string_view origin,
                                                                            std::chrono::steady_clock::time_point now);
    // The stream gate's side of the shard (stream_gate.cpp): whether an
    // origin's calls pass its gate; the gate, made with what the shard knows
    // of the origin's connections and calls; a call into its gate; a request
    // gone out (prereq_cb: the connection found by its ends); a transfer
    // ended or cancelled; a connection closed; and the decisions, after
    // each run of curl and when one's wait ends.
    bool gated(const std::string& origin) const;
    static StreamGate::CallId call_id(const Transfer& t) {
        return StreamGate::CallId(reinterpret_cast<std::uintptr_t>(t.easy));
    }
    StreamGate& gate_for(const std::string& origin);
    void gate_in(const std::shared_ptr<Transfer>& t);
    void note_placed(Transfer& t, int local_port, int remote_port, const char* local_ip, const char* remote_ip);
    void gate_gone(const Transfer& t);
    // A head came for the transfer's latest request (see ConnFacts::answered_in).
    void note_answered(const Transfer& t);
    void conn_closed(curl_socket_t fd);
    void conn_closing(curl_socket_t fd);
    void run_gates();
    void sync_gate_conns(std::chrono::steady_clock::time_point now);
    void admit(const std::shared_ptr<Transfer>& t, bool setup);
    bool never_left(const Transfer& t, std::chrono::steady_clock::time_point now);
    void note_unsent(const std::string& origin, StreamGate& g);
    void charge(const std::shared_ptr<Transfer>& t);
    // The TLS connections curl keeps idle in its pool (it wants nothing of
    // them), each with whether its last transfer spoke HTTP/1.x. Nobody
    // reads them, so a peer that ends one (its close_notify, TCP kept open)
    // goes unseen by curl's own check of a pooled connection: as a transfer
    // is added, `end_idle_ended` ends those whose peer ended them,
    // so that curl finds them dead (tls_news.cpp).
    struct IdleTls {
        curl_socket_t fd;
        bool serial;
    };
    std::vector<IdleTls> idle_tls;
    void note_idle_tls(const Transfer& t, curl_socket_t fd);
    void forget_idle_tls(curl_socket_t fd);
    void end_idle_ended();
    // The HTTP/1.x ones it ended, by tag, with the ends (addresses and
    // ports) curl names a request's connection by (prereq_cb), until curl
    // closes them: a request curl puts on one anyway is refused, once, and
    // its transfer added again (`refuses_ended_idle`,
    // `Transfer::Hold::retake`, put_on_unfinished).
    struct EndedIdle {
        std::uint64_t tag;
        sockaddr_storage local;
        sockaddr_storage remote;
    };
    std::vector<EndedIdle> ended_idle;
    bool refuses_ended_idle(const char* local_ip, int local_port, const char* remote_ip, int remote_port);
    // A connection's tag: its socket and the serial the shard gave the socket
    // when curl opened it (0 for a socket the shard did not open); and the
    // socket of a tagged connection, CURL_SOCKET_BAD once it is closed.
    std::uint64_t connection_tag(curl_socket_t fd) const;
    curl_socket_t tagged_connection(std::uint64_t tag) const;
    // The tag of the connection the transfer used, while it is open: the
    // socket curl last named for it (Transfer::sockfd), when the socket open
    // on that descriptor is still the one it named (Transfer::sock_serial);
    // 0 otherwise (a closed connection's descriptor may be another's now).
    std::uint64_t used_connection(const Transfer& t) const;
    // The backstop: transfers that waited without news are run again (their
    // own connection, as if ready, the transfer itself and curl's timer),
    // first 1.0-2.0 s after their last progress, then at growing intervals.
    // `arm_backstop` starts its wait when none is pending.
    void arm_backstop();
    void backstop();
    // Whether an https transfer about to be added waits for a connection of
    // its origin being set up (CURLOPT_PIPEWAIT): only while the origin may
    // speak HTTP/2. `settle_parked`, after each run of curl, learns what the
    // waiting transfers' connections speak and adds again, without the wait,
    // those curl parked once their origin is known to answer HTTP/1.1, or
    // once curl has left them parked kParkedMost with no connection of
    // their origin being set up; while one is but has not chosen its
    // protocol for a while, one of them is added again without the wait to
    // set up one more connection for them all (the race, see settle_parked);
    // `stop_pipewait` does that to one, and `arm_parking` has the shard look
    // again when the next is due. All in parking.cpp.
    bool choose_pipewait(Transfer& t);
    void adopt_limit(const std::string& origin);
    void settle_parked();
    bool learn_wire(Transfer& t);
    void stop_pipewait(const std::shared_ptr<Transfer>& t, bool wait = false);
    void arm_parking(std::chrono::steady_clock::time_point at);
    // A transfer curl ended before its request went out, on a connection
    // of its origin that another transfer is still setting up, while one of
    // its origin has chosen HTTP/2 (libcurl 7.88 through a proxy tunnel):
    // held to wait for its origin's next connection (or sent back to its
    // origin's stream gate) instead of ending, as is one refused a socket by
    // hold_back or a place by refuses_unsettled; false when that is not its
    // case. With hold_off and hold_back, in stream_gate.cpp.
    bool put_on_unfinished(const std::shared_ptr<Transfer>& t, CURLcode result, curl_socket_t held_on);
    void hold_off(Transfer& t, std::uint32_t from, bool no_room);
    // Whether curl, about to open a socket for the transfer, is refused it
    // (curl then ends the transfer, which put_on_unfinished holds instead):
    // its origin's calls pass the stream gate and the gate did not give it
    // out to set up a connection; or its origin multiplexes, and another
    // transfer is setting up a connection of it, which the transfer waits
    // for rather than set up one of its own.
    bool hold_back(Transfer& t);
    // Takes a transfer curl parked (no connection, nothing sent) off the
    // multi handle, held as one refused a socket is.
    void hold(const std::shared_ptr<Transfer>& t);
    // Whether the transfer is setting up a connection: a socket opened or
    // named for it, its session not chosen, nothing of its request sent on
    // it (curl's own resend of a request that went out on a connection
    // since ended counts from the socket curl opened for the resend).
    bool sets_up(Transfer& t);
    bool multiplexes(const std::string& origin);
    // A socket whose writability moved nothing (see Sock::write_stalled):
    // its writes are no longer watched, and a transfer on it whose HTTP/2
    // reply has ended is ended with that reply once the stall has lasted
    // `kStallEnd` (end_stalled). `resume_writes` watches them again.
    void stall_writes(const std::shared_ptr<Sock>& s);
    void resume_writes(const std::shared_ptr<Sock>& s);
    void end_stalled(const std::shared_ptr<Sock>& s, unsigned epoch);
    // Tags the TLS session of the transfer's connection with its socket.
    void tag_tls(Transfer& t, Sock& s);
    void unpause(Transfer& t);
    void cancel(const std::shared_ptr<Transfer>& t);
    // Ends the transfer of `easy` soon with the resource it was refused
    // (curl's callbacks may not remove a transfer themselves).
    void fail_later(CURL* easy);
    // The blocking caller's claim on a transfer's socket (see ReplyPoll).
    void claim(Transfer& t, const std::shared_ptr<Sock>& s);
    void unclaim(Transfer& t);
    void set_watch(Transfer& t, int fd, short events = 0);

    static int socket_cb(CURL* easy, curl_socket_t fd, int what, void* userp, void* sockp);
    static curl_socket_t open_socket_cb(void* userp, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket_cb(void* userp, curl_socket_t fd);
    static int timer_cb(CURLM* multi, long ms, void* userp);
    void forget(const std::shared_ptr<Sock>& s);
};

struct Pool {
    explicit Pool(ClientSettings s) : settings(std::move(s)) {}
    ~Pool();

    ClientSettings settings;

    // The shards: one slot per worker of the runtime the caller works for
    // (one on the caller's own executor outside a runtime), fixed by the
    // first request; each shard made when a thread of its slot first needs it.
    std::mutex bind_mu;
    std::atomic<bool> bound{false};
    common::runtime::Runtime* runtime = nullptr;
    Executor fallback;
    unsigned slots = 0;
    std::unique_ptr<std::atomic<Shard*>[]> shard_at;
    std::vector<std::shared_ptr<Shard>> shards;  // owns what shard_at points to
    std::shared_ptr<StreamLimits> stream_limits = std::make_shared<StreamLimits>();

    bool init();
    // Fixes the runtime the shards belong to, on the first request.
    bool bind(const asio::any_io_executor& ex);
    // The calling thread's shard, made if needed; nullptr when curl could
    // not make it.
    Shard* shard();
};

// What a blocking caller does while it waits for a reply: it reads the
// transfer's socket itself, on its own thread, once it is readable (polling
// it while it waits awake, then sleeping on it), so a reply costs no
// hand-off between threads. The socket is claimed meanwhile (from the moment
// curl first asks to read it, see socket_cb): the worker neither watches it
// nor competes for the shard's lock over it. Giving the claim up hands the
// watch back to the worker.
struct ReplyPoll final : common::runtime::WaitHook {
    Shard* shard = nullptr;
    Transfer* t = nullptr;

    ReplyPoll() = default;
    ReplyPoll(const ReplyPoll&) = delete;
    ReplyPoll& operator=(const ReplyPoll&) = delete;
    ~ReplyPoll();

    // Starts watching the transfer's socket, with the shard's lock held:
    // only a blocking caller. Claims the socket unless curl's first request
    // to read it already did. Then, with the lock released, `install`.
    void aim(Shard* sh, Transfer& tr);
    // Becomes the caller's hook (without a shard's lock held: a hook it
    // replaces gives its own claim up).
    void install();
    // Stops watching, with the shard's lock held.
    void release_locked();
    void release();

    bool poll() override;
    int descriptor() override;
    short events() override;
    bool sleeps() override { return t != nullptr; }
    void detach() override { release(); }
};

// transfer.cpp: curl's callbacks of one exchange, its per-request options
// (false when curl refused one) and its errors.
size_t header_cb(char* data, size_t size, size_t n, void* userp);
size_t write_cb(char* data, size_t size, size_t n, void* userp);
size_t read_cb(char* out, size_t size, size_t n, void* userp);
int seek_cb(void* userp, curl_off_t offset, int origin);
bool prepare(Transfer& t, const Request& r);
// The status code at the front of `s` (its leading digits, three at most; 0
// when none), `digits` set to how many were read.
uint16_t status_code(std::string_view s, size_t& digits);
// curl's own text for the transfer's failure, its line end dropped.
std::string curl_text(const Transfer& t);
bool session_failed(const Transfer& t);
// Whether the body the transfer's head announced came whole; `unannounced`
// when the head announced no length.
bool announced_came_whole(CURL* easy, bool unannounced);
bool framed_by_close(const Transfer& t);
HttpError transfer_error(const Transfer& t);
HttpError body_error(const Transfer& t);
// answer.cpp: the answered rule. curl's own resends checked against what
// came and what the retry loop allows (CURLOPT_PREREQFUNCTION), and the head
// of an ended exchange settled once.
int prereq_cb(void* userp, char* remote_ip, char* local_ip, int remote_port, int local_port);
// As curl closes one of the shard's sockets: whether anything came on it
// after the request of a transfer whose kept connection it is went out.
void note_closing(Shard& shard, curl_socket_t fd);
void end_head(Transfer& t);

// pool.cpp: sets up a new easy handle with what every request of its kind
// shares (its shard, plain http or https); false when curl refused an option.
bool configure_easy(const Pool& pool, Shard& shard, CURL* e, bool https);
// settings.cpp: installs the client's certificate store on a TLS context,
// and tags it (tag_tls_context).
CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userp);
// tls_news.cpp: what the TLS session of a transfer's connection chose by
// ALPN (see TlsChoice).
TlsChoice tls_choice(CURL* easy);
// tls_news.cpp: tags a TLS context curl makes for a transfer's connection
// with its shard and connection, and watches it for the peer's close_notify,
// which tells the shard (Shard::peer_ended_tls).
void tag_tls_context(CURL* easy, void* ssl_ctx);
// Whether sockets are watched (a test seam, see http/testing.hpp).
extern std::atomic<bool> readiness_watched;

}  // namespace detail

}  // namespace dezudad_http
