/*
 * Describes the self-update and backup tables and ties their rows to scheduled actions. Removing
 * or restoring a row goes through the schedule application's child functions, which handle the
 * action together with the row; a scheduled backup may clear the restore banners before that.
 * Registration first registers the versioning and schedule models, whose tables the foreign keys
 * here refer to, and then hands the schedule application two child kinds and the backup settings
 * hook.
 */
#include "options/scheduling.hpp"

#include "options/banners.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "versioning/models.hpp"

namespace kestrane::options {

using db::FieldKind;
using db::OnDelete;
using db::Q;
using db::Value;

namespace {

// Gives an empty text both for a null id and for an id without a row, so a missing action shortens
// the text of the str() callers instead of raising an error.
std::string action_time(std::optional<std::int64_t> action_id, db::Database& d) {
    if (!action_id) return "";
    auto a = db::QuerySet<schedule::ScheduledAction>(d).filter("id", Value(*action_id)).first();
    return a ? db::format_datetime(a->scheduledTime) : "";
}

// The slug default is a factory because the metadata is built once: a fixed default value would be
// computed a single time and shared by all rows.
db::FieldOptions slug_options() {
    return {.index = true, .verbose_name = "slug", .default_factory = [] {
                return Value(db::generate_slug());
            }};
}

}  // namespace

const db::ModelMeta& ScheduledSelfUpdate::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledSelfUpdate> b("options", "ScheduledSelfUpdate");
        b.field(&ScheduledSelfUpdate::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        b.foreign_key(&ScheduledSelfUpdate::scheduledAction_id, "scheduledAction",
                      "schedule.ScheduledAction", OnDelete::Cascade, {.null = true, .blank = true});
        b.foreign_key(&ScheduledSelfUpdate::version_id, "version", "versioning.ProductVersion",
                      OnDelete::Cascade, {.verbose_name = "product version"});
        return b.build();
    }();
    return *m;
}

std::string ScheduledSelfUpdate::str(db::Database& d) const {
    return "Self update at " + action_time(scheduledAction_id, d);
}

void ScheduledSelfUpdate::remove(bool permanentDelete, db::Database& d) {
    schedule::delete_child(meta(), this, permanentDelete, d);
}

void ScheduledSelfUpdate::undelete(db::Database& d) {
    schedule::undelete_child(meta(), this, d);
}

