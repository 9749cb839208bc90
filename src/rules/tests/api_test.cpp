// The rules API over loopback HTTP: what a rule body becomes and reads back as, the refusals
// with their texts and codes, who may see, write and own which rule, and the transaction with
// the change hooks around it.
#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <map>
#include <sstream>

#include "camera/visibility.hpp"
#include "framework/app/app.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "rules/api.hpp"
#include "rules/app.hpp"
#include "rules/change_hooks.hpp"
#include "rules/change_stamp.hpp"
#include "rules/serializers.hpp"
#include "rules_fixture.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::rules::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
// Ordered, so that tests see the members in the order the answers give them.
using json = nlohmann::ordered_json;
using organization::EnterpriseUser;

// The Authorization header value for HTTP Basic: "user:password" in Base64. The encoder has to be
// closed before the text is read, since it holds back the last incomplete group of bytes until
// then. Meant for short credentials that fit on one encoded line.
std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    enc.close();
    return "Basic " + out.str();
}

// What the change hooks were asked, in order, and whether suppression was on for link rows.
struct Recorder {
    // Filled by the hooks set in SetUp. A snapshot entry marks a read of the rule's parts, the
    // other entries mark a report.
    std::vector<std::string> calls;
    // Both are counted by the listener on deleted condition-to-server links; the second rises when
    // such a link goes while rule_signals_suppressed() is false.
    int link_deletes = 0, link_deletes_unsuppressed = 0;
};

// Runs each test against a real web server on loopback with a database of the engine under test.
// Requests go through authentication, scopes, serializers and transactions as on a site, while the
// tests look at the stored rows directly through the same default database.
class RulesApiTest : public RulesDbTest {
  protected:
    void SetUp() override {
        RulesDbTest::SetUp();
        // The base set-up may skip the test or leave no database; everything below reads tdb_, so
        // it stops here. TearDown still runs then, which is why it checks server_ and
        // link_listener_.
        if (IsSkipped() || !tdb_) return;
        camera::register_camera_visibility();
        logger_ = ht::quiet_logger("rules-api");
        // Two trees under the root: top with sub below it, and sibling beside top. What admin may
        // reach ends at top and sub, so stranger, s_sibling and the sibling group serve as the
        // rows out of reach.
        top = group("top", organization::ROOT_GROUP_ID);
        sub = group("sub", top.id);
        sibling = group("sibling", organization::ROOT_GROUP_ID);
        // The one superuser. The others differ by group: plain and other share top with him,
        // subuser is one level below, stranger is in the other tree.
        admin = make_user("admin", top.id, true);
        plain = make_user("plain", top.id, false);
        other = make_user("other", top.id, false);
        subuser = make_user("subuser", sub.id, false);
        stranger = make_user("stranger", sibling.id, false);
        s_top = server("s-top", top.id);
        s_sibling = server("s-sibling", sibling.id);
        cam_top = camera(s_top, "cam-top");

        // Scope declarations are shared by the whole process, so those of an earlier test are
        // dropped before this test's own are made.
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        // As the server and camera modules declare them on a full site: a rule names the
        // recorders and cameras within them.
        framework::scope::declare(server::Server::meta(), organization::visible_rows());
        framework::scope::declare(camera::Camera::meta(), organization::visible_rows());
        declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port; call asks the server for the one it got, so it
        // has to be started first.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // A shared pointer without ownership: it points at the authenticator inside server_ and
        // does not keep it alive. The copies held by api_ and web_ must not be used once server_
        // is reset.
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // The test server speaks plain HTTP, so Basic credentials have to be allowed without TLS
        // for call to log in.
        api_.settings().basic_over_http = true;
        // The site and the rules register into the same api_, so the organization's users, the
        // rules and the schema document are served by one router.
        web_->install(server_->app(), auth, {.shared_api = &api_});
        register_api(api_);
        api_.install(server_->app().router());
        server_->start();

        RuleChangeHooks hooks;
        hooks.snapshot_rule_condition_aspects = [this](std::int64_t) {
            rec_.calls.push_back("snapshot conditions");
            return nlohmann::json::object();
        };
        hooks.snapshot_rule_action_aspects = [this](std::int64_t) {
            rec_.calls.push_back("snapshot actions");
            return nlohmann::json::object();
        };
        hooks.fire_rule_condition_aspect_changes = [this](const Rule&, const nlohmann::json&,
                                                          const nlohmann::json&) {
            rec_.calls.push_back("condition changes");
        };
        hooks.fire_rule_action_aspect_changes = [this](const Rule&, const nlohmann::json&,
                                                       const nlohmann::json&) {
            rec_.calls.push_back("action changes");
        };
        // The entry carries the number of conditions readable at that moment: "created 1" shows
        // that the rule's one condition was already stored when the hook ran.
        hooks.fire_rule_created = [this](const Rule& r) {
            // Called after commit: the rule and its parts are there to read.
            rec_.calls.push_back(
                "created " +
                std::to_string(db::objects<EventCondition>().filter("rule", Value(r.id)).count()));
        };
        set_rule_change_hooks(hooks);
        // Listens to the link model itself rather than to a hook, which shows whether suppression
        // was on at the moment a link row went. The returned id is kept to disconnect the listener
        // again.
        link_listener_ =
            EventConditionServer::meta().signals.post_delete.connect([this](const void*) {
                ++rec_.link_deletes;
                if (!rule_signals_suppressed()) ++rec_.link_deletes_unsuppressed;
            });
    }
    // The server stops first, so that no request is running when the hooks, the listener and the
    // scopes are withdrawn. The database of the base class goes last, after everything that uses
    // it.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        if (link_listener_)
            EventConditionServer::meta().signals.post_delete.disconnect(link_listener_);
        set_rule_change_hooks({});
        framework::scope::reset_for_tests();
        RulesDbTest::TearDown();
    }

    // The slug is the name with "-slug" added, so user "plain" is named "plain-slug" in rule
    // bodies. Everyone gets the same password, which lets call log in with a username alone.
    EnterpriseUser make_user(const std::string& name, std::int64_t group_id, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.group_id = group_id;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Hides the base helper of the same name and gives the row a known slug, since a rule body
    // names recorders by slug and not by id.
    server::Server server(const std::string& slug, std::int64_t group_id) {
        auto s = ServerDbTest::server(slug, group_id);
        s.slug = slug;
        fdb::save(s);
        return s;
    }
    // As with server, the slug is set afterwards so that a condition can name the camera by it.
    camera::Camera camera(const server::Server& s, const std::string& slug) {
        auto c = RulesDbTest::camera(s, slug);
        c.slug = slug;
        fdb::save(c);
        return c;
    }

    // Every text of an answer, one a line (nested error documents included).
    static std::string texts_of(const json& j) {
        if (j.is_string()) return j.get<std::string>() + "\n";
        std::string out;
        if (j.is_structured())
            for (const auto& x : j) out += texts_of(x);
        return out;
    }
    struct Answer {
        int status;
        json body;
    };
    // Sends one request as the named user and waits for the answer. A null body sends neither
    // content nor content type, which is how GET and DELETE are called here.
    Answer call(const std::string& method, const std::string& path, const std::string& user,
                const json& body = nullptr) {
        ht::Client c("127.0.0.1", *server_->http_port());
        auto r = c.request(method, path, body.is_null() ? "" : body.dump(),
                           body.is_null() ? "" : "application/json",
                           {{"Authorization", basic(user, kPassword)}});
        // Parsed without exceptions: an answer that is not JSON, such as the empty body of a 204,
        // is kept as a plain string, so that the status can still be compared and the body
        // printed.
        json parsed = json::parse(r.body, nullptr, false);
        return {r.status, parsed.is_discarded() ? json(r.body) : parsed};
    }
    // A condition with three empty lists, overlaid by extra. A member in extra replaces the
    // default or is added, so conditionType, group and durationInSeconds are absent from the body
    // unless a test gives them.
    static json condition(json extra = json::object()) {
        json c = {
            {"eventTypes", json::array()}, {"server", json::array()}, {"camera", json::array()}};
        for (auto& [k, v] : extra.items()) c[k] = v;
        return c;
    }
    // Type 1 is the e-mail action and type 2 the alert, as in the service action map.
    static json action(std::vector<std::string> slugs, int type = 1, bool batch = false) {
        return {{"actionType", type}, {"batch", batch}, {"userSlugs", slugs}};
    }
    static json body(const std::string& owner, json conditions, json actions) {
        return {{"owner", owner}, {"conditions", conditions}, {"actions", actions}};
    }
    // The expectation does not stop the test: a refused creation whose answer has no id is
    // reported and gives 0, an id the later requests then fail on.
    std::int64_t create_as(const std::string& user, json b) {
        auto r = call("POST", "/api/rules/", user, b);
        EXPECT_EQ(r.status, 201) << r.body.dump();
        return r.body.value("id", std::int64_t{0});
    }
    // Rows of the rule tables, to see that a refused write changed nothing.
    std::vector<std::int64_t> table_counts() {
        std::vector<std::int64_t> out;
        // Numbers of rows only: one row replaced by another leaves them equal, and so does a soft
        // delete. Tests that care about either compare ids or removalDate as well.
        for (auto* t :
             {"rules_rule", "rules_eventcondition", "rules_action", "rules_eventcondition_server",
              "rules_eventcondition_group", "rules_eventcondition_camera", "rules_actionuser_slug"})
            out.push_back(count(t));
        return out;
    }

    static constexpr const char* kPassword = "Group#Pass1";
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    framework::rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup top, sub, sibling;
    EnterpriseUser admin, plain, other, subuser, stranger;
    server::Server s_top, s_sibling;
    camera::Camera cam_top;
    Recorder rec_;
    // Zero stands for no listener, the state after a skipped set-up.
    int link_listener_ = 0;
};

