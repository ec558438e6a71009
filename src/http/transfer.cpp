// One exchange on curl: the options that are the request's own, the
// callbacks that collect its head and body, and its errors.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace dezudad_http {
namespace detail {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A blank around a header line's parts: a space or a tab, and CR, LF and NUL,
// which a value never keeps (see append_value).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Appends a header's value with each CR, LF or NUL in it replaced by a space:
// no value a caller sees holds them (a recipient may replace them so).
void append_value(std::string& out, std::string_view v) {
    size_t from = out.size();
    out.append(v);
    for (size_t i = from; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    }
}

// The most trailer lines a reply may send, in bytes: what libcurl allows a
// reply's head (300 KiB, its "Too large response headers"). curl caps heads
// but takes trailers without end, each line handed over as it comes.
constexpr std::size_t kTrailerLimit = 300 << 10;

// The receive buffer of a request that may go over HTTP/2: room for the
// largest head curl takes there (libcurl 7.88 holds an HTTP/2 head in a
// buffer of 128 KiB; a larger one fails the connection). curl hands a head
// over through the transfer's receive buffer, and one larger than it in
// pieces, which libcurl 7.88 gets wrong when the connection is shared: a
// head whose end another transfer reads is put in the buffer up to its size,
// but the rest is then handed over first, over the start (curl reports
// "Received HTTP/0.9"), and the rest of one the transfer read itself is
// handed over only when curl runs the transfer again, with nothing set to
// run it (the call waits for good). Neither happens with the whole head in
// one piece. curl writes into the buffer no more than it has to hand over,
// but takes it whole while the transfer runs, over HTTP/1.1 too, and keeps
// it with the handle when the transfer ended beside others on an HTTP/2
// connection (see Shard::note_kept_buffer). Given only where the linked libcurl
// needs it (Quirk::h2_head_in_pieces: 7.88 does, 8.14 hands a head over whole
// whatever the buffer).
constexpr std::size_t kHeadRoom = 128 << 10;

// The status code at the front of `s`: its leading digits, three at most
// (0 when there are none); `digits` is set to how many were read.
uint16_t status_code(std::string_view s, size_t& digits) {
    uint16_t status = 0;
    for (digits = 0; digits < s.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(s[digits])); ++digits) {
        status = static_cast<uint16_t>(status * 10 + (s[digits] - '0'));
    }
    return status;
}

// An HTTP/1.1 continuation line (an obsolete line folding: a line that
// starts with a space or a tab) goes on with the value of the header line
// before it, joined with one space as a recipient must unfold it; the value
// grows in place, so a long run of them costs what its bytes do. One with no
// header before it has nothing to go on with and is dropped.
void unfold(Headers& headers, std::string_view line) {
    std::string_view more = trim(line);
    if (headers.empty() || more.empty()) return;
    std::string& value = headers.back().value;
    if (!value.empty()) value += ' ';
    append_value(value, more);
}

