// The e-mail server settings form and its page on SQLite and PostgreSQL: what the form starts
// at, the password and anonymous rules of its save, refusals beside their fields, and the page's
// save-then-redirect with the root group's retention values.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "framework/db/helpers.hpp"
#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/views/menu_extras.hpp"
#include "organization/models.hpp"
#include "organization/tree.hpp"
#include "test_database.hpp"
#include "test_support.hpp"
#include "zqemail/forms.hpp"

namespace kestrane::zqemail {
namespace {

namespace dbt = kestrane::framework::db::testing;
namespace fdb = kestrane::framework::db;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp sets this variable and TearDown removes it. It has to be set before a password is stored:
// the refusal test below unsets it and expects the save to throw EmailKeyError.
constexpr const char* kKeyVariable = "_KN_SECRET_EMAIL_SERVER_KEY";
constexpr const char* kOldPassword = "Old-Pass-1";

// The two engines are picked by position, so this relies on all_engines() listing SQLite first and
// PostgreSQL second. An engine inserted ahead of them would silently change what the suite runs
// on.
std::vector<dbt::EngineParam> engines() {
    auto all = dbt::all_engines();
    return {all[0], all[1]};  // SQLite and PostgreSQL
}

// Each test gets its own database holding one settings row. The form tests work on that row
// directly, while the page tests also call serve() to put a real HTTP server in front of it.
class EmailServerForm : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    void SetUp() override {
        ::setenv(kKeyVariable, "Test-Email-Key1", 1);
        // When no database can be created, skip carries the reason. GTEST_SKIP returns from SetUp
        // at once, so nothing below runs, but TearDown still does and must cope with a fixture
        // that is only partly set up.
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // The saves and lookups in this file name no database and so go to the default one. It has
        // to be set before the first table is created or row saved.
        fdb::Database::set_default(tdb_->db);
        organization::register_models();
        register_models();
        // The group table is needed beside the settings table because the page tests store a root
        // group and expect its retention values on the page.
        fdb::create_model_tables({&organization::EnterpriseGroup::meta(), &EmailServer::meta()});
        EmailServer row;
        row.id = DEFAULT_EMAIL_SERVER_ID;
        row.host = "mail.example.test:587";
        row.userName = "mailer";
        // Encrypts with the key taken from the environment, which is why the variable is set at
        // the top of SetUp.
        row.set_clearpassword(kOldPassword);
        row.fromAddress = "kestrane@example.test";
        row.requiresTLS = 1;
        row.urlBackToServer = "https://kestrane.example.test/";
        // The id is preset, so a plain save could take the row for an existing one; force_insert
        // makes it an insert.
        fdb::save(row, {.force_insert = true});
        // Keeps the row as first stored, encrypted password included. Tests compare against it to
        // show that nothing changed, and the save test writes it back before each case.
        stored_ = row;
    }
    void TearDown() override {
        // The server is stopped before the default database is cleared, because a request still
        // being handled would run its queries on that database. It is null in tests that never
        // called serve().
        if (server_) server_->stop();
        fdb::Database::set_default(nullptr);
        ::unsetenv(kKeyVariable);
    }
    // Reads the row from the database on each call, so an expectation on it sees what was really
    // stored and not an object the test or the form still holds.
    EmailServer row() {
        return fdb::objects<EmailServer>().get("id", fdb::Value(DEFAULT_EMAIL_SERVER_ID));
    }
    // The page over row `pk` at "emailserver/<pk>/", with a stand-in of the settings page as the
    // redirect's target and a template that shows what the page hands it; with `site_templates`
    // the site's own template on the page shell instead.
    void serve(bool site_templates = false) {
        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        // The form comes first and the four group values follow in one fixed line, so a test can
        // check all of them with a single substring such as "days=30 auto=4 server=5 recurring=5".
        dir_.write("templates/options/systemsettings_form.html",
                   "{{ form }}|days={{ retentionDays }} auto={{ maxAutoConfigs }} server={{ "
                   "maxServerConfigs }} recurring={{ maxRecurringConfigs }}");
        const std::filesystem::path dir = site_templates
                                              ? std::filesystem::path(KN_SOURCE_DIR) / "templates"
                                              : dir_.path() / "templates";
        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {dir}});
        framework::views::add_shell_libraries(*engine);
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        // The shell's links.
        for (const char* route : {"home", "login", "logout"})
            app_->router().add(
                std::string(route) + "/", [](http::Request&) { return http::Response::text(""); },
                route);
        app_->router().add(
            "static/<path:path>", [](http::Request&) { return http::Response::text(""); },
            "static");
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->router().add(
            "emailserver/<int:pk>/",
            [](http::Request& r) {
                return EmailServerUpdateView(r, std::stoll(r.params.at("pk")));
            },
            "emailserverupdate");
        app_->router().add(
            "systemsettings/<int:pk>/", [](http::Request&) { return http::Response::text("spa"); },
            "systemsettings");
        // No port is chosen here. call() asks the running server for its port, so serve() has to
        // come before the first call().
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    // Each call uses a new client, so nothing carries over from one request to the next. An empty
    // form is sent without a content type, which suits the GET requests.
    http::testing::ClientResponse call(const std::string& method, const std::string& path,
                                       const std::string& form = "") {
        http::testing::Client c("127.0.0.1", server_->port());
        return c.request(method, path, form,
                         form.empty() ? "" : "application/x-www-form-urlencoded", {});
    }