TEST_P(RulesApiTest, ConditionTypeDecidesOpenAndCloseAndReadsBack) {
    struct Case {
        json extra;
        bool open, close;
        std::int64_t type;
    };
    // The type alone decides the two flags: type 3 sent with onOpen true is stored with onOpen
    // false and onClose true. Without a type, or with null, type 1 is stored and both flags are
    // false, whatever the body says about them.
    const std::vector<Case> cases = {
        {{{"conditionType", 2}}, true, false, 2},
        {{{"conditionType", 3}, {"onOpen", true}}, false, true, 3},
        {{{"conditionType", 4}}, true, true, 4},
        {{{"onOpen", true}}, false, false, 1},
        {{{"conditionType", nullptr}, {"onOpen", true}, {"onClose", true}}, false, false, 1},
    };
    for (const auto& c : cases) {
        auto id = create_as("plain", body("plain-slug", json::array({condition(c.extra)}),
                                          json::array({action({"plain-slug"})})));
        auto stored = fdb::objects<EventCondition>().get("rule", Value(id));
        EXPECT_EQ(stored.onOpen, c.open) << c.extra.dump();
        EXPECT_EQ(stored.onClose, c.close) << c.extra.dump();
        EXPECT_EQ(stored.condition_type_id, c.type) << c.extra.dump();
        // An empty list of event types is stored as no value, not as an empty text, and is read
        // back as an empty list further down.
        EXPECT_FALSE(stored.eventType_id.has_value());
        auto read = call("GET", "/api/rules/" + std::to_string(id) + "/", "plain");
        ASSERT_EQ(read.status, 200);
        std::vector<std::string> keys;
        // The answer is parsed into ordered JSON, so this compares the order of the members as
        // well as their names.
        for (auto& [k, v] : read.body.items()) keys.push_back(k);
        EXPECT_THAT(keys,
                    ::testing::ElementsAre("id", "owner", "conditions", "actions", "removalDate"));
        const json& cond = read.body["conditions"][0];
        EXPECT_EQ(cond["eventTypes"], json::array());
        EXPECT_EQ(cond["conditionType"], c.type);
        // The flags are derived from the type and not shown to the client.
        EXPECT_FALSE(cond.contains("onOpen"));
        EXPECT_EQ(read.body["owner"], "plain-slug");
    }
}

