// The e-mail records on every engine: the SMTP password kept through the vault, the queue rows
// with their references and order, the schema history with its re-encipherment both ways, and the
// seeding of the settings row and the three templates.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/db/history.hpp"
#include "framework/mailer/templates.hpp"
#include "rules_fixture.hpp"
#include "settings/secrets.hpp"
#include "vault/encryption_update.hpp"
#include "zqemail/emails.hpp"
#include "zqemail/models.hpp"
#include "zqemail/passwords.hpp"

namespace kestrane::zqemail {
namespace {

namespace fs = std::filesystem;
namespace fdb = kestrane::framework::db;
using fdb::Value;
using server::testing::CapturedLog;
using ::testing::HasSubstr;

// SetUp sets this variable and TearDown clears it, so each test starts with a key and leaves none
// behind for the next.
constexpr const char* kKeyVariable = "_KN_SECRET_EMAIL_SERVER_KEY";
constexpr const char* kKey = "Test-Email-Key1";  // 15 characters, as the deployment's

// A logger whose lines the test reads.
struct Lines {
    // Declared before the logger because members are built in this order and the logger takes the
    // sink. The ring keeps the last 256 lines; a test that logged more would lose its earliest
    // ones.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    // A new spdlog logger starts at level info, so debug and trace lines would not reach the sink
    // unless the level is lowered.
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("lines", sink);
    // Joins the formatted lines into one string, oldest first, so a test can look for a phrase
    // without knowing which line carries it.
    std::string text() const {
        std::string out;
        for (auto& l : sink->last_formatted()) out += l;
        return out;
    }
};

// The rules fixture's database (organization, event, report, image, inspection and rules
// histories; recorder and camera tables from their declarations) with the e-mail template store
// and the e-mail history on top.
class ZqemailDb : public rules::testing::RulesDbTest {
  protected:
    // The order matters: the key and the base database come first, then models and migrations are
    // registered, then the tables are made. The owner and the rule are saved last because they
    // need those tables.
    void SetUp() override {
        ::setenv(kKeyVariable, kKey, 1);
        RulesDbTest::SetUp();
        // Without a database there is nothing to migrate, and the steps below would dereference a
        // null pointer.
        if (!tdb_) return;
        framework::mailer::register_models();
        framework::mailer::add_migrations(registry_);
        register_models();
        add_migrations(registry_);
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        owner_ = user("owner");
        rule_ = rule(owner_);
    }
    void TearDown() override {
        ::unsetenv(kKeyVariable);
        RulesDbTest::TearDown();
    }

    // Reads the column with plain SQL, past the model, so a test sees the enciphered text exactly
    // as stored. It also works while the schema stands at an older migration. An id with no row
    // makes at(0) throw.
    std::string stored_password(std::int64_t id = DEFAULT_EMAIL_SERVER_ID) {
        auto& q = tdb_->db->dialect();
        auto rows = tdb_->db->query("SELECT " + q.quote("password") + " FROM " +
                                        q.quote("zqemail_emailserver") + " WHERE " + q.quote("id") +
                                        " = :p1",
                                    {Value(id)});
        return fdb::value_to_string(rows.at(0).at(0));
    }
    // The sequences are moved last, after the rows with given ids are in, so that ids handed out
    // later start beyond them. Calling it a second time leaves existing rows alone.
    void seed_templates() {
        create_default_email_server();
        populate_email_templates(KN_SOURCE_DIR);
        set_sequences();
    }
    server::Server recorder(const std::string& name) {
        server::Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.group_id = organization::ROOT_GROUP_ID;
        s.save();
        return s;
    }
    organization::EnterpriseUser user(const std::string& name) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = organization::ROOT_GROUP_ID;
        fdb::save(u);
        return u;
    }
    // Saves one queue row under the fixture's rule and returns it with its id. The event start and
    // the received time are both set to the given time. An empty server_id makes a row that
    // belongs to no recorder.
    EventEmail instance(std::optional<std::int64_t> server_id, std::optional<std::int64_t> user_id,
                        db::DateTime received) {
        EventEmail e;
        e.rule_id = rule_.id;
        e.server_id = server_id;
        e.toUser_id = user_id;
        e.eventType_id = 14;
        e.loggedForOpen = true;
        e.eventStartTime = received;
        e.eventReceivedTime = received;
        e.count = 1;
        fdb::save(e);
        return e;
    }

