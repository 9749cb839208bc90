// The action pairs of the privilege synchronisation: what the engine yields for its driver to
// carry out (database writes, recorder operations, log lines), the batched database actions of
// each per-kind generator, the walk over two keyed collections, and the ownership rules the
// kinds of work share.
//
// Pairs and generators are plain values used by the thread that runs the pass; a recorder
// operation captures copies of what it needs, so it may run later on the polling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "framework/db/helpers.hpp"
#include "importerlibs/role_containers.hpp"
#include "importerlibs/server_actions.hpp"
#include "importerlibs/sync/generator.hpp"
#include "messaging/process_queues.hpp"
#include "ownership/models.hpp"
#include "server/sync_data.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs::sync {

enum class ActionTarget : int { db = 1, server = 2, log = 3 };
enum class DatabaseActionType : int { create = 4, update = 5, remove = 6 };

// A database write without arguments; empty when there is nothing to write.
using DbOperation = std::function<void()>;
// Informs only: the server id or the kind of write.
using DbTag = std::variant<std::int64_t, DatabaseActionType>;
struct DbAction {
    DbTag tag;
    DbOperation operation;
};
using LogOperation = std::function<void(const utils::Logger&)>;

// (target, payload). `label` says what the pair does, in the words of the log line or the
// recorder call (for the driver's debug lines and for tests).
struct ActionPair {
    ActionTarget target = ActionTarget::log;
    std::variant<DbAction, ServerAction, LogOperation> payload;
    std::string label;
    // The recorder a server operation writes to; nothing when it is not known.
    std::optional<std::int64_t> server_id;
};

using ActionSequence = Generator<ActionPair>;
// What a recorder operation posts when it is done: the further pairs its outcome asks for.
using Callback = std::function<ActionSequence()>;
using CallbackQueue = messaging::MeasuredQueue<Callback>;
using SyncData = RoleContainerSyncData<Callback>;

ActionPair db_pair(DbTag tag, DbOperation operation, std::string label = {});
ActionPair server_pair(ServerAction operation, std::string label,
                       std::optional<std::int64_t> server_id = std::nullopt);
ActionPair log_pair(LogOperation operation, std::string label);
// A log pair that writes `line` at info level.
ActionPair info_line(std::string line);

// For each (key, value) of `first` in order: (key, &value, the map's value or null); then for
// each key found only in `second`: (key, null, &value). Both collections must outlive the
// sequence and stay unchanged while it is pulled.
template <class Pairs, class Map>
auto zip_dict_with_list_of_tuples(const Pairs& first, const Map& second) -> Generator<
    std::tuple<typename Map::key_type, const std::decay_t<decltype(std::begin(first)->second)>*,
               const typename Map::mapped_type*>> {
    using Key = typename Map::key_type;
    std::map<Key, bool> seen;
    for (const auto& [key, value] : first) {
        seen[key] = true;
        auto it = second.find(key);
        co_yield {key, &value, it == second.end() ? nullptr : &it->second};
    }
    for (const auto& [key, value] : second)
        if (!seen.count(key)) co_yield {key, nullptr, &value};
}

// ---- batched database actions ----

// The common part of every per-kind generator: its group, server, mode flags and logger, and
// the rows collected for creation, update and deletion (per row type, in the order added).
class ActionGenerator {
  public:
    ActionGenerator(std::int64_t group_id, std::int64_t server_id, bool managed_only,
                    bool auto_sync, utils::Logger logger);
    virtual ~ActionGenerator() = default;

    // Puts the row into the collection of that kind (4 create, 5 update, 6 delete); any other
    // kind logs "Invalid database action type provided, action type: <kind>" and drops it.
    template <class T>
    void add_action_to_list(int kind, T row) {
        auto* list = collection(kind);
        if (!list) return;
        bucket<T>(*list).rows.push_back(std::move(row));
    }
    // At most three (db, (server id, operation)) pairs, in order: bulk insert of the collected
    // rows, bulk update of every field but the key, deletion of the collected rows that have an
    // id; each only when its collection holds rows. The collections are emptied.
    ActionSequence send_database_actions();