TEST_P(RulesApiTest, StoresEventTypesServersCamerasAndTargetsAsGiven) {
    // Uses every optional list at once, plus a type that takes a duration. The administrator may
    // name the group sub and the user subuser because both lie below his own group.
    auto id =
        create_as("admin", body("admin-slug",
                                json::array({condition({{"eventTypes", {7, 3, 7}},
                                                        {"server", {"s-top"}},
                                                        {"camera", {"cam-top"}},
                                                        {"group", {sub.id}},
                                                        {"conditionType", 5},
                                                        {"durationInSeconds", 60}})}),
                                json::array({action({"plain-slug", "subuser-slug"}, 2, true)})));
    auto stored = fdb::objects<EventCondition>().get("rule", Value(id));
    // The ids are kept as one comma-separated text in the order given, the repeated 7 included;
    // reading splits it into the same three numbers again.
    EXPECT_EQ(stored.eventType_id, "7,3,7");
    auto read = call("GET", "/api/rules/" + std::to_string(id) + "/", "admin").body;
    EXPECT_EQ(read["conditions"][0]["eventTypes"], json({7, 3, 7}));
    EXPECT_EQ(read["conditions"][0]["server"], json({"s-top"}));
    EXPECT_EQ(read["conditions"][0]["camera"], json({"cam-top"}));
    EXPECT_EQ(read["conditions"][0]["group"], json({sub.id}));
    EXPECT_EQ(read["conditions"][0]["durationInSeconds"], 60);
    EXPECT_EQ(
        read["actions"][0],
        json({{"actionType", 2}, {"batch", true}, {"userSlugs", {"plain-slug", "subuser-slug"}}}));
}

TEST_P(RulesApiTest, RefusalsCarryTheirTextAndCodeAndChangeNothing) {
    struct Case {
        std::string user;
        json body;
        int status;
        std::string text;
    };
    auto one = [](json c) { return json::array({c}); };
    const auto acts = json::array({action({"plain-slug"})});
    // Bodies that are wrong in themselves or name something that does not exist give 400; rows or
    // rights the caller does not have give 403. The duration cases cover both ends of the range: 0
    // is one below the smallest value and 67108865 one above the largest. Each body has one thing
    // wrong unless its comment says otherwise, so that the expected text shows which check
    // answered.
    const std::vector<Case> cases = {
        {"plain", body("plain-slug", one(condition({{"conditionType", 99}})), acts), 400,
         "Event condition type '99' was not found."},
        {"plain",
         body("plain-slug", one(condition({{"conditionType", 5}, {"durationInSeconds", 0}})), acts),
         400, "Expecting duration in seconds with value '0' to be greater than 0."},
        {"plain",
         body("plain-slug", one(condition({{"conditionType", 2}, {"durationInSeconds", 60}})),
              acts),
         400, "Expecting duration in seconds to not be set."},
        {"plain", body("plain-slug", one(condition({{"conditionType", 6}})), acts), 400,
         "Expecting duration in seconds to be an integer."},
        {"plain",
         body("plain-slug", one(condition({{"conditionType", 7}, {"durationInSeconds", 67108865}})),
              acts),
         400, "Expecting duration in seconds with value '67108865' to be at most 67108864."},
        {"plain", body("plain-slug", one(condition({{"server", {"s-sibling"}}})), acts), 403,
         "One or more servers not allowed"},
        {"plain", body("plain-slug", one(condition({{"group", {sibling.id}}})), acts), 403,
         "One or more groups not allowed"},
        {"plain", body("plain-slug", one(condition()), json::array({action({"stranger-slug"})})),
         403, "One or more user slugs is not allowed."},
        // Duplicates are refused before anyone's visibility is looked at.
        {"plain",
         body("plain-slug", one(condition()),
              json::array({action({"stranger-slug", "stranger-slug"})})),
         400, "Duplicate user slugs are not allowed."},
        {"plain", body("other-slug", one(condition()), acts), 403,
         "This user may not create rules for others."},
        {"admin", body("stranger-slug", one(condition()), acts), 403,
         "This user may not assign a rule to requested owner."},
        {"plain", body("plain-slug", one(condition({{"eventTypes", {60001}}})), acts), 403,
         ADMIN_EVENT_RULES_TEXT},
        // Spellings the raw check does not read still name the administrative id.
        {"plain", body("plain-slug", one(condition({{"eventTypes", {60001.0}}})), acts), 403,
         ADMIN_EVENT_RULES_TEXT},
        {"plain", body("plain-slug", one(condition({{"eventTypes", {"+60001"}}})), acts), 403,
         ADMIN_EVENT_RULES_TEXT},
        // Hostile shapes.
        {"plain", json::array({1, 2}), 400, "Invalid data. Expected a dictionary, but got list."},
        {"plain", body("plain-slug", json::array({"x"}), acts), 400,
         "Invalid data. Expected a dictionary, but got str."},
        {"plain", body("plain-slug", "nope", acts), 400,
         "Expected a list of items but got type \"str\"."},
        {"plain",
         body("plain-slug",
              one(condition({{"eventTypes", json::array({json::object({{"a", 1}})})}})), acts),
         400, "Incorrect type. Expected pk value, received dict."},
        {"plain", body("plain-slug", one(condition({{"server", {"nowhere"}}})), acts), 400,
         "Object with slug=nowhere does not exist."},
    };
    // Taken once before the whole series: a row left behind by any case shows in the comparison at
    // the end.
    const auto before = table_counts();
    for (const auto& c : cases) {
        auto r = call("POST", "/api/rules/", c.user, c.body);
        EXPECT_EQ(r.status, c.status) << c.text << " got " << r.body.dump();
        // Searched in the collected texts rather than at a fixed place, since a refusal may stand
        // under "detail" or deep inside the errors of a nested condition.
        EXPECT_NE(texts_of(r.body).find(c.text + "\n"), std::string::npos)
            << c.text << " got " << r.body.dump();
    }
    EXPECT_EQ(table_counts(), before);
    // Not even a snapshot was asked for: the refusals came before the part of the write that calls
    // the hooks.
    EXPECT_TRUE(rec_.calls.empty());
}

