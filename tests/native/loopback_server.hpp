// A small scripted HTTP/1.1 server on loopback for the native tests: every
// request is recorded and answered with what the script makes of it.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

using asio::ip::tcp;

// One request as serve() parsed it. Header names are stored in lower case, so has() and get() must
// be asked for "content-length", not "Content-Length".
struct Seen {
    std::string line;  // "POST /path"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool has(const std::string& name) const {
        for (const auto& h : headers) if (h.first == name) return true;
        return false;
    }
    // Returns the first match; a missing header and an empty one both give "", so use has() to
    // tell them apart.
    std::string get(const std::string& name) const {
        for (const auto& h : headers) if (h.first == name) return h.second;
        return "";
    }
};

struct Reply {
    std::string status = "200 OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Must be above zero, because the write loop advances by it. A body of 10 bytes with piece 4
    // goes out as 4, 4 and 2.
    std::size_t piece = 1 << 30;  // the body is written in pieces of this size
};

// Answers every request with what the script makes of it and records it.
class Server {
public:
    // Port 0 lets the system pick a free port, which port() then reports. The acceptor already
    // listens when the constructor returns, so a client may connect at once.
    explicit Server(std::function<Reply(const Seen&)> script)
        : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Spawned before the thread starts, since io_.run() returns at once when it has no work.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        // Makes run() return without waiting for open connections; the join then ensures that no
        // coroutine is running while the members are destroyed.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<Seen> seen() {
        // The server thread appends to seen_, so the caller gets a copy taken under the lock;
        // later requests do not show up in it.
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
            // Each connection has its own coroutine, but one thread runs them all: script calls
            // never overlap, and a script that blocks holds up every connection.
            asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket s) {
        // A client closing its connection surfaces as an exception from the read and ends this
        // coroutine. A std::exception thrown by the script also drops the connection, with no
        // reply and no record.
        try {
            // Kept across requests, because a read may bring in bytes of the next one.
            asio::streambuf buf;
            for (;;) {
                // n ends just after the blank line; the buffer may already hold part of the body.
                std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
                std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
                buf.consume(n);
                Seen req;
                std::size_t eol = head.find("\r\n");
                // Cuts at the last space before the line end, which drops the HTTP version: "POST
                // /a HTTP/1.1" becomes "POST /a".
                req.line = head.substr(0, head.rfind(' ', eol));
                // Stops at the final CRLF, the blank line that ends the head.
                for (std::size_t at = eol + 2; at + 2 < head.size();) {
                    std::size_t next = head.find("\r\n", at);
                    std::string line = head.substr(at, next - at);
                    std::size_t colon = line.find(':');
                    std::string name = line.substr(0, colon);
                    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    req.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
                    at = next + 2;
                }
                std::size_t len = req.has("content-length") ? std::stoul(req.get("content-length")) : 0;
                // Reads only what is missing: with a length of 10 and 4 bytes buffered, 6 more.
                if (len > buf.size()) {
                    co_await asio::async_read(s, buf, asio::transfer_exactly(len - buf.size()), asio::use_awaitable);
                }
                req.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + len);
                buf.consume(len);
                Reply r = script_(req);
                {
                    // Recorded before the reply is sent, so a client that has its answer finds the
                    // request in seen(). The lock is released before the next co_await.
                    std::lock_guard<std::mutex> lock(mu_);
                    seen_.push_back(std::move(req));
                }
                std::string out = "HTTP/1.1 " + r.status + "\r\ncontent-length: " + std::to_string(r.body.size()) + "\r\n";
                for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
                out += "\r\n";
                co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
                for (std::size_t at = 0; at < r.body.size(); at += r.piece) {
                    co_await asio::async_write(s, asio::buffer(r.body.data() + at, std::min(r.piece, r.body.size() - at)),
                                               asio::use_awaitable);
                }
            }
        } catch (const std::exception&) {
        }
    }

    std::function<Reply(const Seen&)> script_;
    // Declared before acceptor_, which is constructed from it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

}  // namespace loopback
