// The file service's Connect calls end to end, through the transport,
// against a small scripted HTTP/1.1 server on loopback: what goes out on the
// wire and what comes back.
#include "common/runtime/runtime.hpp"
#include "file-service-client/connect_call.hpp"
#include "file-service-client/download.hpp"
#include "http/cloud_client.hpp"
#include "loopback_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace rpc = dezudad_file_service_client::rpc;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

common::runtime::RuntimeSlot slot(2);

// Each test here drives its calls on this one runtime, taken from slot. A null result is reported
// together with the error text that get() left in err.
common::runtime::Runtime& rt() {
    std::string err;
    auto* r = slot.get(&err);
    EXPECT_NE(r, nullptr) << err;
    return *r;
}

using loopback::Reply;
using loopback::Seen;

// The scripted server, with the file service's base URL below it.
class Server : public loopback::Server {
public:
    using loopback::Server::Server;
    // The base URL ends in two slashes on purpose: the tests expect request lines such as "POST
    // /files/dezudad...", with a single slash before the service name.
    rpc::RpcClientSettings settings() const {
        auto base = dezudad_file_service_client::uri::parse("http://127.0.0.1:" + std::to_string(port()) + "/files//");
        EXPECT_TRUE(base);
        return rpc::RpcClientSettings{*base};
    }
};

// Built on first use and shared by the tests that follow. It is not deleted, so the reference each
// call takes stays valid until the process ends. One retry means at most two requests per call,
// which the seen().size() checks count on, and the 1 ms backoff keeps the retried cases quick.
rpc::ConnectTransport* transport() {
    static auto* t = [] {
        auto c = dezudad_http::CloudClient::with_client(dezudad_http::HttpClient::create(dezudad_http::ClientSettings{}),
                                                        std::make_shared<dezudad_http::NoopSigner>());
        c.retry_config.max_retries = 1;
        c.retry_config.backoff.init_backoff = 1ms;
        c.retry_config.backoff.max_backoff = 1ms;
        return new dezudad_http::connect::CloudTransport(c);
    }();
    return t;
}

// A Connect envelope is a flags byte, a four-byte big-endian length and the payload. rpc::envelope
// builds it and only the first byte is replaced here, so env(2, "{}") gives 02 00 00 00 02 7B 7D.
// Flag 2 marks END_STREAM.
std::string env(std::uint8_t flags, std::string_view payload) {
    std::string out = rpc::envelope(payload);
    out[0] = static_cast<char>(flags);
    return out;
}

// Folds success and failure into one string, so a single comparison checks both the code and its
// message, and a failed check prints what came back.
std::string outcome(const rpc::Result<rpc::UnaryReply>& r) { return r ? "ok:" + r->message : r.error().to_string(); }

TEST(FileServiceLoopback, UnaryCallSendsConnectHeadersAndReadsTheReply) {
    // The reply is a one-field message: 0A is the tag of field 1 (length-delimited), 01 its
    // length, then "p". A unary body travels bare, with no envelope around it.
    Server srv([](const Seen&) { return Reply{"200 OK", {{"content-type", "application/proto"}}, "\x0a\x01p"}; });
    auto s = srv.settings();
    auto got = common::runtime::run_blocking(rt(), rpc::unary_call(*transport(), s, "GetFileMetadata", "\x0a\x02/a"));
    EXPECT_EQ(outcome(got), "ok:\x0a\x01p");
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line, "POST /files/dezudad.file_service.v1.FilesService/GetFileMetadata");
    EXPECT_EQ(seen[0].get("content-type"), "application/proto");
    EXPECT_EQ(seen[0].get("connect-protocol-version"), "1");
    // These settings hold nothing but a base URL, so the request must announce neither compression
    // nor a deadline. Streaming the name makes a failure say which header turned up.
    for (const char* absent : {"accept-encoding", "content-encoding", "connect-timeout-ms", "connect-accept-encoding"}) {
        EXPECT_FALSE(seen[0].has(absent)) << absent;
    }
    EXPECT_EQ(seen[0].body, "\x0a\x02/a");
}

