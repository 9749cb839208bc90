// Row scopes at fleet size: a scope is a condition inside the statement it narrows, so a fleet of
// 160 000 cameras binds no more values than a fleet of ten, and a list of 100 rows costs the same
// statements at every fleet size, for the root administrator and for an administrator of a part
// of the tree. The rows are made by one INSERT ... SELECT over a recursive counter per table.
#include <gmock/gmock.h>

#include <iostream>

#include "audio/app.hpp"
#include "camera/visibility.hpp"
#include "camera_fixture.hpp"
#include "framework/scope/scope.hpp"
#include "scheduling/api.hpp"
#include "scheduling/app.hpp"
#include "server/events_web.hpp"
#include "server/scheduling.hpp"
#include "serverdevice/api.hpp"

namespace kestrane::camera::testing {
namespace {

namespace scope = framework::scope;
using organization::EnterpriseUser;

class FleetScope : public CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        scope::declare(audio::AudioInput::meta(), serverdevice::visible_devices());
        scheduling::declare_scopes();
        schedule::run_initial_data(nullptr);
        north = group("North");
        south = group("South");
        root = superuser("root", organization::ROOT_GROUP_ID);
        north_admin = superuser("nadmin", north.id);
        template_server = server("template", south.id);
    }

    EnterpriseUser superuser(const std::string& name, std::int64_t group_id) {
        auto u = user(name, group_id);
        u.is_superuser = true;
        fdb::save(u);
        return u;
    }

    // Copies row `id` of `m` `n` times in one statement; `changed` gives the SQL of the columns
    // that differ, over the counter `n` (1 to n). A key that is no auto-increment counts on
    // from the largest one present.
    void clone(const fdb::ModelMeta& m, std::int64_t id, long long n,
               const std::map<std::string, std::string>& changed) {
        fdb::Database& d = *tdb_->db;
        const auto& dl = d.dialect();
        const auto& pk = m.pk();
        std::string cols, exprs;
        for (const auto& f : m.fields) {
            if (f.column.empty()) continue;
            std::string expr;
            if (auto it = changed.find(f.name); it != changed.end()) {
                expr = it->second;
            } else if (f.primary_key) {
                if (pk.column_kind == fdb::ColumnKind::AutoId ||
                    pk.column_kind == fdb::ColumnKind::BigAutoId)
                    continue;
                auto top =
                    d.query("SELECT MAX(" + dl.quote(pk.column) + ") FROM " + dl.quote(m.table));
                expr = std::to_string(fdb::value_to_int(top.at(0).at(0))) + " + n";
            } else {
                expr = "src." + dl.quote(f.column);
            }
            cols += (cols.empty() ? "" : ", ") + dl.quote(f.column);
            exprs += (exprs.empty() ? "" : ", ") + expr;
        }
        d.execute("WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
                      std::to_string(n) + ") INSERT INTO " + dl.quote(m.table) + " (" + cols +
                      ") SELECT " + exprs + " FROM " + dl.quote(m.table) + " src, seq WHERE src." +
                      dl.quote(pk.column) + " = " + std::to_string(id),
                  {});
    }
    std::int64_t top_id(const fdb::ModelMeta& m) {
        auto rows = tdb_->db->query("SELECT MAX(" + tdb_->db->dialect().quote(m.pk().column) +
                                    ") FROM " + tdb_->db->dialect().quote(m.table));
        return fdb::value_to_int(rows.at(0).at(0));
    }
    static std::string text(const std::string& prefix) {
        return "'" + prefix + "' || CAST(n AS VARCHAR(20))";
    }

    // `n` more recorders, every second one in the north group, the others in the south group;
    // returns the id of the first.
    std::int64_t add_servers(long long n) {
        const std::int64_t first = top_id(server::Server::meta()) + 1;
        clone(server::Server::meta(), template_server.id, n,
              {{"name", text("rec-" + std::to_string(first) + "-")},
               {"slug", text("rec-" + std::to_string(first) + "-")},
               {"group", "CASE WHEN n % 2 = 0 THEN " + std::to_string(north.id) + " ELSE " +
                             std::to_string(south.id) + " END"}});
        return first;
    }
    // `per` rows of `m` for each of the `n` recorders from `first`, copied from `row`.
    void per_server(const fdb::ModelMeta& m, std::int64_t row, std::int64_t first, long long n,
                    int per, std::map<std::string, std::string> changed) {
        changed["server"] = std::to_string(first) + " + (n - 1) / " + std::to_string(per);
        clone(m, row, n * per, changed);
    }

