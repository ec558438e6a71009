// The file service's Connect layer over crafted bytes: the stream's reader
// in every split, the stream, unary and upload reply readers with their
// texts and limits, the download collector, the upload body, and the error
// codes of refused exchanges.
#include "file-service-client/client.hpp"
#include "file-service-client/connect_call.hpp"
#include "file-service-client/download.hpp"
#include "http/retry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <variant>

namespace {

namespace rpc = dezudad_file_service_client::rpc;
using namespace std::string_literals;
using dezudad_http::Frame;
using dezudad_http::Headers;
using dezudad_http::HttpError;
using dezudad_http::HttpErrorKind;

constexpr std::size_t L = rpc::kMessageLimit;

// Runs one coroutine to its end on this thread and returns its result. `task` and `out` are
// captured by reference, which holds because `ctx.run()` returns only when no work is left. The
// result is read unconditionally, so the task must finish without throwing. The optional spares T
// a default constructor.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    ctx.run();
    return std::move(*out);
}

// An envelope is five bytes, a flag byte and a big-endian 32-bit length, and then the payload.
// `rpc::envelope` builds it and the flag byte is overwritten here: value 1 marks a compressed
// payload, value 2 the END_STREAM message, so 3 is a compressed end.
std::string env(std::uint8_t flags, std::string_view payload) {
    std::string out = rpc::envelope(payload);
    out[0] = static_cast<char>(flags);
    return out;
}
std::string msg(std::string_view payload) { return env(0, payload); }
// The default end is seven bytes long, five of prefix and two of JSON, a size the cap test of the
// upload reply counts on.
std::string end(std::string_view json = "{}") { return env(rpc::kFlagEndStream, json); }

// A prefix announcing `length` bytes, without them.
std::string head(std::uint8_t flags, std::uint32_t length) {
    // Starts from the envelope of an empty payload and writes the length over it, highest byte
    // first: L + 1 = 0x00400001 becomes the bytes 00 40 00 01. No payload follows, so a reader can
    // only judge the announcement.
    std::string h = rpc::envelope("");
    h[0] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(length >> (24 - 8 * i));
    return h;
}

std::string text(const rpc::RpcError& e) { return e.to_string(); }

// `want` ending in '*' is a prefix of the text.
bool like(std::string_view got, std::string_view want) {
    // A lone `*` accepts any text, since the prefix left is empty. An empty `want` matches only an
    // empty text; that check comes first because `back()` on an empty view is undefined.
    return !want.empty() && want.back() == '*' ? got.starts_with(want.substr(0, want.size() - 1)) : got == want;
}

// A reply whose body is given piece by piece: data, a trailers frame, or a
// read failure.
using Piece = std::variant<std::string, Headers, HttpError>;
// Hands out its pieces one per `frame()` call, so a test decides where the body is cut and where
// it fails.
struct FakeReply final : rpc::ReplyBody {
    Headers h;
    std::deque<Piece> pieces;
    // Shared, so that a test can keep a copy and still read the count after the reply has been
    // moved into a reader.
    std::shared_ptr<int> reads = std::make_shared<int>(0);
    const Headers& headers() const override { return h; }
    asio::awaitable<dezudad_http::Result<Frame, HttpError>> frame() override {
        ++*reads;
        Frame f;
        // Out of pieces: a default frame is the end of the body. The call has been counted
        // already, so a body of two pieces read to its end gives 3 reads.
        if (pieces.empty()) co_return f;
        Piece p = std::move(pieces.front());
        pieces.pop_front();
        if (auto* e = std::get_if<HttpError>(&p)) co_return dezudad_http::Err{std::move(*e)};
        if (auto* t = std::get_if<Headers>(&p)) {
            f.kind = Frame::Kind::Trailers;
            f.trailers = std::move(*t);
        } else {
            f.kind = Frame::Kind::Data;
            f.data = std::move(std::get<std::string>(p));
        }
        co_return f;
    }
};

std::unique_ptr<FakeReply> reply(Headers h, std::vector<Piece> pieces) {
    auto r = std::make_unique<FakeReply>();
    r->h = std::move(h);
    r->pieces.assign(pieces.begin(), pieces.end());
    return r;
}

// The same body cut into pieces of `n` bytes.
std::vector<Piece> cut(std::string_view body, std::size_t n) {
    // An empty body gives no pieces at all. `n` must not be 0, or the loop would never advance;
    // callers pass at least 1.
    std::vector<Piece> out;
    for (std::size_t i = 0; i < body.size(); i += n) out.emplace_back(std::string(body.substr(i, n)));
    return out;
}

HttpError read_failure() {
    // The source text "connection reset" does not show up in the errors wanted below; they end
    // with the general text of the Decode kind, "error decoding response body".
    return HttpError(HttpErrorKind::Decode, std::nullopt, std::make_shared<dezudad_http::MessageError>("connection reset"));
}

// ---------------------------------------------------------------------------
// The stream's reader

// What the stream's reader gives for `body` fed in the given piece sizes
// (cycled): "m:" and each data message, then "end" or the error's text.
std::vector<std::string> read_all(std::string_view body, const std::vector<std::size_t>& sizes) {
    // A message may come in several `piece` calls, so they are gathered between `open` and
    // `close`. `open` clears the buffer, and an empty message still goes through `close` and gives
    // "m:".
    struct Collect final : rpc::MessageSink {
        std::vector<std::string> out;
        std::string m;
        bool open(std::uint32_t) override {
            m.clear();
            return true;
        }
        void piece(std::string_view bytes) override { m += bytes; }
        rpc::Result<bool> close() override {
            out.push_back("m:" + m);
            return true;
        }
    } sink;
    rpc::StreamReader r(rpc::StreamKind::Server, {});
    std::size_t at = 0, k = 0;
    while (at < body.size()) {
        std::size_t n = std::min(sizes[k++ % sizes.size()], body.size() - at);
        std::string piece(body.substr(at, n));  // a fresh buffer: nothing may point into it later
        at += n;
        // `taken` goes in as the size offered. After a true result the whole piece must have been
        // used; a false one stops the feeding, and `end_of_body` below then gives the outcome.
        std::size_t taken = piece.size();
        if (!r.take(piece, taken, sink)) break;
        EXPECT_EQ(taken, piece.size());
    }
    auto e = r.end_of_body({});
    sink.out.push_back(e ? text(*e) : "end");
    return sink.out;
}

