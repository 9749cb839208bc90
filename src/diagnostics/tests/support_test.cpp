// The support upload against a local HTTPS peer of our own, its certificate issued by a test CA
// made with the openssl command and trusted through the outbound requests' trust store: where
// the browser is sent for each kind of answer, and what the peer receives; and the support
// pages over it, for whom they open.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "diagnostics/support.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/http/tls.hpp"
#include "framework/views/menu_extras.hpp"
#include "test_support.hpp"
#include "utils/external_request.hpp"

namespace kestrane::diagnostics {
namespace {

namespace http = kestrane::framework::http;
using ::testing::HasSubstr;

// The output is discarded, so a failure shows only the command. A failed ASSERT leaves just this
// function and the caller goes on, which is why SetUp asks HasFatalFailure after make_pki.
void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A test CA and a certificate for 127.0.0.1 that it issued; a second CA that issued nothing.
void make_pki(const std::filesystem::path& d) {
    const auto p = [&](const char* n) { return (d / n).string(); };
    // Both authorities are self-signed, valid for two days and have keys without a passphrase, so
    // openssl never stops to ask.
    for (const char* ca : {"ca", "other-ca"})
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(ca) +
            " -keyout " + p(ca) + ".key -out " + p(ca) + ".crt");
    // This makes only the key and a signing request; the certificate follows when the first
    // authority signs it below.
    run("openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + p("peer.key") +
        " -out " + p("peer.csr"));
    // The client connects to an IP address, so the certificate must carry that address as an
    // alternative name. The temporary stream closes at the end of this statement, so the file is
    // complete before openssl reads it.
    std::ofstream(d / "ext.cnf") << "subjectAltName = IP:127.0.0.1\n";
    run("openssl x509 -req -in " + p("peer.csr") + " -CA " + p("ca.crt") + " -CAkey " +
        p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
        p("peer.crt"));
}

// Runs the HTTPS peer and points the process-wide support options and trust store at it. The test
// sets the next answer with answer(), the peer's handler records what arrives, and the mutex
// guards both, since they run on different threads.
class SupportUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        make_pki(dir_.path());
        if (HasFatalFailure()) return;
        // The content is nine bytes long, the size that the list of bundles is expected to show.
        dir_.write("bundles/bundle_20260303.zip", "zip-bytes");
        auto engine =
            std::make_shared<framework::templates::Engine>(framework::templates::EngineOptions{});
        peer_app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                        http::testing::quiet_logger(), engine);
        // Records the last upload, replacing the one before, and replies with whatever answer()
        // has set.
        peer_app_->router().add("upload/", [this](http::Request& request) {
            std::lock_guard lk(mutex_);
            received_ = request.body;
            content_type_ = request.header("content-type");
            return http::Response::text(answer_text_, answer_status_);
        });
        http::ServerOptions so;
        so.address = "127.0.0.1";
        peer_ = std::make_unique<http::HttpServer>(
            peer_app_->handler_factory(false), so,
            http::make_server_tls_context((dir_.path() / "peer.key").string(),
                                          (dir_.path() / "peer.crt").string()));
        peer_->start();
        // Without this the test authority would be unknown and the upload would end on the
        // fallback page.
        utils::set_external_request_ca_file((dir_.path() / "ca.crt").string());
        // The port is asked for after start(), when the peer is listening.
        options_.upload_url = "https://127.0.0.1:" + std::to_string(peer_->port()) + "/upload/";
        options_.fallback_url = "/support/help/";
        options_.bundle_folder = [this] { return dir_.path() / "bundles"; };
        set_support_options(options_);
    }
    // Options and trust store outlive the fixture, and the folder callback refers to it, so both
    // are put back here. peer_ can be null when SetUp stopped early or a test has already dropped
    // the peer.
    void TearDown() override {
        if (peer_) peer_->stop();
        set_support_options({});
        utils::set_external_request_ca_file("");
    }
    // Takes the lock itself, so it must not be called while the test holds mutex_.
    void answer(int status, std::string text) {
        std::lock_guard lk(mutex_);
        answer_status_ = status;
        answer_text_ = std::move(text);
    }

    http::testing::TempDir dir_;
    std::unique_ptr<http::Application> peer_app_;
    std::unique_ptr<http::HttpServer> peer_;
    SupportOptions options_;
    std::mutex mutex_;
    int answer_status_ = 200;
    std::string answer_text_;
    std::string received_, content_type_;
};

