// Logins through the web service while the directory accepts connections and never answers:
// the few directory attempts that run wait out their short time-out, the others give up, and a
// local login is answered meanwhile. And what a login name can do to the log.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "domain/backends.hpp"
#include "domain/ldap_auth.hpp"
#include "domain/setup.hpp"
#include "domain_fixture.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::domain::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;

// A TCP peer on loopback that accepts every connection, reads and discards what comes, and
// never sends a byte. It counts the connections it holds and those the other side closed.
class SilentPeer {
  public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 256) != 0)
            throw std::runtime_error("silent peer: cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    int closed_by_client() const { return closed_; }
    int most_open() const { return most_open_; }

  private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : clients_) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    clients_.push_back(c);
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                if (::recv(fds[i].fd, buf, sizeof buf, 0) > 0) continue;
                ::close(fds[i].fd);
                std::erase(clients_, fds[i].fd);
                ++closed_;
            }
            most_open_ = std::max<int>(most_open_, static_cast<int>(clients_.size()));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::atomic<int> accepted_{0}, closed_{0}, most_open_{0};
};

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

class SilentDirectoryTest : public DomainDbTest {
  protected:
    void SetUp() override {
        // Long enough that the attempts inside the directory are still waiting when the local
        // login is answered, on a machine as loaded as it may be.
        setenv("_KN_LDAP_LOGIN_TIMEOUT", "20", 1);
        DomainDbTest::SetUp();
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("silent-directory");
        Domain d = domain("127.0.0.1");
        d.port = peer_.port();
        fdb::save(d);
        EnterpriseUser u;
        u.username = "plain";
        u.group_id = organization::ROOT_GROUP_ID;
        organization::set_password(u, kPassword);
        fdb::save(u);

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // The web service's chain: the directory backend decides before the local one.
        install_login_backend(server_->authenticator(), logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        web_->install(server_->app(), server_->shared_authenticator());
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        DomainDbTest::TearDown();
        unsetenv("_KN_LDAP_LOGIN_TIMEOUT");
    }
    // A page login from a client that waits as long as it takes (the directory logins are
    // answered once their attempts give up, later than the test clients usually wait).
    int login(const std::string& name, const std::string& password) {
        std::map<std::string, std::string> cookies;
        auto send = [&](const std::string& method, const std::string& body, std::string* page) {
            Poco::Net::HTTPClientSession s("127.0.0.1", *server_->http_port());
            s.setTimeout(Poco::Timespan(120, 0));
            Poco::Net::HTTPRequest req(method, "/accounts/login/",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
            Poco::Net::NameValueCollection c;
            for (const auto& [k, v] : cookies) c.add(k, v);
            if (!cookies.empty()) req.setCookies(c);
            if (method == "POST") {
                req.setContentType("application/x-www-form-urlencoded");
                req.setContentLength(static_cast<std::streamsize>(body.size()));
            }
            s.sendRequest(req) << body;
            Poco::Net::HTTPResponse resp;
            std::istream& in = s.receiveResponse(resp);
            std::ostringstream text;
            Poco::StreamCopier::copyStream(in, text);
            if (page) *page = text.str();
            std::vector<Poco::Net::HTTPCookie> set;
            resp.getCookies(set);
            for (const auto& k : set) cookies[k.getName()] = k.getValue();
            return static_cast<int>(resp.getStatus());
        };
        std::string page;
        send("GET", "", &page);
        return send("POST",
                    form({{"username", name},
                          {"password", password},
                          {"csrfmiddlewaretoken", ht::csrf_field(page)}}),
                    nullptr);
    }

    static constexpr const char* kPassword = "Group#Pass1";
    SilentPeer peer_;
    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
};

TEST_P(SilentDirectoryTest, LocalLoginIsAnsweredWhileDirectoryLoginsWait) {
    constexpr int kDirectoryLogins = 40;
    std::mutex m;
    std::map<int, int> statuses;
    std::vector<std::thread> logins;
    for (int i = 0; i < kDirectoryLogins; ++i)
        logins.emplace_back([&, i] {
            int status = -1;
            try {
                status = login("ghost" + std::to_string(i), "Some#Pass1");
            } catch (const std::exception&) {
            }
            std::lock_guard lock(m);
            ++statuses[status];
        });
    // Wait until attempts are inside the directory.
    for (int i = 0; i < 600 && peer_.accepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(peer_.accepted(), 0);

    int local_status = -1;
    try {
        local_status = login("plain", kPassword);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the local login was not answered: " << e.what();
    }
    EXPECT_EQ(local_status, 302);
    // Answered before any attempt inside the directory gave up: the local login did not wait
    // for a request thread that the directory held.
    EXPECT_EQ(peer_.closed_by_client(), 0);

    for (auto& t : logins) t.join();
    // Every directory login ends as a refusal (the login page again), none as a failure.
    EXPECT_EQ(statuses, (std::map<int, int>{{200, kDirectoryLogins}}));
    // Only a few attempts were ever inside the directory at once.
    EXPECT_GE(peer_.most_open(), 1);
    EXPECT_LE(peer_.most_open(), directory_login_slots());
}

using LoginLogTest = DomainDbTest;

TEST_P(LoginLogTest, NamesFromOutsideStayOnOneLogLine) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto logger = std::make_shared<spdlog::logger>("login-log", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::info);
    EnterpriseLDAPAuthBackend backend(logger);
    const std::vector<std::pair<std::string, std::string>> names{
        {"eve\ninfo cannot authenticate user admin", "eve\\ninfo cannot authenticate user admin"},
        {"eve\r\nwarning forged", "eve\\r\\nwarning forged"},
        {std::string("tab\tand\x1b[31mcolour"), "tab\\tand\\x1b[31mcolour"},
    };
    for (const auto& [name, shown] : names) {
        out.str("");
        EXPECT_FALSE(backend.authenticate(name, "Some#Pass1"));
        logger->flush();
        const std::string line = out.str();
        EXPECT_EQ(line, "info cannot authenticate user " + shown + "\n") << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LoginLogTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Engines, SilentDirectoryTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::domain::testing