TEST(FileServiceStreamReader, ReadsTheSameMessagesWhateverTheSplit) {
    const std::string kMissing = "internal: Connect streaming response ended without END_STREAM envelope";
    // Flags 0x84 hold neither the compressed nor the end bit, so this is ordinary data. Its 300
    // bytes need two bytes of the length field, which a split can then separate.
    const std::string body = msg("abc") + msg("") + env(0x84, std::string(300, 'x')) + msg("z") + end("{}");
    const std::vector<std::string> want = {"m:abc", "m:", "m:" + std::string(300, 'x'), "m:z", "end"};
    EXPECT_EQ(read_all(body, {body.size()}), want);
    EXPECT_EQ(read_all(body, {1}), want);
    // Every cut into two parts: the second size is the whole body, clipped to the remainder. This
    // covers every place in the prefixes and the payloads.
    for (std::size_t cut_at = 1; cut_at < body.size(); ++cut_at) {
        EXPECT_EQ(read_all(body, {cut_at, body.size()}), want) << "split at " << cut_at;
    }
    // A fixed seed makes a failing split come back on the next run. The sizes lie between 1 and
    // 40.
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
        std::vector<std::size_t> sizes;
        for (int j = 0; j < 8; ++j) sizes.push_back(1 + rng() % 40);
        EXPECT_EQ(read_all(body, sizes), want);
    }
    // One byte short, the end envelope is never whole: its JSON lacks the closing brace. The four
    // messages before it are still given, and only the last item turns into the error.
    std::vector<std::string> cut_short(want.begin(), want.end() - 1);
    cut_short.push_back(kMissing);
    EXPECT_EQ(read_all(body.substr(0, body.size() - 1), {3}), cut_short);
    // A length of exactly L is accepted, so what is reported is the missing end, not the size.
    EXPECT_EQ(read_all(head(0, L), {5}), (std::vector<std::string>{kMissing}));
}

TEST(FileServiceStreamReader, MaximalMessagesPassInAnyPieceSize) {
    std::string body;
    for (char c : {'a', 'b', 'c'}) body += msg(std::string(L, c));
    body += end();
    // One envelope takes L + 5 bytes, so that size gives exactly one message per piece. 10 MiB
    // holds two whole messages and part of the third, 5 MiB ends inside the second, and the small
    // sizes spread each message over many pieces.
    for (std::size_t piece : {body.size(), std::size_t(10) << 20, std::size_t(5) << 20, L + 5, std::size_t(65536), std::size_t(16384)}) {
        auto got = read_all(body, {piece});
        ASSERT_EQ(got.size(), 4u) << piece;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].size(), L + 2);
            EXPECT_EQ(got[i][2], "abc"[i]);
        }
        EXPECT_EQ(got[3], "end");
    }
}

TEST(FileServiceStreamReader, AnnouncedLengthAboveTheLimitFailsAtThePrefix) {
    // No payload follows the prefix, so the refusal can only come from the length itself, before a
    // byte of the message has arrived.
    EXPECT_EQ(read_all(head(0, L + 1), {5}), (std::vector<std::string>{"resource_exhausted: message size 4194305 exceeds limit 4194304"}));
    EXPECT_EQ(read_all(head(0, L + 1), {1}), read_all(head(0, L + 1), {5}));
    // The limit holds for an end envelope as well, and the length is taken as unsigned: 0xFFFFFFFF
    // reads as 4294967295. Item 0 is the message before it.
    EXPECT_EQ(read_all(msg("ok") + head(2, 0xFFFFFFFF), {2})[1],
              "resource_exhausted: message size 4294967295 exceeds limit 4194304");
}

// ---------------------------------------------------------------------------
// The server-streaming reader

// Everything a stream gives: "m:<payload>", then "end" or the error's text;
// one more pull after that must give "end".
std::vector<std::string> drain(std::unique_ptr<FakeReply> r) {
    rpc::ReplyStream s(std::move(r));
    std::vector<std::string> out;
    // The bound keeps a stream that never ends from hanging the test.
    for (int i = 0; i < 100; ++i) {
        auto got = run(s.next());
        if (!got) {
            out.push_back(text(got.error()));
            break;
        }
        // A result without a payload is the end; an empty message has a payload of size 0 and
        // gives "m:".
        if (!*got) {
            out.push_back("end");
            break;
        }
        out.push_back("m:" + std::string(**got));
    }
    // After an error, too, the next pull gives the end and not the error again.
    auto after = run(s.next());
    EXPECT_TRUE(after && !*after) << "the stream goes on after its end";
    return out;
}

TEST(FileServiceReplyStream, EnvelopesEndStreamAndErrors) {
    const std::string kMissing = "internal: Connect streaming response ended without END_STREAM envelope";
    const std::string kMalformed = "internal: protocol error: malformed Connect END_STREAM JSON: ";
    // Flag 1 asks for the encoding that the `connect-content-encoding` header names: `identity`,
    // in exactly that spelling, passes the payload through, and the header has no effect while no
    // envelope is flagged. In the end JSON an unlisted code becomes `unknown`; a missing message
    // prints the bare code, an empty one prints "aborted: " with the colon.
    struct Case {
        const char* name;
        Headers headers;
        std::string body;
        std::vector<std::string> want;  // a last item ending in '*' is a prefix
    } cases[] = {
        {"end only", {}, end("{}"), {"end"}},
        {"messages in order", {}, msg("a") + msg("") + msg("a") + end(), {"m:a", "m:", "m:a", "end"}},
        {"whitespace and unknown members", {}, msg("a") + end(" {\"x\": 1, \"metadata\": {\"k\": [\"v\"]}} \n"), {"m:a", "end"}},
        {"null error and metadata", {}, end("{\"error\": null, \"metadata\": null}"), {"end"}},
        {"bytes after end ignored", {}, msg("a") + end() + msg("b") + "zz", {"m:a", "end"}},
        {"empty body", {}, "", {kMissing}},
        {"ends after a message", {}, msg("a") + msg("b"), {"m:a", "m:b", kMissing}},
        {"ends inside an envelope", {}, msg("a") + msg("bcd").substr(0, 6), {"m:a", kMissing}},
        {"ends inside a prefix", {}, msg("a") + "\0\0"s, {"m:a", kMissing}},
        {"length above the limit", {}, msg("a") + head(0, L + 1), {"m:a", "resource_exhausted: message size 4194305 exceeds limit 4194304"}},
        {"other flag bits", {}, env(0x04, "p") + env(0x80, "q") + end(), {"m:p", "m:q", "end"}},
        {"compressed, no encoding", {}, msg("a") + env(1, "z") + end(), {"m:a", "internal: received compressed message without content-encoding header"}},
        {"compressed, identity", {{"connect-content-encoding", "identity"}}, env(1, "z") + end(), {"m:z", "end"}},
        {"compressed, gzip", {{"connect-content-encoding", "gzip"}}, env(1, "z") + end(), {"internal: unsupported compression encoding: gzip"}},
        {"compressed, Identity", {{"connect-content-encoding", "Identity"}}, env(1, "z"), {"internal: unsupported compression encoding: Identity"}},
        {"encoding named, nothing flagged", {{"connect-content-encoding", "gzip"}}, msg("a") + end(), {"m:a", "end"}},
        {"encoding not text", {{"connect-content-encoding", "identity\x80"}}, env(1, "z"), {"internal: received compressed message without content-encoding header"}},
        {"compressed end, no encoding", {}, env(3, "{}"), {"internal: received compressed message without content-encoding header"}},
        {"compressed end, identity", {{"connect-content-encoding", "identity"}}, env(3, "{}"), {"end"}},
        {"server error", {}, msg("a") + end(R"({"error": {"code": "not_found", "message": "gone"}})"), {"m:a", "not_found: gone"}},
        {"server error, unknown code", {}, end(R"({"error": {"code": "NOT_FOUND", "message": "gone"}})"), {"unknown: gone"}},
        {"server error, no code", {}, end(R"({"error": {"message": "gone"}})"), {"unknown: gone"}},
        {"server error, no message", {}, end(R"({"error": {"code": "permission_denied", "details": [{"type": "t", "value": "dg==", "debug": {"a": 1}}]}})"), {"permission_denied"}},
        {"server error, empty message", {}, end(R"({"error": {"code": "aborted", "message": ""}})"), {"aborted: "}},
        {"empty end payload", {}, end(""), {kMalformed + "EOF while parsing a value*"}},
        {"end payload not JSON", {}, end("nope"), {kMalformed + "*"}},
        {"end payload an array", {}, end("[]"), {kMalformed + "*"}},
        {"end payload trailing characters", {}, end("{} x"), {kMalformed + "trailing characters*"}},
        {"metadata not lists", {}, end(R"({"metadata": {"k": "v"}})"), {kMalformed + "*"}},
        {"metadata list of numbers", {}, end(R"({"metadata": {"k": [1]}})"), {kMalformed + "*"}},
        {"code not a string", {}, end(R"({"error": {"code": 5}})"), {kMalformed + "*"}},
        {"detail without type", {}, end(R"({"error": {"code": "internal", "details": [{}]}})"), {kMalformed + "*"}},
    };
    auto matches = [](const std::vector<std::string>& got, const std::vector<std::string>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (!like(got[i], want[i])) return false;
        }
        return true;
    };
    for (const Case& c : cases) {
        // Each body comes whole, byte by byte and in fours. Four is less than the five bytes of a
        // prefix, so there no prefix arrives in one piece. The lower bound of 1 is for the empty
        // body.
        for (std::size_t n : {std::max<std::size_t>(c.body.size(), 1), std::size_t(1), std::size_t(4)}) {
            auto got = drain(reply(c.headers, cut(c.body, n)));
            EXPECT_TRUE(matches(got, c.want)) << c.name << " in pieces of " << n << ": " << testing::PrintToString(got);
        }
    }
}

