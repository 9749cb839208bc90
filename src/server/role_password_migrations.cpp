#include "server/role_password_migrations.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <set>

#include "framework/db/model.hpp"
#include "server/models.hpp"
#include "server/passwords.hpp"
#include "utils/logging.hpp"
#include "vault/encryption_update.hpp"

namespace kestrane::server {

namespace {

using db::Value;

constexpr const char* kServer = "server_server";
constexpr const char* kManaged = "server_managedserverprivilege";
constexpr const char* kRole = "server_userrole";
constexpr const char* kMembership = "organization_membership";
constexpr const char* kAssociation = "domain_domaingroupenterprisegroup";

// Columns of a privilege set that a role keeps under the same name besides the flags; the
// flags are the boolean columns both tables have at this point.
const std::set<std::string> kCopied = {"id", "name", "group_id", "is_editable", "removalDate"};
// Any of these flags makes a role allow everything.
const std::set<std::string> kAllowAllFlags = {"Users", "Views", "UserViews", "Cases"};

const Value& field(const db::Row& row, const std::string& name) {
    static const Value null;
    for (const auto& [n, v] : row)
        if (n == name) return v;
    return null;
}

// The columns of `from` that `to` has as well, in the order of `from`.
std::vector<std::string> shared_columns(db::MigrationContext& ctx, const std::string& from,
                                        const std::string& to) {
    std::vector<std::string> out;
    const auto& target = ctx.state().table(to);
    for (const auto& c : ctx.state().table(from).columns)
        if (target.column(c.name) && (kCopied.count(c.name) || c.kind == db::ColumnKind::Bool))
            out.push_back(c.name);
    return out;
}

std::set<std::int64_t> ids_of(db::MigrationContext& ctx, const std::string& table) {
    std::set<std::int64_t> out;
    for (auto& r :
         ctx.query("SELECT " + ctx.dialect().quote("id") + " FROM " + ctx.dialect().quote(table)))
        out.insert(db::value_to_int(r[0]));
    return out;
}

// At most 20 ids, then how many more there are.
template <class Ids>
std::string id_list(const Ids& ids) {
    std::string out;
    std::size_t n = 0;
    for (auto id : ids) {
        if (n == 20) {
            out += " and " + std::to_string(ids.size() - 20) + " more";
            break;
        }
        out += (n++ ? ", " : "") + std::to_string(id);
    }
    return out;
}

// ---- privilege sets and user roles ----

void migrate_priv_to_userrole_now(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    const auto columns = shared_columns(ctx, kManaged, kRole);
    const auto taken = ids_of(ctx, kRole);
    std::vector<db::Row> roles;
    std::vector<std::int64_t> collisions;
    for (const auto& set : ctx.rows(kManaged)) {
        const std::int64_t id = db::value_to_int(field(set, "id"));
        if (taken.count(id)) {
            collisions.push_back(id);
            continue;
        }
        db::Row role;
        bool allow_all = !db::value_to_bool(field(set, "is_editable"));
        for (const auto& c : columns) {
            const Value& v = field(set, c);
            role.emplace_back(c, v);
            if (kAllowAllFlags.count(c) && !db::is_null(v) && db::value_to_bool(v))
                allow_all = true;
        }
        // Never false: an editable set without those flags leaves the choice open.
        role.emplace_back("allowAll", allow_all ? Value(true) : Value());
        role.emplace_back("slug", Value(db::generate_slug()));
        for (const char* p : {"ptzPriority", "remoteClientPriority", "twoWayAudioPriority"})
            role.emplace_back(p, Value(std::int64_t{1}));
        roles.push_back(std::move(role));
    }
    // Keeping the stored role and still pointing the memberships of the privilege set at its id
    // would hand those users the privileges of an unrelated role.
    if (!collisions.empty())
        throw db::DatabaseError(
            "the privilege sets with ids " + id_list(collisions) +
            " cannot become user roles: user roles with these ids exist already. Nothing was "
            "changed; give those roles other ids or remove them, then migrate again");
    for (const auto& role : roles) ctx.insert(kRole, role);
    ctx.execute("UPDATE " + q.quote(kMembership) + " SET " + q.quote("userRole_id") + " = " +
                q.quote("privilege_id"));
    ctx.execute("UPDATE " + q.quote(kAssociation) + " SET " + q.quote("userRole_id") + " = " +
                q.quote("managedServerPrivilege_id"));
}

// A link column that goes back to the privilege set of its role: rows whose role is carried
// back take the role's id; the others are emptied where the column allows it.
struct BackLink {
    const char* table;
    const char* column;
    const char* what;
};

void migrate_userrole_to_priv_now(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    const auto columns = shared_columns(ctx, kRole, kManaged);
    const std::string carried = "SELECT " + q.quote("id") + " FROM " + q.quote(kRole) + " WHERE " +
                                q.quote("group_id") + " IS NOT NULL";
    const std::string not_carried = q.quote("userRole_id") + " IS NULL OR " +
                                    q.quote("userRole_id") + " NOT IN (" + carried + ")";
    const std::vector<BackLink> links = {
        {kMembership, "privilege_id", "memberships"},
        {kAssociation, "managedServerPrivilege_id", "directory group associations"}};
    // Checked before anything changes.
    for (const auto& l : links) {
        const db::ColumnDef* c = ctx.state().table(l.table).column(l.column);
        if (!c || c->null) continue;
        std::vector<std::int64_t> rows;
        std::set<std::int64_t> roles;
        for (auto& r :
             ctx.query("SELECT " + q.quote("id") + ", " + q.quote("userRole_id") + " FROM " +
                       q.quote(l.table) + " WHERE " + not_carried + " ORDER BY " + q.quote("id"))) {
            rows.push_back(db::value_to_int(r[0]));
            if (!db::is_null(r[1])) roles.insert(db::value_to_int(r[1]));
        }
        if (rows.empty()) continue;
        throw db::DatabaseError(
            std::string("the ") + l.what + " with ids " + id_list(rows) +
            " have no privilege set to go back to: their user role is missing or has no group" +
            (roles.empty() ? std::string() : " (user roles " + id_list(roles) + ")") +
            ", and their privilege link cannot be empty. Nothing was changed; remove them or "
            "give them a role that belongs to a group, then downgrade again");
    }

    const auto taken = ids_of(ctx, kManaged);
    for (const auto& role : ctx.rows(kRole)) {
        if (db::is_null(field(role, "group_id"))) continue;
        if (taken.count(db::value_to_int(field(role, "id")))) continue;
        db::Row set;
        for (const auto& c : columns) set.emplace_back(c, field(role, c));
        ctx.insert(kManaged, set);
    }
    for (const auto& l : links) {
        ctx.execute("UPDATE " + q.quote(l.table) + " SET " + q.quote(l.column) + " = " +
                    q.quote("userRole_id") + " WHERE " + q.quote("userRole_id") + " IN (" +
                    carried + ")");
        ctx.execute("UPDATE " + q.quote(l.table) + " SET " + q.quote(l.column) + " = NULL WHERE " +
                    not_carried);
    }
}

// The step's writes as one transaction, also where the migration itself cannot be one.
template <class F>
void in_one_transaction(db::MigrationContext& ctx, F&& fn) {
    db::Atomic a(ctx.db());
    fn(ctx);
    a.commit();
}

// ---- stored recorder passwords ----

utils::Logger installer_logger(db::MigrationContext& ctx) {
    if (ctx.logger()) return ctx.logger();
    return utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
}

struct StoredPassword {
    std::int64_t id = 0;
    std::string text;
};

// Every server row with a stored password, removed ones included.
std::vector<StoredPassword> stored_passwords(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    std::vector<StoredPassword> out;
    for (auto& r : ctx.query("SELECT " + q.quote("id") + ", " + q.quote("password") + " FROM " +
                             q.quote(kServer) + " WHERE " + q.quote("password") +
                             " IS NOT NULL ORDER BY " + q.quote("id")))
        out.push_back({db::value_to_int(r[0]), db::value_to_string(r[1])});
    return out;
}

// The number of characters of a UTF-8 text (the column's limit counts characters).
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

ServerPasswordSecrets required_secrets() {
    auto secrets = server_password_secrets();
    if (!secrets) throw db::DatabaseError(NO_SERVER_PASSWORD_KEY_TEXT);
    return *secrets;
}

// Writes new password texts. An engine's error text repeats the statement's values, which
// here are enciphered passwords: only its own first part is passed on.
void store_passwords(db::MigrationContext& ctx,
                     const std::vector<std::pair<std::int64_t, std::string>>& texts) {
    for (const auto& [id, text] : texts) {
        try {
            ctx.update(kServer, id, {{"password", Value(text)}});
        } catch (const std::exception& e) {
            std::string why = e.what();
            why = why.substr(0, std::min(why.find(" while executing"), why.find('\n')));
            throw db::DatabaseError("the password of the server with id " + std::to_string(id) +
                                    " cannot be stored: " + why);
        }
    }
}

// Converts every stored password with `convert` first and writes them only when all succeeded
// and all fit the column as it is at this point of the history.
template <class F>
void reencipher(db::MigrationContext& ctx, const char* from_form, F&& convert) {
    const auto stored = stored_passwords(ctx);
    if (stored.empty()) return;
    const ServerPasswordSecrets secrets = required_secrets();
    const vault::EncryptionUpdate update(secrets.vault_keys);
    const db::ColumnDef* column = ctx.state().table(kServer).column("password");
    const std::size_t limit =
        column && column->kind == db::ColumnKind::Char ? column->max_length : 0;
    std::vector<std::pair<std::int64_t, std::string>> converted;
    std::vector<std::int64_t> too_long;
    for (const auto& p : stored) {
        try {
            converted.emplace_back(p.id, convert(update, p.text, secrets.key));
        } catch (const std::exception& e) {
            // The error text of the helpers names the fault, never the bytes.
            throw db::DatabaseError("the stored password of the server with id " +
                                    std::to_string(p.id) + " cannot be read in the " + from_form +
                                    " form (" + e.what() + "). No password was changed");
        }
        if (limit && converted.back().second.size() > limit) too_long.push_back(p.id);
    }
    // The column is widened only by the next step; a longer text would be refused by some
    // engines and cut by others.
    if (!too_long.empty())
        throw db::DatabaseError("the passwords of the servers with ids " + id_list(too_long) +
                                " are longer than " + std::to_string(limit) +
                                " characters in their new form and do not fit the password "
                                "column yet. No password was changed; give these recorders "
                                "shorter passwords, then migrate again");
    in_one_transaction(ctx, [&](db::MigrationContext& c) { store_passwords(c, converted); });
}

}  // namespace

void migrate_priv_to_userrole(db::MigrationContext& ctx) {
    in_one_transaction(ctx, migrate_priv_to_userrole_now);
}

void migrate_userrole_to_priv(db::MigrationContext& ctx) {
    in_one_transaction(ctx, migrate_userrole_to_priv_now);
}

void update_server_aes_passwords(db::MigrationContext& ctx) {
    reencipher(
        ctx, "RC4",
        [](const vault::EncryptionUpdate& u, const std::string& text, const std::string& key) {
            return u.encrypt_aes_password(u.decrypt_arc4_password(text, key), key);
        });
}

void update_server_arc4_passwords(db::MigrationContext& ctx) {
    reencipher(
        ctx, "AES",
        [](const vault::EncryptionUpdate& u, const std::string& text, const std::string& key) {
            return u.encrypt_arc4_password(u.decrypt_aes_password(text, key), key);
        });
}

void reset_server_passwords_over_limit(db::MigrationContext& ctx) {
    std::optional<std::string> empty_text;
    for (const auto& p : stored_passwords(ctx)) {
        if (characters(p.text) <= MAX_SERVER_PASSWORD_LENGTH) continue;
        if (!empty_text) {
            const auto secrets = required_secrets();
            empty_text =
                vault::CredentialsVault(secrets.key, secrets.vault_keys, installer_logger(ctx))
                    .b64enc_from_clear("");
            if (empty_text->empty())
                throw db::DatabaseError("the stored form of an empty password cannot be made");
        }
        // The generic text form of a row at this point of the history.
        installer_logger(ctx)->info(
            "Resetting password for server {server} with id {server_id}",
            fmt::arg("server", "Server object (" + std::to_string(p.id) + ")"),
            fmt::arg("server_id", p.id));
        store_passwords(ctx, {{p.id, *empty_text}});
    }
}

}  // namespace kestrane::server