bool continues(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// Ends the transfer with the reply refused for `why`: curl fails a transfer
// whose header callback takes less than the line it was given, at once, with
// CURLE_WRITE_ERROR; a head refused so is answered (see end_head,
// transfer_error, body_error).
size_t refuse_reply(Transfer* t, const char* why) {
    t->bad_reply = why;
    return 0;
}

}  // namespace

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    ++t->progress;
    size_t len = size * n;
    std::string_view line(data, len);
    if (t->head_done) {
        // Header lines after the body are trailers, capped as curl caps a
        // head: a server that keeps sending them fails the body.
        static_assert(kTrailerLimit == 307200, "the text below names the cap");
        t->trailer_bytes += len;
        if (t->trailer_bytes > kTrailerLimit) {
            return refuse_reply(t, "The reply's trailers are larger than 307200 bytes");
        }
        if (continues(line)) {
            unfold(t->trailers, line);
            return len;
        }
        std::string_view l = trim(line);
        size_t colon = l.find(':');
        if (!l.empty() && colon != std::string_view::npos) {
            Header& h = t->trailers.emplace_back();
            h.name = lower(trim(l.substr(0, colon)));
            append_value(h.value, trim(l.substr(colon + 1)));
        }
        return len;
    }
    if (line.substr(0, 5) == "HTTP/") {
        t->in_block = true;
        t->headers.clear();
        t->headers.reserve(4);
        std::string_view rest = trim(line);
        size_t sp = rest.find(' ');
        t->version = std::string(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        size_t i = 0;
        t->status = status_code(rest, i);
        t->reason = std::string(trim(rest.substr(i)));
        return len;
    }
    if (continues(line)) {
        // Never the blank line that ends the head, even when only blanks
        // follow. curl frames the body by the Transfer-Encoding or
        // Content-Length line alone, not what is folded under it, so such a
        // fold would frame the body one way and show the caller another
        // (chunked to the caller, read to the close by curl): the reply is
        // refused at once, as one the server would send the same again.
        if (!t->headers.empty()) {
            const std::string& name = t->headers.back().name;
            if (name == "transfer-encoding") {
                return refuse_reply(t, "Malformed reply: its transfer-encoding is folded over several lines");
            }
            if (name == "content-length") {
                return refuse_reply(t, "Malformed reply: its content-length is folded over several lines");
            }
        }
        unfold(t->headers, line);
        return len;
    }
    std::string_view l = trim(line);
    if (l.empty()) {
        if (t->in_block && t->status >= 200) {
            t->head_done = true;
            fire(t->head_waiter);
        }
        t->in_block = false;
        return len;
    }
    size_t colon = l.find(':');
    if (colon != std::string_view::npos) {
        // Built in place: the name lower-cased where it lies.
        Header& h = t->headers.emplace_back();
        h.name.assign(trim(l.substr(0, colon)));
        for (char& c : h.name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        append_value(h.value, trim(l.substr(colon + 1)));
    }
    return len;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    ++t->progress;
    ++t->shard->data_handed;
    size_t len = size * n;
    if (!t->head_done) {
        t->head_done = true;
        fire(t->head_waiter);
    }
    if (t->abandoned) {
        t->discarded += len;
        return t->discarded > kDrainLimit ? 0 : len;
    }
    if (t->sink) {
        // Straight to the reader; what it does not take waits for its next read.
        size_t taken = len;
        if (t->sink->take(std::string_view(data, len), taken)) return len;
        t->sink = nullptr;
        if (taken < len) {
            t->chunks.emplace_back(data + taken, len - taken);
            t->buffered += len - taken;
        }
        fire(t->body_waiter);
        return len;
    }
    if (t->collect_all) {
        std::string& w = t->whole;
        if (w.size() + len > w.capacity() && t->announced > w.size()) {
            // Past the room set aside: the bytes that came bear the announced
            // length out this far, so grow straight to it (at most four times
            // what came) rather than by doubling, whose copies would hold the
            // body about three times over for a moment.
            size_t came = w.size() + len;
            w.reserve(std::max(came, std::min(t->announced, 4 * came)));
        }
        w.append(data, len);
        return len;
    }
    if (t->buffered >= kHighWater) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, len);
    t->buffered += len;
    fire(t->body_waiter);
    return len;
}

size_t read_cb(char* out, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    if (!t || !t->body) return 0;
    ++t->progress;
    ++t->shard->data_handed;
    auto got = t->body->read(t->body_at, out, size * n);
    if (!got) return CURL_READFUNC_ABORT;  // the bytes are no longer lent
    t->body_at += *got;
    return *got;
}