TEST(FileServiceReplyStream, TrailersFramesAndReadFailures) {
    // A trailers frame between data frames is passed over and leaves the stream readable.
    EXPECT_EQ(drain(reply({}, {msg("a"), Headers{{"grpc-status", "0"}}, end()})), (std::vector<std::string>{"m:a", "end"}));
    EXPECT_EQ(drain(reply({}, {msg("a"), read_failure()})),
              (std::vector<std::string>{"m:a", "internal: error reading response body: error decoding response body"}));
}

TEST(FileServiceReplyStream, ServerErrorKeepsHeadersAndTrailers) {
    // Each value in a metadata list becomes a trailer of its own under the lowercased key:
    // `X-Count` with two values gives `x-count` twice, in the list's order.
    rpc::ReplyStream s(reply({{"x-id", "7"}}, {end(R"({"error": {"code": "data_loss"}, "metadata": {"X-Count": ["1", "2"]}})")}));
    auto got = run(s.next());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, rpc::Code::DataLoss);
    ASSERT_TRUE(got.error().headers);
    EXPECT_EQ(got.error().headers->at(0).name, "x-id");
    ASSERT_TRUE(got.error().trailers);
    ASSERT_EQ(got.error().trailers->size(), 2u);
    EXPECT_EQ(got.error().trailers->at(1).name, "x-count");
    EXPECT_EQ(got.error().trailers->at(1).value, "2");
}

TEST(FileServiceReplyStream, MaximalMessagesInLargePiecesAndTheBodyIsReadOnlyAsNeeded) {
    std::string body;
    for (char c : {'a', 'b', 'c'}) body += msg(std::string(L, c));
    body += end();
    // L + 6 is one byte more than an envelope, so the cut moves one byte further into the next
    // envelope each time: the first piece ends with the first byte of the second prefix.
    for (std::size_t n : {body.size(), std::size_t(9) << 20, L + 6, std::size_t(16384)}) {
        auto r = reply({}, cut(body, n));
        auto reads = r->reads;
        rpc::ReplyStream s(std::move(r));
        for (char c : {'a', 'b', 'c'}) {
            auto got = run(s.next());
            ASSERT_TRUE(got && *got) << n;
            EXPECT_EQ((*got)->size(), L);
            EXPECT_EQ((*got)->front(), c);
            EXPECT_EQ((*got)->back(), c);
        }
        if (n == body.size()) {
            // One `frame()` call served all three pulls; a reader that asked for more input before
            // using up what it holds would count more.
            EXPECT_EQ(*reads, 1);  // three messages out of one piece
        }
        auto last = run(s.next());
        EXPECT_TRUE(last && !*last);
    }
}

// ---------------------------------------------------------------------------
// The download collector: the data written straight into a growing buffer
// must be what the owned-message stream gives, joined, in any split of the
// body and from any starting room.

namespace fsc = dezudad_file_service_client;

// Base-128, low seven bits first, with the high bit set on every byte but the last: 300 gives AC
// 02. Zero gives a single zero byte, so the length of an empty field is still written.
std::string varint(std::uint64_t n) {
    std::string out;
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    return out + static_cast<char>(n);
}
// A `DownloadFileResponse` holding `d` (field 1).
std::string chunk(std::string_view d) { return "\x0a" + varint(d.size()) + std::string(d); }

// The reference road: messages are decoded one by one and their data joined. An error returns its
// text alone and drops the data so far, just as `collected` does.
std::string joined(std::unique_ptr<FakeReply> r) {
    fsc::MessageStream<fsc::fs::DownloadFileResponse> s{rpc::ReplyStream(std::move(r))};
    std::string out;
    for (;;) {
        auto m = run(s.next());
        if (!m) return m.error().to_string();
        if (!*m) return "ok:" + out;
        out += (*m)->data;
    }
}

// Plays the caller that owns the buffer. `fill` adds data behind the first `size` bytes, moves
// `size` on and returns either Done or a wish for more room, which `room_needed` states; the
// buffer is then enlarged and `fill` called again. `fills` receives the number of calls.
std::string collected(std::unique_ptr<FakeReply> r, std::size_t first_room, int* fills = nullptr) {
    fsc::DownloadCollector c(std::move(r));
    std::string buf(first_room, '\0');
    std::size_t size = 0;
    for (int i = 1; i < 100000; ++i) {
        auto step = run(c.fill(buf.data(), buf.size(), size));
        if (fills) *fills = i;
        if (!step) return text(step.error());
        if (*step == fsc::DownloadCollector::Step::Done) return "ok:" + buf.substr(0, size);
        // More room may be asked for only when the free part is really too small. The new size is
        // the larger of double and what is needed, because from a buffer of 0 bytes doubling alone
        // would never grow.
        EXPECT_GT(c.room_needed(), buf.size() - size);
        // Moved, like a reallocated buffer: the data so far must come along.
        std::string bigger(std::max(buf.size() * 2, size + c.room_needed()), '\0');
        bigger.replace(0, size, buf, 0, size);
        buf.swap(bigger);
    }
    return "no end";
}

