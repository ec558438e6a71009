// Texts of the transport: durations, statuses, floats, debug forms, the
// conversion of retry errors by status, and the backoff's bounds.
#include "http/connect.hpp"
#include "http/error.hpp"
#include "http/retry.hpp"
#include "http/texts.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace dezudad_http;
using namespace std::chrono_literals;

TEST(HttpTexts, Durations) {
    struct Case {
        Duration d;
        const char* text;
    } cases[] = {
        {180s, "180s"},
        {1500ms, "1.5s"},
        {100ms, "100ms"},
        {181s + 2ms, "181.002s"},
        {0ns, "0ns"},
        {999ns, "999ns"},
        {1500ns, "1.5\xC2\xB5s"},
        {1s + 1ns, "1.000000001s"},
        {std::chrono::microseconds(100), "100\xC2\xB5s"},
        {1234567ns, "1.234567ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(HttpTexts, StatusesAndFloats) {
    EXPECT_EQ(format_status(404), "404 Not Found");
    EXPECT_EQ(format_status(203), "203 Non Authoritative Information");
    EXPECT_EQ(format_status(418), "418 I'm a teapot");
    EXPECT_EQ(format_status(599), "599 <unknown status code>");
    EXPECT_EQ(format_status(306), "306 <unknown status code>");
    EXPECT_EQ(format_f32(0.1f), "0.1");
    EXPECT_EQ(format_f32(15.0f), "15");
    EXPECT_EQ(format_f32(0.123456789f), "0.12345679");
}

TEST(HttpTexts, StatusErrorShowsTheServersOwnPhrase) {
    EXPECT_EQ(HttpError::status_error(503, "Service Unavailable", "http://h/").to_string(),
              "HTTP status server error (503 Service Unavailable) for url (http://h/)");
    EXPECT_EQ(HttpError::status_error(503, "", "http://h/").to_string(),
              "HTTP status server error (503 Service Unavailable) for url (http://h/)");
    EXPECT_EQ(HttpError::status_error(503, "Slow Down", "http://h/").to_string(),
              "HTTP status server error (503 Slow Down) for url (http://h/)");
    EXPECT_EQ(HttpError::status_error(429, "", "http://h/").to_string(),
              "HTTP status client error (429 Too Many Requests) for url (http://h/)");
    EXPECT_EQ(HttpError::status_error(600, "", "http://h/").to_string(),
              "HTTP status server error (600 <unknown status code>) for url (http://h/)");
}

TEST(HttpTexts, ConversionByStatus) {
    using K = error::Kind;
    struct Case {
        retry::Error e;
        K kind;
    } cases[] = {
        {retry::Error::Client{304, std::nullopt}, K::NotModified},
        {retry::Error::Client{401, std::nullopt}, K::Unauthenticated},
        {retry::Error::Client{403, std::nullopt}, K::PermissionDenied},
        {retry::Error::Client{404, std::nullopt}, K::NotFound},
        {retry::Error::Client{409, std::nullopt}, K::AlreadyExists},
        {retry::Error::Client{412, std::nullopt}, K::Precondition},
        {retry::Error::Client{422, std::nullopt}, K::Generic},
        {retry::Error::BareRedirect{}, K::Generic},
        {retry::Error::Request{10, 10, 1s, 180s, HttpError::status_error(404, "", "http://h/")}, K::NotFound},
        {retry::Error::Request{10, 10, 1s, 180s, HttpError::status_error(503, "", "http://h/")}, K::Generic},
        {retry::Error::Request{0, 10, 0s, 180s, HttpError(HttpErrorKind::Request, "http://h/", nullptr)}, K::Generic},
        {retry::Error::Transport{std::make_shared<MessageError>("x")}, K::Generic},
    };
    for (auto& c : cases) {
        error::Error e = c.e.error();
        EXPECT_EQ(e.kind(), c.kind) << c.e.to_string();
        EXPECT_EQ(e.source(), e.held().get());
    }
}

TEST(HttpTexts, RetryErrorTexts) {
    retry::Error req = retry::Error::Request{10, 10, 181s + 2ms, 180s, HttpError::status_error(503, "", "http://h/x")};
    EXPECT_EQ(req.error().to_string(),
              "Generic error: Error after 10 retries in 181.002s, max_retries:10, retry_timeout:180s, "
              "source:HTTP status server error (503 Service Unavailable) for url (http://h/x)");
    EXPECT_EQ(req.debug_string(),
              "Request { retries: 10, max_retries: 10, elapsed: 181.002s, retry_timeout: 180s, "
              "source: HttpError { kind: Status(503), url: \"http://h/x\" } }");
    retry::Error transport = retry::Error::Transport{std::make_shared<MessageError>("disk on fire")};
    EXPECT_EQ(transport.to_string(), "Transport error: disk on fire");
    EXPECT_EQ(transport.error().debug_string(), "Generic { source: Transport { source: \"disk on fire\" } }");
    EXPECT_EQ(error::Error::http_client(HttpError::builder("bad")).debug_string(),
              "HttpClientError(HttpError { kind: Builder, source: \"bad\" })");
    EXPECT_EQ(error::Error::http_client(HttpError::builder("bad")).debug_string(true),
              "HttpClientError(\n    HttpError {\n        kind: Builder,\n        source: \"bad\",\n    },\n)");
}

TEST(HttpTexts, CloudTransportErrorChain) {
    auto inner = retry::Error(retry::Error::Client{404, std::string("nf")}).error();
    auto e = connect::CloudTransportError::http(inner);
    EXPECT_EQ(e.to_string(), inner.to_string());
    // The held error is not part of the chain: its source comes first.
    ASSERT_NE(e.source(), nullptr);
    EXPECT_NE(dynamic_cast<const retry::Error*>(e.source()), nullptr);
    EXPECT_EQ(e.reply_status(), 404);
    ASSERT_NE(e.reply_body(), nullptr);
    EXPECT_EQ(**e.reply_body(), "nf");
    EXPECT_EQ(e.debug_string(), "Http(NotFound { source: Client { status: 404, body: Some(\"nf\") } })");
    auto b = connect::CloudTransportError::body(std::make_shared<MessageError>("eof"));
    EXPECT_EQ(b.to_string(), "failed to read request body: eof");
    EXPECT_FALSE(b.reply_status());
}

TEST(HttpTexts, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated sequence is replaced once; the byte after it survives.
    EXPECT_EQ(utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(HttpBackoff, FirstDelayThenJitteredGrowthCappedAtMax) {
    Backoff b(BackoffConfig{});
    EXPECT_EQ(b.next_with(0.5), 100ms);
    // Second delay: uniform in [0.1, 0.2).
    Duration d2 = b.next_with(0.0);
    EXPECT_EQ(d2, Duration(std::chrono::nanoseconds(150000000)));
    Backoff lo(BackoffConfig{});
    lo.next_with(0.0);
    EXPECT_EQ(lo.next_with(0.0), 100ms);
    // With every draw at the top, delays double until the cap.
    Backoff hi(BackoffConfig{});
    double u = 1.0 - 1e-16;
    Duration last{};
    for (int i = 0; i < 40; ++i) last = hi.next_with(u);
    EXPECT_EQ(last, 15s);
    // Random draws stay within their bounds.
    Backoff r(BackoffConfig{});
    double prev = 0.1;
    for (int i = 0; i < 1000; ++i) {
        double d = std::chrono::duration<double>(r.next()).count();
        EXPECT_GE(d, 0.1 - 1e-9);
        EXPECT_LE(d, std::min(15.0, prev * 2.0) + 1e-9);
        prev = d;
    }
    // A nonsense configuration still never exceeds the cap.
    Backoff nan(BackoffConfig{100ms, 15s, std::numeric_limits<double>::quiet_NaN()});
    nan.next();
    EXPECT_EQ(nan.next(), 15s);
}

TEST(HttpRetry, Classification) {
    auto curl = [](int code) { return std::make_shared<CurlError>(code, "x"); };
    HttpError refused(HttpErrorKind::Request, "http://h/", curl(7));     // couldn't connect
    HttpError timeout(HttpErrorKind::Request, "http://h/", curl(28));    // timed out
    HttpError reset(HttpErrorKind::Request, "http://h/", curl(56));      // recv failure
    HttpError body(HttpErrorKind::Body, std::nullopt, curl(18));
    // Answered: a head the transport refused, a connection reset after the
    // status came; the mark, not curl's code, keeps them from being sent again.
    HttpError refused_head = HttpError(HttpErrorKind::Request, "http://h/", curl(23)).mark_answered();
    HttpError answered_reset = HttpError(HttpErrorKind::Request, "http://h/", curl(56)).mark_answered();
    HttpError unmarked_write_error(HttpErrorKind::Request, "http://h/", curl(23));
    HttpError builder = HttpError::builder("x");
    EXPECT_TRUE(retry::is_retryable(refused, false));
    EXPECT_TRUE(retry::is_retryable(reset, false));
    EXPECT_TRUE(retry::is_retryable(body, false));
    EXPECT_TRUE(retry::is_retryable(timeout, true));
    EXPECT_FALSE(retry::is_retryable(timeout, false));
    EXPECT_FALSE(retry::is_retryable(builder, true));
    EXPECT_FALSE(retry::is_retryable(refused_head, true));
    EXPECT_FALSE(retry::is_retryable(answered_reset, true));
    EXPECT_TRUE(retry::is_retryable(unmarked_write_error, true));
}