    organization::EnterpriseUser owner_;
    rules::Rule rule_;
};

// Follows a password from clear text to the column and back. The two empty encodings are the bare
// empty string of a new row and the enciphered form of an empty text.
TEST_P(ZqemailDb, ClearPasswordRoundTripsAndBothEmptyEncodingsReadAsEmpty) {
    create_default_email_server();
    EmailServer s = fdb::objects<EmailServer>().get("id", Value(DEFAULT_EMAIL_SERVER_ID));
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.clearpassword(), "");

    // The text is 13 bytes plus 180, so 193 bytes with a two-byte UTF-8 letter among them. Base64
    // needs at least 260 characters for that, which makes the stored text outgrow the length limit
    // checked below.
    const std::string clear = "sm\xC3\xBCrf p@ss: " + std::string(180, 'x');
    s.set_clearpassword(clear);
    EXPECT_NE(s.password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              0u);
    EXPECT_EQ(s.password.find(clear), std::string::npos);
    fdb::save(s);
    EXPECT_GT(stored_password().size(), MAX_EMAIL_SERVER_PASSWORD_LENGTH);
    // Read through a newly loaded object, so the text has passed through the column and was not
    // cut there.
    EXPECT_EQ(fdb::objects<EmailServer>().get("id", Value(s.id)).clearpassword(), clear);
    // The text is the vault's AES form under the e-mail server key.
    vault::EncryptionUpdate update(vault_keys());
    EXPECT_EQ(update.decrypt_aes_password(stored_password(), kKey), clear);

    // Setting an empty password enciphers it instead of clearing the field: one 16-byte AES block
    // gives 24 Base64 characters. It must still read back as empty.
    s.set_clearpassword("");
    EXPECT_EQ(s.password.size(), 24u);
    fdb::save(s);
    EXPECT_EQ(fdb::objects<EmailServer>().get("id", Value(s.id)).clearpassword(), "");
}

// A password that can't be read must not throw: clearpassword() gives an empty text and the reason
// goes to the log. The two samples fail at different stages, the first at decoding and the second
// at deciphering.
TEST_P(ZqemailDb, ADamagedOrForeignPasswordReadsAsEmptyWithTheVaultsLine) {
    CapturedLog captured;
    Lines lines;
    // The extra sink is put at the end of the module's shared logger, and pop_back() below takes
    // off that same one. Left in place it would go on collecting lines from later tests.
    email_logger()->sinks().push_back(lines.sink);
    EmailServer s;
    s.host = "mail.example";
    s.fromAddress = "ops@example.com";
    // Not Base64; enciphered under another key (wrong padding).
    for (const std::string& text :
         {std::string("not*base64"),
          vault::CredentialsVault("Another-Key-123", vault_keys(), nullptr)
              .b64enc_from_clear("secret")}) {
        s.password = text;
        // The first pass inserts the row and the second updates it, since the object keeps its id.
        fdb::save(s);
        EXPECT_EQ(fdb::objects<EmailServer>().get("id", Value(s.id)).clearpassword(), "");
    }
    email_logger()->sinks().pop_back();
    EXPECT_THAT(lines.text(), HasSubstr("Password decryption failed."));
    EXPECT_THAT(lines.text(),
                HasSubstr("Password decryption failed, resetting the password may resolve"));
    // The clear text of the second sample must not show up in the log.
    EXPECT_THAT(lines.text(), ::testing::Not(HasSubstr("secret")));
}