TEST(FileServiceDownloadCollector, GivesTheJoinedStreamInAnySplitAndRoom) {
    const std::string big(300, 'b');
    // Several rows vary how the data field is laid out: a length of 2 spelled 82 00 in two bytes,
    // another field before or after the data, and the data given twice in one message, where `xyz`
    // replaces the `ab` that came first. A row wanting just `*` leaves the text to the stream, and
    // the collector must still equal it.
    struct Case {
        const char* name;
        Headers headers;
        std::string body;
        std::string want;  // '*' ends a prefix
    } cases[] = {
        {"chunks of 3, 0 and 2 bytes", {}, msg(chunk("abc")) + msg(chunk("")) + msg("") + msg(chunk("de")) + end(), "ok:abcde"},
        {"only an end", {}, end(), "ok:"},
        {"a two-byte length", {}, msg(chunk(big)) + msg(chunk("z")) + end(), "ok:" + big + "z"},
        {"an unknown field after the data", {}, msg(chunk("ab") + "\x10\x01") + end(), "ok:ab"},
        {"an unknown field before the data", {}, msg("\x10\x01" + chunk("ab")) + end(), "ok:ab"},
        {"the data twice: the later one", {}, msg(chunk("ab") + chunk("xyz")) + end(), "ok:xyz"},
        {"a length written long", {}, msg("\x0a\x82\x00" "ab"s) + end(), "*"},
        {"a length beyond the message", {}, msg("\x0a\x05" "ab") + end(), "internal: failed to decode response: *"},
        {"a length of eleven bytes", {}, msg("\x0a" + std::string(10, '\x80') + "\x01") + end(), "internal: failed to decode response: *"},
        {"field 1 as a number", {}, msg("\x08\x01") + end(), "*"},
        {"bytes after the end", {}, msg(chunk("a")) + end() + msg(chunk("b")) + "zz", "ok:a"},
        {"no end", {}, msg(chunk("a")), "internal: Connect streaming response ended without END_STREAM envelope"},
        {"ends inside an envelope", {}, msg(chunk("a")) + msg(chunk("bcd")).substr(0, 8), "internal: Connect streaming response ended without END_STREAM envelope"},
        {"empty body", {}, "", "internal: Connect streaming response ended without END_STREAM envelope"},
        {"length above the limit", {}, msg(chunk("a")) + head(0, L + 1), "resource_exhausted: message size 4194305 exceeds limit 4194304"},
        {"compressed, no encoding", {}, msg(chunk("a")) + env(1, chunk("z")) + end(), "internal: received compressed message without content-encoding header"},
        {"compressed, identity", {{"connect-content-encoding", "identity"}}, env(1, chunk("z")) + env(3, "{}"), "ok:z"},
        {"compressed, gzip", {{"connect-content-encoding", "gzip"}}, env(1, chunk("z")) + end(), "internal: unsupported compression encoding: gzip"},
        {"other flag bits", {}, env(0x84, chunk("p")) + end(), "ok:p"},
        {"server error", {}, msg(chunk("a")) + end(R"({"error": {"code": "not_found", "message": "gone"}})"), "not_found: gone"},
        {"server error without message", {}, end(R"({"error": {"code": "nope"}})"), "unknown"},
        {"empty end payload", {}, msg(chunk("a")) + end(""), "internal: protocol error: malformed Connect END_STREAM JSON: *"},
    };
    for (const Case& c : cases) {
        // The stream's text is checked loosely against the row and then becomes the exact text
        // asked of the collector, so rows ending in `*` are exact there as well.
        std::string want = joined(reply(c.headers, {c.body}));
        EXPECT_TRUE(like(want, c.want)) << c.name << ": the stream gives " << want;
        for (std::size_t n : {std::max<std::size_t>(c.body.size(), 1), std::size_t(1), std::size_t(3), std::size_t(7)}) {
            for (std::size_t room : {std::size_t(1), std::size_t(4), std::size_t(1) << 20}) {
                EXPECT_EQ(collected(reply(c.headers, cut(c.body, n)), room), want)
                    << c.name << " in pieces of " << n << " from room " << room;
            }
        }
    }
}

TEST(FileServiceDownloadCollector, MaximalMessagesPassInAnyPieceSizeAndNothingAfterTheEndIsRead) {
    // Payloads of exactly the limit: the data, its tag and a four-byte length.
    std::string body, want;
    for (char c : {'a', 'b', 'c'}) {
        std::string d(L - 5, c);
        // One differing byte in a run of equal letters, so that data shifted by a few bytes is
        // noticed.
        d[7] = 'x';
        body += msg(chunk(d));
        want += d;
    }
    body += end();
    for (std::size_t n : {body.size(), std::size_t(9) << 20, L + 6, std::size_t(16384), std::size_t(1000003)}) {
        std::vector<Piece> pieces = cut(body, n);
        pieces.emplace_back(read_failure());  // never reached: the body is read no further than its end
        // A buffer of 4 * L holds the three messages without growing. EXPECT_TRUE keeps some 12
        // MiB of text out of a failure's output, and the check below prints just the first 100
        // bytes.
        EXPECT_TRUE(collected(reply({}, pieces), 4 * L) == "ok:" + want) << n;
        int fills = 0;
        std::string got = collected(reply({}, cut(body, n)), 0, &fills);
        EXPECT_TRUE(got == "ok:" + want) << n << ": " << got.substr(0, 100);
        // From an empty buffer the first call asks for room for one message, the second fills it,
        // and doubling gives room for two and then four. The third message thus ends on the fourth
        // call.
        EXPECT_LE(fills, 4);  // room for a message at a time, doubled
    }
    EXPECT_EQ(collected(reply({}, {msg(chunk("a")), read_failure()}), 16),
              "internal: error reading response body: error decoding response body");
}

TEST(FileServiceDownloadCollector, HintAndServerErrorHeaders) {
    auto r = reply({{"content-length", "1234"}, {"x-id", "7"}}, {end(R"({"error": {"code": "aborted"}, "metadata": {"k": ["v"]}})")});
    fsc::DownloadCollector c(std::move(r));
    EXPECT_EQ(c.size_hint(), 1234u);
    std::string buf(8, '\0');
    std::size_t size = 0;
    auto got = run(c.fill(buf.data(), buf.size(), size));
    ASSERT_FALSE(got);
    EXPECT_EQ(text(got.error()), "aborted");
    ASSERT_TRUE(got.error().headers);
    EXPECT_EQ(got.error().headers->at(1).value, "7");
    ASSERT_TRUE(got.error().trailers);
    EXPECT_EQ(got.error().trailers->at(0).name, "k");
    // The hint is given only for a plain decimal number that fits: an empty value, a trailing
    // letter, a sign and a number above 2^64 - 1 all give none.
    for (const char* bad : {"", "12x", "-1", "99999999999999999999"}) {
        EXPECT_FALSE(fsc::DownloadCollector(reply({{"content-length", bad}}, {})).size_hint()) << bad;
    }
}

