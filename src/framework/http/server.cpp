#include "framework/http/server.hpp"

#include "framework/http/middleware.hpp"
#include "framework/http/tls_context.hpp"
#include "framework/net/descriptors.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrane::framework::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

int processors() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

class SessionBase {
  public:
    virtual ~SessionBase() = default;
    // Closes the connection unless a request of it is being handled (`force`: in any case).
    virtual void close_soon(bool force) = 0;
    // When the connection is kept alive and waits for its next request, marks it so that it
    // takes none any more, closes it soon and returns true; otherwise false. Any thread.
    virtual bool evict() = 0;
};

using Registry = std::list<std::weak_ptr<SessionBase>>;

}  // namespace

class HttpServer::Impl {
  public:
    Impl(ServerHandler h, const ServerOptions& o, std::shared_ptr<TlsContext> t,
         std::shared_ptr<spdlog::logger> l)
        : handler(std::move(h)),
          opt(o),
          tls(std::move(t)),
          logger(std::move(l)),
          accept_timer(io),
          watch_timer(io),
          acceptor(io) {
        if (opt.max_threads <= 0) opt.max_threads = std::max(4, processors());
        // The default hint: a spare thread may run a context beside its own thread.
        for (int i = 0; i < opt.max_threads; ++i)
            ios.push_back(std::make_unique<asio::io_context>());
        shares = std::make_unique<Share[]>(ios.size());
        tcp::endpoint ep(asio::ip::make_address(opt.address), opt.port);
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
        port = acceptor.local_endpoint().port();
        pause.emplace(fmt::format("{} port {}:{}", tls ? "HTTPS" : "HTTP", opt.address, port),
                      logger);
    }

    // Takes a connection slot for `addr`; false when the server is full, or the address is at
    // its share and none of its connections is silent: waiting for the first byte of a request
    // (a new connection, its TLS handshake included, or a kept-alive one). The oldest silent one
    // is evicted instead: it gives its slot up when it closes, a moment later. So a client that
    // keeps reopening silent connections cannot keep another client of its address out.
    bool admit(const std::string& addr) {
        // Sessions locked here are let go after the lock: the last owner's release takes it.
        std::vector<std::shared_ptr<SessionBase>> held;
        std::lock_guard l(mu);
        Address& a = per_address[addr];
        bool room = total < opt.max_connections;
        if (room && a.count >= opt.max_connections_per_address) {
            room = false;
            for (auto& w : a.sessions) {
                auto s = w.lock();
                if (!s) continue;
                const bool evicted = s->evict();
                held.push_back(std::move(s));
                if (evicted) {
                    room = true;
                    break;
                }
            }
        }
        if (!room) {
            if (a.count == 0) per_address.erase(addr);
            return false;
        }
        ++a.count;
        ++total;
        return true;
    }
    Registry::iterator enlist(const std::string& addr, std::weak_ptr<SessionBase> s) {
        std::lock_guard l(mu);
        Registry& r = per_address[addr].sessions;
        return r.insert(r.end(), std::move(s));
    }
    void release(const std::string& addr, std::optional<Registry::iterator> it) {
        std::lock_guard l(mu);
        auto a = per_address.find(addr);
        if (a != per_address.end()) {
            if (it) a->second.sessions.erase(*it);
            if (--a->second.count <= 0) per_address.erase(a);
        }
        --total;
    }
    void close_all(bool force) {
        std::vector<std::shared_ptr<SessionBase>> open;
        {
            std::lock_guard l(mu);
            for (auto& [addr, a] : per_address)
                for (auto& w : a.sessions)
                    if (auto s = w.lock()) open.push_back(std::move(s));
        }
        for (auto& s : open) s->close_soon(force);
    }

    // Takes `n` bytes of the total of answers waiting for clients; false (nothing taken) when
    // they do not fit, unless `always`.
    bool reserve_write(std::size_t n, bool always) {
        std::size_t now = pending_writes.load();
        do {
            if (!always && now + n > opt.max_total_pending_write_bytes && now > 0) return false;
        } while (!pending_writes.compare_exchange_weak(now, now + n));
        return true;
    }
    void release_write(std::size_t n) { pending_writes -= n; }

    void accept();

    ServerHandler handler;
    ServerOptions opt;
    std::shared_ptr<TlsContext> tls;
    std::shared_ptr<spdlog::logger> logger;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> busy{0};
    std::atomic<std::size_t> pending_writes{0};