// With no key, reading and setting must both raise EmailKeyError, whose text names the missing
// setting. Neither may fall back to an empty password.
TEST_P(ZqemailDb, WithoutAConfiguredKeyPasswordsAreNeitherReadNorStored) {
    EmailServer s;
    // The vault gets the key directly here, so this text is a proper one and only the missing
    // variable can cause the error.
    s.password = vault::CredentialsVault(kKey, vault_keys(), nullptr).b64enc_from_clear("pw");
    ::unsetenv(kKeyVariable);
    const std::string before = s.password;
    // The unary plus turns each lambda into a plain function pointer. Both then have one type,
    // which the braced list needs to deduce its element type.
    for (auto attempt : {+[](EmailServer& e) { (void)e.clearpassword(); },
                         +[](EmailServer& e) { e.set_clearpassword("new"); }}) {
        try {
            attempt(s);
            // Reached only when the call returned normally. An exception of another type isn't
            // caught here and fails the test by itself.
            ADD_FAILURE() << "no error without a key";
        } catch (const EmailKeyError& e) {
            EXPECT_THAT(e.what(), HasSubstr("email_server_key"));
        }
    }
    // The setter has to fail before it touches the field, or a missing key would cost the password
    // already held.
    EXPECT_EQ(s.password, before);
}

TEST_P(ZqemailDb, QueueRowsFollowTheirReferencesAndKeepTheirOrder) {
    // The templates come first because the queue rows refer to them: instance() sets no template,
    // yet its rows come out pointing at the instance template.
    seed_templates();
    auto north = recorder("north");
    auto south = recorder("south");
    auto ann = user("ann");
    auto bob = user("bob");
    const auto t0 = fdb::parse_datetime("2026-12-30 10:00:00");
    // Saved out of order on purpose: ids run late, early, admin, while the times are 10:05, 10:00
    // and 10:01. The expected list early, admin, late therefore can't come from sorting by id.
    auto late = instance(north.id, ann.id, t0 + std::chrono::minutes(5));
    auto early = instance(south.id, bob.id, t0);
    auto admin = instance(std::nullopt, ann.id, t0 + std::chrono::minutes(1));
    admin.eventType_id = 60001;
    admin.key_changes = nlohmann::json{{"owner", {{"old", ""}, {"new", "ann"}}}};
    // One character over the limit: 129 go in and 128 come back, so an overlong detail is
    // shortened and doesn't make the save fail.
    admin.eventDetails = std::string(129, 'd');
    fdb::save(admin);

    // Tied to the north recorder and to bob, so the removal of either for good would take it.
    // North goes first below.
    EventBatchEmail batch;
    batch.rule_id = rule_.id;
    batch.server_id = north.id;
    batch.toUser_id = bob.id;
    batch.eventType_id = 14;
    batch.batchStartTime = t0;
    batch.batchEndTime = t0 + std::chrono::minutes(15);
    batch.count = 3;
    batch.importer_id = 2;
    fdb::save(batch);

    std::vector<std::int64_t> order;
    for (auto& e : fdb::objects<EventEmail>().all()) order.push_back(e.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{early.id, admin.id, late.id}));
    auto back = fdb::objects<EventEmail>().get("id", Value(admin.id));
    EXPECT_EQ(back.key_changes, admin.key_changes);
    EXPECT_FALSE(back.server_id);
    EXPECT_EQ(back.eventDetails.size(), 128u);
    EXPECT_EQ(back.template_id, EMAIL_TEMPLATE::InstanceEvent);

    // Soft removal leaves the rows; removal for good takes them along.
    server::Server n = north;
    // The first removal only marks the recorder, and the late row still refers to it.
    fdb::remove(n);
    EXPECT_EQ(fdb::objects<EventEmail>().filter("server", Value(north.id)).count(), 1);
    // This deletes the recorder, and with it the late row and the batch. The early row (south,
    // bob) and the admin row (no recorder, ann) are left.
    fdb::remove(n, true);
    EXPECT_EQ(fdb::objects<EventEmail>().filter("server", Value(north.id)).count(), 0);
    EXPECT_EQ(fdb::objects<EventBatchEmail>().count(), 0);
    // Bob's removal takes the early row, so the one left is the admin row. It goes when its
    // template is removed below, which brings the count to 0.
    fdb::remove(bob, true);
    EXPECT_EQ(fdb::objects<EventEmail>().filter("toUser", Value(bob.id)).count(), 0);
    EXPECT_EQ(fdb::objects<EventEmail>().count(), 1);
    auto tmpl = fdb::objects<framework::mailer::EmailTemplate>().get(
        "id", Value(EMAIL_TEMPLATE::InstanceEvent));
    fdb::remove(tmpl, true);
    EXPECT_EQ(fdb::objects<EventEmail>().count(), 0);
}