int seek_cb(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    if (!t || !t->body || origin != SEEK_SET || offset < 0 || std::uint64_t(offset) > t->body->size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_at = std::uint64_t(offset);
    return CURL_SEEKFUNC_OK;
}

// Sets what is the request's own on the transfer's handle (set up by
// `configure_easy` for the request's kind); false when curl refused it.
bool prepare(Transfer& t, const Request& r) {
    Easy& slot = *t.slot;
    CURL* e = slot.handle;
    bool ok = true;
    auto set = [&](CURLoption o, auto v) {
        if (curl_easy_setopt(e, o, v) != CURLE_OK) ok = false;
    };
    // The URL, parsed here as curl would parse it (the same flags), unless
    // the handle's last URL was the same. A URL this parse refuses is left to
    // curl, which reports it.
    if (slot.url_text != r.url) {
        CURLUcode uc = curl_url_set(slot.url, CURLUPART_URL, r.url.c_str(),
                                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        if (uc == CURLUE_OK) slot.url_text = r.url;
        else slot.url_text.clear();
    }
    set(CURLOPT_CURLU, slot.url_text.empty() ? static_cast<CURLU*>(nullptr) : slot.url);
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // Method and body. A plain GET first: a handle keeps the method of its
    // last request.
    const std::string& m = r.method;
    set(CURLOPT_HTTPGET, 1L);
    if (m == "GET" && !r.body) {
    } else if (m == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        if (m != "POST") {
            set(CURLOPT_CUSTOMREQUEST, m.c_str());
            slot.custom_method = true;
        }
        if (r.body || m == "POST") {
            static const char empty[] = "";
            std::optional<std::string_view> flat = r.body ? r.body->flat() : std::string_view();
            if (flat) {
                set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(flat->size()));
                set(CURLOPT_POSTFIELDS, flat->empty() ? empty : flat->data());
            } else {
                // In pieces: curl reads them as it sends (and rewinds to send
                // them again), nothing is joined.
                set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
                set(CURLOPT_POST, 1L);
                set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body->size()));
                set(CURLOPT_READFUNCTION, &read_cb);
                set(CURLOPT_READDATA, static_cast<void*>(&t));
                set(CURLOPT_SEEKFUNCTION, &seek_cb);
                set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
                slot.reads_body = true;
            }
        }
    }
    // Buffer sizes: a larger receive buffer when the request asks for one, a
    // larger upload buffer for a large body in pieces, else curl's defaults.
    // Only advice: a size curl refuses leaves the one it has.
    std::size_t upload = r.body && !r.body->flat() && r.body->size() >= kLargeBody ? kLargeUploadBuffer : 0;
    if (slot.upload_buffer != upload &&
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, long(upload ? upload : 65536)) == CURLE_OK) {
        slot.upload_buffer = upload;
    }
    // A request that may go over HTTP/2 (https) has room for the largest head
    // curl takes, where curl needs it (see kHeadRoom).
    std::size_t reply = slot.https && quirk_on(Quirk::h2_head_in_pieces) ? std::max(r.reply_buffer, kHeadRoom) : r.reply_buffer;
    if (slot.reply_buffer != reply &&
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                         long(reply ? std::min<std::size_t>(reply, CURL_MAX_READ_SIZE) : CURL_MAX_WRITE_SIZE)) ==
            CURLE_OK) {
        slot.reply_buffer = reply;
    }
    // Headers: ours in order, "accept: */*" unless given, and none of curl's
    // own Expect or Content-Type (which it adds only to a request with a body).
    // The handle's list serves again for the same headers.
    bool sends_body = r.body || m == "POST";
    bool same = slot.header_list && slot.listed_body == sends_body && slot.listed.size() == r.headers.size() &&
                std::equal(r.headers.begin(), r.headers.end(), slot.listed.begin(), [](const Header& a, const Header& b) {
                    return a.name == b.name && a.value == b.value;
                });
    if (!same) {
        if (slot.header_list) curl_slist_free_all(slot.header_list);
        slot.header_list = nullptr;
        slot.listed.clear();
        curl_slist* list = nullptr;
        bool listed = true;
        auto append = [&](const char* line) {
            curl_slist* n = curl_slist_append(list, line);
            if (!n) listed = false; else list = n;
        };
        if (!find_header(r.headers, "accept")) append("accept: */*");
        if (sends_body && !find_header(r.headers, "expect")) append("Expect:");
        if (sends_body && !find_header(r.headers, "content-type")) append("Content-Type:");
        std::string line;
        for (const Header& h : r.headers) {
            // curl sends "name;" as a header with an empty value.
            line.assign(h.name);
            if (h.value.empty()) {
                line += ';';
            } else {
                line += ": ";
                line += h.value;
            }
            append(line.c_str());
        }
        if (!listed) {
            curl_slist_free_all(list);
            return false;
        }
        slot.header_list = list;
        slot.listed = r.headers;
        slot.listed_body = sends_body;
    }
    set(CURLOPT_HTTPHEADER, slot.header_list);
    return ok;
}

