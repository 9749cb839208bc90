// Live camera images end to end: `importer --id 1` serving a simulated recorder whose cameras
// send live frames, the `streaming` program, and the web side's CameraStreamView.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <Poco/Base64Encoder.h>

#include <sstream>

#include "camera/api.hpp"
#include "camera/app.hpp"
#include "camera/live_image.hpp"
#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/scope.hpp"
#include "importer_site.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/site_registry.hpp"
#include "organization/app.hpp"
#include "test_support.hpp"
#include "utils/helpers.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
constexpr std::int64_t kConnected = 3;
constexpr int kCameras = 10;
// How long a size nobody asks for stays subscribed: the streaming program's setting, short here.
constexpr int kIdleSeconds = 4;

// Width and height of the first frame header of a JPEG, or (0, 0).
std::pair<int, int> jpeg_size(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 2; i + 9 < bytes.size();) {
        if (p[i] != 0xFF) return {0, 0};
        const unsigned marker = p[i + 1];
        const std::size_t length = (p[i + 2] << 8) | p[i + 3];
        if (marker >= 0xC0 && marker <= 0xC3)
            return {(p[i + 7] << 8) | p[i + 8], (p[i + 5] << 8) | p[i + 6]};
        i += 2 + length;
    }
    return {0, 0};
}

class LiveImagesTest : public ImporterSiteTest {
  protected:
    void TearDown() override {
        stop_process(streaming_pid_, SIGKILL);
        ImporterSiteTest::TearDown();
    }

    void start_streaming() {
        ASSERT_LT(streaming_pid_, 0);
        ::setenv("_KN_STREAMING_IDLE_SECONDS", std::to_string(kIdleSeconds).c_str(), 1);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "streaming.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string program = KN_STREAMING_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&streaming_pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }

    std::optional<std::string> streaming_address() {
        fdb::Database::Lease lease(*db_);
        kestrane::messaging::SessionProvider s = [&lease]() -> soci::session& {
            return lease.session();
        };
        return kestrane::messaging::get_site_address(
            kestrane::messaging::STREAMING_SERVICE_DOMAIN(), s);
    }

    // A recorder with kCameras cameras, each sending a live frame every second while streamed
    // (the importer reads each frame from the recorder on its polling thread, which also works
    // off the server actions: much faster frames would hold the unsubscriptions up).
    void connect_recorder() {
        sim_recorder_ = start_recorders(1, kCameras)[0];
        recorder_ = add_recorder(sim_recorder_, kCameras);
        start_importer();
        ASSERT_TRUE(wait_until([&] { return stored_status(recorder_.id) == kConnected; }, 30s));
        for (int c = 1; c <= kCameras; ++c)
            sim_->Must({{"cmd", "schedule"},
                        {"id", sim_recorder_["id"]},
                        {"kind", 8},
                        {"value", c},
                        {"payload", {{"camera", c}}},
                        {"everyMs", 1000}});
        for (auto& c :
             fdb::objects<camera::Camera>().filter("server", fdb::Value(recorder_.id)).all())
            camera_ids_[static_cast<int>(c.serverDeviceGuid)] = c.id;
    }

    json image(camera::CameraStreamView& view, int camera, int width, int height, int timeout,
               int* status = nullptr) {
        auto r = view.get_camera_image(recorder_.id, camera_ids_.at(camera), camera, width, height,
                                       timeout, user_);
        if (status) *status = r.status;
        return json::parse(r.body);
    }

    std::uint64_t delivered(int camera) {
        const json d = sim_->Must({{"cmd", "list"}})["recorders"][0]["delivered"];
        return d.contains("LiveVideo")
                   ? d["LiveVideo"].value(std::to_string(camera), std::uint64_t{0})
                   : 0;
    }

    std::set<int> streamed_cameras() {
        const json state = sim_->Must({{"cmd", "state"}, {"id", sim_recorder_["id"]}});
        std::set<int> out;
        for (const auto& c : state["state"].value("streams", json::array()))
            out.insert(c.get<int>());
        return out;
    }

    pid_t streaming_pid_ = -1;
    json sim_recorder_;
    server::Server recorder_;
    std::map<int, std::int64_t> camera_ids_;
    organization::EnterpriseUser user_;
};

// Logs a stored user in by name alone.
class NamedAccounts : public framework::http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<framework::http::AuthUser> authenticate(framework::http::Request&,
                                                          const std::string& u,
                                                          const std::string&) override {
        auto row =
            fdb::objects<organization::EnterpriseUser>().filter("username", fdb::Value(u)).first();
        if (!row) return std::nullopt;
        return framework::http::AuthUser{
            std::to_string(row->id), row->username, row->is_superuser, false, true, {}};
    }
    std::optional<framework::http::AuthUser> get_user(const std::string&) override {
        return std::nullopt;
    }
};

}  // namespace

