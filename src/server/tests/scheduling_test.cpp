// Scheduled actions with their child rows of every kind: seeding, permissions, bulk delete, the
// retention clean-up, the server action type table, due items, configuration pushes and the
// reviewer passwords of enhanced authentication.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs_fixture.hpp"
#include "options/scheduling.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "organization/visibility.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"
#include "webservice/models.hpp"

namespace kestrane::server::testing {
namespace {

namespace sch = kestrane::schedule;
using fdb::Value;
using std::chrono::hours;
using ::testing::HasSubstr;

constexpr auto kDay = hours(24);

class SchedulingTest : public ConfigsDbTest {
  protected:
    void SetUp() override {
        ConfigsDbTest::SetUp();
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        sch::run_initial_data(nullptr);
    }

    sch::ScheduledAction action(std::int64_t type, fdb::DateTime when = fdb::now() + hours(1),
                                std::int64_t status = sch::ActionStatuses::Scheduled) {
        sch::ScheduledAction a;
        a.updateType_id = type;
        a.scheduledTime = when;
        a.status_id = status;
        a.username = "author";
        fdb::save(a);
        return a;
    }
    template <class T>
    T item(const Server& s, const sch::ScheduledAction& a,
           const std::function<void(T&)>& fill = nullptr) {
        T i;
        i.server_id = s.id;
        i.scheduledAction_id = a.id;
        if (fill) fill(i);
        fdb::save(i);
        return i;
    }
    ServerScheduledUpdate update(const Server& s, const sch::ScheduledAction& a,
                                 const versioning::ProductVersion& v) {
        return item<ServerScheduledUpdate>(
            s, a, [&](ServerScheduledUpdate& u) { u.serverVersion_id = v.id; });
    }
    template <class T>
    std::optional<T> reload(std::int64_t id) {
        return fdb::QuerySet<T>().filter("id", Value(id)).first();
    }
    sch::ScheduledAction reload_action(std::int64_t id) {
        return *reload<sch::ScheduledAction>(id);
    }
    organization::EnterpriseUser superuser(const std::string& name, std::int64_t role) {
        auto u = user(name);
        u.is_superuser = true;
        fdb::save(u);
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = organization::ROOT_GROUP_ID;
        m.userRole_id = role;
        fdb::save(m);
        return u;
    }
    versioning::ProductVersion version(const std::string& name) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = 1;
        v.platform_id = platform_id();
        v.downloadLink = "https://downloads.example/" + name + ".exe";
        v.md5Hash = "0123456789abcdef0123456789abcdef";
        fdb::save(v);
        return v;
    }
    std::int64_t platform_id() {
        if (auto p = fdb::QuerySet<versioning::Platform>().first()) return p->id;
        versioning::Platform p;
        p.name = "Windows 64-bit";
        fdb::save(p);
        return p.id;
    }
};

TEST_P(SchedulingTest, SeedingTwiceKeepsOneBackupSettingsRow) {
    // SetUp seeded once already; the settings row it made is kept as it is.
    EXPECT_EQ(fdb::QuerySet<sch::UpdateType>().count(), 9);
    EXPECT_EQ(fdb::QuerySet<sch::ActionStatus>().get("id", Value(6)).name, "Failed");
    auto row = fdb::QuerySet<options::BackupConfig>().get();
    EXPECT_EQ(row.id, 1);
    EXPECT_EQ(row.location, sch::DEFAULT_BACKUP_PATH());
    EXPECT_THAT(row.location, ::testing::StartsWith("file:///"));
    EXPECT_THAT(row.location, ::testing::EndsWith("/backups"));
    EXPECT_EQ(row.max_recurrences, 5);
    row.max_recurrences = 12;
    fdb::save(row);
    CapturedLog log;
    sch::run_initial_data(log.logger());
    sch::run_initial_data(log.logger());
    EXPECT_EQ(fdb::QuerySet<options::BackupConfig>().count(), 1);
    EXPECT_EQ(fdb::QuerySet<options::BackupConfig>().get().max_recurrences, 12);
    EXPECT_EQ(fdb::QuerySet<sch::UpdateType>().count(), 9);
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) {
                                return l.find("Global backup settings already exist.") !=
                                       std::string::npos;
                            }),
              2);
    // A missing row is created again.
    fdb::QuerySet<options::BackupConfig>().remove();
    CapturedLog again;
    sch::run_initial_data(again.logger());
    EXPECT_THAT(::testing::PrintToString(again.lines()),
                HasSubstr("Global backup settings created."));
    EXPECT_EQ(fdb::QuerySet<options::BackupConfig>().get().max_recurrences, 5);
}

