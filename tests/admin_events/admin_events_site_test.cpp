// Administrative events counted end to end on a site on PostgreSQL: the web service program takes
// 100 changes of the e-mail server settings through its REST API while two rules listen, one
// alerting and one e-mailing the same users; the e-mail service program then sends the queued
// rows through the SMTP backend to the SMTP sink. The events stored equal the saves, the alert
// and e-mail rows equal the events times the users who may be told (an inactive user on both
// rules is not), and every e-mail row reaches the sink exactly once.
#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <regex>
#include <set>

#include "importer_site.hpp"
#include "organization/models.hpp"
#include "organization/passwords.hpp"
#include "rules/models.hpp"
#include "test_sink.hpp"
#include "zqemail/models.hpp"

namespace kestrane::tests {
namespace {

constexpr int kSaves = 100;
constexpr std::int64_t kEmailServerModified = 60043;
constexpr const char* kOpsPassword = "Ops-Secret-42";

class AdminEventsSiteTest : public ImporterSiteTest {
  protected:
    void TearDown() override {
        stop_process(web_pid_, SIGKILL);
        stop_process(sendemail_pid_, SIGKILL);
        if (HasFailure()) {
            std::cerr << "--- kestranesvc ---\n" << read(dir_ / "web.out");
            std::cerr << "--- sendemail ---\n" << read(dir_ / "sendemail.out");
        }
        ImporterSiteTest::TearDown();
    }
    organization::EnterpriseUser user(const std::string& name, bool active = true) {
        organization::EnterpriseUser u;
        u.username = name;
        u.email = name + "@example.test";
        u.group_id = organization::ROOT_GROUP_ID;
        u.is_active = active;
        // Enough e-mails in a quarter hour for the whole run.
        u.emailThrottleMailCount = 10 * kSaves;
        fdb::save(u);
        return u;
    }
    // A live rule on EMAIL_SERVER_MODIFIED with one action of `type` for `targets`.
    void listening_rule(const organization::EnterpriseUser& owner, std::int64_t type,
                        const std::vector<std::int64_t>& targets) {
        rules::Rule r;
        r.owner_id = owner.id;
        fdb::save(r);
        rules::EventCondition c;
        c.rule_id = r.id;
        c.eventType_id = std::to_string(kEmailServerModified);
        c.condition_type_id = rules::EventConditionType::by_name(rules::STARTS).id;
        c.onOpen = true;
        fdb::save(c);
        rules::Action a;
        a.rule_id = r.id;
        a.actionType_id = type;
        fdb::save(a);
        for (auto t : targets) {
            rules::ActionUserSlug l;
            l.action_id = a.id;
            l.user_slug_id = t;
            fdb::save(l);
        }
    }
    pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string path = (dir_ / out).string();
        posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    // One request to the web service; the status, or 0 when it does not answer.
    int request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& authorization = "") {
        try {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port_));
            session.setTimeout(Poco::Timespan(10, 0));
            Poco::Net::HTTPRequest r(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
            r.setHost("127.0.0.1");
            if (!authorization.empty()) r.set("Authorization", authorization);
            if (!body.empty()) {
                r.setContentType("application/json");
                r.setContentLength(static_cast<std::streamsize>(body.size()));
            }
            session.sendRequest(r) << body;
            Poco::Net::HTTPResponse response;
            std::istream& in = session.receiveResponse(response);
            std::string ignored((std::istreambuf_iterator<char>(in)), {});
            return static_cast<int>(response.getStatus());
        } catch (const std::exception&) {
            return 0;
        }
    }
    std::int64_t count_of(const std::string& sql) {
        return fdb::value_to_int(db_->query(sql).at(0).at(0));
    }

    int port_ = 0;
    pid_t web_pid_ = -1;
    pid_t sendemail_pid_ = -1;
};

std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    enc.close();
    return "Basic " + out.str();
}

// The text of a quoted-printable body with its soft line breaks taken out.
std::string unfolded(std::string data) {
    for (auto p = data.find("=\r\n"); p != std::string::npos; p = data.find("=\r\n", p))
        data.erase(p, 3);
    return data;
}