    std::int64_t group_id() const { return group_id_; }
    std::int64_t server_id() const { return server_id_; }
    bool managed_only() const { return managed_only_; }
    bool auto_sync() const { return auto_sync_; }
    const utils::Logger& logger() const { return logger_; }
    // Rows collected of that kind, all types together.
    std::size_t collected(DatabaseActionType kind) const;

  protected:
    std::int64_t group_id_;
    std::int64_t server_id_;
    bool managed_only_;
    bool auto_sync_;
    utils::Logger logger_;

  private:
    struct BucketBase {
        virtual ~BucketBase() = default;
        virtual DbOperation create() const = 0;
        virtual DbOperation update() const = 0;
        virtual DbOperation remove() const = 0;
        virtual std::size_t size() const = 0;
    };
    template <class T>
    struct Bucket : BucketBase {
        std::vector<T> rows;
        DbOperation create() const override {
            return framework::db::bulk_create_with_multiple_models(rows);
        }
        DbOperation update() const override {
            return framework::db::bulk_update_multiple_models(rows);
        }
        DbOperation remove() const override { return framework::db::bulk_make_safe_delete(rows); }
        std::size_t size() const override { return rows.size(); }
    };
    using Collection = std::vector<std::pair<std::type_index, std::unique_ptr<BucketBase>>>;

    Collection* collection(int kind);
    template <class T>
    Bucket<T>& bucket(Collection& list) {
        for (auto& [type, b] : list)
            if (type == std::type_index(typeid(T))) return static_cast<Bucket<T>&>(*b);
        list.emplace_back(std::type_index(typeid(T)), std::make_unique<Bucket<T>>());
        return static_cast<Bucket<T>&>(*list.back().second);
    }
    static DbOperation combined(const Collection& list, DbOperation (BucketBase::*op)() const);

    Collection create_, update_, delete_;
};

// ---- ownership rules ----

// The owner name of the installation (no group) or of one group; nothing when the
// installation has no identifier.
using OwnerNameFn = std::function<std::optional<std::string>(std::optional<std::int64_t>)>;
// get_ktr_ownership_guid, with the group id as modifier; nothing on OwnershipGuidError.
OwnerNameFn default_owner_name_fn();

// Set and different from the group's owner name.
bool has_bad_ownership_settings(const std::optional<std::string>& owner,
                                const std::string& group_owner);
// For a marked conflict with bad ownership: take as the group in AutoResolve (auto_sync and
// not managed_only), else relinquish under the current owner's name.
std::pair<std::string, ownership::OwnershipAction> get_owner_and_action_for_sync(
    bool managed_only, bool auto_sync, const std::string& group_owner,
    const std::optional<std::string>& current_owner);
// Whether the group may take or release single users and user groups: the user-management
// feature is free or the group's.
bool may_change_item_ownership(const std::optional<std::string>& feature_owner,
                               const std::string& group_owner);

// "OwnershipAction.Take" / "OwnershipAction.Relinquish".
std::string ownership_action_name(ownership::OwnershipAction action);

// ---- role conflicts ----

// How the database-side role differs from the recorder-side one: empty when equal; otherwise
// every privilege name recorders carry (not Rvw) -> whether it differs, "server_permissions" (only
// when some common server's basic groups differ: per common server id {"custom_permission",
// "devices", "guid"} as they differ), "ptzPriority" and "badOwnership" (the recorder-side owner is
// set and is not `group_owner`). A guid present on one side only is copied to the other.
nlohmann::json get_conflicts(CustomServerGroup& db_side, CustomServerGroup& recorder_side,
                             const std::string& group_owner);

}  // namespace kestrane::importerlibs::sync