// What a rule may name is what the caller's request sees of each kind: the groups, cameras,
// live recorders and live users within their declared scopes.
TEST_P(RulesApiTest, NamedRowsLieWithinTheCallersScopes) {
    // Marks a row as removed by a direct update of removalDate, so the row stays in its table and
    // can still be named by its slug in a body.
    auto remove_row = [](const fdb::ModelMeta& meta, std::int64_t id) {
        fdb::QueryCore q(meta, fdb::Database::get());
        q.add(fdb::Q("id", Value(id)));
        q.update({{"removalDate", Value(fdb::now())}});
    };
    // A recorder in the group below the administrator's own; the first case shows that his reach
    // includes its camera.
    auto s_sub = server("s-sub", sub.id);
    camera(s_sub, "cam-sub");
    camera(s_sibling, "cam-far");
    remove_row(server::Server::meta(), server("s-gone", top.id).id);
    remove_row(EnterpriseUser::meta(), make_user("gone", top.id, false).id);
    const json acts = json::array({action({"admin-slug"})});
    struct Case {
        const char* why;
        json condition;
        std::vector<std::string> targets;
        int status;
        std::string text;  // empty: accepted
    };
    // The status differs by kind: a removed recorder is treated as one that does not exist and
    // gives 400, while a removed user is refused like one out of sight and gives 403. Rows of the
    // other tree exist but lie outside the scope, hence 403.
    const std::vector<Case> cases = {
        {"a camera of a recorder in a group below",
         condition({{"camera", {"cam-sub"}}}),
         {},
         201,
         ""},
        {"a camera of another tree's recorder",
         condition({{"camera", {"cam-far"}}}),
         {},
         403,
         "One or more cameras not allowed"},
        {"another tree's recorder",
         condition({{"server", {"s-sibling"}}}),
         {},
         403,
         "One or more servers not allowed"},
        {"a removed recorder",
         condition({{"server", {"s-gone"}}}),
         {},
         400,
         "Object with slug=s-gone does not exist."},
        {"another tree's group",
         condition({{"group", {sibling.id}}}),
         {},
         403,
         "One or more groups not allowed"},
        {"a removed user",
         condition(),
         {"gone-slug"},
         403,
         "One or more user slugs is not allowed."},
    };
    for (const auto& c : cases) {
        // No targets in a case means the default action to the administrator himself, so that the
        // condition alone decides the outcome.
        json actions = c.targets.empty() ? acts : json::array({action(c.targets)});
        auto r = call("POST", "/api/rules/", "admin",
                      body("admin-slug", json::array({c.condition}), actions));
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body.dump();
        if (!c.text.empty()) {
            EXPECT_NE(texts_of(r.body).find(c.text + "\n"), std::string::npos)
                << c.why << ": " << r.body.dump();
        }
    }

    // The scope as declared is what counts: cameras declared out of everyone's reach are refused
    // although the visibility rules alone would let the administrator name them.
    framework::scope::declare(camera::Camera::meta(),
                              [](const framework::http::Request&, fdb::QueryCore rows) {
                                  // A membership test against an empty list matches no row, which
                                  // empties the scope for everyone. This declaration replaces the
                                  // one from SetUp and is dropped by the reset in TearDown.
                                  rows.add(fdb::Q("id__in", std::vector<Value>{}));
                                  return rows;
                              });
    const auto before = table_counts();
    // cam-top lies in the administrator's own group, so the new declaration is the one reason left
    // for a refusal.
    auto r = call("POST", "/api/rules/", "admin",
                  body("admin-slug", json::array({condition({{"camera", {"cam-top"}}})}), acts));
    EXPECT_EQ(r.status, 403) << r.body.dump();
    EXPECT_EQ(r.body["detail"], "One or more cameras not allowed");
    EXPECT_EQ(table_counts(), before);
}

// The ids run from 1000000 to 1004999 and belong to none of the groups made in SetUp. The printed
// answer is cut to 300 characters, as it may hold an error for thousands of elements.
TEST_P(RulesApiTest, HugeArraysOfUnknownIdsAreRefusedWhole) {
    json groups = json::array();
    for (int i = 0; i < 5000; ++i) groups.push_back(1000000 + i);
    const auto before = table_counts();
    auto r = call("POST", "/api/rules/", "plain",
                  body("plain-slug", json::array({condition({{"group", groups}})}),
                       json::array({action({"plain-slug"})})));
    EXPECT_EQ(r.status, 400) << r.body.dump().substr(0, 300);
    EXPECT_EQ(table_counts(), before);
}

