// The schema history of the search module. Each step spells out its table as it was at that
// point; none reads today's record metadata.
#include "search/migrations.hpp"

#include "search/api.hpp"
#include "search/views.hpp"

#include <ctime>

#include "framework/db/history.hpp"

namespace kestrane::search {

namespace {

namespace db = framework::db;
using db::ColumnKind;
using db::Value;
using db::history::boolean;
using db::history::col;
using db::history::id;
using db::history::integer;

// This table exists only between the first and the fourth step; the settings table belongs to
// another module's history.
constexpr const char* kTable = "search_searchenginesettings";
constexpr const char* kSettings = "settings_settings";

// The record's fields, in the order of its columns after the third step.
const std::vector<std::string> kFields = {"is_rebuild_index_scheduled",
                                          "rebuild_index_schedule_days",
                                          "hour_of_day_to_rebuild_index",
                                          "update_index_seconds",
                                          "update_index_skew_offset_seconds",
                                          "next_scheduled_rebuild_index",
                                          "should_remove_missing"};

// An absent column gives nullopt, while a column holding null gives a Value that is null. Callers
// that care must test for both, as the two copy functions do.
std::optional<Value> field_of(const db::Row& row, const std::string& name) {
    for (const auto& [n, v] : row)
        if (n == name) return v;
    return std::nullopt;
}

// 03:00 local time on the local date seven days from now.
db::DateTime next_week_at_three() {
    // The seven days are added as seconds and the clock fields then overwritten: a run at 14:00 on
    // a Monday gives 03:00 on the next Monday, 6 days and 13 hours ahead.
    std::time_t t = std::time(nullptr) + 7 * 86400;
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 3;
    local.tm_min = 0;
    local.tm_sec = 0;
    // The daylight saving flag was filled in for the current time of day and may not hold at
    // 03:00; -1 makes mktime work it out again.
    local.tm_isdst = -1;
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&local)));
}

// Picks the row with the lowest id by comparing them all, so the order in which the rows arrive
// does not matter. An empty table gives nullopt. Each row must carry an id, since the lookup is
// dereferenced unchecked.
std::optional<db::Row> first_row(db::MigrationContext& ctx) {
    std::optional<db::Row> first;
    std::int64_t first_id = 0;
    for (auto& row : ctx.rows(kTable)) {
        const std::int64_t rid = db::value_to_int(*field_of(row, "id"));
        if (!first || rid < first_id) {
            first = row;
            first_id = rid;
        }
    }
    return first;
}

// Writes the columns of the first step only: should_remove_missing does not exist until the third.
// The rebuild flag starts as false here and is turned on by the second step.
void insert_first(db::MigrationContext& ctx) {
    ctx.insert(kTable, {{"is_rebuild_index_scheduled", Value(false)},
                        {"rebuild_index_schedule_days", Value(std::int64_t{7})},
                        {"hour_of_day_to_rebuild_index", Value(std::int64_t{3})},
                        {"update_index_seconds", Value(std::int64_t{120})},
                        {"update_index_skew_offset_seconds", Value(std::int64_t{600})},
                        {"next_scheduled_rebuild_index", Value(next_week_at_three())}});
}

// The way back from insert_first clears the whole table, not just the row that was inserted.
void delete_rows(db::MigrationContext& ctx) {
    ctx.execute(std::string("DELETE FROM ") + kTable);
}

// Builds the data step for either direction. The flag is captured by value because the step runs
// after this function has returned. Without a row it does nothing, and going back writes false
// whatever the row held before the second step.
db::DataStep set_first_scheduled(bool on) {
    return [on](db::MigrationContext& ctx) {
        if (auto row = first_row(ctx))
            ctx.update(kTable, db::value_to_int(*field_of(*row, "id")),
                       {{"is_rebuild_index_scheduled", Value(on)}});
    };
}

// A value of the record as the settings store writes it.
std::optional<std::string> store_text(const std::string& field, const Value& v) {
    // Null has no text form; copy_into_store turns this nullopt into a null in the store's row.
    if (db::is_null(v)) return std::nullopt;
    // The capitalised words are among the spellings copy_from_store reads back as true or false.
    if (field == "is_rebuild_index_scheduled" || field == "should_remove_missing")
        return db::value_to_bool(v) ? "True" : "False";
    if (field == "next_scheduled_rebuild_index") {
        // The date can arrive as a DateTime or as text, so both forms are brought to one type
        // before formatting.
        const auto t = std::get_if<db::DateTime>(&v) ? std::get<db::DateTime>(v)
                                                     : db::parse_datetime(db::value_to_string(v));
        std::string text = db::format_datetime(std::chrono::floor<std::chrono::seconds>(t));
        // Index 10 is the character just after a ten-character date, so 2024-05-06 03:00:00
        // becomes 2024-05-06T03:00:00 before the offset is appended. Fractions of a second are
        // already dropped.
        text[10] = 'T';
        return text + "+00:00";
    }
    // What remains are the four integer fields.
    return std::to_string(db::value_to_int(v));
}

