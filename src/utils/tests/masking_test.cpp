#include <gtest/gtest.h>

#include "utils/masking.hpp"

namespace u = kestrane::utils;

TEST(Masking, CallSignaturesHidePasswordValues) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Login(user: bob, password: hunter2)", "Login(user: bob, password: VALUE_HIDDEN"},
        {"host: a, Password: , port: 1", "host: a, Password: VALUE_HIDDEN, port: 1"},
        {"adminPassword=x", "adminPassword=xVALUE_HIDDEN"},
        {"host: a, port: 1", "host: a, port: 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(u::remove_passwords_from_call_signature(c.in), c.out) << c.in;
}

TEST(Masking, ReportsAndConnectionStrings) {
    EXPECT_EQ(u::remove_passwords_from_report({{"name", "a"}, {"secondPassword", "s3"}, {"x", ""}}),
              "name: a, secondPassword: VALUE_HIDDEN, x: ");
    EXPECT_EQ(u::remove_passwords_from_report({}), "");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"host=127.0.0.1 port=5 dbname=k user=u password=secret",
         "host=127.0.0.1 port=5 dbname=k user=u password=****"},
        {"host=h password='a \\' secret' user=u", "host=h password=**** user=u"},
        {"DRIVER={x};UID=u;PWD={a;b}}c};DATABASE=d", "DRIVER={x};UID=u;PWD=****;DATABASE=d"},
        {"db=k user=u pass=p host=h", "db=k user=u pass=**** host=h"},
        {"db=/tmp/site/db.sqlite3", "db=/tmp/site/db.sqlite3"},
    };
    for (const auto& c : cases) {
        std::string m = u::mask_connection_string(c.in);
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
        EXPECT_EQ(m.find("a;b"), std::string::npos) << m;
    }
    for (const auto& c : cases) EXPECT_EQ(u::mask_connection_string(c.in), c.out);
}

TEST(Masking, PasswordLikeNamesAndSafeStrings) {
    for (const char* n : {"token", "API_KEY", "serverPassword", "clearpassword", "secret_key"})
        EXPECT_TRUE(u::is_password_like(n)) << n;
    for (const char* n : {"name", "tokens_used", "host"}) EXPECT_FALSE(u::is_password_like(n)) << n;
    EXPECT_EQ(u::make_string_safe("a b+c@d.e-f_g!\xc3\xa9/"), "ab+c@d.e-f_g");
    EXPECT_EQ(u::mask_secret(""), "");
    EXPECT_EQ(u::mask_secret("x"), "****");
}

TEST(Masking, RecorderUserConfigurationReportsHidePasswords) {
    nlohmann::json users = {{"ann", {{"password", "s3cret"}, {"userRoleName", "Admin"}}},
                            {"bo", {{"userRoleName", "Viewer"}}}};
    nlohmann::json groups = {{"Ops", {{"password", "not a user"}}}};
    auto [id, u2, g2, owners] = u::DebugReportUtils::remove_passwords_from_user_config_report(
        {7, users, groups, {{"1", "KTR-X"}}});
    EXPECT_EQ(id, 7);
    EXPECT_EQ(u2["ann"]["password"], "VALUE_HIDDEN");
    EXPECT_EQ(u2["ann"]["userRoleName"], "Admin");
    EXPECT_FALSE(u2["bo"].contains("password"));
    EXPECT_EQ(g2, groups) << "only the users' passwords are report items";
    EXPECT_EQ(owners["1"], "KTR-X");
    EXPECT_EQ(u::DebugReportUtils::remove_passwords_from_second_reviewer_report(
                  {{"name", "x"}, {"adminPassword", "p"}}),
              "name: x, adminPassword: VALUE_HIDDEN");
}
