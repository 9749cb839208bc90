#include "test_database.hpp"

#include <fmt/format.h>
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kestrane::framework::db::testing {

std::vector<EngineParam> all_engines() {
    return {{Engine::SQLite, "sqlite3", nullptr},
            {Engine::PostgreSQL, "postgresql", "KN_TEST_PG"},
            {Engine::MySQL, "mysql", "KN_TEST_MYSQL"}};
}

std::string param_name(const EngineParam& p) {
    return p.backend;
}

std::string history_names(const MigrationRegistry& registry) {
    std::string out;
    for (const auto& app : registry.apps()) {
        out += app + "(";
        for (const auto* m : registry.of(app)) out += m->name + ",";
        out += ") ";
    }
    return out;
}

namespace {
std::string replace_db(const std::string& cs, const std::string& key, const std::string& name) {
    auto p = cs.find(key + "=");
    if (p == std::string::npos) return cs + " " + key + "=" + name;
    auto end = cs.find(' ', p);
    return cs.substr(0, p) + key + "=" + name + (end == std::string::npos ? "" : cs.substr(end));
}
namespace fs = std::filesystem;

// An exclusive lock on a file, held until destroyed or released; blocks until it is had.
class FileLock {
  public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
    }
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// The same key in another build of the program is another schema: a developer who keeps the
// test servers running across rebuilds must not get the copy of an older history.
std::string program_identity() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto size = fs::file_size(exe, ec);
    auto time = fs::last_write_time(exe, ec).time_since_epoch().count();
    return fmt::format("{}:{}:{}", exe.string(), size, time);
}

std::string quote_mysql(const std::string& name) {
    return "`" + name + "`";
}

// Copies every table (definition, indexes, foreign keys, rows) and view of database `from`
// into the empty database `to` on the same MariaDB server.
void copy_mysql_database(soci::session& s, const std::string& from, const std::string& to) {
    std::vector<std::string> tables, views;
    {
        soci::rowset<soci::row> rows =
            (s.prepare << "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
                          "WHERE TABLE_SCHEMA = :s ORDER BY TABLE_NAME",
             soci::use(from));
        for (auto& r : rows)
            (r.get<std::string>(1) == "VIEW" ? views : tables).push_back(r.get<std::string>(0));
    }
    s << "SET FOREIGN_KEY_CHECKS = 0";
    // Rows whose key is 0 (seeded "none" rows) keep it instead of drawing the next number.
    s << "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
         "'NO_AUTO_VALUE_ON_ZERO')";
    s << ("USE " + quote_mysql(to));
    for (const auto& t : tables) {
        std::string name, ddl;
        s << ("SHOW CREATE TABLE " + quote_mysql(from) + "." + quote_mysql(t)), soci::into(name),
            soci::into(ddl);
        s << ddl;
        s << ("INSERT INTO " + quote_mysql(t) + " SELECT * FROM " + quote_mysql(from) + "." +
              quote_mysql(t));
    }
    // A view names its tables with their database; views on views go after the ones they read.
    const std::string qualified = quote_mysql(from) + ".";
    while (!views.empty()) {
        std::vector<std::string> later;
        std::string last_error;
        for (const auto& v : views) {
            soci::row r;
            s << ("SHOW CREATE VIEW " + quote_mysql(from) + "." + quote_mysql(v)), soci::into(r);
            auto ddl = r.get<std::string>(1);
            for (auto p = ddl.find(qualified); p != std::string::npos; p = ddl.find(qualified, p))
                ddl.erase(p, qualified.size());
            try {
                s << ddl;
            } catch (const soci::soci_error& e) {
                last_error = e.what();
                later.push_back(v);
            }
        }
        if (later.size() == views.size())
            throw std::runtime_error("cannot copy the views of " + from + ": " + last_error);
        views = std::move(later);
    }
    s << "SET FOREIGN_KEY_CHECKS = 1";
}

void recreate_mysql_database(soci::session& s, const std::string& name) {
    s << ("DROP DATABASE IF EXISTS " + quote_mysql(name));
    s << ("CREATE DATABASE " + quote_mysql(name) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
}

void remove_sqlite_files(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix);
}
}  // namespace

