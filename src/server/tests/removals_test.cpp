// Removing and restoring recorders and saved configurations with what goes with them (gateways,
// scheduled pushes), the configuration archive and its names, and the recorder page's texts.
#include <Poco/Zip/ZipArchive.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "configs_fixture.hpp"
#include "framework/http/request.hpp"
#include "report/models.hpp"
#include "schedule/models.hpp"
#include "server/config_archive.hpp"
#include "server/removals.hpp"
#include "webservice/models.hpp"

namespace kestrane::server::testing {
namespace {

namespace sch = kestrane::schedule;
using fdb::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Lists the member names and checks on the way that each member is stored uncompressed, which is
// what lets the tests search the archive's bytes for file contents. Poco keeps the headers in a
// map by name, so the names come back sorted and not in the order they were written.
std::vector<std::string> zip_members(const std::string& data) {
    std::istringstream in(data);
    Poco::Zip::ZipArchive archive(in);
    std::vector<std::string> names;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
        EXPECT_EQ(it->second.getCompressionMethod(), Poco::Zip::ZipCommon::CM_STORE);
        names.push_back(it->first);
    }
    return names;
}

// Fixture for removal and undo. The helpers build chains of saved rows (recorder, configuration,
// scheduled change with its action, or recorder and gateway), the tests call the removal functions
// on them, and reload() then shows what the database holds.
class RemovalsTest : public ConfigsDbTest {
  protected:
    void SetUp() override {
        ConfigsDbTest::SetUp();
        // A skip in the base SetUp() returns only from that function, so it has to be asked for
        // here before the database is used.
        if (IsSkipped()) return;
        // The initial data goes in before any row of a test, since gateway() and change_of() refer
        // to rows by fixed ids.
        webservice::run_initial_data(nullptr);
        sch::run_initial_data(nullptr);
        admin = user("admin");
    }
    ServerConfig saved(const Server& s, const std::string& name, bool secure = false) {
        // The configuration's name is part of the file's contents, so a test can recognise the
        // file inside an archive.
        auto m = media(s, "settings of " + name);
        ServerConfig c = config(s, m);
        c.name = name;
        if (secure) c.secureMedia_id = media(s, "secure of " + name).id;
        fdb::save(c);
        return c;
    }
    ServerMap map_of(const Server& s, const ServerConfig& c, const std::string& bytes) {
        ServerMap sm;
        sm.server_id = s.id;
        sm.uuid = bytes;
        // sm.id is read right after this call with no other save in between, so save_file() has to
        // store the row as well as the file.
        sm.save_file(bytes);
        ServerConfigServerMapJoin j;
        j.serverMap_id = sm.id;
        // The map is joined to the settings media and not to the configuration row, so the archive
        // has to find it through media_id.
        j.serverConfigMedia_id = c.media_id;
        fdb::save(j);
        return sm;
    }
    std::string stored_path(std::int64_t media_id) {
        return fdb::objects<ServerConfigMedia>().get("id", Value(media_id)).fileData;
    }
    ScheduledConfigChange change_of(const Server& s, const ServerConfig& c) {
        // The action is saved first because the change needs its id. It lies an hour ahead, so it
        // is not yet due while the test runs.
        sch::ScheduledAction a;
        a.updateType_id = 2;
        a.scheduledTime = fdb::now() + std::chrono::hours(1);
        a.username = "author";
        fdb::save(a);
        ScheduledConfigChange ch;
        ch.server_id = s.id;
        ch.scheduledAction_id = a.id;
        ch.config_id = c.id;
        fdb::save(ch);
        return ch;
    }
    template <class T>
    T reload(std::int64_t id) {
        // Reads the stored row again, so checks judge the database and not the struct in hand. It
        // has to find removed rows too, as most checks here look at a removalDate.
        return fdb::QuerySet<T>().get("id", Value(id));
    }
    bool action_live(const ScheduledConfigChange& ch) {
        // The id is dereferenced unchecked: the change must have an action, as those from
        // change_of() do.
        return !reload<sch::ScheduledAction>(*ch.scheduledAction_id).removalDate.has_value();
    }
    std::string slug_of(const ScheduledConfigChange& ch) {
        // This is the slug of the action, not of the change. Removal returns these slugs and undo
        // takes them back.
        return reload<sch::ScheduledAction>(*ch.scheduledAction_id).slug;
    }
    webservice::Webservice gateway() {
        webservice::Webservice w;
        w.address = "https://gateway.example";
        w.webserviceStatus_id = 1;
        fdb::save(w);
        return w;
    }
    Server served(const std::string& name, const webservice::Webservice& w) {
        auto s = server(name);
        s.webservice_id = w.id;
        s.save();
        return s;
    }
    // Tests compare this with a count taken earlier, so rows that are already there do not matter.
    long long audit_rows() { return fdb::objects<report::AuditTrail>().count(); }