// The call passes no user, so the row has to load its recipient through toUser_id to learn the
// interval. A time of 10:07:31 is brought down to 10:00:00, the start of its interval.
TEST_P(ZqemailDb, UserIntervalsLoadTheRecipientWhenNoneIsGiven) {
    auto ann = user("ann");
    ann.emailThrottleMinuteCount = 60;
    fdb::save(ann);
    seed_templates();
    auto row = instance(std::nullopt, ann.id, fdb::parse_datetime("2026-12-30 10:07:31"));
    EXPECT_EQ(row.GetUserBatchStartTime(), fdb::parse_datetime("2026-12-30 10:00:00"));
    // With no recipient id there is nobody to load, and the call throws instead of assuming an
    // interval.
    row.toUser_id.reset();
    EXPECT_THROW(row.GetUserBatchStartTime(), fdb::DoesNotExist);
}

// Walks the schema back and forth around the re-encipherment and checks the stored text at each
// stop. The executor gets the test's logger so that the line about a reset password can be read.
TEST_P(ZqemailDb, PasswordsAreReEncipheredBothWaysAndLongOnesResetGoingBack) {
    Lines lines;
    fdb::MigrationExecutor ex(*tdb_->db, registry_, lines.logger);
    // SetUp has applied the whole history, so this goes backwards, to the point just before the
    // re-encipherment.
    ex.migrate({{"zqemail", "0005_auto_20161107_1437"}});
    vault::EncryptionUpdate update(vault_keys());
    const std::string legacy = update.encrypt_arc4_password("Legacy-Smtp-9", kKey);
    fdb::MigrationContext ctx(*tdb_->db, nullptr);
    // The rows are inserted against the schema as it stood before the re-encipherment, because the
    // model class describes the newest one. The context holds only a pointer, so the state has to
    // live as long as inserts are made.
    auto state =
        ex.state_before(*registry_.find("zqemail", "0006_zqemailpassword_encryptionupdate"));
    ctx.set_state(&state);
    auto row = [](std::int64_t id, const std::string& password) {
        return fdb::Row{{"id", Value(id)},
                        {"host", Value("mail.example:587")},
                        {"userName", Value("svc")},
                        {"password", Value(password)},
                        {"fromAddress", Value("ops@example.com")},
                        {"requiresTLS", Value(std::int64_t{1})},
                        {"urlBackToServer", Value("")}};
    };
    // Row 1 has a password in the older cipher and row 2 an empty one, which must stay empty and
    // not become an enciphered empty text.
    ctx.insert("zqemail_emailserver", row(1, legacy));
    ctx.insert("zqemail_emailserver", row(2, ""));

    ex.migrate({{"zqemail", "0006_zqemailpassword_encryptionupdate"}});
    EXPECT_NE(stored_password(), legacy);
    EXPECT_EQ(update.decrypt_aes_password(stored_password(), kKey), "Legacy-Smtp-9");
    EXPECT_EQ(stored_password(2), "");
    // The model is used again only after the schema has reached its newest form.
    ex.migrate_all();
    EXPECT_EQ(fdb::objects<EmailServer>().get("id", Value(1)).clearpassword(), "Legacy-Smtp-9");

    // Back below the re-encipherment: the older form again, unchanged.
    ex.migrate({{"zqemail", "0005_auto_20161107_1437"}});
    // Equality with the first text holds because the older cipher gives the same result for the
    // same password and key.
    EXPECT_EQ(stored_password(), legacy);
    EXPECT_EQ(stored_password(2), "");

    // A vault text that the older column cannot hold is reset, with its line, going back.
    ex.migrate_all();
    EmailServer s = fdb::objects<EmailServer>().get("id", Value(1));
    // The two rows differ in length only where it counts: 200 characters are too many for the
    // older column, while the enciphered "short" fits and has to survive.
    s.password = std::string(200, 'A');
    fdb::save(s);
    EmailServer kept = fdb::objects<EmailServer>().get("id", Value(2));
    kept.set_clearpassword("short");
    fdb::save(kept);
    // Stops at the re-encipherment itself, not below it, so the passwords are still in the vault's
    // form. The reset one is thus an enciphered empty text of 24 characters, not an empty column.
    ex.migrate({{"zqemail", "0006_zqemailpassword_encryptionupdate"}});
    EXPECT_EQ(stored_password().size(), 24u);
    EXPECT_EQ(
        vault::CredentialsVault(kKey, vault_keys(), nullptr).clear_from_b64enc(stored_password()),
        "");
    EXPECT_EQ(fdb::objects<EmailServer>().get("id", Value(2)).clearpassword(), "short");
    // The line names host and id so that an operator knows which password to enter again. Row 2
    // kept its password and must not be mentioned.
    EXPECT_THAT(lines.text(),
                HasSubstr("Resetting password for email server mail.example:587 with id 1"));
    EXPECT_THAT(lines.text(), ::testing::Not(HasSubstr("with id 2")));

    // Compares what the migrations add up to with the declared models. A model changed without a
    // matching migration would show up here.
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"zqemail", "mailer"}),
                ::testing::IsEmpty());

    // On a database of its own (no recorder tables made outside a history) the whole history
    // goes back to nothing and forwards again to the same schema.
    std::string skip;
    auto bare = fdb::testing::TestDatabase::create(GetParam(), skip);
    ASSERT_TRUE(bare) << skip;
    // A registry of its own, filled from the same histories as the fixture's, with the e-mail
    // history on top.
    fdb::MigrationRegistry reg;
    organization::add_migrations(reg);
    report::add_migrations(reg);
    event::add_migrations(reg);
    image::add_migrations(reg);
    inspection::add_migrations(reg);
    camera::add_migrations(reg);
    rules::add_migrations(reg);
    framework::mailer::add_migrations(reg);
    add_migrations(reg);
    fdb::MigrationExecutor bare_ex(*bare->db, reg, nullptr);
    bare_ex.migrate_all();
    // Taken before going back, as the measure for the schema rebuilt below.
    const auto schema = fdb::inspect_schema(*bare->db);
    bare_ex.migrate({{"zqemail", "zero"}});
    EXPECT_FALSE(bare->db->table_exists("zqemail_emailserver"));
    EXPECT_FALSE(bare->db->table_exists("zqemail_eventemail"));
    bare_ex.migrate_all();
    EXPECT_EQ(fdb::inspect_schema(*bare->db), schema);
}

