#include "importerlibs/sync/sync_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "audio/models.hpp"
#include "camera/models.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/query.hpp"
#include "importerlibs/actions/server_action_functions.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/sync/user_sync.hpp"
#include "importerlibs/sync/userrole_sync.hpp"
#include "organization/models.hpp"
#include "organization/services.hpp"
#include "serialport/models.hpp"
#include "server/models.hpp"
#include "softtrigger/models.hpp"
#include "utils/helpers.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;
using fdb::Value;

namespace {

template <class Ids>
std::vector<Value> values_of(const Ids& ids) {
    return std::vector<Value>(ids.begin(), ids.end());
}

BasicServerGroup basic_group_of(const organization::CustomPermission& row,
                                const std::optional<std::string>& guid) {
    BasicServerGroup basic;
    basic.id = row.id;
    basic.guid = guid;
    basic.camera = row.camera;
    basic.audioinput = row.audioInput;
    basic.softtrigger = row.softTrigger;
    basic.serialport = row.serialPort;
    return basic;
}

// The device permission rows of one kind for these custom permission rows, as (recorder
// device id, device bit, permission type id) triples of their basic groups; one statement for
// the rows and one for their devices.
template <class Permission, class Device>
void add_device_triples(std::map<std::int64_t, BasicServerGroup*>& by_permission,
                        std::int32_t device_bit) {
    if (by_permission.empty()) return;
    std::vector<Value> ids;
    for (const auto& [id, basic] : by_permission) ids.push_back(Value(id));
    const auto rows = fdb::objects<Permission>().filter("permission__in", ids).all();
    std::vector<std::int64_t> device_ids;
    for (const auto& row : rows) device_ids.push_back(row.device_id);
    const auto devices = fdb::in_bulk<Device>(device_ids);
    for (const auto& row : rows) {
        auto device = devices.find(row.device_id);
        auto basic = by_permission.find(row.permission_id);
        if (device == devices.end() || basic == by_permission.end()) continue;
        basic->second->devices.insert(
            PERMISSION_DEVICE_INPUT{device->second.serverDeviceGuid, device_bit,
                                    static_cast<std::int32_t>(row.permissionType_id)});
    }
}

// The engine's own database reads and deletions, through the database runner like every other
// statement of a pass; one that does not get through ends the pass.
SyncSeams seams_through(const RunDbQuery& run) {
    SyncSeams seams = default_sync_seams();
    auto through = [run](const std::function<void()>& work) {
        if (!run(work)) throw std::runtime_error("a synchronisation statement did not get through");
    };
    seams.association_name = [through, inner = seams.association_name](
                                 const domain::DomainGroupEnterpriseGroup& association) {
        std::optional<std::string> name;
        through([&] { name = inner(association); });
        return name;
    };
    seams.delete_user_conflicts = [through, inner = seams.delete_user_conflicts](
                                      const std::string& uuid) { through([&] { inner(uuid); }); };
    seams.delete_association_conflicts = [through, inner = seams.delete_association_conflicts](
                                             std::int64_t id) { through([&] { inner(id); }); };
    return seams;
}

// Gives a user who has no recorder password (one made through the API or the pages, which set
// his login password only) a random one, stored once so that every recorder gets the same and
// later passes find it matching. Without it his creation would put a different random password
// on each recorder and every later pass would find it differing and fail to write it back, as
// there is no password to write. The stored text is kept only when nobody stored one meanwhile.
void give_recorder_password(organization::EnterpriseUser& user, const utils::Logger& logger) {
    vault::CredentialsVault v(vault::vault_keys(), logger);
    std::string text = v.generate_vault_items(utils::create_random_strong_password());
    if (text.empty()) return;
    const auto stored = fdb::objects<organization::EnterpriseUser>()
                            .filter("id", Value(user.id))
                            .filter("serverPassword", Value(""))
                            .update({{"serverPassword", Value(text)}});
    if (stored == 0) {
        auto now =
            fdb::objects<organization::EnterpriseUser>().filter("id", Value(user.id)).first();
        if (now) user.serverPassword = now->serverPassword;
        return;
    }
    user.serverPassword = std::move(text);
    if (logger)
        utils::info(logger, "Stored a recorder password for user {user}, who had none",
                    fmt::arg("user", user.username));
}

}  // namespace