TEST_F(SupportUpload, TheAnswerDecidesWhereTheBrowserGoes) {
    const std::string host = "https://127.0.0.1:" + std::to_string(peer_->port());
    // The first address in a 200 answer is followed if it is on the upload's host; the second case
    // shows that neither scheme nor port has to match. The fallback is used for a text starting
    // with ERROR even with a good address in it, for a text without an address, for an address on
    // another host, and for status 500.
    struct Case {
        int status;
        std::string text;
        std::string target;
    } cases[] = {
        {200, "Uploaded. Follow " + host + "/case/77?x=1 to open the case.", host + "/case/77?x=1"},
        {200, "http://127.0.0.1/first\nhttps://127.0.0.1/second", "http://127.0.0.1/first"},
        {200, "ERROR: quota exceeded " + host + "/case/1", "/support/help/"},
        {200, "Uploaded, thank you.", "/support/help/"},
        {200, "Uploaded: https://support.elsewhere.test/case/9", "/support/help/"},
        {500, host + "/case/2", "/support/help/"},
    };
    // Every round really uploads the bundle, so the checks after the loop look at the sixth
    // upload.
    for (const auto& c : cases) {
        answer(c.status, c.text);
        EXPECT_EQ(upload_and_redirect("bundle_20260303.zip"), c.target) << c.text;
    }
    // The bundle went as the form field "export" under its own name.
    std::lock_guard lk(mutex_);
    EXPECT_THAT(content_type_, HasSubstr("multipart/form-data; boundary="));
    EXPECT_THAT(received_, HasSubstr("Content-Disposition: form-data; name=\"export\"; "
                                     "filename=\"bundle_20260303.zip\""));
    // The blank line ends the headers of the form part, and the file's bytes must follow unchanged
    // up to the line break before the boundary.
    EXPECT_THAT(received_, HasSubstr("\r\n\r\nzip-bytes\r\n"));
}

TEST_F(SupportUpload, FailuresEndOnTheFallbackPage) {
    // This answer would be followed if an upload succeeded, so reaching the fallback page below
    // proves that the upload failed.
    answer(200, "https://127.0.0.1/case/3");
    // No such bundle, and names that are not bundle names: nothing is sent.
    for (const char* name : {"missing.zip", "..", "../bundles/bundle_20260303.zip", ""})
        EXPECT_EQ(upload_and_redirect(name), "/support/help/") << name;
    // The third name leads back to the existing bundle, so the empty record shows that the name
    // was refused and not that the file was missing.
    EXPECT_TRUE(received_.empty());

    // A peer whose certificate the trust store does not vouch for.
    utils::set_external_request_ca_file((dir_.path() / "other-ca.crt").string());
    EXPECT_EQ(upload_and_redirect("bundle_20260303.zip"), "/support/help/");
    // The body must not have left before the certificate was checked.
    EXPECT_TRUE(received_.empty());

    // Nobody listening at the upload address.
    utils::set_external_request_ca_file((dir_.path() / "ca.crt").string());
    // The port has to be read before the peer is gone; the address then points at a port where
    // nobody listens.
    const auto port = peer_->port();
    peer_->stop();
    peer_.reset();
    auto o = options_;
    o.upload_url = "https://127.0.0.1:" + std::to_string(port) + "/upload/";
    set_support_options(o);
    EXPECT_EQ(upload_and_redirect("bundle_20260303.zip"), "/support/help/");

    // Without a fallback setting the browser is offered the bundle's download.
    o.fallback_url.clear();
    set_support_options(o);
    EXPECT_EQ(upload_and_redirect("bundle_20260303.zip"),
              "/supportdiagnostics/bundle_20260303.zip/");
}

// The support pages on the site's own templates, with the signed-in user taken from a header:
// only a root administrator reaches them; asking to send uploads nothing, the confirmed send
// uploads the bundle and follows the answer; the download sends the file.
class SupportPages : public SupportUpload {
  protected:
    // Adds a second server for the site in front of the peer from the base class. The base SetUp
    // has to come first, and a failure there ends this one as well, since the pages need the
    // options it sets.
    void SetUp() override {
        SupportUpload::SetUp();
        if (HasFatalFailure()) return;
        auto engine =
            std::make_shared<framework::templates::Engine>(framework::templates::EngineOptions{
                .dirs = {std::filesystem::path(KN_SOURCE_DIR) / "templates"}});
        framework::views::add_shell_libraries(*engine);
        site_ = std::make_unique<http::Application>(http::AppOptions{},
                                                    http::testing::quiet_logger(), engine);
        site_->use(http::exception_middleware(http::testing::quiet_logger()));
        // The header alone decides who is signed in. No header or another name leaves the request
        // without a user; of the three users only root has both flags set.
        site_->use([](http::Request& r, const http::Next& next) {
            const std::string who = r.header("x-who");
            if (who == "root") r.user = http::AuthUser{"1", "root", true, true};
            if (who == "admin") r.user = http::AuthUser{"2", "admin", true, false};
            if (who == "user") r.user = http::AuthUser{"3", "user", false, false};
            return next(r);
        });
        // Bare routes whose names are what counts, so that pages can build links to them. The same
        // goes for login and static below; login is also where refused callers are sent.
        for (const char* route : {"home", "logout"})
            site_->router().add(
                std::string(route) + "/", [](http::Request&) { return http::Response::text(""); },
                route);
        site_->router().add(
            "accounts/login/", [](http::Request&) { return http::Response::text("login"); },
            "login");
        site_->router().add(
            "static/<path:path>", [](http::Request&) { return http::Response::text(""); },
            "static");
        add_support_pages(site_->router());
        http::ServerOptions so;
        so.address = "127.0.0.1";
        site_server_ = std::make_unique<http::HttpServer>(site_->handler_factory(false), so);
        site_server_->start();
    }
    // The site is stopped before the peer, because its pages upload to the peer.
    void TearDown() override {
        if (site_server_) site_server_->stop();
        SupportUpload::TearDown();
    }
    // Sends one request with a new client. Redirects are not followed, so the tests can look at
    // the 302 and its location.
    http::testing::ClientResponse page(const std::string& method, const std::string& path,
                                       const std::string& who) {
        http::testing::Client c("127.0.0.1", site_server_->port());
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["X-Who"] = who;
        return c.request(method, path, "", "", headers);
    }
    // Returns a copy and releases the lock, so a later page() can upload without the handler
    // waiting for the test.
    std::string received() {
        std::lock_guard lk(mutex_);
        return received_;
    }