TEST_P(ZqemailDb, SeedingCreatesRowOneOnceAndTheTemplatesLinkedToThemselves) {
    ::setenv("_KN_EMAIL_FROM_ADDRESS", "alerts@site.example", 1);
    seed_templates();
    ::unsetenv("_KN_EMAIL_FROM_ADDRESS");
    EmailServer s = fdb::objects<EmailServer>().get("id", Value(DEFAULT_EMAIL_SERVER_ID));
    EXPECT_EQ(s.host, "Email Host");
    EXPECT_EQ(s.userName, "");
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.fromAddress, "alerts@site.example");
    EXPECT_EQ(s.requiresTLS, 1);

    // An existing row 1 is left as it is, sender included.
    s.host = "smtp.site.example:587";
    s.fromAddress = "changed@site.example";
    s.set_clearpassword("kept");
    fdb::save(s);
    // The sender variable is already cleared, so a second seeding that rewrote row 1 would be seen
    // in its host, sender or password.
    seed_templates();
    EmailServer again = fdb::objects<EmailServer>().get("id", Value(DEFAULT_EMAIL_SERVER_ID));
    EXPECT_EQ(again.host, "smtp.site.example:587");
    EXPECT_EQ(again.fromAddress, "changed@site.example");
    EXPECT_EQ(again.clearpassword(), "kept");
    EXPECT_EQ(fdb::objects<EmailServer>().count(), 1);

    // Rows added later do not collide with the fixed id.
    EmailServer other;
    other.host = "second";
    other.fromAddress = "b@site.example";
    fdb::save(other);
    // Row 1 was written with its id given. On an engine that takes ids from a sequence, such an
    // insert doesn't move the sequence, and without set_sequences() the next row could be given 1
    // again.
    EXPECT_GT(other.id, DEFAULT_EMAIL_SERVER_ID);

    auto templates = fdb::objects<framework::mailer::EmailTemplate>().order_by({"id"}).all();
    ASSERT_EQ(templates.size(), 3u);
    const std::vector<std::string> names = {"Instance Event Template", "Batch Email Template",
                                            "Confirmation Email Template"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(templates[i].id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(templates[i].name, names[i]);
        // Each template is its own default, so the link can be set only to an id that is known: 1,
        // 2 and 3 in the order of the names.
        EXPECT_EQ(templates[i].default_template_id, templates[i].id);
        EXPECT_FALSE(templates[i].content.empty());
        EXPECT_FALSE(templates[i].html_content.empty());
    }
    EXPECT_EQ(templates[2].subject, "Do not reply - Email Settings Confirmation");
    EXPECT_EQ(templates[2].description,
              "Email template for confirming email and email server settings.");
}