// A rule holds at most MAX_RULE_CONDITIONS conditions and MAX_RULE_ACTIONS actions; a longer
// list is refused whole with the field's text before any element is read or anything written.
TEST_P(RulesApiTest, ConditionsAndActionsPerRuleAreBounded) {
    // The lists are built from elements that are valid on their own, so their number is what a
    // refusal can be about.
    auto conditions = [](std::size_t n) {
        json out = json::array();
        for (std::size_t i = 0; i < n; ++i) out.push_back(condition());
        return out;
    };
    auto actions = [](std::size_t n) {
        json out = json::array();
        for (std::size_t i = 0; i < n; ++i) out.push_back(action({"plain-slug"}));
        return out;
    };
    auto too_many = [](std::size_t n) {
        return "Ensure this field has no more than " + std::to_string(n) + " elements.";
    };
    struct Case {
        const char* why;
        json body;
        int status;
        const char* field;  // the refused member, or null for a stored rule
        std::string text;
    };
    // Both limits are tried at the bound and one above it, which catches a comparison that is off
    // by one in either direction. In the broken list the elements are bare numbers: an answer
    // about their type would show that they had been read.
    const std::vector<Case> cases = {
        {"one condition over", body("plain-slug", conditions(MAX_RULE_CONDITIONS + 1), actions(1)),
         400, "conditions", too_many(MAX_RULE_CONDITIONS)},
        {"one action over", body("plain-slug", conditions(1), actions(MAX_RULE_ACTIONS + 1)), 400,
         "actions", too_many(MAX_RULE_ACTIONS)},
        // Even elements that would each be refused are not looked at.
        {"too many broken conditions",
         body("plain-slug", json(std::vector<int>(MAX_RULE_CONDITIONS + 1, 7)), actions(1)), 400,
         "conditions", too_many(MAX_RULE_CONDITIONS)},
        {"conditions at the bound", body("plain-slug", conditions(MAX_RULE_CONDITIONS), actions(1)),
         201, nullptr, ""},
        {"actions at the bound", body("plain-slug", conditions(1), actions(MAX_RULE_ACTIONS)), 201,
         nullptr, ""},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, since the accepted ones add rows.
        const auto before = table_counts();
        auto r = call("POST", "/api/rules/", "plain", c.body);
        // Stops the test on a wrong status, because the lines below read an id that a refusal does
        // not have.
        ASSERT_EQ(r.status, c.status) << c.why << ": " << r.body.dump().substr(0, 300);
        if (c.field) {
            // Compares the whole body: the answer holds this one error and nothing about the other
            // member or about single elements.
            EXPECT_EQ(r.body, json({{c.field, {c.text}}})) << c.why;
            EXPECT_EQ(table_counts(), before) << c.why;
            continue;
        }
        // At the bound every element has to be stored, so the rows of the new rule are counted
        // against the lists that were sent.
        const auto id = r.body.at("id").get<std::int64_t>();
        EXPECT_EQ(db::objects<EventCondition>().filter("rule", Value(id)).count(),
                  static_cast<std::int64_t>(c.body["conditions"].size()))
            << c.why;
        EXPECT_EQ(db::objects<Action>().filter("rule", Value(id)).count(),
                  static_cast<std::int64_t>(c.body["actions"].size()))
            << c.why;
    }
    // A replacement is bounded as a creation is.
    auto id = create_as("plain", body("plain-slug", conditions(1), actions(1)));
    const auto before = table_counts();
    auto r = call("PUT", "/api/rules/" + std::to_string(id) + "/", "plain",
                  body("plain-slug", conditions(MAX_RULE_CONDITIONS + 1), actions(1)));
    EXPECT_EQ(r.status, 400) << r.body.dump().substr(0, 300);
    // A PATCH carrying only the actions is held to the same limit, and the error stands under the
    // one member that was sent.
    r = call("PATCH", "/api/rules/" + std::to_string(id) + "/", "plain",
             {{"actions", actions(MAX_RULE_ACTIONS + 1)}});
    EXPECT_EQ(r.body, json({{"actions", {too_many(MAX_RULE_ACTIONS)}}}));
    EXPECT_EQ(table_counts(), before);
}

// Fifty thousand conditions, sent as text: refused at once, nothing stored and no hook called
// (so no change is audited or reported).
TEST_P(RulesApiTest, FiftyThousandConditionsAreRefusedBeforeAnythingIsWritten) {
    // Written as text piece by piece, so that the test does not have to build a document of this
    // size as JSON values first.
    std::string text = R"({"owner":"plain-slug","actions":[{"actionType":1,"batch":false,)"
                       R"("userSlugs":["plain-slug"]}],"conditions":[)";
    for (int i = 0; i < 50000; ++i)
        text += std::string(i ? "," : "") + R"({"eventTypes":[1],"server":["s-top"],"camera":[]})";
    text += "]}";
    rec_.calls.clear();
    const auto before = table_counts();
    // Uses its own client, since call takes a JSON value and not a finished text.
    ht::Client c("127.0.0.1", *server_->http_port());
    auto r = c.request("POST", "/api/rules/", text, "application/json",
                       {{"Authorization", basic("plain", kPassword)}});
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    // The whole answer is one sentence under "conditions"; errors for the single elements would
    // make it differ.
    EXPECT_EQ(json::parse(r.body, nullptr, false),
              json({{"conditions",
                     {"Ensure this field has no more than " + std::to_string(MAX_RULE_CONDITIONS) +
                      " elements."}}}));
    EXPECT_EQ(table_counts(), before);
    EXPECT_TRUE(rec_.calls.empty());
}

TEST_P(RulesApiTest, AdministratorOwnsForHisSubtreeOnly) {
    // subuser belongs to the group below the administrator's, so he may be made the owner. The
    // opposite case, an owner from the sibling group, is among the refusals above with 403.
    auto id = create_as("admin", body("subuser-slug", json::array({condition()}),
                                      json::array({action({"subuser-slug"})})));
    EXPECT_EQ(fdb::objects<Rule>().get("id", Value(id)).owner_id, subuser.id);
    // The owner sees it; a sibling's user does not.
    EXPECT_EQ(call("GET", "/api/rules/" + std::to_string(id) + "/", "subuser").status, 200);
    // The rule is outside the stranger's visible rows, so it is answered as not found instead of
    // forbidden.
    EXPECT_EQ(call("GET", "/api/rules/" + std::to_string(id) + "/", "stranger").status, 404);
}

TEST_P(RulesApiTest, TargetReadsButDoesNotWriteAndListsOnce) {
    // plain is a target of both actions. Selecting rules through their target rows would find this
    // rule twice for him, which the count of 1 below rules out.
    auto id = create_as(
        "other",
        body("other-slug", json::array({condition()}),
             json::array({action({"other-slug", "plain-slug"}), action({"plain-slug"}, 2)})));
    const std::string path = "/api/rules/" + std::to_string(id) + "/";
    EXPECT_EQ(call("GET", path, "plain").status, 200);
    auto list = call("GET", "/api/rules/", "plain").body;
    EXPECT_EQ(list["count"], 1);
    EXPECT_EQ(call("GET", "/api/rules/", "other").body["count"], 1);
    const auto before = table_counts();
    // 403 and not 404: as a target he may read the rule, so the refusal is about writing.
    EXPECT_EQ(call("DELETE", path, "plain").status, 403);
    EXPECT_EQ(call("PATCH", path, "plain", {{"owner", "plain-slug"}}).status, 403);
    EXPECT_EQ(table_counts(), before);
    // Checked apart from the row counts, because a removal through the API keeps the row and sets
    // its date; the counts would look the same after a delete that went through.
    EXPECT_FALSE(fdb::objects<Rule>().get("id", Value(id)).removalDate.has_value());
    // The filter keeps the named owner's rules.
    EXPECT_EQ(call("GET", "/api/rules/?owner=plain-slug", "plain").body["count"], 0);
    EXPECT_EQ(call("GET", "/api/rules/?owner=other-slug", "plain").body["count"], 1);
}