TEST_P(SchedulingTest, BulkDeleteLeavesEnhancedAuthOfOthersAlone) {
    auto s = server("R1");
    auto auth_action = action(sch::UpdateTypes::ServerEnhancedAuth);
    auto auth = item<ScheduledEnhancedAuth>(s, auth_action);
    auto maint_action = action(sch::UpdateTypes::ServerMaintenance);
    auto maint = item<ScheduledMaintenance>(s, maint_action);
    auto save_action = action(sch::UpdateTypes::ServerConfigSave);
    auto save = item<ScheduledConfigSave>(s, save_action);
    auto untouched = action(sch::UpdateTypes::ServerMaintenance);
    item<ScheduledMaintenance>(s, untouched);

    // A superuser who is only a power user of the recorder's group.
    auto power = superuser("power", organization::UserRoles::PowerUser);
    auto selected = fdb::QuerySet<sch::ScheduledAction>().filter(fdb::Q(
        "id__in",
        std::vector<Value>{Value(auth_action.id), Value(maint_action.id), Value(save_action.id)}));
    auto [count, when] = sch::bulk_delete(power, selected);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(reload_action(auth_action.id).removalDate);
    EXPECT_FALSE(reload<ScheduledEnhancedAuth>(auth.id)->removalDate);
    EXPECT_EQ(reload_action(maint_action.id).removalDate, when);
    EXPECT_EQ(reload<ScheduledMaintenance>(maint.id)->removalDate, when);
    EXPECT_EQ(reload_action(save_action.id).removalDate, when);
    EXPECT_EQ(reload<ScheduledConfigSave>(save.id)->removalDate, when);
    EXPECT_FALSE(reload_action(untouched.id).removalDate);

    // A Full Admin of the group removes the enhanced authentication too.
    auto admin = superuser("admin", organization::UserRoles::FullAdmin);
    auto [count2, when2] = sch::bulk_delete(
        admin, fdb::QuerySet<sch::ScheduledAction>().filter("id", Value(auth_action.id)));
    EXPECT_EQ(count2, 1);
    EXPECT_EQ(reload<ScheduledEnhancedAuth>(auth.id)->removalDate, when2);
    EXPECT_EQ(reload_action(auth_action.id).removalDate, when2);
}

TEST_P(SchedulingTest, BulkDeleteRefusesAFetchedQuery) {
    auto s = server("R1");
    auto a = action(sch::UpdateTypes::ServerMaintenance);
    auto m = item<ScheduledMaintenance>(s, a);
    auto admin = superuser("admin", organization::UserRoles::FullAdmin);
    sch::ActionQuery q{fdb::QuerySet<sch::ScheduledAction>()};
    ASSERT_EQ(q.rows().size(), 1u);
    try {
        sch::bulk_delete(admin, q);
        FAIL() << "an evaluated query was deleted";
    } catch (const sch::EvaluatedQueryError& e) {
        EXPECT_STREQ(e.what(), "Can't bulk delete evaluated query");
    }
    EXPECT_FALSE(reload_action(a.id).removalDate);
    EXPECT_FALSE(reload<ScheduledMaintenance>(m.id)->removalDate);
    // A pending selection goes through.
    sch::ActionQuery pending{fdb::QuerySet<sch::ScheduledAction>()};
    EXPECT_EQ(sch::bulk_delete(admin, pending).first, 1);
}

