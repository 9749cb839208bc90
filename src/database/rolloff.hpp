// The roll-off engine: deletes the rows that the models' roll-off hooks select, bottom-up, so
// that no foreign key ever points at a deleted row. For each model that offers
// get_roll_off_filter_args (framework/db/rolloff.hpp) a tree of the models referring to it is
// built; each node becomes one row-set query, and the queries run deepest first: referring rows
// are deleted (cascade) or have their reference cleared (set null) before the rows they refer
// to go, in batches of at most 10000 keys, one transaction per batch through RunDatabaseQuery.
//
// Deletion goes through generated statements, never through the object layer, so the models'
// per-row delete signals do not run; a model needing them does its own work in roll_off_data.
// Every value of a condition is a bound parameter of the statements.
//
// A referring row whose key is protect is never deleted through: the rows it refers to stay,
// with every row above them in the tree, and are counted in the log.
//
// The functions run on the calling thread's session of the given database; they are safe to
// call from several threads at once on different trees.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/retry.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/rolloff.hpp"
#include "utils/logging.hpp"

namespace kestrane::database {

// Progress lines of a long delete come at most this often per table.
inline constexpr int SECONDS_BETWEEN_LOG_MESSAGES = 300;
// Keys per delete batch (and per transaction).
inline constexpr long long ROLL_OFF_BATCH_SIZE = 10000;

// What a roll-off takes from its caller beyond the drop-off date; the defaults are the service's.
struct RollOffOptions {
    // The clock of the progress lines.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Asked before every attempt of a batch: false when the process is stopping.
    std::function<bool()> keep_trying;
    RetryPolicy retries;
};

// One node of a roll-off tree.
struct ModelTree {
    const framework::db::ModelMeta* model = nullptr;
    std::vector<ModelTree> children;
    // The reverse relation through which the parent reaches this model (this model's key field
    // towards the parent); none at the root.
    std::optional<framework::db::RelatedObject> relation;
    int level = 0;
    // The root's conditions; empty below the root.
    framework::db::Q filter_args;

    // The delete rule of the relation; cascade at the root.
    framework::db::OnDelete rule() const {
        return relation ? relation->field->on_delete : framework::db::OnDelete::Cascade;
    }
};

// One node's row set to process. It points into its tree, which must outlive it.
struct TreeQuery {
    const ModelTree* tree = nullptr;
    framework::db::QueryCore query;
};

// The rows of one query as the statement of a delete batch: its text (built once per query)
// and its bound values.
struct DeleteStatement {
    std::string sql;
    std::vector<framework::db::Value> params;
};

// One node per reverse relation of `model` (get_all_related_objects_for_model order) at
// `level`; a node's own children are built only when its key cascades. Throws DatabaseError
// naming the models when cascade keys lead back to a model already on the way down.
std::vector<ModelTree> get_model_children(const framework::db::ModelMeta& model, int level = 1);

// The roots, one per model of `models` that offers get_roll_off_filter_args, in that order,
// each with its conditions for `drop_off` merged with its constant ones; a model whose table
// the database lacks is left out. Throws what get_model_children throws.
std::vector<ModelTree> get_roll_off_forest(
    const std::vector<const framework::db::ModelMeta*>& models, framework::db::DateTime drop_off,
    framework::db::Database& db, const utils::Logger& logger = nullptr);

// The queries of the subtree of `node` under `conditions` (already reached through the node's
// key), children before the node, without ordering. A node's query leaves out the rows that a
// protect key holds, directly or through rows below it. Models whose table the database lacks
// are passed over with their subtrees.
std::vector<TreeQuery> get_queries_for_tree_node(const ModelTree& node,
                                                 const framework::db::Q& conditions,
                                                 framework::db::Database& db,
                                                 const utils::Logger& logger = nullptr);

// The queries of a tree in the order they run: deepest level first. Queries of one model and
// key (one model reached twice through the same key) are joined into one, at the deepest level
// either had, so that every row reached by either goes before its parents.
std::vector<TreeQuery> get_queries_for_tree(const ModelTree& tree, framework::db::Database& db,
                                            const utils::Logger& logger = nullptr);

// Sets `field` to null on every row of `rows` in one statement; logs "batch update: {count},
// {field}, {table}" and returns the count.
long long batch_update(const framework::db::QueryCore& rows, const std::string& field,
                       const utils::Logger& logger = nullptr);

// The statement's values as the engine takes them: booleans as 0 and 1 on SQL Server, the
// rest unchanged. Values are always bound, never written into the text.
std::vector<framework::db::Value> format_sql_args(const std::vector<framework::db::Value>& params,
                                                  framework::db::Engine engine,
                                                  const utils::Logger& logger = nullptr);

// The delete of the next at most `batch_size` rows of `rows`: on MySQL "DELETE a FROM {table} AS
// a JOIN ({sub_query}) b ON a.{pk} = b.{pk}", on SQL Server "DELETE TOP ({batch_size}) FROM
// {table} WHERE {pk} IN ({sub_query})", elsewhere "DELETE FROM {table} WHERE {pk} IN
// ({sub_query})"; the sub-select reads the keys, unordered.
DeleteStatement build_delete_sql(const framework::db::QueryCore& rows, framework::db::Database& db,
                                 const utils::Logger& logger = nullptr,
                                 long long batch_size = ROLL_OFF_BATCH_SIZE);

// Runs the statement; returns the number of rows it affected.
long long execute_sql(framework::db::Database& db, const DeleteStatement& statement);

// Deletes the rows of `rows` batch by batch until a batch removes nothing, each batch in one
// transaction through RunDatabaseQuery: first the model's roll_off_data when it has one, then
// the delete statement (left out for a model with its own roll_off_data whose conditions do
// not name "removalDate"). Logs "removing records from {table}...", progress at most every
// SECONDS_BETWEEN_LOG_MESSAGES and "removed {total} record(s) from {table}"; returns the total.
// A batch failing after its retries raises; earlier batches stay deleted.
long long batch_delete(const framework::db::QueryCore& rows, framework::db::Database& db,
                       framework::db::DateTime drop_off, const utils::Logger& logger = nullptr,
                       const RollOffOptions& options = {});

// Runs the queries of one tree in order by the rule of each one's key: nothing for do
// nothing and protect, batch_update for set null, batch_delete otherwise. Without a database
// the default one is used. Returns the rows deleted.
long long roll_off_tree(const ModelTree& tree, framework::db::DateTime drop_off,
                        const utils::Logger& logger = nullptr,
                        framework::db::Database* db = nullptr, const RollOffOptions& options = {});
// The trees one after the other; returns the rows deleted.
long long roll_off_forest(const std::vector<ModelTree>& forest, framework::db::DateTime drop_off,
                          const utils::Logger& logger = nullptr,
                          framework::db::Database* db = nullptr,
                          const RollOffOptions& options = {});

// The conditions as a log text: "lookup value" leaves joined by " AND ", " OR ", "NOT (...)".
std::string describe_conditions(const framework::db::Q& q);

}  // namespace kestrane::database
