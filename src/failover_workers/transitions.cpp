#include "failover_workers/transitions.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "camera/models.hpp"
#include "failover/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"
#include "utils/helpers.hpp"

namespace kestrane::failover {

namespace {

std::int64_t status(const char* member) {
    return FAILOVER_STATUSES()[member].id;
}

std::string status_name(std::int64_t id) {
    for (const auto& s : FAILOVER_STATUSES().values())
        if (s.id == id) return s.name;
    return std::to_string(id);
}

std::int64_t int_of(const Record& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool is_set(const Record& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && !it->is_null();
}

bool member_of(const Records& members, std::int64_t server_id) {
    return find_in_list("server_id", server_id, members).has_value();
}

}  // namespace

FailoverTransitionManager::FailoverTransitionManager(
    std::shared_ptr<workers::ShutdownEvent> shutdown, std::chrono::milliseconds yield_time,
    std::shared_ptr<spdlog::logger> logger, std::shared_ptr<const DatabaseRunner> runner,
    FailoverCache& cache, OwnershipTest ownership, ImporterSender sender,
    std::filesystem::path media_root)
    : FailoverWorker(kName, std::move(shutdown), yield_time, std::move(logger), std::move(runner)),
      cache_(cache),
      ownership_(std::move(ownership)),
      sender_(std::move(sender)),
      media_root_(std::move(media_root)) {}

std::shared_ptr<workers::WorkerThread> FailoverTransitionManager::from_instance(
    FailoverProcess& process, std::filesystem::path media_root) {
    auto runner = process.database_runner();
    auto logger = process.logger();
    return make_worker(std::make_shared<FailoverTransitionManager>(
        process.shutdown_event(), process.yield_time(), logger, runner, process.cache(),
        process_ownership_test(process), importer_sender(logger, runner->database()),
        std::move(media_root)));
}

void FailoverTransitionManager::transition_servers() {
    std::vector<std::int64_t> spares, protecteds, live;
    for (const auto& s : cache_.get_db_spares()) spares.push_back(int_of(s, "server_id"));
    for (const auto& p : cache_.get_db_protected()) protecteds.push_back(int_of(p, "server_id"));
    for (const auto& s : cache_.get_db_servers()) live.push_back(int_of(s, "id"));
    transition_spare_servers(spares);
    transition_protected_servers(protecteds);
    transition_removed_failover_servers(live);
}

void FailoverTransitionManager::transition_spare_servers(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
        if (!ownership_(id).ours) {
            logger()->info("No failover ownership for server id {}", id);
            continue;
        }
        for_record("spare server id " + std::to_string(id), [&] {
            auto target = get_next_state_for_spare(id);
            if (!target) return;
            logger()->info("Transitioning spare server {} to {}", id, status_name(*target));
            run_action(true, id, *target);
        });
    }
}

void FailoverTransitionManager::transition_protected_servers(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
        if (!ownership_(id).ours) {
            logger()->debug("No failover ownership for server id {}", id);
            continue;
        }
        for_record("protected server id " + std::to_string(id), [&] {
            auto target = get_next_state_for_protected(id);
            if (!target) return;
            logger()->info("Transitioning protected server {} to {}", id, status_name(*target));
            run_action(false, id, *target);
        });
    }
}

void FailoverTransitionManager::transition_removed_failover_servers(
    const std::vector<std::int64_t>& ids) {
    const auto spares = cache_.get_db_spares();
    const auto protecteds = cache_.get_db_protected();
    for (std::int64_t id : ids) {
        if (!ownership_(id).ours) continue;
        if (member_of(spares, id) || member_of(protecteds, id)) continue;
        auto s = status_of(id);
        // A recorder without failover support cannot be made Available; asking it again on
        // every pass would never end.
        if (!s || *s == status("Available") || *s == status("NotSupported")) continue;
        logger()->info("Transitioning server {} to available", id);
        send_state(id, RecorderFailoverState::Available);
    }
}

