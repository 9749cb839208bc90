// The web-service gateway records of the `webservice` application: the gateway, its health
// statuses (fixed rows) and the versions it runs.
//
// Model metadata is built once and read-only afterwards (safe across threads).
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/static_data.hpp"

namespace kestrane::webservice {

namespace db = kestrane::framework::db;

// The fixed rows of `WebserviceStatus`.
const db::BunchMixin<db::Status>& WebserviceStatuses();
inline constexpr std::int64_t HEALTHY_WEBSERVICE_STATUS = 1;

struct WebserviceStatus : db::StatusBaseModel {
    static const db::ModelMeta& meta();
};

struct Webservice : db::SlugifyModel, db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string address;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> adminUsername;
    std::optional<std::string> adminPassword;
    std::int64_t webserviceStatus_id = 0;
    std::string additionalData;

    static const db::ModelMeta& meta();
    std::string str() const { return address + " (web service)"; }
};

struct WebserviceProduct {
    std::int64_t id = 0;
    std::int64_t webservice_id = 0;
    std::int64_t productVersion_id = 0;
    static const db::ModelMeta& meta();
};

// A version update scheduled for a gateway: a child of its scheduled action (type 4).
struct WebserviceScheduledUpdate : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::int64_t webservice_id = 0;
    std::int64_t version_id = 0;
    std::optional<std::int64_t> scheduledAction_id;

    static const db::ModelMeta& meta();
    // The gateway address, " update at " and the action's scheduled time.
    std::string str(db::Database& d = db::Database::get()) const;
    // Deletes the scheduled action first (soft, or for good when it was removed already), then
    // this row by the soft-delete rule.
    void remove(bool permanentDelete = false, db::Database& d = db::Database::get());
    // Restores the scheduled action, then this row.
    void undelete(db::Database& d = db::Database::get());
};

// Upserts the gateway statuses.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

void register_models();

}  // namespace kestrane::webservice
