// kestranesvc as a process: HTTP, HTTPS with a generated certificate, the redirect server, refused
// key/certificate pairs, and a clean stop on SIGTERM.

#include "test_support.hpp"
#include "webserver/cli.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

using namespace kestrane::framework::http::testing;

namespace {

// A child process whose standard output and error are collected.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn failed");
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard l(m_);
                out_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            close(fd);
        });
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    // The first match group of `re` in the output, waiting up to `seconds`; empty on time-out.
    std::string wait_for(const std::string& re, int seconds = 20) {
        std::regex r(re);
        std::unique_lock l(m_);
        std::string found;
        cv_.wait_for(l, std::chrono::seconds(seconds), [&] {
            std::smatch m;
            if (!std::regex_search(out_, m, r)) return false;
            found = m.size() > 1 ? m[1].str() : m[0].str();
            return true;
        });
        return found;
    }
    // Sends SIGTERM and returns the exit code (-1 when killed by a signal or stuck).
    int terminate() {
        kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::string output() {
        std::lock_guard l(m_);
        return out_;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
};

class Kestranesvc : public ::testing::Test {
  protected:
    std::vector<std::string> base_args() {
        return {KN_KESTRANESVC, "-c",         "--bind",
                "127.0.0.1",    "--database", "sqlite3://db=" + (dir_.path() / "web.db").string()};
    }
    std::string file(const char* n) { return (dir_.path() / n).string(); }
    TempDir dir_;
};

std::uint16_t port(const std::string& s) {
    return s.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(s));
}

// Processor time (user and system) that process `pid` has used, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() < 13) return 0;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connected socket from `source` (any 127.x.y.z) to 127.0.0.1:port; -1 when it fails.
int connect_from(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST_F(Kestranesvc, ServesPagesOverHttpAndStopsCleanly) {
    auto args = base_args();
    args.insert(args.end(), {"--http-port", "0"});
    Child svc(args);
    std::uint16_t p = port(svc.wait_for(R"(HTTP server listening on 127\.0\.0\.1:(\d+))"));
    ASSERT_NE(p, 0) << svc.output();
    Client c("127.0.0.1", p);
    // The site's root is the dashboard, which asks a visitor to log in first.
    auto root = c.get("/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("location").rfind("/accounts/login/", 0), 0u) << root.header("location");
    auto home = c.get("/accounts/login/");
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("<title>Log in | Kestrane</title>"), std::string::npos) << home.body;
    EXPECT_NE(home.body.find("id=\"messages\""), std::string::npos);
    EXPECT_NE(home.body.find("/static/vendor/htmx.min.js"), std::string::npos);
    EXPECT_EQ(c.get("/static/vendor/htmx.min.js").status, 200);
    EXPECT_EQ(c.get("/static/css/kestrane.css").status, 200);
    auto login = c.get("/accounts/login/?next=/x/");
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("name=\"csrfmiddlewaretoken\""), std::string::npos);
    EXPECT_NE(login.body.find("type=\"password\""), std::string::npos);
    // Wrong credentials (no backend knows anybody here) are refused with the form's error.
    auto bad = c.post("/accounts/login/", "username=visitor-x7&password=b&csrfmiddlewaretoken=" +
                                              csrf_field(login.body));
    EXPECT_NE(bad.body.find("Please enter a correct username and password."), std::string::npos);
    EXPECT_NE(bad.body.find("value=\"visitor-x7\""), std::string::npos) << bad.body;
    // A form of a fleet's size (a bulk popup posts one field per chosen recorder) is read, not
    // refused as malformed.
    std::string fleet_choice =
        "username=visitor-x7&password=b&csrfmiddlewaretoken=" + csrf_field(login.body);
    for (int i = 1; i <= 12000; ++i) fleet_choice += "&servers=" + std::to_string(i);
    auto wide = c.post("/accounts/login/", fleet_choice);
    EXPECT_EQ(wide.status, 200) << wide.body.substr(0, 200);
    EXPECT_NE(wide.body.find("Please enter a correct username and password."), std::string::npos);
    // The empty form is shared by every visit: what one attempt answered shows on no other page.
    auto again = c.get("/accounts/login/");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.find("visitor-x7"), std::string::npos) << again.body;
    EXPECT_EQ(again.body.find("Please enter a correct"), std::string::npos);
    EXPECT_NE(again.body.find("name=\"username\""), std::string::npos);
    EXPECT_EQ(c.get("/nosuch/").status, 404);
    EXPECT_EQ(svc.terminate(), 0);
    EXPECT_NE(svc.output().find("Web service stopped"), std::string::npos);
}

