#include "failover/models.hpp"

#include "framework/db/helpers.hpp"

namespace kestrane::failover {

using db::FieldKind;
using db::OnDelete;
using db::Value;

const db::BunchMixin<db::StaticType>& FAILOVER_STATUSES() {
    static const db::BunchMixin<db::StaticType> t{
        {"NotSupported", {1, "Not Supported"}}, {"Available", {2, "Available"}},
        {"SpareStandby", {3, "Spare Standby"}}, {"ProtectedStandby", {4, "Protected Standby"}},
        {"SpareLive", {5, "Spare In Use"}},     {"SparePinned", {6, "Pinned Spare"}},
    };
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
    static const std::map<std::int64_t, std::int64_t> m{{-1, 1},  {100, 2}, {102, 3},
                                                        {103, 4}, {104, 5}, {105, 6}};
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
        b.field(&FailoverGroup::timeoutInSeconds, "timeoutInSeconds", FieldKind::Int32,
                {.default_value = Value(30)});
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

}  // namespace kestrane::failover
