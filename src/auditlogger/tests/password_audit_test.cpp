// Password changes through the pages leave one audit row each, by the user who made the change:
// the user's own change, a change through an e-mailed link, an administrator's new password (also
// a new user's first one) and the installer console's, and never the password, in clear or hashed,
// in a row or an audit line.
#include <gmock/gmock.h>

#include "audit_fixture.hpp"
#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/admin.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::auditlogger {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace fdb = kestrane::framework::db;
using testing::AuditDbTest;
using testing::json;
using testing::Value;

// Builds a form body, with "&" before each field but the first. Encoding is needed because the
// passwords used here contain "#": password=Audit#Pass1 is sent as password=Audit%23Pass1.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + framework::http::percent_encode(k) + "=" +
               framework::http::percent_encode(v);
    return out;
}

class PasswordAuditTest : public AuditDbTest {
  protected:
    void SetUp() override {
        AuditDbTest::SetUp();
        // The base may have skipped the test or found no database; server_ then stays null, and
        // TearDown allows for that.
        if (IsSkipped() || !tdb_) return;
        add_users_with_passwords();

        logger_ = ht::quiet_logger("password-audit");
        // The scopes are shared by the whole process, so those of an earlier test are cleared
        // before they are declared again.
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free one; client() asks the running server which it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The server is pointed at the test's own database, so what its pages write is what rows()
        // reads back.
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // Installed before the server starts, and with the server's own authenticator and session
        // store, so that a login through its pages holds for the pages of this site.
        web_->install(server_->app(), server_->shared_authenticator(),
                      {.sessions = server_->session_store()});
        server_->start();
    }
    void TearDown() override {
        // The server is stopped and destroyed before the base fixture tears down the database it
        // works on.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        AuditDbTest::TearDown();
    }

    // Each call gives a separate client, so several users can be logged in side by side. The
    // server has to be running, since its port is read here.
    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    // Posts a form with the CSRF token of the page at `path`.
    ht::ClientResponse post(ht::Client& c, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> fields) {
        // The page is fetched first with the same client, because the token has to belong to the
        // session that sends the form.
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(c.get(path).body));
        return c.post(path, form(fields));
    }
    ht::ClientResponse login(ht::Client& c, const std::string& name, const std::string& password) {
        return post(c, "/accounts/login/", {{"username", name}, {"password", password}});
    }
    // The audit rows about a password, written after row `after`.
    std::vector<testing::AuditDbTest::Row> password_rows(std::size_t after) {
        // A row counts as one about a password if its action has a "detail" entry. The ordinary
        // row for the same save of the user lacks it and is left out, so a count of one here means
        // one explicit password record.
        auto all = rows();
        std::vector<Row> out;
        for (std::size_t i = after; i < all.size(); ++i)
            if (all[i].action.is_object() && all[i].action.contains("detail"))
                out.push_back(all[i]);
        return out;
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
};