// ---------------------------------------------------------------------------
// The unary reply

struct Outcome {
    std::string text;  // "ok:<message>" or the error's text
    int reads;
};
Outcome unary(Headers h, std::vector<Piece> body) {
    auto r = reply(std::move(h), std::move(body));
    auto reads = r->reads;
    auto got = run(rpc::read_unary_reply(std::move(r)));
    return {got ? "ok:" + got->message : text(got.error()), *reads};
}

TEST(FileServiceUnaryReply, ContentTypeEncodingAndLimit) {
    const std::string big(L, 'b');
    // The content type is judged before the body: a refused one costs 0 reads. An absent type
    // passes, and so do `application/protobuf` and a charset suffix, but not capitals. The JSON
    // types give `internal`, the other refused ones `unknown`. The size limit is met before the
    // encoding is judged, so an overlong gzip body reports its size.
    struct Case {
        const char* name;
        Headers headers;
        std::vector<Piece> body;
        std::string want;
        int reads;  // -1: not checked
    } cases[] = {
        {"proto", {{"content-type", "application/proto"}}, {"\x0a\x01"s, "a"s}, "ok:\x0a\x01" "a", 3},
        {"proto with charset", {{"content-type", "application/proto; charset=utf-8"}}, {"x"s}, "ok:x", -1},
        {"protobuf", {{"content-type", "application/protobuf"}}, {}, "ok:", -1},
        {"no content type, empty body", {}, {}, "ok:", -1},
        {"json", {{"content-type", "application/json"}}, {"{}"s}, "internal: unexpected content-type: application/json", 0},
        {"json with charset", {{"content-type", "application/json; charset=utf-8"}}, {}, "internal: unexpected content-type: application/json; charset=utf-8", 0},
        {"html", {{"content-type", "text/html"}}, {}, "unknown: unexpected content-type: text/html", 0},
        {"capitals", {{"content-type", "Application/Proto"}}, {}, "unknown: unexpected content-type: Application/Proto", 0},
        {"grpc", {{"content-type", "application/grpc"}}, {}, "unknown: unexpected content-type: application/grpc", 0},
        {"empty", {{"content-type", ""}}, {}, "unknown: unexpected content-type: ", 0},
        {"not text", {{"content-type", "application/proto\x01"}}, {}, "unknown: unexpected content-type: ", 0},
        {"first value counts", {{"content-type", "application/proto"}, {"content-type", "text/html"}}, {}, "ok:", -1},
        {"identity", {{"content-encoding", "identity"}}, {"x"s}, "ok:x", -1},
        {"encoding not text", {{"content-encoding", "gzip\x80"}}, {"x"s}, "ok:x", -1},
        {"gzip", {{"content-encoding", "gzip"}}, {std::string(10, 'z')}, "internal: unsupported compression encoding: gzip", -1},
        {"Identity", {{"content-encoding", "Identity"}}, {}, "internal: unsupported compression encoding: Identity", -1},
        {"gzip too long", {{"content-encoding", "gzip"}}, {big, "x"s}, "resource_exhausted: response body size exceeds limit 4194304", -1},
        {"exactly the limit", {}, {big.substr(0, 100), big.substr(100)}, "ok:" + big, -1},
        {"one byte more", {}, {big, "x"s, "never read"s}, "resource_exhausted: response body size exceeds limit 4194304", 2},
        {"trailers frame ignored", {}, {"a"s, Headers{{"t", "1"}}, "b"s}, "ok:ab", -1},
        {"read failure", {}, {"a"s, read_failure()}, "internal: failed to read response body: error decoding response body", -1},
    };
    for (const Case& c : cases) {
        Outcome got = unary(c.headers, c.body);
        EXPECT_EQ(got.text, c.want) << c.name;
        // "proto" counts 3 reads, two pieces and the end; "one byte more" counts 2, since reading
        // stops with the piece that crosses the limit.
        if (c.reads >= 0) {
            EXPECT_EQ(got.reads, c.reads) << c.name;
        }
    }
}

TEST(FileServiceUnaryReply, TrailerHeadersBecomeTrailers) {
    // The `trailer-` prefix is cut from the name and the rest moves to the trailers. A header
    // named just `trailer-` leaves no name and is dropped. Repeated names keep each value, in
    // order.
    auto got = run(rpc::read_unary_reply(reply({{"content-type", "application/proto"},
                                                {"trailer-x-count", "1"},
                                                {"x-a", "1"},
                                                {"trailer-", "dropped"},
                                                {"x-a", "2"},
                                                {"trailer-x-count", "2"}},
                                               {})));
    ASSERT_TRUE(got);
    auto names = [](const Headers& h) {
        std::string out;
        for (const auto& x : h) out += x.name + "=" + x.value + ";";
        return out;
    };
    EXPECT_EQ(names(got->headers), "content-type=application/proto;x-a=1;x-a=2;");
    EXPECT_EQ(names(got->trailers), "x-count=1;x-count=2;");
}

// ---------------------------------------------------------------------------
// The upload reply