nlohmann::json recorder_user_attributes(const RecorderUser& user) {
    nlohmann::json out = nlohmann::json::object();
    out["userRoleName"] = user.userRoleName;
    if (const auto* credential = std::get_if<CredentialInfo>(&user.password))
        out["password"] = {{"hash", credential->hash},
                           {"salt", credential->salt},
                           {"verifier", credential->verifier}};
    else
        out["password"] = std::get<std::string>(user.password);
    out["isLdap"] = user.isLdap;
    out["role_guid"] = user.role_guid.empty() ? nlohmann::json() : nlohmann::json(user.role_guid);
    out["settings"] = user.settings;
    if (user.owner && !user.owner->empty()) out["owner"] = *user.owner;
    return out;
}

SyncData build_sync_data(const std::vector<UserConfigSnapshot>& configs,
                         std::shared_ptr<CallbackQueue> queue,
                         const organization::PasswordPolicy& policy, const utils::Logger& logger) {
    SyncData data;
    data.server_callback_queue = std::move(queue);
    std::vector<std::int64_t> ids;
    for (const auto& config : configs) ids.push_back(config.server_id);
    if (ids.empty()) return data;

    // The recorders still live, and their groups.
    std::map<std::int64_t, server::Server> servers;
    for (auto& row : fdb::objects<server::Server>().live().filter("id__in", values_of(ids)).all())
        servers.emplace(row.id, row);
    std::set<std::int64_t> group_ids;
    for (const auto& [id, row] : servers) group_ids.insert(row.group_id);
    if (servers.empty()) return data;
    std::vector<std::int64_t> live_ids;
    for (const auto& [id, row] : servers) live_ids.push_back(id);

    std::map<std::int64_t, std::vector<std::int64_t>> group_members;
    for (const auto& row : fdb::objects<server::Server>()
                               .live()
                               .filter("group__in", values_of(group_ids))
                               .order_by({"id"})
                               .all())
        group_members[row.group_id].push_back(row.id);

    // Directory users' guids by user name.
    std::set<std::string> directory_names;
    const vault::CredentialsVault vault(vault::vault_keys(), nullptr);
    // Group -> (enterprise user id -> role id), and group -> (directory group guid -> role id).
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> person_roles;
    std::map<std::int64_t, std::map<std::string, std::int64_t>> association_roles;
    for (std::int64_t group_id : group_ids) {
        auto group =
            fdb::objects<organization::EnterpriseGroup>().filter("id", Value(group_id)).first();
        if (!group) continue;
        server::GroupAttributes<CustomServerGroup> attributes;
        attributes.id = group_id;
        attributes.server_ids = group_members[group_id];
        const auto [auto_sync, managed_only] = group->sync_settings();
        attributes.auto_sync = auto_sync;
        attributes.managed_only = managed_only;

        auto people = fdb::objects<organization::EnterpriseUser>()
                          .live()
                          .filter("group", Value(group_id))
                          .filter("is_active", Value(true))
                          .all();
        // Each user's role in the group, keyed by user name until the directory guids are
        // known.
        std::vector<std::int64_t> person_ids;
        for (const auto& user : people) person_ids.push_back(user.id);
        if (!person_ids.empty())
            for (const auto& membership : fdb::objects<organization::Membership>()
                                              .filter("group", Value(group_id))
                                              .filter("user__in", values_of(person_ids))
                                              .all())
                person_roles[group_id][membership.user_id] = membership.userRole_id;
        for (auto& user : people) {
            // Without a role in the group a user has no access to its recorders: he is none
            // of their managed users (on a recorder he is a user the system does not manage).
            if (!person_roles[group_id].count(user.id)) continue;
            if (user.authType == organization::AUTH_TYPES::Domain)
                directory_names.insert(user.username);
            else if (user.serverPassword.empty())
                give_recorder_password(user, logger);
            data.users.managed_user_name_to_clear_password[user.username] =
                organization::clear_server_password(user, vault);
            if (organization::is_password_expired(user, policy))
                data.users.expired_password_user_names.insert(user.username);
            attributes.managed_users.emplace_back(std::move(user));
        }
        for (auto& association : fdb::objects<domain::DomainGroupEnterpriseGroup>()
                                     .filter("group", Value(group_id))
                                     .filter("is_active", Value(true))
                                     .all()) {
            // An association without a role grants no access to the recorders ("No Server
            // Access"), like a user without a role.
            if (!association.userRole_id) continue;
            if (auto name = association.server_name())
                association_roles[group_id][*name] = *association.userRole_id;
            if (data.users.association_clear_password.empty())
                data.users.association_clear_password =
                    domain::DomainGroupEnterpriseGroup::clear_server_password();
            attributes.managed_users.emplace_back(std::move(association));
        }

        // The group's roles with one basic group per custom permission row.
        const auto roles = get_db_userroles_for_group_id(group_id);
        std::map<std::int64_t, CustomServerGroup> containers;
        std::vector<std::int64_t> role_ids;
        for (const auto& role : roles) {
            containers.emplace(role.id, CustomServerGroup(role));
            role_ids.push_back(role.id);
        }
        if (!role_ids.empty()) {
            std::map<std::pair<std::int64_t, std::int64_t>, std::optional<std::string>> guids;
            for (const auto& link : fdb::objects<organization::ServerUserRole>()
                                        .filter("userRole__in", values_of(role_ids))
                                        .all())
                guids[{link.userRole_id, link.server_id}] = link.guid;
            std::map<std::int64_t, BasicServerGroup*> by_permission;
            for (const auto& row :
                 get_db_custom_permissions({{"userRole__in", FilterValue(values_of(role_ids))}})) {
                auto it = containers.find(row.userRole_id);
                if (it == containers.end()) continue;
                BasicServerGroup& basic = it->second.permissions[row.server_id];
                basic = basic_group_of(row, guids[std::pair(row.userRole_id, row.server_id)]);
                by_permission[row.id] = &basic;
            }
            // Device kinds in the order the comparison walks them.
            add_device_triples<camera::CameraPermission, camera::Camera>(by_permission, 1);
            add_device_triples<audio::AudioInputPermission, audio::AudioInput>(by_permission, 2);
            add_device_triples<softtrigger::SoftTriggerPermission, softtrigger::SoftTrigger>(
                by_permission, 8);
            add_device_triples<serialport::SerialPortPermission, serialport::SerialPort>(
                by_permission, 4);
        }
        for (auto& [id, container] : containers) attributes.userroles.push_back(container);
        data.group_info.push_back(std::move(attributes));
    }
    if (!directory_names.empty())
        for (const auto& user : fdb::objects<domain::DomainUser>()
                                    .filter("username__in", values_of(directory_names))
                                    .all())
            if (user.uuid)
                data.users.managed_user_name_to_domain_user_guid[user.username] = *user.uuid;

    // The expected role of every managed user, by the name he has on the recorders.
    {
        std::set<std::int64_t> role_ids;
        for (const auto& [group_id, roles] : person_roles)
            for (const auto& [user_id, role_id] : roles) role_ids.insert(role_id);
        for (const auto& [group_id, roles] : association_roles)
            for (const auto& [name, role_id] : roles) role_ids.insert(role_id);
        const auto roles = fdb::in_bulk<organization::UserRole>(
            std::vector<std::int64_t>(role_ids.begin(), role_ids.end()));
        for (auto& group : data.group_info) {
            auto add = [&](const std::string& recorder_name, std::int64_t role_id) {
                auto role = roles.find(role_id);
                if (role != roles.end()) group.user_userroles[recorder_name] = role->second;
            };
            for (const auto& user : group.managed_users) {
                const auto* person = std::get_if<organization::EnterpriseUser>(&user);
                if (!person) continue;
                auto role = person_roles[group.id].find(person->id);
                if (role == person_roles[group.id].end()) continue;
                auto guid = data.users.managed_user_name_to_domain_user_guid.find(person->username);
                add(guid == data.users.managed_user_name_to_domain_user_guid.end()
                        ? person->username
                        : guid->second,
                    role->second);
            }
            for (const auto& [name, role_id] : association_roles[group.id]) add(name, role_id);
        }
    }

    // What the recorders reported.
    for (const auto& config : configs) {
        if (!servers.count(config.server_id)) continue;
        const std::int64_t id = config.server_id;
        auto& users = data.users.server_id_to_user_name_attribute[id];
        for (const auto& [name, user] : config.users) users[name] = recorder_user_attributes(user);
        data.userroles.server_id_to_userrole_name_attribute[id] = config.groups;
        data.ownership.server_id_to_feature_ownership_attributes[id] = config.feature_owners;
        data.users.server_id_to_unmanaged_instance[id];
        data.users.server_id_to_corrupt_instance[id];
        data.users.db_server_id_to_server_user_role[id];
        data.userroles.server_id_to_unmanaged_custom_group[id];
        data.userroles.server_id_to_corrupt_managed_userrole_instance[id];
        data.ownership.server_id_to_corrupt_ownership[id];
    }

    // What the database holds of them, one statement per kind.
    const std::vector<Value> server_values = values_of(live_ids);
    for (auto& row : fdb::objects<organization::UnmanagedServerUser>()
                         .filter("server__in", server_values)
                         .all())
        data.users.server_id_to_unmanaged_instance[row.server_id].push_back(row);
    {
        auto rows = fdb::objects<organization::CorruptManagedServerUser>()
                        .filter("server__in", server_values)
                        .order_by({"id"})
                        .all();
        std::vector<std::int64_t> managing;
        for (const auto& row : rows) managing.push_back(row.managed_by_id);
        const auto people = fdb::in_bulk<organization::EnterpriseUser>(managing);
        for (auto& row : rows) {
            server::CorruptUserInstance instance;
            auto person = people.find(row.managed_by_id);
            instance.managed_by_uuid = person == people.end() ? "" : person->second.uuid;
            instance.row = row;
            data.users.server_id_to_corrupt_instance[row.server_id].push_back(std::move(instance));
        }
    }
    for (auto& row : fdb::objects<organization::CorruptManagedServerDomainUser>()
                         .filter("server__in", server_values)
                         .order_by({"id"})
                         .all()) {
        server::CorruptUserInstance instance;
        instance.row = row;
        data.users.server_id_to_corrupt_instance[row.server_id].push_back(std::move(instance));
    }
    {
        auto links =
            fdb::objects<organization::ServerUserRole>().filter("server__in", server_values).all();
        std::vector<std::int64_t> role_ids;
        for (const auto& link : links) role_ids.push_back(link.userRole_id);
        const auto roles = fdb::in_bulk<organization::UserRole>(role_ids);
        std::vector<std::int64_t> unmanaged_ids;
        for (const auto& link : links) {
            auto role = roles.find(link.userRole_id);
            if (role == roles.end() || role->second.removalDate) continue;
            if (role->second.unmanaged_role()) {
                CustomServerGroup unmanaged(role->second);
                unmanaged.permission(link.server_id).guid = link.guid;
                data.userroles.server_id_to_unmanaged_custom_group[link.server_id].emplace(
                    role->second.name, std::move(unmanaged));
                unmanaged_ids.push_back(role->second.id);
            } else {
                data.users.db_server_id_to_server_user_role[link.server_id].push_back(
                    server::ServerUserRoleLink{link, role->second.name});
            }
        }
        // An unmanaged role is compared with the recorder's copy by its grants too: without
        // them it would differ on every pass and be written again each time.
        if (!unmanaged_ids.empty()) {
            std::map<std::int64_t, BasicServerGroup*> by_permission;
            for (const auto& row :
                 get_db_custom_permissions({{"userRole__in", FilterValue(values_of(unmanaged_ids))},
                                            {"server__in", FilterValue(server_values)}})) {
                auto& on_server = data.userroles.server_id_to_unmanaged_custom_group[row.server_id];
                auto it = std::find_if(on_server.begin(), on_server.end(), [&](const auto& entry) {
                    return entry.second.userrole.id == row.userRole_id;
                });
                if (it == on_server.end()) continue;
                BasicServerGroup& basic = it->second.permission(row.server_id);
                basic = basic_group_of(row, basic.guid);
                by_permission[row.id] = &basic;
            }
            add_device_triples<camera::CameraPermission, camera::Camera>(by_permission, 1);
            add_device_triples<audio::AudioInputPermission, audio::AudioInput>(by_permission, 2);
            add_device_triples<softtrigger::SoftTriggerPermission, softtrigger::SoftTrigger>(
                by_permission, 8);
            add_device_triples<serialport::SerialPortPermission, serialport::SerialPort>(
                by_permission, 4);
        }
    }
    {
        auto rows = fdb::objects<organization::CorruptUserRole>()
                        .filter("server__in", server_values)
                        .order_by({"id"})
                        .all();
        std::vector<std::int64_t> role_ids;
        for (const auto& row : rows) role_ids.push_back(row.managed_by_id);
        const auto roles = fdb::in_bulk<organization::UserRole>(role_ids);
        for (auto& row : rows) {
            auto role = roles.find(row.managed_by_id);
            data.userroles.server_id_to_corrupt_managed_userrole_instance[row.server_id].push_back(
                server::CorruptUserRoleInstance{row, role == roles.end() ? "" : role->second.name});
        }
    }
    for (auto& row : fdb::objects<ownership::CorruptFeatureOwnership>()
                         .filter("server__in", server_values)
                         .order_by({"id"})
                         .all())
        data.ownership.server_id_to_corrupt_ownership[row.server_id].push_back(row);
    return data;
}

