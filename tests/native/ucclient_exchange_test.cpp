// Catalog operations over a real HTTP/1.1 exchange with a scripted loopback
// server: replies decoded, error replies turned into catalog errors, bodies
// of replies that are not read, and a listing that follows page tokens.
#include <gtest/gtest.h>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "uc_rest/index.gen.hpp"

namespace {

// One scripted reply. The body is sent byte for byte with its size as content-length and is
// labelled JSON whatever it holds, which lets a test send broken JSON on purpose.
struct Canned {
    int status;
    std::string body;
};

// Answers each connection's one request with the next canned reply and
// records "METHOD target body" of every request.
class ScriptedServer {
public:
    // Port 0 makes the system choose a free port, which base() reads back. The acceptor is already
    // listening when the thread starts, so a client may connect before serve() reaches its first
    // accept. acceptor_ is built from io_ and relies on io_ being declared before it.
    explicit ScriptedServer(std::vector<Canned> replies)
        : replies_(replies.begin(), replies.end()), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // The flag must be set before the wake-up connection is made. Otherwise serve() could take
    // that connection for a request and wait for a header that never comes, while join() waits for
    // serve().
    ~ScriptedServer() {
        // A blocking accept is woken by one more connection.
        stopping_ = true;
        asio::error_code ec;
        asio::io_context wake;
        asio::ip::tcp::socket s(wake);
        // This overload reports a failed connect through ec; an exception leaving a destructor
        // would end the program.
        s.connect(acceptor_.local_endpoint(), ec);
        // The thread uses the acceptor, the mutex and both queues, so it has to finish before
        // those members are destroyed. Destroying a thread that is still joinable would also
        // terminate the process.
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/"; }
    // Returns a copy made under the lock, because serve() may append from its own thread while the
    // test looks at the list.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Handles connections strictly one after another on the server's thread: accept, read one
    // request, record it, answer, shut down. Replies therefore go out in script order, whatever
    // the request asks for.
    void serve() {
        for (;;) {
            asio::ip::tcp::socket socket(io_);
            asio::error_code ec;
            acceptor_.accept(socket, ec);
            // The flag is tested after accept returns because that call is where the thread blocks
            // between requests.
            if (ec || stopping_) return;
            asio::streambuf buf;
            // read_until returns the length up to and including the blank line, but the buffer may
            // already hold bytes beyond it. Those are the beginning of the body and are split off
            // below.
            std::size_t header_end = asio::read_until(socket, buf, "\r\n\r\n", ec);
            // A connection that closes before its header is complete is dropped: nothing is
            // recorded and no reply is used up.
            if (ec) continue;
            std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
            std::string head = data.substr(0, header_end);
            std::string body = data.substr(header_end);
            std::size_t length = 0;
            // The header is looked for in two spellings only. If neither is found, length stays 0
            // and the body is whatever arrived together with the header. stoul stops at the line
            // break after the digits.
            for (std::string key : {"content-length: ", "Content-Length: "}) {
                if (auto p = head.find(key); p != std::string::npos) length = std::stoul(head.substr(p + key.size()));
            }
            // Only the missing part is read. With a length of 40 and 15 bytes already buffered,
            // rest gets 25 bytes, and asio::read returns once they are all there or ec is set.
            if (body.size() < length) {
                std::string rest(length - body.size(), '\0');
                asio::read(socket, asio::buffer(rest), ec);
                body += rest;
            }
            std::string line = head.substr(0, head.find("\r\n"));
            // "GET /api/schemas/c.s HTTP/1.1" becomes "GET /api/schemas/c.s", the form that the
            // tests compare.
            line = line.substr(0, line.rfind(' '));  // drop the version
            // Used once the script has run out, so that an unexpected extra request is still
            // recorded and answered rather than left hanging.
            Canned reply{500, ""};
            {
                std::lock_guard lock(mu_);
                // The request is recorded before its reply is written, so a client that has its
                // reply will find the request in requests(). The lock is released before the
                // network write.
                requests_.push_back(line + (body.empty() ? "" : " " + body));
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            // "connection: close" tells the client not to reuse the socket, since the loop serves
            // a single request on each.
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\ncontent-type: application/json\r\n"
                              "content-length: " + std::to_string(reply.body.size()) + "\r\nconnection: close\r\n\r\n" +
                              reply.body;
            asio::write(socket, asio::buffer(out), ec);
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    // Guards requests_, which the test thread reads while the server thread writes. replies_ is
    // filled before the thread starts and is touched by that thread alone afterwards.
    std::mutex mu_;
    std::atomic<bool> stopping_{false};
    std::deque<Canned> replies_;
    std::vector<std::string> requests_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// One runtime, created on first use and shared by the tests here. It is held by a plain static
// pointer and never deleted, so no destructor runs for it at program exit.
common::runtime::Runtime& runtime() {
    static common::runtime::Runtime* rt = [] {
        std::string error;
        auto* r = common::runtime::Runtime::create(2, &error);
        EXPECT_NE(r, nullptr) << error;
        return r;
    }();
    return *rt;
}

namespace cg = uc_client::codegen;
using Root = cg::client::UnityCatalogClientEntryPoints;

// Only the address is taken from the server, so the server must outlive the requests made through
// the returned client.
Root client(const ScriptedServer& server) {
    auto url = common::url::Url::parse(server.base());
    return Root(dezudad_http::CloudClient::new_with_token("tok"), std::move(url).value());
}

// The builder B of one operation, its required fields given.
template <class B, class... A>
B op(const Root& uc, A&&... a) {
    // Each builder type names its own Service, which is made here from the client and base URL
    // held by uc. The remaining arguments go to the builder's constructor in the order given.
    return B(typename B::Service(uc.cloud_client(), uc.base_url()), std::forward<A>(a)...);
}

template <class B>
auto send(B builder) {
    // Blocks the test thread until the operation has finished on the shared runtime. send() is
    // called on an rvalue, so the builder is used up.
    return common::runtime::run_blocking(runtime(), std::move(builder).send());
}

// Replies are handed out by position, so the five calls below must stay in the order of the five
// entries.
TEST(UcClientExchange, RepliesErrorsAndUnreadBodies) {
    ScriptedServer server({
        {200, R"({"name":"s","catalog_name":"c","full_name":"c.s","comment":"hi"})"},
        {404, R"({"error_code":"RESOURCE_NOT_FOUND","message":"Schema 'c.x' does not exist."})"},
        {200, "not json at all"},
        {200, "{}"},
        {409, "plain text"},
    });
    auto uc = client(server);
    auto got = send(op<cg::schemas::GetSchemaBuilder>(uc, "c.s"));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value().full_name, "c.s");
    EXPECT_EQ(got.value().comment, "hi");

    auto missing = send(op<cg::schemas::GetSchemaBuilder>(uc, "c.x"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "API error: Resource not found: Schema 'c.x' does not exist.");

    // A delete reads no body, so any 2xx reply is a success.
    auto deleted = send(op<cg::schemas::DeleteSchemaBuilder>(uc, "c.s").with_force(true));
    // The reply to this call was "not json at all", which would have been an error if the body had
    // been decoded.
    EXPECT_TRUE(deleted.ok());

    auto empty = send(op<cg::catalogs::GetCatalogBuilder>(uc, "c"));
    // The reply {} has none of the catalog's fields, and it still decodes instead of failing on a
    // missing one.
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().name, "");

    auto conflict = send(uc.create_schema("s", "c").with_comment(""));
    ASSERT_FALSE(conflict.ok());
    // "plain text" is not an error object, so the status and the entire body are shown. The 404
    // above carried a known code and got the wording of its kind.
    EXPECT_EQ(conflict.error().to_string(), "API error: API error 409: [] plain text");

    EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                     "GET /api/schemas/c.s",
                                     "GET /api/schemas/c.x",
                                     "DELETE /api/schemas/c.s?force=true",
                                     "GET /api/catalogs/c",
                                     R"(POST /api/schemas {"name":"s","catalog_name":"c","comment":""})",
                                 }));
}

TEST(UcClientExchange, MalformedReplyIsAnErrorOfItsOwn) {
    const std::string bodies[] = {R"({"name":"s"} trailing)", "", "[1,2]", "null"};
    // Each body gets a server of its own, with a single reply in its script. All are sent with
    // status 200, so the failure comes from decoding and not from the status.
    for (const auto& body : bodies) {
        ScriptedServer server({{200, body}});
        auto uc = client(server);
        auto got = send(op<cg::schemas::GetSchemaBuilder>(uc, "c.s"));
        ASSERT_FALSE(got.ok()) << body;
        ASSERT_NE(got.error().get<uc_client::error::Error::MalformedResponse>(), nullptr) << got.error().to_string();
        // rfind with start position 0 can only match at the beginning, so this is a prefix test.
        // The rest of the text depends on the body.
        EXPECT_EQ(got.error().to_string().rfind("Malformed response: ", 0), 0u);
    }
}

TEST(UcClientExchange, ListingFollowsPageTokens) {
    ScriptedServer server({
        {200, R"({"schemas":[{"name":"a"},{"name":"b"}],"next_page_token":"p2"})"},
        {200, R"({"schemas":[{"name":"c"}],"next_page_token":""})"},
    });
    auto uc = client(server);
    // The caller's page token is not sent, because the listing starts at the first page and sets
    // the token itself from each reply. The requests compared below show page_token=p2 in the
    // second one only.
    auto all = send(uc.list_schemas("main").with_max_results(10).with_page_token("ignored"));
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    std::vector<std::string> names;
    for (const auto& s : all.value()) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // Comparing the whole list also proves that no third request was made after the last page. The
    // filter and the page size are repeated for each page.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                     "GET /api/schemas?catalog_name=main&max_results=10",
                                     "GET /api/schemas?catalog_name=main&max_results=10&page_token=p2",
                                 }));
}

