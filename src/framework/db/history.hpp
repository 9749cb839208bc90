// Helpers for writing schema histories, shared by every module: short column constructors for
// the steps (each step spells out its columns as they were, never reading today's metadata),
// the layout a history ends with, its drift from today's models, and the CreateModel text of a
// model's current metadata for a developer to paste into a new step.
//
// Pure functions over their arguments; safe from any thread once the registries are filled.
#pragma once

#include <string>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"

namespace kestrane::framework::db::history {

// The 32-bit identity column "id" (AutoId); big_id: the 64-bit one.
ColumnDef id();
ColumnDef big_id();
// Text of at most `len` characters.
ColumnDef chr(std::string name, int len, bool null = false, bool index = false,
              bool unique = false);
// A column of any kind.
ColumnDef col(std::string name, ColumnKind kind, bool null = false, bool index = false);
// A boolean whose existing rows get `dflt` when the column is added.
ColumnDef boolean(std::string name, bool dflt);
// A nullable boolean.
ColumnDef nbool(std::string name);
// A 32-bit integer whose existing rows get `dflt` when the column is added.
ColumnDef integer(std::string name, std::int64_t dflt);
// A foreign key column on `table`'s "id" (indexed, or unique for one-to-one). `big`: the
// referenced identity is 64-bit.
ColumnDef fk(std::string name, std::string table, bool null = false, bool unique = false,
             bool big = false);
// A key column without a database constraint (a "do nothing" relation).
ColumnDef plain_key(std::string name, bool null = false, bool big = false);
// a followed by b.
std::vector<ColumnDef> join(std::vector<ColumnDef> a, const std::vector<ColumnDef>& b);

// The layout after every step of the registry's histories, in dependency order.
ProjectState end_state(const MigrationRegistry& registry);

// The registered models whose tables the histories create, by table.
std::vector<const ModelMeta*> models_of(const ProjectState& state);

// Differences between the layout a history ends with and today's models of those tables, one
// text each ("organization_group.name: max length 128 in the history, 150 in the model"), plus
// the registered models of `app_labels` whose table no history creates. Empty: no drift.
std::vector<std::string> drift(const ProjectState& state,
                               const std::vector<std::string>& app_labels);

// The C++ text of a CreateModel step with these helpers for the model's current metadata.
std::string create_model_text(const ModelMeta& meta);

}  // namespace kestrane::framework::db::history
