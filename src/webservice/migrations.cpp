/*
 * Records how the gateway tables came to their present shape, as twelve numbered steps that create
 * tables, change columns or run code over stored rows. add_migrations() hands the steps to the
 * registry in order; the helpers above it build columns or do the row work of a single step. Row
 * helpers first collect the rows they need and then update them by id. Code that has to be
 * reversible comes as a pair, forward and back, with a no-op where one direction has nothing to
 * do. The two password steps depend on each other's order, both forward and back.
 */
#include "webservice/migrations.hpp"

#include <spdlog/spdlog.h>

#include "framework/db/history.hpp"
#include "framework/db/model.hpp"
#include "utils/logging.hpp"
#include "vault/encryption_update.hpp"
#include "vault/vault_keys.hpp"
#include "webservice/passwords.hpp"

namespace kestrane::webservice {

namespace {

namespace db = framework::db;
using db::ColumnDef;
using db::ColumnKind;
using db::Value;
using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;
using db::history::join;

// The steps name tables and columns as plain text, not through the models, so a later change to a
// model does not alter what an earlier step creates. A renamed table needs a new step here, not an
// edit of these names.
constexpr const char* kStatus = "webservice_webservicestatus";
constexpr const char* kGateway = "webservice_webservice";
constexpr const char* kProduct = "webservice_webserviceproduct";
constexpr const char* kUpdate = "webservice_webservicescheduledupdate";
constexpr const char* kGatewayPrefs = "webservice_webservicelistpreferences";
constexpr const char* kUpcomingPrefs = "webservice_upcomingwebserviceactionslistprefs";
constexpr const char* kUser = "organization_enterpriseuser";
// The length both password columns get in 0001 and get back when 0011 is undone. It is compared
// with std::string::size(), so it counts bytes.
constexpr std::size_t kOlderPasswordLength = 150;

// A filter column: bounded text, empty for existing rows.
ColumnDef filt(std::string name, int len) {
    // The column is not nullable, so the default is what lets AddField put it into a table that
    // already has rows.
    ColumnDef c = chr(std::move(name), len);
    c.default_value = Value(std::string());
    return c;
}

// The first columns of both list-preference tables, then `rest`, then the user.
std::vector<ColumnDef> prefs(std::vector<ColumnDef> rest) {
    // For the upcoming list in 0001, `rest` brings six show flags and four filters: 4 + 10 + 1
    // gives 15 columns. Columns added by later steps are not passed through here.
    auto out = join(
        {id(), filt("name", 255), filt("sort_field", 100), integer("results_per_page", 10)}, rest);
    out.push_back(fk("user_id", kUser));
    return out;
}

// Prefers the logger of the running migration and asks the factory for one only when there is
// none. Callers fetch it at the moment they have something to log, so a run without messages never
// gets that far.
utils::Logger installer_logger(db::MigrationContext& ctx) {
    if (ctx.logger()) return ctx.logger();
    return utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
}

// One gateway's passwords as stored, still enciphered. An empty optional means NULL in the column
// and is distinct from an empty text; the address serves the log messages only.
struct StoredPasswords {
    std::int64_t id = 0;
    std::string address;
    std::optional<std::string> password, adminPassword;
};

// Reads the whole gateway table into memory before returning, so callers do not update rows while
// still walking through them.
std::vector<StoredPasswords> stored_passwords(db::MigrationContext& ctx) {
    std::vector<StoredPasswords> out;
    for (auto& row : ctx.rows(kGateway)) {
        StoredPasswords p;
        // Values are picked by column name, so the order of the columns does not matter. A NULL
        // leaves its member at the default.
        for (auto& [name, v] : row) {
            if (name == "id") p.id = db::value_to_int(v);
            if (name == "address" && !db::is_null(v)) p.address = db::value_to_string(v);
            if (name == "password" && !db::is_null(v)) p.password = db::value_to_string(v);
            if (name == "adminPassword" && !db::is_null(v))
                p.adminPassword = db::value_to_string(v);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Moves every stored server password between the older RC4 form and the vault's AES form under
// the same key. Empty texts stay as they are; a text that does not decipher is left as it is
// and logged without its content.
void reencipher_passwords(db::MigrationContext& ctx, bool to_vault_form) {
    // Fetched at the first non-empty password, so a table without one never asks for the key. The
    // fetch stands outside the try block: an exception there ends the whole step, whereas a
    // failure on one row does not.
    std::optional<std::string> key;
    const vault::EncryptionUpdate update(vault::vault_keys());
    for (const auto& p : stored_passwords(ctx)) {
        // NULL and empty texts hold nothing to decipher. Only the `password` column is converted;
        // `adminPassword` is read but not touched here.
        if (!p.password || p.password->empty()) continue;
        if (!key) key = PASSWORD_KEY();
        // The try block covers one row. The update comes after both deciphering and enciphering
        // have succeeded, so a text that fails either is still stored unchanged, and the loop goes
        // on with the next gateway.
        try {
            const std::string again =
                to_vault_form ? update.encrypt_aes_password(
                                    update.decrypt_arc4_password(*p.password, *key), *key)
                              : update.encrypt_arc4_password(
                                    update.decrypt_aes_password(*p.password, *key), *key);
            ctx.update(kGateway, p.id, {{"password", Value(again)}});
        } catch (const std::exception& e) {
            installer_logger(ctx)->error(
                "password of webservice {} with id {} not re-enciphered: {}", p.address, p.id,
                e.what());
        }
    }
}

// The older columns hold at most 150 characters: longer texts become the vault text of the
// empty password under their own key.
void reset_long_passwords(db::MigrationContext& ctx) {
    // Each column has its own vault, hence two replacement texts. Each is made at most once, when
    // the first overlong text of its column turns up, and then shared by the rows that need it.
    std::optional<std::string> empty_server, empty_admin;
    for (const auto& p : stored_passwords(ctx)) {
        // A text of exactly 150 bytes fits and stays; one of 151 is replaced. The original
        // password cannot be recovered afterwards. The two columns are checked separately, so a
        // gateway may lose one password and keep the other.
        if (p.password && p.password->size() > kOlderPasswordLength) {
            if (!empty_server) empty_server = password_vault().b64enc_from_clear("");
            installer_logger(ctx)->info(
                "Resetting password for webservice {webservice} with id {webservice_id}",
                fmt::arg("webservice", p.address), fmt::arg("webservice_id", p.id));
            ctx.update(kGateway, p.id, {{"password", Value(*empty_server)}});
        }
        if (p.adminPassword && p.adminPassword->size() > kOlderPasswordLength) {
            if (!empty_admin) empty_admin = admin_password_vault().b64enc_from_clear("");
            installer_logger(ctx)->info(
                "Resetting admin password for webservice {webservice} with id {webservice_id}",
                fmt::arg("webservice", p.address), fmt::arg("webservice_id", p.id));
            ctx.update(kGateway, p.id, {{"adminPassword", Value(*empty_admin)}});
        }
    }
}

// Gateways without a slug get a new identifier each, before the column becomes required.
void fill_slugs(db::MigrationContext& ctx) {
    // Names go through the dialect's quoting, while the values are bound as parameters. Each row
    // has its own UPDATE because the slug column is unique: a single statement with one generated
    // value would give every row the same slug.
    const auto& q = ctx.dialect();
    for (auto& r : ctx.query("SELECT " + q.quote("id") + " FROM " + q.quote(kGateway) + " WHERE " +
                             q.quote("slug") + " IS NULL"))
        ctx.execute("UPDATE " + q.quote(kGateway) + " SET " + q.quote("slug") + " = :p1 WHERE " +
                        q.quote("id") + " = :p2",
                    {Value(db::generate_slug()), r[0]});
}

// Removes the rows of every user, not just one; the table itself stays.
void delete_upcoming_preferences(db::MigrationContext& ctx) {
    ctx.execute("DELETE FROM " + ctx.dialect().quote(kUpcomingPrefs));
}

// Builds a step that names no dependencies. 0001 is written out in full because it does name some.
db::Migration step(std::string name, std::vector<db::OperationPtr> operations) {
    return {.app = "webservice", .name = std::move(name), .operations = std::move(operations)};
}

}  // namespace

// A database that has already run a step will not pick up an edit to it, so schema changes belong
// in a new step at the end.
void add_migrations(db::MigrationRegistry& r) {
    // The dependencies provide the tables the foreign keys point to: product versions, scheduled
    // actions and users. Inside the step, tables come before those that refer to them: status,
    // then gateway, then products and scheduled updates. The slug starts out nullable here and
    // becomes required in 0007.
    r.add({.app = "webservice",
           .name = "0001_initial",
           .dependencies = {{"versioning", "0001_initial"},
                            {"schedule", "0001_initial"},
                            {"organization", "0001_initial"}},
           .operations = {
               db::CreateModel({.name = kStatus,
                                .columns = {id(), chr("name", 150), integer("isError", 0),
                                            integer("isWarning", 0)}}),
               db::CreateModel(
                   {.name = kGateway,
                    .columns = {id(), chr("slug", 150, true, true),
                                col("removalDate", ColumnKind::DateTime, true), chr("address", 100),
                                chr("username", 150, true), chr("password", 150, true),
                                chr("adminUsername", 150, true), chr("adminPassword", 150, true),
                                fk("webserviceStatus_id", kStatus),
                                col("additionalData", ColumnKind::Text)},
                    .indexes = {{.name = "webservice_webservice_address_username_uniq",
                                 .columns = {"address", "username"},
                                 .unique = true}}}),
               db::CreateModel({.name = kProduct,
                                .columns = {id(), fk("webservice_id", kGateway),
                                            fk("productVersion_id", "versioning_productversion")}}),
               db::CreateModel(
                   {.name = kUpdate,
                    .columns = {id(), col("removalDate", ColumnKind::DateTime, true),
                                fk("webservice_id", kGateway),
                                fk("version_id", "versioning_productversion"),
                                fk("scheduledAction_id", "schedule_scheduledaction", true)}}),
               db::CreateModel(
                   {.name = kGatewayPrefs,
                    .columns = prefs(
                        {boolean("show_address", true), boolean("show_productVersions_name", true),
                         boolean("show_platform", true), boolean("show_username", true),
                         boolean("show_adminUsername", true),
                         boolean("show_webserviceStatus_name", true),
                         boolean("show_serverCount", true), boolean("show_actionLink", true),
                         filt("address_filter", 100), filt("productVersions_name_filter", 150),
                         filt("platform_filter", 150), filt("username_filter", 150),
                         filt("adminUsername_filter", 150),
                         filt("webserviceStatus_name_filter", 150)})}),
               db::CreateModel(
                   {.name = kUpcomingPrefs,
                    .columns =
                        prefs({boolean("show_scheduledAction_status_name", true),
                               boolean("show_webservice_address", true),
                               boolean("show_scheduledAction_scheduledTime", true),
                               boolean("show_scheduledAction_updateType_name", true),
                               boolean("show_version_name", true), boolean("show_actionLink", true),
                               filt("scheduledAction_status_name_filter", 128),
                               filt("webservice_address_filter", 384),
                               filt("scheduledAction_updateType_name_filter", 128),
                               filt("version_name_filter", 128)})}),
           }});

    // Status rows that already exist get 0.
    r.add(step("0002_webservicestatus_isdetached",
               {db::AddField(kStatus, integer("isDetached", 0))}));

    r.add(step("0003_upcoming_scheduledaction_username",
               {db::AddField(kUpcomingPrefs, filt("scheduledAction_username_filter", 255)),
                db::AddField(kUpcomingPrefs, boolean("show_scheduledAction_username", true))}));

    // The upcoming list's columns changed: stored preferences start again from the defaults.
    r.add(step("0004_remove_upcoming_preferences",
               {db::RunCode(delete_upcoming_preferences, db::noop)}));

    {
        // Renaming keeps the value each user has stored, which dropping the column and adding a
        // new one would lose.
        std::vector<db::OperationPtr> ops = {
            db::RenameField(kGatewayPrefs, "show_actionLink", "show_action_link"),
            db::RenameField(kUpcomingPrefs, "show_actionLink", "show_action_link"),
            db::AddField(kGatewayPrefs, boolean("show_webserviceStatus", true)),
        };
        // Common start of the four time filter columns, for example
        // "scheduledAction_scheduledTime_end_filter". They are nullable, so existing rows need no
        // default.
        const std::string t = "scheduledAction_scheduledTime";
        ops.push_back(
            db::AddField(kUpcomingPrefs, col(t + "_duration_filter", ColumnKind::Int32, true)));
        ops.push_back(db::AddField(kUpcomingPrefs, chr(t + "_duration_period_filter", 32, true)));
        ops.push_back(
            db::AddField(kUpcomingPrefs, col(t + "_end_filter", ColumnKind::DateTime, true)));
        ops.push_back(
            db::AddField(kUpcomingPrefs, col(t + "_start_filter", ColumnKind::DateTime, true)));
        // Widened from the 128 characters of 0001 to 150.
        for (const char* f : {"scheduledAction_status_name_filter",
                              "scheduledAction_updateType_name_filter", "version_name_filter"})
            ops.push_back(db::AlterField(kUpcomingPrefs, filt(f, 150)));
        // Narrowed from 384 to 100 characters, the length of the gateway's address column.
        ops.push_back(db::AlterField(kUpcomingPrefs, filt("webservice_address_filter", 100)));
        r.add(step("0005_preferences_and_labels", std::move(ops)));
    }

    // Display labels only.
    r.add(step("0006_upcoming_start_time_label", {}));

    // A slug still NULL would make the column change fail, so filling comes first. Going back, the
    // column becomes nullable again and the generated slugs stay, since the way back for the code
    // is a no-op.
    r.add(step("0007_webservice_slug_required",
               {db::RunCode(fill_slugs, db::noop),
                db::AlterField(kGateway, chr("slug", 150, false, true))}));

    // Choices of the status flags only.
    r.add(step("0008_webservicestatus_flag_choices", {}));

    // Display labels only.
    r.add(step("0009_preference_labels", {}));

    // Forward turns RC4 texts into AES texts, back does the reverse. Going back, 0011 is undone
    // before this step, so the columns are already down to 150 characters and overlong texts
    // already replaced when the deciphering starts.
    r.add(step("0010_webservicepassword_encryptionupdate",
               {db::RunCode([](db::MigrationContext& c) { reencipher_passwords(c, true); },
                            [](db::MigrationContext& c) { reencipher_passwords(c, false); })}));

    // Vault texts of long passwords outgrow 150 characters. Going back, those are reset first
    // (operations are undone last to first).
    r.add(step("0011_update_password_max_length",
               {db::AlterField(kGateway, col("password", ColumnKind::Text, true)),
                db::AlterField(kGateway, col("adminPassword", ColumnKind::Text, true)),
                db::RunCode(db::noop, reset_long_passwords)}));

    // Nullable, so existing preference rows simply hold no value.
    r.add(step("0012_upcoming_action_link_filter",
               {db::AddField(kUpcomingPrefs, col("action_link_filter", ColumnKind::Int32, true))}));
}

}  // namespace kestrane::webservice
