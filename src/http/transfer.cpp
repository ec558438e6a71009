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
size_t refuse_reply(Transfer* t, std::string_view why) {
    t->bad_reply = why;
    return 0;
}

}  // namespace

// The status code at the front of `s`: its leading digits, three at most
// (0 when there are none); `digits` is set to how many were read.
uint16_t status_code(std::string_view s, size_t& digits) {
    uint16_t status = 0;
    for (digits = 0; digits < s.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(s[digits])); ++digits) {
        status = static_cast<uint16_t>(status * 10 + (s[digits] - '0'));
    }
    return status;
}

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
        if (t->status != 0) t->shard->note_answered(*t);
        // (The origin works: see StreamGate::given_up. Kept only for the
        // origins that answer HTTP/2, the ones a gate may be made for, and
        // for no more than kAnsweredOriginsMost of them: past that they are
        // forgotten together, a gate then made waiting for an answer of its
        // own.)
        if (t->status != 0 && !t->origin.empty() && quirk_on(Quirk::failed_setup_kept) &&
            t->version.compare(0, 6, "HTTP/2") == 0) {
            auto& answered = t->shard->answered_origins;
            if (answered.size() >= Shard::kAnsweredOriginsMost && !answered.count(t->origin)) answered.clear();
            answered.insert(t->origin);
        }
        // An HTTP/2 head is handed over as its block is decoded: one that
        // stops here may have failed its connection (see Shard::run_open_heads).
        if (t->version.compare(0, 6, "HTTP/2") == 0) {
            // (Its connection read its server's SETTINGS before: the first
            // flight's bound holds no more, whatever its session told.)
            if (t->wire_serial != 0) {
                auto f = t->shard->conn_facts.find(t->wire_serial);
                if (f != t->shard->conn_facts.end()) f->second.settled = true;
            }
            curl_socket_t fd = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) fd = CURL_SOCKET_BAD;
            if (fd != CURL_SOCKET_BAD) t->shard->open_heads.emplace_back(t->easy, fd);
        }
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
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    t.wire_allowance = r.wire_allowance;
    t.free_resend = r.free_resend;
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

// curl's own text for the transfer's failure, its line end dropped (empty
// when it gave none).
std::string curl_text(const Transfer& t) {
    std::string msg(t.errbuf);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return msg;
}


bool announced_came_whole(CURL* easy, bool unannounced) {
    curl_off_t announced = -1;
    curl_off_t got = 0;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0) {
        return unannounced;
    }
    return curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got) == CURLE_OK && got >= announced;
}

// Whether the transfer failed with its HTTP/2 session: nghttp2 refused the
// connection's input (a head larger than curl takes, a header block it cannot
// decode), which ends every stream on the connection.
bool session_failed(const Transfer& t) {
    return std::string_view(t.errbuf).find("nghttp2_session_mem_recv") != std::string_view::npos;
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
    if (t.body_failed) return body_error(t).mark_answered().with_sends(t.wire_requests);
    if (!t.bad_reply.empty()) {
        // A malformed head (a status without the rest of its head, one
        // header_cb refused): answered, not sent again.
        // curl saw nothing wrong where the connection ended inside the head
        // (libcurl 7.88 over HTTP/1.1): reported with an empty reply's code.
        CURLcode code = t.result == CURLE_OK ? CURLE_GOT_NOTHING : t.result;
        return HttpError(HttpErrorKind::Request, t.url, std::make_shared<CurlError>(int(code), t.bad_reply))
            .mark_answered()
            .with_sends(t.wire_requests);
    }
    if (t.result == CURLE_OK) {
        // curl saw nothing wrong, but the connection ended before the reply's
        // head did (a status line, maybe headers, then the close): no reply,
        // as an empty one is, and reported with that code.
        return HttpError(HttpErrorKind::Request, t.url,
                         std::make_shared<CurlError>(int(CURLE_GOT_NOTHING),
                                                     "Connection ended before the reply's head was complete"))
            .with_sends(t.wire_requests);
    }
    std::string msg = t.errbuf[0] ? curl_text(t) : std::string(curl_easy_strerror(t.result));
    // A URL that curl cannot use is a request that cannot be built (never
    // retried). Not so CURLE_UNSUPPORTED_PROTOCOL: the request builder lets
    // only http and https through, so curl gives it for a reply that does not
    // start with a status line, which is a failed exchange like any other.
    bool unusable = t.result == CURLE_URL_MALFORMAT;
    return HttpError(unusable ? HttpErrorKind::Builder : HttpErrorKind::Request, t.url,
                     std::make_shared<CurlError>(int(t.result), std::move(msg)))
        .with_sends(t.wire_requests);
}

HttpError body_error(const Transfer& t) {
    if (t.ended_for_exit) {
        return HttpError(HttpErrorKind::Body, std::nullopt, std::make_shared<SystemError>(t.refused_what, t.refused));
    }
    if (!t.bad_reply.empty()) {
        return HttpError(HttpErrorKind::Body, std::nullopt, std::make_shared<CurlError>(int(CURLE_WRITE_ERROR), t.bad_reply));
    }
    if (t.tls_unclosed_end) {
        // What libcurl 8 reports itself (see Shard::drain_ended).
        return HttpError(HttpErrorKind::Body, std::nullopt,
                         std::make_shared<CurlError>(int(CURLE_RECV_ERROR),
                                                     "TLS connection ended without close_notify (unexpected eof while "
                                                     "reading): the body may be cut short"));
    }
    std::string msg = t.errbuf[0] ? curl_text(t) : std::string(curl_easy_strerror(t.result));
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
