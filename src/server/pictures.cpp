#include "server/pictures.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "ownership/models.hpp"
#include "server/configs.hpp"
#include "server/migrations.hpp"
#include "server/static_data.hpp"
#include "utils/helpers.hpp"

namespace kestrane::server {

using db::FieldKind;
using db::OnDelete;
using db::Value;

using S = FAILOVER_COMPATIBILITY_DISPLAY_STRINGS;
const FailoverDisplayState S::Locked{-8, "Failover Locked"};
const FailoverDisplayState S::Unknown{-7, "Unknown"};
const FailoverDisplayState S::NoFailoverGroup{-6, "No Failover Group Set"};
const FailoverDisplayState S::NoAvailableSpares{-4, "No Available Spares"};
const FailoverDisplayState S::AllSparesInUse{-3, "All Spares In Use"};
const FailoverDisplayState S::NoFailoverSupport{-1, "No Failover Support"};
const FailoverDisplayState S::CompatibilityWarning{0, "Compatibility Warning"};
const FailoverDisplayState S::PendingFailover{1, "Pending Failover"};
const FailoverDisplayState S::Protected{100, "Protected"};
const FailoverDisplayState S::FailedOver{200, "Failed Over"};
const FailoverDisplayState S::SpareStandby{300, "Spare Standby"};
const FailoverDisplayState S::SpareInUse{400, "Spare In Use"};
const FailoverDisplayState S::SparePinned{500, "Pinned Spare"};
const FailoverDisplayState S::Failback{600, "Data Restore Pending"};

const std::vector<FailoverDisplayState>& S::all() {
    static const std::vector<FailoverDisplayState> v{
        Locked,         Unknown,           NoFailoverGroup,      NoAvailableSpares,
        AllSparesInUse, NoFailoverSupport, CompatibilityWarning, PendingFailover,
        Protected,      FailedOver,        SpareStandby,         SpareInUse,
        SparePinned,    Failback};
    return v;
}

// ---- pictures ----

const db::ModelMeta& ServerImage::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerImage> b("server", "ServerImage");
        b.field(&ServerImage::id, "id", FieldKind::AutoId);
        b.foreign_key(&ServerImage::server_id, "server", "server.Server", OnDelete::Cascade);
        b.char_field(&ServerImage::imagePath, "imagePath", 100);
        b.field(&ServerImage::imageData, "imageData", FieldKind::Binary,
                {.null = true, .blank = true});
        b.foreign_key(&ServerImage::dataType_id, "dataType", "image.ImageType", OnDelete::Cascade,
                      {.default_value = Value(std::int64_t{1})});
        return b.build();
    }();
    return *m;
}

std::optional<std::string> ServerImage::base64_image() const {
    if (!imageData || imageData->empty()) return std::nullopt;
    return utils::base64_encode(
        std::string_view(reinterpret_cast<const char*>(imageData->data()), imageData->size()));
}

std::string generate_server_image_file_name(const std::string& file_name) {
    return db::generate_slug() + std::filesystem::path(file_name).extension().string();
}

// ---- newest saved configuration ----