TEST_P(PasswordAuditTest, EveryPasswordChangeWritesOneRowWithoutThePassword) {
    const std::string plain_edit = "/organization/users/" + std::to_string(plain.id) + "/edit/";
    const std::string admin_edit = "/organization/users/" + std::to_string(admin.id) + "/edit/";
    const std::string root = std::to_string(organization::ROOT_GROUP_ID);
    // Both users log in before the first change, while kPassword is still valid for them.
    auto as_plain = client();
    ASSERT_EQ(login(as_plain, "plain", kPassword).status, 302);
    auto as_admin = client();
    ASSERT_EQ(login(as_admin, "admin", kPassword).status, 302);

    struct Road {
        const char* what;
        std::string password;  // the new one
        std::function<int(const std::string&)> change;
        std::string changed;             // whose password, by user name
        std::optional<std::int64_t> by;  // the acting user the row names
        std::string detail;
    };
    // The order matters. The first road needs kPassword as the old password, the fourth must leave
    // "admin" able to do the fifth, and "plain" must end with the third road's password, which the
    // login after the loop uses.
    const std::vector<Road> roads{
        {"the user's own change", "Own#Change22",
         [&](const std::string& pw) {
             // The only road that proves the old password, so it has to come before the others
             // that change "plain".
             return post(
                        as_plain, "/accounts/password_change/",
                        {{"old_password", kPassword}, {"new_password1", pw}, {"new_password2", pw}})
                 .status;
         },
         "plain", plain.id, "Password changed"},
        {"a password change link", "Link#Change33",
         [&](const std::string& pw) {
             // This client has not logged in; the row can name "plain" as the acting user only
             // through the link.
             auto anonymous = client();
             // The user is read again because the fixture's copy dates from before the first
             // road's change. The token is valid for an hour, far longer than the test needs.
             const std::string path =
                 "/accounts/password_change/" +
                 organization::create_password_change_token(
                     fdb::objects<organization::EnterpriseUser>().get("id", Value(plain.id)),
                     std::chrono::hours(1)) +
                 "/";
             return post(anonymous, path, {{"new_password1", pw}, {"new_password2", pw}}).status;
         },
         "plain", plain.id, "Password changed with a password change link"},
        {"an administrator's new password for a user", "Admin#Reset44",
         [&](const std::string& pw) {
             // Here the acting user and the user changed differ: the row's action holds the id of
             // "plain", while its user is the administrator.
             return post(as_admin, plain_edit,
                         {{"username", "plain"}, {"group", root}, {"password", pw}})
                 .status;
         },
         "plain", admin.id, "Password set by an administrator"},
        {"an administrator's own password on the user page", "Self#Reset55",
         [&](const std::string& pw) {
             // The same page as before, but for the administrator's own record, so the detail
             // reads as an own change. The superuser box is sent because an unticked box is simply
             // absent from a form.
             return post(as_admin, admin_edit,
                         {{"username", "admin"},
                          {"group", root},
                          {"is_superuser", "on"},
                          {"password", pw}})
                 .status;
         },
         "admin", admin.id, "Password changed"},
        {"an administrator's first password for a new user", "First#Set66",
         [&](const std::string& pw) {
             // Uses the same logged-in client after the fourth road changed that user's password,
             // so the session has to outlast the change.
             return post(as_admin, "/organization/users/add/",
                         {{"username", "newcomer"}, {"group", root}, {"password", pw}})
                 .status;
         },
         "newcomer", admin.id, "Password set by an administrator"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        // Counted anew for each road, so that rows of the earlier ones are not taken for this
        // one's.
        const std::size_t before = row_count();
        EXPECT_EQ(road.change(road.password), 302);
        const auto stored =
            fdb::objects<organization::EnterpriseUser>().get("username", Value(road.changed));
        // Shows that the new password really was stored; otherwise finding no trace of it below
        // would prove nothing.
        ASSERT_TRUE(organization::check_password(road.password, stored.password));
        auto written = password_rows(before);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].operation, "Updated");
        EXPECT_EQ(written[0].model, "EnterpriseUser");
        EXPECT_EQ(written[0].user, road.by);
        // The id is the stored record's, which for the new user is known only after the page has
        // created it.
        EXPECT_EQ(written[0].action,
                  (json{{"id", stored.id},
                        {"password", {{"old", "[REDACTED]"}, {"new", "[REDACTED]"}}},
                        {"detail", road.detail}}));
        // Searches the full text of each action, the older rows included, for the password in
        // clear and for its hash, whatever key it might stand under.
        for (const auto& row : rows()) {
            EXPECT_EQ(row.action.dump().find(road.password), std::string::npos);
            EXPECT_EQ(row.action.dump().find(stored.password), std::string::npos);
        }
        for (const auto& line : audit_lines()) {
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(road.password)));
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(stored.password)));
        }
    }

    // An edit that leaves the password alone, and a refused change, write no password row.
    auto again = client();
    // The login works only with the password of the third road, the last of the three that changed
    // "plain".
    ASSERT_EQ(login(again, "plain", "Admin#Reset44").status, 302);
    const std::size_t before = row_count();
    // The form has no password field at all, which leaves the password as it is while the first
    // name changes.
    EXPECT_EQ(
        post(as_admin, plain_edit, {{"username", "plain"}, {"group", root}, {"first_name", "Pat"}})
            .status,
        302);
    // A refusal shows the form again with status 200, where a successful change redirects with
    // 302.
    EXPECT_EQ(post(again, "/accounts/password_change/",
                   {{"old_password", "not it"},
                    {"new_password1", "Never#Stored66"},
                    {"new_password2", "Never#Stored66"}})
                  .status,
              200);
    EXPECT_THAT(password_rows(before), ::testing::IsEmpty());
    EXPECT_GT(row_count(), before);  // the first name's change has its own row
}

TEST_P(PasswordAuditTest, TheInstallerConsolesPasswordWritesOneRowByNobody) {
    struct Case {
        const char* what;
        std::optional<std::string> given;  // none: the command makes one up
    };
    const std::vector<Case> cases{{"a given password", std::string("Console#Set77")},
                                  {"a generated password", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the command runs, so in the second case the row written in the first is not
        // counted again.
        const std::size_t before = row_count();
        // Both cases use the same name and then read the record with id 1, so the second call is
        // expected to give that record a new password.
        auto made = organization::create_admin("chief", c.given);
        // A generated password is known only from the command's result. If it were missing, the
        // text would be empty and the next assertion would stop the test.
        const std::string password = c.given ? *c.given : made.generated_password.value_or("");
        ASSERT_FALSE(password.empty());
        const auto stored =
            fdb::objects<organization::EnterpriseUser>().get("id", Value(std::int64_t{1}));
        ASSERT_TRUE(organization::check_password(password, stored.password));
        auto written = password_rows(before);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].operation, "Updated");
        EXPECT_EQ(written[0].model, "EnterpriseUser");
        // The command runs outside a request and has no logged-in user, so the row names nobody,
        // unlike each of the changes made through the pages.
        EXPECT_FALSE(written[0].user);
        EXPECT_EQ(written[0].action,
                  (json{{"id", 1},
                        {"password", {{"old", "[REDACTED]"}, {"new", "[REDACTED]"}}},
                        {"detail", "Password set from the installer console"}}));
        // The same search as for the pages; the generated password has to stay out of the rows and
        // lines just as a given one does.
        for (const auto& row : rows()) {
            EXPECT_EQ(row.action.dump().find(password), std::string::npos);
            EXPECT_EQ(row.action.dump().find(stored.password), std::string::npos);
        }
        for (const auto& line : audit_lines()) {
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(password)));
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(stored.password)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, PasswordAuditTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::auditlogger