TEST_P(ZqemailDb, AMissingBodyFileFailsAndWritesNothingForThatTemplate) {
    const fs::path site =
        fs::temp_directory_path() / ("kn_zqemail_site_" + std::to_string(::getpid()) + "_" +
                                     fdb::testing::param_name(GetParam()));
    // Clears what an aborted run may have left. The process id and the engine name in the path
    // keep parallel runs apart.
    fs::remove_all(site);
    fs::create_directories(site / "templates" / "zqemail");
    // Both bodies of the first template are there but only the text of the second, so seeding gets
    // through one template and stops in the next.
    for (const char* f : {"instanceemail.txt", "instanceemail.html", "batchemail.txt"})
        fs::copy_file(fs::path(KN_SOURCE_DIR) / "templates" / "zqemail" / f,
                      site / "templates" / "zqemail" / f);
    try {
        populate_email_templates(site);
        ADD_FAILURE() << "seeding went on without batchemail.html";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("batchemail.html"));
    }
    auto ids = fdb::objects<framework::mailer::EmailTemplate>().ids();
    // The first template was stored before the failure and stays. The second left no half-filled
    // row, and the third was never reached.
    EXPECT_EQ(ids, std::vector<std::int64_t>{EMAIL_TEMPLATE::InstanceEvent});
    // A template that exists keeps its stored bodies when its file is missing.
    fs::remove(site / "templates" / "zqemail" / "instanceemail.txt");
    // Now the first template's text file is gone too, so the error comes while that existing row
    // is being handled. Its stored body must not be emptied by the attempt.
    EXPECT_THROW(populate_email_templates(site), std::runtime_error);
    EXPECT_FALSE(fdb::objects<framework::mailer::EmailTemplate>()
                     .get("id", Value(EMAIL_TEMPLATE::InstanceEvent))
                     .content.empty());
    fs::remove_all(site);
}

