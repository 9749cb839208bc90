// Cost of one pass of the e-mail service over a full queue: 1 000 users with 10 instance rows
// and 100 batch rows each (the batch rows of the last completed quarter hour, spread over
// recorders, cameras and event types), sent into a backend that discards every message. Beside
// it, a raw SOCI read of the same rows, the floor of any pass. The pass also renders every
// e-mail, stores it with its delivery log row and deletes the sent queue rows, so the ratio says
// what the whole of sending costs over reading. Needs KN_BENCH_PG or KN_TEST_PG; uses its own
// tables (made from the declarations without their references), dropped at the end.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "camera/models.hpp"
#include "camera/static_data.hpp"
#include "event/bases.hpp"
#include "framework/db/helpers.hpp"
#include "framework/mailer/sending.hpp"
#include "framework/mailer/templates.hpp"
#include "image/models.hpp"
#include "inspection/models.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/models.hpp"
#include "support/postgresql.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"
#include "zqemail/sendemail.hpp"

namespace db = kestrane::framework::db;
namespace mailer = kestrane::framework::mailer;
namespace kz = kestrane::zqemail;

namespace {

std::shared_ptr<db::Database> g_db;
const int kUsers = kestrane::bench::sized(1000, 10);
const int kInstancePerUser = 10;
const int kBatchPerUser = 100;
const int kServers = kestrane::bench::sized(100, 3);
const int kCamerasPerServer = 16;

class DiscardingBackend : public mailer::EmailBackend {
  public:
    void open() override {}
    void send(const mailer::OutgoingEmail&) override { ++sent; }
    void close() noexcept override {}
    static inline long long sent = 0;
};

std::vector<const db::ModelMeta*> tables() {
    return {&kestrane::organization::EnterpriseGroup::meta(),
            &kestrane::organization::EnterpriseUser::meta(),
            &kestrane::server::Server::meta(),
            &kestrane::camera::Camera::meta(),
            &kestrane::rules::Rule::meta(),
            &kestrane::rules::Action::meta(),
            &kestrane::rules::ActionUserSlug::meta(),
            &mailer::EmailTemplate::meta(),
            &mailer::Email::meta(),
            &mailer::Log::meta(),
            &kz::EmailServer::meta(),
            &kz::EventEmail::meta(),
            &kz::EventBatchEmail::meta()};
}

void drop_tables() {
    for (auto* m : tables())
        g_db->execute("DROP TABLE IF EXISTS " + g_db->dialect().quote(m->table) + " CASCADE");
    g_db->execute("DROP TABLE IF EXISTS zqemail_senderclaim");
}

void make_tables() {
    drop_tables();
    for (auto* m : tables()) {
        db::TableDef t = m->table_def();
        for (auto& c : t.columns) c.references.clear();
        for (auto& sql : g_db->dialect().create_table(t)) g_db->execute(sql);
    }
    // The queue's claim, which the sender takes before its first pass (its row is made then).
    g_db->execute(
        "CREATE TABLE zqemail_senderclaim (id BIGINT PRIMARY KEY, holder VARCHAR(100) NULL, "
        "claimed_ms BIGINT NULL, renewals BIGINT NOT NULL DEFAULT 0)");
}

// Rows made in one statement each per table and chunk, through the session's own SQL.
void fill(db::DateTime now) {
    {
        db::Database::Lease lease(*g_db);
        soci::session& s = lease.session();
        soci::transaction tx(s);
        s << "INSERT INTO zqemail_emailserver (id, host, \"userName\", password, \"fromAddress\", "
             "\"requiresTLS\", \"urlBackToServer\") VALUES (1, 'localhost', '', '', "
             "'kestrane@example.test', 0, 'https://kn.example.test')";
        s << "INSERT INTO rules_rule (id, owner_id) VALUES (1, 1)";
        // One batched e-mail rule with every user a target, as the batch rows' writers require.
        s << "INSERT INTO rules_action (id, rule_id, \"actionType_id\", batch) VALUES (1, 1, 1, "
             "true)";
        s << "INSERT INTO rules_actionuser_slug (action_id, user_slug_id) SELECT 1, g FROM "
             "generate_series(1, "
          << kUsers << ") g";
        tx.commit();
    }
    kz::populate_email_templates(KN_SOURCE_DIR, *g_db);
    // Users, recorders and cameras through their models, which know every column's default.
    db::atomic(
        [&] {
            for (int i = 1; i <= kUsers; ++i) {
                kestrane::organization::EnterpriseUser u;
                u.id = i;
                u.username = "user" + std::to_string(i);
                u.email = u.username + "@example.test";
                u.uuid = "uuid-" + std::to_string(i);
                u.slug = u.username;
                db::save(u, {.force_insert = true}, *g_db);
            }
            for (int i = 1; i <= kServers; ++i) {
                kestrane::server::Server r;
                r.id = i;
                r.name = "rec" + std::to_string(i);
                r.address = r.name + ".example";
                r.slug = r.name;
                r.serverStatus_id = 1;
                db::save(r, {.force_insert = true}, *g_db);
                for (int c = 1; c <= kCamerasPerServer; ++c) {
                    kestrane::camera::Camera cam;
                    cam.id = (i - 1) * kCamerasPerServer + c;
                    cam.server_id = i;
                    cam.serverDeviceGuid = c;
                    cam.name = "cam" + std::to_string(cam.id);
                    cam.slug = cam.name;
                    db::save(cam, {.force_insert = true}, *g_db);
                }
            }
        },
        *g_db);

    // The last completed quarter hour, well past its 30 s completion delay.
    // Rows are quarter-hour windows on the quarter hours, as the importer writes them.
    const auto settled = std::chrono::floor<std::chrono::minutes>(now - std::chrono::minutes(1));
    const auto bucket = settled - std::chrono::minutes(settled.time_since_epoch().count() % 15) -
                        std::chrono::minutes(15);
    const std::string start = db::format_datetime(bucket),
                      end = db::format_datetime(bucket + std::chrono::minutes(15));
    db::Database::Lease lease(*g_db);
    soci::session& s = lease.session();
    soci::transaction tx2(s);
    s << "INSERT INTO zqemail_eventbatchemail (rule_id, \"emailServer_id\", \"toUser_id\", "
         "template_id, server_id, camera_id, \"eventType_id\", \"loggedForOpen\", count, "
         "\"batchStartTime\", \"batchEndTime\", importer_id) "
         "SELECT 1, 1, (g % "
      << kUsers << ") + 1, 1, (g % " << kServers << ") + 1, (g % " << kServers * kCamerasPerServer
      << ") + 1, CASE WHEN g % 2 = 0 THEN 6 ELSE 7 END, g % 3 = 0, 1 + g % 4, '" << start << "', '"
      << end << "', 1 FROM generate_series(1, " << kUsers * kBatchPerUser << ") g";
    s << "INSERT INTO zqemail_eventemail (rule_id, \"emailServer_id\", \"toUser_id\", template_id, "
         "server_id, camera_id, \"eventType_id\", \"loggedForOpen\", \"eventStartTime\", "
         "\"eventReceivedTime\", \"eventDetails\", count) "
         "SELECT 1, 1, (g % "
      << kUsers << ") + 1, 1, (g % " << kServers << ") + 1, (g % " << kServers * kCamerasPerServer
      << ") + 1, 7, true, now() - (g || ' milliseconds')::interval, now() - (g || ' "
         "milliseconds')::interval, 'motion', 1 FROM generate_series(1, "
      << kUsers * kInstancePerUser << ") g";
    tx2.commit();
    s << "ANALYZE";
}

template <class F>
double seconds_of(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The floor: both queues read once with the columns a pass needs, rows walked and dropped.
long long raw_read() {
    db::Database::Lease lease(*g_db);
    soci::session& s = lease.session();
    long long n = 0;
    soci::rowset<soci::row> batch =
        (s.prepare << "SELECT id, \"toUser_id\", server_id, camera_id, \"eventType_id\", "
                      "\"loggedForOpen\", count, \"batchStartTime\", \"batchEndTime\" FROM "
                      "zqemail_eventbatchemail ORDER BY \"batchStartTime\", id");
    for (auto it = batch.begin(); it != batch.end(); ++it) ++n;
    soci::rowset<soci::row> inst =
        (s.prepare << "SELECT id, \"toUser_id\", server_id, camera_id, \"eventType_id\", "
                      "\"loggedForOpen\", \"eventStartTime\", \"eventEndTime\", "
                      "\"eventReceivedTime\", \"eventDetails\", count, key_changes FROM "
                      "zqemail_eventemail ORDER BY \"eventReceivedTime\", id");
    for (auto it = inst.begin(); it != inst.end(); ++it) ++n;
    return n;
}

}  // namespace

int main() {
    g_db = kestrane::bench::open_postgresql();
    if (!g_db) return 2;
    kestrane::organization::register_models();
    kestrane::server::register_models();
    kestrane::image::register_models();
    kestrane::inspection::register_models();
    kestrane::camera::register_models();
    kestrane::rules::register_models();
    mailer::register_models();
    kz::register_models();
    // The camera event types' names, as the camera application gives them at start-up.
    kestrane::event::set_camera_event_type_names(
        kestrane::camera::CAMERA_EVENT_TYPE_ID_TO_NAME_MAP());

    double pass = 1e9, raw = 1e9;
    long long rows = 0, sent = 0;
    std::uint64_t statements = 0;
    for (int round = 0, rounds = kestrane::bench::sized(3, 1); round < rounds; ++round) {
        make_tables();
        const db::DateTime now = db::now();
        fill(now);
        raw = std::min(raw, seconds_of([&] { rows = raw_read(); }));
        DiscardingBackend::sent = 0;
        kz::SendEmailOptions options;
        options.backend = [] { return std::make_unique<DiscardingBackend>(); };
        auto logger = std::make_shared<spdlog::logger>(
            "bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        kz::SendEmailWorker worker([](const std::function<void()>& op) { op(); }, *g_db,
                                   [now] { return now; }, logger, options);
        const auto before = db::statements_sent();
        pass = std::min(pass, seconds_of([&] { worker.RunPass(); }));
        statements = db::statements_sent() - before;
        sent = DiscardingBackend::sent;
        long long left = 0;
        db::Database::Lease lease(*g_db);
        lease.session() << "SELECT (SELECT COUNT(*) FROM zqemail_eventemail) + (SELECT COUNT(*) "
                           "FROM zqemail_eventbatchemail)",
            soci::into(left);
        if (left != 0) {
            std::fprintf(stderr, "the pass left %lld queue rows\n", left);
            return 1;
        }
    }
    std::printf(
        "one e-mail pass over %lld queue rows of %d users: %lld e-mails sent in %.2f s "
        "(%.1f us/row); raw SOCI read of the same rows %.3f s (%.2f us/row); ratio %.1f\n",
        rows, kUsers, sent, pass, pass * 1e6 / rows, raw, raw * 1e6 / rows, pass / raw);
    std::printf("  statements of the pass: %llu (%.2f per e-mail)\n",
                static_cast<unsigned long long>(statements),
                sent ? static_cast<double>(statements) / static_cast<double>(sent) : 0.0);
    drop_tables();
    return 0;
}