    // Members are destroyed in reverse order: the server goes before the application whose
    // handlers it runs, then the template directory, and the database last.
    std::unique_ptr<dbt::TestDatabase> tdb_;
    http::testing::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<http::HttpServer> server_;
    EmailServer stored_;
};

// The posted fields of a full form, with `more` replacing or adding some.
forms::Data posted(std::vector<std::pair<std::string, std::string>> more = {}) {
    forms::Data d = {{"host", "smtp.example.test"},
                     {"userName", "sender"},
                     {"fromAddress", "alerts@example.test"},
                     {"requiresTLS", "on"},
                     {"urlBackToServer", "https://k.example.test/"}};
    for (auto& [k, v] : more) {
        // Removes every pair of that name before adding the new one, so an override never leaves
        // two values for a field. For example {"host", ""} drops "smtp.example.test" and posts an
        // empty host.
        std::erase_if(d, [&](const auto& p) { return p.first == k; });
        // The marker "<absent>" leaves the field out altogether. That is how a browser posts an
        // unticked checkbox, and it differs from posting an empty value.
        if (v != "<absent>") d.emplace_back(k, v);
    }
    return d;
}

TEST_P(EmailServerForm, StartsAtTheStoredRowWithoutItsPassword) {
    EmailServerUpdateForm f(row());
    const json& initial = f.form.initial;
    EXPECT_EQ(initial["host"], "mail.example.test:587");
    EXPECT_EQ(initial["userName"], "mailer");
    EXPECT_EQ(initial["requiresTLS"], true) << "a non-zero value shows the box ticked";
    EXPECT_EQ(initial["anonymousEmail"], false);
    EXPECT_FALSE(initial.contains("new_password"));
    std::vector<std::string> names;
    for (const auto& [name, field] : f.form.fields()) names.push_back(name);
    // ElementsAre checks the order as well as the names, so moving a field in the form fails here.
    EXPECT_THAT(names, ::testing::ElementsAre("host", "userName", "new_password", "fromAddress",
                                              "requiresTLS", "urlBackToServer", "anonymousEmail"));
    const std::string html = f.form.to_template()["__html__"].get<std::string>();
    EXPECT_THAT(html, HasSubstr("placeholder=\"Leave blank to keep current password\""));
    EXPECT_THAT(html, Not(HasSubstr(kOldPassword)));
    // The encrypted value must stay out of the page too, not just the clear text.
    EXPECT_THAT(html, Not(HasSubstr(row().password)));
    // Every text, password and e-mail input has autocomplete off.
    EXPECT_THAT(f.form["host"].widget_html(), HasSubstr("autocomplete=\"off\""));
    EXPECT_THAT(f.form["fromAddress"].widget_html(), HasSubstr("autocomplete=\"off\""));

    // Without an account (or without a row) "Anonymous" starts ticked.
    EmailServer anonymous = row();
    // Only the local copy loses its account; nothing is saved. The tick therefore follows from the
    // record handed to the form, not from the database.
    anonymous.userName.clear();
    EXPECT_EQ(EmailServerUpdateForm(anonymous).form.initial["anonymousEmail"], true);
    EXPECT_EQ(EmailServerUpdateForm(std::nullopt).form.initial["anonymousEmail"], true);
}