// The record's values into the store's rows of the same names; rows the store does not have
// yet are not made (the store's defaults apply when it creates them).
void copy_into_store(db::MigrationContext& ctx) {
    auto row = first_row(ctx);
    // Without a record there is nothing to carry over, and the store keeps what it has.
    if (!row) return;
    for (const auto& setting : ctx.rows(kSettings)) {
        const auto name = field_of(setting, "name");
        if (!name || db::is_null(*name)) continue;
        const std::string n = db::value_to_string(*name);
        // The settings table also holds rows of other names; those must stay untouched.
        if (std::find(kFields.begin(), kFields.end(), n) == kFields.end()) continue;
        const auto v = field_of(*row, n);
        if (!v) continue;
        const auto text = store_text(n, *v);
        // A null in the record overwrites the stored value with null instead of leaving the old
        // one in place.
        ctx.update(kSettings, db::value_to_int(*field_of(setting, "id")),
                   {{"value", text ? Value(*text) : Value()}});
    }
}

// The record again, from the store's current values (a field the store lacks keeps the
// record's default).
void copy_from_store(db::MigrationContext& ctx) {
    // These are the defaults as of the third step, so the rebuild flag is true here, unlike in
    // insert_first. The next rebuild time starts as null, not as a computed date.
    db::Row values = {{"is_rebuild_index_scheduled", Value(true)},
                      {"rebuild_index_schedule_days", Value(std::int64_t{7})},
                      {"hour_of_day_to_rebuild_index", Value(std::int64_t{3})},
                      {"update_index_seconds", Value(std::int64_t{120})},
                      {"update_index_skew_offset_seconds", Value(std::int64_t{600})},
                      {"next_scheduled_rebuild_index", Value()},
                      {"should_remove_missing", Value(false)}};
    for (const auto& setting : ctx.rows(kSettings)) {
        const auto name = field_of(setting, "name");
        const auto text = field_of(setting, "value");
        // A stored null counts as no value, so the default above survives it.
        if (!name || db::is_null(*name) || !text || db::is_null(*text)) continue;
        const std::string n = db::value_to_string(*name);
        const std::string t = db::value_to_string(*text);
        for (auto& [field, v] : values) {
            if (field != n) continue;
            // Each field is parsed on its own, so one bad text costs only that field: "21" becomes
            // 21, while "abc" makes stoll throw and the default stays. The flags cannot fail this
            // way; a text other than the three accepted ones means false.
            try {
                if (field == "is_rebuild_index_scheduled" || field == "should_remove_missing")
                    v = Value(t == "True" || t == "true" || t == "1");
                else if (field == "next_scheduled_rebuild_index")
                    v = Value(db::parse_datetime(t));
                else
                    v = Value(std::int64_t{std::stoll(t)});
            } catch (const std::exception&) {
                // An unreadable stored value leaves the record's default.
            }
        }
    }
    // The row is inserted even when the store is empty, so the way back leaves a record made of
    // defaults.
    ctx.insert(kTable, values);
}

// The table as the first step creates it. Later steps change the rebuild flag's default and add
// should_remove_missing, so putting either change here would clash with them.
db::TableDef initial_table() {
    return {.name = kTable,
            .columns = {id(), boolean("is_rebuild_index_scheduled", false),
                        integer("rebuild_index_schedule_days", 7),
                        integer("hour_of_day_to_rebuild_index", 3),
                        integer("update_index_seconds", 120),
                        integer("update_index_skew_offset_seconds", 600),
                        col("next_scheduled_rebuild_index", ColumnKind::DateTime, true)}};
}

}  // namespace

// Registers four steps, each depending on the one before it. A change to the schema belongs in a
// further step, because databases that have already run these would not pick up an edit to them.
void add_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = "search",
         .name = "0001_search_engine_settings",
         .operations = {db::CreateModel(initial_table()), db::RunCode(insert_first, delete_rows)}});
    // The new default does not reach the row insert_first wrote with an explicit false, so the
    // data step switches that row as well.
    r.add({.app = "search",
           .name = "0002_elasticsearch_search_engine_settings",
           .dependencies = {{"search", "0001_search_engine_settings"}},
           .operations = {db::AlterField(kTable, boolean("is_rebuild_index_scheduled", true)),
                          db::RunCode(set_first_scheduled(true), set_first_scheduled(false))}});
    r.add({.app = "search",
           .name = "0003_should_remove_missing_flag",
           .dependencies = {{"search", "0002_elasticsearch_search_engine_settings"}},
           .operations = {db::AddField(kTable, boolean("should_remove_missing", false))}});
    // The copy must come before the table is dropped. On the way back the order is reversed: the
    // table is there again before copy_from_store inserts into it.
    r.add({.app = "search",
           .name = "0004_delete_searchenginesettings",
           .dependencies = {{"search", "0003_should_remove_missing_flag"}},
           .later_dependencies = {{"settings", "0002_settings_unique_name"}},
           .operations = {db::RunCode(copy_into_store, copy_from_store), db::DeleteModel(kTable)}});
}

// Ties the module into the application through callbacks. It depends on settings because the
// fourth step reads and updates that module's table.
framework::App app() {
    framework::App a;
    a.name = "search";
    a.depends_on = {"settings"};
    a.verbose_name = "Search";
    a.description = "The full-text search index of recorders, cameras, events and users.";
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    return a;
}

}  // namespace kestrane::search