TEST_F(Kestranesvc, HttpsWithGeneratedCertificateAndRedirect) {
    make_key_and_cert(file("web.key"), file("web.crt"));
    for (bool redirect : {false, true}) {
        auto args = base_args();
        args.insert(args.end(), {"--http-port", "0", "--https-port", "0", "--key", file("web.key"),
                                 "--cert", file("web.crt")});
        if (!redirect) args.push_back("--no-redirect");  // redirecting is the default
        Child svc(args);
        std::uint16_t sp = port(svc.wait_for(R"(HTTPS server listening on 127\.0\.0\.1:(\d+))"));
        std::uint16_t hp =
            port(svc.wait_for(redirect ? R"(HTTP redirect server listening on 127\.0\.0\.1:(\d+))"
                                       : R"(HTTP server listening on 127\.0\.0\.1:(\d+))"));
        ASSERT_NE(sp, 0) << svc.output();
        ASSERT_NE(hp, 0) << svc.output();

        Client tls("localhost", sp, true);
        auto page = tls.get("/accounts/login/");
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("Kestrane"), std::string::npos);
        // The cookies of HTTPS answers are marked Secure; HTTPS is pinned; no inline script.
        EXPECT_NE(page.header("set-cookie").find("Secure"), std::string::npos);
        EXPECT_EQ(page.header("strict-transport-security"), "max-age=31536000");
        EXPECT_NE(page.header("content-security-policy").find("script-src 'self';"),
                  std::string::npos);

        Client plain("localhost", hp);
        auto r = plain.get("/accounts/login/?next=/a/");
        if (redirect) {
            EXPECT_EQ(r.status, 301);
            EXPECT_EQ(r.header("location"),
                      "https://localhost:" + std::to_string(sp) + "/accounts/login/?next=/a/");
            // A Host that is not ours is refused rather than redirected to.
            std::string raw = raw_request(
                hp, "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(status_of(raw), 400);
        } else {
            EXPECT_EQ(r.status, 200);
        }
        EXPECT_EQ(svc.terminate(), 0);
    }
}

TEST_F(Kestranesvc, RefusesBadKeyOrCertificateWithClearLogLine) {
    make_key_and_cert(file("good.key"), file("good.crt"));
    make_key_and_cert(file("other.key"), file("other.crt"));
    make_key_and_cert(file("old.key"), file("old.crt"), -60, -2);
    struct Case {
        const char* key;
        const char* cert;
        const char* line;
    } cases[] = {
        {"other.key", "good.crt", "SSL certificate and key do not match. HTTPS is not started."},
        {"old.key", "old.crt",
         R"(SSL certificate 'old\.crt' expired on \d{4}-\d{2}-\d{2} HTTPS is not started\.)"},
        {"missing.key", "good.crt",
         "SSL key file does not exist: missing.key HTTPS is not started."},
    };
    for (const auto& c : cases) {
        auto args = base_args();
        args.insert(args.end(), {"--http-port", "0", "--https-port", "0", "--key", file(c.key),
                                 "--cert", file(c.cert), "--redirect"});
        Child svc(args);
        std::uint16_t hp = port(svc.wait_for(R"(HTTP server listening on 127\.0\.0\.1:(\d+))"));
        ASSERT_NE(hp, 0) << svc.output();
        std::string escaped =
            std::regex_replace(std::string(c.line), std::regex(R"([.'])"), R"(\$&)");
        EXPECT_FALSE(svc.wait_for(c.key == std::string("old.key") ? c.line : escaped, 1).empty())
            << svc.output();
        EXPECT_NE(svc.output().find("] error [webservice]"), std::string::npos) << svc.output();
        EXPECT_EQ(svc.output().find("HTTPS server listening"), std::string::npos);
        EXPECT_NE(
            svc.output().find("HTTP is not redirected to HTTPS because HTTPS is not running."),
            std::string::npos);
        // The application stays reachable over HTTP so that the certificate can be replaced.
        EXPECT_EQ(Client("127.0.0.1", hp).get("/accounts/login/").status, 200);
        EXPECT_EQ(svc.terminate(), 0);
    }
}

