// The published-manifest fetch against an HTTPS peer of our own whose certificate a throwaway
// CA signs: a 200 reply is read (also from the refresh thread with the configured address),
// another status and a peer that never answers change nothing, and neither does a peer whose
// certificate the trust store does not vouch for.
#include <future>

#include "stub_process.hpp"
#include "utils/external_request.hpp"
#include "versioning/refresh.hpp"
#include "versioning/tests/versioning_fixture.hpp"

namespace kestrane::versioning::testing {
namespace {

using ::testing::HasSubstr;

class Refresh : public VersioningDbTest {
  protected:
    void SetUp() override {
        VersioningDbTest::SetUp();
        if (IsSkipped()) return;
        peer_ = std::make_unique<kestrane::testing::StubProcess>("kn-manifest-peer", true);
        std::ofstream(peer_->path("manifest.txt"))
            << "[Linux 64-bit-26.1.7.0]\nProduct = server\nPackage = linux-x64\nVersion = "
               "26.1.7.0\nStatus = Recommended\nDate = 03-01-2026\nRBK = 01-01-2027\n"
               "Link = https://dl.example/files/s.deb\n";
        const auto words =
            peer_->start(KN_MANIFEST_PEER,
                         {"--port-file", peer_->path("port"), "--cert", peer_->path("server.pem"),
                          "--key", peer_->path("server.key"), "--dir", peer_->path("")},
                         "port");
        base_ = "https://127.0.0.1:" +
                std::to_string(kestrane::testing::StubProcess::port_of(words.at(0)));
        utils::set_external_request_ca_file(peer_->ca_file());
        set_refresh_settings(
            {.REFRESH_URL = base_ + "/manifest", .timeout = std::chrono::milliseconds(1500)});
    }
    void TearDown() override {
        utils::set_external_request_ca_file("");
        set_refresh_settings({});
        peer_.reset();
        VersioningDbTest::TearDown();
    }
    bool read() { return fdb::objects<ProductVersion>().filter("name", "26.1.7.0").exists(); }
    bool logged(server::testing::CapturedLog& log, const std::string& text) {
        for (const auto& line : log.lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<kestrane::testing::StubProcess> peer_;
    std::string base_;
};

TEST_P(Refresh, AnAnswerOf200IsReadOnTheRefreshThread) {
    server::testing::CapturedLog log;
    auto done = run_manifest_thread(log.logger());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(read());
    EXPECT_TRUE(
        logged(log, "Successfully retreived and parsed manifest from " + base_ + "/manifest"));
    EXPECT_TRUE(std::filesystem::exists(installers() / "zqFileInfo.txt"));
}

TEST_P(Refresh, FailedFetchesAreLoggedAndChangeNothing) {
    kestrane::testing::StubProcess other_ca("kn-other-ca", true, "Other CA");
    struct Case {
        const char* what;
        std::string path;
        std::string ca;  // empty: the peer's own CA
        std::string line;
    };
    const std::vector<Case> cases{
        {"another status", "/gone", "", "Unable to retrieve manifest from " + base_ + "/gone"},
        {"never answers", "/silent", "", "download_manifest_from_zantor"},
        {"untrusted certificate", "/manifest", other_ca.ca_file(), "download_manifest_from_zantor"},
    };
    for (const auto& c : cases) {
        server::testing::CapturedLog log;
        utils::set_external_request_ca_file(c.ca.empty() ? peer_->ca_file() : c.ca);
        download_manifest_from_zantor(log.logger(), base_ + c.path);
        EXPECT_TRUE(logged(log, c.line)) << c.what << ": " << ::testing::PrintToString(log.lines());
        EXPECT_FALSE(read()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(installers() / "zqFileInfo.txt")) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, Refresh,
                         ::testing::Values(fdb::testing::EngineParam{fdb::Engine::SQLite, "sqlite3",
                                                                     nullptr}),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::versioning::testing