TEST_P(SchedulingTest, EditAndDeletePermissions) {
    auto s = server("R1");
    auto power = superuser("power", organization::UserRoles::PowerUser);
    auto admin = superuser("admin", organization::UserRoles::FullAdmin);
    auto pending =
        action(sch::UpdateTypes::ServerMaintenance, fdb::now(), sch::ActionStatuses::Pending);
    item<ScheduledMaintenance>(s, pending);
    auto scheduled = action(sch::UpdateTypes::ServerMaintenance);
    item<ScheduledMaintenance>(s, scheduled);
    auto auth = action(sch::UpdateTypes::ServerEnhancedAuth);
    item<ScheduledEnhancedAuth>(s, auth);
    auto orphan_auth = action(sch::UpdateTypes::ServerEnhancedAuth);
    auto backup = action(sch::UpdateTypes::SaveBackup);

    EXPECT_FALSE(sch::is_scheduled_action_editable(admin, pending));
    EXPECT_TRUE(sch::is_scheduled_action_deletable(admin, pending));
    EXPECT_TRUE(sch::is_scheduled_action_editable(power, scheduled));
    EXPECT_FALSE(sch::is_scheduled_action_editable(power, auth));
    EXPECT_FALSE(sch::is_scheduled_action_deletable(power, auth));
    EXPECT_TRUE(sch::is_scheduled_action_editable(admin, auth));
    // Without its recorder an enhanced-authentication action cannot be checked: refused.
    EXPECT_FALSE(sch::is_scheduled_action_deletable(admin, orphan_auth));
    EXPECT_TRUE(sch::is_scheduled_action_editable(power, backup));

    // Full Admin counts only as the user's first membership in exactly the recorder's group.
    EXPECT_TRUE(user_is_full_server_admin(admin, s));
    EXPECT_TRUE(is_auth_update_allowed(admin, s));
    s.enhancedAuth = true;
    s.save();
    EXPECT_FALSE(is_auth_update_allowed(admin, s));
    organization::Membership later;
    later.user_id = power.id;
    later.group_id = organization::ROOT_GROUP_ID;
    later.userRole_id = organization::UserRoles::FullAdmin;
    fdb::save(later);
    EXPECT_FALSE(user_is_full_server_admin(power, s));
    auto plain = user("plain");
    organization::Membership m{.user_id = plain.id,
                               .group_id = organization::ROOT_GROUP_ID,
                               .userRole_id = organization::UserRoles::FullAdmin};
    fdb::save(m);
    EXPECT_FALSE(user_is_full_server_admin(plain, s));  // not a superuser
}

TEST_P(SchedulingTest, CleanUpRemovesActionsPastTheRetentionWithEveryKindOfChild) {
    auto root = fdb::QuerySet<organization::EnterpriseGroup>().get(
        "id", Value(organization::ROOT_GROUP_ID));
    root.eventRetentionInDays = 30;
    fdb::save(root);
    auto s = server("R1");
    auto v = version("24.11.1.1");
    auto old_maint = action(sch::UpdateTypes::ServerMaintenance, fdb::now() - kDay * 31);
    auto m_old = item<ScheduledMaintenance>(s, old_maint);
    auto old_self = action(sch::UpdateTypes::KTRVersionUpdate, fdb::now() - kDay * 31);
    options::ScheduledSelfUpdate self{.scheduledAction_id = old_self.id, .version_id = v.id};
    fdb::save(self);
    auto old_backup = action(sch::UpdateTypes::SaveBackup, fdb::now() - kDay * 40);
    options::ScheduledBackup link;
    link.scheduledAction_id = old_backup.id;
    fdb::save(link);
    webservice::Webservice gw;
    gw.address = "https://gw.example";
    gw.webserviceStatus_id = 1;
    fdb::save(gw);
    auto old_ws = action(sch::UpdateTypes::WebserviceVersionUpdate, fdb::now() - kDay * 31);
    webservice::WebserviceScheduledUpdate wsu{
        .webservice_id = gw.id, .version_id = v.id, .scheduledAction_id = old_ws.id};
    fdb::save(wsu);
    auto recent = action(sch::UpdateTypes::ServerMaintenance, fdb::now() - kDay * 29);
    auto m_recent = item<ScheduledMaintenance>(s, recent);

    EXPECT_EQ(sch::clean(), 4);
    for (auto id : {old_maint.id, old_self.id, old_backup.id, old_ws.id})
        EXPECT_TRUE(reload_action(id).removalDate) << id;
    EXPECT_TRUE(reload<ScheduledMaintenance>(m_old.id)->removalDate);
    EXPECT_TRUE(reload<options::ScheduledSelfUpdate>(self.id)->removalDate);
    EXPECT_TRUE(reload<options::ScheduledBackup>(link.id)->removalDate);
    EXPECT_TRUE(reload<webservice::WebserviceScheduledUpdate>(wsu.id)->removalDate);
    EXPECT_FALSE(reload_action(recent.id).removalDate);
    EXPECT_FALSE(reload<ScheduledMaintenance>(m_recent.id)->removalDate);
}