SyncDriver::SyncDriver(utils::Logger logger, RunDbQuery run_db_query, DataBuilder builder,
                       UserReader reader)
    : logger_(std::move(logger)),
      run_db_query_(std::move(run_db_query)),
      builder_(std::move(builder)),
      reader_(std::move(reader)),
      engine_(logger_, seams_through(run_db_query_)) {
    {
        // The link row the role stage reads at once goes through the runner like the rest.
        UserroleWriters writers;
        writers.link_guid = [run = run_db_query_](std::int64_t server, std::int64_t role,
                                                  const std::optional<std::string>& guid) {
            DbOperation set;
            if (!run([&] { set = update_or_create_db_serveruserrole(server, role, guid); }))
                throw std::runtime_error("a synchronisation statement did not get through");
            return set;
        };
        engine_.set_userrole_actions(userrole_sync_stage(std::move(writers)));
        engine_.set_user_actions(user_sync_stage());
    }
    if (!builder_)
        builder_ = [this](const std::vector<UserConfigSnapshot>& configs) {
            SyncData data;
            const bool done =
                run_db_query_([&] { data = build_sync_data(configs, callbacks_, {}, logger_); });
            if (!done) throw std::runtime_error("the synchronisation input could not be read");
            return data;
        };
    if (!reader_)
        reader_ = [](ConnectionMap& connections,
                     std::int64_t server_id) -> std::optional<UserConfigSnapshot> {
            auto* connection = served_connection(connections, server_id);
            if (!connection || !connection->zqhandle()) return std::nullopt;
            ZqapiEventFunctions functions(server_id, *connection);
            return functions.get_zqapi_users_and_groups();
        };
}

SyncDriver::~SyncDriver() {
    stop();
}

void SyncDriver::start(std::shared_ptr<ServerActionQueue> server_actions) {
    server_actions_ = std::move(server_actions);
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

void SyncDriver::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SyncDriver::user_update(const UserConfigSnapshot& config) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& kept = pending_.insert_or_assign(config.server_id, config).first->second;
        if (kept.read_at == std::chrono::steady_clock::time_point{})
            kept.read_at = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
}

void SyncDriver::refresh(ConnectionMap& connections) {
    for (const auto& [server_id, connection] : connections) {
        if (!connection) continue;
        try {
            if (auto config = reader_(connections, server_id)) user_update(*config);
        } catch (const std::exception& e) {
            utils::warning(logger_, "Users of server {server_id} could not be read: {error}",
                           fmt::arg("server_id", server_id), fmt::arg("error", e.what()));
        }
    }
}

std::chrono::steady_clock::time_point SyncDriver::LastRan::of(std::int64_t server_id) const {
    auto it = by_server.find(server_id);
    return it == by_server.end() ? any : std::max(any, it->second);
}

std::vector<UserConfigSnapshot> SyncDriver::take_pending(const LastRan& last_ran) {
    std::vector<UserConfigSnapshot> out;
    for (auto& [id, config] : pending_)
        if (config.read_at >= last_ran.of(config.server_id)) out.push_back(std::move(config));
    pending_.clear();
    return out;
}

