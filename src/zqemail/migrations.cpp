// The schema history of the e-mail application. Each step spells out the tables as they were at
// that point; none reads today's record metadata.
#include <spdlog/spdlog.h>

#include "framework/db/history.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/encryption_update.hpp"
#include "zqemail/models.hpp"
#include "zqemail/passwords.hpp"

namespace kestrane::zqemail {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Value;
using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;

constexpr const char* kServer = "zqemail_emailserver";
constexpr const char* kInstance = "zqemail_eventemail";
constexpr const char* kBatch = "zqemail_eventbatchemail";
constexpr const char* kTemplate = "mailer_emailtemplate";
constexpr const char* kUser = "organization_enterpriseuser";
constexpr const char* kRecorder = "server_server";
constexpr const char* kCamera = "camera_camera";
constexpr const char* kRule = "rules_rule";

utils::Logger installer_logger(db::MigrationContext& ctx) {
    if (ctx.logger()) return ctx.logger();
    return utils::LOGGER_FACTORY().get_logger("installer", "INFO", false, true);
}

struct StoredPassword {
    std::int64_t id = 0;
    std::string host;
    std::optional<std::string> password;
};

std::vector<StoredPassword> stored_passwords(db::MigrationContext& ctx) {
    std::vector<StoredPassword> out;
    for (auto& row : ctx.rows(kServer)) {
        StoredPassword p;
        for (auto& [name, v] : row) {
            if (name == "id") p.id = db::value_to_int(v);
            if (name == "host" && !db::is_null(v)) p.host = db::value_to_string(v);
            if (name == "password" && !db::is_null(v)) p.password = db::value_to_string(v);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Re-enciphers every stored password between the older RC4 form (Base64 of RC4 under the key's
// bytes) and the vault's AES form. An empty text reads as empty in both forms and stays as it is;
// a text that does not decipher is left as it is and logged without its content.
void reencipher_passwords(db::MigrationContext& ctx, bool to_vault_form) {
    std::optional<std::string> key;
    for (const auto& p : stored_passwords(ctx)) {
        if (!p.password || p.password->empty()) continue;
        if (!key) key = email_key();
        vault::EncryptionUpdate update(vault_keys());
        try {
            const std::string again =
                to_vault_form ? update.encrypt_aes_password(
                                    update.decrypt_arc4_password(*p.password, *key), *key)
                              : update.encrypt_arc4_password(
                                    update.decrypt_aes_password(*p.password, *key), *key);
            ctx.update(kServer, p.id, {{"password", Value(again)}});
        } catch (const std::exception& e) {
            installer_logger(ctx)->error(
                "password of email server {} with id {} not re-enciphered: {}", p.host, p.id,
                e.what());
        }
    }
}

// The older column holds at most 150 characters: longer password texts become the vault text
// of the empty password.
void reset_long_passwords(db::MigrationContext& ctx) {
    std::optional<std::string> empty_text;
    for (const auto& p : stored_passwords(ctx)) {
        if (!p.password || p.password->size() <= MAX_EMAIL_SERVER_PASSWORD_LENGTH) continue;
        if (!empty_text) empty_text = email_vault().b64enc_from_clear("");
        installer_logger(ctx)->info(
            "Resetting password for email server {email_server} with id {email_server_id}",
            fmt::arg("email_server", p.host), fmt::arg("email_server_id", p.id));
        ctx.update(kServer, p.id, {{"password", Value(*empty_text)}});
    }
}

ColumnDef with_default(ColumnDef c, Value v) {
    c.default_value = std::move(v);
    return c;
}

}  // namespace

void add_migrations(db::MigrationRegistry& r) {
    // Steps of the recorder history are named once that history is part of the build; until
    // then its tables are made outside a history, and the references here get their
    // constraints whenever the referenced table appears.
    r.add(
        {.app = APP_LABEL,
         .name = "0001_initial",
         .dependencies = {{"camera", "0001_initial"}},
         .operations = {
             db::CreateModel(
                 {.name = kServer,
                  .columns = {id(), chr("host", 150), chr("userName", 150), chr("password", 150),
                              chr("fromAddress", 150), col("requiresTLS", ColumnKind::Int32),
                              chr("urlBackToServer", 150)}}),
             db::CreateModel({.name = kInstance,
                              .columns = {id(), chr("toAddress", 150, true),
                                          col("eventType_id", ColumnKind::Int32),
                                          boolean("loggedForOpen", false),
                                          col("eventStartTime", ColumnKind::DateTime, true),
                                          col("eventEndTime", ColumnKind::DateTime, true),
                                          col("eventReceivedTime", ColumnKind::DateTime),
                                          chr("eventDetails", 128), fk("camera_id", kCamera, true),
                                          fk("emailServer_id", kServer)}}),
             db::CreateModel({.name = kBatch,
                              .columns = {id(), chr("toAddress", 150, true),
                                          col("eventType_id", ColumnKind::Int32),
                                          boolean("loggedForOpen", false),
                                          col("batchStartTime", ColumnKind::DateTime),
                                          col("batchEndTime", ColumnKind::DateTime),
                                          col("count", ColumnKind::Int32),
                                          col("importer_id", ColumnKind::Int32)}}),
         }});

    r.add({.app = APP_LABEL,
           .name = "0002_eventemail_rule",
           .dependencies = {{"rules", "0001_initial"}},
           .operations = {db::AddField(kInstance, fk("rule_id", kRule))}});

    r.add({.app = APP_LABEL,
           .name = "0003_auto_20160906_1235",
           .dependencies = {{"mailer", "0001_initial"}, {"organization", "0001_initial"}},
           .later_dependencies = {{"server", "0002_auto_20160906_1235"}},
           .operations = {
               db::AddField(kInstance, fk("server_id", kRecorder)),
               db::AddField(kInstance, fk("template_id", kTemplate)),
               db::AddField(kInstance, fk("toUser_id", kUser, true)),
               db::AddField(kBatch, fk("camera_id", kCamera, true)),
               db::AddField(kBatch, fk("emailServer_id", kServer)),
               db::AddField(kBatch, fk("rule_id", kRule)),
               db::AddField(kBatch, fk("server_id", kRecorder)),
               db::AddField(kBatch, fk("template_id", kTemplate)),
               db::AddField(kBatch, fk("toUser_id", kUser, true)),
           }});

    r.add({.app = APP_LABEL,
           .name = "0004_auto_20161026_1127",
           .operations = {
               db::AddField(kInstance, integer("count", 0)),
               db::AlterField(kBatch, with_default(col("count", ColumnKind::Int32), Value(0))),
           }});

    // The sender becomes an e-mail address field; the column does not change.
    r.add({.app = APP_LABEL,
           .name = "0005_auto_20161107_1437",
           .operations = {db::AlterField(kServer, chr("fromAddress", 150))}});

    r.add({.app = APP_LABEL,
           .name = "0006_zqemailpassword_encryptionupdate",
           .operations = {
               db::RunCode([](db::MigrationContext& c) { reencipher_passwords(c, true); },
                           [](db::MigrationContext& c) { reencipher_passwords(c, false); })}});

    // Vault texts of long passwords outgrow 150 characters. Going back, those are reset first
    // (operations are undone last to first).
    r.add({.app = APP_LABEL,
           .name = "0007_update_password_max_length",
           .operations = {
               db::AlterField(kServer, col("password", ColumnKind::Text)),
               db::RunCode(db::noop, reset_long_passwords),
           }});

    // Administrative events need not come from a recorder.
    r.add({.app = APP_LABEL,
           .name = "0008_eventemailbase_server_nullable",
           .later_dependencies = {{"server",
                                   "0051_rename_ptzpresets_corruptuserrole_ptzpreset_and_more"}},
           .operations = {
               db::AlterField(kBatch, fk("server_id", kRecorder, true)),
               db::AlterField(kInstance, fk("server_id", kRecorder, true)),
           }});

    r.add({.app = APP_LABEL,
           .name = "0009_eventemailbase_key_changes",
           .operations = {
               db::AddField(kBatch, col("key_changes", ColumnKind::Json, true)),
               db::AddField(kInstance, col("key_changes", ColumnKind::Json, true)),
           }});

    // The claim on the e-mail queue that lets one sender of several send it; its one row is
    // free at first.
    r.add({.app = APP_LABEL,
           .name = "0010_senderclaim",
           .operations = {
               db::CreateModel({.name = "zqemail_senderclaim",
                                .columns = {id(), chr("holder", 100, true),
                                            col("claimed_ms", ColumnKind::Int64, true),
                                            col("renewals", ColumnKind::Int64)}}),
               // The first row of the new table: numbered 1 by the table itself on every engine.
               db::RunCode(
                   [](db::MigrationContext& c) {
                       c.insert("zqemail_senderclaim", {{"renewals", Value(std::int64_t{0})}});
                   },
                   db::noop),
           }});
}

}  // namespace kestrane::zqemail
