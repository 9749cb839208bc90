// The template store's rendering and its history on every engine.
#include <gmock/gmock.h>

#include "framework/db/history.hpp"
#include "framework/mailer/templates.hpp"
#include "test_database.hpp"

namespace kestrane::framework::mailer {
namespace {

using ::testing::HasSubstr;

TEST(RenderEmail, SubjectAndTextAreNotEscapedHtmlIs) {
    templates::Engine engine;
    EmailTemplate t;
    t.id = 4;
    t.name = "notice";
    t.subject = "{{ who }} said {{ what }}";
    t.content = "{{ who }}: {{ what }}\n";
    t.html_content = "<p>{{ who }}: {{ what }}</p>";
    auto mail = render_email(t, {{"who", "A & B"}, {"what", "<hi>\r\nBcc: x@example.com"}}, engine);
    EXPECT_EQ(mail.subject, "A & B said <hi>  Bcc: x@example.com");
    EXPECT_EQ(mail.text, "A & B: <hi>\r\nBcc: x@example.com\n");
    EXPECT_EQ(mail.html, "<p>A &amp; B: &lt;hi&gt;\r\nBcc: x@example.com</p>");
}

TEST(RenderEmail, AFaultyPartNamesTheTemplate) {
    templates::Engine engine;
    EmailTemplate t;
    t.id = 9;
    t.name = "broken";
    t.subject = "ok";
    t.html_content = "{% if %}";
    try {
        render_email(t, templates::Value::object(), engine);
        ADD_FAILURE() << "rendered";
    } catch (const templates::TemplateError& e) {
        EXPECT_THAT(e.what(), HasSubstr("e-mail template 9 (broken) html"));
    }
}

class MailerDb : public ::testing::TestWithParam<db::testing::EngineParam> {};

TEST_P(MailerDb, HistoryAndRowsWithTheirDefaultLink) {
    std::string skip;
    auto tdb = db::testing::TestDatabase::create(GetParam(), skip);
    if (!tdb) GTEST_SKIP() << skip;
    db::MigrationRegistry registry;
    register_models();
    add_migrations(registry);
    db::MigrationExecutor ex(*tdb->db, registry, nullptr);
    ex.migrate_all();
    EXPECT_THAT(db::history::drift(db::history::end_state(registry), {APP_LABEL}),
                ::testing::IsEmpty());
    EmailTemplate base;
    base.name = "base";
    base.subject = "s";
    db::save(base, {}, *tdb->db);
    EmailTemplate variant;
    variant.name = "variant";
    variant.default_template_id = base.id;
    db::save(variant, {}, *tdb->db);
    // Removing the default keeps the variant, without its link.
    db::remove(base, false, *tdb->db);
    auto left = db::objects<EmailTemplate>(*tdb->db).all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0].default_template_id);
    ex.migrate({{APP_LABEL, "zero"}});
    ex.migrate_all();
    EXPECT_FALSE(db::objects<EmailTemplate>(*tdb->db).exists());
}

INSTANTIATE_TEST_SUITE_P(Engines, MailerDb, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::framework::mailer
