// The control-plane client's requests as built (URL, query, body) and its
// error texts; the exchanges themselves run against the local server in
// tests/test_cp_client.py.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "control-plane-client/client.hpp"

namespace {

namespace cp = dezudad_control_plane_client;

// Parses `base` and hands it to an unauthenticated client. A failed EXPECT does not end the
// function and `value()` is taken either way, so `base` must be a URL that parses.
cp::ExecutionClient client_at(std::string_view base) {
    auto url = common::url::Url::parse(base);
    EXPECT_TRUE(url.ok());
    return cp::ExecutionClient(dezudad_http::CloudClient::new_unauthenticated(), std::move(url).value());
}

// Gives the URL a builder would ask for, without sending: the operation comes from the builder's
// type, the path and query values from its request.
template <class B>
std::string url_of(const B& builder) {
    auto href = cp::detail::Rest::request_href(builder.client, B::operation(), &builder.request);
    EXPECT_TRUE(href.ok());
    return href.ok() ? href.value() : std::string();
}

template <class B>
std::string body_of(const B& builder) {
    auto prepared = builder.prepare();
    EXPECT_TRUE(prepared.ok());
    const auto& body = prepared.value().builder.request().body;
    return body ? body->copy() : std::string("<none>");
}

// Names are hierarchical: "/" separates segments, every other character that
// could leave the segment (or reach the query or fragment) is encoded.
TEST(ControlPlaneClient, NamesStayInsideTheirPathSegments) {
    const auto c = client_at("http://h/api");
    // Each name is tried in a GET and in a cancel, which adds "/cancel" after it. Slashes are put
    // in as given: an empty name leaves "v1/" and "v1//cancel", and a leading slash is kept. ".."
    // becomes %2E%2E, while "=" stays as it is.
    struct Case {
        std::string_view name, get, cancel;
    } cases[] = {
        {"workflows/abc", "http://h/api/v1/workflows/abc", "http://h/api/v1/workflows/abc/cancel"},
        {"/workflows/abc", "http://h/api/v1//workflows/abc", "http://h/api/v1//workflows/abc/cancel"},
        {"", "http://h/api/v1/", "http://h/api/v1//cancel"},
        {"workflows/a?b=1#f", "http://h/api/v1/workflows/a%3Fb=1%23f", "http://h/api/v1/workflows/a%3Fb=1%23f/cancel"},
        {"workflows/../environments/x", "http://h/api/v1/workflows/%2E%2E/environments/x",
         "http://h/api/v1/workflows/%2E%2E/environments/x/cancel"},
        {"workflows/a b\t", "http://h/api/v1/workflows/a%20b%09", "http://h/api/v1/workflows/a%20b%09/cancel"},
        {"workflows/50%\\x", "http://h/api/v1/workflows/50%25%5Cx", "http://h/api/v1/workflows/50%25%5Cx/cancel"},
        {"workflows/\xc3\xa9", "http://h/api/v1/workflows/%C3%A9", "http://h/api/v1/workflows/%C3%A9/cancel"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(url_of(c.workflow(std::string(k.name)).get()), k.get) << k.name;
        EXPECT_EQ(url_of(c.workflow(std::string(k.name)).cancel_workflow()), k.cancel) << k.name;
    }
}

TEST(ControlPlaneClient, BaseUrlsAndQueries) {
    EXPECT_EQ(url_of(client_at("http://h/api/").list_workflows()), "http://h/api/v1/workflows");
    EXPECT_EQ(url_of(client_at("http://h").list_environments()), "http://h/v1/environments");
    // The base's query and fragment do not reach the request.
    EXPECT_EQ(url_of(client_at("http://h/api?x=1#y").list_container_images()), "http://h/api/v1/containerImages");
    auto c = client_at("http://h/");
    // A value that was set is sent even when empty or negative: `parent_workflow=` appears,
    // whereas the page token, never set, is left out.
    EXPECT_EQ(url_of(c.list_workflows().with_page_size(-3).with_parent_workflow("")),
              "http://h/v1/workflows?page_size=-3&parent_workflow=");
    // The query is form-encoded, unlike the path: a blank becomes "+" and "/" becomes %2F. The
    // parameters keep a fixed order, page token before parent, though the calls came the other way
    // round.
    EXPECT_EQ(url_of(c.list_workflows().with_parent_workflow("workflows/a b&c").with_page_token("t 1")),
              "http://h/v1/workflows?page_token=t+1&parent_workflow=workflows%2Fa+b%26c");
    EXPECT_EQ(url_of(c.build_environment({})), "http://h/v1/environments:build");
}

TEST(ControlPlaneClient, Bodies) {
    auto c = client_at("http://h/");
    EXPECT_EQ(body_of(c.build_container_image()), "{}");
    EXPECT_EQ(body_of(c.workflow("workflows/a\"b").cancel_workflow()), "{\"name\":\"workflows/a\\\"b\"}");
    // An empty name is left out of the JSON, so the body is "{}", which is still a body, while the
    // GET below has none.
    EXPECT_EQ(body_of(c.workflow("").cancel_workflow()), "{}");
    EXPECT_EQ(body_of(c.workflow("workflows/a").get()), "<none>");
    auto prepared = c.build_container_image().prepare();
    ASSERT_TRUE(prepared.ok());
    const std::string* type = dezudad_http::find_header(prepared.value().builder.request().headers, "content-type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "application/json");
}

TEST(ControlPlaneClient, ErrorTexts) {
    using E = cp::error::Error;
    EXPECT_EQ(E(E::MalformedUrl{common::url::ParseError::EmptyHost}).to_string(), "malformed URL: empty host");
    EXPECT_EQ(E(E::InvalidRequest{"the writer's text"}).to_string(), "the writer's text");
    EXPECT_EQ(E(E::RepeatedPageToken{"A"}).to_string(),
              "the listing was stopped: the server answered with the page token \"A\", which this listing had "
              "already sent, so further pages would never end");
}

// The item stream of a list builder runs the paging walk over the builder:
// the builder's own page token goes with the first page, the page size
// stays on every page.
TEST(ControlPlaneClient, ListBuildersAreItemStreams) {
    using B = cp::workflow_api::ListWorkflowsBuilder;
    static_assert(rest::ListBuilder<cp::detail::ControlPlaneFamily, B>);
    auto builder = client_at("http://h/").list_workflows().with_page_size(2).with_page_token("t0");
    rest::PageStream<cp::detail::ControlPlaneFamily, B> pages(std::move(builder));
    // The walk takes its budget from the page size set on the builder, here 2.
    EXPECT_EQ(pages.budget(), 2);
    EXPECT_EQ(url_of(pages.builder()), "http://h/v1/workflows?page_size=2&page_token=t0");
}

}  // namespace
