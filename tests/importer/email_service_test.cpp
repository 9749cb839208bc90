// From a recorder's alarms to the user's mailbox: a simulated recorder raises scheduled
// temperature alarms, `importer --id 1` matches them against an immediate and a batched e-mail
// rule and queues the rows, and the e-mail service program sends them to the SMTP sink. What the
// sink received (instance e-mails, and the counts inside the batch e-mail) equals what the
// simulator delivered, and nothing is left queued.
#include <regex>

#include "importer_site.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "test_sink.hpp"
#include "zqemail/models.hpp"

namespace kestrane::tests {
namespace {

constexpr std::int64_t kTemperatureType = 11;
constexpr int kAlarms = 4;

class EmailServiceTest : public ImporterSiteTest {
  protected:
    void TearDown() override {
        stop_process(sendemail_pid_, SIGKILL);
        if (HasFailure()) std::cerr << "--- sendemail ---\n" << read(dir_ / "sendemail.out");
        ImporterSiteTest::TearDown();
    }
    organization::EnterpriseUser user(const std::string& name) {
        organization::EnterpriseUser u;
        u.username = name;
        u.email = name + "@example.test";
        u.group_id = organization::ROOT_GROUP_ID;
        fdb::save(u);
        return u;
    }
    // A rule on temperature alarms that start, e-mailing `target` at once or in batch.
    void email_rule(const organization::EnterpriseUser& owner,
                    const organization::EnterpriseUser& target, bool batch) {
        rules::Rule r;
        r.owner_id = owner.id;
        fdb::save(r);
        rules::EventCondition c;
        c.rule_id = r.id;
        c.eventType_id = std::to_string(kTemperatureType);
        c.condition_type_id = rules::EventConditionType::by_name(rules::STARTS).id;
        c.onOpen = true;
        fdb::save(c);
        rules::Action a;
        a.rule_id = r.id;
        a.actionType_id = rules::SEND_EMAIL_ACTION_TYPE_ID;
        a.batch = batch;
        fdb::save(a);
        rules::ActionUserSlug l;
        l.action_id = a.id;
        l.user_slug_id = target.id;
        fdb::save(l);
    }
    std::int64_t count_of(const std::string& sql) {
        return fdb::value_to_int(db_->query(sql).at(0).at(0));
    }

    pid_t sendemail_pid_ = -1;
};

std::string subject_of(const nlohmann::json& message) {
    const std::string data = message["data"];
    auto p = data.find("Subject: ");
    if (p == std::string::npos) return "";
    return data.substr(p + 9, data.find_first_of("\r\n", p) - p - 9);
}

TEST_F(EmailServiceTest, TheEmailsReceivedCountWhatTheRecorderDelivered) {
    auto sims = start_recorders(1, 1);
    server::Server rec = add_recorder(sims[0], 1);
    auto owner = user("owner");
    auto instant = user("instant");
    auto digest = user("digest");
    email_rule(owner, instant, false);
    email_rule(owner, digest, true);
    kestrane::testing::TestSmtpSink sink;
    fdb::objects<zqemail::EmailServer>()
        .filter("id", Value(zqemail::DEFAULT_EMAIL_SERVER_ID))
        .update({{"host", Value("127.0.0.1:" + std::to_string(sink.port()))},
                 {"requiresTLS", Value(std::int64_t{0})}});

    start_importer();
    ASSERT_TRUE(wait_until([&] { return stored_status(rec.id) == 3; }, 30s)) << importer_log();
    // The importer builds its rule trees every 5 s: give it one pass with the rules in place.
    std::this_thread::sleep_for(6s);
    sim_->Must({{"cmd", "schedule"},
                {"id", sims[0]["id"]},
                {"kind", "Temperature"},
                {"values", {1, 0}},
                {"everyMs", 300},
                {"count", kAlarms},
                {"payload", {{"camera", 1}}}});
    std::uint64_t delivered = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            auto list = sim_->Must({{"cmd", "list"}});
            auto d = list["recorders"][0]["delivered"];
            delivered = d.contains("Temperature") && d["Temperature"].contains("1")
                            ? d["Temperature"]["1"].get<std::uint64_t>()
                            : 0;
            return delivered == kAlarms;
        },
        20s));
    // The instance rows at once; the batch row's count within the importer's next tick.
    const std::string batch_sum = "SELECT COALESCE(SUM(count), 0) FROM zqemail_eventbatchemail";
    ASSERT_TRUE(wait_until(
        [&] {
            return count_of("SELECT COUNT(*) FROM zqemail_eventemail") ==
                       static_cast<std::int64_t>(delivered) &&
                   count_of(batch_sum) == static_cast<std::int64_t>(delivered);
        },
        30s))
        << importer_log();
    EXPECT_EQ(stop_importer(SIGTERM), 0);
    // A quarter hour is skipped: the batch rows' buckets are moved back as if it had passed.
    db_->execute(
        "UPDATE zqemail_eventbatchemail SET \"batchStartTime\" = \"batchStartTime\" - INTERVAL "
        "'30 minutes', \"batchEndTime\" = \"batchEndTime\" - INTERVAL '30 minutes'");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / "sendemail.out").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {KN_SENDEMAIL_PROGRAM};
    std::vector<char*> argv = {args[0].data(), nullptr};
    ASSERT_EQ(::posix_spawn(&sendemail_pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    ASSERT_TRUE(wait_until([&] { return sink.count() >= kAlarms + 1; }, 30s)) << sink.count();
    std::this_thread::sleep_for(1s);
    int instance = 0;
    std::int64_t batched = 0;
    const std::regex batch_subject(R"(^([0-9,]+) events? on )");
    for (const auto& m : sink.messages()) {
        const std::string to = m["rcpt_tos"][0];
        std::smatch match;
        const std::string subject = subject_of(m);
        if (to == "instant@example.test") {
            ++instance;
        } else if (to == "digest@example.test" &&
                   std::regex_search(subject, match, batch_subject)) {
            batched += std::stoll(match[1]);
        } else {
            ADD_FAILURE() << "unexpected e-mail to " << to << ": " << subject;
        }
    }
    EXPECT_EQ(instance, static_cast<int>(delivered));
    EXPECT_EQ(batched, static_cast<std::int64_t>(delivered));
    EXPECT_TRUE(wait_until(
        [&] {
            return count_of("SELECT COUNT(*) FROM zqemail_eventemail") == 0 &&
                   count_of("SELECT COUNT(*) FROM zqemail_eventbatchemail") == 0;
        },
        10s));
    EXPECT_EQ(stop_process(sendemail_pid_, SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests
