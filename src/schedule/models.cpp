#include "schedule/models.hpp"

#include <mutex>
#include <set>

#include "framework/db/helpers.hpp"
#include "organization/visibility.hpp"
#include "settings/environment.hpp"

namespace kestrane::schedule {

using db::FieldKind;
using db::OnDelete;
using db::Q;
using db::Value;

const db::BunchMixin<db::StaticType>& UPDATE_TYPES() {
    static const db::BunchMixin<db::StaticType> t{
        {"ServerVersionUpdate", {1, "Server Version Update"}},
        {"ServerConfigChange", {2, "Server Configuration Change"}},
        {"WebserviceVersionUpdate", {4, "Web Service Version Update"}},
        {"KTRVersionUpdate", {5, "System Version Update"}},
        {"ServerMaintenance", {6, "Server Maintenance Mode"}},
        {"ServerEnhancedAuth", {7, "Server Enhanced Auth"}},
        {"ServerConfigSave", {8, "Server Configuration Save"}},
        {"SaveBackup", {9, "Save KN backup"}},
        {"ApplyBackup", {10, "Apply KN backup"}},
    };
    return t;
}

const db::BunchMixin<db::Status>& ACTION_STATUSES() {
    static const db::BunchMixin<db::Status> t{
        {"Scheduled", {"Scheduled", 1, false, true, false}},
        {"Pending", {"Pending", 2, false, true, false}},
        {"Processing", {"Processing", 3, false, true, false}},
        {"Downloading", {"Downloading", 4, false, true, false}},
        {"Installing", {"Installing", 5, false, true, false}},
        {"Failed", {"Failed", 6, true, false, false}},
        {"Completed", {"Completed", 7, false, false, false}},
    };
    return t;
}

std::string DEFAULT_BACKUP_PATH() {
    auto folder = std::filesystem::absolute(settings::site_root() / DEFAULT_BACKUP_FOLDER);
    return "file://" + folder.lexically_normal().generic_string();
}

// ---- records ----

const db::ModelMeta& UpdateType::meta() {
    static const auto m = [] {
        db::ModelBuilder<UpdateType> b("schedule", "UpdateType");
        b.field(&UpdateType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&UpdateType::name, "name", 150, {.verbose_name = "action type"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ActionStatus::meta() {
    static const auto m = [] {
        db::ModelBuilder<ActionStatus> b("schedule", "ActionStatus");
        b.field(&ActionStatus::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&ActionStatus::name, "name", 150, {.verbose_name = "status"});
        b.field(&ActionStatus::isError, "isError", FieldKind::Int32,
                {.verbose_name = "is error", .default_value = Value(0)});
        b.field(&ActionStatus::isWarning, "isWarning", FieldKind::Int32,
                {.verbose_name = "is warning", .default_value = Value(0)});
        b.field(&ActionStatus::isDetached, "isDetached", FieldKind::Int32,
                {.verbose_name = "is detached", .default_value = Value(0)});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ScheduledAction::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledAction> b("schedule", "ScheduledAction");
        b.field(&ScheduledAction::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        db::add_removal_date_field(b);
        b.field(&ScheduledAction::scheduledTime, "scheduledTime", FieldKind::DateTime,
                {.verbose_name = "start time"});
        b.foreign_key(&ScheduledAction::status_id, "status", "schedule.ActionStatus",
                      OnDelete::Cascade,
                      {.verbose_name = "status",
                       .default_value = Value(std::int64_t{ActionStatuses::Scheduled})});
        b.foreign_key(&ScheduledAction::updateType_id, "updateType", "schedule.UpdateType",
                      OnDelete::Cascade, {.verbose_name = "action type"});
        b.field(&ScheduledAction::additionalData, "additionalData", FieldKind::Text,
                {.null = true,
                 .blank = true,
                 .verbose_name = "notes",
                 .default_value = Value(std::string())});
        b.field(&ScheduledAction::failureReason, "failureReason", FieldKind::Text,
                {.blank = true,
                 .verbose_name = "failure reason",
                 .default_value = Value(std::string())});
        b.truncating_char_field(&ScheduledAction::username, "username", 255,
                                {.verbose_name = "scheduled by"});
        b.field(
            &ScheduledAction::recurrences, "recurrences", FieldKind::Text,
            {.blank = true, .verbose_name = "recurrences", .default_value = Value(std::string())});
        b.ordering({"scheduledTime"});
        b.partial_index("schedule_scheduledaction_live_status_time_idx",
                        {"status_id", "scheduledTime"}, "removalDate");
        return b.build();
    }();
    return *m;
}

std::string ScheduledAction::str() const {
    std::string type;
    for (const auto& t : UPDATE_TYPES().values())
        if (t.id == updateType_id) type = t.name;
    return type + " update at " + db::format_datetime(scheduledTime);
}

std::optional<std::string> ScheduledAction::recurrences_display() const {
    return schedule::recurrences_display(recurrence());
}

std::optional<std::string> ScheduledAction::condensed_recurrences_display() const {
    return schedule::condensed_recurrences_display(recurrence());
}

// ---- child kinds ----

namespace {

std::mutex g_kinds_mutex;
std::vector<ChildKind> g_kinds;
BackupSettingsHook g_backup_hook;

db::QueryCore children_of(const ChildKind& k, db::Database& d) {
    return db::QueryCore(*k.meta, d);
}

std::optional<std::int64_t> server_of(const db::Row& row) {
    for (const auto& [k, v] : row)
        if (k == "server" && !db::is_null(v)) return db::value_to_int(v);
    return std::nullopt;
}

std::vector<Value> as_values(const std::vector<std::int64_t>& ids) {
    return std::vector<Value>(ids.begin(), ids.end());
}

}  // namespace

void register_child_kind(ChildKind kind) {
    std::lock_guard lk(g_kinds_mutex);
    for (auto& k : g_kinds)
        if (k.meta == kind.meta) {
            k = std::move(kind);
            return;
        }
    g_kinds.push_back(std::move(kind));
}

std::vector<ChildKind> child_kinds() {
    std::lock_guard lk(g_kinds_mutex);
    return g_kinds;
}

std::vector<ChildKind> per_recorder_child_kinds() {
    std::vector<ChildKind> out;
    for (auto& k : child_kinds())
        if (k.per_recorder) out.push_back(k);
    return out;
}

std::optional<ChildKind> child_kind_for_type(std::int64_t update_type_id) {
    for (auto& k : per_recorder_child_kinds())
        for (auto t : k.update_type_ids)
            if (t == update_type_id) return k;
    return std::nullopt;
}

std::optional<ScheduledAction::ChildRef> ScheduledAction::get_scheduled_action(
    std::int64_t update_type_id, db::Database& d) const {
    auto kind = child_kind_for_type(update_type_id);
    if (!kind) return std::nullopt;
    auto q = children_of(*kind, d);
    q.add(Q("scheduledAction", Value(id)));
    q.set_order({"id"});
    q.set_limit(1, 0);
    auto rows = q.values({"id", "server", "removalDate"});
    if (rows.empty()) return std::nullopt;
    ChildRef ref;
    ref.meta = kind->meta;
    for (const auto& [k, v] : rows.front()) {
        if (k == "id") ref.id = db::value_to_int(v);
        if (k == "server" && !db::is_null(v)) ref.server_id = db::value_to_int(v);
        if (k == "removalDate") ref.removed = !db::is_null(v);
    }
    return ref;
}

void delete_child(const db::ModelMeta& meta, void* child, bool permanentDelete, db::Database& d) {
    const Value action_id = meta.field_or_throw("scheduledAction").get(child);
    const std::int64_t child_id = db::record_id(meta, child);
    db::atomic(
        [&] {
            if (!db::is_null(action_id)) {
                if (auto action = db::QuerySet<ScheduledAction>(d).filter("id", action_id).first())
                    db::remove(*action, permanentDelete, d);
            }
            // A permanent delete of the action takes its children with it.
            db::QueryCore still(meta, d);
            still.add(Q("id", Value(child_id)));
            if (!still.exists()) return;
            const db::FieldMeta& rd = meta.removal_field();
            if (!permanentDelete && db::is_null(rd.get(child))) {
                rd.set(child, db::now());
                db::save_record(meta, child, {}, d);
            } else {
                db::delete_records(meta, {child_id}, d);
            }
        },
        d);
}

void undelete_child(const db::ModelMeta& meta, void* child, db::Database& d) {
    const Value action_id = meta.field_or_throw("scheduledAction").get(child);
    db::atomic(
        [&] {
            if (!db::is_null(action_id)) {
                if (auto action = db::QuerySet<ScheduledAction>(d).filter("id", action_id).first())
                    db::undelete(*action, true, d);
            }
            meta.removal_field().set(child, std::monostate{});
            db::save_record(meta, child, {}, d);
        },
        d);
}

// ---- permissions ----

bool user_has_permissions_for_schedule(const ScheduledAction& action,
                                       const organization::EnterpriseUser& user, db::Database& d) {
    auto kind = child_kind_for_type(action.updateType_id);
    if (!kind) return true;
    auto child = action.get_scheduled_action(action.updateType_id, d);
    if (!kind->server_permission) return true;
    return kind->server_permission(user, child ? child->server_id : std::nullopt, d);
}

namespace {
bool status_in(std::int64_t status, const std::vector<std::int64_t>& allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}
}  // namespace

bool is_scheduled_action_editable(const organization::EnterpriseUser& user,
                                  const ScheduledAction& action, db::Database& d) {
    return status_in(action.status_id, EDITABLE_ACTION_STATUSES) &&
           user_has_permissions_for_schedule(action, user, d);
}

bool is_scheduled_action_deletable(const organization::EnterpriseUser& user,
                                   const ScheduledAction& action, db::Database& d) {
    return status_in(action.status_id, DELETABLE_ACTION_STATUSES) &&
           user_has_permissions_for_schedule(action, user, d);
}

// ---- bulk delete and clean-up ----

const std::vector<ScheduledAction>& ActionQuery::rows() {
    if (!rows_) rows_ = qs_.all();
    return *rows_;
}

std::pair<long long, db::DateTime> bulk_delete(const organization::EnterpriseUser& user,
                                               ActionQuery& actions, db::Database& d) {
    if (actions.evaluated()) throw EvaluatedQueryError();
    return bulk_delete(user, actions.query(), d);
}

std::pair<long long, db::DateTime> bulk_delete(const organization::EnterpriseUser& user,
                                               const db::QuerySet<ScheduledAction>& actions,
                                               db::Database& d) {
    const db::DateTime removal = db::now();
    long long count = 0;
    db::atomic(
        [&] {
            const auto action_ids = actions.ids();
            if (action_ids.empty()) return;
            std::set<std::int64_t> kept_actions;
            for (const auto& kind : per_recorder_child_kinds()) {
                auto q = children_of(kind, d);
                q.add(Q(kind.meta->soft_delete_field + "__isnull", true));
                q.add(Q("scheduledAction__in", as_values(action_ids)));
                std::vector<std::int64_t> removed;
                std::map<std::optional<std::int64_t>, bool> allowed;
                for (const auto& row : q.values({"id", "server", "scheduledAction"})) {
                    std::int64_t child_id = 0;
                    std::optional<std::int64_t> action_id;
                    for (const auto& [k, v] : row) {
                        if (k == "id") child_id = db::value_to_int(v);
                        if (k == "scheduledAction" && !db::is_null(v))
                            action_id = db::value_to_int(v);
                    }
                    const auto server = server_of(row);
                    auto it = allowed.find(server);
                    if (it == allowed.end())
                        it = allowed
                                 .emplace(server, !kind.server_permission ||
                                                      kind.server_permission(user, server, d))
                                 .first;
                    if (it->second) {
                        removed.push_back(child_id);
                    } else if (action_id) {
                        kept_actions.insert(*action_id);
                    }
                }
                if (removed.empty()) continue;
                auto upd = children_of(kind, d);
                upd.add(Q("id__in", as_values(removed)));
                upd.update({{kind.meta->soft_delete_field, Value(removal)}});
                count += static_cast<long long>(removed.size());
            }
            std::vector<std::int64_t> to_remove;
            for (auto id : action_ids)
                if (!kept_actions.count(id)) to_remove.push_back(id);
            if (!to_remove.empty())
                db::QuerySet<ScheduledAction>(d)
                    .filter(Q("id__in", as_values(to_remove)))
                    .update({{"removalDate", Value(removal)}});
        },
        d);
    return {count, removal};
}

long long clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    auto root = db::QuerySet<organization::EnterpriseGroup>(d)
                    .filter("tree_id", Value(std::int64_t{1}))
                    .order_by({"lft"})
                    .first();
    if (!root) {
        if (logger) logger->info("No root group: scheduled actions are not cleaned");
        return 0;
    }
    const db::DateTime now = db::now();
    const db::DateTime drop_off = now - std::chrono::duration_cast<db::DateTime::duration>(
                                            std::chrono::hours(24) * root->eventRetentionInDays);
    long long removed = 0;
    db::atomic(
        [&] {
            const auto ids = db::QuerySet<ScheduledAction>(d)
                                 .live()
                                 .filter("scheduledTime__lt", Value(drop_off))
                                 .ids();
            if (ids.empty()) return;
            for (const auto& kind : child_kinds()) {
                // A kind whose owner's history has not created its table yet has no rows.
                if (!d.table_exists(kind.meta->table)) continue;
                auto q = children_of(kind, d);
                q.add(Q("scheduledAction__in", as_values(ids)));
                q.update({{kind.meta->soft_delete_field, Value(now)}});
            }
            removed = db::QuerySet<ScheduledAction>(d)
                          .filter(Q("id__in", as_values(ids)))
                          .update({{"removalDate", Value(now)}});
        },
        d);
    if (logger) logger->info("Removed {} scheduled actions older than the retention", removed);
    return removed;
}

db::Q visible_scheduled_actions_condition(const organization::EnterpriseUser& user,
                                          db::Database& d) {
    Q out;
    bool any = false;
    for (const auto& kind : child_kinds()) {
        if (!kind.visible || !d.table_exists(kind.meta->table)) continue;
        auto q = children_of(kind, d);
        q.add(kind.visible(user, d));
        q.add(Q("scheduledAction__removalDate__isnull", true));
        Q one("id__in", db::select_of(q, "scheduledAction"));
        out = any ? (out | std::move(one)) : std::move(one);
        any = true;
    }
    if (!any) return Q("id__in", std::vector<Value>{});
    return out;
}

std::vector<std::int64_t> visible_scheduled_action_ids(const organization::EnterpriseUser& user,
                                                       db::Database& d) {
    return db::objects<ScheduledAction>(d)
        .filter(visible_scheduled_actions_condition(user, d))
        .order_by({"id"})
        .ids();
}

// ---- seeding ----

void set_backup_settings_hook(BackupSettingsHook hook) {
    std::lock_guard lk(g_kinds_mutex);
    g_backup_hook = std::move(hook);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<UpdateType>(UPDATE_TYPES(), logger, d);
    db::fill_static_data<ActionStatus>(ACTION_STATUSES(), logger, d);
    BackupSettingsHook hook;
    {
        std::lock_guard lk(g_kinds_mutex);
        hook = g_backup_hook;
    }
    if (hook) {
        const auto created = hook(d);
        if (created && logger)
            logger->info(*created ? "Global backup settings created."
                                  : "Global backup settings already exist.");
    }
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(UpdateType::meta(), d);
}

std::vector<const db::ModelMeta*> schedule_models() {
    return {&ActionStatus::meta(), &UpdateType::meta(), &ScheduledAction::meta()};
}

void register_models() {
    organization::register_models();
    schedule_models();
    organization::set_visible_scheduled_actions_hook(
        [](const organization::EnterpriseUser& user, db::Database& d) {
            return visible_scheduled_action_ids(user, d);
        });
}

}  // namespace kestrane::schedule