    organization::EnterpriseUser admin;
};

TEST_P(RemovalsTest, ArchiveHoldsTheSettingsFileUnderTheRecorderAndConfigurationNames) {
    auto lobby = server("Lobby NVR");
    auto night = saved(lobby, "Night Shift", true);
    map_of(lobby, night, "floor plan");

    // Both names are put in lower case with underscores for spaces and joined by one more. The
    // flag picks the ending: .config when true, .graphics when false.
    EXPECT_EQ(config_download_name(lobby.name, night.name, true), "lobby_nvr_night_shift.config");
    EXPECT_EQ(config_download_name(lobby.name, night.name, false),
              "lobby_nvr_night_shift.graphics");

    // The secure file goes into the archive under its own stored file name, while the settings
    // file gets a name built from the recorder and the configuration.
    const std::string secure_name =
        std::filesystem::path(stored_path(*night.secureMedia_id)).filename().string();
    auto plain = ServerConfigZip::build(night, false);
    ASSERT_EQ(plain.error, "");
    EXPECT_THAT(zip_members(plain.data),
                ElementsAre("Lobby NVR_Night Shift.settings", secure_name));

    // Stored members: the archive carries the files' own bytes.
    EXPECT_NE(plain.data.find("settings of Night Shift"), std::string::npos);

    auto with_maps = ServerConfigZip::build(night, true);
    ASSERT_EQ(with_maps.error, "");
    // Three members: the settings file, the secure file and the one map.
    EXPECT_EQ(zip_members(with_maps.data).size(), 3u);
    EXPECT_NE(with_maps.data.find("floor plan"), std::string::npos);
}

TEST_P(RemovalsTest, AMissingFileGivesItsTextAndNoArchive) {
    auto lobby = server("Lobby NVR");
    auto night = saved(lobby, "Night Shift", true);
    auto plan = map_of(lobby, night, "floor plan");
    // Only the files on disk go; the rows that point at them stay, so build() meets a path without
    // a file.
    std::filesystem::remove(file_of(stored_path(*night.secureMedia_id)));
    std::filesystem::remove(file_of(plan.fileData));

    // The map comes after the secure file: its text is the one left.
    auto with_maps = ServerConfigZip::build(night, true);
    EXPECT_EQ(with_maps.error, GRAPHICS_FILE_MISSING_TEXT);
    EXPECT_EQ(with_maps.data, "");
    // Without maps the missing map file plays no part, and the text of the secure file is left.
    auto without = ServerConfigZip::build(night, false);
    EXPECT_EQ(without.error, SECURE_FILE_MISSING_TEXT);
    EXPECT_EQ(without.data, "");

    std::filesystem::remove(file_of(stored_path(night.media_id)));
    // The secure file is still missing as well, so its reference is cleared in this struct,
    // without a save, to leave the settings file as the only missing one.
    night.secureMedia_id.reset();
    EXPECT_EQ(ServerConfigZip::build(night, false).error, CONFIG_FILE_MISSING_TEXT);
}

TEST_P(RemovalsTest, HostileNamesGiveSafeMemberAndDownloadNames) {
    // Separators, quotes, line breaks and the runs of dots are expected to go, while letters,
    // spaces, the colon and the equals sign stay: the recorder becomes "etcx" and the
    // configuration "nightSet-Cookie: a=b".
    auto hostile = server("../../etc/\"x\"");
    auto c = saved(hostile, "..\\night\r\nSet-Cookie: a=b/..");
    auto zip = ServerConfigZip::build(c, false);
    ASSERT_EQ(zip.error, "");
    ASSERT_EQ(zip.members.size(), 1u);
    const std::string member = zip.members.front();
    EXPECT_EQ(member, "etcx_nightSet-Cookie: a=b.settings");
    EXPECT_THAT(zip_members(zip.data), ElementsAre(member));
    // The download name is also put in lower case and its space becomes an underscore, so
    // "Set-Cookie: a=b" ends as "set-cookie:_a=b".
    const std::string download = config_download_name(hostile.name, c.name, true);
    EXPECT_EQ(download, "etcx_nightset-cookie:_a=b.config");

    struct Case {
        std::string name, disposition;
    };
    // The header gives the name twice: plain ASCII in filename, percent-encoded UTF-8 in
    // filename*. The two bytes of the accented letter turn into two underscores in the first and
    // %C3%A9 in the second. A quote or line break is dropped from both, as it would end the quoted
    // string or the header line.
    const Case cases[] = {
        {"lobby_nvr_night_shift.config",
         "attachment; filename=\"lobby_nvr_night_shift.config\"; "
         "filename*=UTF-8''lobby_nvr_night_shift.config"},
        {"a\"b\r\n.config", "attachment; filename=\"ab.config\"; filename*=UTF-8''ab.config"},
        {"caf\xc3\xa9 x.config",
         "attachment; filename=\"caf__ x.config\"; filename*=UTF-8''caf%C3%A9%20x.config"},
        {"....//x", "attachment; filename=\"x\"; filename*=UTF-8''x"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.disposition) << c.name;
}

TEST_P(RemovalsTest, RemovingAConfigurationRemovesEachChangeWithItsAction) {
    auto lobby = server("Lobby NVR");
    auto night = saved(lobby, "Night Shift");
    auto other = saved(lobby, "Day");
    // Two changes of one configuration, each with an action of its own, show that removal does not
    // stop at the first.
    auto first = change_of(lobby, night), second = change_of(lobby, night);
    auto unrelated = change_of(lobby, other);

    auto slugs = remove_server_config(night);
    EXPECT_THAT(slugs, UnorderedElementsAre(slug_of(first), slug_of(second)));
    EXPECT_TRUE(reload<ServerConfig>(night.id).removalDate);
    for (const auto& ch : {first, second}) {
        EXPECT_TRUE(reload<ScheduledConfigChange>(ch.id).removalDate);
        EXPECT_FALSE(action_live(ch)) << "an action would run without its change";
    }
    EXPECT_FALSE(reload<ScheduledConfigChange>(unrelated.id).removalDate);
    EXPECT_TRUE(action_live(unrelated));

    auto removed = reload<ServerConfig>(night.id);
    // The second argument of the restore is the set of changes it may touch. Here it is not
    // narrowed; the next test passes a narrower one.
    auto all = fdb::objects<ScheduledConfigChange>().core();
    // The result counts changes, not changes and actions together: two pairs give 2.
    EXPECT_EQ(restore_server_config(removed, all, slugs), 2);
    EXPECT_FALSE(reload<ServerConfig>(night.id).removalDate);
    for (const auto& ch : {first, second}) {
        EXPECT_FALSE(reload<ScheduledConfigChange>(ch.id).removalDate);
        EXPECT_TRUE(action_live(ch));
    }
}

TEST_P(RemovalsTest, UndoRestoresOnlyVisibleChangesOfThatConfiguration) {
    organization::EnterpriseGroup north;
    north.name = "north";
    organization::insert_group(north, organization::ROOT_GROUP_ID);
    auto lobby = server("Lobby NVR");
    auto hidden_server = server("Hidden", north.id);
    auto night = saved(lobby, "Night Shift");
    auto elsewhere = saved(hidden_server, "Elsewhere");
    auto mine = change_of(lobby, night);
    // This change pushes the same configuration to a recorder of another group. Removal takes it
    // along and returns its slug, but undo must not bring it back.
    auto hidden = change_of(hidden_server, night);
    auto foreign = change_of(hidden_server, elsewhere);
    auto slugs = remove_server_config(night);
    remove_server_config(elsewhere);
    // A crafted undo names the other configuration's change too.
    slugs.push_back(slug_of(foreign));

    // Stands for what the undoing user may see: changes on recorders of the root group only.
    auto visible = fdb::objects<ScheduledConfigChange>()
                       .filter("server__group", Value(organization::ROOT_GROUP_ID))
                       .core();
    auto removed = reload<ServerConfig>(night.id);
    // Three slugs go in and one change comes back: `hidden` is outside `visible`, and `foreign`
    // belongs to the other configuration.
    EXPECT_EQ(restore_server_config(removed, visible, slugs), 1);
    EXPECT_FALSE(reload<ScheduledConfigChange>(mine.id).removalDate);
    EXPECT_TRUE(reload<ScheduledConfigChange>(hidden.id).removalDate);
    // A change that stays removed must keep its action removed too, or the action would be live
    // without it.
    EXPECT_FALSE(action_live(hidden));
    EXPECT_TRUE(reload<ScheduledConfigChange>(foreign.id).removalDate);
}

TEST_P(RemovalsTest, RemovingTheLastRecorderOfAGatewayRemovesItAndUndoRestoresBoth) {
    auto w = gateway();
    auto first = served("first", w), second = served("second", w);
    const auto audits = audit_rows();

    // The second recorder still uses the gateway, so only the recorder is removed. The next call
    // takes the last user away and the gateway goes with it.
    EXPECT_FALSE(remove_server(first, admin).webservice_removed);
    EXPECT_FALSE(reload<webservice::Webservice>(w.id).removalDate);
    EXPECT_TRUE(remove_server(second, admin).webservice_removed);
    EXPECT_TRUE(reload<Server>(second.id).removalDate);
    EXPECT_TRUE(reload<webservice::Webservice>(w.id).removalDate);
    // One audit row for each removed recorder; removing the gateway adds none.
    EXPECT_EQ(audit_rows(), audits + 2);
    auto last = fdb::objects<report::AuditTrail>().order_by({"-id"}).first();
    EXPECT_EQ(last->text, "deleted server");
    EXPECT_EQ(last->username, "admin");

    auto removed = reload<Server>(second.id);
    restore_server(removed);
    EXPECT_FALSE(reload<Server>(second.id).removalDate);
    EXPECT_FALSE(reload<webservice::Webservice>(w.id).removalDate);
    // Undo brings back the given recorder and its gateway, not the other recorder that once shared
    // the gateway.
    EXPECT_TRUE(reload<Server>(first.id).removalDate);
}

TEST_P(RemovalsTest, AFailoverMemberIsRefusedAndNothingChanges) {
    auto w = gateway();
    auto spare = served("spare", w);
    failover::FailoverGroup group;
    group.name = "G";
    fdb::save(group);
    failover::FailoverGroupSpare member;
    member.server_id = spare.id;
    member.failoverGroup_id = group.id;
    fdb::save(member, {.force_insert = true});
    // Counted after the setup, so the comparison below covers only the refused call.
    const auto audits = audit_rows();
    // The refusal has to leave no trace: the recorder, its gateway and the audit trail are each
    // checked afterwards.
    EXPECT_THROW(remove_server(spare, admin), framework::http::PermissionDenied);
    EXPECT_FALSE(reload<Server>(spare.id).removalDate);
    EXPECT_FALSE(reload<webservice::Webservice>(w.id).removalDate);
    EXPECT_EQ(audit_rows(), audits);
}

TEST_P(RemovalsTest, BulkRestoreBringsBackGatewaysOfLiveRecordersOnly) {
    auto used = gateway(), unused = gateway();
    auto s = served("s", used);
    auto gone = served("gone", unused);
    // The loop runs over pointers so that removalDate is set on the two gateways themselves and
    // not on copies.
    for (auto* w : {&used, &unused}) {
        w->removalDate = fdb::now();
        fdb::save(*w);
    }
    gone.removalDate = fdb::now();
    gone.save();
    // Both gateways have a recorder, but that of `unused` is itself removed, so one gateway is
    // restored.
    EXPECT_EQ(restore_used_webservices(), 1);
    EXPECT_FALSE(reload<webservice::Webservice>(used.id).removalDate);
    EXPECT_TRUE(reload<webservice::Webservice>(unused.id).removalDate);
    (void)s;
}

// A plain TEST, run once: these functions work on text and numbers and need no database.
TEST(RecorderPageTexts, MemoryHostNamesProcessorsAndSafeNames) {
    // One byte below 1 GB is still shown in MB, and 1023.999999 rounds to 1024.00. The next byte
    // switches the unit to 1.00GB.
    EXPECT_EQ(memory_total_text(1073741823), "1024.00MB");
    EXPECT_EQ(memory_total_text(1073741824), "1.00GB");
    EXPECT_EQ(memory_total_text(1048576), "1.00MB");
    EXPECT_EQ(memory_total_text(17179869184), "16.00GB");
    EXPECT_EQ(hostname_url("nvr.example"), "http://nvr.example");
    EXPECT_EQ(hostname_url("https://nvr.example"), "https://nvr.example");
    EXPECT_EQ(hostname_url("http://nvr.example"), "http://nvr.example");
    EXPECT_EQ(processors_text(R"(["Xeon 1", "Xeon 2"])"), "Xeon 1,Xeon 2");
    // Valid JSON that is not a list gives an empty text, while text that is not JSON at all is
    // shown as it stands.
    EXPECT_EQ(processors_text("{}"), "");
    EXPECT_EQ(processors_text("not json"), "not json");
    // Angle brackets, the slash and the space are dropped, so the tags leave only their letter b.
    // Letters, digits and @ - . + _ stay.
    EXPECT_EQ(removal_safe_name("<b>Lobby</b> NVR@site-1.a+b_c"), "bLobbybNVR@site-1.a+b_c");
}

INSTANTIATE_TEST_SUITE_P(Engines, RemovalsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
