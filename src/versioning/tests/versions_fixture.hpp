// A catalogue over the recorder test database: versions of every product, some in use by live
// servers, scheduled server and web-service updates and a scheduled self-update, some
// recommended, one removed; and three administrators: the root administrator "root", the
// superuser "branch-admin" of a subgroup and the plain root-group user "plain".
#pragma once

#include <Poco/Base64Encoder.h>

#include <sstream>

#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "versioning/api.hpp"
#include "versioning/app.hpp"
#include "versioning/models.hpp"
#include "versioning/tables.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::versioning::testing {

namespace fdb = framework::db;
namespace ht = framework::http::testing;
using fdb::Value;

inline constexpr const char* kLogin = "Catalogue#Pass1";

inline std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << kLogin;
    enc.close();
    return "Basic " + out.str();
}

class VersionsTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        if (IsSkipped()) return;
        schedule::run_initial_data(nullptr);
        webservice::run_initial_data(nullptr);
        fdb::create_model_tables({&AvailableUpdatesPreferences()});

        branch_.name = "branch";
        organization::insert_group(branch_, organization::ROOT_GROUP_ID);
        make_user("root", organization::ROOT_GROUP_ID, true);
        make_user("branch-admin", branch_.id, true);
        make_user("plain", organization::ROOT_GROUP_ID, false);

        windows_ = platform("Windows 64-bit");
        linux_ = platform("Linux 64-bit");
        running_ = version("26.1.7.0", ZQ_SERVER, windows_);
        scheduled_ = version("26.1.8.0", ZQ_SERVER, windows_);
        recommended_ = version("26.2.0.0", ZQ_SERVER, linux_, true);
        spare_ = version("25.9.0.0", ZQ_SERVER, linux_);
        client_ = version("26.1.0.0", ZQ_CLIENT, windows_, false, "https://dl.example/client.exe");
        gateway_ = version("3.4.0.0", ZQ_WEB, linux_);
        system_ = version("2.0.0.0", KTR, linux_);
        firmware_ = version("1.0.0.0", CAMERA_FIRMWARE, linux_);
        removed_ = version("24.0.0.0", ZQ_SERVER, linux_);
        removed_.removalDate = fdb::now();
        fdb::save(removed_);

        // Two live servers run `running_`; a removed one does not count.
        for (const char* name : {"harbour", "quay", "gone"}) {
            auto s = server(name);
            if (std::string(name) == "gone") {
                s.removalDate = fdb::now();
                fdb::save(s);
            }
            server::ServerProduct link;
            link.server_id = s.id;
            link.productVersion_id = running_.id;
            fdb::save(link);
            servers_.push_back(s);
        }
        // One pending update to `running_`, one to `scheduled_`, and a removed one to `spare_`.
        schedule_server_update(running_);
        schedule_server_update(scheduled_);
        schedule_server_update(spare_, true);

        webservice::Webservice w;
        w.address = "https://gw.example";
        w.webserviceStatus_id = webservice::LOCATING_STATUS;
        fdb::save(w);
        webservice::WebserviceScheduledUpdate wu;
        wu.webservice_id = w.id;
        wu.version_id = gateway_.id;
        fdb::save(wu);
        options::ScheduledSelfUpdate su;
        su.version_id = system_.id;
        fdb::save(su);
    }

    void make_user(const std::string& name, std::int64_t group, bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.first_name = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kLogin);
        fdb::save(u);
    }
    Platform platform(const std::string& name) {
        Platform p;
        p.name = name;
        fdb::save(p);
        return p;
    }
    ProductVersion version(const std::string& name, std::int64_t product, const Platform& p,
                           bool recommended = false, const std::string& link = "") {
        ProductVersion v;
        v.name = name;
        v.product_id = product;
        v.platform_id = p.id;
        v.recommended = recommended ? 1 : 0;
        v.downloadLink = link;
        fdb::save(v);
        return v;
    }
    void schedule_server_update(const ProductVersion& v, bool removed = false) {
        server::ServerScheduledUpdate u;
        u.server_id = servers_.front().id;
        u.serverVersion_id = v.id;
        if (removed) u.removalDate = fdb::now();
        fdb::save(u);
    }
    ProductVersion reread(const ProductVersion& v) {
        return fdb::QuerySet<ProductVersion>().get("id", Value(v.id));
    }
    bool exists(const ProductVersion& v) {
        return fdb::QuerySet<ProductVersion>().filter("id", Value(v.id)).exists();
    }
    bool live(const ProductVersion& v) { return exists(v) && !reread(v).removalDate; }

    organization::EnterpriseGroup branch_;
    Platform windows_, linux_;
    ProductVersion running_, scheduled_, recommended_, spare_, client_, gateway_, system_,
        firmware_, removed_;
    std::vector<server::Server> servers_;
};

// The same catalogue served over loopback HTTP by the organization's logins and the catalogue's
// pages and API.
class VersionsSiteTest : public VersionsTest {
  protected:
    void SetUp() override {
        VersionsTest::SetUp();
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("versions-site");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        api_.settings().basic_over_http = true;
        framework::scope::reset_for_tests();
        organization_site_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        organization_site_->install(server_->app(), auth, {.shared_api = &api_});
        catalogue_site_ = std::make_unique<framework::AppSite>(app(), logger_);
        catalogue_site_->install(server_->app(), auth, {.shared_api = &api_});
        api_.install(server_->app().router());
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        set_manifest_request(nullptr);
        framework::scope::reset_for_tests();
        VersionsTest::TearDown();
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> organization_site_, catalogue_site_;
    framework::rest::ApiRouter api_{"api/"};
};

}  // namespace kestrane::versioning::testing