TEST_F(LiveImagesTest, TheRestRouteAnswersALiveFrameOfAVisibleCamera) {
    ASSERT_NO_FATAL_FAILURE(connect_recorder());
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    ASSERT_TRUE(wait_until([&] { return streaming_address().has_value(); }, 20s));

    // An operator whose role carries the live privilege.
    organization::UserRole role;
    role.name = "live viewers";
    role.group_id = organization::ROOT_GROUP_ID;
    role.Live = true;
    fdb::save(role);
    organization::EnterpriseUser op;
    op.username = "operator";
    op.is_superuser = true;
    op.group_id = organization::ROOT_GROUP_ID;
    fdb::save(op);
    organization::Membership m;
    m.user_id = op.id;
    m.group_id = organization::ROOT_GROUP_ID;
    m.userRole_id = role.id;
    fdb::save(m);

    namespace http = framework::http;
    framework::scope::reset_for_tests();
    organization::declare_scopes();
    camera::declare_scopes();
    http::testing::TempDir pages;
    pages.write("templates/error.html", "{{ title }}: {{ message }}");
    auto engine = std::make_shared<framework::templates::Engine>(
        framework::templates::EngineOptions{.dirs = {pages.path() / "templates"}});
    auto quiet = http::testing::quiet_logger();
    http::Application app(http::AppOptions{}, quiet, engine);
    auto auth = std::make_shared<http::Authenticator>();
    auth->add_backend(std::make_shared<NamedAccounts>());
    app.use(http::exception_middleware(quiet));
    app.use(http::authentication_middleware(auth));
    framework::rest::ApiRouter api("api/");
    api.settings().authenticator = auth;
    api.settings().basic_over_http = true;
    api.settings().logger = quiet;
    camera::register_api(api);
    api.install(app.router());
    http::ServerOptions so;
    so.address = "127.0.0.1";
    http::HttpServer web(app.handler_factory(false), so);
    web.start();

    std::ostringstream credentials;
    Poco::Base64Encoder enc(credentials);
    enc << "operator:pw";
    enc.close();
    const std::string path = "/api/cameras/images/?camera_id=" + std::to_string(camera_ids_.at(3)) +
                             "&server_id=" + std::to_string(recorder_.id) +
                             "&server_camera_id=3&width=320&height=240&timeout=1";
    http::testing::ClientResponse r;
    json reply;
    EXPECT_TRUE(wait_until(
        [&] {
            http::testing::Client c("127.0.0.1", web.port());
            r = c.get(path, {{"Authorization", "Basic " + credentials.str()}});
            reply = json::parse(r.body, nullptr, false);
            return r.status == 200 && reply.is_object() && reply.contains("data");
        },
        20s))
        << r.status << " " << r.body.substr(0, 300);
    if (reply.is_object() && reply.contains("data")) {
        const std::string jpeg = kestrane::utils::base64_decode(reply["data"].get<std::string>());
        EXPECT_EQ(jpeg_size(jpeg), std::make_pair(320, 240));
    }
    web.stop();
    framework::scope::reset_for_tests();
}

