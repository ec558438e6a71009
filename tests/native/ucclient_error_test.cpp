// The catalog client's error value: decoding of error replies, the mapping
// of transport failures, and the display and debug texts users see.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/retry.hpp"
#include "uc-client/error.hpp"

namespace {

using uc_client::error::Error;
using uc_client::error::UcApiError;
using Kind = UcApiError::Kind;

// Copies the API error out of e so that the caller can compare its fields without a null test. If
// e holds some other variant, the failure is recorded together with e's text and a placeholder of
// kind Other is returned, so the test runs on to its next check instead of dereferencing null.
UcApiError api_of(const Error& e) {
    const UcApiError* api = e.api_error();
    EXPECT_NE(api, nullptr) << e.to_string();
    return api ? *api : UcApiError(Kind::Other, "");
}

// Every row is decoded with status 418, so the kind can only have come from the code string. The
// second half covers near misses, which must end as Other rather than as the closest known kind.
TEST(UcClientError, KnownCodesSelectTheirKindWhateverTheStatus) {
    struct Case {
        const char* code;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"INVALID_PARAMETER_VALUE", Kind::InvalidParameter, "Invalid parameter: m"},
        {"UNAUTHENTICATED", Kind::Unauthenticated, "Unauthenticated: m"},
        {"PERMISSION_DENIED", Kind::PermissionDenied, "Permission denied: m"},
        {"RESOURCE_NOT_FOUND", Kind::NotFound, "Resource not found: m"},
        {"RESOURCE_ALREADY_EXISTS", Kind::AlreadyExists, "Resource already exists: m"},
        {"REQUEST_LIMIT_EXCEEDED", Kind::RequestLimitExceeded, "Request limit exceeded: m"},
        {"INTERNAL_ERROR", Kind::InternalError, "Internal server error: m"},
        {"TEMPORARILY_UNAVAILABLE", Kind::TemporarilyUnavailable, "Temporarily unavailable: m"},
    };
    for (const auto& c : cases) {
        auto e = UcApiError::from_api_response(418, c.code, "m");
        EXPECT_EQ(e.kind(), c.kind) << c.code;
        EXPECT_EQ(e.to_string(), c.text);
        // The outer Error only puts "API error: " in front of the inner text, so one table column
        // serves both checks: "Resource not found: m" becomes "API error: Resource not found: m".
        EXPECT_EQ(Error::api(e).to_string(), std::string("API error: ") + c.text);
    }
    // The match is exact: case and surrounding blanks count.
    for (const char* code : {"resource_not_found", " RESOURCE_NOT_FOUND", "RESOURCE_NOT_FOUND "}) {
        auto e = UcApiError::from_api_response(404, code, "gone");
        EXPECT_EQ(e.kind(), Kind::Other);
        EXPECT_EQ(e.error_code(), code);
        // An unmatched code is kept as received, blanks included, and shown in brackets after the
        // status. " RESOURCE_NOT_FOUND" therefore reads "API error 404: [ RESOURCE_NOT_FOUND]
        // gone".
        EXPECT_EQ(e.to_string(), std::string("API error 404: [") + code + "] gone");
    }
}

TEST(UcClientError, ErrorRepliesDecodeOrFallBackToTheBodyText) {
    struct Case {
        const char* name;
        std::string body;
        Kind kind;
        std::string code;     // Other only
        std::string message;
    };
    // The plain object form, used as it stands by the first row and wrapped in blanks, tabs and
    // line breaks by another. The other RESOURCE_NOT_FOUND rows must decode to the same kind and
    // message, although their key spelling, extra keys or array layout differ.
    const std::string nf = R"({"error_code":"RESOURCE_NOT_FOUND","message":"no such schema"})";
    const Case cases[] = {
        {"object", nf, Kind::NotFound, "", "no such schema"},
        {"camel key", R"({"errorCode":"RESOURCE_NOT_FOUND","message":"no such schema"})", Kind::NotFound, "",
         "no such schema"},
        {"extra key skipped", R"({"details":[{"a":[1,{"b":null}]}],"error_code":"RESOURCE_NOT_FOUND","message":"no such schema"})",
         Kind::NotFound, "", "no such schema"},
        {"array form", R"(["RESOURCE_NOT_FOUND","no such schema"])", Kind::NotFound, "", "no such schema"},
        {"whitespace around", " \n" + nf + "\t\r\n ", Kind::NotFound, "", "no such schema"},
        {"unknown code", R"({"error_code":"TEAPOT","message":"short"})", Kind::Other, "TEAPOT", "short"},
    };
    for (const auto& c : cases) {
        // parse_error returns the general Error, so api_of also checks that each body ended up as
        // an API error and not as a malformed response.
        const auto api = api_of(uc_client::error::parse_error(404, c.body));
        EXPECT_EQ(api.kind(), c.kind) << c.name;
        EXPECT_EQ(api.message(), c.message) << c.name;
        // TEAPOT is the one row of kind Other. It shows that the status handed to parse_error and
        // the unrecognised code both survive decoding.
        if (c.kind == Kind::Other) {
            EXPECT_EQ(api.status(), 404) << c.name;
            EXPECT_EQ(api.error_code(), c.code) << c.name;
        }
    }
}

