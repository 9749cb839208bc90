// The event state each alert keeps (its event's recorder, camera, end and acknowledgement) on
// real engines: every writer of an event's end or acknowledgement brings its alerts in line in
// the same transaction, and the dashboard's alert counts read from it give exactly the rows the
// selection over the events gives, for every preference and every kind of user.
#include <map>
#include <set>

#include "camera/clean.hpp"
#include "dashboard/alerts.hpp"
#include "dashboard/tests/dashboard_fixture.hpp"
#include "event/operations.hpp"
#include "framework/scope/scope.hpp"
#include "importerlibs/event_cache.hpp"
#include "server/static_data.hpp"

namespace kestrane::dashboard::testing {
namespace {

class KeptAlertStateTest : public DashboardTest {
  protected:
    // A page request of the root administrator, with a session for the pages' messages.
    http::Request page_request() {
        http::Request r = request_as(root_admin);
        r.session = std::make_shared<http::Session>();
        return r;
    }
    std::int64_t first_type(const fdb::ModelMeta& meta) {
        fdb::QueryCore q(meta, fdb::Database::get());
        q.set_order({"id"});
        return fdb::value_to_int(q.values({"id"}).at(0).at(0).second);
    }

    // Each alert's kept values beside its event's, as text ("alert: server camera open unacked").
    template <class A, class E>
    std::vector<std::string> kept_and_actual() {
        std::vector<std::string> out;
        for (const A& a : fdb::objects<A>().order_by({"id"}).all()) {
            const E e = fdb::objects<E>().get("id", Value(a.event_id));
            auto line = [&](std::optional<std::int64_t> server, std::optional<std::int64_t> camera,
                            bool open, bool unacked) {
                return std::to_string(a.id) + ": " + (server ? std::to_string(*server) : "-") +
                       " " + (camera ? std::to_string(*camera) : "-") + " " +
                       (open ? "open" : "ended") + " " + (unacked ? "unacked" : "acked");
            };
            std::optional<std::int64_t> kept_camera, event_camera;
            if constexpr (requires { a.camera_id; }) {
                kept_camera = a.camera_id;
                event_camera = e.camera_id;
            }
            out.push_back("kept   " + line(a.server_id, kept_camera, a.eventOpen, a.eventUnacked));
            out.push_back("actual " + line(e.server_id, event_camera, !e.endTime, !e.ackTime));
        }
        return out;
    }
    // The pairs above, each kept line beside its actual one, as the differing pairs.
    template <class A, class E>
    std::vector<std::string> drift() {
        const auto lines = kept_and_actual<A, E>();
        std::vector<std::string> out;
        for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
            if (lines[i].substr(7) != lines[i + 1].substr(7))
                out.push_back(lines[i] + " | " + lines[i + 1]);
        return out;
    }
};

// Events of every recorder in the tree and their alerts for the three kinds of user; then each
// writer moves some of them (creation of alerts of ended and acknowledged events, the REST
// acknowledgement both ways, the page's single and bulk acknowledgement, the importer's bulk
// updates and its close-and-acknowledge statement, the start-up clean-ups of fan alarms and of
// removed cameras' events, a full save of an event) and a recorder is removed. Every alert keeps
// what its event holds, and for every user, kind and preference the count read from the kept
// state, its rows and the dashboard's total equal those of the selection over the events.
TEST_P(KeptAlertStateTest, EveryWriterKeepsTheAlertsInLineAndTheCountsEqualTheEvents) {
    const auto server_type = first_type(server::ServerEventType::meta());
    const auto camera_type = first_type(camera::CameraEventType::meta());
    if (!fdb::objects<server::ServerEventType>()
             .filter("id", Value(server::EVENT_FAN_ALARM_ID))
             .exists()) {
        server::ServerEventType fan;
        fan.id = server::EVENT_FAN_ALARM_ID;
        fan.name = "Fan alarm";
        fdb::save(fan, {.force_insert = true});
    }
    std::map<std::string, server::Server> recorders;
    std::map<std::string, camera::Camera> cameras;
    int guid = 1;
    for (const auto& [where, group_id] :
         std::vector<std::pair<std::string, std::int64_t>>{{"branch", branch.id},
                                                           {"leaf", leaf.id},
                                                           {"elsewhere", elsewhere.id},
                                                           {"removed", branch.id}}) {
        recorders[where] = recorder(where, group_id);
        cameras[where] = camera(recorders[where], guid++, where);
        cameras[where + "-gone"] = camera(recorders[where], guid++, where + "-gone");
    }
    // Server events by name: per recorder an open one for each writer, and some created ended,
    // acknowledged or both.
    std::map<std::string, server::ServerEvent> se;
    std::map<std::string, camera::CameraEvent> ce;
    for (const auto& [where, s] : recorders) {
        for (const char* w : {"rest", "page", "bulk", "raw", "keep"})
            se[where + "/" + w] = server_event(s, server_type);
        se[where + "/ended"] = server_event(s, server_type, 1, true, false);
        se[where + "/acked"] = server_event(s, server_type, 1, false, true);
        se[where + "/both"] = server_event(s, server_type, 1, true, true);
        se[where + "/fan"] = server_event(s, server::EVENT_FAN_ALARM_ID);
        for (const char* w : {"bulkack", "bulkupdate", "raw", "save", "keep"})
            ce[where + "/" + w] = camera_event(cameras[where], camera_type);
        ce[where + "/gone"] = camera_event(cameras[where + "-gone"], camera_type);
    }
    const std::vector<const organization::EnterpriseUser*> users = {&root_admin, &viewer,
                                                                    &outsider};
    for (const auto* u : users) {
        for (const auto& [name, e] : se) server_alert(e, *u);
        for (const auto& [name, e] : ce) camera_alert(e, *u);
    }
    ASSERT_EQ((drift<server::ServerAlert, server::ServerEvent>()), std::vector<std::string>{})
        << "new alerts take their events' state";

    // REST: acknowledges one event, un-acknowledges one created acknowledged.
    auto rest_ack = [&](std::int64_t id, bool ack) {
        http::Request r = request_as(root_admin);
        r.method = "PUT";
        r.content_type = "application/json";
        r.body = json{{"ack", ack}}.dump();
        auto answer = event::acknowledge_event<server::ServerEvent, server::ServerEventHistory>(
            r, server::event_rest_serializers().event, std::to_string(id));
        ASSERT_EQ(answer.status, 200) << answer.body;
    };
    for (const auto& where : {"branch", "elsewhere"}) {
        rest_ack(se[std::string(where) + "/rest"].id, true);
        rest_ack(se[std::string(where) + "/acked"].id, false);
    }
    // The page's single acknowledgement.
    {
        http::Request r = page_request();
        r.method = "POST";
        event::update_event<server::ServerEvent, server::ServerEventHistory>(
            r, se["leaf/page"], fdb::now(), "Event acknowledged");
        ASSERT_TRUE(
            fdb::objects<server::ServerEvent>().get("id", Value(se["leaf/page"].id)).ackTime);
    }
    // The page's bulk acknowledgement: of the events a selection names, and of the
    // unacknowledged events of a selection that no longer holds them once they are acknowledged.
    {
        http::Request r = page_request();
        const auto n = event::bulk_acknowledge_rows(
            fdb::objects<server::ServerEvent>()
                .filter("id__in",
                        std::vector<Value>{Value(se["branch/bulk"].id), Value(se["leaf/bulk"].id)})
                .core(),
            r);
        ASSERT_EQ(n, 2);
        const auto m = event::bulk_acknowledge_rows(fdb::objects<camera::CameraEvent>()
                                                        .filter("camera", Value(cameras["leaf"].id))
                                                        .filter("ackTime__isnull", Value(true))
                                                        .core(),
                                                    r);
        ASSERT_EQ(m, 5);
    }
    // The importer's bulk updates of stored rows (its closings and late changes).
    {
        std::vector<camera::CameraEvent> closed;
        for (const auto& where : {"branch", "elsewhere"}) {
            auto e = fdb::objects<camera::CameraEvent>().get(
                "id", Value(ce[std::string(where) + "/bulkupdate"].id));
            e.endTime = fdb::now();
            e.countInDuration = 2;
            closed.push_back(e);
        }
        event::bulk_update_events(closed, {"endTime", "countInDuration"});
        std::vector<server::ServerEvent> late;
        auto e = fdb::objects<server::ServerEvent>().get("id", Value(se["elsewhere/bulk"].id));
        e.endTime = fdb::now();
        e.ackTime = fdb::now();
        late.push_back(e);
        event::bulk_update_events(
            late, {"endTime", "countInDuration", "details", "lookup", "ackTime", "ackUser"});
    }
    // The importer's close-and-acknowledge statement: every event of a recorder that went, and
    // the camera events of some cameras.
    const importerlibs::RunDbQuery run = [](const std::function<void()>& fn) {
        fn();
        return true;
    };
    importerlibs::closeAndAckEvents(
        server::all_server_events().filter("server", Value(recorders["leaf"].id)), run);
    importerlibs::closeAndAckEvents(
        camera::all_camera_events().filter("camera__in",
                                           std::vector<Value>{Value(cameras["elsewhere"].id)}),
        run);
    // A full save of a stored event.
    {
        auto e = fdb::objects<camera::CameraEvent>().get("id", Value(ce["branch/save"].id));
        e.endTime = fdb::now();
        e.save();
    }
    // The clean-ups: open fan alarms of live recorders end; the events of removed cameras end
    // and are acknowledged.
    auto gone = fdb::objects<camera::Camera>().get("id", Value(cameras["branch-gone"].id));
    gone.removalDate = fdb::now();
    fdb::save(gone);
    server::clean();
    camera::cleanEventsForDisabledCameras(fdb::Database::get(), nullptr);
    remove(recorders["removed"]);

    EXPECT_EQ((drift<server::ServerAlert, server::ServerEvent>()), std::vector<std::string>{});
    EXPECT_EQ((drift<camera::CameraAlert, camera::CameraEvent>()), std::vector<std::string>{});

    // The fleet now holds every combination, so the preferences select different rows.
    std::set<std::pair<bool, bool>> states;
    for (const auto& e : fdb::objects<server::ServerEvent>().all())
        states.insert({!e.endTime, !e.ackTime});
    EXPECT_EQ(states.size(), 4u);

    for (const auto* u : users) {
        for (const std::string preference : {"unacked", "open", "openorunacked", "all"}) {
            auto r = request_as(*u, "data=" + preference);
            const EventNarrowing in_scope = [&r](fdb::QueryCore events) {
                return framework::scope::apply(r, std::move(events));
            };
            for (const fdb::ModelMeta* meta :
                 {&server::ServerAlert::meta(), &camera::CameraAlert::meta()}) {
                const std::string label = u->username + " " + preference + " " + meta->key();
                const auto kept = counted_alert_selection(*meta, u->id, preference,
                                                          fdb::Database::get(), in_scope);
                const auto events =
                    alert_selection(*meta, u->id, preference, fdb::Database::get(), in_scope);
                const auto kept_ids = kept.ids();
                const auto event_ids = events.ids();
                EXPECT_EQ(std::set<std::int64_t>(kept_ids.begin(), kept_ids.end()),
                          std::set<std::int64_t>(event_ids.begin(), event_ids.end()))
                    << label;
                EXPECT_EQ(kept.count(), events.count()) << label;
                auto p = profile(*u);
                const json context = meta == &server::ServerAlert::meta()
                                         ? getserveralertcontext(r, p)
                                         : getcameraalertcontext(r, p);
                const std::string kind = meta == &server::ServerAlert::meta() ? "server" : "camera";
                EXPECT_EQ(context["total" + kind + "alerts"], events.count()) << label;
            }
        }
    }
    // The root administrator's open server alerts: the recorders' events that no writer ended,
    // outside the removed recorder.
    auto r = request_as(root_admin, "data=open");
    auto p = profile(root_admin);
    EXPECT_EQ(getserveralertcontext(r, p)["totalserveralerts"], 11);
}

// A condition of the events' scope that the alerts do not keep is refused, not read on the alert
// under the same name.
TEST_P(KeptAlertStateTest, AScopeOnAnEventFieldTheAlertDoesNotKeepIsRefused) {
    const EventNarrowing by_type = [](fdb::QueryCore events) {
        events.add(fdb::Q("serverEventType", Value(1)));
        return events;
    };
    EXPECT_THROW(counted_alert_selection(server::ServerAlert::meta(), root_admin.id, "all",
                                         fdb::Database::get(), by_type),
                 std::logic_error);
    const EventNarrowing by_id = [](fdb::QueryCore events) {
        events.add(fdb::Q("id__in", std::vector<Value>{Value(1)}));
        return events;
    };
    EXPECT_THROW(counted_alert_selection(camera::CameraAlert::meta(), root_admin.id, "all",
                                         fdb::Database::get(), by_id),
                 std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptAlertStateTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::dashboard::testing
