#pragma once
// One listening HTTP or HTTPS server. Connections are read and written asynchronously by a pool
// of threads, each serving its own share of the connections, so a client that sends slowly or
// not at all holds no thread; a request whose head and body have arrived is handled on its
// connection's thread, and its answer is written back asynchronously. A new connection goes to a
// thread that is not inside a handler, where there is one. Every phase of a connection has a
// deadline (the TLS handshake, the whole request head, the body, the answer, the wait for the next
// request of a kept-alive connection), and one client address may hold only so many connections at
// once; an address at its share gets a new connection only in place of one of its kept-alive
// connections that waits for its next request. The answers waiting to be taken by clients are
// bounded in total, and a client that takes nothing of a large answer is dropped after a short
// stall, so clients that read nothing hold little memory for little time.
// When the process runs out of descriptors the server stops accepting for short, growing pauses
// (logged once per interval) instead of spinning on the connection it cannot take.
//
// Thread safety: construct, start and stop from one controlling thread. The handler is called on
// the pool threads, several requests at once.

#include "framework/http/request.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::framework::http {

struct ServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 0;  // 0: any free port (see HttpServer::port)
    // Threads reading, handling and writing requests; 0: one per processor (at least 4). A
    // handler runs on its connection's thread; when every thread of a connection's share has
    // been inside a handler for a moment (waiting on a database or a directory, say), a spare
    // thread takes that share's other connections on, up to this many spares in all. Waiting
    // clients hold no thread.
    int max_threads = 0;
    // The TLS handshake and the whole request head (request line and headers) must arrive
    // within this time of the connection's first byte, however slowly the client sends them.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // The whole body must arrive within this time after the head.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // The answer must be taken by the client within this time.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // A kept-alive connection may wait this long for its next request. A new connection waits
    // for its first byte only the head's time (header_timeout).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    // Connections one client address may hold at once. At that share, the address's oldest
    // silent connection (one that waits for the first byte of a request: new, or kept alive
    // after an answer) is closed to make room; without one, the new connection is closed at
    // once.
    int max_connections_per_address = 256;
    // Connections the server holds at once; further ones are closed at once. Keep it below the
    // process's descriptor limit, less what the process needs besides its connections.
    int max_connections = 10000;
    // While more than this many bytes of an answer wait to be taken by the client, the client
    // must take some within write_stall_timeout or it is dropped; a client that reads nothing
    // holds its answer that long, not the whole write_timeout.
    std::size_t max_pending_write_bytes = 1024 * 1024;
    std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(5)};
    // The bytes of every connection's answers not yet taken by their clients. An answer that
    // would take the total over it is answered 503 instead.
    std::size_t max_total_pending_write_bytes = 256 * 1024 * 1024;
    std::size_t max_header_bytes = 64 * 1024;  // larger heads get 431
};

// A request as the server read it, before the framework decodes it.
struct RawRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // chunked bodies already joined
    std::string remote_addr;
    bool secure = false;
    int version = 11;  // 10 or 11
};

// What the server knows of a request once its head has arrived, before any of its body is read.
struct RequestHead {
    std::string_view method;
    std::string_view target;        // as sent: path and query
    std::string_view content_type;  // the Content-Type header as sent ("" without one)
};

// What a server serves: the handler and the largest body it takes (larger ones get 413 from the
// server, unread: a declared length before any of the body, a chunked or unbounded body as soon
// as it passes the bound).
struct ServerHandler {
    std::function<Response(RawRequest&)> handle;
    // The largest body of any request.
    std::size_t max_body_bytes = 10 * 1024 * 1024;
    // The largest body of one request, decided from its head (at most max_body_bytes counts);
    // none: max_body_bytes for every request. Called on the connection's thread; it must not
    // wait.
    std::function<std::size_t(const RequestHead&)> body_limit;
};

class TlsContext;

class HttpServer {
  public:
    // Binds the socket at once (throws std::system_error when the address cannot be bound).
    // With `tls` the server speaks HTTPS.
    HttpServer(ServerHandler handler, const ServerOptions& options,
               std::shared_ptr<TlsContext> tls = nullptr,
               std::shared_ptr<spdlog::logger> logger = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();
    // Stops accepting, closes idle connections, lets running requests finish and answer (up to
    // a few seconds) and joins the threads. Safe to call twice.
    void stop();
    // The bound port.
    std::uint16_t port() const;
    // Connections open now (for tests and diagnostics).
    int connections() const;
    // Bytes of answers waiting to be taken by clients now (for tests and diagnostics).
    std::size_t pending_write_bytes() const;
    // Accepts refused by the system for want of descriptors or memory since the start.
    std::uint64_t accept_shortages() const;

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// A handler answering every request with 301 to the same path on HTTPS at `https_port` (443 left
// out of the address). The Host header must be one of `allowed_hosts`, else 400, so the redirect
// never points to a site the request named.
ServerHandler https_redirect_factory(std::uint16_t https_port,
                                     std::vector<std::string> allowed_hosts,
                                     std::shared_ptr<spdlog::logger> logger);

}  // namespace kestrane::framework::http