std::optional<std::int64_t> FailoverTransitionManager::status_of(std::int64_t server_id) const {
    auto states = cache_.get_server_failover_states();
    auto it = states.find(server_id);
    if (it == states.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> FailoverTransitionManager::get_next_state_for_spare(std::int64_t id) {
    auto s = status_of(id);
    if (!s) return std::nullopt;
    // A recorder that cannot act as a spare would be renamed and asked for standby on every
    // pass for ever; it is left alone until it reports a state it can leave.
    if (*s == status("NotSupported")) return std::nullopt;
    const bool paired =
        find_in_list("failoverGroupSpare_id", id, cache_.get_db_pairings()).has_value();
    if (*s == status("Available")) {
        delete_permissions_from_spare(id);
        logger()->info("Changing spare server id {} state to Spare Standby", id);
        return status("SpareStandby");
    }
    if (*s != status("SpareStandby") && !paired) {
        delete_permissions_from_spare(id);
        logger()->info(
            "Changing spare server id {} state to Spare Standby because no active failover "
            "detected and state not standby {}",
            id, *s);
        return status("SpareStandby");
    }
    if (*s == status("SpareStandby") && paired) {
        logger()->info("Changing spare server id {} state to Spare In Use", id);
        return status("SpareLive");
    }
    if (*s == status("SpareLive")) {
        if (!cache_.get_spare_custom_permissions(id)) {
            delete_permissions_from_spare(id, false);
            cache_.set_spare_custom_permissions(id, {});
            copy_protected_server_permissions_to_spare(id);
        }
        if (!cache_.get_spare_device_permissions(id)) {
            cache_.set_spare_device_permissions(id, {});
            save_device_permissions_for_spare(id);
        }
        auto log = find_in_list("spareServer_id", id, cache_.get_active_logs());
        if (log && is_set(*log, "endTime")) {
            logger()->info("Changing spare server id {} state to Pinned Spare", id);
            return status("SparePinned");
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> FailoverTransitionManager::get_next_state_for_protected(
    std::int64_t id) {
    auto s = status_of(id);
    auto member = find_in_list("server_id", id, cache_.get_db_protected());
    if (!s || !member) return std::nullopt;
    auto pairing =
        find_in_list("failoverGroupServer_id", int_of(*member, "id"), cache_.get_db_pairings());
    if (pairing && is_set(*pairing, "manualFailover")) {
        const bool failback = is_set(*pairing, "manualFailback");
        if (!failback && *s == status("Available")) {
            logger()->info("Changing protected server id {} state to Protected Standby", id);
            return status("ProtectedStandby");
        }
        if (failback && *s == status("ProtectedStandby")) {
            logger()->info("Changing protected server id {} state to Available", id);
            return status("Available");
        }
        return std::nullopt;
    }
    if (*s == status("ProtectedStandby")) {
        logger()->info("Changing protected server id {} from Protected Standby state to Available",
                       id);
        return status("Available");
    }
    return std::nullopt;
}

void FailoverTransitionManager::run_action(bool spare, std::int64_t id, std::int64_t target) {
    if (spare) {
        if (target == status("Available"))
            make_spare_available(id);
        else if (target == status("SpareStandby"))
            make_spare(id);
        else if (target == status("SpareLive"))
            make_spare_live(id);
        else if (target == status("SparePinned"))
            make_pinned_spare(id);
    } else if (target == status("Available")) {
        make_protected_available(id);
    } else if (target == status("ProtectedStandby")) {
        make_protected_standby(id);
    }
}

void FailoverTransitionManager::make_spare_available(std::int64_t id) {
    send_state(id, RecorderFailoverState::Available);
}

void FailoverTransitionManager::make_spare(std::int64_t id) {
    change_server_name(id, fmt::format("Spare {}", id));
    logger()->info("Changing server name to Spare {}", id);
    send_state(id, RecorderFailoverState::Spare);
}

void FailoverTransitionManager::make_spare_live(std::int64_t id) {
    auto pairing = find_in_list("failoverGroupSpare_id", id, cache_.get_db_pairings());
    if (!pairing) {
        logger()->info("Invalid server id {} when changing state to Spare In Use", id);
        return;
    }
    auto member =
        find_in_list("id", int_of(*pairing, "failoverGroupServer_id"), cache_.get_db_protected());
    if (!member) {
        logger()->info("Trying to make spare server id {} live, but no protected server detected",
                       id);
        return;
    }
    apply_config_with_failover_state(int_of(*member, "server_id"), id,
                                     RecorderFailoverState::SpareLive);
}

void FailoverTransitionManager::make_pinned_spare(std::int64_t id) {
    change_server_name(id, fmt::format("Pinned Spare {}", id));
    logger()->info("change server name to Pinned Spare {}", id);
    send_state(id, RecorderFailoverState::SparePinned);
}

void FailoverTransitionManager::make_protected_available(std::int64_t id) {
    auto member = find_in_list("server_id", id, cache_.get_db_protected());
    std::optional<Record> pairing;
    if (member)
        pairing =
            find_in_list("failoverGroupServer_id", int_of(*member, "id"), cache_.get_db_pairings());
    if (pairing) {
        // Without the spare's configuration nothing goes out; the next pass tries again.
        apply_config_with_failover_state(int_of(*pairing, "failoverGroupSpare_id"), id,
                                         RecorderFailoverState::Available);
    } else {
        send_state(id, RecorderFailoverState::Available);
    }
}

void FailoverTransitionManager::make_protected_standby(std::int64_t id) {
    send_state(id, RecorderFailoverState::ProtectedStandby);
}

void FailoverTransitionManager::send_state(std::int64_t server_id, std::int64_t recorder_state) {
    sender_(server_id, server_action("set_failover_state", {{"server_id", server_id},
                                                            {"failover_state", recorder_state}}));
}

void FailoverTransitionManager::change_server_name(std::int64_t server_id,
                                                   const std::string& name) {
    sender_(server_id, server_action("update_server_description",
                                     {{"server_id", server_id}, {"description", name}}));
}

bool FailoverTransitionManager::apply_config_with_failover_state(std::int64_t source,
                                                                 std::int64_t destination,
                                                                 std::int64_t recorder_state) {
    auto contents = get_server_config_content(runner(), cache_, source, media_root_);
    if (!contents || contents->normal.empty()) {
        logger()->info("Config contents not found for server id {}", source);
        return false;
    }
    nlohmann::json secure = nullptr;
    if (contents->secure) secure = utils::base64_encode(*contents->secure);
    sender_(destination, server_action("apply_config_with_failover_state",
                                       {{"server_id", destination},
                                        {"failover_state", recorder_state},
                                        {"raw_config", utils::base64_encode(contents->normal)},
                                        {"secure_raw_config", secure}}));
    return true;
}

void FailoverTransitionManager::delete_permissions_from_spare(std::int64_t spare_id, bool move) {
    logger()->info("Deleting permissions for spare server {}", spare_id);
    runner()([&](db::Database& d) {
        db::objects<organization::CustomPermission>(d)
            .filter("server", db::Value(spare_id))
            .filter("userRole__is_editable", true)
            .remove();
        return 0;
    });
    cache_.delete_spare_custom_permissions(spare_id);
    cache_.delete_spare_device_permissions(spare_id);
    if (move) update_spare_server_group(spare_id);
}

void FailoverTransitionManager::update_spare_server_group(std::int64_t spare_id,
                                                          std::int64_t group_id) {
    logger()->info("Updating group for spare server {} to group {}", spare_id, group_id);
    runner()([&](db::Database& d) {
        return db::objects<server::Server>(d)
            .filter("id", db::Value(spare_id))
            .update({{"group", db::Value(group_id)}});
    });
}

std::optional<std::int64_t> FailoverTransitionManager::get_protected_server_id(
    std::int64_t spare_id) const {
    auto pairing = find_in_list("failoverGroupSpare_id", spare_id, cache_.get_db_pairings());
    if (!pairing) {
        logger()->info("No failed over server found with spare server id {}", spare_id);
        return std::nullopt;
    }
    if (!is_set(*pairing, "failoverGroupServer_id")) {
        logger()->info(
            "Failed over server with spare server id {} does not have a protected group server id",
            spare_id);
        return std::nullopt;
    }
    const std::int64_t member_id = int_of(*pairing, "failoverGroupServer_id");
    auto member = find_in_list("id", member_id, cache_.get_db_protected());
    if (!member) {
        logger()->info("No protected server found with protected group server id {}", member_id);
        return std::nullopt;
    }
    return int_of(*member, "server_id");
}

void FailoverTransitionManager::copy_protected_server_permissions_to_spare(std::int64_t spare_id) {
    auto protected_id = get_protected_server_id(spare_id);
    if (!protected_id) {
        logger()->info("No valid protected server found for spare server {}", spare_id);
        return;
    }
    logger()->info("Updating group for spare server {} to match group of protected_server {}",
                   spare_id, *protected_id);
    auto group = runner()([&](db::Database& d) -> std::optional<std::int64_t> {
        auto s = db::objects<server::Server>(d).filter("id", db::Value(*protected_id)).first();
        return s ? std::optional<std::int64_t>(s->group_id) : std::nullopt;
    });
    if (group) update_spare_server_group(spare_id, *group);
    logger()->info("Copying permissions from protected server {} to spare server {}", *protected_id,
                   spare_id);
    std::map<std::int64_t, std::int64_t> copied;
    bool per_camera = false;
    runner()([&](db::Database& d) {
        copied.clear();
        per_camera = false;
        auto rows = db::objects<organization::CustomPermission>(d)
                        .filter("server", db::Value(*protected_id))
                        .filter("userRole__is_editable", true)
                        .order_by({"id"})
                        .all();
        for (auto& row : rows) {
            const std::int64_t source = row.id;
            if (!row.camera) per_camera = true;
            row.id = 0;
            row.server_id = spare_id;
            db::save(row, {}, d);
            copied[source] = row.id;
        }
        return 0;
    });
    cache_.set_spare_custom_permissions(spare_id, copied);
    if (!per_camera) cache_.set_spare_device_permissions(spare_id, {});
}

void FailoverTransitionManager::save_device_permissions_for_spare(std::int64_t spare_id) {
    auto protected_id = get_protected_server_id(spare_id);
    if (!protected_id) {
        cache_.delete_spare_device_permissions(spare_id);
        return;
    }
    auto ids = save_camera_permissions_for_spare(spare_id, *protected_id);
    // The spare's cameras appear only once the protected configuration is on it and the importer
    // has stored them; until a grant could be copied the next pass tries again.
    if (ids.empty())
        cache_.delete_spare_device_permissions(spare_id);
    else
        cache_.set_spare_device_permissions(spare_id, std::move(ids));
}

std::vector<std::int64_t> FailoverTransitionManager::save_camera_permissions_for_spare(
    std::int64_t spare_id, std::int64_t protected_id) {
    return runner()([&](db::Database& d) {
        std::vector<std::int64_t> out;
        auto spare_cameras = camera::EditableCameraManager(d)
                                 .filter("server", db::Value(spare_id))
                                 .order_by({"id"})
                                 .all();
        for (const auto& cam : spare_cameras) {
            auto source =
                camera::all_objects(d)
                    .filter("server", db::Value(protected_id))
                    .filter("serverDeviceGuid", db::Value(std::int64_t{cam.serverDeviceGuid}))
                    .order_by({"id"})
                    .first();
            if (!source) continue;
            auto grants = db::objects<camera::CameraPermission>(d)
                              .filter("device", db::Value(source->id))
                              .filter("permission__server", db::Value(protected_id))
                              .order_by({"id"})
                              .all();
            for (auto& grant : grants) {
                auto permission = cache_.get_spare_custom_permission(spare_id, grant.permission_id);
                if (!permission) continue;
                grant.id = 0;
                grant.permission_id = *permission;
                grant.device_id = cam.id;
                db::save(grant, {}, d);
                out.push_back(grant.id);
            }
        }
        return out;
    });
}

}  // namespace kestrane::failover
