// The sending loop in-process against the SMTP sink, with a clock the test moves: instance
// e-mails, a flood held back into a throttle batch, batch e-mails after their interval, users
// who get nothing, and a stopped SMTP server that keeps every row until it is back.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "email_fixture.hpp"
#include "test_sink.hpp"
#include "zqemail/backend.hpp"
#include "zqemail/sendemail.hpp"

namespace kestrane::zqemail {
namespace {

using namespace testing;
using kestrane::testing::TestSmtpSink;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The subject line of a recorded message.
std::string subject_of(const nlohmann::json& message) {
    const std::string data = message["data"];
    auto p = data.find("Subject: ");
    if (p == std::string::npos) return "";
    auto e = data.find_first_of("\r\n", p);
    return data.substr(p + 9, e - p - 9);
}

class SendLoop : public EmailDbTest {
  protected:
    void SetUp() override {
        EmailDbTest::SetUp();
        if (!tdb_) return;
        EmailServer s = fdb::objects<EmailServer>().get("id", Value(DEFAULT_EMAIL_SERVER_ID));
        s.host = "127.0.0.1:" + std::to_string(sink_.port());
        s.requiresTLS = 0;
        s.fromAddress = "kestrane@example.test";
        fdb::save(s);
        ZqEmailBackend::get_cache().clear();
        logger_ = std::make_shared<spdlog::logger>("sendemail-test", lines_);
    }
    void TearDown() override {
        ZqEmailBackend::get_cache().clear();
        EmailDbTest::TearDown();
    }
    std::unique_ptr<SendEmailWorker> worker() {
        SendEmailOptions o;
        o.first_retry_delay = std::chrono::seconds(5);
        o.max_retry_delay = std::chrono::seconds(20);
        return std::make_unique<SendEmailWorker>(runner(), d(), clock_.fn(), logger_, o);
    }
    std::vector<std::string> subjects() {
        std::vector<std::string> out;
        for (auto& m : sink_.messages()) out.push_back(subject_of(m));
        return out;
    }
    std::string log_text() {
        std::string out;
        for (auto& l : lines_->last_formatted()) out += l;
        return out;
    }

    TestSmtpSink sink_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    utils::Logger logger_;
};

TEST_P(SendLoop, InstanceEmailsReachTheirUsersAndUsersWithoutAnAddressGetNothing) {
    auto s = recorder("north");
    auto cam = camera(s, "gate");
    auto ann = user("ann");
    auto bob = user("bob");
    auto mute = user("mute");
    mute.email = "";
    fdb::save(mute);
    auto gone = user("gone");
    fdb::remove(gone);  // soft removal: its rows stay queued

    auto r1 = instance_row(ann.id, at(3, 9, 59), s.id, cam.id);
    instance_row(bob.id, at(3, 9, 58), s.id);
    instance_row(mute.id, at(3, 9, 57));
    instance_row(mute.id, at(3, 9, 57, 30));
    instance_row(gone.id, at(3, 9, 56));
    auto w = worker();
    auto summary = w->RunPass();
    EXPECT_EQ(summary.instance_sent, 2);
    EXPECT_EQ(summary.dropped, 3);

    auto messages = sink_.messages();
    ASSERT_EQ(messages.size(), 2u);
    // In eventReceivedTime order.
    EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json::array({"bob@example.test"}));
    EXPECT_EQ(messages[1]["rcpt_tos"], nlohmann::json::array({"ann@example.test"}));
    EXPECT_EQ(messages[1]["mail_from"], "kestrane@example.test");
    EXPECT_THAT(subject_of(messages[1]),
                StartsWith("gate on north: " + r1.eventTypeName() + " started on "));
    EXPECT_EQ(rows_of(EventEmail::meta()), 0);
    // One warning per user who gets nothing, however many rows it had.
    const std::string log = log_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_THAT(log, HasSubstr("User mute is removed or has no e-mail address"));
    EXPECT_THAT(log, HasSubstr("User gone is removed or has no e-mail address"));

    // A later pass sends nothing again.
    instance_row(mute.id, at(3, 10, 0));
    w->RunPass();
    EXPECT_EQ(sink_.count(), 2);
    const std::string later = log_text();
    EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 2) << later;
}