// Out of descriptors, with 300 idle connections from 300 addresses: the service neither spins
// nor floods its log, and serves again as soon as they close. Started under the limit, it keeps
// its connections below it; when the limit falls under it while it runs, it pauses accepting.
TEST_F(Kestranesvc, OutOfDescriptorsItNeitherSpinsNorFloodsAndRecovers) {
    struct Case {
        const char* what;
        bool limited_at_start;
    } cases[] = {{"started with a limit of 256", true},
                 {"limit lowered to 256 while it runs", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = base_args();
        args.insert(args.end(), {"--http-port", "0", "--threads", "4"});
        if (c.limited_at_start)
            args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=256", "--"});
        Child svc(args);
        const std::uint16_t p =
            port(svc.wait_for(R"(HTTP server listening on 127\.0\.0\.1:(\d+))"));
        ASSERT_NE(p, 0) << svc.output();
        if (!c.limited_at_start) {
            rlimit low{256, 256};
            ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
        }
        ASSERT_EQ(Client("127.0.0.1", p).get("/accounts/login/").status, 200);
        const std::size_t lines_before = lines(svc.output());

        std::vector<int> idle;
        for (int i = 0; i < 300; ++i) {
            int fd = connect_from(
                "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), p);
            ASSERT_GE(fd, 0) << "socket " << i;
            idle.push_back(fd);
        }
        const double cpu0 = cpu_seconds(svc.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = cpu_seconds(svc.pid()) - cpu0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(cpu / wall, 0.5) << cpu << " s of processor time in " << wall << " s";

        for (int fd : idle) ::close(fd);
        const auto closed = std::chrono::steady_clock::now();
        int status = 0;
        while (status != 200 &&
               std::chrono::steady_clock::now() - closed < std::chrono::seconds(20)) {
            try {
                status = Client("127.0.0.1", p).get("/accounts/login/").status;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_EQ(status, 200);
        std::cout << c.what << ": served again "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - closed)
                         .count()
                  << " ms after the sockets closed; " << cpu / wall
                  << " of a processor while they were held; " << lines(svc.output()) - lines_before
                  << " log lines\n";
        EXPECT_LT(lines(svc.output()) - lines_before, 40u) << svc.output();
        EXPECT_EQ(svc.terminate(), 0);
    }
}

TEST(KestranesvcCommandLine, ArgumentsAndErrors) {
    using kestrane::webserver::parse_command_line;
    auto c = parse_command_line({"-c", "--http-port", "8080", "--https-port", "8443", "--redirect",
                                 "--allowed-hosts", "a.example,b.example"});
    EXPECT_TRUE(c.console);
    EXPECT_EQ(c.options.http_port, 8080);
    EXPECT_EQ(c.options.https_port, 8443);
    EXPECT_TRUE(c.options.redirect_http_to_https);
    EXPECT_EQ(c.options.allowed_hosts, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_FALSE(parse_command_line({"--http-port", "off"}).options.http_port);
    for (std::vector<std::string> bad : {std::vector<std::string>{"--http-port", "70000"},
                                         {"--http-port"},
                                         {"--bogus"},
                                         {"--threads", "0"}}) {
        EXPECT_THROW(parse_command_line(bad), std::invalid_argument) << bad[0];
    }
}

// The body bounds come from their settings; a value that is no number of bytes from 1024 up
// stops the start, and without the settings the defaults hold.
TEST(KestranesvcCommandLine, BodyBoundsFromTheEnvironment) {
    using kestrane::webserver::parse_command_line;
    const kestrane::framework::http::BodyLimits defaults;
    struct Setting {
        const char* name;
        std::size_t kestrane::framework::http::BodyLimits::*bound;
    };
    const Setting settings[] = {
        {"_KN_MAX_JSON_BODY_BYTES", &kestrane::framework::http::BodyLimits::json},
        {"_KN_MAX_FORM_BODY_BYTES", &kestrane::framework::http::BodyLimits::form},
        {"_KN_MAX_UPLOAD_BODY_BYTES", &kestrane::framework::http::BodyLimits::upload},
        {"_KN_MAX_PACKAGE_BODY_BYTES", &kestrane::framework::http::BodyLimits::package},
    };
    for (const auto& s : settings) {
        ::setenv(s.name, "123456", 1);
        auto limits = parse_command_line({}).options.body_limits;
        EXPECT_EQ(limits.*(s.bound), 123456u) << s.name;
        for (const auto& other : settings) {
            if (other.name != s.name) {
                EXPECT_EQ(limits.*(other.bound), defaults.*(other.bound)) << s.name;
            }
        }
        for (const char* bad : {"1023", "-5000", "12k", "1e6", " 4096", "99999999999999999999"}) {
            ::setenv(s.name, bad, 1);
            EXPECT_THROW(parse_command_line({}), std::invalid_argument) << s.name << "=" << bad;
        }
        ::unsetenv(s.name);
    }
    EXPECT_EQ(parse_command_line({}).options.body_limits.package, defaults.package);
}

// The field bound of forms and queries comes from its setting; a value that is no count from 100
// up stops the start.
TEST(KestranesvcCommandLine, FormFieldBoundFromTheEnvironment) {
    using kestrane::webserver::parse_command_line;
    EXPECT_EQ(parse_command_line({}).options.max_form_fields, 200000u);
    ::setenv("_KN_MAX_FORM_FIELDS", "5000", 1);
    EXPECT_EQ(parse_command_line({}).options.max_form_fields, 5000u);
    for (const char* bad : {"99", "-5000", "12k", " 400", "99999999999999999999"}) {
        ::setenv("_KN_MAX_FORM_FIELDS", bad, 1);
        EXPECT_THROW(parse_command_line({}), std::invalid_argument) << bad;
    }
    ::unsetenv("_KN_MAX_FORM_FIELDS");
}