TEST(FileServiceUploadReply, OneMessageBetweenEnvelopesAndEndStream) {
    const std::string kNoData = "unimplemented: client streaming response contains no data messages";
    const std::string kMissing = "internal: Connect streaming response ended without END_STREAM envelope";
    // Fills the reply up to the cap with bytes after the end: the cap of 4259850, less the maximal
    // message's envelope of 4194309 and the end's 7, leaves 65534. Bytes after the end are ignored
    // but count against the cap, so one more fails.
    const std::string filler(rpc::kReplyBufferCap - (L + 5) - 7, 'f');
    // Without a data message the outcome is `unimplemented`, even if a few stray bytes came; a
    // message with no whole end after it means a missing END_STREAM. An error in the end wins over
    // a message before it. In the unary-style reply the four bytes after the first, 05 68 65 6C,
    // are read as the length 0x0568656C = 90727788.
    struct Case {
        const char* name;
        Headers headers;
        std::string body;
        std::string want;  // "ok:<message>" or the error's text; '*' ends a prefix
    } cases[] = {
        {"message and end", {}, msg("\x0a\x01p") + end(), "ok:\x0a\x01p"},
        {"bytes after end", {}, msg("m") + end() + msg("n") + "xy", "ok:m"},
        {"empty message", {}, msg("") + end(), "ok:"},
        {"server error after a message", {}, msg("m") + end(R"({"error": {"code": "not_found", "message": "no file"}})"), "not_found: no file"},
        {"server error alone", {}, end(R"({"error": {"code": "failed_precondition", "message": "etag"}})"), "failed_precondition: etag"},
        {"server error, unknown code", {}, end(R"({"error": {"code": "teapot"}})"), "unknown"},
        {"empty body", {}, "", kNoData},
        {"end only", {}, end(), kNoData},
        {"fewer than five bytes", {}, "\x0a\x01p", kNoData},
        {"message without end", {}, msg("m"), kMissing},
        {"message and a partial envelope", {}, msg("m") + msg("abc").substr(0, 3), kMissing},
        {"two messages", {}, msg("m") + msg("n") + end(), "unimplemented: client streaming response contains multiple data messages"},
        {"compressed, no encoding", {}, env(1, "m") + end(), "internal: received compressed message without encoding header"},
        {"compressed, identity", {{"connect-content-encoding", "identity"}}, env(1, "m") + end(), "ok:m"},
        {"compressed, gzip", {{"connect-content-encoding", "gzip"}}, env(1, "m") + end(), "internal: unsupported compression encoding: gzip"},
        {"compressed end, no encoding", {}, msg("m") + env(3, "{}"), "internal: received compressed END_STREAM without encoding header"},
        {"compressed end, gzip", {{"connect-content-encoding", "gzip"}}, msg("m") + env(3, "{}"), "internal: unsupported compression encoding: gzip"},
        {"malformed end", {}, msg("m") + end("{"), "internal: protocol error: malformed Connect END_STREAM JSON: *"},
        {"length above the limit", {}, head(0, L + 1) + "whatever", "resource_exhausted: message size 4194305 exceeds limit 4194304"},
        {"a unary-style reply", {}, "\x0a\x05hello-path", "resource_exhausted: message size 90727788 exceeds limit 4194304"},
        {"maximal message", {}, msg(std::string(L, 'm')) + end(), "ok:" + std::string(L, 'm')},
        {"exactly the cap", {}, msg(std::string(L, 'm')) + end() + filler, "ok:" + std::string(L, 'm')},
        {"one byte over the cap", {}, msg(std::string(L, 'm')) + end() + filler + "f", "resource_exhausted: response body size exceeds limit 4259850"},
    };
    for (const Case& c : cases) {
        for (std::size_t n : {std::max<std::size_t>(c.body.size(), 1), std::size_t(3)}) {
            // Three bytes at a time would take about 1.4 million frames for a maximal message, so
            // large bodies are cut into 64 KiB.
            if (n == 3 && c.body.size() > 100000) n = 65536;
            auto got = run(rpc::read_client_stream_reply(reply(c.headers, cut(c.body, n))));
            std::string t = got ? "ok:" + got->message : text(got.error());
            EXPECT_TRUE(like(t, c.want)) << c.name << ": " << t;
        }
    }
}

TEST(FileServiceUploadReply, SuccessKeepsHeadersAndEndStreamMetadata) {
    // On success the end's metadata becomes the trailers and stays apart from the reply's own
    // headers.
    auto got = run(rpc::read_client_stream_reply(
        reply({{"x-id", "1"}}, {msg("m") + end(R"({"metadata": {"x-etag": ["e1"]}})")})));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, "m");
    ASSERT_EQ(got->headers.size(), 1u);
    ASSERT_EQ(got->trailers.size(), 1u);
    EXPECT_EQ(got->trailers[0].name, "x-etag");
    EXPECT_EQ(got->trailers[0].value, "e1");
    auto failed = run(rpc::read_client_stream_reply(reply({}, {msg("m"), read_failure()})));
    ASSERT_FALSE(failed);
    EXPECT_EQ(text(failed.error()), "internal: failed to read response body: error decoding response body");
}

// A read that fails after END_STREAM came whole (the server reset the stream
// or closed the connection while the upload was still being sent) leaves
// the reply as it came; before it, the read's failure is the outcome.
TEST(FileServiceUploadReply, AReadFailureAfterEndStreamLeavesTheReply) {
    const std::string kFailed = "internal: failed to read response body: error decoding response body";
    const std::string exists = end(R"({"error": {"code": "already_exists", "message": "file exists"}})");
    // The outcome turns on one byte: with the end whole the failure is ignored, and with its last
    // byte missing it is reported, although the message came whole. "end in pieces" cuts inside
    // the five-byte prefix.
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::string want;
    } cases[] = {
        {"message and end", {msg("m") + end(), read_failure()}, "ok:m"},
        {"end in pieces", {msg("m"), end().substr(0, 3), end().substr(3), read_failure()}, "ok:m"},
        {"server error", {exists, read_failure()}, "already_exists: file exists"},
        {"end cut short", {msg("m") + end().substr(0, end().size() - 1), read_failure()}, kFailed},
        {"message only", {msg("m"), read_failure()}, kFailed},
        {"nothing", {read_failure()}, kFailed},
    };
    for (const Case& c : cases) {
        auto got = run(rpc::read_client_stream_reply(reply({}, c.pieces)));
        EXPECT_EQ(got ? "ok:" + got->message : text(got.error()), c.want) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The upload body

std::string join(rpc::EnvelopeBody& body, std::size_t chunk) {
    // Joins the chunks until none is left. No chunk may be empty or larger than asked, and a call
    // after the last must again give nothing.
    std::string out;
    while (auto c = body.next_chunk()) {
        EXPECT_FALSE(c->empty());
        EXPECT_LE(c->size(), chunk);
        out += *c;
    }
    EXPECT_FALSE(body.next_chunk());
    return out;
}

// The first payload owns its bytes; the second owns only the field's tag and length and borrows
// `data`, which must therefore outlive the returned payloads and whatever they are moved into.
// Empty data leaves the second payload empty, yet it is still a message.
std::vector<rpc::Payload> two_messages(std::string_view data) {
    std::vector<rpc::Payload> m;
    m.emplace_back(std::string("\x0a\x01" "a"));
    rpc::Payload second;
    if (!data.empty()) {
        // Field 3 with its length as a varint, then the caller's bytes.
        std::string prefix = "\x1a";
        for (std::size_t n = data.size(); ; n >>= 7) {
            prefix += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
            if (n < 0x80) break;
        }
        second.append(std::move(prefix)).append_view(data);
    }
    m.push_back(std::move(second));
    return m;
}

TEST(FileServiceUploadBody, EnvelopesInOrderInChunksOfAnySize) {
    // The length is given because the text holds zero bytes: 13 is 5 + 3 for the first envelope
    // and 5 for the empty second.
    const std::string empty_upload = std::string("\0\0\0\0\x03\x0a\x01" "a" "\0\0\0\0\0", 13);
    const std::string data300(300, 'd');
    // The second payload is 1 + 2 + 300 = 303 bytes, hence the length 00 00 01 2F; the 16 literal
    // bytes are 5 + 3 and 5 + 3.
    const std::string upload300 = std::string("\0\0\0\0\x03\x0a\x01" "a" "\0\0\0\x01\x2f\x1a\xac\x02", 16) + data300;
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(7), std::size_t(13), std::size_t(64), rpc::EnvelopeBody::kWhole}) {
        rpc::EnvelopeBody a(two_messages(""), chunk);
        EXPECT_EQ(join(a, chunk), empty_upload) << chunk;
        rpc::EnvelopeBody b(two_messages(data300), chunk);
        EXPECT_EQ(join(b, chunk), upload300) << chunk;
    }
    // Without messages there is no chunk, not an empty one.
    rpc::EnvelopeBody none({}, 4);
    EXPECT_FALSE(none.next_chunk());
}