TEST_P(RulesApiTest, AdminEventRuleIsReadableButNotWritableByTarget) {
    // An administrator may store an event type that the refusals above deny to plain; the rule
    // then reaches plain as a target of its action.
    auto id =
        create_as("admin", body("admin-slug", json::array({condition({{"eventTypes", {60002}}})}),
                                json::array({action({"plain-slug"})})));
    const std::string path = "/api/rules/" + std::to_string(id) + "/";
    EXPECT_EQ(call("GET", path, "plain").status, 200);
    auto del = call("DELETE", path, "plain");
    EXPECT_EQ(del.status, 403);
    // The text matters here: a target is refused a delete with 403 on an ordinary rule too, so the
    // status alone would not show that the administrative event type was the reason given.
    EXPECT_EQ(del.body["detail"], ADMIN_EVENT_RULES_TEXT);
}

TEST_P(RulesApiTest, DeleteHidesTheRuleAndFieldsNarrowAnswers) {
    auto id = create_as("plain", body("plain-slug", json::array({condition()}),
                                      json::array({action({"plain-slug"})})));
    // The selection by "fields" reaches each rule inside the page of results, and the comparison
    // is with the whole object, so no other member may remain.
    auto narrowed = call("GET", "/api/rules/?fields=id,owner", "plain").body["results"][0];
    EXPECT_EQ(narrowed, json({{"id", id}, {"owner", "plain-slug"}}));
    const std::string path = "/api/rules/" + std::to_string(id) + "/";
    EXPECT_EQ(call("DELETE", path, "plain").status, 204);
    EXPECT_EQ(call("GET", path, "plain").status, 404);
    EXPECT_EQ(call("GET", "/api/rules/", "plain").body["count"], 0);
    // Gone from the API but still stored: the row is found directly and carries its removal date.
    EXPECT_TRUE(fdb::objects<Rule>().get("id", Value(id)).removalDate.has_value());
}

TEST_P(RulesApiTest, ConditionTypesAreListedBeforeRuleRoutes) {
    // The path lies under that of the rules and would be read as the key of a single rule if the
    // rule routes were tried first; a list with a count shows that it was not.
    auto list = call("GET", "/api/rules/eventconditiontypes/", "plain");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    ASSERT_EQ(list.body["count"], 7);
    // The list is ordered by id here, so index 1 holds type 2, the type the first test stores as
    // open without close.
    EXPECT_EQ(list.body["results"][1],
              json({{"id", 2}, {"name", "starts"}, {"is_duration_type", false}}));
    EXPECT_EQ(call("GET", "/api/rules/eventconditiontypes/5/", "plain").body["name"],
              "lasts for at least");
    // Both are documented, the rule document with its members in their order.
    auto schema = call("GET", "/api/schema/", "plain");
    ASSERT_EQ(schema.status, 200);
    // The rules and their condition types are registered in the shared router, so the one schema
    // document has to name both paths.
    EXPECT_TRUE(schema.body["paths"].contains("/api/rules/"));
    EXPECT_TRUE(schema.body["paths"].contains("/api/rules/eventconditiontypes/"));
    std::vector<std::string> keys;
    for (auto& [k, v] :
         schema.body["components"]["schemas"]["RuleSerializer"]["properties"].items())
        keys.push_back(k);
    EXPECT_THAT(keys,
                ::testing::ElementsAre("id", "owner", "conditions", "actions", "removalDate"));
}