    std::unique_ptr<http::Application> site_;
    std::unique_ptr<http::HttpServer> site_server_;
};

TEST_F(SupportPages, OnlyRootAdministratorsReachThemAndOnlyTheConfirmedSendUploads) {
    const std::string bundle = "bundle_20260303.zip";
    const std::string thanks = "https://127.0.0.1:" + std::to_string(peer_->port()) + "/thanks";
    // The address is on the peer's host and surrounded by text, so the redirect below has to pick
    // it out.
    answer(200, "Received, see " + thanks + " for the ticket");
    struct Case {
        std::string method, path;
    };
    const std::vector<Case> pages{{"GET", "/supportbundles/"},
                                  {"GET", "/supportredirect/" + bundle + "/"},
                                  {"POST", "/supportredirect/" + bundle + "/"},
                                  {"GET", "/supportdiagnostics/" + bundle + "/"}};
    // Three callers and four requests make twelve refusals, the POST that would upload among them.
    // Each leads to the login page with the requested path as next.
    for (const std::string who : {"", "user", "admin"})
        for (const Case& c : pages) {
            SCOPED_TRACE(c.method + " " + c.path + " as '" + who + "'");
            const auto r = page(c.method, c.path, who);
            EXPECT_EQ(r.status, 302) << r.body;
            EXPECT_EQ(r.header("location"), "/accounts/login/?next=" + c.path);
        }
    // Checked after all refusals: the redirect alone would not show that nothing was sent first.
    EXPECT_EQ(received(), "") << "a refused send uploaded the bundle";

    const auto list = page("GET", "/supportbundles/", "root");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_THAT(list.body, HasSubstr("data-name=\"" + bundle + "\""));
    EXPECT_THAT(list.body, HasSubstr("9 bytes"));
    EXPECT_THAT(list.body, HasSubstr("href=\"/supportredirect/" + bundle + "/\""));

    const auto ask = page("GET", "/supportredirect/" + bundle + "/", "root");
    ASSERT_EQ(ask.status, 200) << ask.body;
    EXPECT_THAT(ask.body, HasSubstr("Send the diagnostics bundle " + bundle + " to support?"));
    // A GET only asks the question; the upload is left to the POST below.
    EXPECT_EQ(received(), "") << "asking uploaded the bundle";

    const auto sent = page("POST", "/supportredirect/" + bundle + "/", "root");
    EXPECT_EQ(sent.status, 302) << sent.body;
    EXPECT_EQ(sent.header("location"), thanks);
    EXPECT_THAT(received(), HasSubstr("zip-bytes"));

    const auto file = page("GET", "/supportdiagnostics/" + bundle + "/", "root");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "zip-bytes");
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"" + bundle + "\"");
    // A well-formed name without a file behind it.
    EXPECT_EQ(page("GET", "/supportdiagnostics/other.zip/", "root").status, 404);
    // Once decoded, this name would lead back to the existing bundle, so a 404 here means that the
    // name was refused.
    EXPECT_EQ(page("GET", "/supportdiagnostics/..%2Fbundles%2F" + bundle + "/", "root").status,
              404);
}

// Besides letters and digits, underscore, hyphen and dot are allowed, but not "." or ".." as the
// whole name. Percent signs are refused as they stand, so "%2e%2e" needs no decoding to fail.
TEST(SupportBundleNames, LettersDigitsAndThreeMarks) {
    for (const char* good : {"bundle_1.zip", "a-b.c", "X"})
        EXPECT_TRUE(valid_bundle_name(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "a b", "a\\b", "%2e%2e"})
        EXPECT_FALSE(valid_bundle_name(bad)) << bad;
}

}  // namespace
}  // namespace kestrane::diagnostics
