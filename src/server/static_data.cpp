#include "server/static_data.hpp"

#include <vector>

#include "framework/db/helpers.hpp"
#include "server/models.hpp"

namespace kestrane::server {

using db::Value;

const db::BunchMixin<db::StaticType>& ServerEventTypes() {
    static const db::BunchMixin<db::StaticType> t{
        {"EVENT_SOFT_TRIGGER", {9, "Soft trigger"}},
        {"EVENT_INPUT_TRIGGER", {10, "Input trigger"}},
        {"EVENT_TEMPERATURE", {11, "Device temperature"}},
        {"EVENT_DEVICE_FAILURE", {12, "Device failure"}},
        {"EVENT_STORAGE_ALARM", {13, "Storage alarm"}},
        {"EVENT_SERVER_CONNECTION_ERROR", {14, "Server disconnected"}},
        {"EVENT_THROTTLE_ALARM", {17, "Core throttling"}},
        {"EVENT_FAN_ALARM", {18, "Fan alarm"}},
        {"EVENT_STORAGE_HARDWARE_ALARM", {19, "Storage hardware alarm"}},
        {"SensorFanspeedAlarm", {20, "Fanspeed sensor alarm"}},
        {"SensorTemperatureAlarm", {21, "Temperature sensor alarm"}},
        {"SensorVoltageAlarm", {22, "Voltage sensor alarm"}},
        {"ArchiveTaskAlarm", {23, "Archive task alarm"}},
        {"Login_Failure", {10000, "Login Failure"}},
        {"UpdateInstalling", {10001, "Update installing"}},
        {"UpdateDownloading", {10002, "Update downloading"}},
        {"UpdatePending", {10003, "Update pending"}},
        {"UpdateFailure", {10004, "Update failure"}},
        {"UpdateSuccess", {10005, "Update success"}},
        {"Button", {10006, "Button press"}},
        {"Archive", {10007, "Archive alarm"}},
        {"ContentAgeAlarm", {10008, "Content age alarm"}},
        {"PowerSupplyAlarm", {10009, "Power supply alarm"}},
        {"ServerUnresponsive", {10010, "Network activity timeout"}},
        {"AccessControlAlarm", {10011, "Security integration alarm"}},
        {"IPSerialDisconnected", {10012, "IP serial disconnected"}},
        {"UARTSerialDisconnected", {10013, "UART serial disconnected"}},
        {"AutoExport", {10014, "Auto Export"}},
        {"SecurityIntegrationHealth", {10015, "Security integration health"}},
        {"FailoverEvent", {10016, "Failover event"}},
        {"FailbackEvent", {10017, "Failback event"}},
        {"LogRequestEvent", {10018, "Log request event"}},
    };
    return t;
}

const db::BunchMixin<db::Status>& ServerStatuses() {
    static const db::BunchMixin<db::Status> t = [] {
        std::vector<std::pair<std::string, db::Status>> items;
        for (const auto& s : SERVER_STATUS_TABLE)
            items.emplace_back(std::string(s.key), db::Status{std::string(s.name), s.id, s.isError,
                                                              s.isWarning, s.isDetached});
        return db::BunchMixin<db::Status>(std::move(items));
    }();
    return t;
}

const db::BunchMixin<db::StaticType>& SERVER_DDNS_STATUS() {
    static const db::BunchMixin<db::StaticType> t{
        {"NotConfigured", {1, "Not Configured"}},
        {"Error", {2, "Error"}},
        {"Pending", {3, "Pending"}},
        {"Verified", {4, "Verified"}},
    };
    return t;
}

const db::BunchMixin<db::StaticType>& ConnectionTypes() {
    static const db::BunchMixin<db::StaticType> t{
        {"ToServer", {1, "Inbound"}},
        {"FromServer", {2, "Outbound"}},
    };
    return t;
}

const std::map<std::int64_t, std::string>& SERVER_EVENT_TYPE_ID_TO_NAME_MAP() {
    static const auto m = db::build_id_to_name_map(ServerEventTypes());
    return m;
}

const std::set<std::int64_t>& UNSUPPORTED_RULES_DURATION_EVENTS() {
    static const std::set<std::int64_t> s{11, 10006, 18, 10004, 10005};
    return s;
}

const db::Status& HealthyServerStatus() {
    return ServerStatuses()["Connected"];
}

const std::set<std::int64_t>& DISCONNECTED_SERVER_STATUS_IDS() {
    static const auto s = [] {
        std::set<std::int64_t> out;
        for (auto& st : ServerStatuses().values())
            if (st.isError || st.isDetached) out.insert(st.id);
        return out;
    }();
    return s;
}

void setup_unknown_server_model(db::Database& d) {
    if (db::objects<ServerModel>(d).filter("id", Value(1)).exists()) return;
    ServerModel m;
    m.id = 1;
    m.name = db::UNKNOWN_STRING;
    db::save(m, {.force_insert = true}, d);
}

void set_sequences(db::Database& d) {
    if (d.engine() != db::Engine::PostgreSQL) return;
    db::SetSequence(ServerModel::meta(), d);
    db::SetSequence(ServerStatus::meta(), d);
    db::SetSequence(ServerEventType::meta(), d);
    db::SetSequence(ConnectionType::meta(), d);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    setup_unknown_server_model(d);
    db::fill_static_data<ServerStatus>(ServerStatuses(), logger, d);
    db::fill_static_data<ServerEventType>(ServerEventTypes(), logger, d);
    db::fill_static_data<ConnectionType>(ConnectionTypes(), nullptr, d);
    db::fill_static_data<DDNSStatus>(SERVER_DDNS_STATUS(), nullptr, d);
    set_sequences(d);
}

void clean(db::Database& d) {
    std::map<std::string, std::vector<std::int64_t>> by_name;
    for (auto& m : db::objects<ServerModel>(d).order_by({"id"}).all())
        by_name[m.name].push_back(m.id);
    for (auto& [name, ids] : by_name) {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            db::objects<Server>(d)
                .filter("serverModel", Value(ids[i]))
                .update({{"serverModel", Value(ids[0])}});
            db::delete_records(ServerModel::meta(), {ids[i]}, d);
        }
    }
    const db::Dialect& q = d.dialect();
    // The alerts of the events it ends follow in the same transaction: the live recorders'
    // fan alarms kept open on their alerts.
    db::atomic(
        [&] {
            d.execute("UPDATE " + q.quote(ServerEvent::meta().table) + " SET " +
                          q.quote("endTime") + " = " + q.quote("startTime") + " WHERE " +
                          q.quote("serverEventType_id") + " = :p1 AND " + q.quote("endTime") +
                          " IS NULL AND " + q.quote("server_id") + " IN (SELECT " + q.quote("id") +
                          " FROM " + q.quote(Server::meta().table) + " WHERE " +
                          q.quote("removalDate") + " IS NULL)",
                      {Value(EVENT_FAN_ALARM_ID)});
            event::sync_alert_state(db::objects<ServerEvent>(d)
                                        .filter("serverEventType", Value(EVENT_FAN_ALARM_ID))
                                        .filter("server__removalDate__isnull", Value(true))
                                        .core(),
                                    true);
        },
        d);
}

}  // namespace kestrane::server
