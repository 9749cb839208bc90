#include "test_database.hpp"

#include <fmt/format.h>
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace kestrane::framework::db::testing {

std::vector<EngineParam> all_engines() {
    return {{Engine::SQLite, "sqlite3", nullptr},
            {Engine::PostgreSQL, "postgresql", "KN_TEST_PG"},
            {Engine::MySQL, "mysql", "KN_TEST_MYSQL"}};
}

std::string param_name(const EngineParam& p) {
    return p.backend;
}

namespace {
std::string replace_db(const std::string& cs, const std::string& key, const std::string& name) {
    auto p = cs.find(key + "=");
    if (p == std::string::npos) return cs + " " + key + "=" + name;
    auto end = cs.find(' ', p);
    return cs.substr(0, p) + key + "=" + name + (end == std::string::npos ? "" : cs.substr(end));
}
}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::create(const EngineParam& p, std::string& skip,
                                                   std::chrono::milliseconds idle) {
    auto t = std::make_unique<TestDatabase>();
    t->param_ = p;
    std::random_device rd;
    t->name_ = fmt::format("kn_t_{:08x}{:04x}", rd(), rd() & 0xFFFF);
    auto logger = spdlog::get("test-db");
    if (!logger) logger = spdlog::create<spdlog::sinks::null_sink_mt>("test-db");
    std::string cs;
    if (p.engine == Engine::SQLite) {
        t->dir_ = (std::filesystem::temp_directory_path() / t->name_).string();
        std::filesystem::create_directories(t->dir_);
        cs = t->dir_ + "/db.sqlite3";
    } else {
        const char* v = std::getenv(p.env);
        if (!v || !*v) {
            skip = std::string(p.env) + " is not set (scripts/test sets it)";
            return nullptr;
        }
        t->admin_ = v;
        soci::session admin(p.backend, t->admin_);
        admin << ("CREATE DATABASE " + t->name_ +
                  (p.engine == Engine::MySQL ? " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" : ""));
        cs = replace_db(t->admin_, p.engine == Engine::PostgreSQL ? "dbname" : "db", t->name_);
    }
    t->config = {p.backend, cs, p.engine, idle};
    t->db = std::make_shared<Database>(t->config, logger);
    return t;
}

TestDatabase::~TestDatabase() {
    if (Database::default_database() == db) Database::set_default(nullptr);
    db.reset();
    try {
        if (param_.engine == Engine::SQLite) {
            std::filesystem::remove_all(dir_);
        } else if (!admin_.empty()) {
            soci::session admin(param_.backend, admin_);
            if (param_.engine == Engine::PostgreSQL)
                admin << ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            else
                admin << ("DROP DATABASE IF EXISTS " + name_);
        }
    } catch (const std::exception&) {
    }
}

}  // namespace kestrane::framework::db::testing