namespace {

// A socket's port, from its address (0 when it has none).
long port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

// Whether the connection the transfer last used is still open (curl closes a
// connection that failed as a whole before it reports the transfers that were
// on it): the shard still holds the socket curl named for the transfer, under
// the serial it had then. A transfer that joined a connection curl already
// watched for another was never named one: its connection is found by its
// two ports among the shard's sockets.
bool connection_open(const Transfer& t) {
    if (!t.shard) return false;
    if (t.sockfd != CURL_SOCKET_BAD && t.sock_serial) {
        auto it = t.shard->owned.find(t.sockfd);
        return it != t.shard->owned.end() && it->second == t.sock_serial;
    }
    long local_port = 0;
    long peer_port = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK || local_port <= 0 ||
        curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK || peer_port <= 0) {
        return false;
    }
    for (const auto& [fd, serial] : t.shard->owned) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || port_of(a) != local_port) continue;
        len = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && port_of(a) == peer_port) return true;
    }
    return false;
}

// The last final ":status" curl stored for the request, 0 when none (curl
// stores the status of each HTTP/2 head as nghttp2 decodes it; an
// informational head may come first; HTTP/1.1 heads put none there).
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

// Whether a transfer that ended with a status stored, before curl handed the
// head over, ended inside the header block rather than after it: nghttp2
// stores ":status" as it decodes the block, so a block broken off leaves it
// there too. A header block is one run of frames, and anything that breaks
// into it ends the whole connection: its end inside a frame (curl: the
// stream "was not closed cleanly before end of the underlying stream"), a
// GOAWAY inside the block, or a block nghttp2 cannot decode (curl: an empty
// reply on a connection it has closed), or a head larger than curl takes
// (its HTTP/2 session failed: see session_failed). A stream reset or ended on
// its own, or a connection that failed later (a TCP reset), had its block
// whole.
bool ended_inside_head(const Transfer& t) {
    if (session_failed(t)) return true;
    switch (t.result) {
        case CURLE_PARTIAL_FILE: return true;
        case CURLE_GOT_NOTHING: return !connection_open(t);
        default: return false;
    }
}

// Whether nghttp2 reset the stream over a field of the head it refuses (a
// connection-specific field such as connection, keep-alive or
// transfer-encoding, an upper-case name): PROTOCOL_ERROR after the status
// was stored (libcurl 7.88 names the code; libcurl 8 the field).
bool refused_head(const Transfer& t) {
    if (t.result != CURLE_HTTP2_STREAM) return false;
    std::string_view m(t.errbuf);
    return m.find("PROTOCOL_ERROR") != std::string_view::npos || m.find("(err 1)") != std::string_view::npos ||
           m.find("Invalid HTTP header field was received") != std::string_view::npos;
}

// Whether curl refused an HTTP/1.1 head after its status line (an empty or
// malformed Content-Length, a NUL in a line): the server answered, with a
// head curl will not read.
bool refused_h1_head(const Transfer& t) {
    return t.result == CURLE_WEIRD_SERVER_REPLY && t.in_block && t.status >= 200 && t.version.rfind("HTTP/1", 0) == 0;
}

}  // namespace

// Whether the transfer failed with its HTTP/2 session: nghttp2 refused the
// connection's input (a head larger than curl takes, a header block it cannot
// decode), which ends every stream on the connection.
bool announced_came_whole(CURL* easy, bool unannounced) {
    curl_off_t announced = -1;
    curl_off_t got = 0;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0) {
        return unannounced;
    }
    return curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got) == CURLE_OK && got >= announced;
}

bool session_failed(const Transfer& t) {
    return std::string_view(t.errbuf).find("nghttp2_session_mem_recv") != std::string_view::npos;
}