TEST_F(AdminEventsSiteTest, EverySaveIsOneEventAndEveryRowOneDeliveredEmail) {
    auto ops = user("ops");
    ops.is_superuser = true;
    ops.password = organization::hash_password(kOpsPassword);
    fdb::save(ops);
    auto alice = user("alice");
    auto bob = user("bob");
    auto away = user("away", false);
    const std::vector<std::int64_t> targets{alice.id, bob.id, away.id};
    listening_rule(ops, rules::ALERT_ACTION_TYPE_ID, targets);
    listening_rule(ops, rules::SEND_EMAIL_ACTION_TYPE_ID, targets);
    constexpr std::int64_t told = 2;  // alice and bob; away is inactive

    kestrane::testing::TestSmtpSink sink;
    fdb::objects<zqemail::EmailServer>()
        .filter("id", Value(zqemail::DEFAULT_EMAIL_SERVER_ID))
        .update({{"host", Value("127.0.0.1:" + std::to_string(sink.port()))},
                 {"requiresTLS", Value(std::int64_t{0})},
                 {"fromAddress", Value("from-0-x@example.test")}});

    port_ = free_port();
    ::setenv("KN_WEB_HTTP_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("KN_WEB_BIND", "127.0.0.1", 1);
    ::setenv("KN_WEB_BASIC_OVER_HTTP", "1", 1);
    web_pid_ = spawn({KN_KESTRANESVC, "-c"}, "web.out");
    ASSERT_TRUE(wait_until([&] { return request("GET", "/accounts/login/") == 200; }, 60s));

    const auto before = count_of("SELECT COUNT(*) FROM admin_events_event");
    const std::string auth = basic("ops", kOpsPassword);
    for (int i = 1; i <= kSaves; ++i) {
        const nlohmann::json body = {
            {"fromAddress", "from-" + std::to_string(i) + "-x@example.test"}};
        ASSERT_EQ(request("PATCH", "/api/system/emails/server/1/", body.dump(), auth), 200) << i;
    }
    EXPECT_EQ(stop_process(web_pid_, SIGTERM), 0);

    const std::string events_of_run =
        "FROM admin_events_event e JOIN admin_events_event_type t ON t.id = e.event_type_id "
        "WHERE t.event_type_id = " +
        std::to_string(kEmailServerModified);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM admin_events_event") - before, kSaves);
    EXPECT_EQ(count_of("SELECT COUNT(*) " + events_of_run), kSaves);
    EXPECT_EQ(count_of("SELECT COUNT(*) " + events_of_run + " AND e.user_id = " +
                       std::to_string(ops.id) + " AND e.processed AND e.rules_triggered_count = 2"),
              kSaves);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM admin_events_adminalert"), kSaves * told);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM admin_events_adminalert WHERE user_id = " +
                       std::to_string(away.id)),
              0);
    ASSERT_EQ(count_of("SELECT COUNT(*) FROM zqemail_eventemail"), kSaves * told);

    sendemail_pid_ = spawn({KN_SENDEMAIL_PROGRAM}, "sendemail.out");
    ASSERT_TRUE(
        wait_until([&] { return count_of("SELECT COUNT(*) FROM zqemail_eventemail") == 0; }, 120s))
        << count_of("SELECT COUNT(*) FROM zqemail_eventemail") << " rows left";
    ASSERT_TRUE(wait_until([&] { return sink.count() >= static_cast<int>(kSaves * told); }, 30s))
        << sink.count();
    EXPECT_EQ(stop_process(sendemail_pid_, SIGTERM), 0);

    // Each message tells one recipient of one change (the new sender address names the save).
    const std::regex change(R"(=E2=86=92 from-(\d+)-x@example\.test)");
    std::map<std::string, std::multiset<int>> saves_told;
    const auto messages = sink.messages();
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kSaves * told));
    for (const auto& m : messages) {
        ASSERT_EQ(m["rcpt_tos"].size(), 1u);
        const std::string data = unfolded(m["data"]);
        std::set<int> named;
        for (std::sregex_iterator it(data.begin(), data.end(), change), end; it != end; ++it)
            named.insert(std::stoi((*it)[1]));
        ASSERT_EQ(named.size(), 1u) << data;
        saves_told[m["rcpt_tos"][0]].insert(*named.begin());
    }
    std::multiset<int> every_save;
    for (int i = 1; i <= kSaves; ++i) every_save.insert(i);
    EXPECT_EQ(saves_told["alice@example.test"], every_save);
    EXPECT_EQ(saves_told["bob@example.test"], every_save);
    EXPECT_EQ(saves_told.size(), static_cast<std::size_t>(told));
}

}  // namespace
}  // namespace kestrane::tests