// A client that knows only the API: it finds the users' slugs in the users list and what a
// rule takes in the API document, and builds a rule from them; the fields the document
// requires are the ones a rule cannot go without.
TEST_P(RulesApiTest, AnApiClientBuildsARuleFromWhatTheApiShowsIt) {
    // The high limit brings all the users of the test onto one page, so that no second request is
    // needed to find a slug.
    auto users = call("GET", "/api/organization/users/?limit=1000", "admin");
    ASSERT_EQ(users.status, 200) << users.body.dump();
    std::map<std::string, std::string> slug_of;
    for (const auto& u : users.body["results"])
        slug_of[u["username"].get<std::string>()] = u.value("slug", "");
    // Stops here when either name is absent, since the subscripts below would otherwise add an
    // empty slug and the rule would be refused for a reason that is harder to see.
    ASSERT_TRUE(slug_of.count("admin") && slug_of.count("plain")) << users.body.dump();
    EXPECT_EQ(slug_of["admin"], admin.slug);
    EXPECT_EQ(slug_of["plain"], plain.slug);

    auto schema = call("GET", "/api/schema/", "admin");
    ASSERT_EQ(schema.status, 200);
    const json& op = schema.body["paths"]["/api/rules/"]["post"];
    // The body's schema is given as a reference. Its last path segment is the name under
    // components/schemas, so the part after the last slash is looked up there.
    const std::string ref = op["requestBody"]["content"]["application/json"]["schema"]["$ref"];
    const json& rule_body = schema.body["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
    std::vector<std::string> listed;
    for (auto& [k, v] : rule_body["properties"].items()) listed.push_back(k);
    // The document for writing lists what a client may send; id and removalDate, which the reading
    // document also has, are set by the server and do not appear.
    EXPECT_THAT(listed, ::testing::ElementsAre("owner", "conditions", "actions"));
    // Has to hold before going on, because the loop at the end takes the fields to leave out from
    // this list.
    ASSERT_EQ(rule_body["required"], json({"owner", "conditions", "actions"}));

    const json made = body(slug_of["admin"], json::array({condition({{"eventTypes", {7}}})}),
                           json::array({action({slug_of["plain"]})}));
    auto created = call("POST", "/api/rules/", "admin", made);
    ASSERT_EQ(created.status, 201) << created.body.dump();
    auto read =
        call("GET", "/api/rules/" + std::to_string(created.body["id"].get<long>()) + "/", "admin");
    EXPECT_EQ(read.body["owner"], slug_of["admin"]);
    EXPECT_EQ(read.body["actions"][0]["userSlugs"], json({slug_of["plain"]}));
    // Starts from the accepted body each time and takes out one required member, so that the error
    // can only be about that one, and checks that the answer names it.
    for (const auto& field : rule_body["required"]) {
        SCOPED_TRACE(field.get<std::string>());
        json without = made;
        without.erase(field.get<std::string>());
        auto refused = call("POST", "/api/rules/", "admin", without);
        EXPECT_EQ(refused.status, 400) << refused.body.dump();
        EXPECT_TRUE(refused.body.contains(field.get<std::string>())) << refused.body.dump();
    }
}

TEST_P(RulesApiTest, FailedWriteRollsBackWholeAndReportsNothing) {
    auto id =
        create_as("plain", body("plain-slug", json::array({condition({{"server", {"s-top"}}})}),
                                json::array({action({"plain-slug"})})));
    rec_.calls.clear();
    const auto before = table_counts();
    const auto conditions_before = fdb::objects<EventCondition>().ids();
    // Action type 77 is answered with 500 and not 400: the body passes the checks, and the failure
    // comes from the write. By then the replacement of the conditions has begun, which gives the
    // rollback something to undo.
    auto r = call(
        "PUT", "/api/rules/" + std::to_string(id) + "/", "plain",
        body("plain-slug", json::array({condition()}), json::array({action({"plain-slug"}, 77)})));
    EXPECT_EQ(r.status, 500) << r.body.dump();
    EXPECT_EQ(table_counts(), before);
    // One condition would have been replaced by one, so the counts could agree even without a
    // rollback. The ids show that the old row itself is still there.
    EXPECT_EQ(fdb::objects<EventCondition>().ids(), conditions_before);
    // Only the reads inside the transaction happened; nothing was reported.
    for (const auto& call : rec_.calls) EXPECT_EQ(call.rfind("snapshot", 0), 0u) << call;
}

TEST_P(RulesApiTest, HooksSeeCreateUpdateAndOwnerOnlyPatch) {
    // The condition is linked to a recorder so that the replacement below has one link row to
    // delete.
    auto id =
        create_as("admin", body("admin-slug", json::array({condition({{"server", {"s-top"}}})}),
                                json::array({action({"admin-slug"})})));
    EXPECT_THAT(rec_.calls, ::testing::ElementsAre("created 1"));
    // Clears the calls and both counters, so that what follows belongs to the PUT alone.
    rec_ = {};
    const std::string path = "/api/rules/" + std::to_string(id) + "/";
    auto put = call("PUT", path, "admin",
                    {{"owner", "admin-slug"},
                     {"conditions", json::array({condition()})},
                     {"actions", json::array({action({"admin-slug"})})}});
    EXPECT_EQ(put.status, 200) << put.body.dump();
    // Snapshots around each replacement; the reports once the transaction stands.
    EXPECT_THAT(rec_.calls, ::testing::ElementsAre("snapshot conditions", "snapshot conditions",
                                                   "snapshot actions", "snapshot actions",
                                                   "condition changes", "action changes"));
    // The old condition's server link went under suppression.
    EXPECT_EQ(rec_.link_deletes, 1);
    EXPECT_EQ(rec_.link_deletes_unsuppressed, 0);
    rec_ = {};
    // With the owner alone in the body, conditions and actions are left as they are: no snapshot
    // is taken, nothing is reported, and the one condition is still there.
    auto patch = call("PATCH", path, "admin", {{"owner", "plain-slug"}});
    EXPECT_EQ(patch.status, 200) << patch.body.dump();
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_EQ(fdb::objects<Rule>().get("id", Value(id)).owner_id, plain.id);
    EXPECT_EQ(fdb::objects<EventCondition>().filter("rule", Value(id)).count(), 1);
}

// Every road that changes what a rule tree holds raises the change stamp, and a write that
// rolls back takes its raise with it: the importers read the stamp to know when to rebuild.
TEST_P(RulesApiTest, EveryWriteOfARuleRaisesTheChangeStampInItsTransaction) {
    connect_rule_change_stamp();
    // A stamp that cannot be read becomes -1, which the next check tells apart from a stamp that
    // is still at its start value.
    auto stamp = [&] { return read_rule_change_stamp(d()).value_or(-1); };
    ASSERT_GE(stamp(), 0) << "the schema history makes the stamp row";
    std::int64_t id = 0;
    auto path = [&] { return "/api/rules/" + std::to_string(id) + "/"; };
    auto rule_body = [](const std::string& owner, const std::string& target) {
        return body(owner, json::array({condition({{"server", {"s-top"}}})}),
                    json::array({action({target})}));
    };
    // One way to change, or fail to change, a rule; raises says whether the stamp has to be higher
    // afterwards.
    struct Road {
        const char* name;
        std::function<void()> write;
        bool raises;
    };
    // The roads share one rule through id and run in this order, each from the state the one
    // before left. The rule begins with target other and a link to s_top, which the two removals
    // for good then use up. The patch makes plain the owner, so he can delete the rule later, and
    // its removal has to be undone before the last road removes him and the rule with him.
    const std::vector<Road> roads = {
        {"created over the API",
         [&] { id = create_as("admin", rule_body("admin-slug", "other-slug")); }, true},
        {"replaced over the API",
         [&] {
             EXPECT_EQ(call("PUT", path(), "admin", rule_body("admin-slug", "other-slug")).status,
                       200);
         },
         true},
        {"owner patched over the API",
         [&] {
             EXPECT_EQ(call("PATCH", path(), "admin", {{"owner", "plain-slug"}}).status, 200);
         },
         true},
        {"refused before any write",
         [&] {
             EXPECT_EQ(call("PUT", path(), "admin",
                            body("admin-slug", json::array({condition({{"server", {"nowhere"}}})}),
                                 json::array({action({"admin-slug"})})))
                           .status,
                       400);
         },
         false},
        {"failed write rolled back",
         [&] {
             // Unlike the road before, this one fails inside the transaction. Any raise made on
             // the way has to be rolled back with the rest for the stamp to stay equal.
             EXPECT_EQ(call("PUT", path(), "admin",
                            body("admin-slug", json::array({condition()}),
                                 json::array({action({"admin-slug"}, 77)})))
                           .status,
                       500);
         },
         false},
        {"a target user removed for good",
         [&] {
             // Removes the row itself and not just its visibility; the target row that named this
             // user goes too, and the rule changes without a request to the rules API.
             fdb::remove(other, true);
             EXPECT_FALSE(fdb::objects<ActionUserSlug>().exists());
         },
         true},
        {"a linked recorder removed for good",
         [&] {
             fdb::remove(s_top, true);
             EXPECT_FALSE(fdb::objects<EventConditionServer>().exists());
         },
         true},
        {"removed over the API", [&] { EXPECT_EQ(call("DELETE", path(), "plain").status, 204); },
         true},
        {"removal undone",
         [&] {
             // Reads the removed rule directly from its table, as the API no longer shows it.
             Rule r = fdb::objects<Rule>().get("id", Value(id));
             fdb::undelete(r);
         },
         true},
        {"the owner removed for good, and his rules with him",
         [&] {
             fdb::remove(plain, true);
             EXPECT_FALSE(fdb::objects<Rule>().filter("id", Value(id)).exists());
         },
         true},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Read again before each road, so that a raise counts for the road that caused it. The
        // value has to grow, by whatever amount.
        const std::int64_t before = stamp();
        road.write();
        if (road.raises)
            EXPECT_GT(stamp(), before);
        else
            EXPECT_EQ(stamp(), before);
    }
}

TEST_P(RulesApiTest, ThousandsOfServerLinksGoInThreeInserts) {
    std::vector<server::Server> many;
    for (int i = 0; i < 2500; ++i) {
        server::Server s;
        s.name = "bulk" + std::to_string(i);
        s.address = s.name + ".example";
        s.slug = s.name;
        s.serverStatus_id = 1;
        s.group_id = top.id;
        many.push_back(s);
    }
    // Stored 500 at a time, before the statement log begins, so these inserts do not enter the
    // count.
    fdb::bulk_create(many, 500);
    std::vector<std::int64_t> ids;
    for (const auto& s : fdb::objects<server::Server>().filter("name__startswith", "bulk").all())
        ids.push_back(s.id);
    // The number of statements below means something only for exactly 2500 links.
    ASSERT_EQ(ids.size(), 2500u);
    Rule rule;
    rule.owner_id = plain.id;
    fdb::save(rule);
    ConditionInput c;
    c.servers = ids;
    // Records from here on. save_conditions is called directly, in this thread, instead of through
    // a request that a server thread would handle.
    fdb::StatementLog log;
    save_conditions(rule, {c});
    int inserts = 0;
    // Counts the inserts into the link table alone; the condition row has an insert of its own in
    // another table. Three statements for 2500 links fit, for example, batches of 1000, 1000 and
    // 500, where one statement per link would give 2500.
    for (const auto& s : log.statements())
        if (s.sql.find("INSERT") != std::string::npos &&
            s.sql.find("rules_eventcondition_server") != std::string::npos)
            ++inserts;
    EXPECT_EQ(inserts, 3);
    // Few statements must not mean lost rows: each recorder has its link.
    EXPECT_EQ(count("rules_eventcondition_server"), 2500);
}

TEST_P(RulesApiTest, ListCostsTheSameStatementsForOneRuleAndForAHundred) {
    auto s2 = server("s-two", top.id);
    auto cam2 = camera(s2, "cam-two");
    // Every rule has three conditions with two recorders, two cameras and two groups each, and two
    // actions with several targets. A read per rule, per condition or per action would therefore
    // show in the number of statements.
    auto add_rules = [&](int n) {
        for (int i = 0; i < n; ++i) {
            auto r = rule(plain);
            for (int k = 0; k < 3; ++k) {
                // Named with the base class because the fixture's own condition and action, which
                // make JSON bodies, hide the helpers that store rows.
                auto c = RulesDbTest::condition(r, "7,8", 2, true);
                link_servers(c, {s_top, s2});
                link_cameras(c, {cam_top, cam2});
                link_groups(c, {top, sub});
            }
            RulesDbTest::action(r, 1, false, {plain.id, other.id, subuser.id});
            RulesDbTest::action(r, 2, true, {plain.id, other.id});
        }
    };
    // Returns how many statements one list request cost. The size and the first rule are checked
    // too, so that an equal cost cannot come from a list that left out the linked rows.
    auto statements_of_list = [&](std::size_t expected_rules) {
        // The request runs on a server thread: count every thread's statements around it.
        const auto before = fdb::statements_sent_total();
        // The limit holds the hundred rules on a single page; further pages would be further
        // requests.
        auto r = call("GET", "/api/rules/?limit=1000", "plain");
        const auto sent = fdb::statements_sent_total() - before;
        EXPECT_EQ(r.body["results"].size(), expected_rules);
        if (!r.body["results"].empty()) {
            const json& first = r.body["results"][0];
            EXPECT_EQ(first["conditions"].size(), 3u);
            EXPECT_EQ(first["conditions"][0]["server"], json({"s-top", "s-two"}));
            EXPECT_EQ(first["conditions"][0]["camera"], json({"cam-top", "cam-two"}));
            EXPECT_EQ(first["conditions"][0]["group"], json({top.id, sub.id}));
            EXPECT_EQ(first["conditions"][0]["eventTypes"], json({7, 8}));
            EXPECT_EQ(first["actions"][0]["userSlugs"],
                      json({"plain-slug", "other-slug", "subuser-slug"}));
        }
        return sent;
    };
    add_rules(1);
    const auto one = statements_of_list(1);
    add_rules(99);
    const auto hundred = statements_of_list(100);
    // The two numbers have to be equal, not merely close: a single extra statement per rule would
    // add 99.
    EXPECT_EQ(one, hundred);
    // The page as read per record agrees with the page as prefetched.
    auto id = fdb::objects<Rule>().order_by({"id"}).first()->id;
    auto single = call("GET", "/api/rules/" + std::to_string(id) + "/", "plain").body;
    // The expected documents are written out and parsed again to become the same ordered JSON type
    // as the answer, so the order of the members is compared as well.
    EXPECT_EQ(single["conditions"], json::parse(condition_documents(id).dump()));
    EXPECT_EQ(single["actions"], json::parse(action_documents(id).dump()));
}

// Runs every test of the fixture once per database engine. SetUp takes the backend name from the
// parameter for the server's database address, and engine_name makes the readable suffix of the
// test names.
INSTANTIATE_TEST_SUITE_P(Engines, RulesApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules::testing
