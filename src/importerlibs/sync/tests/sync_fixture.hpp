// Built synchronisation inputs for the engine's tests: a group, recorders present in every
// per-server map, a fixed owner name per group, and a logger whose lines the test reads.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "importerlibs/sync/sync_manager.hpp"

namespace kestrane::importerlibs::sync::testing {

inline const std::string kInstallation = "KTR-TEST";
inline std::string owner_of(std::int64_t group_id) {
    return kInstallation + "-" + std::to_string(group_id);
}

struct SyncFixture {
    std::ostringstream lines;
    utils::Logger logger;
    SyncData data;
    std::vector<std::string> deleted_uuids;
    std::vector<std::int64_t> deleted_associations;

    SyncFixture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        sink->set_pattern("%v");
        logger = std::make_shared<spdlog::logger>("sync-test", sink);
        logger->set_level(spdlog::level::debug);
        data.server_callback_queue = std::make_shared<CallbackQueue>();
        server::previous_group_id_to_server_id_list().clear();
    }

    SyncSeams seams(bool installation_named = true) {
        SyncSeams s;
        s.owner_name =
            [installation_named](std::optional<std::int64_t> group) -> std::optional<std::string> {
            if (!installation_named) return std::nullopt;
            return group ? owner_of(*group) : kInstallation;
        };
        s.association_name = [](const domain::DomainGroupEnterpriseGroup& a) {
            return std::optional<std::string>("dir-group-" + std::to_string(a.id));
        };
        s.delete_user_conflicts = [this](const std::string& uuid) {
            deleted_uuids.push_back(uuid);
        };
        s.delete_association_conflicts = [this](std::int64_t id) {
            deleted_associations.push_back(id);
        };
        return s;
    }
    SyncManager manager(bool installation_named = true) {
        return SyncManager(logger, seams(installation_named));
    }

    // A recorder in every per-server map, with nothing on it.
    void add_server(std::int64_t id) {
        data.ownership.server_id_to_corrupt_ownership[id];
        data.ownership.server_id_to_feature_ownership_attributes[id];
        data.userroles.server_id_to_corrupt_managed_userrole_instance[id];
        data.userroles.server_id_to_unmanaged_custom_group[id];
        data.userroles.server_id_to_userrole_name_attribute[id];
        data.users.server_id_to_corrupt_instance[id];
        data.users.server_id_to_unmanaged_instance[id];
        data.users.server_id_to_user_name_attribute[id];
        data.users.db_server_id_to_server_user_role[id];
    }
    Group& add_group(std::int64_t id, std::vector<std::int64_t> servers, bool managed_only,
                     bool auto_sync) {
        Group g;
        g.id = id;
        g.server_ids = std::move(servers);
        g.managed_only = managed_only;
        g.auto_sync = auto_sync;
        data.group_info.push_back(std::move(g));
        return data.group_info.back();
    }
    void set_feature_owner(std::int64_t server, std::string owner) {
        data.ownership.server_id_to_feature_ownership_attributes
            [server][ownership::ZQAPI_FeatureOwnership::UserManagement] = owner;
    }
    void add_recorder_user(std::int64_t server, const std::string& name,
                           std::optional<std::string> owner = {}) {
        nlohmann::json attributes = {{"userRoleName", "Live Only"}, {"isLdap", false}};
        if (owner) attributes["owner"] = *owner;
        data.users.server_id_to_user_name_attribute[server][name] = attributes;
    }
    static organization::EnterpriseUser person(const std::string& name) {
        organization::EnterpriseUser u;
        u.username = name;
        u.uuid = "uuid-" + name;
        return u;
    }

    // Pulls the whole pass; the labels in order.
    static std::vector<std::string> labels(ActionSequence sequence) {
        std::vector<std::string> out;
        while (auto pair = sequence.next()) out.push_back(pair->label);
        return out;
    }
    static std::vector<ActionPair> pairs(ActionSequence sequence) {
        std::vector<ActionPair> out;
        while (auto pair = sequence.next()) out.push_back(std::move(*pair));
        return out;
    }
    std::string log_text() {
        logger->flush();
        return lines.str();
    }
};

}  // namespace kestrane::importerlibs::sync::testing
