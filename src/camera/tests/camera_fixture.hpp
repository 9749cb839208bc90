// A throwaway database with the server fixture's tables, the image and inspection histories
// applied, the camera and device tables created from their declarations and every seed row of
// these applications; on every engine the test run provides.
#pragma once

#include <Poco/Base64Encoder.h>

#include <sstream>

#include "audio/models.hpp"
#include "camera/app.hpp"
#include "camera/models.hpp"
#include "camera/static_data.hpp"
#include "camera/tables.hpp"
#include "framework/http/auth.hpp"
#include "framework/rest/viewsets.hpp"
#include "image/models.hpp"
#include "inspection/display_service.hpp"
#include "inspection/models.hpp"
#include "serialport/models.hpp"
#include "server/tests/server_fixture.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::camera::testing {

namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
using fdb::Value;

// Logs a user in by name alone (any password), as the site's login backends would.
class NamedAccounts : public http::AuthBackend {
  public:
    // A fixed label; nothing in this fixture looks the backend up by it.
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string&) override {
        // The row is read on every login, so a flag a test sets on a user counts only once the
        // user is saved. An unknown name gives no login.
        auto row =
            fdb::objects<organization::EnterpriseUser>().filter("username", Value(u)).first();
        if (!row) return std::nullopt;
        return http::AuthUser{
            std::to_string(row->id), row->username, row->is_superuser, false, true, {}};
    }
    // No login is restored from an id: each request built by `call` brings its own credentials.
    std::optional<http::AuthUser> get_user(const std::string&) override { return std::nullopt; }
};

// Hooks into the server fixture through three overrides. `register_schema` fills `histories_`,
// which `schema_key` and `build_schema` then read, so it has to run before them.
class CameraDbTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        if (IsSkipped()) return;
        inspection::register_display_service_factory();
        declare_scopes();
    }
    // Only images and inspections add migrations; the camera, preference, audio, serial port and
    // soft trigger tables are created from their declarations in `build_schema`.
    void register_schema() override {
        ServerDbTest::register_schema();
        register_models();
        inspection::register_models();
        audio::register_models();
        serialport::register_models();
        softtrigger::register_models();
        image::add_migrations(histories_);
        inspection::add_migrations(histories_);
    }
    // The one list of tables made from declarations. Both the key and the creation use it, so a
    // table added here enters both.
    std::vector<const fdb::ModelMeta*> camera_tables() {
        std::vector<const fdb::ModelMeta*> tables = camera_models();
        for (auto* m : list_preference_models()) tables.push_back(m);
        for (auto* m : audio::audio_models()) tables.push_back(m);
        for (auto* m : serialport::serialport_models()) tables.push_back(m);
        for (auto* m : softtrigger::softtrigger_models()) tables.push_back(m);
        return tables;
    }
    // Made of the server's key, the history names and the table names, so that a different set of
    // tables gives a different key.
    std::string schema_key() override {
        std::string tables;
        for (const auto* m : camera_tables()) tables += m->table + ",";
        return ServerDbTest::schema_key() + " camera " + fdb::testing::history_names(histories_) +
               tables;
    }
    // The order matters: the histories and declarations create the tables first, and only then can
    // the seed rows be written. The null logger keeps the seeding quiet.
    void build_schema() override {
        ServerDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, histories_, nullptr).migrate_all();
        fdb::create_model_tables(camera_tables());
        run_initial_data(nullptr);
        image::run_initial_data(nullptr);
        inspection::run_initial_data(nullptr);
    }

    // The image and inspection histories, apart from the server's.
    fdb::MigrationRegistry histories_;

    // An empty name becomes "cam " and the channel, such as "cam 5". The channel must be free on
    // the recorder, otherwise the save throws.
    Camera camera(const server::Server& s, std::int32_t guid, const std::string& name = "") {
        Camera c;
        c.server_id = s.id;
        c.serverDeviceGuid = guid;
        c.name = name.empty() ? "cam " + std::to_string(guid) : name;
        c.save();
        return c;
    }
    // The row is inserted through `insert_group`, which takes the parent; without one the group
    // goes directly below the root group.
    organization::EnterpriseGroup group(const std::string& name,
                                        std::int64_t parent = organization::ROOT_GROUP_ID) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, parent);
        return g;
    }

    // One in-memory API request as `as` (empty: anonymous), with Basic credentials.
    http::Response call(const rest::ViewSet& vs, const std::string& as,
                        std::optional<std::string> slug = std::nullopt,
                        const std::string& query = "") {
        http::Request r;
        r.method = "GET";
        r.path = "/api/x/";
        r.host = "testserver";
        if (!query.empty()) r.GET = http::parse_urlencoded(query);
        // The slug goes under the name the viewset looks up. Its presence also selects the item
        // instead of the list in the call to `handle`.
        if (slug) r.params[vs.lookup_field] = *slug;
        if (!as.empty()) {
            std::ostringstream out;
            Poco::Base64Encoder enc(out);
            enc << as << ":pw";
            // The encoder holds back an incomplete group of three bytes until it is closed.
            // "root:pw" has 7 bytes, so without this line the last one would be missing from the
            // header.
            enc.close();
            r.headers["authorization"] = "Basic " + out.str();
        }
        return vs.handle(r, slug.has_value(), api_settings());
    }
    rest::ApiSettings& api_settings() {
        // Built on the first call and kept for the rest of the test; a set authenticator marks it
        // as done. The logger has no sinks, so what it is given goes nowhere.
        if (!settings_.authenticator) {
            auto auth = std::make_shared<http::Authenticator>();
            auth->add_backend(std::make_shared<NamedAccounts>());
            settings_.authenticator = auth;
            settings_.logger = std::make_shared<spdlog::logger>("quiet");
        }
        return settings_;
    }

  private:
    // The requests are built in memory, not over HTTPS.
    rest::ApiSettings settings_{.basic_over_http = true};
};

}  // namespace kestrane::camera::testing
