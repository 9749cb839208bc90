#include "failover/models.hpp"

#include "failover/tables.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

#include "framework/db/helpers.hpp"
#include "organization/models.hpp"
#include "zqapi/conversions.hpp"
#include "zqapi/enum_info.hpp"

namespace kestrane::failover {

using db::FieldKind;
using db::OnDelete;
using db::Value;

const db::BunchMixin<db::StaticType>& FAILOVER_STATUSES() {
    // Named by the recorder library's state, so that the rows and the state mapping agree.
    static const db::BunchMixin<db::StaticType> t = [] {
        std::vector<std::pair<std::string, db::StaticType>> items;
        for (const auto& s : zqapi::FailoverStatuses())
            items.emplace_back(std::string(zqapi::EnumName(s.state)),
                               db::StaticType{s.id, std::string(s.name)});
        return db::BunchMixin<db::StaticType>(std::move(items));
    }();
    return t;
}

const db::BunchMixin<db::StaticType>& FAILBACK_STATUSES() {
    static const db::BunchMixin<db::StaticType> t{
        {"NoneStatus", {0, "None"}},
        {"NotStarted", {1, "Data Restore Pending"}},
        {"PendingAgentNotRunning", {2, "Data Restore Process Initializing"}},
        {"PendingAgentRunning", {3, "Data Restore Process Running"}},
        {"AgentError", {4, "Data Restore Process Error"}},
        {"Processing", {5, "Data Restore Processing"}},
        {"Paused", {6, "Data Restore Stopped"}},
        {"Canceled", {7, "Data Restore Canceled"}},
        {"Completed", {8, "Data Restore Completed"}},
        {"CompletedError", {9, "Data Restore Completed With Error"}},
        {"Abandoned", {10, "Data Restore Abandoned"}},
        {"AbandonedComplete", {11, "Data Abandoned"}},
        {"RestartFailback", {12, "Restarting Data Restore"}},
    };
    return t;
}

const db::BunchMixin<db::StaticType>& FAILBACK_OPTIONS() {
    static const db::BunchMixin<db::StaticType> t{
        {"Automatic", {1, "Automatically Initiate Data Restore"}},
        {"Manual", {2, "Manually Initiate Data Restore"}},
    };
    return t;
}

const db::BunchMixin<db::StaticType>& FAILOVER_OPTIONS() {
    static const db::BunchMixin<db::StaticType> t{
        {"ManualFailover", {1, "Manual Failover"}},
        {"AutomaticFailover", {2, "Automatic Failover"}},
    };
    return t;
}

const db::BunchMixin<CompatType>& FAILOVER_COMPAT_TYPES() {
    static const db::BunchMixin<CompatType> t{
        {"NotSupported", {1, "Not Supported", "failover not supported", 1}},
        {"Version", {2, "Version", "target version not compatible with current version", 2}},
        {"Memory", {3, "Memory", "possible performance decrease due to decreased memory", 4}},
        {"Plugins", {4, "Plugins", "plugin mismatch", 8}},
        {"CaptureCard",
         {5, "Capture Card", "analog inputs need manual configuration for failover", 16}},
        {"SoundpiConfig", {6, "Soundpi Config", "soundpi config mismatch", 32}},
        {"UsbdioConfig", {7, "Usbdio Config", "usbdio config mismatch", 64}},
        {"StorageConfig",
         {9, "Storage Config", "recording may slow down due to storage configuration", 256}},
        {"Ldap", {10, "Ldap", "LDAP settings mismatch", 512}},
        {"HasSerial",
         {11, "Has Serial", "serial connections need manual configuration for failover", 1024}},
        {"NoWatchdog",
         {12, "No Watchdog",
          "neither motherboard nor capture card watchdog is available on backup server", 2048}},
        {"PoeBoard", {13, "PoE Config", "poe config mismatch", 4096}},
        {"SecurePasswords",
         {14, "Secure Passwords",
          "user security setting mismatch, user accounts can not be failed over", 8192}},
        {"UserSettings",
         {15, "User Settings", "Not all user account security settings are supported", 16384}},
        {"FailbackNotSupported", {16, "Failback", "Server data restore not supported", 32768}},
    };
    return t;
}

const std::map<std::int64_t, std::int64_t>& FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID() {
    static const auto m = [] {
        std::map<std::int64_t, std::int64_t> out;
        for (const auto& s : zqapi::FailoverStatuses())
            out[static_cast<std::int64_t>(s.state)] = s.id;
        return out;
    }();
    return m;
}
const std::map<std::int64_t, std::int64_t>& FAILOVER_STATUS_DB_ID_TO_ENUM_VALUE() {
    static const auto m = [] {
        std::map<std::int64_t, std::int64_t> out;
        for (auto [value, id] : FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID()) out[id] = value;
        return out;
    }();
    return m;
}
const std::map<std::int64_t, std::int64_t>& FAILOVER_COMPAT_ENUM_VALUE_TO_DB_ID() {
    static const auto m = [] {
        std::map<std::int64_t, std::int64_t> out;
        for (auto& t : FAILOVER_COMPAT_TYPES().values()) out[t.bit] = t.id;
        return out;
    }();
    return m;
}
const std::map<std::int64_t, std::int64_t>& FAILOVER_COMPAT_DB_ID_TO_ENUM_VALUE() {
    static const auto m = [] {
        std::map<std::int64_t, std::int64_t> out;
        for (auto& t : FAILOVER_COMPAT_TYPES().values()) out[t.id] = t.bit;
        return out;
    }();
    return m;
}

void check_compat_enum_values(std::span<const std::int64_t> enum_values) {
    const auto& known = FAILOVER_COMPAT_ENUM_VALUE_TO_DB_ID();
    for (std::int64_t v : enum_values)
        if (v != 0 && !known.contains(v))
            throw std::logic_error("Failover enum needs to be updated to match new API value: " +
                                   std::to_string(v));
}

void check_compat_enum_map() {
    std::vector<std::int64_t> values;
    for (const auto& m :
         zqapi::EnumTraits<zqapi::ZQAPI_FailoverCompatibilityWarnings>::Info().members())
        values.push_back(m.value);
    check_compat_enum_values(values);
}

namespace {

// The members of `member_table` whose group is the outer group row and whose server is live.
std::string count_subquery(const std::string& member_table, bool quoted) {
    const std::string group_col = quoted ? "\"failoverGroup_id\"" : "failoverGroup_id";
    const std::string removal_col = quoted ? "\"removalDate\"" : "removalDate";
    return "SELECT COUNT(*) FROM " + member_table + " WHERE " + member_table + "." + group_col +
           " = failover_failovergroup.id AND " + member_table +
           ".server_id NOT IN (SELECT id FROM server_server WHERE " + removal_col + " IS NOT NULL)";
}

std::map<std::string, std::string> count_queries(const std::string& member_table) {
    return {{"mysql", count_subquery(member_table, false)},
            {"pgsql", count_subquery(member_table, true)},
            {"mssql", count_subquery(member_table, false)},
            // The default engine of a first installation; its list must count too.
            {"sqlite", count_subquery(member_table, true)}};
}

}  // namespace

const std::map<std::string, std::string>& PROTECTED_SERVER_COUNT() {
    static const auto m = count_queries("failover_failovergroupserver");
    return m;
}
const std::map<std::string, std::string>& SPARE_SERVER_COUNT() {
    static const auto m = count_queries("failover_failovergroupspare");
    return m;
}

namespace {

template <class T>
std::unique_ptr<db::ModelMeta> named_table(const char* model) {
    db::ModelBuilder<T> b("failover", model);
    b.field(&T::id, "id", FieldKind::AutoId);
    b.truncating_char_field(&T::name, "name", 150);
    return b.build();
}

}  // namespace

const db::ModelMeta& FailoverStatus::meta() {
    static const auto m = named_table<FailoverStatus>("FailoverStatus");
    return *m;
}
const db::ModelMeta& FailbackStatus::meta() {
    static const auto m = named_table<FailbackStatus>("FailbackStatus");
    return *m;
}
const db::ModelMeta& FailbackOptions::meta() {
    static const auto m = named_table<FailbackOptions>("FailbackOptions");
    return *m;
}
const db::ModelMeta& FailoverOptions::meta() {
    static const auto m = named_table<FailoverOptions>("FailoverOptions");
    return *m;
}

const db::ModelMeta& ServerCompatibilityIssueTypes::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerCompatibilityIssueTypes> b("failover",
                                                          "ServerCompatibilityIssueTypes");
        b.field(&ServerCompatibilityIssueTypes::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&ServerCompatibilityIssueTypes::displayName, "displayName", 256);
        b.truncating_char_field(&ServerCompatibilityIssueTypes::description, "description", 512);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FailoverGroup::meta() {
    static const auto m = [] {
        db::ModelBuilder<FailoverGroup> b("failover", "FailoverGroup");
        b.field(&FailoverGroup::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        b.truncating_char_field(&FailoverGroup::name, "name", 128);
        // Bounded by the forms and serializers; the column itself takes any value.
        b.field(&FailoverGroup::timeoutInSeconds, "timeoutInSeconds", FieldKind::Int32,
                {.default_value = Value(30),
                 .min_value = 1,
                 .max_value = MAX_AUTO_FAILOVER_TIMEOUT_IN_SECONDS});
        b.foreign_key(&FailoverGroup::failbackOptions_id, "failbackOptions",
                      "failover.FailbackOptions", OnDelete::Cascade,
                      {.default_value = Value(AUTOMATIC_FAILBACK_ID)});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FailoverGroupSpare::meta() {
    static const auto m = [] {
        db::ModelBuilder<FailoverGroupSpare> b("failover", "FailoverGroupSpare");
        b.one_to_one(&FailoverGroupSpare::server_id, "server", "server.Server", OnDelete::Cascade,
                     {.related_name = "spare"});
        b.as_primary_key();
        b.foreign_key(&FailoverGroupSpare::failoverGroup_id, "failoverGroup",
                      "failover.FailoverGroup", OnDelete::Cascade, {.related_name = "spares"});
        b.field(&FailoverGroupSpare::priority, "priority", FieldKind::Int32,
                {.default_value = Value(1)});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FailoverGroupServer::meta() {
    static const auto m = [] {
        db::ModelBuilder<FailoverGroupServer> b("failover", "FailoverGroupServer");
        b.field(&FailoverGroupServer::id, "id", FieldKind::AutoId);
        b.foreign_key(&FailoverGroupServer::failoverGroup_id, "failoverGroup",
                      "failover.FailoverGroup", OnDelete::Cascade);
        b.foreign_key(&FailoverGroupServer::server_id, "server", "server.Server", OnDelete::Cascade,
                      {.related_name = "failoverServer"});
        b.field(&FailoverGroupServer::priority, "priority", FieldKind::Int32,
                {.default_value = Value(1)});
        b.field(&FailoverGroupServer::failedOver, "failedOver", FieldKind::Bool,
                {.default_value = Value(false)});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& SpareServerIssue::meta() {
    static const auto m = [] {
        db::ModelBuilder<SpareServerIssue> b("failover", "SpareServerIssue");
        b.field(&SpareServerIssue::id, "id", FieldKind::AutoId);
        b.foreign_key(&SpareServerIssue::failoverGroupServer_id, "failoverGroupServer",
                      "failover.FailoverGroupServer", OnDelete::Cascade);
        b.foreign_key(&SpareServerIssue::failoverGroupSpare_id, "failoverGroupSpare",
                      "failover.FailoverGroupSpare", OnDelete::Cascade);
        b.foreign_key(&SpareServerIssue::compatibilityIssueType_id, "compatibilityIssueType",
                      "failover.ServerCompatibilityIssueTypes", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FailedOverServer::meta() {
    static const auto m = [] {
        db::ModelBuilder<FailedOverServer> b("failover", "FailedOverServer");
        b.field(&FailedOverServer::id, "id", FieldKind::AutoId);
        b.one_to_one(&FailedOverServer::failoverGroupServer_id, "failoverGroupServer",
                     "failover.FailoverGroupServer", OnDelete::Cascade);
        b.one_to_one(&FailedOverServer::failoverGroupSpare_id, "failoverGroupSpare",
                     "failover.FailoverGroupSpare", OnDelete::Cascade);
        b.field(&FailedOverServer::manualFailover, "manualFailover", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.field(&FailedOverServer::manualFailback, "manualFailback", FieldKind::DateTime,
                {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FailoverLog::meta() {
    static const auto m = [] {
        db::ModelBuilder<FailoverLog> b("failover", "FailoverLog");
        b.field(&FailoverLog::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        b.field(&FailoverLog::startTime, "startTime", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.field(&FailoverLog::endTime, "endTime", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.foreign_key(&FailoverLog::failbackStatus_id, "failbackStatus", "failover.FailbackStatus",
                      OnDelete::Cascade, {.null = true, .blank = true});
        b.foreign_key(&FailoverLog::failoverOptions_id, "failoverOptions",
                      "failover.FailoverOptions", OnDelete::Cascade, {.null = true, .blank = true});
        b.foreign_key(&FailoverLog::failbackOptions_id, "failbackOptions",
                      "failover.FailbackOptions", OnDelete::Cascade, {.null = true, .blank = true});
        b.foreign_key(&FailoverLog::spareServer_id, "spareServer", "server.Server",
                      OnDelete::Cascade, {.related_name = "spareServer"});
        b.foreign_key(&FailoverLog::protectedServer_id, "protectedServer", "server.Server",
                      OnDelete::Cascade, {.related_name = "protectedServer"});
        b.foreign_key(&FailoverLog::failoverGroup_id, "failoverGroup", "failover.FailoverGroup",
                      OnDelete::Cascade);
        b.field(&FailoverLog::isActiveFailover, "isActiveFailover", FieldKind::Bool,
                {.default_value = Value(false)});
        for (auto [member, name] :
             {std::pair{&FailoverLog::failbackCompletion, "failbackCompletion"},
              std::pair{&FailoverLog::failbackErrorCount, "failbackErrorCount"},
              std::pair{&FailoverLog::failbackSuccessCount, "failbackSuccessCount"},
              std::pair{&FailoverLog::failbackAgentPort, "failbackAgentPort"}})
            b.field(member, name, FieldKind::Int32, {.default_value = Value(0)});
        b.truncating_char_field(&FailoverLog::failbackAgentToken, "failbackAgentToken", 64,
                                {.blank = true, .default_value = Value("")});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& FailoverGroupListPreferences::meta() {
    return failover_group_list()->preferences->meta();
}

// ---- issue lists ----

namespace {

std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}
CorruptOwnershipLookup& ownership_lookup() {
    static CorruptOwnershipLookup f;
    return f;
}

std::optional<CorruptOwnership> corrupt_ownership(std::int64_t server_id, db::Database& d) {
    CorruptOwnershipLookup f;
    {
        std::lock_guard<std::mutex> lock(lookup_mutex());
        f = ownership_lookup();
    }
    if (!f) return std::nullopt;
    return f(server_id, d);
}

std::map<std::int64_t, ServerCompatibilityIssueTypes> issue_types(db::Database& d) {
    std::map<std::int64_t, ServerCompatibilityIssueTypes> out;
    for (auto& t : db::objects<ServerCompatibilityIssueTypes>(d).all()) out[t.id] = t;
    return out;
}

// Spare ids (= spare server ids) that a pairing refers to.
std::set<std::int64_t> spares_in_use(db::Database& d) {
    std::set<std::int64_t> out;
    for (auto& p : db::objects<FailedOverServer>(d).all()) out.insert(p.failoverGroupSpare_id);
    return out;
}

// Protected member id -> its server id.
std::map<std::int64_t, std::int64_t> protected_servers(const db::QuerySet<FailoverGroupServer>& q) {
    std::map<std::int64_t, std::int64_t> out;
    for (auto& m : q.all()) out[m.id] = m.server_id;
    return out;
}

// Issues whose protected server lies in the user's group subtree; none for a user without a
// group.
std::optional<db::QuerySet<SpareServerIssue>> visible_issues(
    const organization::EnterpriseUser& user, db::Database& d) {
    if (!user.group_id) return std::nullopt;
    auto group =
        db::objects<organization::EnterpriseGroup>(d).filter("id", Value(*user.group_id)).first();
    if (!group) return std::nullopt;
    return db::objects<SpareServerIssue>(d)
        .filter("failoverGroupServer__server__group__lft__gte", Value(std::int64_t{group->lft}))
        .filter("failoverGroupServer__server__group__rght__lte", Value(std::int64_t{group->rght}));
}

template <class V>
V& entry(ServerMap<V>& map, std::int64_t key) {
    for (auto& [k, v] : map)
        if (k == key) return v;
    return map.emplace_back(key, V{}).second;
}

}  // namespace

void set_corrupt_failover_ownership_lookup(CorruptOwnershipLookup lookup) {
    std::lock_guard<std::mutex> lock(lookup_mutex());
    ownership_lookup() = std::move(lookup);
}

void add_issue_type(IssueTypeList& list, const ServerCompatibilityIssueTypes& type) {
    const std::int64_t not_supported = FAILOVER_COMPAT_TYPES()["NotSupported"].id;
    if (type.id == not_supported) list.clear();
    if (list.empty() || list.front().id != not_supported) list.push_back(type);
}

bool FailoverGroup::is_deletable_by_user(const organization::EnterpriseUser& user,
                                         db::Database& d) const {
    if (!user.is_root_admin(d)) return false;
    bool live_spare = db::objects<FailoverGroupSpare>(d)
                          .filter("failoverGroup", Value(id))
                          .filter("server__removalDate__isnull", true)
                          .exists();
    if (live_spare) return false;
    return !db::objects<FailoverGroupServer>(d)
                .filter("failoverGroup", Value(id))
                .filter("server__removalDate__isnull", true)
                .exists();
}

ServerMap<ServerMap<std::vector<IssueEntry>>>
FailoverGroup::get_compatibility_issue_list_visible_to_user(
    const organization::EnterpriseUser& user, db::Database& d) const {
    ServerMap<ServerMap<std::vector<IssueEntry>>> out;
    auto issues = visible_issues(user, d);
    if (!issues) return out;
    auto types = issue_types(d);
    auto in_use = spares_in_use(d);
    auto members =
        protected_servers(db::objects<FailoverGroupServer>(d).filter("failoverGroup", Value(id)));
    std::map<std::pair<std::int64_t, std::int64_t>, IssueTypeList> lists;
    for (auto& issue :
         issues->filter("failoverGroupSpare__failoverGroup", Value(id))
             .filter("failoverGroupSpare__server__removalDate__isnull", true)
             .filter("failoverGroupServer__server__removalDate__isnull", true)
             .order_by({"failoverGroupSpare", "failoverGroupServer", "compatibilityIssueType"})
             .all()) {
        if (in_use.contains(issue.failoverGroupSpare_id)) continue;
        auto member = members.find(issue.failoverGroupServer_id);
        auto type = types.find(issue.compatibilityIssueType_id);
        if (member == members.end() || type == types.end()) continue;
        auto& pairs = entry(out, issue.failoverGroupSpare_id);
        entry(pairs, member->second);
        add_issue_type(lists[{issue.failoverGroupSpare_id, member->second}], type->second);
    }
    for (auto& [spare, pairs] : out) {
        auto spare_row = corrupt_ownership(spare, d);
        for (auto& [server, list] : pairs) {
            for (auto& t : lists[{spare, server}]) list.push_back({.issue = t});
            if (spare_row) list.insert(list.begin(), {.ownership = spare_row});
            if (auto own = corrupt_ownership(server, d))
                list.insert(list.begin(), {.ownership = own});
        }
    }
    return out;
}

bool FailoverGroupSpare::in_use(db::Database& d) const {
    return db::objects<FailedOverServer>(d).filter("failoverGroupSpare", Value(server_id)).exists();
}

ServerMap<IssueTypeList> FailoverGroupSpare::get_compatibility_issue_list_visible_to_user(
    const organization::EnterpriseUser& user, db::Database& d) const {
    ServerMap<IssueTypeList> out;
    if (in_use(d)) return out;
    auto issues = visible_issues(user, d);
    if (!issues) return out;
    auto types = issue_types(d);
    auto members = protected_servers(db::objects<FailoverGroupServer>(d));
    for (auto& issue : issues->filter("failoverGroupSpare", Value(server_id))
                           .order_by({"failoverGroupServer", "compatibilityIssueType"})
                           .all()) {
        auto member = members.find(issue.failoverGroupServer_id);
        auto type = types.find(issue.compatibilityIssueType_id);
        if (member == members.end() || type == types.end()) continue;
        add_issue_type(entry(out, member->second), type->second);
    }
    return out;
}

ServerMap<IssueTypeList> FailoverGroupServer::get_compatibility_issue_list(db::Database& d) const {
    ServerMap<IssueTypeList> out;
    auto types = issue_types(d);
    auto in_use = spares_in_use(d);
    for (auto& issue : db::objects<SpareServerIssue>(d)
                           .filter("failoverGroupServer", Value(id))
                           .order_by({"failoverGroupSpare", "compatibilityIssueType"})
                           .all()) {
        if (in_use.contains(issue.failoverGroupSpare_id)) continue;
        auto type = types.find(issue.compatibilityIssueType_id);
        if (type == types.end()) continue;
        add_issue_type(entry(out, issue.failoverGroupSpare_id), type->second);
    }
    return out;
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    for (auto& t : FAILOVER_COMPAT_TYPES().values()) {
        auto [row, created] = db::get_or_create<ServerCompatibilityIssueTypes>(
            {{"id", Value(t.id)}},
            [&](ServerCompatibilityIssueTypes& r) {
                r.displayName = t.displayName;
                r.description = t.description;
            },
            d);
        if (!created && (row.displayName != t.displayName || row.description != t.description)) {
            row.displayName = t.displayName;
            row.description = t.description;
            db::save(row, {}, d);
        }
    }
    db::fill_static_data<FailoverStatus>(FAILOVER_STATUSES(), logger, d);
    db::fill_static_data<FailbackStatus>(FAILBACK_STATUSES(), logger, d);
    db::fill_static_data<FailbackOptions>(FAILBACK_OPTIONS(), logger, d);
    db::fill_static_data<FailoverOptions>(FAILOVER_OPTIONS(), logger, d);
    if (d.engine() == db::Engine::PostgreSQL) {
        db::SetSequence(ServerCompatibilityIssueTypes::meta(), d);
        db::SetSequence(FailoverStatus::meta(), d);
    }
}

void register_models() {
    static std::once_flag checked;
    std::call_once(checked, check_compat_enum_map);
    FailoverGroupListPreferences::meta();
    FailoverStatus::meta();
    FailbackStatus::meta();
    FailbackOptions::meta();
    FailoverOptions::meta();
    ServerCompatibilityIssueTypes::meta();
    FailoverGroup::meta();
    FailoverGroupSpare::meta();
    FailoverGroupServer::meta();
    SpareServerIssue::meta();
    FailedOverServer::meta();
    FailoverLog::meta();
}

void register_app(db::MigrationRegistry& migrations) {
    register_models();
    if (migrations.find("failover", "0001_initial")) return;
    add_migrations(migrations);
}

}  // namespace kestrane::failover
