// Recorder pictures kept in the database, the per-server newest-saved-configuration read model
// of the server list, and the failover display states.
//
// Model metadata is built once and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "server/models.hpp"

namespace kestrane::server {

// The failover display states, by member name.
struct FAILOVER_COMPATIBILITY_DISPLAY_STRINGS {
    static const FailoverDisplayState Locked, Unknown, NoFailoverGroup, NoAvailableSpares,
        AllSparesInUse, NoFailoverSupport, CompatibilityWarning, PendingFailover, Protected,
        FailedOver, SpareStandby, SpareInUse, SparePinned, Failback;
    // Every state in declaration order.
    static const std::vector<FailoverDisplayState>& all();
};

// A picture of a recorder stored in the database.
struct ServerImage {
    std::int64_t id = 0;
    std::int64_t server_id = 0;
    std::string imagePath;
    std::optional<db::Blob> imageData;
    std::int64_t dataType_id = 1;
    static const db::ModelMeta& meta();
    // imageData as standard Base64 text, or nothing when there is no data.
    std::optional<std::string> base64_image() const;
};

// A new random UUID followed by the extension of the uploaded file name (with its dot; nothing
// when the name has none).
std::string generate_server_image_file_name(const std::string& file_name);

// One row per server: its newest saved configuration (see Server::latest_saved_config), empty
// when it has none. Read-only; the rows come from the database view of that name.
struct ServerArtifact {
    std::int64_t server_id = 0;
    std::optional<std::int64_t> config_id;
    static const db::ModelMeta& meta();
};

// The statements that create the view behind ServerArtifact on this engine (those of the schema
// history). For each server it picks the one configuration row that latest_saved_config picks,
// so a tie on the date, a removed or current row with the newest date never give a second or a
// wrong row.
std::vector<std::string> server_artifact_view_sql(const db::Dialect& dialect);
std::vector<std::string> drop_server_artifact_view_sql(const db::Dialect& dialect);

}  // namespace kestrane::server
