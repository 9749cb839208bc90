// The template store's rendering and its history on every engine.
#include <gmock/gmock.h>

#include "framework/db/history.hpp"
#include "framework/mailer/sending.hpp"
#include "framework/mailer/templates.hpp"
#include "test_database.hpp"

namespace kestrane::framework::mailer {
namespace {

using ::testing::HasSubstr;

// One set of variables goes through all three parts, so the differences come from render_email
// alone. The value holds markup and a line break followed by what looks like a header.
TEST(RenderEmail, SubjectAndTextAreNotEscapedHtmlIs) {
    templates::Engine engine;
    EmailTemplate t;
    t.id = 4;
    t.name = "notice";
    t.subject = "{{ who }} said {{ what }}";
    t.content = "{{ who }}: {{ what }}\n";
    t.html_content = "<p>{{ who }}: {{ what }}</p>";
    auto mail = render_email(t, {{"who", "A & B"}, {"what", "<hi>\r\nBcc: x@example.com"}}, engine);
    // The carriage return and the line feed each turn into a blank, hence two blanks before
    // "Bcc:", which stays inside the subject line.
    EXPECT_EQ(mail.subject, "A & B said <hi>  Bcc: x@example.com");
    // The same "\r\n" survives in both bodies, where a line break is ordinary content.
    EXPECT_EQ(mail.text, "A & B: <hi>\r\nBcc: x@example.com\n");
    EXPECT_EQ(mail.html, "<p>A &amp; B: &lt;hi&gt;\r\nBcc: x@example.com</p>");
}

TEST(RenderEmail, EveryControlCharacterOfTheSubjectBecomesABlank) {
    templates::Engine engine;
    EmailTemplate t;
    t.subject = "[{{ name }}]";
    // The first piece is made a std::string so that + '\0' appends a real zero byte; inside a
    // plain literal it would end the text early. Tab, escape, 0x7f, zero and vertical tab are each
    // replaced, the middle two of the run after "c" giving a double blank, while the two bytes of
    // "é" come through.
    auto mail =
        render_email(t, {{"name", std::string("a\tb\x1b[2Jc\x7f") + '\0' + "d\vé"}}, engine);
    EXPECT_EQ(mail.subject, "[a b [2Jc  d é]");
}

// The subject is valid and the text body empty, so rendering gets as far as the HTML part and the
// message has to name that one.
TEST(RenderEmail, AFaultyPartNamesTheTemplate) {
    templates::Engine engine;
    EmailTemplate t;
    t.id = 9;
    t.name = "broken";
    t.subject = "ok";
    t.html_content = "{% if %}";
    try {
        render_email(t, templates::Value::object(), engine);
        // Reached only when nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "rendered";
    } catch (const templates::TemplateError& e) {
        EXPECT_THAT(e.what(), HasSubstr("e-mail template 9 (broken) html"));
    }
}

class MailerDb : public ::testing::TestWithParam<db::testing::EngineParam> {};

// Runs the real migrations, then checks the self-link's behaviour and that the history can be
// undone and applied again.
TEST_P(MailerDb, HistoryAndRowsWithTheirDefaultLink) {
    std::string skip;
    auto tdb = db::testing::TestDatabase::create(GetParam(), skip);
    // An engine that yields no database skips the test with the reason left in skip.
    if (!tdb) GTEST_SKIP() << skip;
    db::MigrationRegistry registry;
    register_models();
    add_migrations(registry);
    db::MigrationExecutor ex(*tdb->db, registry, nullptr);
    ex.migrate_all();
    // Ties the hand-written history to the models: a field changed on one side only should show up
    // here as drift.
    EXPECT_THAT(db::history::drift(db::history::end_state(registry), {APP_LABEL}),
                ::testing::IsEmpty());
    EmailTemplate base;
    base.name = "base";
    base.subject = "s";
    db::save(base, {}, *tdb->db);
    EmailTemplate variant;
    variant.name = "variant";
    // save() has to have run on base first, since its id is what the link stores.
    variant.default_template_id = base.id;
    db::save(variant, {}, *tdb->db);
    // Removing the default keeps the variant, without its link.
    db::remove(base, false, *tdb->db);
    auto left = db::objects<EmailTemplate>(*tdb->db).all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0].default_template_id);
    // Going to "zero" undoes the app's whole history. The variant row was still there, so finding
    // no rows after the second migrate_all shows that the table was really dropped and made anew.
    ex.migrate({{APP_LABEL, "zero"}});
    ex.migrate_all();
    EXPECT_FALSE(db::objects<EmailTemplate>(*tdb->db).exists());
}