void SyncDriver::loop() {
    // The callbacks of recorder operations come back at any time; they are taken between
    // passes, at the latest after this wait.
    constexpr auto kCallbackWait = std::chrono::milliseconds(200);
    for (;;) {
        std::vector<UserConfigSnapshot> configs;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, kCallbackWait, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            std::size_t busy = 0;
            LastRan last_ran;
            {
                std::lock_guard<std::mutex> flight(in_flight_->mutex);
                busy = in_flight_->count;
                last_ran = in_flight_->last_ran;
            }
            // Reads from before the recorders took the last operations are stale.
            if (busy == 0) configs = take_pending(last_ran);
        }
        try {
            drain_callbacks();
        } catch (const std::exception&) {
            utils::LogException("User synchronisation callbacks", logger_);
        }
        if (!configs.empty()) run_pass(configs);
    }
}

bool SyncDriver::run_pass(const std::vector<UserConfigSnapshot>& configs) {
    try {
        SyncData data = builder_(configs);
        carry_out(engine_.run_sync(data));
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.passes;
        return true;
    } catch (const std::exception& e) {
        utils::error(logger_, "User synchronisation pass failed: {error}",
                     fmt::arg("error", e.what()));
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.passes;
        ++counts_.failed_passes;
        return false;
    }
}