// Takes the path from seeding to a finished e-mail: initial data, a stored queue row, the peers
// loaded for it, then the rendered template.
TEST_P(ZqemailDb, InitialDataRunsFromTheSiteFolder) {
    ::setenv("_KN_SITE_ROOT", KN_SOURCE_DIR, 1);
    run_initial_data(nullptr);
    // The second run must add nothing, which the counts of 3 templates and 1 settings row show.
    run_initial_data(nullptr);
    ::unsetenv("_KN_SITE_ROOT");
    EXPECT_EQ(fdb::objects<framework::mailer::EmailTemplate>().count(), 3);
    EXPECT_EQ(fdb::objects<EmailServer>().count(), 1);

    // The instance e-mail of a stored row, with its server, camera and recipient read back.
    auto nvr = recorder("NVR A");
    auto cam = camera(nvr, "Cam 1");
    auto ann = user("ann");
    auto row = instance(nvr.id, ann.id, fdb::parse_datetime("2026-12-30 10:07:31"));
    row.camera_id = cam.id;
    row.eventType_id = 6;
    fdb::save(row);
    EmailServer settings = fdb::objects<EmailServer>().get("id", Value(DEFAULT_EMAIL_SERVER_ID));
    settings.urlBackToServer = "https://ktr.example/";
    // The row is read back first, so the peers are found through the stored ids alone. The
    // callback stands in for the site's routes and treats every route but "serverdetail" as a
    // camera's.
    auto peers = load_instance_email_peers(
        fdb::objects<EventEmail>().get("id", Value(row.id)), settings,
        [](const std::string& route, const std::string& slug) {
            return route == "serverdetail" ? "/server/" + slug + "/" : "/camera/" + slug + "/";
        });
    // Asserted, not expected, because the lines below dereference both.
    ASSERT_TRUE(peers.server);
    ASSERT_TRUE(peers.camera);
    // The base address ends in a slash and the route begins with one; the link must have a single
    // slash between them.
    EXPECT_EQ(peers.server->link, "https://ktr.example/server/" + nvr.slug + "/");
    EXPECT_EQ(peers.camera->link, "https://ktr.example/camera/" + cam.slug + "/");
    EXPECT_EQ(peers.recipient, ann.get_full_name());
    auto engine = make_email_engine();
    auto tmpl = fdb::objects<framework::mailer::EmailTemplate>().get(
        "id", Value(EMAIL_TEMPLATE::InstanceEvent));
    auto mail = framework::mailer::render_email(tmpl, instance_email_context(row, peers), *engine);
    // The received time 10:07:31 is shown to the minute, on a twelve-hour clock and with its zone.
    EXPECT_EQ(mail.subject, "Cam 1 on NVR A: Video loss started on 2026-12-30 10:07 AM UTC");
    EXPECT_THAT(mail.html, HasSubstr("https://ktr.example/camera/" + cam.slug + "/"));
}

TEST_P(ZqemailDb, RemovingTheRuleOrTheCameraForGoodTakesTheRowsAlong) {
    seed_templates();
    auto nvr = recorder("nvr");
    auto cam = camera(nvr, "cam");
    auto ann = user("ann");
    auto with_camera = instance(nvr.id, ann.id, fdb::parse_datetime("2026-12-30 10:00:00"));
    with_camera.camera_id = cam.id;
    fdb::save(with_camera);
    // This row has no camera, so it outlives the camera and is left to show what removing the rule
    // does.
    instance(nvr.id, ann.id, fdb::parse_datetime("2026-12-30 10:01:00"));
    EventBatchEmail batch;
    batch.rule_id = rule_.id;
    batch.server_id = nvr.id;
    batch.camera_id = cam.id;
    batch.toUser_id = ann.id;
    batch.batchStartTime = fdb::parse_datetime("2026-12-30 10:00:00");
    batch.batchEndTime = fdb::parse_datetime("2026-12-30 10:15:00");
    fdb::save(batch);

    // A camera has no soft deletion: removing it deletes it, and its queue rows with it.
    EXPECT_EQ(fdb::objects<EventEmail>().count(), 2);
    camera::Camera c = cam;
    // The camera takes its own instance row and the batch: instance rows go from 2 to 1, batches
    // from 1 to 0.
    fdb::remove(c);
    EXPECT_EQ(fdb::objects<EventEmail>().count(), 1);
    EXPECT_EQ(fdb::objects<EventBatchEmail>().count(), 0);

    rules::Rule r = rule_;
    // A rule, unlike a camera, is first only marked as removed, and the remaining row stays until
    // the removal for good.
    fdb::remove(r);
    EXPECT_EQ(fdb::objects<EventEmail>().count(), 1);
    fdb::remove(r, true);
    EXPECT_EQ(fdb::objects<EventEmail>().count(), 0);
}

// Runs every test above once for each engine, with the engine's name in the test name so that a
// failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, ZqemailDb, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::zqemail
