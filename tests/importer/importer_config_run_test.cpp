// Configurations and recorder data counted across a database outage: fifty simulated recorders
// served by `importer --id 1` report a changed configuration with a new map, a requested log,
// their running-since time and their oldest content while the PostgreSQL server is stopped,
// until the importer has taken in every report and tried to store it, and for at least four of
// the recorders' heartbeats. Once it is back, every recorder's current stored configuration is
// the recorder's configuration as it exported it last, its map is stored once with the
// recorder's bytes and joined to that configuration, the log file holds the lines the recorder
// sent, each once, and the server row carries the reported times. Two IP serial ports of one
// recorder, enabled in that configuration while disconnected, give two serial-disconnected rows.
//
// It stops and starts a PostgreSQL server of its own (made with the test run's binaries).
#include "importer_site.hpp"
#include "pg_server.hpp"
#include "server/configs.hpp"
#include "server/media.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"

namespace kestrane::tests {
namespace {

using database::testing::PgServer;
using nlohmann::json;

constexpr int kRecorders = 50;
constexpr std::int64_t kIpSerialDisconnectedType = 10012;

// What recorder `i` reports: a map of two library pieces and a bit, a running-since time and
// an oldest content time of its own.
std::string map_guid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "7e2d0000-0000-4000-8000-%012d", i);
    return text;
}
std::string map_blob(int i) {
    std::string blob(9000 + i, '\0');
    for (std::size_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<char>((k * 31 + i) % 253);
    return blob;
}
std::int64_t running_since(int i) {
    return 1'700'000'000 + i * 60;
}
std::int64_t oldest_content(int i) {
    return 1'690'000'000 + i * 3600;
}

class ImporterConfigRunTest : public ImporterSiteTest {
  protected:
    // The programs' periods are short, so that the test waits for the work and not for the
    // clock. A report's window closes a second after it came and is handed on within a quarter
    // of one, so what the recorders report during the outage goes to the write queue during
    // it, as it did with the default 15 s windows and a 20 s outage. The retries of a database
    // operation wait 5 s at most, so the rows follow the server's return within seconds; the
    // ten tries still span 30 s or more, past the outage even on a loaded machine (where it
    // has lasted over 21 s: the outage ends after four heartbeats of fifty recorders). A poll step
    // waits at most 10 ms, so a log request (a server action, run between poll steps) takes that
    // long rather than 100 ms.
    void SetUp() override {
        if (!pg_server_.available())
            GTEST_SKIP() << "needs the test run's PostgreSQL binaries (KN_TEST_PG_BIN)";
        program_setting("_KN_EVENT_WINDOW_DURATION", "1");
        program_setting("_KN_EVENT_FLUSH_INTERVAL", "0.25");
        program_setting("_KN_DB_RETRY_MAX_SECONDS", "5");
        program_setting("_KN_ZQAPI_SELECT_TIMEOUT", "0.01");
        ImporterSiteTest::SetUp();
    }
    void TearDown() override {
        if (pg_server_.available() && !pg_server_.running()) pg_server_.start();
        server::set_importer_channel({});
        ImporterSiteTest::TearDown();
    }
    void reopen_database() {
        fdb::Database::set_default(nullptr);
        db_ = kestrane::apps::open_default_database(logger_);
        fdb::Database::set_default(db_);
    }
    bool all_logged_in(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                const json list = sim_->Must({{"cmd", "list"}});
                for (const auto& r : list["recorders"])
                    if (r["loggedIn"] != 1) return false;
                return true;
            },
            limit, 250ms);
    }
    std::optional<server::ServerConfig> current_config(std::int64_t id) {
        return fdb::objects<server::ServerConfig>()
            .filter("server", Value(id))
            .filter("isCurrent", Value(true))
            .first();
    }
    std::string media_file(const std::string& stored) {
        auto path = server::media_path(stored, nullptr);
        return path ? read(*path) : std::string("<outside the media folder>");
    }
    // The simulator's entry of the recorder `sim`: its counts of what it delivered and received.
    json listed(const json& sim) {
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sim["id"]) return r;
        return json::object();
    }
    // How many callbacks of `kind` with `value` the simulator wrote to a recorder's logged-in
    // connection, from its entry `r`.
    static std::int64_t delivered(const json& r, const char* kind, const char* value) {
        const json d = r.value("delivered", json::object());
        return d.contains(kind) ? d[kind].value(value, std::int64_t{0}) : 0;
    }
    // The configuration the recorder exports now, as the library hands it out.
    std::string exported_settings(const json& sim) {
        return sim_->Must({{"cmd", "settings"}, {"id", sim["id"]}})["settings"].get<std::string>();
    }

    PgServer pg_server_;
};

