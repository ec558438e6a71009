// The credential flows natively, against a scripted HTTP/1.1 responder on
// loopback: the roads the Python class does not take (a table or volume
// given by its id, which needs no lookup) and the request each flow sends.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "loopback_server.hpp"
#include "uc-client/temporary_credentials.hpp"

namespace {

namespace tc = uc_client::temporary_credentials;

common::runtime::RuntimeSlot slot(2);

// Gives every test the runtime held by the one slot. It uses EXPECT_NE because the ASSERT macros
// return without a value, which a function returning a reference cannot do.
common::runtime::Runtime& rt() {
    std::string err;
    auto* r = slot.get(&err);
    EXPECT_NE(r, nullptr) << err;
    return *r;
}

// Answers each request with the next scripted (status, body) and records
// "METHOD target body".
class Responder {
public:
    // Members are initialized in declaration order, so mu_ and replies_ exist before the server
    // that calls next(). The lambda captures this, so the object has to stay at its address; the
    // mutex member already prevents copying.
    explicit Responder(std::vector<std::pair<int, std::string>> replies)
        : replies_(replies.begin(), replies.end()), server_([this](const loopback::Seen&) { return next(); }) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/uc"; }
    // A request without a body is given as its request line alone, so an expected GET has no
    // trailing space.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& r : server_.seen()) out.push_back(r.body.empty() ? r.line : r.line + " " + r.body);
        return out;
    }

private:
    // Hands out the replies in the order requests arrive, whatever their target, so a script must
    // list them in the order the flow sends them. The lock makes the check, the read and the pop
    // one step, so two requests cannot get the same reply.
    loopback::Reply next() {
        std::lock_guard lock(mu_);
        // Used once the script has run out: an unplanned request gets a 500 and also shows up in
        // seen().
        loopback::Reply reply{"500 X", {}, "{}"};
        if (!replies_.empty()) {
            reply.status = std::to_string(replies_.front().first) + " X";
            reply.body = std::move(replies_.front().second);
            replies_.pop_front();
        }
        return reply;
    }

    std::mutex mu_;
    std::deque<std::pair<int, std::string>> replies_;
    loopback::Server server_;  // last: it stops before what its script uses goes
};

// The client's base URL carries the responder's port, so the Responder has to outlive the calls
// made through the client.
tc::TemporaryCredentialClient client(const Responder& r) {
    return tc::TemporaryCredentialClient::new_with_url(dezudad_http::CloudClient::new_unauthenticated(),
                                                       common::url::Url::parse(r.base()).value());
}

common::uuid::Uuid uuid(std::string_view text) { return common::uuid::Uuid::parse(text).value(); }