    // Declared before the I/O context: sessions still queued in it release their slots here
    // when it is destroyed.
    mutable std::mutex mu;
    struct Address {
        int count = 0;
        Registry sessions;  // in the order they came, oldest first
    };
    std::map<std::string, Address> per_address;
    int total = 0;

    asio::io_context io;
    // One context per thread: a connection lives on one context, and its handlers run on the
    // thread running it, so nothing is shared between threads on the way of a request (handing
    // requests to a shared pool measured at half the rate). Each connection's work runs in a
    // strand of its own, so a spare thread may run a context beside its own thread.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    struct Share {
        std::atomic<int> runners{1};             // threads running the context
        std::atomic<int> inside{0};              // of them, inside a handler
        std::atomic<std::uint64_t> finished{0};  // handlers that have returned
        // What the watch saw last time (on the accept thread only).
        bool seen_stuck = false;
        std::uint64_t seen_finished = 0;
    };
    std::unique_ptr<Share[]> shares;
    std::size_t next = 0;

    // The context for a new connection: the next one in turn whose threads are not all inside a
    // handler, so that a slow handler does not collect new connections behind it.
    std::size_t pick_context() {
        const std::size_t n = ios.size();
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t i = (next + k) % n;
            if (shares[i].inside < shares[i].runners) {
                next = i + 1;
                return i;
            }
        }
        return next++ % n;
    }

    // Every 100 ms (on the accept thread): a context whose threads were all inside handlers at
    // two looks in a row, with no handler returning in between, gets a spare thread, so that
    // its other connections do not wait for a handler that waits.
    void watch() {
        watch_timer.expires_after(std::chrono::milliseconds(100));
        watch_timer.async_wait([this](beast::error_code ec) {
            if (ec || stopping) return;
            for (std::size_t i = 0; i < ios.size(); ++i) {
                Share& sh = shares[i];
                const bool stuck = sh.inside.load() >= sh.runners.load();
                const std::uint64_t finished = sh.finished.load();
                if (stuck && sh.seen_stuck && finished == sh.seen_finished) lend(i);
                sh.seen_stuck = stuck && !(sh.seen_stuck && finished == sh.seen_finished);
                sh.seen_finished = finished;
            }
            watch();
        });
    }
    void lend(std::size_t i) {
        std::lock_guard l(spare_mu);
        if (stopping || (spare_idle == 0 && spare_total >= opt.max_threads)) return;
        ++shares[i].runners;
        lent.push_back(i);
        if (spare_idle > 0) {
            spare_cv.notify_one();
        } else {
            ++spare_total;
            spares.emplace_back([this] { spare_loop(); });
        }
    }
    void spare_loop() {
        std::unique_lock l(spare_mu);
        for (;;) {
            ++spare_idle;
            spare_cv.wait(l, [&] { return spares_done || !lent.empty(); });
            --spare_idle;
            if (lent.empty()) return;
            const std::size_t i = lent.front();
            lent.pop_front();
            l.unlock();
            help(i);
            l.lock();
        }
    }
    // Runs context `i` until one of its other threads is free again (or it stops).
    void help(std::size_t i) {
        Share& sh = shares[i];
        asio::io_context& c = *ios[i];
        while (!c.stopped()) {
            c.run_one_for(std::chrono::milliseconds(50));
            int n = sh.runners.load();
            if (n - sh.inside.load() > 1 && sh.runners.compare_exchange_strong(n, n - 1)) return;
        }
        --sh.runners;
    }
    // The accept loop's pause when the process is out of descriptors (on the acceptor's thread).
    std::optional<net::AcceptPause> pause;
    std::atomic<std::uint64_t> shortages{0};
    asio::steady_timer accept_timer;
    asio::steady_timer watch_timer;
    tcp::acceptor acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
    std::vector<std::thread> threads;
    // Spare threads, lent to contexts whose threads wait inside handlers.
    std::mutex spare_mu;
    std::condition_variable spare_cv;
    std::deque<std::size_t> lent;
    std::vector<std::thread> spares;
    int spare_total = 0;
    int spare_idle = 0;
    bool spares_done = false;
    bool running = false;
};