TEST(FileServiceLoopback, RefusedCallsKeepTheServersCodeOrMapTheStatus) {
    Server srv([](const Seen& req) {
        // The reply is chosen by the method name that ends the request line. This works because
        // the recorded line stops at the path, without the HTTP version.
        if (req.line.ends_with("/DeleteFile")) {
            return Reply{"404 Not Found", {{"content-type", "application/json"}}, R"({"code":"not_found","message":"no such file"})"};
        }
        if (req.line.ends_with("/CreateDirectory")) return Reply{"401 Unauthorized", {}, ""};
        return Reply{"503 Service Unavailable", {}, "busy"};
    });
    auto s = srv.settings();
    auto call = [&](const char* method) {
        return outcome(common::runtime::run_blocking(rt(), rpc::unary_call(*transport(), s, method, "")));
    };
    EXPECT_EQ(call("DeleteFile"), "not_found: no such file");
    // With no Connect error in the body, the code is derived from the HTTP status: 401 becomes
    // unauthenticated, and the empty body shows up as "No Body" in the text.
    EXPECT_EQ(call("CreateDirectory"),
              "unauthenticated: request failed: The operation lacked valid authentication credentials: Client error "
              "with status 401 Unauthorized: No Body");
    EXPECT_TRUE(call("GetDirectoryMetadata").starts_with("unavailable: request failed: Generic error: Error after 1 retries"));
    EXPECT_EQ(srv.seen().size(), 4u);  // the 503 was tried twice
}

TEST(FileServiceLoopback, ServerErrorsKeepTheServersCodeAfterTheRetries) {
    Server srv([](const Seen& req) {
        // A 500 is retried like the 503 above, yet the JSON body of the failed reply must survive
        // the retries, since its code takes precedence over the one the status would give.
        if (req.line.ends_with("/DeleteFile")) {
            return Reply{"500 Internal Server Error", {{"content-type", "application/json"}},
                         R"({"code":"resource_exhausted","message":"disk full"})"};
        }
        // HTML is not a Connect error, so the status decides: 500 gives unknown, while the 502
        // below gives unavailable.
        if (req.line.ends_with("/CreateDirectory")) return Reply{"500 Internal Server Error", {}, "<html>oops</html>"};
        return Reply{"502 Bad Gateway", {}, std::string(100 << 10, 'x')};  // too long to keep
    });
    auto s = srv.settings();
    auto call = [&](const char* method) {
        return outcome(common::runtime::run_blocking(rt(), rpc::unary_call(*transport(), s, method, "")));
    };
    EXPECT_EQ(call("DeleteFile"), "resource_exhausted: disk full");
    EXPECT_TRUE(call("CreateDirectory").starts_with("unknown: request failed: Generic error: Error after 1 retries"));
    EXPECT_TRUE(call("GetFileMetadata").starts_with("unavailable: request failed: Generic error: Error after 1 retries"));
    // Three calls, each tried twice.
    EXPECT_EQ(srv.seen().size(), 6u);
}

