// The settings store's REST resource over loopback HTTP on SQLite and PostgreSQL: bounds, the
// key and certificate checks against files the openssl command makes, changes of several
// categories, who may read and write, values that read back unchanged, the masked log server
// key, the settings.yaml download and the event each change raises.
#include <cstdlib>
#include <fstream>

#include "admin_events/models.hpp"
#include "admin_events/types.hpp"
#include "diagnostics/settings_api.hpp"
#include "system_fixture.hpp"

namespace kestrane::diagnostics {
namespace {

using ::testing::HasSubstr;
using testing::json;
using ::testing::Not;
namespace fdb = kestrane::framework::db;

// Key and certificate files made with the openssl command: a matching pair, a second key and a
// certificate whose validity ended in 2020.
class TlsFiles {
  public:
    // Every file is made here, in one temporary directory. The matching pair is self-signed and
    // valid for 30 days; -nodes leaves the keys unencrypted, so openssl asks for no pass phrase.
    TlsFiles() {
        const auto& d = dir_.path();
        run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=kestrane -days 30 -keyout " +
            (d / "good.key").string() + " -out " + (d / "good.crt").string());
        // Same algorithm and size as good.key, so pairing it with good.crt can fail only because
        // the two do not belong together.
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
            (d / "other.key").string());
        // The ca command keeps its records in these two files: the index may start empty, but the
        // serial file must already hold the hexadecimal number of the next certificate.
        dir_.write("ca/index.txt", "");
        dir_.write("ca/serial", "01\n");
        dir_.write("ca.cnf",
                   "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (d / "ca/index.txt").string() +
                       "\nnew_certs_dir = " + (d / "ca").string() +
                       "\nserial = " + (d / "ca/serial").string() +
                       "\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
        // The request is signed into a certificate with its own key below, so old.key and old.crt
        // match and the ended validity is what the check has to find.
        run("openssl req -new -newkey rsa:2048 -nodes -subj /CN=old -keyout " +
            (d / "old.key").string() + " -out " + (d / "old.csr").string());
        // The ca command accepts explicit start and end dates, which allows a validity that lies
        // wholly in the past. -batch suppresses the confirmation questions that would otherwise
        // wait for input.
        run("openssl ca -batch -config " + (d / "ca.cnf").string() + " -selfsign -keyfile " +
            (d / "old.key").string() + " -in " + (d / "old.csr").string() + " -out " +
            (d / "old.crt").string() +
            " -startdate 20200101000000Z -enddate 20200102000000Z -notext");
    }
    // Only joins the name to the directory and does not look for the file, so the tests also use
    // it to name files that were never made, such as none.key and gone.key.
    std::string path(const char* name) const { return (dir_.path() / name).string(); }

  private:
    // ASSERT_EQ needs a function returning void and leaves only this one: after a failed command
    // the constructor still runs its remaining steps. A test that creates a TlsFiles therefore
    // checks HasFatalFailure() before it uses the paths.
    static void run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    framework::http::testing::TempDir dir_;
};

// Fixture that adds the settings routes to the system test fixture. Tests change settings through
// HTTP and use the helpers below to look at, or prepare, the store behind the resource. The
// parameter is the database engine.
class SettingsApi : public testing::SystemApiTest {
  protected:
    void register_routes(rest::ApiRouter& router) override { register_settings_api(router); }
    void SetUp() override {
        SystemApiTest::SetUp();
        // A return inside the base SetUp ends only the base's part, so without a database this one
        // has to stop by itself before it writes the user and the rule.
        if (!tdb_) return;
        // Events are stored while a rule listens to them.
        auto admin = user("watcher");
        // The rule has to exist before a test makes its first change, because the event counts
        // below include changes from the very start of the test.
        listening_rule(admin, std::to_string(admin_events::AdminEventTypes::SETTING_MODIFIED.id),
                       rules::ALERT_ACTION_TYPE_ID, {admin.id});
    }