    http::Request request_as(const EnterpriseUser& u) {
        http::Request r;
        r.method = "GET";
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser};
        return r;
    }
    long long scoped_count(const EnterpriseUser& u, const fdb::ModelMeta& m) {
        return scope::apply(request_as(u), fdb::QueryCore(m, *tdb_->db)).count();
    }

    organization::EnterpriseGroup north, south;
    EnterpriseUser root, north_admin;
    server::Server template_server;
};

TEST_P(FleetScope, ScopeOver160000CamerasBindsNoListOfIds) {
    constexpr long long kServers = 10000, kPerServer = 16;
    const std::int64_t first = add_servers(kServers);
    Camera model = camera(template_server, 1);
    per_server(Camera::meta(), model.id, first, kServers, kPerServer,
               {{"serverDeviceGuid", "1 + (n - 1) % " + std::to_string(kPerServer)},
                {"name", text("cam-")},
                {"slug", text("cam-")}});
    const long long all = kServers * kPerServer + 1;
    ASSERT_EQ(fdb::objects<Camera>().count(), all);

    // A recorder removed takes its cameras out of every scope.
    fdb::objects<server::Server>()
        .filter("id", Value(first))
        .update({{"removalDate", Value(fdb::now())}});

    EXPECT_EQ(scoped_count(root, Camera::meta()), all - kPerServer);
    EXPECT_EQ(scoped_count(north_admin, Camera::meta()), kServers / 2 * kPerServer);
    EXPECT_EQ(visible_camera_ids(north_admin).size(),
              static_cast<std::size_t>(kServers / 2 * kPerServer));

    // A user who is no superuser sees the cameras his role grants: all cameras of two
    // recorders, one granted camera of a third, none where his role is recorded corrupt.
    auto plain = user("plain", north.id);
    organization::UserRole role;
    role.name = "some";
    role.group_id = north.id;
    role.allowAll = false;
    fdb::save(role);
    organization::Membership m;
    m.user_id = plain.id;
    m.group_id = north.id;
    m.userRole_id = role.id;
    fdb::save(m);
    auto permit = [&](std::int64_t server_id, std::optional<bool> cameras) {
        organization::CustomPermission p;
        p.userRole_id = role.id;
        p.server_id = server_id;
        p.camera = cameras;
        fdb::save(p);
        return p;
    };
    permit(first + 1, true);
    permit(first + 3, true);
    permit(first + 5, true);
    auto some = permit(first + 7, std::nullopt);
    CameraPermission grant;
    grant.permission_id = some.id;
    grant.device_id = fdb::objects<Camera>().filter("server", Value(first + 7)).ids().at(0);
    fdb::save(grant);
    organization::CorruptUserRole corrupt;
    corrupt.managed_by_id = role.id;
    corrupt.server_id = first + 5;
    fdb::save(corrupt);
    EXPECT_EQ(scoped_count(plain, Camera::meta()), 2 * kPerServer + 1);

    // The scope composes with filters, joined rows and a page.
    auto page = scope::apply(request_as(north_admin), fdb::objects<Camera>().core());
    page.add(fdb::Q("name__istartswith", "cam-"));
    page.add_select_related({"server", "server__group"});
    page.set_order({"-id"});
    page.set_limit(100, 0);
    const auto loaded = page.load();
    ASSERT_EQ(loaded.records.size(), 100u);
    for (const auto& record : loaded.records) {
        const auto& c = *static_cast<const Camera*>(record.get());
        const auto* s =
            static_cast<const server::Server*>(loaded.related.one("server", c.server_id));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->group_id, north.id);
        EXPECT_NE(loaded.related.one("server__group", s->group_id), nullptr);
    }

    // Camera events and alerts follow their camera through the same sub-selects.
    CameraEvent ev;
    ev.camera_id = grant.device_id;
    ev.server_id = first + 7;
    ev.cameraEventType_id = 6;
    ev.startTime = fdb::now();
    ev.save();
    EXPECT_EQ(scoped_count(north_admin, CameraEvent::meta()), 1);
    EXPECT_EQ(scoped_count(plain, CameraEvent::meta()), 1);
    EXPECT_EQ(scoped_count(root, CameraAlert::meta()), 0);
}