TEST_F(ImporterConfigRunTest, WhatRecordersReportDuringAnOutageIsStoredOnce) {
    json sims = start_recorders(kRecorders);
    // The first recorder has two IP serial ports, disabled for now.
    json ports = {{{"id", 5}, {"name", "Till A"}, {"use", 0}, {"address", "10.0.0.5"}},
                  {{"id", 6}, {"name", "Till B"}, {"use", 0}, {"address", "10.0.0.6"}}};
    sim_->Must({{"cmd", "patch"},
                {"id", sims[0]["id"]},
                {"notify", false},
                {"state", {{"ipPorts", ports}}}});
    std::vector<server::Server> rows;
    for (const auto& s : sims) rows.push_back(add_recorder(s, 1));
    start_importer();
    ASSERT_TRUE(all_logged_in(120s));
    // Each recorder's first configuration is stored at its login.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : rows)
                if (!current_config(r.id)) return false;
            return true;
        },
        120s, 500ms));

    // A log request of each recorder, answered while the database is away.
    const fs::path diagnostics = dir_ / "media" / "Diagnostics";
    server::set_importer_channel({.wait_ms = 15000});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto reply =
            server::call_importer(rows[i], "get_server_log",
                                  {{"request_identifier", "run_log_" + std::to_string(i)},
                                   {"server_id", rows[i].id},
                                   {"start_time", 10},
                                   {"end_time", 20},
                                   {"log_type", "Server Logs"},
                                   {"log_file_path", (diagnostics / rows[i].serial).string()},
                                   {"log_filename", "log"}});
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ((*reply)["result"], true) << reply->dump();
    }
    // Both ports report their connection lost while disabled: nothing is written for them.
    for (std::uint32_t port : {5u, 6u})
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[0]["id"]},
                    {"kind", "SerialPortStatus"},
                    {"value", 1},
                    {"payload", {{"camera", port}, {"type", 1}}}});
    // The importer takes a recorder's callbacks in the order they came on its connection and
    // keeps its ports' states in memory: once both are written to the connection, whatever the
    // outage brings comes after them.
    ASSERT_TRUE(wait_until([&] { return delivered(listed(sims[0]), "SerialPortStatus", "1") == 2; },
                           30s, 50ms));

    // What the recorders read and sent until now, as the outage begins.
    std::map<std::string, std::int64_t> users_read;
    const json at_stop = sim_->Must({{"cmd", "list"}});
    for (const auto& r : at_stop["recorders"])
        users_read[r["serial"].get<std::string>()] = r["received"].value("users", std::int64_t{0});
    const long retries_at_stop = log_count("Database query error (attempt");
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(pg_server_.stop(), 0);
    for (std::size_t i = 0; i < sims.size(); ++i) {
        const int n = static_cast<int>(i);
        json state = {{"description", "Reported during the outage " + std::to_string(n)},
                      {"mapGroups", {{{"id", 1}, {"flags", 1}, {"guid", map_guid(n)}}}},
                      {"blobs", {{map_guid(n), utils::base64_encode(map_blob(n))}}},
                      {"archiving", {{"tmOldest", oldest_content(n)}, {"dtmContentAge", 60}}}};
        if (i == 0) {
            ports[0]["use"] = 1;
            ports[1]["use"] = 1;
            state["ipPorts"] = ports;
        }
        sim_->Must({{"cmd", "patch"}, {"id", sims[i]["id"]}, {"state", state}});
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[i]["id"]},
                    {"kind", "ServerRunningSince"},
                    {"value", 1},
                    {"payload", {{"time", running_since(n)}}}});
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[i]["id"]},
                    {"kind", "StorageAge"},
                    {"value", 1},
                    {"payload", {{"camera", 0}}}});
        for (const char* line : {"first", "second"})
            sim_->Must({{"cmd", "log"},
                        {"id", sims[i]["id"]},
                        {"entry",
                         {{"time", 1'700'000'000},
                          {"status", 25},
                          {"data1", std::string(line) + "-" + std::to_string(n)},
                          {"data2", "line"}}}});
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[i]["id"]},
                    {"kind", "ServerLogData"},
                    {"value", 0},
                    {"payload", nullptr}});
    }
    // The outage lasts until the importer has taken in what every recorder reported and tried
    // to store it: each recorder's last report (the end of its log) is written to its
    // connection, the importer has set up each changed configuration (it reads the recorder's
    // users for it) and a write has failed and waits for its retry.
    ASSERT_TRUE(wait_until(
        [&] {
            const json list = sim_->Must({{"cmd", "list"}});
            for (const auto& r : list["recorders"]) {
                if (delivered(r, "ServerLogData", "0") < 1) return false;
                if (r["received"].value("users", std::int64_t{0}) <=
                    users_read[r["serial"].get<std::string>()])
                    return false;
            }
            return log_count("Database query error (attempt") > retries_at_stop;
        },
        // Fifty recorders' reports on a machine that runs the whole suite beside: as long as
        // the wait for their storing below.
        120s, 100ms))
        << "the importer did not take in and try to store what the recorders reported";
    // Then it goes on for four heartbeats of every recorder, at one a second rather than their
    // default of one in 5 s (which the logins of fifty recorders at once on a loaded machine
    // need, and which they keep otherwise).
    const double default_heartbeat = set_sim_heartbeat(1);
    ASSERT_TRUE(wait_for_heartbeats(heartbeats_sent(), 4, 60s));
    std::cerr << "the outage lasted "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count()
              << " s\n";
    ASSERT_EQ(pg_server_.start(), 0);
    set_sim_heartbeat(default_heartbeat);
    const auto back = std::chrono::steady_clock::now();
    reopen_database();
    ASSERT_TRUE(importer_running());

    auto stored_map = [&](std::int64_t id) {
        return fdb::objects<server::ServerMap>().filter("server", Value(id)).all();
    };
    ASSERT_TRUE(wait_until(
        [&] {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                auto row = fdb::objects<server::Server>().filter("id", Value(rows[i].id)).first();
                if (!row || !row->runningSince || !row->oldestContent) return false;
                if (stored_map(rows[i].id).empty()) return false;
                if (!fs::exists(diagnostics / rows[i].serial / "log.txt")) return false;
            }
            return true;
        },
        120s, 250ms))
        << "not everything reported during the outage was stored";
    std::cerr << "all fifty recorders' reports stored "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count()
              << " s after the database was back\n";
    // A late duplicate would come from what the importer still holds in its windows and write
    // queue: an orderly stop hands all of it on and stores it before the process ends, so it
    // would be among the rows read below.
    ASSERT_EQ(stop_importer(SIGTERM), 0);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].serial);
        const int n = static_cast<int>(i);
        auto row = *fdb::objects<server::Server>().filter("id", Value(rows[i].id)).first();
        EXPECT_EQ(row.runningSince, fdb::DateTime(std::chrono::seconds(running_since(n))));
        EXPECT_EQ(row.oldestContent, fdb::DateTime(std::chrono::seconds(oldest_content(n))));

        auto configs = fdb::objects<server::ServerConfig>()
                           .filter("server", Value(rows[i].id))
                           .filter("isCurrent", Value(true))
                           .all();
        ASSERT_EQ(configs.size(), 1u);
        auto media = fdb::objects<server::ServerConfigMedia>()
                         .filter("id", Value(configs[0].media_id))
                         .first();
        ASSERT_TRUE(media);
        EXPECT_TRUE(media_file(media->fileData) == exported_settings(sims[i]))
            << "the stored configuration is not the recorder's last";

        auto maps = stored_map(rows[i].id);
        ASSERT_EQ(maps.size(), 1u);
        EXPECT_EQ(maps[0].uuid, map_guid(n));
        EXPECT_TRUE(media_file(maps[0].fileData) == map_blob(n)) << "map bytes differ";
        EXPECT_TRUE(fdb::objects<server::ServerConfigServerMapJoin>()
                        .filter("serverMap", Value(maps[0].id))
                        .filter("serverConfigMedia", Value(configs[0].media_id))
                        .exists());

        const std::string log = read(diagnostics / rows[i].serial / "log.txt");
        for (const char* line : {"first", "second"}) {
            const std::string text = " " + std::string(line) + "-" + std::to_string(n) + " ";
            const auto at = log.find(text);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(text, at + 1), std::string::npos) << "written twice: " << log;
        }
    }
    auto serial_rows = fdb::objects<server::ServerEvent>()
                           .filter("server", Value(rows[0].id))
                           .filter("serverEventType", Value(kIpSerialDisconnectedType))
                           .all();
    EXPECT_EQ(serial_rows.size(), 2u);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(fdb::objects<server::ServerEvent>()
                      .filter("server", Value(rows[i].id))
                      .filter("serverEventType", Value(kIpSerialDisconnectedType))
                      .count(),
                  0u);
    EXPECT_EQ(log_count("item dropped after its failure"), 0);
    EXPECT_GT(log_count("Database query error (attempt"), 0) << "no retry was logged";
}

}  // namespace
}  // namespace kestrane::tests