TEST(UcClientTemporaryCredentials, AnIdNeedsNoLookupAndIsSentHyphenatedInLowerCase) {
    Responder srv({{200, R"({"url":"","aws_temp_credentials":{"access_key_id":"k"}})"},
                   {200, R"({"url":"s3://v"})"}});
    auto c = client(srv);
    const auto id = uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
    auto table = common::runtime::run_blocking(rt(), c.temporary_table_credential(id, tc::TableOperation::ReadWrite));
    ASSERT_TRUE(table.ok()) << table.error().to_string();
    // The id passed in comes back with the credential, so callers get the same pair as from a
    // lookup by name.
    EXPECT_EQ(table.value().second, id);
    // Nothing was looked up, so nothing fills the empty URL.
    EXPECT_EQ(table.value().first.url, "");
    EXPECT_EQ(table.value().first.aws_temp_credentials->access_key_id, "k");
    auto volume = common::runtime::run_blocking(rt(), c.temporary_volume_credential(id, tc::VolumeOperation::Read));
    ASSERT_TRUE(volume.ok()) << volume.error().to_string();
    EXPECT_EQ(volume.value().first.url, "s3://v");
    // Comparing the whole list proves that no GET preceded either POST. The id was written in
    // upper case above and is expected in lower case here.
    EXPECT_EQ(srv.seen(), (std::vector<std::string>{
                              R"(POST /api/uc/temporary-table-credentials {"table_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","operation":"READ_WRITE"})",
                              R"(POST /api/uc/temporary-volume-credentials {"volume_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","operation":"READ_VOLUME"})",
                          }));
}

// The looked-up id is used in two forms. The request repeats the text of the lookup, braces and
// upper case included, while the returned id is the parsed value, printed hyphenated in lower
// case.
TEST(UcClientTemporaryCredentials, AFullNameIsLookedUpAndItsIdSentAsWritten) {
    Responder srv({{200, R"({"table_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","storage_location":"s3://t"})"},
                   {200, R"({"expiration_time":"9"})"}});
    auto c = client(srv);
    auto r = common::runtime::run_blocking(rt(), c.temporary_table_credential("a.b.c", tc::TableOperation::Read));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value().second.hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // The credential reply has no url, so this value can only come from the storage_location of
    // the lookup.
    EXPECT_EQ(r.value().first.url, "s3://t");
    // The reply holds the string "9", which is read as a number.
    EXPECT_EQ(r.value().first.expiration_time, 9);
    EXPECT_EQ(srv.seen(), (std::vector<std::string>{
                              "GET /api/uc/tables/a.b.c",
                              R"(POST /api/uc/temporary-table-credentials {"table_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","operation":"READ"})",
                          }));
}

// Three replies serve four calls. The table flow uses the first 404 and stops; the model version
// flow uses the second 404 for its lookup and the 403 for its POST. The last two calls use none.
TEST(UcClientTemporaryCredentials, FailuresAndWhatTheySend) {
    Responder srv({{404, R"({"error_code":"RESOURCE_NOT_FOUND","message":"no table"})"},
                   {404, R"({"error_code":"RESOURCE_NOT_FOUND","message":"no version"})"},
                   {403, R"({"error_code":"PERMISSION_DENIED","message":"denied"})"}});
    auto c = client(srv);
    auto table = common::runtime::run_blocking(rt(), c.temporary_table_credential("a.b.c", tc::TableOperation::Read));
    ASSERT_FALSE(table.ok());
    // A failed table lookup ends the flow, so no POST follows it in the list at the end.
    EXPECT_EQ(table.error().to_string(), "API error: Resource not found: no table");
    // The model version's failed lookup is passed over; the request's failure is the flow's.
    auto mv = common::runtime::run_blocking(
        rt(), c.temporary_model_version_credential("a.b.c", 0, tc::ModelVersionOperation::ReadWrite));
    ASSERT_FALSE(mv.ok());
    ASSERT_NE(mv.error().api_error(), nullptr);
    // PermissionDenied belongs to the 403 of the POST; the lookup's 404 would have shown as a
    // not-found error.
    EXPECT_EQ(mv.error().api_error()->kind(), uc_client::error::UcApiError::Kind::PermissionDenied);
    // Checked before anything is sent.
    auto name = common::runtime::run_blocking(
        rt(), c.temporary_model_version_credential("a.b", 1, tc::ModelVersionOperation::Read));
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().to_string(),
              "Common Error: Invalid Argument: full_name must be a three-level catalog.schema.model name");
    auto path = common::runtime::run_blocking(
        rt(), c.temporary_path_credential("file:///x", tc::PathOperation::CreateTable, true));
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().get<uc_client::error::Error::RequestError>(), nullptr);
    // The two-level name and the file path leave no entry. The POST body has the three name parts
    // split at the dots, but no version id, because the lookup that would have supplied one
    // failed.
    EXPECT_EQ(srv.seen(), (std::vector<std::string>{
                              "GET /api/uc/tables/a.b.c",
                              "GET /api/uc/models/a.b.c/versions/0",
                              R"(POST /api/uc/temporary-model-version-credentials {"catalog_name":"a","schema_name":"b","model_name":"c","operation":"READ_WRITE_MODEL_VERSION"})",
                          }));
}

}  // namespace