TEST(UcClientError, BodiesThatAreNotAnErrorObjectBecomeOtherWithTheWholeBody) {
    // These bodies break different rules of the error object. The two spellings of the code key
    // count as one field given twice, the code must be present and must be a string, nothing but
    // whitespace may follow the object, and the array form needs both elements.
    const std::string bodies[] = {
        R"({"error_code":"RESOURCE_NOT_FOUND","errorCode":"RESOURCE_NOT_FOUND","message":"x"})",  // duplicate
        R"({"message":"only a message"})",
        R"({"error_code":null,"message":"x"})",
        R"({"error_code":7,"message":"x"})",
        R"({"error_code":"RESOURCE_NOT_FOUND","message":"x"} trailing)",
        R"(["RESOURCE_NOT_FOUND"])",
        "<html>Bad Gateway</html>",
        "",
    };
    for (const auto& body : bodies) {
        const auto api = api_of(uc_client::error::parse_error(502, body));
        EXPECT_EQ(api.kind(), Kind::Other) << body;
        EXPECT_EQ(api.status(), 502) << body;
        EXPECT_EQ(api.error_code(), "") << body;
        // The message is the complete body even when part of it could be read:
        // {"error_code":7,"message":"x"} yields that whole JSON text and not x. The user thus sees
        // everything the server sent.
        EXPECT_EQ(api.message(), body);
    }
    // An absent body counts as empty; the text ends in "[]" and one blank.
    EXPECT_EQ(uc_client::error::parse_error(503, std::nullopt).to_string(), "API error: API error 503: [] ");
    // Invalid UTF-8 shows U+FFFD per invalid sequence.
    const auto api = api_of(uc_client::error::parse_error(400, std::string("a\xff" "b\xc3", 4)));
    // The four input bytes are a, FF, b and C3. FF never occurs in UTF-8, and C3 opens a two-byte
    // sequence that the end of the text cuts off, so each turns into EF BF BD. The literals are
    // split before b because a hex escape would otherwise take it in as one more digit.
    EXPECT_EQ(api.message(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// Wraps one outcome of the retry layer in the error type that from_api_send accepts. Since the
// parameter is the variant itself, a test can pass an alternative such as Error::Client directly
// and have it converted.
dezudad_http::SendRawError retry_failure(dezudad_http::retry::Error::Variant v) {
    return dezudad_http::SendRawError(dezudad_http::retry::Error(std::move(v)));
}

TEST(UcClientError, SendFailuresWithAStatusAreDecodedOthersAreClientErrors) {
    using dezudad_http::retry::Error;
    // A client error reply keeps its status and body.
    auto e = uc_client::error::Error::from_api_send(
        retry_failure(Error::Client{409, R"({"error_code":"RESOURCE_ALREADY_EXISTS","message":"t exists"})"}));
    EXPECT_EQ(e.to_string(), "API error: Resource already exists: t exists");
    // A 304 without a body goes the same way.
    e = uc_client::error::Error::from_api_send(retry_failure(Error::Client{304, std::nullopt}));
    // Status 304 lies outside the 4xx and 5xx ranges, yet it still becomes an API error and keeps
    // its number.
    EXPECT_EQ(api_of(e).status(), 304);
    EXPECT_EQ(api_of(e).message(), "");
    // Retries spent on a server error: only the status is left.
    e = uc_client::error::Error::from_api_send(retry_failure(Error::Request{
        10, 10, std::chrono::seconds(3), std::chrono::seconds(180),
        dezudad_http::HttpError::status_error(503, "", "http://h/api/schemas")}));
    // The attempt counts, the durations and the URL of the request do not reach the text. It
    // equals what parse_error(503, std::nullopt) gives in the test of undecodable bodies.
    EXPECT_EQ(e.to_string(), "API error: API error 503: [] ");
    // No status: ClientError around the transport's Generic error.
    e = uc_client::error::Error::from_api_send(retry_failure(Error::BareRedirect{}));
    // get returns null when another variant is held, so this pins the variant itself, which a
    // comparison of texts alone would not do.
    ASSERT_NE(e.get<uc_client::error::Error::ClientError>(), nullptr);
    EXPECT_EQ(e.to_string(),
              "Client Error: Generic error: Received redirect without LOCATION, this normally indicates an "
              "incorrectly configured region");
    e = uc_client::error::Error::from_api_send(
        retry_failure(Error::Transport{std::make_shared<dezudad_http::MessageError>("service down")}));
    // Each layer adds its own prefix: ClientError, then the Generic kind, then the retry layer's
    // "Transport error: ", and last the message of the wrapped source.
    EXPECT_EQ(e.to_string(), "Client Error: Generic error: Transport error: service down");
    // A signer's error is kept unchanged.
    e = uc_client::error::Error::from_api_send(dezudad_http::SendRawError(dezudad_http::error::Error(
        dezudad_http::error::Kind::Unauthenticated, std::make_shared<dezudad_http::MessageError>("no token"))));
    // The kind stays Unauthenticated and supplies its own wording. No "Generic error: " layer is
    // put around it, unlike in the two cases before.
    EXPECT_EQ(e.to_string(), "Client Error: The operation lacked valid authentication credentials: no token");
}

TEST(UcClientError, DisplayAndDebugTextsOfEveryVariant) {
    using E = uc_client::error::Error;
    E api = E::api(UcApiError::from_api_response(404, "RESOURCE_NOT_FOUND", "no \"x\""));
    // Quotes inside a message are escaped in the debug text, so the field's end stays
    // recognisable. The display text inserts messages as they are.
    EXPECT_EQ(api.debug_string(), R"(Api(NotFound { message: "no \"x\"" }))");
    // Passing true selects the pretty form: one field per line, four more blanks for each level,
    // and a comma after every field, the last one included.
    EXPECT_EQ(api.debug_string(true), "Api(\n    NotFound {\n        message: \"no \\\"x\\\"\",\n    },\n)");
    E other = E::api(UcApiError::other(502, "", "bad"));
    EXPECT_EQ(other.debug_string(), R"(Api(Other { status: 502, error_code: "", message: "bad" }))");

    E generic = E::generic("why");
    EXPECT_EQ(generic.to_string(), "Generic error: why");
    EXPECT_EQ(generic.debug_string(true), "Generic(\n    \"why\",\n)");

    E url = E(E::MalformedUrl{common::url::ParseError::EmptyHost});
    EXPECT_EQ(url.to_string(), "Malformed url: empty host");
    EXPECT_EQ(url.debug_string(), "MalformedUrl { source: EmptyHost }");

    E json = E(E::MalformedResponse{common::json::Error{"trailing characters", 1, 3}});
    EXPECT_EQ(json.to_string(), "Malformed response: trailing characters at line 1 column 3");

    // Reading a reply's body failed: the transport's text after the prefix.
    auto cut = dezudad_http::HttpError::status_error(503, "", "http://h/api/schemas");
    E body = E(E::RequestError{cut});
    // The expected text is built from cut itself, so only the prefix is fixed here and the
    // transport's wording may change without breaking this check.
    EXPECT_EQ(body.to_string(), "HTTP client error: " + cut.to_string());

    E common_err = E(E::Common{uc_proto::error::Error::invalid_argument("bad name")});
    EXPECT_EQ(common_err.to_string(), "Common Error: Invalid Argument: bad name");
    EXPECT_EQ(common_err.debug_string(), R"(Common { source: InvalidArgument("bad name") })");

    uc_client::error::DeltaErrorModel model{"conflict", uc_client::error::DeltaErrorType::CommitVersionConflictException,
                                            409, std::nullopt};
    E delta = E(E::Delta{model});
    EXPECT_EQ(delta.to_string(), "Delta API error 409: [CommitVersionConflictException] conflict");
    // The debug text lists every field of the model, with an absent stack written as None. The
    // display text above leaves the stack out altogether.
    EXPECT_EQ(delta.debug_string(),
              R"(Delta(DeltaErrorModel { message: "conflict", error_type: CommitVersionConflictException, code: 409, stack: None }))");

    // A nested transport error keeps the pretty form's indentation.
    E client = E(E::ClientError{dezudad_http::error::Error(
        dezudad_http::error::Kind::Generic, std::make_shared<dezudad_http::MessageError>("m"))});
    // Two levels of nesting put the inner source line at eight blanks, and each closing brace
    // returns to the indentation of the line that opened it.
    EXPECT_EQ(client.debug_string(true), "ClientError {\n    source: Generic {\n        source: \"m\",\n    },\n}");
}

}  // namespace