TEST_F(LiveImagesTest, ImagesOfTheAskedSizePrivilegeLossAndARestartedService) {
    ASSERT_NO_FATAL_FAILURE(connect_recorder());
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    ASSERT_TRUE(wait_until([&] { return streaming_address().has_value(); }, 20s));

    std::atomic<bool> live{true};
    std::atomic<long long> seconds{0};
    camera::CameraStreamView view({.is_live_user = [&](const auto&) { return live.load(); },
                                   .clock =
                                       [&] {
                                           return std::chrono::steady_clock::time_point(
                                               std::chrono::seconds(seconds.load()));
                                       }});
    user_.id = 42;

    // The first request subscribes the size; frames follow once the recorder streams.
    json reply;
    ASSERT_TRUE(wait_until(
        [&] {
            reply = image(view, 2, 320, 240, 1);
            return reply.contains("data");
        },
        20s))
        << reply.dump() << read(dir_ / "logs" / "logfile-StreamingProcess");
    const std::string jpeg = kestrane::utils::base64_decode(reply["data"].get<std::string>());
    EXPECT_EQ(jpeg_size(jpeg), std::make_pair(320, 240));
    EXPECT_EQ(reply["size"], jpeg.size());
    EXPECT_TRUE(reply["update_timestamp"].is_string());
    EXPECT_EQ(reply["motion"], 0);

    // The privilege is read again once ten seconds passed, not before.
    live = false;
    seconds += 9;
    int status = 0;
    EXPECT_TRUE(image(view, 2, 320, 240, 10, &status).contains("data"));
    seconds += 1;
    reply = image(view, 2, 320, 240, 10, &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(reply, (json{{"error", 1}, {"message", "user does not have live privilege"}}));
    live = true;
    seconds += 10;

    // A restarted streaming service listens at another port: one empty answer, then images.
    const auto before = streaming_address();
    ASSERT_EQ(stop_process(streaming_pid_, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    ASSERT_TRUE(
        wait_until([&] { return streaming_address() && streaming_address() != before; }, 20s));
    EXPECT_EQ(image(view, 2, 320, 240, 5), json::object()) << "the old address answers nothing";
    // The importer, too, finds the new port once a frame sent to the old one went unanswered.
    EXPECT_TRUE(wait_until(
        [&] {
            reply = image(view, 2, 320, 240, 1);
            return reply.contains("data");
        },
        30s))
        << reply.dump();
}

TEST_F(LiveImagesTest, ManyClientsGetNoMoreFramesThanDeliveredAndIdleSizesAreDropped) {
    ASSERT_NO_FATAL_FAILURE(connect_recorder());
    ASSERT_NO_FATAL_FAILURE(start_streaming());
    ASSERT_TRUE(wait_until([&] { return streaming_address().has_value(); }, 20s));
    camera::CameraStreamView view({.is_live_user = [](const auto&) { return true; }});
    user_.id = 7;

    // 20 clients on 10 cameras, two sizes, for more than the idle time.
    std::mutex mutex;
    std::map<std::tuple<int, int, int>, std::set<std::string>> served;
    std::atomic<int> empty{0};
    // Each client asks for `length`, and longer while some camera and size has served nothing:
    // the importer takes the subscriptions one after the other.
    auto all_served = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return served.size() == 2u * kCameras;
    };
    auto client = [&](int camera, int width, int height, std::chrono::seconds length) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < start + length ||
               (!all_served() && std::chrono::steady_clock::now() < start + 60s)) {
            json r = image(view, camera, width, height, 2);
            if (!r.contains("data")) {
                ++empty;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            served[{camera, width, height}].insert(r["data"].get<std::string>());
        }
    };
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < 20; ++i) {
            const bool small = i >= kCameras;
            clients.emplace_back(client, i % kCameras + 1, small ? 160 : 320, small ? 120 : 240,
                                 std::chrono::seconds(kIdleSeconds + 2));
        }
        for (auto& t : clients) t.join();
    }
    for (const auto& [key, frames] : served) {
        const auto& [camera, width, height] = key;
        EXPECT_LE(frames.size(), delivered(camera)) << camera << " " << width << "x" << height;
    }
    EXPECT_EQ(served.size(), 2u * kCameras) << "every camera and size served something";

    // Then only cameras 1 and 2 at 320x240 stay wanted. The importer works its server actions
    // off one after the other, so the unsubscriptions reach the recorder some seconds after the
    // idle time; by then it streams only those cameras, and no frame of another size arrives.
    std::atomic<bool> asking{true};
    std::vector<std::thread> wanted;
    for (int c : {1, 2})
        wanted.emplace_back([&, c] {
            while (asking) client(c, 320, 240, std::chrono::seconds(1));
        });
    const bool dropped = wait_until(
        [&] {
            return streamed_cameras() == std::set<int>{1, 2};
        },
        60s, 200ms);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(image(view, 1, 160, 120, 0), json::object()) << "160x120 of camera 1 still arrives";
    // The wanted size is still served. One request waits at most two seconds for the streaming
    // service's reply, and a loaded machine may hold the newest frame past the service's
    // freshness limit, so the next frame may take a few requests.
    EXPECT_TRUE(
        wait_until([&] { return image(view, 1, 320, 240, 10).contains("data"); }, 30s, 200ms));
    EXPECT_EQ(streamed_cameras(), (std::set<int>{1, 2}));
    asking = false;
    for (auto& t : wanted) t.join();
    EXPECT_TRUE(dropped) << read(dir_ / "logs" / "logfile-StreamingProcess");
}

}  // namespace kestrane::tests
