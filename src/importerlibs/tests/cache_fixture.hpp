// A throwaway database with the server, camera and device tables, the rules, e-mail, ownership
// and configuration tables, the settings store and the site table, and a cache over it whose
// wall clock the test moves; on every engine the test run provides.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <cstdlib>

#include "camera/migrations.hpp"
#include "camera/static_data.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "event/bases.hpp"
#include "framework/mailer/templates.hpp"
#include "importerlibs/cache.hpp"
#include "messaging/site_registry.hpp"
#include "ownership/models.hpp"
#include "rules/models.hpp"
#include "server/configs.hpp"
#include "zqKestrane/settings.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"

namespace kestrane::importerlibs::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;

class CacheDbTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_EMAIL_SERVER_KEY", "Test-Email-Key1", 1);
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        rules::register_models();
        event::set_camera_event_type_names(camera::CAMERA_EVENT_TYPE_ID_TO_NAME_MAP());
        framework::mailer::register_models();
        zqemail::register_models();
        ownership::register_models();
        // The camera tables are made from their declarations by the camera fixture; their
        // history is recorded as applied, so that the histories that follow it can run.
        image::add_migrations(registry_);
        inspection::add_migrations(registry_);
        camera::add_migrations(registry_);
        rules::add_migrations(registry_);
        framework::mailer::add_migrations(registry_);
        zqemail::add_migrations(registry_);
        fdb::MigrationExecutor ex(*tdb_->db, registry_, nullptr);
        ex.migrate({{"camera", registry_.leaf("camera")}}, {.fake = true});
        ex.migrate_all();
        rules::run_initial_data(nullptr);
        zqemail::create_default_email_server();
        zqemail::populate_email_templates(KN_SOURCE_DIR);
        auto tables = ownership::ownership_models();
        tables.push_back(&zqKestrane::Settings::meta());
        fdb::create_model_tables(tables);
        ownership::run_initial_data(nullptr);
        zqKestrane::SettingsManager(nullptr, tdb_->db.get()).initialize_settings();
        {
            fdb::Database::Lease lease(*tdb_->db);
            messaging::ensure_site_table(lease.session());
        }
        forget_memoised_static_rows();
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        logger_ = std::make_shared<spdlog::logger>("importer-test", sink_);
        logger_->set_level(spdlog::level::debug);
        logger_->set_pattern("%l %v");
    }
    void TearDown() override {
        cache_.reset();
        forget_memoised_static_rows();
        event::set_camera_event_type_names({});
        CameraDbTest::TearDown();
        ::unsetenv("_KN_SECRET_EMAIL_SERVER_KEY");
    }

    // Periods to store before the cache is made (it reads them once).
    void set_periods(const std::map<std::string, nlohmann::json>& periods) {
        zqKestrane::SettingsManager(nullptr, tdb_->db.get()).update_settings(periods);
    }

    Cache& make_cache(std::optional<MemoryLogSettings> memory = MemoryLogSettings{}) {
        CacheOptions o;
        o.clock = [this] { return clock_; };
        o.memory = memory;
        o.database = tdb_->db.get();
        o.chain_observer = [this](const std::string& cache, const std::string& step) {
            chain_.push_back(cache + " " + step);
        };
        cache_ = std::make_unique<Cache>(make_run_db_query(*tdb_->db), logger_, std::move(o));
        return *cache_;
    }
    // Ticks as importer 1 after moving the clock on.
    void tick(double advance = 0) {
        clock_ += advance;
        cache_->UpdateCache(1);
    }

    std::vector<std::string> log_lines() { return sink_->last_formatted(); }
    long count_lines(const std::string& part) {
        auto lines = log_lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }

    server::Server served(const std::string& name, std::int64_t status = 3) {
        server::Server s = server(name);
        s.serverStatus_id = status;
        s.save();
        return s;
    }

    // Moves the server to importer `importer` (made when missing) behind the cache's back.
    void move_to_importer(std::int64_t server_id, std::int64_t importer) {
        if (!fdb::objects<options::Importer>().filter("id", Value(importer)).exists()) {
            options::Importer row;
            row.id = importer;
            row.lastActivity = fdb::now();
            fdb::save(row, {.force_insert = true});
        }
        fdb::objects<server::Server>()
            .filter("id", Value(server_id))
            .update({{"importer", Value(importer)}});
    }

    double clock_ = 2'000'000'000.0;
    std::unique_ptr<Cache> cache_;
    std::vector<std::string> chain_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kestrane::importerlibs::testing