TEST_P(SchedulingTest, ItemDeleteAndUndeleteCarryTheAction) {
    auto s = server("R1");
    auto a = action(sch::UpdateTypes::ServerConfigSave);
    auto save = item<ScheduledConfigSave>(s, a);
    remove_item(save);
    EXPECT_TRUE(reload_action(a.id).removalDate);
    EXPECT_TRUE(reload<ScheduledConfigSave>(save.id)->removalDate);
    undelete_item(save);
    EXPECT_FALSE(reload_action(a.id).removalDate);
    EXPECT_FALSE(reload<ScheduledConfigSave>(save.id)->removalDate);
    // The second delete of a removed item removes both for good.
    remove_item(save);
    auto removed = *reload<ScheduledConfigSave>(save.id);
    remove_item(removed);
    EXPECT_FALSE(reload<ScheduledConfigSave>(save.id));
    EXPECT_FALSE(reload<sch::ScheduledAction>(a.id));
    // The action reaches its child by type; removed children count.
    auto b = action(sch::UpdateTypes::ServerMaintenance);
    auto maint = item<ScheduledMaintenance>(s, b);
    remove_item(maint);
    auto child = reload_action(b.id).get_scheduled_action(sch::UpdateTypes::ServerMaintenance);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->id, maint.id);
    EXPECT_EQ(child->server_id, s.id);
    EXPECT_TRUE(child->removed);
    EXPECT_FALSE(reload_action(b.id).get_scheduled_action(sch::UpdateTypes::ServerConfigSave));
}

TEST_P(SchedulingTest, ActionTypeTable) {
    EXPECT_FALSE(get_server_action_type(4));
    EXPECT_FALSE(get_server_action_type(9));
    EXPECT_FALSE(get_server_action_type(3));
    auto save = get_server_action_type(8);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->updateType.name, "Server Configuration Save");
    EXPECT_EQ(save->model, &ScheduledConfigSave::meta());
    EXPECT_FALSE(save->related_fields);
    EXPECT_FALSE(save->check_server_status);
    EXPECT_EQ(save->apply_func_name, "save_scheduled_config_save");
    EXPECT_EQ(save->related_name, "scheduledconfigsave");
    auto change = get_server_action_type(2);
    EXPECT_EQ(*change->related_fields,
              (std::vector<std::string>{"server", "scheduledAction", "scheduledAction__updateType",
                                        "config", "config__media", "config__secureMedia"}));
    EXPECT_EQ(get_all_scheduling_models(),
              (std::vector<const fdb::ModelMeta*>{
                  &ServerScheduledUpdate::meta(), &ScheduledConfigChange::meta(),
                  &ScheduledConfigSave::meta(), &ScheduledMaintenance::meta(),
                  &ScheduledEnhancedAuth::meta()}));
    // The related paths of every row load.
    for (const auto& [id, row] : SERVER_ACTION_TYPES_ID_MAP())
        if (row.related_fields) {
            fdb::QueryCore q(*row.model, fdb::Database::get());
            q.add_select_related(*row.related_fields);
            EXPECT_NO_THROW(q.load()) << id;
        }
}