namespace {

using Impl = HttpServer::Impl;

const char* kBadRequest = "Bad Request (400)\n";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

template <bool Tls>
class Connection : public SessionBase, public std::enable_shared_from_this<Connection<Tls>> {
    using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  public:
    Connection(Impl& srv, tcp::socket socket, std::string addr, std::size_t context)
        : srv_(srv),
          stream_(make_stream(srv, std::move(socket))),
          addr_(std::move(addr)),
          context_(context) {}
    ~Connection() override {
        if (reserved_) srv_.release_write(reserved_);
        srv_.release(addr_, self_in_registry_);
    }

    void run() {
        self_in_registry_ = srv_.enlist(addr_, this->weak_from_this());
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (Tls) {
                self->tcp().expires_after(self->srv_.opt.header_timeout);
                self->stream_.async_handshake(asio::ssl::stream_base::server,
                                              [self](beast::error_code ec) {
                                                  if (ec) return self->close();
                                                  self->wait_for_request();
                                              });
            } else {
                self->wait_for_request();
            }
        });
    }

    void close_soon(bool force) override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), force] {
            if (force || (!self->handling_ && !self->writing_)) self->close();
        });
    }

    bool evict() override {
        int idle = kIdle;
        if (!state_.compare_exchange_strong(idle, kEvicted)) return false;
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
        return true;
    }

  private:
    static Stream make_stream(Impl& srv, tcp::socket socket) {
        if constexpr (Tls)
            return Stream(beast::tcp_stream(std::move(socket)), srv.tls->native());
        else
            return Stream(std::move(socket));
    }
    beast::tcp_stream& tcp() {
        if constexpr (Tls)
            return beast::get_lowest_layer(stream_);
        else
            return stream_;
    }

    void close() {
        beast::error_code ec;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcp().close();
    }

    // Waits for the first byte of the next request, then reads its head under the head's own
    // deadline. A new connection waits only the head's time: one that never sends a byte must
    // not hold its address's share for the long wait of a kept-alive connection. Either may be
    // evicted while it waits, for a new connection of its address.
    void wait_for_request() {
        if (srv_.stopping) return close();
        if (buffer_.size() > 0) return read_header();
        tcp().expires_after(answered_ ? srv_.opt.idle_timeout : srv_.opt.header_timeout);
        if (answered_) state_ = kIdle;
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t n) {
            int idle = kIdle;
            if (!self->state_.compare_exchange_strong(idle, kBusy) && idle == kEvicted)
                return self->close();
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.max_header_bytes));
        parser_->body_limit(srv_.handler.max_body_bytes);
        tcp().expires_after(srv_.opt.header_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = this->shared_from_this()](
                                     beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec == bhttp::error::header_limit)
            return refuse(431, "Request Header Fields Too Large (431)\n");
        if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
            ec == asio::error::eof || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset)
            return close();
        std::size_t max = srv_.handler.max_body_bytes;
        if (ec == bhttp::error::body_limit) {
            // The parser compares a declared length with the limit as soon as it reads it.
            auto len = parser_->content_length();
            return refuse(413, len ? fmt::format("Request Entity Too Large (413)\nThe body of {} "
                                                 "bytes is larger than {} bytes.\n",
                                                 *len, max)
                                   : fmt::format("Request Entity Too Large (413)\nThe body is "
                                                 "larger than {} bytes.\n",
                                                 max));
        }
        if (ec) return refuse(400, kBadRequest);
        version_ = parser_->get().version();
        if (srv_.handler.body_limit && !parser_->is_done()) {
            // This request's own bound, from its route and type; the rest of its body is read
            // under it.
            const auto& head = parser_->get();
            const auto ctype = head[bhttp::field::content_type];
            max = std::min(
                max, srv_.handler.body_limit(
                         {.method = std::string_view(head.method_string().data(),
                                                     head.method_string().size()),
                          .target = std::string_view(head.target().data(), head.target().size()),
                          .content_type = std::string_view(ctype.data(), ctype.size())}));
            parser_->body_limit(max);
        }
        body_max_ = max;
        if (auto len = parser_->content_length(); len && *len > max)
            return refuse(
                413, fmt::format("Request Entity Too Large (413)\nThe body of {} bytes is larger "
                                 "than {} bytes.\n",
                                 *len, max));
        auto& req = parser_->get();
        auto expect = req[bhttp::field::expect];
        if (!expect.empty() &&
            iequals(std::string_view(expect.data(), expect.size()), "100-continue") &&
            !parser_->is_done()) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(
                bhttp::status::continue_, req.version());
            tcp().expires_after(srv_.opt.write_timeout);
            bhttp::async_write(
                stream_, *cont,
                [self = this->shared_from_this(), cont](beast::error_code e, std::size_t) {
                    if (e) return self->close();
                    self->read_body();
                });
            return;
        }
        read_body();
    }

    void read_body() {
        if (parser_->is_done()) return dispatch_request();
        tcp().expires_after(srv_.opt.body_timeout);
        bhttp::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec == bhttp::error::body_limit)
                    return self->refuse(
                        413, fmt::format("Request Entity Too Large (413)\nThe body is larger "
                                         "than {} bytes.\n",
                                         self->body_max_));
                if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
                    return self->refuse(400, kBadRequest);
                if (ec) return self->close();
                self->dispatch_request();
            });
    }

    // Hands the request to a worker; the worker hands the answer back to this connection.
    void dispatch_request() {
        tcp().expires_never();  // the handler's time is not the client's
        auto req = parser_->release();
        parser_.reset();
        auto raw = std::make_shared<RawRequest>();
        raw->method = std::string(req.method_string());
        raw->target = std::string(req.target());
        for (const auto& f : req) raw->headers.emplace_back(f.name_string(), f.value());
        raw->body = std::move(req.body());
        raw->secure = Tls;
        raw->remote_addr = addr_;
        raw->version = static_cast<int>(req.version());
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        handling_ = true;
        ++srv_.busy;
        Impl::Share& share = srv_.shares[context_];
        ++share.inside;
        // Run here, on this connection's thread: a handler that waits (on the database, say)
        // holds that thread; the other threads go on with their connections, and a spare
        // thread takes this one's other connections on if the wait lasts.
        Response r;
        try {
            r = srv_.handler.handle(*raw);
        } catch (const std::exception&) {
            // The handlers answer their own failures; this is the last guard.
            if (srv_.logger)
                srv_.logger->error("Unhandled failure answering {} from {}", raw->method,
                                   raw->remote_addr);
            r = Response::text("Server Error (500)\n", 500);
        }
        handling_ = false;
        --share.inside;
        ++share.finished;
        --srv_.busy;
        write(std::move(r), raw->method == "HEAD", keep_alive_);
    }

    void refuse(int status, std::string text) {
        if (srv_.logger)
            srv_.logger->warn("Refused a request from {}: {}", addr_,
                              text.substr(0, text.find('\n')));
        write(Response::text(std::move(text), status), false, false);
    }

    void write(Response r, bool head, bool keep) {
        keep = keep && !srv_.stopping;
        res_ = {};
        res_.version(version_of_request());
        res_.result(static_cast<unsigned>(r.status));
        if (!r.content_type.empty() && r.status != 304 && r.status != 204)
            res_.set(bhttp::field::content_type, r.content_type);
        for (const auto& [k, v] : r.headers) res_.insert(k, v);
        for (const auto& c : r.cookies) res_.insert(bhttp::field::set_cookie, cookie_header(c));
        const bool bodyless = r.status == 204 || r.status == 304 || r.status < 200;
        if (bodyless) {
            // No body and no length.
        } else if (head) {
            res_.set(bhttp::field::content_length,
                     std::to_string(r.file ? r.file->size() : r.body.size()));
        } else if (!r.file) {
            res_.body() = std::move(r.body);
            res_.prepare_payload();
        }
        res_.keep_alive(keep);
        if (r.file && !bodyless && !head) return write_file(*r.file, keep);
        // What waits for the client counts against the total of every connection; an answer
        // that does not fit is replaced by a short refusal (which always fits).
        std::size_t size = res_.body().size() + kHeadAllowance;
        if (!srv_.reserve_write(size, false)) {
            if (srv_.logger)
                srv_.logger->warn(
                    "Answer of {} bytes to {} refused: answers waiting for their "
                    "clients hold {} bytes already",
                    res_.body().size(), addr_, srv_.pending_writes.load());
            keep = false;
            res_ = {};
            res_.version(version_of_request());
            res_.result(bhttp::status::service_unavailable);
            res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
            res_.body() = "Service Unavailable (503)\n";
            res_.prepare_payload();
            res_.keep_alive(false);
            size = res_.body().size() + kHeadAllowance;
            srv_.reserve_write(size, true);
        }
        reserved_ = size;
        answered_ = true;
        write_deadline_ = std::chrono::steady_clock::now() + srv_.opt.write_timeout;
        writing_ = true;
        serializer_.emplace(res_);
        write_some(keep);
    }

    // An answer whose body is a file: the head as prepared in res_, then the file read from
    // the disk a piece at a time as the client takes it. Only the piece being written is held,
    // so the answer counts the head's allowance and one piece against the total; the client
    // must take some of it within each write time rather than all of it.
    void write_file(const BodyFile& file, bool keep) {
        file_res_.emplace(std::move(res_.base()));
        res_ = {};
        beast::file f;
        beast::error_code ec;
        const int fd = ::dup(file.descriptor());
        if (fd >= 0) {
            f.native_handle(fd);
            file_res_->body().reset(std::move(f), ec);
        }
        if (fd < 0 || ec) {
            file_res_.reset();
            if (srv_.logger)
                srv_.logger->error("The file of an answer to {} could not be read", addr_);
            return write(Response::text("Server Error (500)\n", 500), false, false);
        }
        file_res_->prepare_payload();
        file_res_->keep_alive(keep);
        std::size_t size = kHeadAllowance + kFilePiece;
        srv_.reserve_write(size, true);
        reserved_ = size;
        answered_ = true;
        write_deadline_ = std::chrono::steady_clock::now() + srv_.opt.write_timeout;
        writing_ = true;
        file_serializer_.emplace(*file_res_);
        write_some(keep);
    }

    bool serializer_done() {
        return file_serializer_ ? file_serializer_->is_done() : serializer_->is_done();
    }

    // Writes what the client takes, slice by slice: the whole answer within the write time,
    // and, while much of it waits, some of it within the stall time. A file answer's write
    // time starts again with each slice the client takes.
    void write_some(bool keep) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            write_deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return finish_write(beast::error::timeout, keep);
        if (reserved_ > srv_.opt.max_pending_write_bytes)
            left = std::min(left, srv_.opt.write_stall_timeout);
        tcp().expires_after(left);
        auto done = [self = this->shared_from_this(), keep](beast::error_code ec, std::size_t n) {
            self->taken(n);
            if (ec || self->serializer_done()) return self->finish_write(ec, keep);
            if (self->file_serializer_ && n > 0)
                self->write_deadline_ =
                    std::chrono::steady_clock::now() + self->srv_.opt.write_timeout;
            self->write_some(keep);
        };
        if (file_serializer_)
            bhttp::async_write_some(stream_, *file_serializer_, std::move(done));
        else
            bhttp::async_write_some(stream_, *serializer_, std::move(done));
    }

    void taken(std::size_t n) {
        n = std::min(n, reserved_);
        reserved_ -= n;
        srv_.release_write(n);
    }

    void finish_write(beast::error_code ec, bool keep) {
        writing_ = false;
        serializer_.reset();
        file_serializer_.reset();
        file_res_.reset();
        srv_.release_write(reserved_);
        reserved_ = 0;
        if (ec || !keep || srv_.stopping) return close();
        res_ = {};
        wait_for_request();
    }

    unsigned version_of_request() const { return version_; }

    Impl& srv_;
    Stream stream_;
    std::string addr_;
    std::size_t context_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::response<bhttp::string_body> res_;
    std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
    // The answer being written when its body is a file (the serializer above is then unused).
    std::optional<bhttp::response<bhttp::file_body>> file_res_;
    std::optional<bhttp::response_serializer<bhttp::file_body>> file_serializer_;
    // Bytes of the answer being written that the client has not taken yet (counted in the
    // server's total), with an allowance for the head.
    static constexpr std::size_t kHeadAllowance = 1024;
    // What a file answer holds of its body at a time (the file body's read buffer).
    static constexpr std::size_t kFilePiece = 4096;
    std::size_t reserved_ = 0;
    std::chrono::steady_clock::time_point write_deadline_{};
    // Whether the connection is silent (new, or kept alive, and waiting for the first byte of
    // a request), or was evicted meanwhile.
    static constexpr int kBusy = 0, kIdle = 1, kEvicted = 2;
    std::atomic<int> state_{kIdle};
    bool answered_ = false;
    bool keep_alive_ = false;
    bool handling_ = false;
    bool writing_ = false;
    unsigned version_ = 11;
    std::size_t body_max_ = 0;  // the bound of the body being read
    std::optional<Registry::iterator> self_in_registry_;
};

}  // namespace

