// A throwaway database with the organization, recorder, directory and provider tables, a group
// tree (Region with East\\Side below it, Group, Empty), a user "alice" of Region holding Full
// Admin memberships in Region and Group, the installers folder, and the desktop-client logins
// installed over a password check with the site's lockout. Requests are handled in memory.
#pragma once

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "camera/tests/camera_fixture.hpp"
#include "dashboard/views.hpp"
#include "domain/models.hpp"
#include "framework/templates/engine.hpp"
#include "framework/views/menu_extras.hpp"
#include "oauth/models.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "qlf/launch.hpp"
#include "qlf/login.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/pictures.hpp"
#include "server_fixture.hpp"
#include "settings/secrets.hpp"
#include "utils/blob_cipher.hpp"
#include "utils/helpers.hpp"
#include "versioning/installers.hpp"

namespace kestrane::qlf::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using ::testing::HasSubstr;

inline constexpr const char* kPassword = "Corr3ct-Horse!";

inline std::string golden(const std::string& name) {
    std::ifstream in(std::string(KN_QLF_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class QlfLoginTest : public camera::testing::CameraDbTest {
  protected:
    void register_schema() override {
        CameraDbTest::register_schema();
        domain::register_models();
        oauth::register_models();
        // The recorder's page shows its pictures.
        server::ServerImage::meta();
    }
    std::string schema_key() override {
        return CameraDbTest::schema_key() + " domain oauth server-images";
    }
    void build_schema() override {
        CameraDbTest::build_schema();
        std::vector<const fdb::ModelMeta*> extra;
        for (const auto* m : fdb::ModelRegistry::instance().all())
            if (!m->table.empty() && !tdb_->db->table_exists(m->table)) extra.push_back(m);
        fdb::create_model_tables(extra);
    }

    void SetUp() override {
        server::dynamicdns::Site::meta();
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CameraDbTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        media_ = std::filesystem::temp_directory_path() /
                 ("kn-qlf-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(media_ / "installers");
        versioning::set_media_root_for_installers(media_);

        framework::templates::EngineOptions eo;
        eo.dirs = {KN_DEFAULT_TEMPLATE_DIR};
        auto engine = std::make_shared<framework::templates::Engine>(eo);
        framework::views::add_shell_libraries(*engine);
        app_ = std::make_unique<http::Application>(http::AppOptions{}, spdlog::default_logger(),
                                                   engine);
        app_->router().add(
            "", [](http::Request&) { return http::Response{}; }, "home");
        app_->router().add(
            "static/<path:path>", [](http::Request&) { return http::Response{}; }, "static");
        app_->router().add(
            "accounts/login/", [](http::Request&) { return http::Response{}; }, "login");
        app_->router().add(
            "accounts/logout/", [](http::Request&) { return http::Response{}; }, "logout");
        app_->router().add(
            "dashboard/", [](http::Request&) { return http::Response{}; }, "dashboard");
        install_launch_pages(*app_);
        auth_ = std::make_shared<http::Authenticator>();
        auth_->set_lockout(std::make_shared<organization::LoginLockout>());
        auto logins = std::make_shared<QlfLogins>();
        logins->auth = auth_;
        logins->ldap = std::make_shared<domain::EnterpriseLDAPAuthBackend>();
        logins->https_configured = [this] { return https_; };
        install_qlf_logins(logins);
        // The login page's own backend, over the same lockout.
        auth_->add_backend(std::make_shared<domain::EnterpriseLDAPAuthBackend>());

        region = group("Region", organization::ROOT_GROUP_ID);
        east = group("East\\Side", region.id);
        other = group("Group", organization::ROOT_GROUP_ID);
        empty_group = group("Empty", organization::ROOT_GROUP_ID);
        alice = account("alice", region.id);
        membership(alice, region.id);
        membership(alice, other.id);
    }
    void TearDown() override {
        install_qlf_logins(nullptr);
        versioning::set_media_root_for_installers({});
        if (!media_.empty()) std::filesystem::remove_all(media_);
        CameraDbTest::TearDown();
    }

    static EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }
    static EnterpriseUser account(const std::string& name, std::int64_t group_id) {
        EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.group_id = group_id;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    static void membership(const EnterpriseUser& u, std::int64_t group_id) {
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = group_id;
        m.userRole_id = organization::UserRoles::FullAdmin;
        fdb::save(m);
    }
    static server::Server recorder(const std::string& name, const std::string& address, int port,
                                   std::int64_t group_id) {
        server::Server s;
        s.name = name;
        s.address = address;
        s.port = port;
        s.group_id = group_id;
        s.serial = "SN-" + std::to_string(port) + "-" + address;
        s.serverStatus_id = 1;
        s.save();
        return s;
    }
    void manifest() { std::ofstream(media_ / "installers" / CLIENT_MANIFEST_FILE_NAME) << "{}"; }

    http::Request post(const std::vector<std::pair<std::string, std::string>>& fields) {
        http::Request r;
        r.method = "POST";
        r.path = "/";
        r.host = "testserver";
        r.remote_addr = "10.0.0.9";
        r.app = app_.get();
        r.secure = secure_;
        for (const auto& [k, v] : fields) r.POST.add(k, v);
        return r;
    }
    // An in-memory GET of `path_query` ("/qlf/...?a=b") as `u` (nothing: no session).
    http::Request get_as(const std::optional<EnterpriseUser>& u, const std::string& path,
                         const std::string& query = "") {
        http::Request r;
        r.method = "GET";
        r.path = path;
        r.query_string = query;
        r.GET = http::parse_urlencoded(query);
        r.host = "testserver";
        r.remote_addr = "10.0.0.9";
        r.app = app_.get();
        r.headers["user-agent"] =
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0 Safari/537.36";
        if (u)
            r.user = http::AuthUser{
                std::to_string(u->id), u->username, u->is_superuser, false, true, {}, {}};
        return r;
    }
    http::Response login(const std::vector<std::pair<std::string, std::string>>& fields) {
        auto r = post(fields);
        return dashboard::dashboard_router(r);
    }
    http::Response password_login(const std::string& user, const std::string& password) {
        return login({{"format", "qlf"}, {"username", user}, {"password", password}});
    }
    static std::string deciphered(const http::Response& r) {
        return utils::decrypt_and_decompress(
            r.body, settings::secret(settings::secret_names::client_file_key));
    }

    std::filesystem::path media_;
    std::unique_ptr<http::Application> app_;
    std::shared_ptr<http::Authenticator> auth_;
    bool https_ = false;
    bool secure_ = false;
    EnterpriseGroup region, east, other, empty_group;
    EnterpriseUser alice;
};

}  // namespace kestrane::qlf::testing