TEST(FileServiceUploadBody, LargeDataIsReadFromTheCallersBuffer) {
    std::string big((3 << 20) + 17, 'q');
    for (std::size_t chunk : {std::size_t(1) << 20, rpc::EnvelopeBody::kWhole}) {
        auto m = two_messages(big);
        EXPECT_EQ(m[1].size(), big.size() + 5);
        rpc::EnvelopeBody body(std::move(m), chunk);
        std::string out = join(body, chunk);
        // 8 for the first envelope with its payload, 5 for the second prefix, 5 for the field's
        // tag and four-byte length.
        EXPECT_EQ(out.size(), 8 + 5 + 5 + big.size());
        EXPECT_EQ(out.substr(out.size() - big.size()), big);
    }
    // By default the whole body is one chunk, allocated at its size.
    rpc::EnvelopeBody whole(two_messages(big));
    auto chunk = whole.next_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 8 + 5 + 5 + big.size());
    EXPECT_EQ(chunk->capacity(), chunk->size());
    EXPECT_FALSE(whole.next_chunk());
}

// The body as the transport is given it: pieces as they lie, the caller's
// bytes borrowed, never joined; read back from any offset.
TEST(FileServiceUploadBody, PiecesAsTheyLieAndTheLoanEndsWithTheCall) {
    std::string big((1 << 20) + 3, 'q');
    big[0] = 'F';
    big.back() = 'L';
    rpc::EnvelopeBody envelopes(two_messages(big));
    dezudad_http::Body body;
    // The envelopes are handed over once; a second call returns false and must add nothing, as the
    // size check below confirms.
    EXPECT_TRUE(envelopes.append_to(body));
    EXPECT_FALSE(envelopes.append_to(body));
    // The data of 1048579 bytes has the length 83 80 40, so the second payload is 1 + 3 + 1048579
    // = 1048583 = 0x100007. The 17 bytes in front are 5 + 3 + 5 + 4.
    const std::string want = std::string("\0\0\0\0\x03\x0a\x01" "a" "\0\x00\x10\x00\x07\x1a\x83\x80\x40", 17) + big;
    ASSERT_EQ(body.size(), want.size());
    EXPECT_FALSE(body.flat());  // the data stays where it is
    // Five-byte reads cross from the envelopes' own bytes into the borrowed ones in the middle of
    // a read, as the data begins at byte 17 and one read starts at 15. The largest step is more
    // than the whole body.
    for (std::size_t step : {std::size_t(1) << 16, std::size_t(5), std::size_t(1) << 21}) {
        std::string got;
        std::vector<char> buf(step);
        for (std::uint64_t at = 0;;) {
            auto n = body.read(at, buf.data(), buf.size());
            ASSERT_TRUE(n);
            if (*n == 0) break;
            got.append(buf.data(), *n);
            at += *n;
        }
        EXPECT_TRUE(got == want) << step;
    }
    char c = 0;
    ASSERT_TRUE(body.read(want.size() - 1, &c, 1));
    EXPECT_EQ(c, 'L');

    // Small pieces of the body's own are one piece, sent as it lies.
    dezudad_http::Body small;
    small.append(std::string("ab"));
    small.append(std::string("cd"));
    EXPECT_EQ(small.flat(), "abcd");
    EXPECT_EQ(dezudad_http::Body().flat(), "");

    // Once the loan ends, nothing borrowed is read any more.
    auto messages = two_messages(big);
    // Taken before the messages move into the envelopes. Only a payload with borrowed bytes has a
    // loan, so the first message gives none.
    auto loan = messages[1].loan();
    ASSERT_TRUE(loan);
    EXPECT_FALSE(messages[0].loan());
    rpc::EnvelopeBody lent(std::move(messages));
    dezudad_http::Body sent;
    lent.append_to(sent);
    loan->end();
    EXPECT_TRUE(sent.read(0, &c, 1));  // the envelopes' own bytes
    EXPECT_FALSE(sent.read(want.size() - 1, &c, 1));
}

TEST(FileServiceUploadBody, LengthsBeyond32BitsFailBeforeAnythingIsSent) {
    // No value means that the length fits: 0xFFFFFFFF is the last one that does.
    EXPECT_FALSE(rpc::check_envelope_length(0xFFFFFFFFull));
    auto e = rpc::check_envelope_length(0x100000000ull);
    ASSERT_TRUE(e);
    EXPECT_EQ(text(*e), "resource_exhausted: message size 4294967296 exceeds the largest 32-bit length 4294967295");

    // Counts each send and fails it, so a count of 0 shows that the refusal came before the
    // transport was reached. The counter is mutable because `send` is const.
    struct NoSend final : dezudad_http::connect::ConnectTransport {
        mutable int sends = 0;
        asio::awaitable<dezudad_http::Result<dezudad_http::Response, dezudad_http::connect::CloudTransportError>> send(
            dezudad_http::connect::ConnectRequest) const override {
            ++sends;
            co_return dezudad_http::Err{dezudad_http::connect::CloudTransportError::body(nullptr)};
        }
    } transport;
    auto settings = rpc::RpcClientSettings{*dezudad_file_service_client::uri::parse("http://h/")};
    // 4 GiB and a little, as views of one small buffer: nothing is read.
    std::string mib(1 << 20, 'v');
    rpc::Payload huge;
    // 4097 views of 1 MiB give 4097 * 1048576 = 4296015872 bytes, just above 2^32, at the cost of
    // one buffer.
    for (int i = 0; i < 4097; ++i) huge.append_view(mib);
    std::vector<rpc::Payload> messages;
    messages.emplace_back(std::string("\x0a\x01" "a"));
    messages.push_back(std::move(huge));
    auto got = run(rpc::client_stream_call(transport, settings, "UploadFile", std::move(messages)));
    ASSERT_FALSE(got);
    EXPECT_EQ(text(got.error()), "resource_exhausted: message size 4296015872 exceeds the largest 32-bit length 4294967295");
    EXPECT_EQ(transport.sends, 0);
    // A send that fails carries the transport's text.
    auto sent = run(rpc::unary_call(transport, settings, "DeleteFile", ""));
    ASSERT_FALSE(sent);
    // The error was built from a null source, so nothing follows the last colon.
    EXPECT_EQ(text(sent.error()), "unavailable: request failed: failed to read request body: ");
    EXPECT_EQ(transport.sends, 1);
}

// ---------------------------------------------------------------------------
// Method URIs