namespace {
// Where the kept copies of one test run go; empty outside such a run.
std::string copies_folder() {
    const char* run = std::getenv("KN_TEST_DB_DIR");
    if (!run || !*run) return {};
    const fs::path dir = fs::path(run) / "schema-copies";
    fs::create_directories(dir);
    return dir.string();
}

// The name of a kept copy of `key` on `backend` in this build of the program.
std::string copy_id(const std::string& backend, const std::string& key) {
    return fmt::format("{:016x}", fnv1a(backend + '\n' + key + '\n' + program_identity()));
}
}  // namespace

void TestDatabase::prepare(const std::string& key, const std::function<void()>& build) {
    restored_ = false;
    const std::string dir = copies_folder();
    if (dir.empty()) {
        build();
        return;
    }
    // The server is part of the name: a folder may outlive the servers it was used with.
    const std::string id = copy_id(param_.backend, key + '\n' + admin_);
    const std::string base = dir + "/" + id + "." + param_.backend;
    const std::string copy_name = "kn_s_" + id;
    const std::string sqlite_copy = base + ".sqlite3";

    // The first test to ask builds while the others wait for its copy.
    FileLock lock(base + ".lock");
    if (fs::exists(base + ".ready")) {
        lock.release();
        db->reset_sessions();
        if (param_.engine == Engine::SQLite) {
            remove_sqlite_files(config.connection_string);
            fs::copy_file(sqlite_copy, config.connection_string);
        } else if (param_.engine == Engine::PostgreSQL) {
            soci::session admin(param_.backend, admin_);
            admin << ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            admin << ("CREATE DATABASE " + name_ + " TEMPLATE " + copy_name);
        } else {
            soci::session admin(param_.backend, admin_);
            recreate_mysql_database(admin, name_);
            copy_mysql_database(admin, copy_name, name_);
        }
        restored_ = true;
        return;
    }

    build();
    db->reset_sessions();
    if (param_.engine == Engine::SQLite) {
        remove_sqlite_files(sqlite_copy);
        soci::session s(param_.backend, config.connection_string);
        s << "VACUUM INTO '" + sqlite_copy + "'";
    } else if (param_.engine == Engine::PostgreSQL) {
        soci::session admin(param_.backend, admin_);
        admin << ("DROP DATABASE IF EXISTS " + copy_name + " WITH (FORCE)");
        admin << ("CREATE DATABASE " + copy_name + " TEMPLATE " + name_);
    } else {
        soci::session admin(param_.backend, admin_);
        recreate_mysql_database(admin, copy_name);
        copy_mysql_database(admin, name_, copy_name);
    }
    std::ofstream(base + ".ready") << key << '\n';
}

bool create_postgresql_database(const std::string& admin_connection, const std::string& name,
                                const std::string& key, const std::function<void()>& build) {
    soci::session admin("postgresql", admin_connection);
    admin << ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    const std::string dir = copies_folder();
    if (dir.empty()) {
        admin << ("CREATE DATABASE " + name);
        build();
        return false;
    }
    const std::string id = copy_id("postgresql", key + '\n' + admin_connection);
    const std::string base = dir + "/" + id + ".postgresql";
    const std::string copy_name = "kn_s_" + id;
    FileLock lock(base + ".lock");
    if (fs::exists(base + ".ready")) {
        lock.release();
        admin << ("CREATE DATABASE " + name + " TEMPLATE " + copy_name);
        return true;
    }
    admin << ("CREATE DATABASE " + name);
    build();
    admin << ("DROP DATABASE IF EXISTS " + copy_name + " WITH (FORCE)");
    // The programs that built it have ended; a session they left behind would block the copy.
    admin << ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name +
              "' AND pid <> pg_backend_pid()");
    admin << ("CREATE DATABASE " + copy_name + " TEMPLATE " + name);
    std::ofstream(base + ".ready") << key << '\n';
    return false;
}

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