TEST(FileServiceLoopback, DownloadCollectorTakesTheDataAsItArrives) {
    // Three maximal messages (the data, its tag and a four-byte length make
    // exactly the limit), a short one, END_STREAM, then bytes never read.
    const std::size_t L = rpc::kMessageLimit;
    std::string body, want;
    for (char c : {'a', 'b', 'c'}) {
        // One tag byte and a four-byte length take 5 bytes, so L - 5 bytes of data bring the
        // message to exactly L.
        std::string d(L - 5, c);
        // The length bytes FB FF FF 01 decode to 123 + (127 << 7) + (127 << 14) + (1 << 21) =
        // 4194299, which is 4 MiB - 5. They are written out by hand, so they must change if
        // kMessageLimit does.
        body += env(0, "\x0a\xfb\xff\xff\x01"s + d);  // field 1, length L - 5
        want += d;
    }
    body += env(0, "\x0a\x02zz") + env(2, "{}") + std::string(1000, 'j');
    want += "zz";
    // Pieces of 7001 bytes cut envelopes at places unrelated to their headers or ends. The second
    // size exceeds the whole body of about 12 MiB, so that one goes out uncut.
    for (std::size_t piece : {std::size_t(7001), std::size_t(1) << 30}) {
        Server srv([&](const Seen&) {
            Reply r{"200 OK", {{"content-type", "application/connect+proto"}}, body};
            r.piece = piece;
            return r;
        });
        auto s = srv.settings();
        // The coroutine uses the lambda's captures by reference, so the lambda and the locals it
        // names must outlive it. run_blocking ends it within this scope. Errors are returned as
        // text and then fail the comparison with want.
        auto task = [&]() -> asio::awaitable<std::string> {
            auto opened = co_await rpc::open_server_stream(*transport(), s, "DownloadFile", "\x0a\x01p");
            if (!opened) co_return opened.error().to_string();
            dezudad_file_service_client::DownloadCollector c(std::move(opened).value());
            // The hint counts the whole HTTP body, framing and trailing junk included, so it is
            // larger than the data that comes out.
            EXPECT_EQ(c.size_hint(), body.size());
            std::string buf(1 << 20, '\0');  // grown as asked
            std::size_t size = 0;
            for (;;) {
                // size carries the count of bytes filled so far from one turn to the next. The
                // pointer is passed afresh each time because the resize below may move the buffer.
                auto step = co_await c.fill(buf.data(), buf.size(), size);
                if (!step) co_return step.error().to_string();
                if (*step == dezudad_file_service_client::DownloadCollector::Step::Done) break;
                // Starting from 1 MiB, the 12 MiB of data forces several rounds. Growth at least
                // doubles, and goes further when the collector asks for more room than that.
                buf.resize(std::max(2 * buf.size(), size + c.room_needed()));
            }
            buf.resize(size);
            co_return buf;
        };
        std::string got = common::runtime::run_blocking(rt(), task());
        EXPECT_EQ(got.size(), want.size()) << piece;
        // Compared through EXPECT_TRUE so that a mismatch prints 200 characters and not two
        // strings of 12 MiB.
        EXPECT_TRUE(got == want) << piece << ": " << got.substr(0, 200);
        EXPECT_EQ(srv.seen().at(0).body, std::string("\0\0\0\0\x03\x0a\x01p", 8));
    }
}

TEST(FileServiceLoopback, UploadRetriedSendsTheSameBodyAgain) {
    // Shared with the handler by reference: the first request gets the 503 and the next one
    // succeeds.
    int calls = 0;
    Server srv([&](const Seen&) {
        if (calls++ == 0) return Reply{"503 Service Unavailable", {}, "busy"};
        return Reply{"200 OK", {{"content-type", "application/connect+proto"}}, env(0, "\x0a\x01p") + env(2, "{}")};
    });
    auto s = srv.settings();
    const std::string data((2 << 20) + 1, 'r');
    std::vector<rpc::Payload> messages;
    messages.emplace_back(std::string("\x0a\x01p"));
    // The varint 81 80 80 01 is 1 + (1 << 21) = 2097153, the size of data.
    rpc::Payload second(std::string("\x1a\x81\x80\x80\x01", 5));  // field 3, length 2 MiB + 1
    second.append_view(data);
    // Taken before second is moved into messages, so that the test can still ask about the loan
    // once the call is over.
    auto loan = second.loan();
    messages.push_back(std::move(second));
    auto got = common::runtime::run_blocking(rt(), rpc::client_stream_call(*transport(), s, "UploadFile", std::move(messages)));
    EXPECT_EQ(outcome(got), "ok:\x0a\x01p");
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The second envelope's length, 00 20 00 06, is 2 MiB + 6: five bytes of tag and length plus
    // the data. The explicit 18 is needed because the literal contains zero bytes, at which a
    // plain C string would stop.
    const std::string want = std::string("\0\0\0\0\x03\x0a\x01p\0\x00\x20\x00\x06\x1a\x81\x80\x80\x01", 18) + data;
    for (const Seen& one : seen) {
        EXPECT_EQ(one.get("content-length"), std::to_string(want.size()));
        EXPECT_FALSE(one.has("transfer-encoding"));
        EXPECT_TRUE(one.body == want);
    }
    // The call has ended: its loan too.
    dezudad_http::Body after;
    after.append(data, loan);
    char c;
    // data itself is still alive here, so the read is refused on account of the ended loan alone.
    EXPECT_FALSE(after.read(0, &c, 1));
}

