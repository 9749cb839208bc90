/*
 * Rewrites and deletes existing rows as steps of schema migrations. The steps use SQL built from
 * table and column names, not the model classes, and where they need the layout they take it from
 * the migration's own state, which describes the tables at that point. Long identifier lists and
 * bulk inserts are split into several statements. The deletion helper follows references through
 * that layout and is shared by the steps that drop scheduled actions and configuration saves. The
 * other steps link servers to site rows, make user names distinct and convert the dynamic DNS flag
 * to a status and back.
 */
#include "server/data_migrations.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "messaging/site_registry.hpp"

namespace kestrane::server {

namespace {

using db::ColumnKind;
using db::Value;

constexpr const char* kServer = "server_server";
constexpr const char* kAction = "schedule_scheduledaction";
constexpr const char* kConfigSave = "server_scheduledconfigsave";
constexpr const char* kDdnsStatus = "server_ddnsstatus";

// These are row identifiers stored in the database, so they must keep matching existing data and
// cannot be renumbered freely.
constexpr std::int64_t kMaintenanceUpdateType = 6;
constexpr std::int64_t kConfigSaveUpdateType = 8;
constexpr std::int64_t kNotConfigured = 1;
constexpr std::int64_t kPending = 3;

// Identifiers bound per statement; well below every engine's limit of bound values.
constexpr std::size_t kIdsPerStatement = 500;

// Makes null and empty text equal, so the steps below need only one test for both.
std::string text_or_empty(const Value& v) {
    return db::is_null(v) ? std::string() : db::value_to_string(v);
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    // The size test has to come first: std::equal with three iterators reads as many characters
    // from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool all_digits(const std::string& s) {
    // The limit of three digits and the refusal of empty text let callers pass the result to
    // std::stoi, which would otherwise throw on an empty or overlong number.
    return !s.empty() && s.size() <= 3 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Four decimal parts of 0 to 255 separated by dots, nothing else.
bool dotted_ipv4(const std::string& s) {
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = s.find('.', pos);
        std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // The digit test must come before stoi. It also refuses empty parts, so "10.0.0." fails on
        // its last part, while "10.0.0" gets through the loop and fails the count of four.
        if (!all_digits(part) || std::stoi(part) > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

bool ipv6(const std::string& s) {
    if (s.find(':') == std::string::npos) return false;
    in6_addr out{};
    return ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

// `first` is the number of the first marker: first 3 and count 2 give the markers for parameters 3
// and 4. Numbering starts at 1 in each statement.
std::string placeholders(const db::Dialect& d, std::size_t first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? ", " : "") + d.placeholder(static_cast<int>(first + i));
    return out;
}

// The key column of a table of the layout: its primary key, else "id".
std::string key_column(const db::TableDef& t) {
    // Takes the first column marked as primary key, so a table with a key of several columns is
    // addressed by the first alone.
    for (const auto& c : t.columns)
        if (c.primary_key) return c.name;
    return "id";
}

// Runs `sql_prefix IN (...)` over the identifiers, a part at a time; returns the rows of a
// query or the changed-row count of a statement, summed.
std::vector<std::int64_t> select_in_parts(db::MigrationContext& ctx, const std::string& prefix,
                                          const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    // 1200 identifiers make three statements of 500, 500 and 200. An empty list runs none, which
    // avoids an empty IN ().
    for (std::size_t i = 0; i < ids.size(); i += kIdsPerStatement) {
        std::vector<Value> params;
        for (std::size_t j = i; j < ids.size() && j < i + kIdsPerStatement; ++j)
            params.emplace_back(ids[j]);
        for (auto& r : ctx.query(
                 prefix + " IN (" + placeholders(ctx.dialect(), 1, params.size()) + ")", params))
            out.push_back(db::value_to_int(r.at(0)));
    }
    return out;
}

long long delete_in_parts(db::MigrationContext& ctx, const std::string& prefix,
                          const std::vector<std::int64_t>& ids) {
    long long n = 0;
    for (std::size_t i = 0; i < ids.size(); i += kIdsPerStatement) {
        std::vector<Value> params;
        for (std::size_t j = i; j < ids.size() && j < i + kIdsPerStatement; ++j)
            params.emplace_back(ids[j]);
        // Adds up the row counts of the separate statements, so the caller sees one total.
        n += ctx.db().execute(
            prefix + " IN (" + placeholders(ctx.dialect(), 1, params.size()) + ")", params);
    }
    return n;
}

std::vector<std::int64_t> actions_of_type(db::MigrationContext& ctx, std::int64_t type) {
    const auto& q = ctx.dialect();
    std::vector<std::int64_t> ids;
    for (auto& r : ctx.query("SELECT " + q.quote("id") + " FROM " + q.quote(kAction) + " WHERE " +
                                 q.quote("updateType_id") + " = :p1",
                             {Value(type)}))
        ids.push_back(db::value_to_int(r.at(0)));
    return ids;
}

}  // namespace

bool is_ip_address_valid(const std::string& text) {
    std::string address = text;
    std::string prefix;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        address = text.substr(0, slash);
        prefix = text.substr(slash + 1);
        // Refuses a slash with nothing after it, so an empty prefix further down can only mean
        // that there was no slash.
        if (!all_digits(prefix)) return false;
    }
    if (dotted_ipv4(address)) return prefix.empty() || std::stoi(prefix) <= 32;
    if (ipv6(address)) return prefix.empty() || std::stoi(prefix) <= 128;
    return false;
}

void ensure_ddns_status(db::MigrationContext& ctx, std::int64_t id, const std::string& name) {
    const auto& q = ctx.dialect();
    auto n = ctx.query("SELECT COUNT(*) FROM " + q.quote(kDdnsStatus) + " WHERE " + q.quote("id") +
                           " = :p1 AND " + q.quote("name") + " = :p2",
                       {Value(id), Value(name)});
    // Inserts only when the row is absent, so running the step again adds no second one.
    if (db::value_to_int(n.at(0).at(0)) == 0)
        ctx.insert(kDdnsStatus, {{"id", Value(id)}, {"name", Value(name)}});
}

// Works depth first: for each column that refers to this table it finds the referring rows,
// deletes them by the same function, and only then deletes the rows asked for. Rows that refer
// through a nullable column are deleted too, not set to null. The result counts only the final
// delete on `table`, not the rows removed on the way.
long long delete_for_good(db::MigrationContext& ctx, const std::string& table,
                          const std::vector<std::int64_t>& ids) {
    // Ends the recursion when no row refers to the ones being deleted.
    if (ids.empty()) return 0;
    const auto& q = ctx.dialect();
    const auto& tables = ctx.state().tables;
    const std::string key = key_column(ctx.state().table(table));
    // Referring rows go first: PostgreSQL checks every constraint at once.
    for (const auto& [name, def] : tables) {
        const std::string child_key = key_column(def);
        for (const auto& c : def.columns) {
            if (c.references != table || c.name == child_key) continue;
            // The identifiers are key values, so a column that refers to some other column cannot
            // be compared with them. An empty references_column is taken to mean the key.
            if (!c.references_column.empty() && c.references_column != key) continue;
            std::vector<std::int64_t> children =
                select_in_parts(ctx,
                                "SELECT " + q.quote(child_key) + " FROM " + q.quote(name) +
                                    " WHERE " + q.quote(c.name),
                                ids);
            // In a table that refers to itself, a child already in the list is deleted by the
            // statement at the end anyway. Without this step a row that names itself as parent
            // would start the same call again without end.
            if (name == table)
                std::erase_if(children, [&](std::int64_t child) {
                    return std::find(ids.begin(), ids.end(), child) != ids.end();
                });
            delete_for_good(ctx, name, children);
        }
    }
    return delete_in_parts(ctx, "DELETE FROM " + q.quote(table) + " WHERE " + q.quote(key), ids);
}

// Each row must hold one value per entry of `columns`, in that order. `batch` must be at least 1,
// since the loop advances by it. No rows means no statement.
void insert_in_batches(db::MigrationContext& ctx, const std::string& table,
                       const std::vector<std::string>& columns,
                       const std::vector<std::vector<Value>>& rows, std::size_t batch) {
    const auto& q = ctx.dialect();
    std::string cols;
    for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + q.quote(c);
    for (std::size_t i = 0; i < rows.size(); i += batch) {
        std::string values;
        std::vector<Value> params;
        for (std::size_t j = i; j < rows.size() && j < i + batch; ++j) {
            // Markers go on from the values already collected: with two columns the first row
            // takes parameters 1 and 2 and the second takes 3 and 4. The numbering has to be
            // computed before the row's values are appended.
            values +=
                (j == i ? "(" : ", (") + placeholders(q, params.size() + 1, rows[j].size()) + ")";
            params.insert(params.end(), rows[j].begin(), rows[j].end());
        }
        ctx.execute("INSERT INTO " + q.quote(table) + " (" + cols + ") VALUES " + values, params);
    }
}

void remove_maintenance_from_scheduledaction(db::MigrationContext& ctx) {
    // Rows of other tables that refer to these actions are deleted with them.
    delete_for_good(ctx, kAction, actions_of_type(ctx, kMaintenanceUpdateType));
}

void update_server_domain_name(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    using Key = std::pair<std::string, std::string>;  // (address, MAC)
    // Gives servers addressed by host name a row in the site table. It collects them, inserts the
    // sites in bulk, reads the table back to learn the new identifiers, and then sets hostname_id.
    // Address and MAC together form the key that connects the two reads, stored as the site's
    // domain and name.
    std::vector<std::vector<Value>> queued;
    std::map<Key, std::int64_t> remembered;
    for (auto& r :
         ctx.query("SELECT " + q.quote("id") + ", " + q.quote("address") + ", " +
                   q.quote("serial") + ", " + q.quote("mac") + " FROM " + q.quote(kServer) +
                   " WHERE " + q.quote("removalDate") + " IS NULL AND " + q.quote("hostname_id") +
                   " IS NULL ORDER BY " + q.quote("id"))) {
        const std::string address = text_or_empty(r.at(1));
        const std::string serial = text_or_empty(r.at(2));
        const std::string mac = text_or_empty(r.at(3));
        // An empty address names no host; an address equal to the serial is the serial.
        if (address.empty() || (!serial.empty() && equal_ignoring_case(address, serial))) continue;
        // Numeric addresses get no site row; only what is left is treated as a host name.
        if (is_ip_address_valid(address)) continue;
        queued.push_back({Value(address), Value(mac)});
        remembered[{address, mac}] = db::value_to_int(r.at(0));
    }
    // With nothing to link, the site table is neither created nor read.
    if (queued.empty()) return;

    {
        // The site table of the listeners, as the site registry makes it where it is missing.
        db::Database::Lease lease(ctx.db());
        messaging::ensure_site_table(lease.session());
    }
    insert_in_batches(ctx, kSiteTable, {"domain", "name"}, queued, kSiteBatchSize);

    std::map<Key, std::int64_t> sites;
    // In id order a later row replaces an earlier one with the same domain and name, so the
    // servers are linked to the newest match, not to an older row.
    for (auto& r :
         ctx.query("SELECT " + q.quote("id") + ", " + q.quote("domain") + ", " + q.quote("name") +
                   " FROM " + q.quote(kSiteTable) + " ORDER BY " + q.quote("id"))) {
        const std::string name = text_or_empty(r.at(2));
        // Sites with protected names are left out of the map, so no server can be linked to one.
        if (std::find(kProtectedSiteNames.begin(), kProtectedSiteNames.end(), name) !=
            kProtectedSiteNames.end())
            continue;
        sites[{text_or_empty(r.at(1)), name}] = db::value_to_int(r.at(0));
    }
    for (const auto& [key, server] : remembered) {
        auto site = sites.find(key);
        if (site == sites.end()) continue;
        ctx.execute("UPDATE " + q.quote(kServer) + " SET " + q.quote("hostname_id") +
                        " = :p1 WHERE " + q.quote("id") + " = :p2",
                    {Value(site->second), Value(server)});
    }
}

// Finds servers that share group, user name and address and gives all members of such a set new
// user names, the first one included. The first set, with user name "admin" and two servers,
// becomes "admin-0-0" and "admin-0-1". The set number keeps names apart between sets that share a
// user name.
void update_conflicting_servers(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    const std::string cols =
        q.quote("group_id") + ", " + q.quote("username") + ", " + q.quote("address");
    // Ordering by the smallest id fixes the set numbers, so the same data gives the same names.
    // The sets are read completely before the first rename, which would otherwise change the
    // grouping.
    auto groups = ctx.query("SELECT " + cols + " FROM " + q.quote(kServer) + " GROUP BY " + cols +
                            " HAVING COUNT(*) > 1 ORDER BY MIN(" + q.quote("id") + ")");
    for (std::size_t c = 0; c < groups.size(); ++c) {
        const auto& g = groups[c];
        const std::string base = text_or_empty(g.at(1)) + "-" + std::to_string(c);
        auto members =
            ctx.query("SELECT " + q.quote("id") + " FROM " + q.quote(kServer) + " WHERE " +
                          q.quote("group_id") + " = :p1 AND " + q.quote("username") +
                          " = :p2 AND " + q.quote("address") + " = :p3 ORDER BY " + q.quote("id"),
                      {g.at(0), g.at(1), g.at(2)});
        for (std::size_t k = 0; k < members.size(); ++k)
            ctx.update(kServer, db::value_to_int(members[k].at(0)),
                       {{"username", Value(base + "-" + std::to_string(k))}});
    }
}

void update_server_domain_status_to_dynamic(db::MigrationContext& ctx) {
    // The two status rows must exist before the update, which writes their identifiers into
    // ddnsStatus_id.
    ensure_ddns_status(ctx, kNotConfigured, "Not Configured");
    ensure_ddns_status(ctx, kPending, "Pending");
    const auto& q = ctx.dialect();
    // Has no WHERE, so removed servers are converted as well. A true flag becomes 3; false and
    // null both take the ELSE branch and become 1.
    ctx.execute("UPDATE " + q.quote(kServer) + " SET " + q.quote("ddnsStatus_id") +
                    " = CASE WHEN " + q.quote("dynamicDNS") + " = " +
                    q.bind_expr(ColumnKind::Bool, ":p1") + " THEN " + std::to_string(kPending) +
                    " ELSE " + std::to_string(kNotConfigured) + " END",
                {q.bind_value(ColumnKind::Bool, Value(true))});
}

// The reverse of the step above: status 1 gives false and anything else gives true, including a
// null status, because a comparison with null is not true. A flag converted there and back keeps
// its value: true to 3 to true, false to 1 to false.
void update_server_domain_status_to_static(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    // The binding depends on how the column is declared in the layout, so the column must be part
    // of it when this step runs. If it is not, the step throws before changing a row.
    const db::ColumnDef* flag = ctx.state().table(kServer).column("dynamicDNS");
    if (!flag) throw db::DatabaseError("server_server has no dynamicDNS column at this point");
    ctx.execute("UPDATE " + q.quote(kServer) + " SET " + q.quote("dynamicDNS") + " = CASE WHEN " +
                    q.quote("ddnsStatus_id") + " = :p1 THEN " + q.typed_bind(*flag, ":p2") +
                    " ELSE " + q.typed_bind(*flag, ":p3") + " END",
                {Value(kNotConfigured), q.bind_value(ColumnKind::Bool, Value(false)),
                 q.bind_value(ColumnKind::Bool, Value(true))});
}

void remove_scheduled_config_saves(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    // Collects the key of each scheduled configuration save, without a condition, so the table is
    // emptied.
    std::vector<std::int64_t> saves;
    for (auto& r : ctx.query("SELECT " + q.quote("id") + " FROM " + q.quote(kConfigSave)))
        saves.push_back(db::value_to_int(r.at(0)));
    delete_for_good(ctx, kConfigSave, saves);
    // Runs after the saves are gone and removes the actions of that type, together with rows that
    // still refer to them.
    delete_for_good(ctx, kAction, actions_of_type(ctx, kConfigSaveUpdateType));
}

}  // namespace kestrane::server