// One list request of 100 rows through its viewset: the statements it sent and the rows.
struct Listed {
    std::uint64_t statements = 0;
    std::size_t rows = 0;
};

TEST_P(FleetScope, ListsOf100RowsCostTheSameStatementsAtEveryFleetSize) {
    auto audio_vs = audio::AudioInputViewSet();
    auto schedules_vs = std::make_shared<scheduling::ScheduledActionViewSet>();
    auto events_vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<server::ServerEvent>>(
        "ServerEventViewSet");
    events_vs->serializer = server::event_rest_serializers().event;
    events_vs->set_queryset([](http::Request&) {
        return fdb::objects<server::ServerEvent>().select_related({"server", "serverEventType"});
    });
    const std::map<std::string, std::shared_ptr<rest::ViewSet>> lists{
        {"api/audioinputs/", audio_vs}, {"schedules", schedules_vs}, {"events", events_vs}};

    audio::AudioInput input;
    input.server_id = template_server.id;
    input.serverDeviceGuid = 1;
    input.name = "mic";
    fdb::save(input);
    auto ev = event(template_server, 9, fdb::now());
    schedule::ScheduledAction action;
    action.scheduledTime = fdb::now();
    action.updateType_id = schedule::UpdateTypes::ServerConfigSave;
    fdb::save(action);
    server::ScheduledConfigSave save;
    save.server_id = template_server.id;
    save.scheduledAction_id = action.id;
    save.name = "nightly";
    fdb::save(save);

    // Every recorder of the fleet with one input, one event and one scheduled save.
    auto grow = [&](long long n) {
        const std::int64_t first = add_servers(n);
        per_server(audio::AudioInput::meta(), input.id, first, n, 1,
                   {{"name", text("mic-")}, {"slug", text("mic-" + std::to_string(first) + "-")}});
        // Event keys come from the shared event identifiers, not from the table.
        per_server(server::ServerEvent::meta(), ev.id, first, n, 1,
                   {{"id", std::to_string(top_id(server::ServerEvent::meta())) + " + n"}});
        const std::int64_t first_action = top_id(schedule::ScheduledAction::meta()) + 1;
        clone(schedule::ScheduledAction::meta(), action.id, n,
              {{"slug", text("act-" + std::to_string(first_action) + "-")}});
        per_server(server::ScheduledConfigSave::meta(), save.id, first, n, 1,
                   {{"scheduledAction", std::to_string(first_action) + " + n - 1"},
                    {"slug", text("save-" + std::to_string(first_action) + "-")}});
    };
    auto list = [&](const rest::ViewSet& vs, const EnterpriseUser& as) {
        Listed out;
        EXPECT_EQ(call(vs, as.username, std::nullopt, "limit=100").status, 200);
        fdb::StatementCounter counter;
        auto r = call(vs, as.username, std::nullopt, "limit=100");
        out.statements = counter.count();
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        out.rows = nlohmann::json::parse(r.body)["results"].size();
        return out;
    };

    std::map<std::string, std::uint64_t> first_size;
    for (long long fleet : {240, 2400}) {
        grow(fleet);
        for (const auto& [name, vs] : lists)
            for (const EnterpriseUser* as : {&root, &north_admin}) {
                const Listed got = list(*vs, *as);
                EXPECT_EQ(got.rows, 100u) << name << " as " << as->username;
                const std::string key = name + " as " + as->username;
                std::cout << "[ counted  ] " << GetParam().backend << " " << key << " at " << fleet
                          << " more recorders: " << got.statements << " statements\n";
                if (!first_size.count(key))
                    first_size[key] = got.statements;
                else
                    EXPECT_EQ(got.statements, first_size[key]) << key << ": a larger fleet";
            }
    }
}

// SQLite and PostgreSQL: the engines whose bound-value limits a list of ids would pass.
std::vector<fdb::testing::EngineParam> engines() {
    auto all = fdb::testing::all_engines();
    return {all[0], all[1]};
}

INSTANTIATE_TEST_SUITE_P(Engines, FleetScope, ::testing::ValuesIn(engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