TEST(FileServiceLoopback, ServerStreamYieldsMessagesAcrossPieces) {
    const std::string big(rpc::kMessageLimit, 'b');
    Server srv([&](const Seen&) {
        Reply r{"200 OK", {{"content-type", "application/connect+proto"}},
                env(0, "a") + env(0, big) + env(0, "") + env(2, R"({"metadata":{"x":["1"]}})") + "ignored"};
        r.piece = 7001;
        return r;
    });
    auto s = srv.settings();
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto stream = co_await rpc::server_stream_call(*transport(), s, "DownloadFile", "\x0a\x01p");
        if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
        for (;;) {
            auto m = co_await stream->next();
            if (!m) {
                out.push_back(m.error().to_string());
                break;
            }
            // An empty optional marks the end of the stream. An empty message is a value of its
            // own and is recorded as "m:".
            if (!*m) break;
            out.push_back(**m == big ? "big" : "m:" + std::string(**m));
        }
        co_return out;
    };
    EXPECT_EQ(common::runtime::run_blocking(rt(), task()), (std::vector<std::string>{"m:a", "big", "m:"}));
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line, "POST /files/dezudad.file_service.v1.FilesService/DownloadFile");
    EXPECT_EQ(seen[0].get("content-type"), "application/connect+proto");
    EXPECT_EQ(seen[0].get("connect-protocol-version"), "1");
    EXPECT_EQ(seen[0].body, std::string("\0\0\0\0\x03\x0a\x01p", 8));
}

TEST(FileServiceLoopback, UploadSendsOneEnvelopePerMessageAndReadsOneReply) {
    Server srv([](const Seen&) {
        return Reply{"200 OK", {{"content-type", "application/connect+proto"}}, env(0, "\x0a\x01p") + env(2, "{}")};
    });
    auto s = srv.settings();
    // 3 MiB is 3145728, which the varint 80 80 C0 01 below spells as (64 << 14) + (1 << 21).
    const std::string data(3 << 20, 'u');
    std::vector<rpc::Payload> messages;
    messages.emplace_back(std::string("\x0a\x01p"));
    rpc::Payload second(std::string("\x1a\x80\x80\xc0\x01", 5));  // field 3, length 3 MiB
    second.append_view(data);
    messages.push_back(std::move(second));
    auto got = common::runtime::run_blocking(rt(), rpc::client_stream_call(*transport(), s, "UploadFile", std::move(messages)));
    EXPECT_EQ(outcome(got), "ok:\x0a\x01p");
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line, "POST /files/dezudad.file_service.v1.FilesService/UploadFile");
    EXPECT_EQ(seen[0].get("content-type"), "application/connect+proto");
    EXPECT_EQ(seen[0].body, std::string("\0\0\0\0\x03\x0a\x01p\0\x00\x30\x00\x05\x1a\x80\x80\xc0\x01", 18) + data);
}

TEST(FileServiceLoopback, NoServerIsUnavailable) {
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
    // block, which leaves a port number with no listener behind it.
    std::uint16_t port;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    auto base = dezudad_file_service_client::uri::parse("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(base);
    rpc::RpcClientSettings s{*base};
    auto got = common::runtime::run_blocking(rt(), rpc::unary_call(*transport(), s, "DeleteFile", ""));
    EXPECT_TRUE(outcome(got).starts_with("unavailable: request failed: ")) << outcome(got);
}

}  // namespace