TEST_P(SchedulingTest, DueItemsLeaveOutRemovedAndFutureOnes) {
    auto s = server("R1");
    auto gone = server("R2");
    auto v = version("24.11.1.1");
    auto removed_v = version("24.11.1.2");
    auto past = fdb::now() - hours(1);
    auto due = update(s, action(1, past), v);
    update(s, action(1, past), removed_v);
    removed_v.removalDate = fdb::now();
    fdb::save(removed_v);
    update(s, action(1, fdb::now() + hours(1)), v);
    update(gone, action(1, past), v);
    gone.remove();
    auto removed_action = action(1, past);
    update(s, removed_action, v);
    fdb::remove(removed_action);
    update(s, action(1, past, sch::ActionStatuses::Failed), v);

    auto rows = get_queryset_for_scheduled_action<ServerScheduledUpdate>(
                    fdb::Q("scheduledAction__status", Value(sch::ActionStatuses::Scheduled)))
                    .fetch();
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].id, due.id);
    EXPECT_TRUE(
        rows.one<versioning::ProductVersion>("serverVersion", rows.rows[0].serverVersion_id));
    auto args = parse_version_data(rows.rows[0], nullptr, nullptr);
    EXPECT_EQ(std::get<std::string>(args.at("download_link")), v.downloadLink);
    EXPECT_EQ(std::get<std::string>(args.at("version_hash")), v.md5Hash);
    EXPECT_EQ(std::get<std::string>(args.at("version_name")), "24.11.1.1");

    // A configuration change whose configuration has been removed is not due.
    auto cfg = config(s, media(s));
    auto removed_cfg = config(s, media(s));
    removed_cfg.removalDate = fdb::now();
    fdb::save(removed_cfg);
    ScheduledConfigChange live_change{};
    live_change.server_id = s.id;
    live_change.scheduledAction_id = action(2, past).id;
    live_change.config_id = cfg.id;
    fdb::save(live_change);
    ScheduledConfigChange dead_change = live_change;
    dead_change.id = 0;
    dead_change.scheduledAction_id = action(2, past).id;
    dead_change.config_id = removed_cfg.id;
    fdb::save(dead_change);
    auto changes = get_queryset_for_scheduled_action<ScheduledConfigChange>(
                       fdb::Q("scheduledAction__status", Value(sch::ActionStatuses::Scheduled)))
                       .all();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].id, live_change.id);
}

class ConfigPushTest : public SchedulingTest {
  protected:
    ScheduledConfigChange change_for(const Server& s, const ServerConfig& c) {
        ScheduledConfigChange ch;
        ch.server_id = s.id;
        ch.scheduledAction_id = action(2).id;
        ch.config_id = c.id;
        fdb::save(ch);
        return ch;
    }
    ServerMap map(const Server& s, const std::string& uuid, const std::string& bytes,
                  const ServerConfigMedia& m) {
        ServerMap sm;
        sm.server_id = s.id;
        sm.uuid = uuid;
        sm.save_file(bytes);
        ServerConfigServerMapJoin j;
        j.serverMap_id = sm.id;
        j.serverConfigMedia_id = m.id;
        fdb::save(j);
        return sm;
    }
};

TEST_P(ConfigPushTest, SecurePartOnlyWithEnhancedAuthentication) {
    auto s = server("R1");
    auto normal = media(s, "normal settings");
    auto secure = media(s, "secure settings");
    auto c = config(s, normal);
    c.secureMedia_id = secure.id;
    fdb::save(c);
    map(s, "guid-1", "map one", normal);
    auto ch = change_for(s, c);

    auto args = parse_config_data(ch, nullptr, nullptr);
    ASSERT_FALSE(args.empty());
    auto contents = std::get<ServerConfigContents>(args.at("server_config"));
    EXPECT_EQ(contents.normal, "normal settings");
    EXPECT_FALSE(contents.secure);
    EXPECT_EQ(std::get<bool>(args.at("enhanced_auth")), false);
    EXPECT_EQ(std::get<bool>(args.at("is_failover")), false);
    EXPECT_EQ((std::get<std::map<std::string, std::string>>(args.at("guid_to_map_dict"))),
              (std::map<std::string, std::string>{{"guid-1", "map one"}}));

    s.enhancedAuth = true;
    s.save();
    args = parse_config_data(ch, nullptr, nullptr);
    contents = std::get<ServerConfigContents>(args.at("server_config"));
    EXPECT_EQ(contents.secure, "secure settings");
    EXPECT_EQ(std::get<bool>(args.at("enhanced_auth")), true);
}

TEST_P(ConfigPushTest, AnUnreadableMapEndsTheParseEmpty) {
    auto s = server("R1");
    auto normal = media(s, "normal settings");
    auto c = config(s, normal);
    map(s, "guid-1", "map one", normal);
    auto second = map(s, "guid-2", "map two", normal);
    auto third = map(s, "guid-3", "map three", normal);
    fs::remove(file_of(second.fileData));
    fs::remove(file_of(third.fileData));
    auto ch = change_for(s, c);
    CapturedLog log;
    auto args = parse_config_data(ch, nullptr, log.logger());
    EXPECT_TRUE(args.empty());
    const auto text = ::testing::PrintToString(log.lines());
    EXPECT_THAT(text, HasSubstr("parse_config_data map: " + second.fileData));
    // Reading stopped at the second map: the third was never tried.
    EXPECT_THAT(text, ::testing::Not(HasSubstr(third.fileData)));

    // An unreadable normal file fails the parse as well.
    auto other = media(s, "x");
    auto c2 = config(s, other);
    fs::remove(file_of(other.fileData));
    CapturedLog log2;
    EXPECT_TRUE(parse_config_data(change_for(s, c2), nullptr, log2.logger()).empty());
    EXPECT_THAT(::testing::PrintToString(log2.lines()),
                HasSubstr("parse_config_data normal config: " + other.fileData));
}