    // Reads a category directly from the settings manager, without HTTP or a login. Values come
    // back unmasked here, which lets a test compare the real log server key.
    zqKestrane::CategoryRecord stored(zqKestrane::SettingsCategory c) {
        return zqKestrane::SettingsManager(framework::http::testing::quiet_logger())
            .get_category(c);
    }
    // Writes by setting name, without a category and without the resource's checks. This is how a
    // test gets a state that a request would refuse, such as a key path whose file does not exist.
    void store(const std::map<std::string, nlohmann::json>& values) {
        zqKestrane::SettingsManager(framework::http::testing::quiet_logger())
            .update_settings(values);
    }
    // Returns the events in id order, oldest first, and keeps only those of the settings type, so
    // other stored events do not disturb the counts.
    std::vector<admin_events::AdminEvent> setting_events() {
        std::vector<admin_events::AdminEvent> out;
        for (auto& e : fdb::objects<admin_events::AdminEvent>().order_by({"id"}).all())
            if (e.type().name == "SETTING_MODIFIED") out.push_back(e);
        return out;
    }
};

// The rows run in order against one store, so an accepted value stays for the reads at the end.
// Bounds are tried at their edges: a cookie size of 1023 is refused and 1024 accepted, and the
// inspection hour is refused at 24 and at -1, which leaves 0 to 23. An unknown setting beside a
// valid one is ignored, not refused.
TEST_P(SettingsApi, CategoryChangesAreCheckedByTypeAndBound) {
    struct Case {
        const char* path;
        json body;
        int status;
        const char* error_field;  // empty: no error expected
        const char* error_text;
    } cases[] = {
        {"cache",
         {{"user_cache_update_frequency", 0}},
         400,
         "user_cache_update_frequency",
         "Ensure this value is greater than or equal to 1."},
        {"cache",
         {{"user_cache_update_frequency", "often"}},
         400,
         "user_cache_update_frequency",
         "A valid integer is required."},
        {"cache", {{"user_cache_update_frequency", 10}}, 204, "", ""},
        {"webserver",
         {{"http_cookie_size", 1023}},
         400,
         "http_cookie_size",
         "Ensure this value is greater than or equal to 1024."},
        {"webserver", {{"http_cookie_size", 1024}}, 204, "", ""},
        {"webserver",
         {{"session_timeout_in_minutes", 0}},
         400,
         "session_timeout_in_minutes",
         "Ensure this value is greater than or equal to 1."},
        {"webserver", {{"ssl_keyfile", ""}}, 400, "ssl_keyfile", "This field may not be blank."},
        {"optional_features",
         {{"failover_enabled", "maybe"}},
         400,
         "failover_enabled",
         "Must be a valid boolean."},
        {"optional_features", {{"failover_enabled", false}, {"unknown_setting", 3}}, 204, "", ""},
        {"auto_camera_inspection",
         {{"inspection_time_to_run", 24}},
         400,
         "inspection_time_to_run",
         "Ensure this value is less than or equal to 23."},
        {"auto_camera_inspection",
         {{"inspection_time_to_run", -1}},
         400,
         "inspection_time_to_run",
         "Ensure this value is greater than or equal to 0."},
        {"logger",
         {{"auditlog_retention_days", 0}},
         400,
         "auditlog_retention_days",
         "Ensure this value is greater than or equal to 1."},
        {"logger",
         {{"formatters_standard_format", nullptr}},
         400,
         "formatters_standard_format",
         "This field may not be null."},
        {"logger",
         {{"zqapi_server_description_allowlist", "$-"}},
         400,
         "zqapi_server_description_allowlist",
         "Expected a list of items but got type \"str\"."},
    };
    for (const auto& c : cases) {
        auto r = call("PATCH", std::string("/api/settings/") + c.path + "/", c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
        if (*c.error_field) {
            // The whole body is compared, so an additional error on another field would fail as
            // well. The one-element braces become a list, giving {"http_cookie_size": ["Ensure
            // ..."]}.
            EXPECT_EQ(json::parse(r.body), json({{c.error_field, {c.error_text}}})) << c.body;
        }
    }
    // The refused values were not written; the accepted ones were.
    auto cache = get_json("/api/settings/cache/");
    // The three cache rows sent 0, "often" and 10; only the last was accepted.
    EXPECT_EQ(cache["user_cache_update_frequency"], 10);
    // The id is the number of the category, not of a single setting: cache is 1, camera inspection
    // 4 and search 5.
    EXPECT_EQ(cache["id"], 1);
    EXPECT_EQ(get_json("/api/settings/webserver/")["http_cookie_size"], 1024);
    EXPECT_EQ(get_json("/api/settings/optional_features/")["failover_enabled"], false);
    // The only value sent for this setting was the refused 0, so 30 is what a fresh store holds.
    EXPECT_EQ(get_json("/api/settings/logger/")["auditlog_retention_days"], 30);
}

// This category answers a change with 200 and all its members, where the others here answer 204.
// Only one member is sent; the rest of the reply comes from the store. The body is compared as
// text because a parsed copy would lose the order of the members.
TEST_P(SettingsApi, CameraInspectionAnswersTheWholeCategory) {
    auto r =
        call("PATCH", "/api/settings/auto_camera_inspection/", {{"inspection_time_to_run", 7}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The members in their declared order, then the category number.
    EXPECT_EQ(r.body,
              R"({"ai_camera_inspection_enabled":true,"cameras_per_server":5,)"
              R"("camera_batch_size":15,"camera_snapshot_timeout":25,"inspection_time_to_run":7,)"
              R"("id":4})");
    EXPECT_EQ(
        stored(zqKestrane::SettingsCategory::CameraInspection).get_int("inspection_time_to_run"),
        7);
}

TEST_P(SettingsApi, SearchIsReadOnlyAndOtherMethodsAreRefused) {
    // The body is well formed, so the 405 comes from the method and not from a check of the value.
    // The read from the store further down confirms that the flag was not changed.
    EXPECT_EQ(call("PATCH", "/api/settings/search/", {{"should_remove_missing", true}}).status,
              405);
    EXPECT_EQ(call("DELETE", "/api/settings/cache/").status, 405);
    EXPECT_EQ(call("PUT", "/api/settings/", json::object()).status, 405);
    EXPECT_FALSE(stored(zqKestrane::SettingsCategory::Search).get_bool("should_remove_missing"));
    auto search = get_json("/api/settings/search/");
    EXPECT_EQ(search["id"], 5);
    // Only the presence of the member is checked, not its value.
    EXPECT_TRUE(search.contains("next_scheduled_rebuild_index"));
}

// The steps build on each other: refused requests first, while no pair is stored, then the good
// pair, then clearing it, and last a stored key whose file is absent. Moving a step changes the
// stored values that the next request is checked against.
TEST_P(SettingsApi, KeyAndCertificateChecks) {
    TlsFiles tls;
    if (HasFatalFailure()) return;
    const std::string both =
        "The SSL certificate and key file must both be configured or both be cleared.";
    const std::string redirect =
        "HTTPS redirect cannot be enabled unless an SSL certificate and key file are configured.";
    auto patch = [&](const json& body) { return call("PATCH", "/api/settings/webserver/", body); };
    // Uses EXPECT_EQ because the ASSERT macros cannot be used in a function that returns a value.
    // If the reply is not JSON, parse throws and the test fails there.
    auto errors = [](const framework::http::testing::ClientResponse& r) {
        EXPECT_EQ(r.status, 400) << r.body;
        return json::parse(r.body);
    };

    // A certificate without a key, and a key without a certificate.
    EXPECT_EQ(errors(patch({{"ssl_certfile", tls.path("good.crt")}})),
              json({{"ssl_certfile", {both}}}));
    // The error is put on the field that was given, not on the empty one: the certificate alone is
    // reported on ssl_certfile, the key alone on ssl_keyfile.
    EXPECT_EQ(errors(patch({{"ssl_keyfile", tls.path("good.key")}})),
              json({{"ssl_keyfile", {both}}}));
    // Files that are not usable are refused by their own checks.
    auto missing = errors(
        patch({{"ssl_keyfile", tls.path("none.key")}, {"ssl_certfile", tls.path("good.crt")}}));
    EXPECT_THAT(missing["ssl_keyfile"][0].get<std::string>(), HasSubstr("does not exist"));
    auto expired = errors(
        patch({{"ssl_keyfile", tls.path("old.key")}, {"ssl_certfile", tls.path("old.crt")}}));
    // rfind with position 0 tests for a prefix. The text stops before the last digit of the day
    // because the validity ends at midnight UTC on 2 January, which is still 1 January in time
    // zones west of it. The message names the file without its directory.
    EXPECT_EQ(expired["ssl_certfile"][0].get<std::string>().rfind(
                  "SSL certificate 'old.crt' expired on 2020-01-0", 0),
              0u)
        << expired;
    // A key that is not the certificate's: an error of the whole category.
    EXPECT_EQ(errors(patch({{"ssl_keyfile", tls.path("other.key")},
                            {"ssl_certfile", tls.path("good.crt")}})),
              json({{"non_field_errors", {"SSL certificate and key do not match."}}}));
    // None of the refused requests above left anything behind; an unset path reads as null.
    EXPECT_TRUE(stored(zqKestrane::SettingsCategory::Webserver).json()["ssl_keyfile"].is_null());

    // The matching pair with the redirect.
    ASSERT_EQ(patch({{"ssl_keyfile", tls.path("good.key")},
                     {"ssl_certfile", tls.path("good.crt")},
                     {"enable_redirect", true}})
                  .status,
              204);
    // The redirect alone with the pair stored: no pair check needed.
    EXPECT_EQ(patch({{"enable_redirect", true}}).status, 204);
    // Clearing both while the redirect stays on is refused; clearing with it off is not.
    EXPECT_EQ(errors(patch({{"ssl_keyfile", nullptr}, {"ssl_certfile", nullptr}})),
              json({{"enable_redirect", {redirect}}}));
    // All three values go in one request, since the check looks at the result of the whole change:
    // sent values first, stored ones for what was not sent. In the refused request before this
    // one, the stored redirect was still on.
    EXPECT_EQ(
        patch({{"ssl_keyfile", nullptr}, {"ssl_certfile", nullptr}, {"enable_redirect", false}})
            .status,
        204);
    auto web = stored(zqKestrane::SettingsCategory::Webserver).json();
    EXPECT_TRUE(web["ssl_keyfile"].is_null());
    EXPECT_TRUE(web["ssl_certfile"].is_null());
    EXPECT_FALSE(web["enable_redirect"].get<bool>());
    // The redirect cannot be switched on without the pair.
    EXPECT_EQ(errors(patch({{"enable_redirect", true}})), json({{"enable_redirect", {redirect}}}));

    // A stored key that became unreadable is named on its field when the certificate changes,
    // rather than failing the request.
    store({{"ssl_keyfile", tls.path("gone.key")}, {"ssl_certfile", tls.path("good.crt")}});
    // Only the certificate is sent, yet the error is on ssl_keyfile, because the new certificate
    // is checked against the stored key path.
    auto gone = errors(patch({{"ssl_certfile", tls.path("good.crt")}}));
    EXPECT_THAT(gone["ssl_keyfile"][0].get<std::string>(), HasSubstr("does not exist")) << gone;
}

// The first request is accepted although it names the read-only search category: that part is
// skipped without an error. The second mixes two faulty categories with a valid one and must leave
// all three as they were.
TEST_P(SettingsApi, ChangesOfSeveralCategories) {
    ASSERT_EQ(call("POST", "/api/settings/",
                   {{"cache_settings", {{"camera_cache_update_frequency", 10}}},
                    {"optional_feature_settings", {{"failover_enabled", false}}},
                    {"search_settings", {{"should_remove_missing", true}}}})
                  .status,
              204);
    auto all = get_json("/api/settings/");
    std::vector<std::string> keys;
    for (auto& [k, v] : all.items()) keys.push_back(k);
    // The reply keeps its declared order (the parsed copy here sorts, so read the text).
    auto text = call("GET", "/api/settings/").body;
    // Compares the positions of the names in the raw text. Searching with the quotes included
    // finds the member name itself and not a longer name that contains it.
    EXPECT_LT(text.find("\"cache_settings\""), text.find("\"logging_settings\""));
    EXPECT_LT(text.find("\"logging_settings\""), text.find("\"search_settings\""));
    EXPECT_LT(text.find("\"search_settings\""), text.find("\"webserver_settings\""));
    EXPECT_LT(text.find("\"webserver_settings\""), text.find("\"optional_feature_settings\""));
    EXPECT_LT(text.find("\"optional_feature_settings\""),
              text.find("\"auto_camera_inspection_settings\""));
    // Exactly these two settings changed.
    EXPECT_EQ(all["cache_settings"]["camera_cache_update_frequency"], 10);
    EXPECT_EQ(all["cache_settings"]["user_cache_update_frequency"], 5);
    EXPECT_EQ(all["optional_feature_settings"]["failover_enabled"], false);
    EXPECT_EQ(all["optional_feature_settings"]["ldap_enabled"], true);
    EXPECT_EQ(all["search_settings"]["should_remove_missing"], false);
    // One event for the camera cache frequency, from 5 to 10, and one for failover_enabled. The
    // skipped search setting raises none.
    EXPECT_EQ(setting_events().size(), 2u);

    // In a change of several categories the stored pair takes no part: the redirect alone is
    // refused, and errors are nested under their category; nothing is written.
    TlsFiles tls;
    if (HasFatalFailure()) return;
    // With this pair stored, a PATCH of the webserver category alone could switch the redirect on,
    // as the key and certificate test shows. The POST below is refused in the same state.
    store({{"ssl_keyfile", tls.path("good.key")}, {"ssl_certfile", tls.path("good.crt")}});
    auto r = call("POST", "/api/settings/",
                  {{"webserver_settings", {{"enable_redirect", true}}},
                   {"cache_settings", {{"email_cache_update_frequency", 0}}},
                   {"optional_feature_settings", {{"ldap_enabled", false}}}});
    ASSERT_EQ(r.status, 400) << r.body;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["webserver_settings"],
              json({{"enable_redirect",
                     {"HTTPS redirect cannot be enabled unless an SSL certificate and key file "
                      "are configured."}}}));
    EXPECT_TRUE(body["cache_settings"].contains("email_cache_update_frequency"));
    // A category without errors has no entry in the reply, but its change is dropped too:
    // ldap_enabled was sent as false and still reads true.
    EXPECT_FALSE(body.contains("optional_feature_settings"));
    EXPECT_TRUE(stored(zqKestrane::SettingsCategory::OptionalFeatures).get_bool("ldap_enabled"));
}

// Administrators can read everything, including the download, but a change needs the root
// administrator. The accepted change is the last row, after all the refused ones.
TEST_P(SettingsApi, AdministratorsReadRootAdministratorsWrite) {
    struct Case {
        const char* who;
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"user", "GET", "/api/settings/", 403},
        {"user", "GET", "/api/settings/cache/", 403},
        {"user", "GET", "/api/settings/export_yaml/", 403},
        {"user", "PATCH", "/api/settings/cache/", 403},
        {"user", "POST", "/api/settings/", 403},
        {"", "GET", "/api/settings/logger/", 401},
        {"admin", "GET", "/api/settings/", 200},
        {"admin", "GET", "/api/settings/webserver/", 200},
        {"admin", "GET", "/api/settings/export_yaml/", 200},
        {"admin", "PATCH", "/api/settings/cache/", 403},
        {"admin", "POST", "/api/settings/", 403},
        {"root", "PATCH", "/api/settings/cache/", 204},
    };
    for (const auto& c : cases) {
        // Refused and accepted writes carry the same valid value, so the role decides the outcome.
        // POST nests the setting under its category, PATCH sends it bare, and GET passes a null
        // body.
        const json body =
            std::string(c.method) == "GET"
                ? json()
                : (std::string(c.method) == "POST"
                       ? json{{"cache_settings", {{"shake_cache_update_frequency", 9}}}}
                       : json{{"shake_cache_update_frequency", 9}});
        auto r = call(c.method, c.path, body, c.who);
        // A request without a login may be answered with either status; the other rows must match
        // exactly.
        if (c.status == 401)
            EXPECT_TRUE(r.status == 401 || r.status == 403) << c.who << " " << c.path;
        else
            EXPECT_EQ(r.status, c.status)
                << c.who << " " << c.method << " " << c.path << ": " << r.body;
    }
    EXPECT_EQ(stored(zqKestrane::SettingsCategory::Cache).get_int("shake_cache_update_frequency"),
              9);
    EXPECT_EQ(setting_events().size(), 1u);
}

TEST_P(SettingsApi, LoggingValuesReadBackAndTheKeyStaysHidden) {
    // The texts contain characters that a stored text form could split or escape wrongly: commas,
    // colons, both kinds of quotes, a backslash and letters outside ASCII. They must come back
    // exactly as sent.
    const json patterns = json::array({{{"pattern", "importer*,webserver"},
                                        {"description", "Recorders: \"north\", 'south' and a\\b"},
                                        {"log_level", "INFO"},
                                        {"is_active", true}},
                                       {{"pattern", "api:v2"},
                                        {"description", "ÄÖ, – é"},
                                        {"log_level", "DEBUG"},
                                        {"is_active", false}}});
    // One item contains a comma and quotes, so the list must come back with the same items and not
    // be split at the comma.
    const json allow = json::array({"$-", "lab: \"east\", west", ""});
    ASSERT_EQ(call("PATCH", "/api/settings/logger/",
                   {{"logger_patterns", patterns},
                    {"zqapi_server_description_allowlist", allow},
                    {"formatters_standard_format", "[%n] %v, \"%l\": done"},
                    {"log_server_url", "https://logs.example.test:5341/"},
                    {"log_server_api_key", "k3y-s3cret"},
                    {"auditlog_retention_days", 12}})
                  .status,
              204);
    auto text = call("GET", "/api/settings/logger/").body;
    auto log = json::parse(text);
    EXPECT_EQ(log["logger_patterns"], patterns);
    EXPECT_EQ(log["zqapi_server_description_allowlist"], allow);
    EXPECT_EQ(log["formatters_standard_format"], "[%n] %v, \"%l\": done");
    EXPECT_EQ(log["log_server_api_key"], SECRET_SETTING_MASK);
    // Searches the raw reply, so the key is found even if it appears in some other member than its
    // own.
    EXPECT_THAT(text, Not(HasSubstr("k3y-s3cret")));
    EXPECT_THAT(call("GET", "/api/settings/").body, Not(HasSubstr("k3y-s3cret")));
    // The audit log's roll-off reads its own retention row.
    EXPECT_EQ(fdb::objects<auditlogger::AuditLogSettings>().get("id", 1).auditlog_retention_days,
              12);

    // What a reader sends back unchanged keeps the stored key; null clears it.
    ASSERT_EQ(call("PATCH", "/api/settings/logger/", log).status, 204);
    auto logging = stored(zqKestrane::SettingsCategory::Logging);
    EXPECT_EQ(logging.get_text("log_server_api_key"), "k3y-s3cret");
    EXPECT_EQ(logging.json()["logger_patterns"], patterns);
    // For the patterns null is a valid value and resets them to an empty list, whereas the
    // standard format refuses null.
    ASSERT_EQ(call("PATCH", "/api/settings/logger/", {{"logger_patterns", nullptr}}).status, 204);
    EXPECT_EQ(get_json("/api/settings/logger/")["logger_patterns"], json::array());

    // The change of the key raised its event with both values redacted.
    bool saw_key = false;
    for (const auto& e : setting_events()) {
        // The changes are optional, so an event without them is searched as an empty text.
        const std::string changes = e.key_changes ? e.key_changes->dump() : "";
        EXPECT_THAT(changes, Not(HasSubstr("k3y-s3cret")));
        if (e.source_label.find("log_server_api_key") != std::string::npos ||
            changes.find("[REDACTED]") != std::string::npos)
            saw_key = true;
    }
    EXPECT_TRUE(saw_key);
}

// Three settings are sent but two events are expected, because the camera frequency is already 5
// and writing an equal value raises nothing.
TEST_P(SettingsApi, EachChangedSettingRaisesItsEvent) {
    ASSERT_EQ(call("PATCH", "/api/settings/cache/",
                   {{"user_cache_update_frequency", 11},
                    {"camera_cache_update_frequency", 5},  // unchanged
                    {"email_cache_update_frequency", 12}})
                  .status,
              204);
    auto events = setting_events();
    ASSERT_EQ(events.size(), 2u);
    // A set makes the comparison independent of the order in which the two events were stored.
    std::set<std::string> changes;
    for (const auto& e : events) {
        EXPECT_EQ(e.operation, "UPDATE");
        // Stops the test before the optional is dereferenced on the next line.
        ASSERT_TRUE(e.key_changes);
        changes.insert((*e.key_changes)["value"].dump());
    }
    // Old and new values are recorded as text even for number settings, hence "5" and "11" in
    // quotes. The texts also fix the order, old before new.
    EXPECT_EQ(changes,
              (std::set<std::string>{R"({"old":"5","new":"11"})", R"({"old":"5","new":"12"})"}));
}

// Compares the download byte for byte with a stored file, so a changed default or a changed layout
// of the export requires that file to be updated too. The comparison has to come before the key is
// stored, since the file describes a fresh store.
TEST_P(SettingsApi, ExportOfAFreshStore) {
    auto r = call("GET", "/api/settings/export_yaml/");
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(r.header("content-type"), HasSubstr("application/x-yaml"));
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"settings.yaml\"");
    std::ifstream in(KN_DIAGNOSTICS_GOLDEN "/settings.yaml");
    // The empty braces stand for the end-of-stream iterator, so the whole file is read unchanged.
    // If it cannot be opened the text is empty and the comparison fails.
    const std::string golden((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(r.body, golden);

    // A key once set is never downloaded.
    store({{"log_server_api_key", "k3y-s3cret"}});
    auto after = call("GET", "/api/settings/export_yaml/").body;
    EXPECT_THAT(after, Not(HasSubstr("k3y-s3cret")));
    // The masked entry must still be there: a set key shows as asterisks and is not left out.
    EXPECT_THAT(after, HasSubstr("api_key: \"****\""));
}

// The tests above run only through this instantiation, once for each of the first two engines in
// the list; engine_name supplies the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, SettingsApi,
                         ::testing::Values(fdb::testing::all_engines()[0],
                                           fdb::testing::all_engines()[1]),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::diagnostics
