// The registry of audited models and the receivers that turn their saves and deletions into
// audit rows, with the change descriptions the rows carry.
//
// One process-wide Auditor (auditor()) is filled at start-up; its methods lock internally and
// may be called from any thread. The receivers run in the saving thread, inside its
// transaction; they catch and log their own failures, so that auditing never fails a save.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/model.hpp"

namespace kestrane::auditlogger {

namespace db = kestrane::framework::db;
using Description = nlohmann::ordered_json;

// The audited models by key ("app.Model"), matched against the installed models by set_up.
extern const std::vector<std::string> models_to_register;
// Child models whose creation and deletion are written as an update of their parent: class
// name -> the relation field naming the parent.
extern const std::map<std::string, std::string> RelatedModels;
// Field names never written into a description.
extern const std::vector<std::string> global_fields_to_ignore;
// Fields of a model (by class name) left out of its descriptions (its registered
// `exclude_fields`): an update that changed nothing else writes no row.
extern const std::map<std::string, std::vector<std::string>> ExcludedFields;

// Whether a field's value stays out of every description and "audit" line: one of
// global_fields_to_ignore, password-like (one of the PASSWORD_FIELDS names or containing
// "password" or "secret", compared in lower case, by field or column name) or declared secret.
// An update that changed such a field (one not in global_fields_to_ignore) records it as
// {"old": "[REDACTED]", "new": "[REDACTED]"}.
bool is_hidden_field(const db::FieldMeta& f);

// The display text of a record: the user's full name for a user, else its first non-empty
// name-like field ("name", "username", "host", "slug"), else "<Model> object (<id>)".
std::string display_text(const db::ModelMeta& m, const void* record);

// The comparable value of one field of a record (null when absent): date-times as
// "YYYY-MM-DD HH:MM:SS[.ffffff]" in UTC, JSON fields as their structure, booleans
// "True"/"False", numbers in decimal, references as the display text of the referenced record
// (one read; its default, usually null, when that record no longer exists).
nlohmann::ordered_json get_field_value(const db::ModelMeta& m, const db::FieldMeta& f,
                                       const void* record, db::Database& d = db::Database::get());

// The change description of a create or delete (`old` given, `fresh` null) or an update (both
// given): an object in field order, or null when it would be empty. `fields_to_check`, when
// not empty, limits the fields to those named (a reference also by name + "_id"), the key and
// "slug". `action` is "create", "delete" or "update". Hidden fields never appear.
Description get_differences(const db::ModelMeta& m, const void* old, const void* fresh,
                            const std::string& action,
                            const std::vector<std::string>& fields_to_check = {},
                            db::Database& d = db::Database::get());

// Receivers (connected by the Auditor; callable directly). They never throw.
// Before a save of a record with a key: reads the stored row and copies the record as it is
// about to be stored; the Updated row is written from that copy once the save succeeded.
void log_update(const db::ModelMeta& m, const void* record);
// After a save: the pending update entry (if the save updated), then a Deleted entry for a
// record whose removal date is set, then a Created entry (or the parent's update) for a new one.
void log_create(const db::ModelMeta& m, const void* record, bool created);
// After a delete: a Deleted entry, or the parent's update for a related child.
void log_delete(const db::ModelMeta& m, const void* record);
// The parent updates of a related child's creation and deletion.
void log_relation_create(const db::ModelMeta& m, const void* child, Description description);
void log_relation_delete(const db::ModelMeta& m, const void* child, Description description);
// The value of the record's first field whose name contains "removalDate"; null when none.
std::optional<db::DateTime> get_removal_date(const db::ModelMeta& m, const void* record);

// Per-model options kept by the registry (every model is registered with its ExcludedFields as
// `exclude_fields` and nothing else).
struct ModelFields {
    std::vector<std::string> include_fields;
    std::vector<std::string> exclude_fields;
    std::vector<std::string> mapping_fields;
};

// One connection of a receiver to a model's signal: the auditor, the signal ("pre_save",
// "post_save", "post_delete") and the receiver ("log_update", "log_create", "log_delete"),
// with the model as sender.
struct ConnectionKey {
    const void* auditor = nullptr;
    std::string signal;
    std::string receiver;
    std::string model;  // "app.Model"
    auto operator<=>(const ConnectionKey&) const = default;
};

class Auditor {
  public:
    Auditor(bool create = true, bool update = true, bool remove = true);
    Auditor(const Auditor&) = delete;
    Auditor& operator=(const Auditor&) = delete;
    ~Auditor();

    // Registers every model of the model registry whose key is in models_to_register and that
    // is not registered yet. Later calls register only models installed since.
    void set_up();
    // Keeps the options and connects the receivers for `m` (once: a second call only replaces
    // the options).
    void register_model(const db::ModelMeta& m, ModelFields options = {});
    // The options of a registered model (each absent when empty); nothing for another model.
    std::optional<ModelFields> get_model_fields(const db::ModelMeta& m) const;

    bool search_auditor_models(const db::ModelMeta& m) const;
    void set_auditor_models(const db::ModelMeta& m);
    std::vector<const db::ModelMeta*> get_auditor_models() const;
    // Removes `m` from the list (null: clears it). The receivers stay connected.
    void del_auditor_models(const db::ModelMeta* m = nullptr);

    // The keys of the receivers connected now, in key order.
    std::vector<ConnectionKey> connection_keys() const;
    // Disconnects the receivers of every registered model (by their keys); saves are then not
    // audited. Returns the keys that were connected.
    std::vector<ConnectionKey> disconnect();
    // Connects again every receiver of the registered models that is not connected.
    void connect();
    bool connected() const;

  private:
    void connect_locked(const db::ModelMeta& m);
    bool create_, update_, remove_;
    mutable std::mutex mu_;
    std::map<const db::ModelMeta*, ModelFields> registry_;
    std::vector<const db::ModelMeta*> auditor_models_;
    std::map<ConnectionKey, int> connections_;
};

// The process's auditor.
Auditor& auditor();

}  // namespace kestrane::auditlogger
