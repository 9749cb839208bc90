// The server fixture with the configuration, map, ownership and settings tables, and a fresh
// media folder per test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>

#include "image/models.hpp"
#include "ownership/models.hpp"
#include "server/configs.hpp"
#include "server/media.hpp"
#include "server/pictures.hpp"
#include "server_fixture.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::server::testing {

namespace fs = std::filesystem;

// Extends the server schema with image migrations and directly created tables, and points the
// media root at a temporary folder. The base class drives the schema overrides. Register_schema
// has to come first, because it fills the migration registry that the key and the build read.
class ConfigsDbTest : public ServerDbTest {
  protected:
    void register_schema() override {
        ServerDbTest::register_schema();
        ownership::register_models();
        image::register_models();
        image::add_migrations(images_);
    }
    std::vector<const fdb::ModelMeta*> config_tables() {
        std::vector<const fdb::ModelMeta*> tables;
        tables.push_back(&ServerImage::meta());
        for (auto* m : ownership::ownership_models()) tables.push_back(m);
        tables.push_back(&zqKestrane::Settings::meta());
        return tables;
    }
    // Names the added migrations and tables, so this schema is not mistaken for the plain server
    // one.
    std::string schema_key() override {
        std::string tables;
        for (const auto* m : config_tables()) tables += m->table + ",";
        return ServerDbTest::schema_key() + " configs " + fdb::testing::history_names(images_) +
               tables;
    }
    // Initial data follows the tables it is written to, so the order matters.
    void build_schema() override {
        ServerDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, images_, nullptr).migrate_all();
        image::run_initial_data(nullptr);
        fdb::create_model_tables(config_tables());
        ownership::run_initial_data(nullptr);
    }
    void SetUp() override {
        ServerDbTest::SetUp();
        // Without a database no folder is made, and the empty base_ tells TearDown to delete
        // nothing.
        if (!tdb_) return;
        char tmpl[] = "/tmp/kn-media-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        // One level below base_, so tests can place files outside the media folder that are still
        // cleaned up.
        root_ = base_ / "media";
        fs::create_directories(root_);
        set_media_root(root_);
    }
    void TearDown() override {
        set_media_root({});
        if (!base_.empty()) fs::remove_all(base_);
        ServerDbTest::TearDown();
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path file_of(const std::string& stored) const { return root_ / stored; }

    fdb::MigrationRegistry images_;

    // The server must be set before save_file, which names the file after it and also stores the
    // row.
    ServerConfigMedia media(const Server& s, const std::string& bytes = "settings") {
        ServerConfigMedia m;
        m.server_id = s.id;
        m.save_file(bytes);
        return m;
    }
    // With the default flags this is a manual save, the kind that counts towards the saved
    // configuration limit.
    ServerConfig config(const Server& s, const ServerConfigMedia& m, bool current = false,
                        bool autosaved = false, bool recurring = false) {
        ServerConfig c;
        c.server_id = s.id;
        c.media_id = m.id;
        c.isCurrent = current;
        c.autoSaved = autosaved;
        c.recurringSave = recurring;
        c.date = fdb::now();
        fdb::save(c);
        return c;
    }

    fs::path base_, root_;
};

}  // namespace kestrane::server::testing