std::size_t SyncDriver::drain_callbacks() {
    std::size_t n = 0;
    while (auto callback = callbacks_->get_nowait()) {
        ++n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_.callbacks;
        }
        if (*callback) carry_out((*callback)());
    }
    return n;
}

void SyncDriver::carry_out(ActionSequence sequence) {
    while (auto pair = sequence.next()) {
        utils::debug(logger_, "User synchronisation: {label}", fmt::arg("label", pair->label));
        switch (pair->target) {
            case ActionTarget::db: {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++counts_.db_pairs;
                }
                const DbOperation& operation = std::get<DbAction>(pair->payload).operation;
                if (operation && !run_db_query_(operation))
                    throw std::runtime_error("a synchronisation write did not reach the database");
                break;
            }
            case ActionTarget::server: {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++counts_.server_pairs;
                }
                if (!server_actions_) throw std::runtime_error("no server action queue");
                // Counted until the operation has run or its queue dropped it.
                struct Token {
                    Token(std::shared_ptr<InFlight> f, std::optional<std::int64_t> server)
                        : flight(std::move(f)), server_id(server) {}
                    Token(const Token&) = delete;
                    Token& operator=(const Token&) = delete;
                    std::shared_ptr<InFlight> flight;
                    std::optional<std::int64_t> server_id;
                    ~Token() {
                        std::lock_guard<std::mutex> lock(flight->mutex);
                        const auto now = std::chrono::steady_clock::now();
                        if (server_id)
                            flight->last_ran.by_server[*server_id] = now;
                        else
                            flight->last_ran.any = now;
                        --flight->count;
                    }
                };
                {
                    std::lock_guard<std::mutex> lock(in_flight_->mutex);
                    ++in_flight_->count;
                }
                auto token = std::make_shared<Token>(in_flight_, pair->server_id);
                server_actions_->put([operation = std::get<ServerAction>(std::move(pair->payload)),
                                      token = std::move(token), server_id = pair->server_id](
                                         ConnectionMap& connections) mutable {
                    // An operation on one recorder runs where that recorder is read, beside
                    // the poll step, with that recorder's connection alone.
                    auto it = server_id ? connections.find(*server_id) : connections.end();
                    auto* impl = it == connections.end()
                                     ? nullptr
                                     : dynamic_cast<ZqapiServerConnectionImpl*>(it->second.get());
                    if (impl) {
                        impl->run_off_polling_thread(
                            [operation, token, one = ConnectionMap{*it}]() mutable {
                                operation(one);
                                token.reset();
                            });
                        token.reset();
                        return;
                    }
                    operation(connections);
                    token.reset();
                });
                break;
            }
            case ActionTarget::log: {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++counts_.log_pairs;
                }
                std::get<LogOperation>(pair->payload)(logger_);
                break;
            }
        }
    }
}

std::size_t SyncDriver::operations_in_flight() const {
    std::lock_guard<std::mutex> lock(in_flight_->mutex);
    return in_flight_->count;
}

SyncDriverCounts SyncDriver::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

}  // namespace kestrane::importerlibs::sync