// A backend that fails at the step it is told to, counting what it was asked to do.
struct ScriptedBackend : EmailBackend {
    // The counters go up before the throw, so a failed call is counted too, while messages holds
    // only what was accepted.
    std::string fail_at;  // "open", "send" or empty
    int opened = 0, sent = 0, closed = 0;
    std::vector<OutgoingEmail> messages;
    void open() override {
        ++opened;
        if (fail_at == "open") throw std::runtime_error("connection refused by test");
    }
    void send(const OutgoingEmail& m) override {
        ++sent;
        if (fail_at == "send") throw std::runtime_error("550 mailbox unavailable");
        messages.push_back(m);
    }
    void close() noexcept override { ++closed; }
};

// Sends one stored message three times: refused on open, refused on send, then accepted. Each try
// has to add a log row and overwrite the message's status, and a failed message has to remain
// sendable.
TEST_P(MailerDb, EachAttemptLeavesOneLogRowAndTheLastStatus) {
    std::string skip;
    auto tdb = db::testing::TestDatabase::create(GetParam(), skip);
    if (!tdb) GTEST_SKIP() << skip;
    db::MigrationRegistry registry;
    register_models();
    add_migrations(registry);
    db::MigrationExecutor(*tdb->db, registry, nullptr).migrate_all();
    templates::Engine engine;
    EmailTemplate t;
    t.name = "alert";
    t.subject = "{{ what }}";
    t.content = "text {{ what }}";
    t.html_content = "<i>{{ what }}</i>";
    db::save(t, {}, *tdb->db);
    // send_email gets neither the engine nor the variables, so the parts checked further down are
    // the ones rendered here.
    Email e = create_email(t, {{"what", "disk <full>"}}, engine, "from@example.test",
                           {"a@example.test", "b@example.test"}, *tdb->db);
    EXPECT_EQ(e.status, STATUS::queued);
    EXPECT_EQ(e.template_id, t.id);

    // Taken before the first attempt, as the lower bound for every log date.
    const db::DateTime before = db::now();
    struct Attempt {
        const char* fail_at;
        bool sent;
        const char* error;
        int closes;
    };
    // The last number is the expected count of close() calls: none when open() itself failed, one
    // once it succeeded, whether or not the send did.
    const std::vector<Attempt> attempts{{"open", false, "connection refused by test", 0},
                                        {"send", false, "550 mailbox unavailable", 1},
                                        {"", true, "", 1}};
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const Attempt& a = attempts[i];
        SCOPED_TRACE(a.fail_at);
        // A new backend for each attempt starts its counters at zero, so closes is a count per
        // attempt and not a running total.
        ScriptedBackend backend;
        backend.fail_at = a.fail_at;
        EXPECT_EQ(send_email(e, backend, *tdb->db), a.sent);
        EXPECT_EQ(backend.closed, a.closes);
        auto logs =
            db::objects<Log>(*tdb->db).filter("email", db::Value(e.id)).order_by({"id"}).all();
        // Rows pile up over the attempts: one after the first, two after the second, three after
        // the third. Ordering by id makes back() the newest.
        ASSERT_EQ(logs.size(), i + 1);
        EXPECT_EQ(logs.back().status, a.sent ? STATUS::sent : STATUS::failed);
        EXPECT_EQ(logs.back().message, a.error);
        // Read back from the database, so that the stored row is checked and not just the object
        // in memory.
        auto stored = db::objects<Email>(*tdb->db).get("id", db::Value(e.id));
        EXPECT_EQ(stored.status, logs.back().status);
        if (a.sent) {
            ASSERT_EQ(backend.messages.size(), 1u);
            const OutgoingEmail& m = backend.messages[0];
            EXPECT_EQ(m.to, (std::vector<std::string>{"a@example.test", "b@example.test"}));
            EXPECT_EQ(m.subject, "disk <full>");
            EXPECT_EQ(m.text, "text disk <full>");
            EXPECT_EQ(m.html, "<i>disk &lt;full&gt;</i>");
        }
    }
    // Each attempt is dated when it was made, so old ones can be rolled off by date.
    for (const Log& l : db::objects<Log>(*tdb->db).all()) {
        // Both bounds are inclusive, as two readings of the clock may be equal.
        EXPECT_GE(l.date, before);
        EXPECT_LE(l.date, db::now());
    }
    // Removing a message removes its log.
    db::remove(e, true, *tdb->db);
    EXPECT_FALSE(db::objects<Log>(*tdb->db).exists());
}

INSTANTIATE_TEST_SUITE_P(Engines, MailerDb, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::framework::mailer