TEST_P(SendLoop, WithTheDefaultsTheHundredthEmailWithinFifteenMinutesStartsAThrottleBatch) {
    auto u = user("flood");
    auto w = worker();
    for (int i = 0; i < 105; ++i) instance_row(u.id, at(3, 10, 0) + std::chrono::seconds(i));
    clock_.set(at(3, 10, 2));
    auto summary = w->RunPass();
    EXPECT_EQ(summary.instance_sent, 99);
    EXPECT_EQ(summary.throttled, 6);
    EXPECT_EQ(sink_.count(), 99);
    EXPECT_EQ(
        fdb::objects<organization::EnterpriseUser>().get("id", Value(u.id)).emailThrottleReached,
        1);
    // The held rows stay queued, and are not decided again.
    EXPECT_EQ(rows_of(EventEmail::meta()), 6);
    clock_.set(at(3, 10, 15, 30));
    w->RunPass();
    EXPECT_EQ(sink_.count(), 99);

    // The throttle interval 10:00-10:15 is over 30 s later: one e-mail counts the six.
    clock_.set(at(3, 10, 15, 31));
    summary = w->RunPass();
    EXPECT_EQ(summary.batches_sent, 1);
    ASSERT_EQ(sink_.count(), 100);
    EXPECT_THAT(subjects().back(), StartsWith("6 events on "));
    EXPECT_EQ(rows_of(EventEmail::meta()), 0);

    // Past the window the next e-mail goes out at once and the user is no longer throttled.
    instance_row(u.id, at(3, 10, 40));
    clock_.set(at(3, 10, 40, 5));
    summary = w->RunPass();
    EXPECT_EQ(summary.instance_sent, 1);
    EXPECT_EQ(
        fdb::objects<organization::EnterpriseUser>().get("id", Value(u.id)).emailThrottleReached,
        0);
}

TEST_P(SendLoop, ABatchEmailLeavesThirtySecondsAfterItsIntervalAndItsRowsAreDeleted) {
    auto s = recorder("south");
    auto u = user("digest");
    batch_row(u.id, at(3, 10, 0), 4, true, s.id);
    batch_row(u.id, at(3, 10, 0), 3, false, s.id);
    clock_.set(at(3, 10, 15, 30));
    auto w = worker();
    w->RunPass();
    EXPECT_EQ(sink_.count(), 0);
    clock_.set(at(3, 10, 15, 31));
    auto summary = w->RunPass();
    EXPECT_EQ(summary.batches_sent, 1);
    ASSERT_EQ(sink_.count(), 1);
    auto message = sink_.messages().at(0);
    EXPECT_EQ(message["rcpt_tos"], nlohmann::json::array({"digest@example.test"}));
    EXPECT_THAT(subject_of(message), StartsWith("7 events on "));
    EXPECT_THAT(std::string(message["data"]), HasSubstr("south: 7"));
    EXPECT_EQ(rows_of(EventBatchEmail::meta()), 0);
}

TEST_P(SendLoop, WithTheSinkStoppedRowsStayAndGoOutOnceItIsBackAfterAGrowingCappedDelay) {
    auto u = user("patient");
    instance_row(u.id, at(3, 9, 59));
    batch_row(u.id, at(3, 9, 30), 2);
    sink_.stop();
    auto w = worker();
    auto summary = w->RunPass();
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(w->waiting(), 2u);
    EXPECT_EQ(rows_of(EventEmail::meta()), 1);
    EXPECT_EQ(rows_of(EventBatchEmail::meta()), 1);
    EXPECT_EQ(w->retry_delay(), std::chrono::seconds(5));

    // Inside the delay nothing is tried; each further failure doubles it up to the cap.
    clock_.advance(std::chrono::seconds(4));
    EXPECT_EQ(w->RunPass().failed, 0);
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 3; ++i) {
        clock_.advance(std::chrono::seconds(21));
        EXPECT_EQ(w->RunPass().failed, 1);
        delays.push_back(w->retry_delay());
    }
    EXPECT_EQ(delays,
              (std::vector<std::chrono::milliseconds>{
                  std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(20)}));
    EXPECT_EQ(rows_of(EventEmail::meta()), 1);
    EXPECT_EQ(rows_of(EventBatchEmail::meta()), 1);

    sink_.start();
    clock_.advance(std::chrono::seconds(21));
    summary = w->RunPass();
    EXPECT_EQ(summary.instance_sent, 1);
    EXPECT_EQ(summary.batches_sent, 1);
    EXPECT_EQ(sink_.count(), 2);
    EXPECT_EQ(w->waiting(), 0u);
    EXPECT_EQ(rows_of(EventEmail::meta()), 0);
    EXPECT_EQ(rows_of(EventBatchEmail::meta()), 0);
    // Each e-mail is stored once, with one log row per attempt.
    EXPECT_EQ(rows_of(framework::mailer::Email::meta()), 2);
}