const db::ModelMeta& Backup::meta() {
    static const auto m = [] {
        db::ModelBuilder<Backup> b("options", "Backup");
        b.field(&Backup::id, "id", FieldKind::AutoId);
        b.char_field(&Backup::slug, "slug", 150, slug_options());
        b.field(&Backup::created, "created", FieldKind::DateTime, {.null = true, .blank = true});
        // Names are unique, so a second backup cannot be stored under a name already in the table.
        b.truncating_char_field(&Backup::name, "name", 384, {.unique = true});
        b.truncating_char_field(&Backup::user, "user", 256);
        b.truncating_char_field(&Backup::path, "path", 150);
        b.field(&Backup::size, "size", FieldKind::Int64, {.null = true, .blank = true});
        b.field(&Backup::additionalData, "additionalData", FieldKind::Text,
                {.null = true, .blank = true, .default_value = Value(std::string())});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& BackupConfig::meta() {
    static const auto m = [] {
        db::ModelBuilder<BackupConfig> b("options", "BackupConfig");
        b.field(&BackupConfig::id, "id", FieldKind::AutoId);
        b.field(&BackupConfig::max_recurrences, "max_recurrences", FieldKind::Int32,
                {.null = true, .blank = true});
        b.truncating_char_field(&BackupConfig::location, "location", 150);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& ScheduledBackup::meta() {
    static const auto m = [] {
        db::ModelBuilder<ScheduledBackup> b("options", "ScheduledBackup");
        b.field(&ScheduledBackup::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        b.char_field(&ScheduledBackup::slug, "slug", 150, slug_options());
        // The two links differ on deletion: losing the backup only empties this column, while
        // losing the scheduled action deletes the row itself.
        b.foreign_key(&ScheduledBackup::backup_id, "backup", "options.Backup", OnDelete::SetNull,
                      {.null = true, .blank = true});
        b.foreign_key(&ScheduledBackup::scheduledAction_id, "scheduledAction",
                      "schedule.ScheduledAction", OnDelete::Cascade, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

std::string ScheduledBackup::str(db::Database& d) const {
    if (!scheduledAction_id) return "Backup (no scheduled action)";
    return "Backup scheduled at " + action_time(scheduledAction_id, d);
}

void ScheduledBackup::remove(bool permanentDelete, db::Database& d) {
    // One transaction covers the banners and the row, so an error while removing the row also
    // brings the banners back.
    db::atomic(
        [&] {
            if (scheduledAction_id) {
                // The action has to be read before delete_child runs, because that call removes
                // the action too and its update type decides about the banners.
                auto a = db::objects<schedule::ScheduledAction>(d)
                             .filter("id", Value(*scheduledAction_id))
                             .first();
                // Only a scheduled restore clears banners; removing a scheduled backup of another
                // update type leaves them. The filter is the type alone, so all SystemRestore
                // banners go, not just one that belongs to this action.
                if (a && a->updateType_id == schedule::UpdateTypes::ApplyBackup)
                    db::objects<BannerNotification>(d)
                        .filter("type", Value(BannerTypes::SystemRestore))
                        .remove(true);
            }
            schedule::delete_child(meta(), this, permanentDelete, d);
        },
        d);
}

void ScheduledBackup::undelete(db::Database& d) {
    schedule::undelete_child(meta(), this, d);
}

std::optional<bool> init_backup_settings(db::Database& d) {
    // An empty result means that the table is not there yet, which callers can tell apart from
    // false, the answer for a row that already exists.
    if (!d.table_exists(BackupConfig::meta().table)) return std::nullopt;
    auto [row, created] = db::get_or_create<BackupConfig>(
        {{"id", Value(std::int64_t{1})}},
        [](BackupConfig& c) {
            c.location = schedule::DEFAULT_BACKUP_PATH();
            c.max_recurrences = schedule::MAX_NUMBER_OF_BACKUPS;
        },
        d);
    return created;
}

std::vector<const db::ModelMeta*> scheduling_models() {
    return {&ScheduledSelfUpdate::meta(), &Backup::meta(), &BackupConfig::meta(),
            &ScheduledBackup::meta()};
}

void register_scheduling_models() {
    versioning::register_models();
    schedule::register_models();
    // Called to build the metadata before the child kinds below take its address; the returned
    // list is not needed.
    scheduling_models();
    schedule::register_child_kind(
        {.meta = &ScheduledSelfUpdate::meta(),
         .update_type_ids = schedule::KTR_UPDATE_TYPE_IDS,
         .related_name = "scheduledselfupdate",
         // Self-updates are the root group's: nobody else sees them, nor their actions.
         .visible = [](const organization::EnterpriseUser& user, db::Database&) {
             // An id filter with an empty list matches no row, which hides the self-updates from
             // users outside the root group.
             if (user.group_id != organization::ROOT_GROUP_ID)
                 return Q("id__in", std::vector<Value>{});
             // Even the root group sees a self-update only while its catalogue version has not
             // been removed.
             return Q("version__removalDate__isnull", true);
         }});
    // Scheduled backups have no visibility rule of their own: the empty condition filters nothing
    // out for any user.
    schedule::register_child_kind(
        {.meta = &ScheduledBackup::meta(),
         .update_type_ids = schedule::BACKUP_UPDATE_TYPE_IDS,
         .related_name = "scheduledbackup",
         .visible = [](const organization::EnterpriseUser&, db::Database&) { return Q(); }});
    schedule::set_backup_settings_hook([](db::Database& d) { return init_backup_settings(d); });
}

}  // namespace kestrane::options
