/*
 * Keeps a counter in one database row and raises it from signal handlers on the rule models. Each
 * handler ignores the record it is given and calls bump_rule_change_stamp on the default database,
 * while read_rule_change_stamp selects the same row. A write made before connect_rule_change_stamp
 * has run reaches no handler.
 */
#include "rules/change_stamp.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "camera/models.hpp"
#include "framework/db/model.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/models.hpp"

namespace kestrane::rules {

namespace {

std::string stamp_table(const db::Dialect& q) {
    return q.quote(RuleChangeStamp::meta().table);
}

// A record whose removal for good takes link rows with it, some of them by a plain delete of
// a link table that sends no signal of the link's own.
template <class T>
void bump_on_removal() {
    T::meta().signals.post_delete.connect(
        [](const void*) { bump_rule_change_stamp(db::Database::get()); });
}

template <class T>
void bump_on_writes() {
    db::ModelSignals& s = T::meta().signals;
    s.post_save.connect([](const void*, bool) { bump_rule_change_stamp(db::Database::get()); });
    s.post_delete.connect([](const void*) { bump_rule_change_stamp(db::Database::get()); });
    s.m2m_changed.connect(
        [](const void*, const std::string&, const std::string&, const std::vector<std::int64_t>&) {
            bump_rule_change_stamp(db::Database::get());
        });
}

}  // namespace

void bump_rule_change_stamp(db::Database& d) {
    const db::Dialect& q = d.dialect();
    // The database does the addition, so the old value is never read here and written back, which
    // could lose a concurrent bump.
    const long long changed =
        d.execute("UPDATE " + stamp_table(q) + " SET " + q.quote("stamp") + " = " +
                      q.quote("stamp") + " + 1 WHERE " + q.quote("id") + " = :p1",
                  {db::Value(RULE_CHANGE_STAMP_ID)});
    // Zero updated rows means the row is missing. It is then inserted at 1, which already counts
    // this change; the next bump makes it 2.
    if (changed > 0) return;
    RuleChangeStamp row{.id = RULE_CHANGE_STAMP_ID, .stamp = 1};
    db::save(row, {.force_insert = true}, d);
}

std::optional<std::int64_t> read_rule_change_stamp(db::Database& d) {
    const db::Dialect& q = d.dialect();
    auto rows = d.query("SELECT " + q.quote("stamp") + " FROM " + stamp_table(q) + " WHERE " +
                            q.quote("id") + " = :p1",
                        {db::Value(RULE_CHANGE_STAMP_ID)});
    // A null stamp reads the same as a missing row.
    if (rows.empty() || db::is_null(rows[0][0])) return std::nullopt;
    return db::value_to_int(rows[0][0]);
}

void connect_rule_change_stamp() {
    static std::once_flag once;
    // Concurrent callers wait here until the handlers are attached; if attaching throws, a later
    // call tries again.
    std::call_once(once, [] {
        bump_on_writes<Rule>();
        bump_on_writes<EventCondition>();
        bump_on_writes<EventConditionGroup>();
        bump_on_writes<EventConditionServer>();
        bump_on_writes<EventConditionCamera>();
        bump_on_writes<Action>();
        bump_on_writes<ActionUserSlug>();
        // Saves of these four models get no handler here, only their deletes.
        bump_on_removal<organization::EnterpriseUser>();
        bump_on_removal<organization::EnterpriseGroup>();
        bump_on_removal<server::Server>();
        bump_on_removal<camera::Camera>();
    });
}

}  // namespace kestrane::rules