// With the shard's lock held, when curl wants to open a connection for the
// transfer: false, unless the request was already answered on another one.
// libcurl 7.88 sends a request again by itself, on a new connection, when a
// reused connection ended its exchange before handing anything over, even
// when the server's head had come (a head and a reset read together, the head
// held back until the stream is read; curl stored its status): the caller
// then got the second attempt's answer. Such a resend is refused here (the
// transfer then fails to connect) and the transfer ends with the first
// answer (see end_head). It does so only when the exchange ended as if
// whole (a stream that ended cleanly); a resend after a failure it reported
// is left to it.
bool refuse_resend(Transfer& t) {
    if (t.answered_status) return true;
    // A resend after curl reported a failure (the connection's error: a head
    // larger than curl takes, a header block broken off) is no answer's: the
    // first failure curl reports stays in the error buffer.
    if (!t.easy || t.head_done || t.errbuf[0]) return false;
    // Nor after a session failed on the shard since the transfer began, or
    // now, under another transfer: the stored status may be of a head curl
    // could not take, which the session's failure ended, and the transfers
    // on that connection are sent again as ones that failed before any head.
    if (t.shard && t.shard->session_failures != t.session_failures_at) return false;
    if (t.shard) {
        for (const auto& [easy, other] : t.shard->active) {
            if (session_failed(*other)) return false;
        }
    }
    // curl counts the resend as a new request of the transfer: the answer is
    // stored with an earlier one.
    for (int request = 0; request < 16; ++request) {
        curl_header* h = nullptr;
        CURLHcode found = curl_easy_header(t.easy, ":status", 0, CURLH_PSEUDO, request, &h);
        if (found == CURLHE_NOREQUEST || found == CURLHE_NOHEADERS) break;
        if (uint16_t status = stored_status(t.easy, request)) t.answered_status = status;
    }
    return t.answered_status != 0;
}

// With the shard's lock held, for a transfer that has just ended: settles
// whether the server answered it. A request whose answer (a final status)
// reached the client is answered, however its stream or connection then
// ended: never sent again. Decided here, once, for the retry loop
// (HttpError::answered).
// - A head handed over (HTTP/1.1: its blank line; HTTP/2: curl handed it
//   over): the call has its reply. A stream that ended cleanly while curl
//   still sent the request's body (libcurl 7.88 reports it as a stream error
//   with no message: the server answered before it read the whole request
//   and reset the stream with NO_ERROR, which HTTP/2 lets it do) ended the
//   reply whole, unless its announced length did not come.
// - Over HTTP/2, libcurl 7.88 holds a stream's head back until it reads the
//   stream, so a stream that ends in the same read ends the transfer with the
//   head never handed to header_cb (libcurl 8 hands it over when its block
//   ends); curl's header store keeps its status. Unless the transfer ended
//   inside the header block (ended_inside_head), that status is the reply,
//   with no headers: a reply of another status than 2xx has no body (what
//   came of it is lost) and ends in its status's error; a 2xx's body fails to
//   read. nghttp2's reset over a field it refuses is a malformed reply:
//   answered, and the exchange fails at once.
// - A head that curl refused after its status line (HTTP/1.1) is a malformed
//   reply too, as is one header_cb refused (see refuse_reply).
// - Anything less is a failure before any head, retried as one: a status
//   line and header lines without the blank line after them (libcurl 7.88
//   ends such a transfer with CURLE_OK; see transfer_error), a header block
//   broken off, a connection that ended before any status came.
void end_head(Transfer& t) {
    if (t.head_done) {
        if (t.result == CURLE_HTTP2_STREAM && !t.errbuf[0]) {
            if (announced_came_whole(t.easy, true)) t.result = CURLE_OK;
        }
        return;
    }
    if (t.bad_reply) {
        t.answered = true;
        return;
    }
    if (refused_h1_head(t)) {
        t.answered = true;
        return;
    }
    uint16_t status = t.answered_status ? t.answered_status : stored_status(t.easy);
    // A field refused after the status came (curl's header store has it, or
    // libcurl 8 handed its line over before the block's end).
    if (!t.answered_status && refused_head(t) && (status || t.status >= 200)) {
        t.bad_reply = "Malformed reply: its head carries a field HTTP/2 does not allow (the stream was reset "
                      "with PROTOCOL_ERROR)";
        t.answered = true;
        return;
    }
    if (!status) return;
    if (!t.answered_status && t.result != CURLE_OK && ended_inside_head(t)) return;
    // The stored status taken for the head: where the linked libcurl hands
    // every whole head over (as its block ends), a transfer that ended
    // without one had none whole.
    if (!t.answered_status && !quirk_on(Quirk::h2_head_held_back)) return;
    if (status < 200 || status > 299) {
        t.result = CURLE_OK;
    } else if (t.answered_status) {
        // The first answer's body never came through curl.
        t.result = CURLE_GOT_NOTHING;
        std::snprintf(t.errbuf, sizeof t.errbuf, "%s", "Empty reply from server");
    }
    t.status = status;
    t.reason.clear();
    t.version = "HTTP/2";
    t.headers.clear();
    t.head_done = true;
}