const db::ModelMeta& ServerArtifact::meta() {
    static const auto m = [] {
        db::ModelBuilder<ServerArtifact> b("server", "ServerArtifact");
        b.one_to_one(&ServerArtifact::server_id, "server", "server.Server", OnDelete::DoNothing,
                     {.related_name = "serverartifact"});
        b.as_primary_key();
        b.foreign_key(&ServerArtifact::config_id, "config", "server.ServerConfig",
                      OnDelete::DoNothing, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

std::vector<std::string> server_artifact_view_sql(const db::Dialect& q) {
    return artifact_view_create_sql(q.engine());
}

std::vector<std::string> drop_server_artifact_view_sql(const db::Dialect& q) {
    return artifact_view_drop_sql(q.engine());
}

// ---- derived states of Server ----

std::optional<ServerConfig> Server::latest_saved_config(db::Database& d) const {
    auto rows = db::nondeleted<ServerConfig>(d)
                    .filter("server", Value(id))
                    .filter("isCurrent", Value(false))
                    .all();
    if (rows.empty()) return std::nullopt;
    auto older = [](const ServerConfig& a, const ServerConfig& b) {
        if (a.date != b.date) return !a.date || (b.date && *a.date < *b.date);
        return a.id < b.id;
    };
    return *std::max_element(rows.begin(), rows.end(), older);
}

bool Server::configurationActionsAllowed(db::Database& d) const {
    return DISCONNECTED_SERVER_STATUS_IDS().count(serverStatus_id) == 0 && !spare(d);
}

bool Server::oldestContentHealth(db::Database& d) const {
    return db::objects<ServerEvent>(d)
        .filter("server", Value(id))
        .filter("serverEventType", Value(std::int64_t{10008}))
        .filter("endTime__isnull", Value(true))
        .exists();
}

bool Server::has_failover_corruption(db::Database& d) const {
    return db::objects<ownership::CorruptFeatureOwnership>(d)
        .filter("server", Value(id))
        .filter("featureType", Value(ownership::FAILOVER_FEATURE_ID))
        .filter("syncWithServer__isnull", Value(true))
        .exists();
}

FailoverDisplayState Server::protectedStatusTuple(db::Database& d) const {
    if (has_failover_corruption(d)) return S::Locked;
    if (!failoverStatus_id) return S::Unknown;
    const std::int64_t status = *failoverStatus_id;
    if (status == 1) return S::NoFailoverSupport;
    auto spare_member = spare(d);
    auto protected_member = failoverServer(d);
    if (!spare_member && !protected_member) return S::NoFailoverGroup;
    if (spare_member) {
        bool paired = db::objects<failover::FailedOverServer>(d)
                          .filter("failoverGroupSpare", Value(spare_member->server_id))
                          .exists();
        if (paired && status == 5) return S::SpareInUse;
        if (paired && status == 6) return S::SparePinned;
        if (status == 3) return S::SpareStandby;
    } else {
        bool paired = db::objects<failover::FailedOverServer>(d)
                          .filter("failoverGroupServer", Value(protected_member->id))
                          .exists();
        if (status != 4 && paired) {
            auto log = failover_log(d);
            if (log && log->contains("failbackStatus_id") &&
                (*log)["failbackStatus_id"].is_number() &&
                (*log)["failbackStatus_id"].get<std::int64_t>() != 0)
                return S::Failback;
            return S::PendingFailover;
        }
        if (status == 4) return S::FailedOver;
    }
    // Spares of the group that protects this server.
    std::vector<std::int64_t> available;
    if (protected_member) {
        std::vector<Value> spare_ids;
        for (auto& m : db::objects<failover::FailoverGroupSpare>(d)
                           .filter("failoverGroup", Value(protected_member->failoverGroup_id))
                           .all())
            spare_ids.emplace_back(m.server_id);
        if (!spare_ids.empty())
            available = db::nondeleted<Server>(d)
                            .filter("id__in", spare_ids)
                            .filter("failoverStatus", Value(std::int64_t{3}))
                            .ids();
    }
    std::set<std::int64_t> unusable, with_issue;
    if (protected_member)
        for (auto& issue : db::objects<failover::SpareServerIssue>(d)
                               .filter("failoverGroupServer", Value(protected_member->id))
                               .all()) {
            with_issue.insert(issue.failoverGroupSpare_id);
            if (issue.compatibilityIssueType_id == 1) unusable.insert(issue.failoverGroupSpare_id);
        }
    std::vector<std::int64_t> usable;
    for (auto s : available)
        if (!unusable.count(s)) usable.push_back(s);
    if (usable.empty()) return S::NoAvailableSpares;
    // Steps after this one look at every available spare again, unusable ones included.
    std::vector<Value> available_ids(available.begin(), available.end());
    auto paired = db::objects<failover::FailedOverServer>(d)
                      .filter("failoverGroupSpare__in", available_ids)
                      .values({"failoverGroupSpare"});
    std::set<std::int64_t> in_use;
    for (auto& row : paired) in_use.insert(db::value_to_int(row[0].second));
    if (std::all_of(available.begin(), available.end(),
                    [&](auto s) { return in_use.count(s) > 0; }))
        return S::AllSparesInUse;
    if (std::any_of(available.begin(), available.end(),
                    [&](auto s) { return with_issue.count(s) > 0; }))
        return S::CompatibilityWarning;
    return S::Protected;
}

}  // namespace kestrane::server