TEST_P(SchedulingTest, ReviewerPasswords) {
    auto s = server("R1");
    auto a = action(sch::UpdateTypes::ServerEnhancedAuth);
    ScheduledEnhancedAuth auth;
    auth.server_id = s.id;
    auth.scheduledAction_id = a.id;
    auth.set_clear_firstReviewer("");
    auth.set_clear_secondReviewer("");
    fdb::save(auth);
    auto back = *reload<ScheduledEnhancedAuth>(auth.id);
    EXPECT_EQ(back.firstReviewer, "");
    EXPECT_EQ(back.clear_firstReviewer(), "");
    EXPECT_EQ(back.clear_secondReviewer(), "");
    auto args = parse_enhanced_auth_data(back, nullptr, nullptr);
    EXPECT_EQ(std::get<std::int64_t>(args.at("group_id")), s.group_id);
    EXPECT_EQ(std::get<std::string>(args.at("first_reviewer")), "");

    // The longest password that fits: 95 bytes of UTF-8 (47 two-byte letters and one more).
    std::string longest;
    for (int i = 0; i < 47; ++i) longest += "\xc3\xa9";
    longest += "x";
    ASSERT_EQ(longest.size(), 95u);
    back.set_clear_firstReviewer(longest);
    back.set_clear_secondReviewer("second");
    fdb::save(back);
    auto stored = *reload<ScheduledEnhancedAuth>(auth.id);
    EXPECT_EQ(stored.firstReviewer->size(), 150u);  // the vault text, cut to the column
    EXPECT_EQ(stored.clear_firstReviewer(), longest);
    args = parse_enhanced_auth_data(stored, nullptr, nullptr);
    EXPECT_EQ(std::get<std::string>(args.at("first_reviewer")), longest);
    EXPECT_EQ(std::get<std::string>(args.at("second_reviewer")), "second");

    // One byte more is refused, and the stored value stays.
    const auto before = stored.firstReviewer;
    EXPECT_THROW(stored.set_clear_firstReviewer(longest + "y"), ReviewerPasswordError);
    EXPECT_EQ(stored.firstReviewer, before);

    // A damaged stored password fails the builder instead of running without it.
    stored.secondReviewer = "bm90IGEgY2lwaGVyIHRleHQ=$c2FsdA==";
    fdb::save(stored);
    auto damaged = *reload<ScheduledEnhancedAuth>(auth.id);
    EXPECT_FALSE(damaged.clear_secondReviewer());
    EXPECT_THROW(parse_enhanced_auth_data(damaged, nullptr, nullptr), ReviewerPasswordError);
}

TEST_P(SchedulingTest, VisibleActionsFollowTheRecorders) {
    auto sub = organization::EnterpriseGroup{};
    sub.name = "Sub";
    organization::insert_group(sub, organization::ROOT_GROUP_ID);
    auto mine = server("Mine", sub.id);
    auto other = server("Other");
    auto mine_action = action(sch::UpdateTypes::ServerMaintenance);
    item<ScheduledMaintenance>(mine, mine_action);
    auto other_action = action(sch::UpdateTypes::ServerMaintenance);
    item<ScheduledMaintenance>(other, other_action);
    auto backup_action = action(sch::UpdateTypes::SaveBackup);
    options::ScheduledBackup link;
    link.scheduledAction_id = backup_action.id;
    fdb::save(link);
    auto removed = action(sch::UpdateTypes::ServerMaintenance);
    item<ScheduledMaintenance>(mine, removed);
    fdb::remove(removed);

    auto u = user("viewer", sub.id);
    EXPECT_EQ(organization::get_visible_scheduled_actions(u),
              (std::vector<std::int64_t>{mine_action.id, backup_action.id}));
}

INSTANTIATE_TEST_SUITE_P(Engines, SchedulingTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, ConfigPushTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