// Whether the transfer's reply had a body that only its connection's end
// frames: an HTTP/1 reply with a body (not to HEAD, not 1xx, 204 or 304)
// that announced no length and is not chunked (read until the close).
bool framed_by_close(const Transfer& t) {
    if (!t.head_done || t.version.compare(0, 6, "HTTP/1") != 0) return false;
    if (t.status < 200 || t.status == 204 || t.status == 304) return false;
    char* method = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method &&
        std::string_view(method) == "HEAD") {
        return false;
    }
    if (find_header(t.headers, "content-length")) return false;
    const std::string* te = find_header(t.headers, "transfer-encoding");
    return !te || lower(*te).find("chunked") == std::string::npos;
}

HttpError transfer_error(const Transfer& t) {
    if (t.refused != 0) {
        return HttpError(HttpErrorKind::Request, t.url, std::make_shared<SystemError>(t.refused_what, t.refused));
    }
    if (t.bad_reply) {
        // A malformed head (one header_cb refused, a field nghttp2 refused):
        // answered, and the server would send it the same again.
        return HttpError(HttpErrorKind::Request, t.url, std::make_shared<CurlError>(int(t.result), t.bad_reply))
            .mark_answered();
    }
    if (t.result == CURLE_OK) {
        // curl saw nothing wrong, but the connection ended before the reply's
        // head did (a status line, maybe headers, then the close): no reply,
        // as an empty one is, and reported with that code.
        return HttpError(HttpErrorKind::Request, t.url,
                         std::make_shared<CurlError>(int(CURLE_GOT_NOTHING),
                                                     "Connection ended before the reply's head was complete"));
    }
    std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    // A URL that curl cannot use is a request that cannot be built (never
    // retried). Not so CURLE_UNSUPPORTED_PROTOCOL: the request builder lets
    // only http and https through, so curl gives it for a reply that does not
    // start with a status line, which is a failed exchange like any other.
    bool unusable = t.result == CURLE_URL_MALFORMAT;
    if (t.answered) {
        // A head curl refused after its status line (see end_head).
        return HttpError(HttpErrorKind::Request, t.url, std::make_shared<CurlError>(int(t.result), "Malformed reply: " + msg))
            .mark_answered();
    }
    return HttpError(unusable ? HttpErrorKind::Builder : HttpErrorKind::Request, t.url,
                     std::make_shared<CurlError>(int(t.result), std::move(msg)));
}

HttpError body_error(const Transfer& t) {
    if (t.ended_for_exit) {
        return HttpError(HttpErrorKind::Body, std::nullopt, std::make_shared<SystemError>(t.refused_what, t.refused));
    }
    if (t.bad_reply) {
        return HttpError(HttpErrorKind::Body, std::nullopt, std::make_shared<CurlError>(int(CURLE_WRITE_ERROR), t.bad_reply));
    }
    if (t.tls_unclosed_end) {
        // What libcurl 8 reports itself (see Shard::drain_ended).
        return HttpError(HttpErrorKind::Body, std::nullopt,
                         std::make_shared<CurlError>(int(CURLE_RECV_ERROR),
                                                     "TLS connection ended without close_notify (unexpected eof while "
                                                     "reading): the body may be cut short"));
    }
    std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return HttpError(HttpErrorKind::Body, std::nullopt, std::make_shared<CurlError>(int(t.result), std::move(msg)));
}

bool Transfer::take_available() {
    if (!chunks.empty()) {
        r_pending = std::move(chunks);
        chunks.clear();
        buffered = 0;
        shard->unpause(*this);
        return true;
    }
    if (done) {
        r_body_done = true;
        if (result != CURLE_OK) r_body_error = detail::body_error(*this);
        r_trailers = std::move(trailers);
        return true;
    }
    return false;
}

}  // namespace detail

}  // namespace dezudad_http