void HttpServer::Impl::accept() {
    const std::size_t ctx = pick_context();
    acceptor.async_accept(asio::make_strand(*ios[ctx]), [this, ctx](beast::error_code ec,
                                                                    tcp::socket s) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            // Out of descriptors the connection stays queued: taking it again at once fails
            // again. Pause, and let the connections held meanwhile give theirs back.
            if (auto wait = pause->failed(ec.value())) {
                ++shortages;
                accept_timer.expires_after(*wait);
                accept_timer.async_wait([this](beast::error_code e) {
                    if (!e && !stopping) accept();
                });
                return;
            }
            if (logger) logger->warn("Accepting a connection failed: {}", ec.message());
        } else {
            pause->succeeded();
            beast::error_code e2;
            auto remote = s.remote_endpoint(e2);
            std::string addr = e2 ? std::string() : remote.address().to_string();
            if (stopping || e2 || !admit(addr)) {
                s.close(e2);  // over its limit: closed at once, nothing read
            } else {
                s.set_option(tcp::no_delay(true), e2);
                try {
                    if (tls)
                        std::make_shared<Connection<true>>(*this, std::move(s), addr, ctx)->run();
                    else
                        std::make_shared<Connection<false>>(*this, std::move(s), addr, ctx)->run();
                } catch (...) {
                    // A session that could not be made gave its slot back in its destructor.
                }
            }
        }
        if (!stopping) accept();
    });
}