TEST_P(EmailServerForm, SaveFollowsThePasswordAndAnonymousRules) {
    // userName, clear and requiresTLS are the values expected in the row after the save; clear is
    // the password once decrypted.
    struct Case {
        const char* name;
        forms::Data data;
        std::string userName, clear;
        int requiresTLS;
    };
    const std::vector<Case> cases{
        {"an empty password keeps the stored one", posted({{"new_password", ""}}), "sender",
         kOldPassword, 1},
        {"a new password replaces it", posted({{"new_password", "New-Pass-2"}}), "sender",
         "New-Pass-2", 1},
        {"anonymous empties the account, a new password too",
         posted({{"anonymousEmail", "on"}, {"new_password", "New-Pass-2"}}), "", "", 1},
        {"TLS unticked stores 0", posted({{"requiresTLS", "<absent>"}}), "sender", kOldPassword, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the original row back before each case. Without it the last case would find the
        // password emptied by the anonymous case and not kOldPassword.
        EmailServer record = stored_;
        fdb::save(record);
        EmailServerUpdateForm f(record);
        // On failure this leaves the whole test, so save() only ever runs on a form that passed
        // validation.
        ASSERT_TRUE(f.is_valid(c.data)) << f.form.to_template()["errors"].dump();
        f.save(record);
        const EmailServer now = row();
        EXPECT_EQ(now.host, "smtp.example.test");
        EXPECT_EQ(now.fromAddress, "alerts@example.test");
        EXPECT_EQ(now.userName, c.userName);
        EXPECT_EQ(now.clearpassword(), c.clear);
        EXPECT_EQ(now.requiresTLS, c.requiresTLS);
    }
}

TEST_P(EmailServerForm, RefusalsStandBesideTheirFieldsAndStoreNothing) {
    struct Case {
        const char* field;
        forms::Data data;
    };
    // Each case spoils one field of an otherwise valid form, so an error under that name can only
    // come from the spoiled value.
    const std::vector<Case> cases{
        {"host", posted({{"host", ""}})},
        {"fromAddress", posted({{"fromAddress", "not an address"}})},
        {"urlBackToServer", posted({{"urlBackToServer", "nowhere"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EmailServerUpdateForm f(row());
        EXPECT_FALSE(f.is_valid(c.data));
        EXPECT_TRUE(f.form.errors().count(c.field)) << f.form.to_template()["errors"].dump();
    }
    // save() was not called for the refused forms, so this shows that validation by itself writes
    // nothing.
    EXPECT_EQ(row().host, stored_.host);

    // Without the e-mail server key a new password cannot be stored: nothing is.
    ::unsetenv(kKeyVariable);
    // Reading the row and validating the form both work without the key; only storing a new
    // password needs it. That is why is_valid() passes below and save() is the call that throws.
    EmailServer record = row();
    EmailServerUpdateForm f(record);
    ASSERT_TRUE(f.is_valid(posted({{"new_password", "New-Pass-2"}})));
    EXPECT_THROW(f.save(record), EmailKeyError);
    // The form posted "smtp.example.test" as host, so an unchanged host shows that the exception
    // came before any field was written, not just before the password was.
    EXPECT_EQ(row().host, stored_.host);
    EXPECT_EQ(row().password, stored_.password);
}

TEST_P(EmailServerForm, PageSavesThenGoesToTheSettingsPageAndShowsTheRetentionValues) {
    // Only two of the group's values are changed. The "server=5 recurring=5" expected below are
    // the values the group already had when ensure_root_group() returned it.
    auto root = organization::ensure_root_group();
    root.eventRetentionInDays = 30;
    root.maxAutoConfigs = 4;
    fdb::save(root);
    serve();
    auto page = call("GET", "/emailserver/1/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr("value=\"mail.example.test:587\""));
    EXPECT_THAT(page.body, HasSubstr("days=30 auto=4 server=5 recurring=5"));

    // The two checkboxes are left out and so count as unticked, the empty new_password keeps the
    // stored one, and an empty urlBackToServer is accepted. %40 is the encoded @ of the address.
    auto saved = call("POST", "/emailserver/1/",
                      "host=relay.example.test&userName=sender&new_password=&fromAddress=a%40"
                      "example.test&urlBackToServer=");
    EXPECT_EQ(saved.status, 302) << saved.body;
    EXPECT_EQ(saved.header("location"), "/systemsettings/1/");
    EXPECT_EQ(row().host, "relay.example.test");
    EXPECT_EQ(row().clearpassword(), kOldPassword);

    // A refusal shows the form again with the error beside its field, and stores nothing.
    auto refused = call("POST", "/emailserver/1/", "host=&fromAddress=a%40example.test");
    EXPECT_EQ(refused.status, 200);
    EXPECT_THAT(refused.body, HasSubstr("This field is required."));
    EXPECT_EQ(row().host, "relay.example.test");
    EXPECT_EQ(call("GET", "/emailserver/9/").status, 404);
}

// The site's own template draws the form on the page shell beside the root group's retention
// values, keeps autocomplete off and the stored password out, and shows a refusal in place.
TEST_P(EmailServerForm, SiteTemplateDrawsTheFormBesideTheRetentionValues) {
    // The four values all differ (30, 4, 6, 7), so a template that put one of them in the wrong
    // cell would fail.
    auto root = organization::ensure_root_group();
    root.eventRetentionInDays = 30;
    root.maxAutoConfigs = 4;
    root.maxServerConfigs = 6;
    root.maxRecurringConfigs = 7;
    fdb::save(root);
    serve(true);
    auto page = call("GET", "/emailserver/1/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr("<title>System settings | Kestrane</title>"));
    EXPECT_THAT(page.body, HasSubstr("id=\"email-server-form\""));
    EXPECT_THAT(page.body, HasSubstr("value=\"mail.example.test:587\""));
    EXPECT_THAT(page.body, HasSubstr("placeholder=\"Leave blank to keep current password\""));
    EXPECT_THAT(page.body, Not(HasSubstr(kOldPassword)));
    EXPECT_THAT(page.body, Not(HasSubstr(row().password)));
    for (const char* cell : {"id=\"retention-days\">30<", "id=\"max-auto-configs\">4<",
                             "id=\"max-server-configs\">6<", "id=\"max-recurring-configs\">7<"})
        EXPECT_THAT(page.body, HasSubstr(cell));
    // Each text, password and e-mail input of the form carries autocomplete="off".
    std::size_t inputs = 0;
    // Walks over the input tags one by one. Each tag is cut just before its first '>', and tags of
    // other types, such as checkboxes, are skipped because the autocomplete rule is not checked on
    // them.
    for (std::size_t at = page.body.find("<input"); at != std::string::npos;
         at = page.body.find("<input", at + 1)) {
        const std::string tag = page.body.substr(at, page.body.find('>', at) - at);
        if (tag.find("type=\"text\"") == std::string::npos &&
            tag.find("type=\"password\"") == std::string::npos &&
            tag.find("type=\"email\"") == std::string::npos)
            continue;
        ++inputs;
        EXPECT_THAT(tag, HasSubstr("autocomplete=\"off\""));
    }
    // Keeps the loop above from passing without having checked anything: if no tag matched, its
    // expectation would never run. The four are host, userName, new_password and fromAddress.
    EXPECT_GE(inputs, 4u) << page.body;

    auto refused = call("POST", "/emailserver/1/", "host=&fromAddress=a%40example.test");
    EXPECT_EQ(refused.status, 200);
    EXPECT_THAT(refused.body, HasSubstr("id=\"email-server-form\""));
    EXPECT_THAT(refused.body, HasSubstr("This field is required."));
    EXPECT_EQ(row().host, stored_.host);
}

// Runs each test of the fixture once per engine and puts the engine's name into the test name, so
// a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, EmailServerForm, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

}  // namespace
}  // namespace kestrane::zqemail