TEST(UcClientExchange, RequestsThatCannotBeBuiltFailWithoutSending) {
    // The scripted reply would decode as a catalog, so a request that did get out would make the
    // first check fail instead of passing for some other reason.
    ScriptedServer server({{200, "{}"}});
    // A token that is not a valid header value.
    auto bad_token = Root(dezudad_http::CloudClient::new_with_token("a\r\nx-injected: 1"),
                                                   common::url::Url::parse(server.base()).value());
    auto r1 = send(op<cg::catalogs::GetCatalogBuilder>(bad_token, "c"));
    ASSERT_FALSE(r1.ok());
    // A header value cannot contain a line break, so the failure arises while the request is being
    // built and is reported as a client error.
    EXPECT_NE(r1.error().get<uc_client::error::Error::ClientError>(), nullptr) << r1.error().to_string();
    // A base URL whose scheme the transport does not serve.
    auto file = Root(dezudad_http::CloudClient::new_unauthenticated(),
                                              common::url::Url::parse("file:///tmp/x").value());
    auto r2 = send(op<cg::catalogs::GetCatalogBuilder>(file, "c"));
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(r2.error().get<uc_client::error::Error::ClientError>(), nullptr) << r2.error().to_string();
    // A base URL that cannot take a path.
    auto opaque = Root(dezudad_http::CloudClient::new_unauthenticated(),
                                                common::url::Url::parse("mailto:someone").value());
    auto r3 = send(op<cg::catalogs::GetCatalogBuilder>(opaque, "c"));
    ASSERT_FALSE(r3.ok());
    // Here the URL join fails before the transport is involved, hence MalformedUrl and not
    // ClientError as in the two cases above.
    EXPECT_NE(r3.error().get<uc_client::error::Error::MalformedUrl>(), nullptr) << r3.error().to_string();
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