HttpServer::HttpServer(ServerHandler handler, const ServerOptions& options,
                       std::shared_ptr<TlsContext> tls, std::shared_ptr<spdlog::logger> logger)
    : impl_(
          std::make_shared<Impl>(std::move(handler), options, std::move(tls), std::move(logger))) {}

HttpServer::~HttpServer() {
    stop();
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

int HttpServer::connections() const {
    std::lock_guard l(impl_->mu);
    return impl_->total;
}

std::size_t HttpServer::pending_write_bytes() const {
    return impl_->pending_writes.load();
}

std::uint64_t HttpServer::accept_shortages() const {
    return impl_->shortages.load();
}

void HttpServer::start() {
    Impl& s = *impl_;
    if (s.running) return;
    s.running = true;
    s.work.emplace(s.io.get_executor());
    for (auto& c : s.ios) s.works.push_back(asio::make_work_guard(*c));
    s.accept();
    s.watch();
    s.threads.emplace_back([&s] { s.io.run(); });
    for (auto& c : s.ios) s.threads.emplace_back([c = c.get()] { c->run(); });
}

void HttpServer::stop() {
    Impl& s = *impl_;
    if (!s.running) return;
    s.running = false;
    s.stopping = true;
    asio::post(s.io, [&s] {
        beast::error_code ec;
        s.acceptor.close(ec);
        s.accept_timer.cancel();
        s.watch_timer.cancel();
    });
    s.close_all(false);
    // Requests being handled finish and answer; then whatever is left is closed.
    for (int i = 0; i < 50 && s.busy > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.close_all(true);
    s.work.reset();
    s.works.clear();
    for (auto& t : s.threads) t.join();
    s.threads.clear();
    {
        std::lock_guard l(s.spare_mu);
        s.spares_done = true;
    }
    s.spare_cv.notify_all();
    for (auto& t : s.spares) t.join();
    s.spares.clear();
}

// ---------------------------------------------------------------------------------------------

ServerHandler https_redirect_factory(std::uint16_t https_port,
                                     std::vector<std::string> allowed_hosts,
                                     std::shared_ptr<spdlog::logger> logger) {
    ServerHandler h;
    h.max_body_bytes = 64 * 1024;
    h.handle = [https_port, hosts = std::move(allowed_hosts), logger](RawRequest& req) {
        std::string host_header;
        for (const auto& [k, v] : req.headers)
            if (iequals(k, "host")) host_header = v;
        if (!host_allowed(host_header, hosts) || req.target.empty() || req.target[0] != '/') {
            if (logger)
                logger->warn("Redirect refused for host '{}' from {}", log_text(host_header),
                             req.remote_addr);
            return Response::text("Bad Request (400)\n", 400);
        }
        std::string host = host_header;
        if (host[0] == '[')
            host = host.substr(0, host.find(']') + 1);
        else
            host = host.substr(
                0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
        std::string location = "https://" + host +
                               (https_port == 443 ? "" : ":" + std::to_string(https_port)) +
                               req.target;
        Response r;
        r.status = 301;
        r.content_type = "text/plain; charset=utf-8";
        r.set_header("Location", location);
        return r;
    };
    return h;
}

}  // namespace kestrane::framework::http