TEST(FileServiceMethodUri, TrailingSlashesGoAndTheServicePathFollows) {
    // Slashes at the end of the path are dropped before the service path is added, so `/files/`
    // and `/files//` give one URI and the bare `/` gives no double slash.
    struct Case {
        const char* base;
        const char* want;
    } cases[] = {
        {"http://h/files/", "http://h/files/dezudad.file_service.v1.FilesService/GetFileMetadata"},
        {"http://h/files//", "http://h/files/dezudad.file_service.v1.FilesService/GetFileMetadata"},
        {"http://h/", "http://h/dezudad.file_service.v1.FilesService/GetFileMetadata"},
        {"https://h:8443/a/b/?x=1", "https://h:8443/a/b/?x=1/dezudad.file_service.v1.FilesService/GetFileMetadata"},
    };
    for (const Case& c : cases) {
        auto base = dezudad_file_service_client::uri::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        auto got = rpc::method_uri(rpc::RpcClientSettings{*base}, "GetFileMetadata");
        ASSERT_TRUE(got) << c.base;
        EXPECT_EQ(*got, c.want);
    }
    // The base parses by itself at 65509 characters; the service path and method name added to it
    // pass the limit, so the failure is met when the call's URI is built.
    auto base = dezudad_file_service_client::uri::parse("http://h/" + std::string(65500, 'p'));
    ASSERT_TRUE(base);
    auto got = rpc::method_uri(rpc::RpcClientSettings{*base}, "DeleteFile");
    ASSERT_FALSE(got);
    EXPECT_EQ(text(got.error()), "internal: invalid URI: uri too long");
}

// ---------------------------------------------------------------------------
// Codes and refused exchanges

TEST(FileServiceRpcError, CodeNamesAndTexts) {
    // In the order of the enum's numbers, which start at 1: `canceled` is 1 and `unauthenticated`
    // 16. The loop below relies on that order.
    const char* names[] = {"canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found",
                           "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
                           "aborted", "out_of_range", "unimplemented", "internal", "unavailable", "data_loss",
                           "unauthenticated"};
    for (int i = 0; i < 16; ++i) {
        auto code = static_cast<rpc::Code>(i + 1);
        EXPECT_EQ(rpc::code_name(code), names[i]);
        EXPECT_EQ(rpc::code_from_name(names[i]), code);
    }
    // Names must match exactly, without a blank at the end, and `ok` is no error code.
    for (const char* bad : {"NOT_FOUND", "NotFound", "ok", "", "not_found "}) EXPECT_FALSE(rpc::code_from_name(bad)) << bad;
    EXPECT_EQ(text(rpc::RpcError(rpc::Code::Internal, "invalid URI: x")), "internal: invalid URI: x");
    // No message and an empty message differ: the first prints the code alone, the second keeps
    // the colon.
    EXPECT_EQ(text(rpc::RpcError(rpc::Code::Unknown, std::nullopt)), "unknown");
    EXPECT_EQ(text(rpc::RpcError(rpc::Code::Unknown, "")), "unknown: ");
    EXPECT_EQ(text(rpc::decode_error("unexpected end of buffer")), "internal: failed to decode response: unexpected end of buffer");
    dezudad_file_service_client::error::Error wrapped(rpc::RpcError(rpc::Code::NotFound, "gone"));
    EXPECT_EQ(wrapped.to_string(), "not_found: gone");
}

TEST(FileServiceRpcError, RefusedExchangesKeepTheServersCode) {
    using dezudad_http::connect::CloudTransportError;
    using RE = dezudad_http::retry::Error;
    auto client = [](std::uint16_t status, std::optional<std::string> body) {
        return CloudTransportError::http(RE(RE::Client{status, std::move(body)}).error());
    };
    // A request given up after three retries. It carries a status and a reason but no server body,
    // so the code can come from the status alone.
    auto after_retries = [](std::uint16_t status, const char* reason) {
        return CloudTransportError::http(
            RE(RE::Request{3, 3, std::chrono::seconds(1), std::chrono::seconds(180),
                           HttpError::status_error(status, reason, "http://h/x")})
                .error());
    };
    // A body that is a JSON object with a listed code name decides the code, even against the
    // status: 400 with `already_exists` stays `already_exists`. Otherwise the status decides: 400
    // gives `internal`, 401 `unauthenticated`, 403 `permission_denied`, 404 `unimplemented`, 429,
    // 502 and 503 `unavailable`, 409 and 500 `unknown`. An RpcError carried as the body's failure
    // passes through with its own code.
    struct Case {
        const char* name;
        CloudTransportError error;
        std::string want;  // '*' ends a prefix
    } cases[] = {
        {"connect error body", client(404, R"({"code": "not_found", "message": "no such file"})"), "not_found: no such file"},
        {"connect error without message", client(412, R"({"code":"failed_precondition"})"), "failed_precondition"},
        {"connect error, status disagrees", client(400, R"({"code":"already_exists","message":"x"})"), "already_exists: x"},
        {"unknown code name", client(403, R"({"code":"nope","message":"x"})"),
         "permission_denied: request failed: The operation lacked the necessary privileges to complete: Client error with status 403 Forbidden: {\"code\":\"nope\",\"message\":\"x\"}"},
        {"body not JSON", client(400, "oops"), "internal: request failed: Generic error: Client error with status 400 Bad Request: oops"},
        {"401 without body", client(401, std::nullopt), "unauthenticated: request failed: The operation lacked valid authentication credentials: Client error with status 401 Unauthorized: No Body"},
        {"404 without body", client(404, std::nullopt), "unimplemented: request failed: Object not found: Client error with status 404 Not Found: No Body"},
        {"409 without body", client(409, std::nullopt), "unknown: request failed: Object at location already exists: *"},
        {"429", client(429, "slow down"), "unavailable: request failed: Generic error: *"},
        {"a JSON array", client(400, "[1]"), "internal: request failed: *"},
        {"503 after retries", after_retries(503, "Service Unavailable"), "unavailable: request failed: Generic error: Error after 3 retries*"},
        {"500 after retries", after_retries(500, "Internal Server Error"), "unknown: request failed: Generic error: Error after 3 retries*"},
        {"502 after retries", after_retries(502, "Bad Gateway"), "unavailable: *"},
        {"no reply", CloudTransportError::http(RE(RE::Transport{std::make_shared<dezudad_http::MessageError>("refused")}).error()),
         "unavailable: request failed: Generic error: Transport error: refused"},
        {"request not built", CloudTransportError::build(HttpError::builder("relative URL without a base")), "unavailable: request failed: failed to build request: *"},
        {"an RpcError from the body", CloudTransportError::body(std::make_shared<rpc::RpcError>(rpc::Code::OutOfRange, "too big")), "out_of_range: too big"},
    };
    for (const Case& c : cases) {
        std::string got = text(rpc::from_transport(c.error));
        EXPECT_TRUE(like(got, c.want)) << c.name << ": " << got;
    }
    // Details survive the conversion, and their value stays in the base64 text it came in.
    rpc::RpcError kept = rpc::from_transport(client(404, R"({"code":"not_found","details":[{"type":"t","value":"dg=="}]})"));
    ASSERT_EQ(kept.details.size(), 1u);
    EXPECT_EQ(kept.details[0].type, "t");
    EXPECT_EQ(kept.details[0].value, "dg==");
}

}  // namespace
