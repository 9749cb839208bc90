// The data roll-off service over the whole system's schema (every application's history and
// seed rows, foreign keys enforced by the database): when a run is due, what one run deletes and
// keeps, the order of its steps with the two listeners as local fakes, and the end of the loop
// on a database outage.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "admin_events/handlers.hpp"
#include "admin_events/models.hpp"
#include "admin_events/service.hpp"
#include "admin_events/types.hpp"
#include "apps/apps.hpp"
#include "auditlogger/models.hpp"
#include "camera/models.hpp"
#include "datarolloff/service.hpp"
#include "event/models.hpp"
#include "fleethost/names.hpp"
#include "framework/db/commands.hpp"
#include "framework/db/migrations.hpp"
#include "framework/mailer/sending.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "options/models.hpp"
#include "organization/models.hpp"
#include "report/models.hpp"
#include "rules/models.hpp"
#include "server/configs.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "server/dynamicdns/requests.hpp"
#include "server/models.hpp"
#include "test_database.hpp"
#include "versioning/installers.hpp"
#include "versioning/models.hpp"
#include "zqKestrane/settings.hpp"

namespace dr = kestrane::datarolloff;
namespace db = kestrane::framework::db;
namespace k = kestrane;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct CapturedLog {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("datarolloff", sink);
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : sink->last_raw()) out.emplace_back(m.payload.begin(), m.payload.end());
        return out;
    }
    // Position of the first line beginning with `prefix`; -1 when none.
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }
    long position(const std::string& prefix) const {
        auto l = lines();
        for (std::size_t i = 0; i < l.size(); ++i)
            if (l[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        return -1;
    }
};

// A local listener under a site name that records what it is sent.
class FakeListener {
  public:
    FakeListener(const std::string& site, db::Database& d)
        : listener_("test-secret",
                    [this](const json& request) {
                        std::lock_guard lk(m_);
                        received_.push_back(request);
                        return json{{"ok", true}};
                    }),
          lease_(d),
          row_(site, listener_.address(), [this]() -> soci::session& { return lease_.session(); }) {
        listener_.serve();
    }
    ~FakeListener() { listener_.stop(); }
    std::vector<json> received() {
        std::lock_guard lk(m_);
        return received_;
    }

  private:
    std::mutex m_;
    std::vector<json> received_;
    k::messaging::IPCMessagingListener listener_;
    db::Database::Lease lease_;
    k::messaging::ScopedSiteRegistration row_;
};

db::DateTime at(const std::string& text) {
    return db::parse_datetime(text);
}

class DataRolloffTest : public ::testing::TestWithParam<db::testing::EngineParam> {
  protected:
    void SetUp() override {
        ::setenv("_KN_SITE_ROOT", KN_SOURCE_DIR, 1);
        k::apps::register_apps();
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db::Database::set_default(tdb_->db);
        tdb_->prepare("datarolloff whole site " +
                          db::testing::history_names(db::MigrationRegistry::instance()),
                      [this] {
                          db::MigrationExecutor(x(), db::MigrationRegistry::instance(), nullptr)
                              .migrate_all();
                          db::InitialDataRegistry::instance().run_all(x(), nullptr);
                      });
        // Record types and event types are cached per process: each test has a new database.
        k::admin_events::RecordType::clear_cache();
        k::admin_events::AdminEventService::instance().invalidate_event_type_cache();
        k::admin_events::setup_admin_event_signals();
        zone_ = date::locate_zone("Europe/Berlin");
    }
    void TearDown() override { db::Database::set_default(nullptr); }
    db::Database& x() { return *tdb_->db; }

    dr::DataRolloffOptions options(std::function<db::DateTime()> clock) {
        dr::DataRolloffOptions o;
        o.clock = std::move(clock);
        o.zone = zone_;
        o.hour = 1;
        o.secret = "test-secret";
        o.retries.max_attempts = 2;
        o.retries.sleep = [](std::chrono::duration<double>) {};
        o.wait_for_database = [](k::workers::ProcessHandler&) { return true; };
        return o;
    }
    k::server::Server server(const std::string& name, std::optional<db::DateTime> removed = {}) {
        k::server::Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.group_id = k::organization::ROOT_GROUP_ID;
        s.save();
        if (removed) {
            s.removalDate = removed;
            db::save(s, {}, x());
        }
        return s;
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    const date::time_zone* zone_ = nullptr;
};

// The hour rule in Berlin time (UTC+1 in winter): the day's run is due once the local hour has
// passed and the last run lies before it; hours outside 0 to 23 count as 1.
TEST_P(DataRolloffTest, ARunIsDueAfterTheLocalHourOncePerDay) {
    EXPECT_EQ(dr::hour_to_rolloff(24), 1);
    EXPECT_EQ(dr::hour_to_rolloff(-1), 1);
    EXPECT_EQ(dr::hour_to_rolloff(0), 0);
    EXPECT_EQ(dr::hour_to_rolloff(23), 23);
    struct Case {
        int hour;
        const char* last;
        const char* now;
        bool due;
    };
    // 01:00 in Berlin is 00:00 UTC.
    const Case cases[] = {
        {24, "2026-12-31 00:00:05", "2026-12-31 23:59:59", false},  // 00:59 local
        {24, "2026-12-31 00:00:05", "2027-01-01 00:00:00", true},   // 01:00 local
        {-1, "2026-12-31 00:00:05", "2027-01-01 00:00:01", true},
        {1, "2026-12-31 00:00:05", "2026-12-31 23:30:00", false},  // started at 00:30
        {1, "2026-12-31 00:00:05", "2027-01-01 08:00:00", true},   // started at 09:00
        {1, "2027-01-01 00:00:03", "2027-01-01 08:00:00", false},  // ran at 01:00 today
        {1, "2027-01-01 00:00:03", "2027-01-01 23:59:59", false},
        {1, "2027-01-01 00:00:03", "2027-01-02 00:00:01", true},  // 01:00 the next day
    };
    for (const Case& c : cases) {
        auto o = options([] { return db::now(); });
        o.hour = c.hour;
        dr::DataRolloffService service(x(), nullptr, o);
        EXPECT_EQ(service.is_due(at(c.last), at(c.now)), c.due)
            << "hour " << c.hour << " last " << c.last << " now " << c.now;
    }
}

// One run over every model of the system, foreign keys enforced: every model with hooks is a
// root, the removed and old rows go, live recorders and what they use stay.
TEST_P(DataRolloffTest, OneRunOverTheWholeSchemaDeletesOnlyWhatIsDue) {
    const db::DateTime now = at("2027-01-01 08:00:00");
    const db::DateTime long_ago = at("2026-01-01 00:00:00");
    const db::DateTime drop_off = now - std::chrono::days(30);

    std::vector<const db::ModelMeta*> all;
    for (const auto* m : db::ModelRegistry::instance().all())
        if (m != &k::server::dynamicdns::Site::meta()) all.push_back(m);
    auto forest = k::database::get_roll_off_forest(all, drop_off, x());
    std::vector<const db::ModelMeta*> roots;
    for (const auto& tree : forest) roots.push_back(tree.model);
    for (const db::ModelMeta* expected :
         {&k::server::ServerEvent::meta(), &k::camera::CameraEvent::meta(),
          &k::server::ServerConfigMedia::meta(), &k::server::ServerMap::meta(),
          &k::report::EventID::meta(), &k::event::AlertID::meta(), &k::rules::Rule::meta(),
          &k::organization::UserRole::meta(), &k::admin_events::AdminEvent::meta(),
          &k::versioning::ProductVersion::meta(), &k::organization::EnterpriseUser::meta()})
        EXPECT_NE(std::find(roots.begin(), roots.end(), expected), roots.end()) << expected->key();

    // A live recorder with its host name, metadata and an open and an old closed event; one
    // removed long ago; metadata nothing refers to.
    k::server::dynamicdns::Site site{0, "live.hosted.example", "live"};
    db::save(site, {}, x());
    k::options::Metadata used, unused;
    db::save(used, {}, x());
    db::save(unused, {}, x());
    auto live = server("live");
    live.hostname_id = site.id;
    live.metadata_id = used.id;
    db::save(live, {}, x());
    // The live recorder's current configuration has no secure file; one file row nothing names.
    auto file_row = [&](const char* path) {
        k::server::ServerConfigMedia m;
        m.server_id = live.id;
        m.fileData = path;
        db::save(m, {}, x());
        return m.id;
    };
    const auto named_file = file_row("serverconfig/live_current");
    file_row("serverconfig/live_loose");
    k::server::ServerConfig current;
    current.server_id = live.id;
    current.isCurrent = true;
    current.media_id = named_file;
    db::save(current, {}, x());
    auto gone = server("gone", long_ago);
    const std::int64_t event_type = db::objects<k::server::ServerEventType>(x()).ids().at(0);
    auto event = [&](const k::server::Server& s, std::optional<db::DateTime> end) {
        k::server::ServerEvent e;
        e.server_id = s.id;
        e.serverEventType_id = event_type;
        e.startTime = long_ago;
        e.endTime = end;
        e.save();
        return e.id;
    };
    auto open_event = event(live, std::nullopt);
    event(live, long_ago + std::chrono::hours(1));
    event(gone, long_ago + std::chrono::hours(1));
    // Two removed users: each is recorded before its row goes (administrative events are kept
    // when a rule listens to their type).
    k::organization::EnterpriseUser admin;
    admin.username = "admin-of-rules";
    admin.group_id = k::organization::ROOT_GROUP_ID;
    admin.is_superuser = true;
    db::save(admin, {}, x());
    k::rules::Rule rule;
    rule.owner_id = admin.id;
    db::save(rule, {}, x());
    k::rules::EventCondition condition;
    condition.rule_id = rule.id;
    condition.eventType_id = std::to_string(k::admin_events::AdminEventTypes::USER_DELETED.id);
    db::save(condition, {}, x());
    k::rules::Action alert;
    alert.rule_id = rule.id;
    alert.actionType_id = k::rules::ALERT_ACTION_TYPE_ID;
    db::save(alert, {}, x());
    k::admin_events::AdminEventService::instance().invalidate_event_type_cache();
    for (const char* name : {"old1", "old2"}) {
        k::organization::EnterpriseUser u;
        u.username = name;
        u.group_id = k::organization::ROOT_GROUP_ID;
        db::save(u, {}, x());
        u.removalDate = long_ago;
        db::save(u, {}, x());
    }
    // Audit rows at the audit cut-off (30 days by default) and just after it.
    const db::DateTime audit_cut_off = now - std::chrono::days(30);
    std::vector<std::int64_t> audit_rows;
    for (auto t : {audit_cut_off, audit_cut_off + std::chrono::seconds(1)}) {
        k::auditlogger::AuditLog row;
        row.datetime = t;
        row.operationType_id = 1;
        db::save(row, {}, x());
        audit_rows.push_back(row.id);
    }
    // Two versions in the catalogue with their installers: one removed long ago, one in use.
    const fs::path media =
        fs::temp_directory_path() / ("kn_rolloff_media_" + std::to_string(::getpid()));
    fs::remove_all(media);
    k::versioning::set_media_root_for_installers(media);
    fs::create_directories(k::versioning::INSTALLERS_PATH());
    auto version = [&](const std::string& file, std::optional<db::DateTime> removed) {
        std::ofstream(k::versioning::INSTALLERS_PATH() / file) << "installer";
        auto platform =
            db::get_or_create<k::versioning::Platform>({{"name", db::Value("Linux")}}, {}, x())
                .first;
        k::versioning::ProductVersion v;
        v.name = file;
        v.product_id = 1;
        v.platform_id = platform.id;
        v.downloadLink = "https://downloads.example/installers/" + file;
        db::save(v, {}, x());
        if (removed) {
            v.removalDate = removed;
            db::save(v, {}, x());
        }
        return v.id;
    };
    const auto old_version = version("old-installer.deb", long_ago);
    const auto kept_version = version("kept-installer.deb", std::nullopt);
    long long runs_before = db::objects<k::options::DataRollOff>(x()).count();

    CapturedLog log;
    dr::DataRolloffService service(x(), log.logger, options([now] { return now; }));
    service.delete_old_data(drop_off);

    EXPECT_TRUE(db::objects<k::server::Server>(x()).filter("id", live.id).exists());
    EXPECT_FALSE(db::objects<k::server::Server>(x()).filter("id", gone.id).exists());
    EXPECT_TRUE(db::objects<k::server::dynamicdns::Site>(x()).filter("id", site.id).exists());
    EXPECT_EQ(db::objects<k::server::ServerEvent>(x()).ids(),
              (std::vector<std::int64_t>{open_event}));
    EXPECT_TRUE(db::objects<k::server::ServerConfig>(x()).filter("id", current.id).exists());
    EXPECT_EQ(db::objects<k::server::ServerConfigMedia>(x()).ids(),
              (std::vector<std::int64_t>{named_file}));
    EXPECT_TRUE(db::objects<k::options::Metadata>(x()).filter("id", used.id).exists());
    EXPECT_FALSE(db::objects<k::options::Metadata>(x()).filter("id", unused.id).exists());
    EXPECT_FALSE(db::objects<k::organization::EnterpriseUser>(x())
                     .filter("username__in", std::vector<db::Value>{"old1", "old2"})
                     .exists());
    auto deleted_users = db::objects<k::admin_events::AdminEvent>(x())
                             .filter("event_type__name", "USER_DELETED")
                             .all();
    ASSERT_EQ(deleted_users.size(), 2u) << log.text();
    for (const auto& e : deleted_users) {
        json changes = json::parse(e.key_changes.value_or(nlohmann::ordered_json::object()).dump());
        ASSERT_TRUE(changes.contains("username")) << changes.dump();
        EXPECT_TRUE(changes["username"]["old"] == "old1" || changes["username"]["old"] == "old2")
            << changes.dump();
    }
    // (The test's own saves are audited too, at the real time: those stay.)
    EXPECT_EQ(db::objects<k::auditlogger::AuditLog>(x())
                  .filter("id__in", std::vector<db::Value>(audit_rows.begin(), audit_rows.end()))
                  .ids(),
              (std::vector<std::int64_t>{audit_rows[1]}));
    EXPECT_EQ(db::objects<k::options::DataRollOff>(x()).count(), runs_before + 1);
    auto liveness = db::objects<k::options::Importer>(x()).get(
        "id", db::Value(k::options::DATAROLLOFF_IMPORTER_ID));
    EXPECT_EQ(liveness.lastActivity, now);
    EXPECT_GE(log.position("Deleted data older than"), 0);
    // The removed version's row and installer are gone; the one in use keeps both.
    EXPECT_FALSE(
        db::objects<k::versioning::ProductVersion>(x()).filter("id", old_version).exists());
    EXPECT_TRUE(
        db::objects<k::versioning::ProductVersion>(x()).filter("id", kept_version).exists());
    EXPECT_FALSE(fs::exists(k::versioning::INSTALLERS_PATH() / "old-installer.deb"));
    EXPECT_TRUE(fs::exists(k::versioning::INSTALLERS_PATH() / "kept-installer.deb"));
    k::versioning::set_media_root_for_installers({});
    fs::remove_all(media);
}

// Leaves one roll-off record, of the day before `now`.
void last_run_yesterday(db::Database& d, db::DateTime now) {
    db::objects<k::options::DataRollOff>(d).remove(true);
    k::options::DataRollOff r;
    db::save(r, {}, d);
    db::objects<k::options::DataRollOff>(d).update(
        {{"dateRan", db::Value(now - std::chrono::hours(24))}});
}

// A loop handler that stops itself after `passes` passes, without sleeping.
struct CountedHandler {
    int passes = 0;
    int stop_after;
    k::workers::ProcessHandler handler;
    explicit CountedHandler(int n)
        : stop_after(n),
          handler(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                  {.on_start = {}, .on_pass = [this] {
                       if (++passes >= stop_after) handler.StopService();
                   }}) {}
};

// The loop with both listeners as local fakes: started at 09:00 with no run today it runs at
// once, its steps in order, and not again that day.
TEST_P(DataRolloffTest, RunRunsAtOnceWhenDueWithItsStepsInOrder) {
    FakeListener web_worker(k::server::dynamicdns::DDNS_SERVER_NAME, x());
    FakeListener diagnostics(k::fleethost::DIAGNOSTICS_SERVICE_DOMAIN(), x());
    const db::DateTime now = at("2027-01-01 08:00:00");
    last_run_yesterday(x(), now);

    CapturedLog log;
    CountedHandler loop(3);
    dr::DataRolloffService service(x(), log.logger, options([now] { return now; }));
    EXPECT_TRUE(service.Run(loop.handler)) << log.text();

    EXPECT_EQ(loop.passes, 3);
    EXPECT_EQ(db::objects<k::options::DataRollOff>(x()).count(), 2);
    EXPECT_EQ(web_worker.received(),
              (std::vector<json>{json::array({{{"action", "Rolloff"}, {"mac", ""}}})}));
    EXPECT_EQ(diagnostics.received(), (std::vector<json>{{{"type", "rolloff_queue"}}}));
    EXPECT_TRUE(k::zqKestrane::SettingsManager(nullptr, &x())
                    .get_search_settings()
                    .get_bool("should_remove_missing"));
    const std::vector<std::string> steps = {"Datarolloff has started.",
                                            "Time of last roll off: ",
                                            "rolling off tree: ",
                                            "0 records rolled off from Mailer.Log",
                                            "0 records rolled off from Mailer.Email",
                                            "Sending rolloff signal to diagnostics listener",
                                            "Deleted 0 audit log entries older than ",
                                            "Deleted data older than ",
                                            "Exiting datarolloff."};
    long previous = -1;
    for (const auto& step : steps) {
        long p = log.position(step);
        EXPECT_GT(p, previous) << step;
        previous = std::max(previous, p);
    }
}

// Listeners that are not there are passed over; the run goes on to its end.
TEST_P(DataRolloffTest, AbsentListenersArePassedOver) {
    CapturedLog log;
    const db::DateTime now = at("2027-01-01 08:00:00");
    dr::DataRolloffService service(x(), log.logger, options([now] { return now; }));
    service.delete_old_data(now - std::chrono::days(30));
    EXPECT_GE(log.position("Sending rolloff signal to diagnostics listener"), 0);
    EXPECT_GE(log.position("Deleted data older than "), 0);
}

// A database that stops answering ends Run with its error logged; the program started again
// runs the missed roll-off at its first pass.
TEST_P(DataRolloffTest, AnOutageEndsRunAndTheRestartCatchesUp) {
    const db::DateTime now = at("2027-01-01 08:00:00");
    last_run_yesterday(x(), now);
    {
        db::Database down({"postgresql", "host=127.0.0.1 port=1 dbname=none connect_timeout=1",
                           db::Engine::PostgreSQL, std::chrono::seconds(30)},
                          nullptr);
        CapturedLog log;
        CountedHandler loop(5);
        dr::DataRolloffService service(down, log.logger, options([now] { return now; }));
        EXPECT_FALSE(service.Run(loop.handler));
        EXPECT_GE(log.position("Exiting datarolloff."), 0);
        EXPECT_EQ(loop.passes, 0);
    }
    CapturedLog log;
    CountedHandler loop(2);
    dr::DataRolloffService restarted(x(), log.logger, options([now] { return now; }));
    EXPECT_TRUE(restarted.Run(loop.handler)) << log.text();
    EXPECT_EQ(db::objects<k::options::DataRollOff>(x()).count(), 2);
    EXPECT_GE(log.position("Deleted data older than "), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, DataRolloffTest, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
