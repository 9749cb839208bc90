// The simple device kinds of a recorder: their rows, their grants to user roles and their
// read-only REST endpoints.
#include <gmock/gmock.h>

#include "audio/app.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "serialport/app.hpp"
#include "softtrigger/app.hpp"

namespace kestrane::camera::testing {
namespace {

using nlohmann::json;

class DevicesTest : public CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        for (auto app : {audio::app(), serialport::app(), softtrigger::app()}) app.scopes();
    }
    template <class T>
    T device(const server::Server& s, std::int32_t guid, const std::string& name) {
        T d;
        d.server_id = s.id;
        d.serverDeviceGuid = guid;
        d.name = name;
        fdb::save(d);
        return d;
    }
    organization::CustomPermission permission(const server::Server& s) {
        auto role = fdb::objects<organization::UserRole>().order_by({"id"}).first();
        organization::CustomPermission p;
        p.userRole_id = role->id;
        p.server_id = s.id;
        fdb::save(p);
        return p;
    }
};

TEST_P(DevicesTest, LongNamesAreCutTo150Characters) {
    auto s = server("long");
    const std::string name(151, 'n');
    auto a = device<audio::AudioInput>(s, 1, name);
    auto p = device<serialport::SerialPort>(s, 1, name);
    auto t = device<softtrigger::SoftTrigger>(s, 1, name);
    EXPECT_EQ(fdb::objects<audio::AudioInput>().get("id", Value(a.id)).name, name.substr(0, 150));
    EXPECT_EQ(fdb::objects<serialport::SerialPort>().get("id", Value(p.id)).name.size(), 150u);
    EXPECT_EQ(fdb::objects<softtrigger::SoftTrigger>().get("id", Value(t.id)).name.size(), 150u);
    EXPECT_EQ(a.slug.size(), 36u) << "a new device gets a UUID slug";
}