// Two senders on one queue, each passing on its own thread as two sendemail processes would:
// every queued e-mail goes out once, whichever sender sends it.
TEST_P(SendLoop, TwoSendersOnOneQueueSendEachEmailOnce) {
    auto s = recorder("east");
    std::multiset<std::string> expected;
    for (const char* name : {"ada", "ben", "cy"}) {
        auto u = user(name);
        for (int i = 0; i < 6; ++i) {
            instance_row(u.id, at(3, 9, 50) + std::chrono::seconds(10 * i), s.id);
            expected.insert(u.email);
        }
    }
    auto digest = user("digest");
    batch_row(digest.id, at(3, 9, 30), 3, true, s.id);
    expected.insert(digest.email);
    clock_.set(at(3, 10, 0));

    struct Sender {
        std::atomic<int> passes{0};
        workers::ShutdownEvent stop;
        std::unique_ptr<SendEmailWorker> worker;
        std::thread thread;
    };
    std::array<Sender, 2> senders;
    for (auto& one : senders) {
        SendEmailOptions o;
        o.pass_period = std::chrono::milliseconds(10);
        o.heart_beat = [&one] { ++one.passes; };
        // As the program's runner does, queries are abandoned once the sender is stopping.
        RunDbQuery abandoning = [inner = runner(), &one](const std::function<void()>& op) {
            if (one.stop.is_set()) throw std::runtime_error("Query abandoned due to shutdown.");
            inner(op);
        };
        one.worker = std::make_unique<SendEmailWorker>(abandoning, d(), clock_.fn(), logger_, o);
    }
    for (auto& one : senders) one.thread = std::thread([&one] { one.worker->Run(one.stop); });
    // Wait for the queue to empty, then for three more passes of each sender, in which a second
    // sending would show.
    auto wait_until = [](auto&& done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    EXPECT_TRUE(wait_until(
        [&] { return rows_of(EventEmail::meta()) == 0 && rows_of(EventBatchEmail::meta()) == 0; }));
    const int after[2] = {senders[0].passes.load(), senders[1].passes.load()};
    EXPECT_TRUE(wait_until(
        [&] { return senders[0].passes >= after[0] + 3 && senders[1].passes >= after[1] + 3; }));
    for (auto& one : senders) one.stop.set();
    for (auto& one : senders) one.thread.join();

    std::multiset<std::string> got;
    for (auto& m : sink_.messages()) got.insert(m["rcpt_tos"].at(0).get<std::string>());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sink_.count(), 19);
    EXPECT_NE(senders[0].worker->claim().holder(), senders[1].worker->claim().holder());
    // Each sender gave the claim up on stopping: a third one takes the queue at once.
    SendEmailOptions o;
    o.sender_name = "third";
    SendEmailWorker third(runner(), d(), clock_.fn(), logger_, o);
    EXPECT_FALSE(third.RunPass().standing_by);
}

// A sender that stops renewing its claim (a stopped or stuck process) keeps the others out for
// the claim time-out only; the one that takes over says so, and the old one, should it come
// back, sends nothing more.
TEST_P(SendLoop, AClaimThatRanOutIsTakenOverAndItsOldHolderSendsNothingMore) {
    auto u = user("relay");
    auto sender = [&](const std::string& name) {
        SendEmailOptions o;
        o.sender_name = name;
        o.claim_timeout = std::chrono::seconds(120);
        return std::make_unique<SendEmailWorker>(runner(), d(), clock_.fn(), logger_, o);
    };
    clock_.set(at(3, 10, 0));
    auto first = sender("first");
    auto second = sender("second");
    instance_row(u.id, at(3, 9, 59));
    EXPECT_EQ(first->RunPass().instance_sent, 1);
    instance_row(u.id, at(3, 10, 0));
    struct Step {
        std::chrono::seconds later;
        bool second_sends;
    };
    // Inside the time-out the second stands by, reading nothing; past it, it takes over.
    for (const Step step :
         {Step{std::chrono::seconds(119), false}, Step{std::chrono::seconds(2), true}}) {
        clock_.advance(step.later);
        const auto summary = second->RunPass();
        EXPECT_EQ(summary.standing_by, !step.second_sends) << step.later.count();
        EXPECT_EQ(summary.instance_sent, step.second_sends ? 1 : 0) << step.later.count();
    }
    EXPECT_EQ(sink_.count(), 2);
    EXPECT_THAT(log_text(),
                HasSubstr("E-mail sender second takes the e-mail queue over from first"));
    instance_row(u.id, at(3, 10, 3));
    EXPECT_THROW(first->RunPass(), SenderClaimLost);
    EXPECT_EQ(sink_.count(), 2);
    EXPECT_EQ(second->RunPass().instance_sent, 1);
    EXPECT_EQ(sink_.count(), 3);
}

INSTANTIATE_TEST_SUITE_P(Engines, SendLoop, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::zqemail
