// Every form and serializer built from the system's field descriptions refuses text longer than
// its field with the field's own text, also where the data layer cuts the recorders' text to
// length; address fields refuse what is not an address.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <set>
#include <string>
#include <vector>

#include "apps/apps.hpp"
#include "framework/db/model.hpp"
#include "framework/forms/model_forms.hpp"
#include "framework/rest/serializers.hpp"

namespace {

namespace db = kestrane::framework::db;
namespace forms = kestrane::framework::forms;
namespace rest = kestrane::framework::rest;

// A one-line text field a form or the API takes from a user, with a bound.
bool bounded_input(const db::FieldMeta& f) {
    return f.kind == db::FieldKind::Char && f.options.max_length > 0 && f.options.editable &&
           !f.primary_key && f.options.choices.empty() && !f.options.secret;
}

std::string form_refusal(const db::ModelMeta& meta, const db::FieldMeta& f,
                         const std::string& text) {
    forms::Form form = forms::model_form(meta, {.fields = {f.name}});
    form.bind({{f.name, text}});
    if (form.is_valid()) return "";
    auto it = form.errors().find(f.name);
    return it == form.errors().end() || it->second.empty() ? "" : it->second.front();
}

std::string serializer_refusal(const db::FieldMeta& f, const std::string& text,
                               db::Database& database) {
    db::Value out;
    return rest::read_field_value(f, text, out, database).value_or("");
}

class ModelBuiltInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { kestrane::apps::register_apps(); }
    // Never opened: text fields are read without the database.
    db::Database database_{{"sqlite3", "db=:memory:", db::Engine::SQLite},
                           spdlog::default_logger()};
};

TEST_F(ModelBuiltInput, TextLongerThanItsFieldIsRefusedByEveryFormAndSerializer) {
    std::set<std::string> checked;
    int cut_by_the_data_layer = 0;
    for (const db::ModelMeta* meta : db::ModelRegistry::instance().all()) {
        for (const auto& f : meta->fields) {
            if (!bounded_input(f)) continue;
            SCOPED_TRACE(meta->key() + "." + f.name);
            const auto n = static_cast<std::size_t>(f.options.max_length);
            // "é" is two bytes and one character: the bound counts characters.
            const std::string longer(n + 1, 'a');
            const std::string wide = [n] {
                std::string s;
                for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
                return s;
            }();
            EXPECT_EQ(form_refusal(*meta, f, longer),
                      "Ensure this value has at most " + std::to_string(n) +
                          " characters (it has " + std::to_string(n + 1) + ").");
            EXPECT_EQ(serializer_refusal(f, longer, database_),
                      "Ensure this field has no more than " + std::to_string(n) + " characters.");
            EXPECT_EQ(form_refusal(*meta, f, wide).find("Ensure this value has at most"),
                      std::string::npos);
            EXPECT_EQ(serializer_refusal(f, wide, database_).find("no more than"),
                      std::string::npos);
            // The API document states the bound the serializer holds to.
            EXPECT_EQ(rest::field_schema(f).value("maxLength", 0), f.options.max_length);
            if (f.options.truncate) ++cut_by_the_data_layer;
            checked.insert(meta->key() + "." + f.name);
        }
    }
    // The names of roles and failover groups are cut by the data layer (the recorders report
    // longer ones) and must still be refused on their add forms.
    for (const char* named :
         {"server.UserRole.name", "failover.FailoverGroup.name",
          "organization.EnterpriseGroup.name", "oauth.OAuthProvider.issuer_url"})
        EXPECT_TRUE(checked.count(named)) << named << " is not among the checked fields";
    EXPECT_GT(cut_by_the_data_layer, 0);
}

TEST_F(ModelBuiltInput, AddressFieldsTakeOnlyWebAddresses) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://idp.example.test/realms/fleet", true},
        {"http://keycloak:8080/", true},
        {"HTTPS://IDP.EXAMPLE.TEST", true},
        {"https://10.0.0.5:8443/auth?x=1#top", true},
        {"https://[fd00::5]:8443/", true},
        {"not a url", false},
        {"idp.example.test", false},
        {"ftp://idp.example.test/", false},
        {"https://", false},
        {"https:///path", false},
        {"https://idp..example.test/", false},
        {"https://-idp.example.test/", false},
        {"https://idp.example.test:/", false},
        {"https://idp.example.test:99999/", false},
        {"https://idp.example.test/a b", false},
        {"https://user@idp.example.test/", false},
        {"https://[not-v6]/", false},
    };
    const db::ModelMeta* provider = db::ModelRegistry::instance().find("oauth.OAuthProvider");
    const db::ModelMeta* email = db::ModelRegistry::instance().find("zqemail.EmailServer");
    ASSERT_TRUE(provider && email);
    for (const auto& [meta, field] :
         {std::pair{provider, "issuer_url"}, std::pair{email, "urlBackToServer"}}) {
        const db::FieldMeta& f = *meta->field(field);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field) + ": " + c.text);
            const std::string refusal = c.valid ? "" : "Enter a valid URL.";
            EXPECT_EQ(f.check(db::Value(std::string(c.text))).value_or(""), refusal);
            EXPECT_EQ(form_refusal(*meta, f, c.text), refusal);
        }
    }
}

}  // namespace