TEST_P(DevicesTest, PermissionRowsDefaultToLiveAndSearchAndAnnounceEveryBulkRow) {
    auto s = server("grants");
    auto p = permission(s);
    std::vector<audio::AudioInputPermission> rows;
    for (int guid : {1, 2, 3}) {
        audio::AudioInputPermission row;
        row.permission_id = p.id;
        row.device_id = device<audio::AudioInput>(s, guid, "in " + std::to_string(guid)).id;
        rows.push_back(row);
    }
    std::vector<std::int64_t> announced;
    int id = fdb::connect_post_save<audio::AudioInputPermission>(
        [&](const audio::AudioInputPermission& r, bool created) {
            if (created) announced.push_back(r.id);
        });
    audio::AudioInputPermission::bulk_create(rows);
    audio::AudioInputPermission::meta().signals.post_save.disconnect(id);
    ASSERT_EQ(announced.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(announced[i], rows[i].id);
    for (const auto& stored : fdb::objects<audio::AudioInputPermission>().all())
        EXPECT_EQ(stored.permissionType_id, 3) << "Live and Search";
    EXPECT_EQ(rows[0].str(), "in 1 permission");
}

TEST_P(DevicesTest, DeletingARecorderTakesItsDevicesAndTheirGrants) {
    auto s = server("gone");
    auto keep = server("kept");
    auto p = permission(s);
    auto a = device<audio::AudioInput>(s, 1, "a");
    device<audio::AudioInput>(keep, 1, "a");
    auto sp = device<serialport::SerialPort>(s, 2, "p");
    auto st = device<softtrigger::SoftTrigger>(s, 3, "t");
    audio::AudioInputPermission ap;
    ap.permission_id = p.id;
    ap.device_id = a.id;
    fdb::save(ap);
    serialport::SerialPortPermission spp;
    spp.permission_id = p.id;
    spp.device_id = sp.id;
    fdb::save(spp);
    softtrigger::SoftTriggerPermission stp;
    stp.permission_id = p.id;
    stp.device_id = st.id;
    fdb::save(stp);
    s.remove(true);
    EXPECT_EQ(fdb::objects<audio::AudioInput>().count(), 1) << "the other recorder's stays";
    EXPECT_EQ(fdb::objects<serialport::SerialPort>().count(), 0);
    EXPECT_EQ(fdb::objects<softtrigger::SoftTrigger>().count(), 0);
    EXPECT_EQ(fdb::objects<audio::AudioInputPermission>().count(), 0);
    EXPECT_EQ(fdb::objects<serialport::SerialPortPermission>().count(), 0);
    EXPECT_EQ(fdb::objects<softtrigger::SoftTriggerPermission>().count(), 0);
}

TEST_P(DevicesTest, EndpointsListOnlyTheUsersVisibleDevices) {
    auto north = group("North");
    auto south = group("South");
    auto ns = server("north-rec", north.id);
    auto ss = server("south-rec", south.id);
    auto removed = server("removed-rec", north.id);
    removed.remove();
    user("northerner", north.id);
    user("nobody", group("Empty").id);
    auto mine = device<audio::AudioInput>(ns, 7, "Lobby mic");
    device<audio::AudioInput>(ns, 8, "Yard mic");
    auto theirs = device<audio::AudioInput>(ss, 7, "South mic");
    device<audio::AudioInput>(removed, 9, "Old mic");
    auto trigger = device<softtrigger::SoftTrigger>(ss, 1, "Gate");

    auto inputs = audio::AudioInputViewSet();
    auto r = call(*inputs, "northerner");
    ASSERT_EQ(r.status, 200) << r.body;
    json page = json::parse(r.body);
    EXPECT_EQ(page["count"], 2);
    ASSERT_EQ(page["results"].size(), 2u);
    // Exactly the four members, the recorder by its slug.
    const json first = page["results"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys,
                ::testing::UnorderedElementsAre("name", "serverDeviceGuid", "slug", "server"));
    EXPECT_EQ(first["name"], "Lobby mic");
    EXPECT_EQ(first["server"], ns.slug);
    EXPECT_EQ(first["slug"], mine.slug);

    r = call(*inputs, "nobody");
    ASSERT_EQ(r.status, 200) << "a user who sees no recorder gets an empty page";
    EXPECT_EQ(json::parse(r.body)["count"], 0);
    EXPECT_EQ(call(*inputs, "").status, 403) << "no anonymous reading";

    EXPECT_EQ(call(*inputs, "northerner", mine.slug).status, 200);
    EXPECT_EQ(call(*inputs, "northerner", theirs.slug).status, 404);
    auto triggers = softtrigger::SoftTriggerViewSet();
    EXPECT_EQ(call(*triggers, "northerner", trigger.slug).status, 404)
        << "a device outside the user's groups is not found";
    EXPECT_EQ(call(*serialport::SerialPortViewSet(), "northerner").status, 200);
}

// Every kind shows the recorder by its slug in its list and its retrieve, reading no column of
// the recorder but its key and slug (not its stored password, say).
TEST_P(DevicesTest, EveryKindShowsItsRecorderBySlugReadingNothingElseOfIt) {
    auto north = group("North");
    auto ns = server("north-rec", north.id);
    user("northerner", north.id);
    struct Kind {
        std::shared_ptr<framework::rest::ViewSet> endpoint;
        const fdb::ModelMeta* meta;
        std::string slug;
    } kinds[] = {
        {audio::AudioInputViewSet(), &audio::AudioInput::meta(),
         device<audio::AudioInput>(ns, 1, "mic").slug},
        {serialport::SerialPortViewSet(), &serialport::SerialPort::meta(),
         device<serialport::SerialPort>(ns, 1, "port").slug},
        {softtrigger::SoftTriggerViewSet(), &softtrigger::SoftTrigger::meta(),
         device<softtrigger::SoftTrigger>(ns, 1, "gate").slug},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.meta->table);
        fdb::StatementLog log;
        auto r = call(*k.endpoint, "northerner");
        ASSERT_EQ(r.status, 200) << r.body;
        const json page = json::parse(r.body);
        ASSERT_EQ(page["results"].size(), 1u);
        EXPECT_EQ(page["results"][0]["server"], ns.slug);
        r = call(*k.endpoint, "northerner", k.slug);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["server"], ns.slug);
        int device_reads = 0;
        for (const auto& st : log.statements()) {
            if (st.sql.find(k.meta->table) == std::string::npos) continue;
            ++device_reads;
            EXPECT_EQ(st.sql.find("password"), std::string::npos) << st.sql;
        }
        EXPECT_GE(device_reads, 2);
    }
}

TEST_P(DevicesTest, EndpointsFilterByTheirQueryNamesAndPage) {
    auto north = group("North");
    auto ns = server("n1", north.id);
    auto other = server("n2", north.id);
    user("northerner", north.id);
    device<audio::AudioInput>(ns, 1, "Lobby mic");
    device<audio::AudioInput>(ns, 2, "Yard mic");
    device<audio::AudioInput>(other, 3, "Dock speaker");
    auto inputs = audio::AudioInputViewSet();
    struct Case {
        std::string query;
        std::vector<std::string> names;
    } cases[] = {
        {"name__icontains=MIC", {"Lobby mic", "Yard mic"}},
        {"name=Yard%20mic", {"Yard mic"}},
        {"name__istartswith=dock", {"Dock speaker"}},
        {"serverDeviceGuid__in=1,3", {"Lobby mic", "Dock speaker"}},
        {"server_id=" + std::to_string(other.id), {"Dock speaker"}},
        {"server_id__in=" + std::to_string(ns.id), {"Lobby mic", "Yard mic"}},
        {"limit=1&offset=1", {"Yard mic"}},
    };
    for (const auto& c : cases) {
        auto r = call(*inputs, "northerner", std::nullopt, c.query);
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        std::vector<std::string> names;
        const json page = json::parse(r.body);
        for (const auto& row : page["results"]) names.push_back(row["name"]);
        EXPECT_EQ(names, c.names) << c.query << ": " << r.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, DevicesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
