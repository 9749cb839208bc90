// Sending through the settings row against the SMTP sink on loopback: plain and STARTTLS
// sessions, when the backend logs in and when it refuses to, time-outs, the settings cache and
// the delivery log of every attempt.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "framework/db/helpers.hpp"
#include "framework/mailer/sending.hpp"
#include "framework/templates/engine.hpp"
#include "test_database.hpp"
#include "test_sink.hpp"
#include "zqemail/backend.hpp"
#include "zqemail/diagnostics.hpp"
#include "zqemail/models.hpp"
#include "zqemail/passwords.hpp"

namespace kestrane::zqemail {
namespace {

namespace fdb = kestrane::framework::db;
namespace mailer = kestrane::framework::mailer;
namespace templates = kestrane::framework::templates;
using kestrane::testing::SinkOptions;
using kestrane::testing::TestSmtpSink;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKeyVariable = "_KN_SECRET_EMAIL_SERVER_KEY";
// Any password these tests store is encrypted with this key, so it must stay the same between
// storing a row and sending through it.
constexpr const char* kKey = "Test-Email-Key1";

// Sets an environment variable for the life of the object, restoring what was there.
class ScopedEnv {
  public:
    // Keeps the name as a bare pointer, so the name must outlive the object. A value of
    // std::nullopt means that the variable is to be unset.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string before the change, because setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Tells a variable that was unset from one that was empty: only the former is removed again.
    // Being a destructor, it also runs when a failed ASSERT leaves the test early.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A clock the test moves by hand.
struct FakeClock {
    // The time is held through a shared pointer, so the function handed to the cache shares it
    // with this object and stays valid even if it outlives it.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    utils::MemoryCache::Clock fn() const {
        auto m = ms;
        // Counts from zero, not from the real time. Only differences matter to a cache's ages, and
        // time stands still until advance() is called.
        return [m] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*m)); };
    }
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// Runs on the first engine only, since these tests are about the SMTP session and not about the
// database. The tables are the mailer's three and the settings table.
class SmtpSend : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(kKeyVariable, kKey, 1);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(fdb::testing::all_engines().front(), skip);
        // A missing database is a failure here and not a skip.
        ASSERT_TRUE(tdb_) << skip;
        fdb::Database::set_default(tdb_->db);
        mailer::register_models();
        register_models();
        fdb::create_model_tables({&mailer::EmailTemplate::meta(), &mailer::Email::meta(),
                                  &mailer::Log::meta(), &EmailServer::meta()});
        // The settings cache is shared by all backends in the process. Without clearing it, a send
        // could use row 1 of an earlier test, with the port of a sink that is gone.
        ZqEmailBackend::get_cache().clear();
        ZqEmailBackend::get_cache().set_clock(clock_.fn());
    }
    void TearDown() override {
        ZqEmailBackend::get_cache().clear();
        // Gives the cache its real clock back; otherwise later users in the same process would
        // keep the stopped one and cached rows would never age.
        ZqEmailBackend::get_cache().set_clock([] { return std::chrono::steady_clock::now(); });
        // The default is cleared before the database is destroyed, so no query can reach it
        // through the default in between.
        fdb::Database::set_default(nullptr);
        tdb_.reset();
        ::unsetenv(kKeyVariable);
    }

    // Inserts a settings row and returns it. The id defaults to 1, the row the backend sends
    // through; other ids serve to show that it does not fall back to them.
    EmailServer server_row(const std::string& host, int tls, const std::string& user = "",
                           const std::string& password = "", std::int64_t id = 1) {
        EmailServer s;
        s.id = id;
        s.host = host;
        s.userName = user;
        // An empty password is left unset and not encrypted, so that "no password" differs from an
        // encrypted empty string.
        if (!password.empty()) s.set_clearpassword(password);
        s.fromAddress = "kestrane@example.test";
        s.requiresTLS = tls;
        fdb::save(s, {.force_insert = true});
        return s;
    }
    // The TLS tests pass "localhost" as the name because the certificate is checked against the
    // host name in the settings row.
    static std::string at(const TestSmtpSink& sink, const std::string& name = "127.0.0.1") {
        return name + ":" + std::to_string(sink.port());
    }

    // One stored message sent once through a fresh backend.
    std::pair<bool, mailer::Email> send_one(const std::string& subject) {
        // The template is rendered by create_email and not saved itself. With n = 1, the subject
        // "Hello {{ n }}" becomes "Hello 1".
        mailer::EmailTemplate t;
        t.name = "t";
        t.subject = subject;
        t.content = "text body";
        t.html_content = "<p>html body</p>";
        auto e = mailer::create_email(t, {{"n", 1}}, engine_, "kestrane@example.test",
                                      {"ops@example.test"}, *tdb_->db);
        // A new backend for each send opens its own session, yet it still shares the settings
        // cache with the earlier ones. The cache tests below depend on that.
        ZqEmailBackend backend;
        bool ok = mailer::send_email(e, backend, *tdb_->db);
        return {ok, e};
    }
    // Holds one row for each attempt to send the e-mail, so its size tells how often it was tried.
    std::vector<mailer::Log> logs_of(std::int64_t email_id) {
        return fdb::objects<mailer::Log>().filter("email", fdb::Value(email_id)).all();
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    templates::Engine engine_;
    FakeClock clock_;
};

TEST_F(SmtpSend, PlainAnonymousSendIsOneMultipartMessageAndOneSentLogRow) {
    TestSmtpSink sink;
    server_row(at(sink), 0);
    auto [ok, email] = send_one("Hello {{ n }}");
    ASSERT_TRUE(ok);
    auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["mail_from"], "kestrane@example.test");
    EXPECT_EQ(msgs[0]["rcpt_tos"], nlohmann::json::array({"ops@example.test"}));
    // The sink reports null, not an empty name, when the client did not log in.
    EXPECT_TRUE(msgs[0]["auth_login"].is_null());
    EXPECT_FALSE(msgs[0]["tls"].get<bool>());
    const std::string data = msgs[0]["data"];
    EXPECT_THAT(data, HasSubstr("Subject: Hello 1"));
    EXPECT_THAT(data, HasSubstr("multipart/alternative"));
    EXPECT_THAT(data, HasSubstr("text/plain"));
    EXPECT_THAT(data, HasSubstr("text/html"));
    EXPECT_THAT(data, HasSubstr("html body"));
    auto logs = logs_of(email.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].status, mailer::STATUS::sent);
    EXPECT_EQ(logs[0].message, "");
    // The outcome is kept in two places, the log row of the attempt and the e-mail row itself, and
    // both must agree.
    EXPECT_EQ(fdb::objects<mailer::Email>().get("id", fdb::Value(email.id)).status,
              mailer::STATUS::sent);
}

// Each row: how the sink is set up, what row 1 says and which CA the client trusts; then
// whether the send goes through, with or without a login, and what a failure says.
struct SessionCase {
    const char* name;
    SinkOptions sink;
    int requiresTLS;
    const char* user;
    const char* password;
    bool trust_test_ca;
    bool sent;
    const char* auth_login;  // expected login; nullptr: none
    const char* error;       // part of the failure text
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure; without it the
// struct would show as raw bytes.
void PrintTo(const SessionCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the parameter to the plain fixture, so TEST_F tests on SmtpSend and the parameterised cases
// share one set-up.
class SmtpSessions : public SmtpSend, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SmtpSessions, SendsOrFailsAsTheRowAndPeerSay) {
    const SessionCase& c = GetParam();
    TestSmtpSink sink(c.sink);
    server_row(at(sink, c.sink.tls ? "localhost" : "127.0.0.1"), c.requiresTLS, c.user, c.password);
    // OpenSSL reads its default trusted certificates from the file this variable names. With
    // std::nullopt it is unset and the sink's own CA is unknown to the client. The object must
    // live until the send is over.
    ScopedEnv trust("SSL_CERT_FILE",
                    c.trust_test_ca ? std::optional<std::string>(sink.ca_file()) : std::nullopt);
    auto [ok, email] = send_one("case");
    auto logs = logs_of(email.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(ok, c.sent) << logs[0].message;
    auto msgs = sink.messages();
    if (c.sent) {
        EXPECT_EQ(logs[0].status, mailer::STATUS::sent);
        ASSERT_EQ(msgs.size(), 1u);
        // The sink's view of the session must match the row: encrypted if requiresTLS is set,
        // plain if it is not.
        EXPECT_EQ(msgs[0]["tls"].get<bool>(), c.requiresTLS != 0);
        if (c.auth_login)
            EXPECT_EQ(msgs[0]["auth_login"], c.auth_login);
        else
            EXPECT_TRUE(msgs[0]["auth_login"].is_null());
    } else {
        EXPECT_EQ(logs[0].status, mailer::STATUS::failed);
        EXPECT_THAT(logs[0].message, HasSubstr(c.error));
        EXPECT_TRUE(msgs.empty());
        // The check is skipped for an empty password, because an empty substring is found in any
        // text and the negated match would then fail.
        if (c.password[0]) {
            EXPECT_THAT(logs[0].message, Not(HasSubstr(c.password)));
        }
    }
}

const SinkOptions kTls{.tls = true, .auth = "mailer:Pass-word-1"};
// The client connects to "localhost" while this certificate names another host. Its CA is trusted
// in the case that uses it, so only the name check can make the send fail.
const SinkOptions kTlsOtherName{.tls = true, .tls_name = "mail.other.test", .auth = "mailer:x"};
const SinkOptions kPlainAuth{.auth = "mailer:Pass-word-1"};

// The cases show that a login takes TLS, a user and a password together. If the user or the
// password is missing, the mail goes out without a login. If both are set but TLS is off, the send
// fails instead of dropping the login, and the error points to the "use TLS" setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpSessions,
    ::testing::Values(
        SessionCase{"TlsWithLogin", kTls, 1, "mailer", "Pass-word-1", true, true, "mailer", ""},
        SessionCase{"TlsUserWithoutPasswordSendsWithoutLogin", kTls, 1, "mailer", "", true, true,
                    nullptr, ""},
        SessionCase{"TlsPasswordWithoutUserSendsWithoutLogin", kTls, 1, "", "Pass-word-1", true,
                    true, nullptr, ""},
        SessionCase{"TlsWrongPasswordIsRefused", kTls, 1, "mailer", "not-it", true, false, nullptr,
                    "logging in"},
        SessionCase{"UntrustedCertificate", kTls, 1, "", "", false, false, nullptr, "certificate"},
        SessionCase{"CertificateForAnotherName", kTlsOtherName, 1, "", "", true, false, nullptr,
                    "certificate is not valid for localhost"},
        SessionCase{"NoStartTlsOffered", SinkOptions{}, 1, "", "", true, false, nullptr,
                    "refused STARTTLS"},
        SessionCase{"CredentialsNeverOnAPlainSession", kPlainAuth, 0, "mailer", "Pass-word-1", true,
                    false, nullptr, "\"use TLS\""},
        SessionCase{"PlainUserWithoutPasswordSendsWithoutLogin", kPlainAuth, 0, "mailer", "", true,
                    true, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpSend, ASilentPeerTimesOutInsteadOfHanging) {
    TestSmtpSink sink(SinkOptions{.silent = true});
    server_row(at(sink), 0);
    // Shortens the time-out for this test, so the peer that never answers does not hold it up for
    // the normal time.
    ScopedEnv timeout(EMAIL_SERVER_TIMEOUT_VARIABLE, "1");
    auto [ok, email] = send_one("silent");
    EXPECT_FALSE(ok);
    auto logs = logs_of(email.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].status, mailer::STATUS::failed);
    EXPECT_THAT(logs[0].message, HasSubstr("timed out"));
}

TEST_F(SmtpSend, WithoutRowOneTheSendFailsWithAClearErrorAndTheRowIsReadAgain) {
    TestSmtpSink sink;
    // The only row has id 2 and points at a working sink, so the failure below shows that no other
    // row is used in place of row 1.
    server_row(at(sink), 0, "", "", 2);
    auto [ok, email] = send_one("no row");
    EXPECT_FALSE(ok);
    auto logs = logs_of(email.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].message, HasSubstr("No e-mail server settings"));
    // A missing row is not cached: once it exists the next send uses it, with no time passing.
    server_row(at(sink), 0);
    EXPECT_TRUE(send_one("now").first);
    // One message in all: the first attempt reached no server and the second was delivered.
    EXPECT_EQ(sink.count(), 1);
}

TEST_F(SmtpSend, AnUndecryptablePasswordSendsWithoutLoginAndWarnsNamingTheRow) {
    TestSmtpSink sink(kTls);
    EmailServer row = server_row(at(sink, "localhost"), 1, "mailer");
    const std::string damaged = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Written straight into the column, past set_clearpassword(), so the row holds a value that
    // the current key cannot decrypt.
    row.password = damaged;
    fdb::save(row);
    ScopedEnv trust("SSL_CERT_FILE", sink.ca_file());
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = email_logger();
    // The logger is shared with the code under test, so the extra sink catches what the backend
    // writes to it during the send.
    logger->sinks().push_back(lines);
    auto [ok, email] = send_one("damaged");
    // Taken off before the first ASSERT. A failing ASSERT returns from the test and would leave
    // this sink on the shared logger for the tests that follow.
    logger->sinks().pop_back();
    ASSERT_TRUE(ok) << logs_of(email.id).at(0).message;
    auto msgs = sink.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0]["auth_login"].is_null());
    std::string text;
    for (auto& l : lines->last_formatted()) text += l;
    EXPECT_THAT(text, HasSubstr("Password decryption failed"));
    EXPECT_THAT(text, HasSubstr("(id 1) does not decrypt"));
    // The warning may name the row but must not repeat the stored value, even one that is of no
    // use.
    EXPECT_THAT(text, Not(HasSubstr(damaged)));
}

TEST_F(SmtpSend, AChangedHostIsUsedOnlyOnceTheCachedRowIsFiveSecondsOld) {
    TestSmtpSink first;
    TestSmtpSink second;
    EmailServer row = server_row(at(first), 0);
    ASSERT_TRUE(send_one("one").first);  // caches row 1
    // Only the database learns of the new host; the cached copy of row 1 still names the first
    // sink.
    row.host = at(second);
    fdb::save(row);
    // At 4900 ms the cached row is still used, so "two" goes to the first sink. The next 100 ms
    // bring its age to exactly 5000 ms, where it counts as expired, and "three" goes to the
    // second.
    clock_.advance(std::chrono::milliseconds(4900));
    ASSERT_TRUE(send_one("two").first);
    clock_.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(send_one("three").first);
    EXPECT_EQ(first.count(), 2);
    EXPECT_EQ(second.count(), 1);
    ASSERT_EQ(second.messages().size(), 1u);
    EXPECT_THAT(second.messages()[0]["data"].get<std::string>(), HasSubstr("Subject: three"));
}

TEST_F(SmtpSend, RenderedMailsAcrossASinkRestartAreCountedOnceEachAndFailuresLogged) {
    TestSmtpSink sink;
    server_row(at(sink), 0);
    mailer::EmailTemplate t;
    t.name = "numbered";
    t.subject = "mail {{ n }} from {{ who }}";
    t.content = "number {{ n }}";
    t.html_content = "<b>{{ n }}</b>";
    fdb::save(t);
    std::vector<mailer::Email> emails;
    for (int n = 0; n < 200; ++n) {
        // The sink is down for n = 80 to 129, which makes 50 failures. The 80 mails before and the
        // 70 after make 150 sent.
        if (n == 80) sink.stop();
        if (n == 130) sink.start();
        // The escape character and the tab would be unsafe in a header line. Both must come out as
        // blanks, giving "rec [2Jorder A".
        templates::Value vars = {{"n", n}, {"who", "rec\x1b[2Jorder\tA"}};
        auto e = mailer::create_email(t, vars, engine_, "kestrane@example.test",
                                      {"ops@example.test"}, *tdb_->db);
        ZqEmailBackend backend;
        mailer::send_email(e, backend, *tdb_->db);
        // Copied after the send, so the list holds the status that send_email left in the object;
        // the resend loop below picks the failed ones by it.
        emails.push_back(e);
    }
    auto sent = fdb::objects<mailer::Log>().filter("status", fdb::Value(std::int64_t{0})).all();
    auto failed = fdb::objects<mailer::Log>().filter("status", fdb::Value(std::int64_t{1})).all();
    // The sink's count goes on across its restart, so it can be compared with the sent log rows of
    // the whole run.
    EXPECT_EQ(static_cast<int>(sent.size()), sink.count());
    EXPECT_EQ(sent.size() + failed.size(), 200u);
    EXPECT_EQ(failed.size(), 50u);
    for (const auto& f : failed) EXPECT_THAT(f.message, HasSubstr("SMTP connecting to"));
    // Each subject arrived at most once, and exactly the sent ones did.
    std::map<std::string, int> seen;
    for (const auto& m : sink.messages()) {
        const std::string data = m["data"];
        auto at = data.find("Subject: ");
        ASSERT_NE(at, std::string::npos);
        // Counts messages by their subject line up to the line end. The number n makes each
        // subject unique, so a count of 2 would mean a mail delivered twice.
        ++seen[data.substr(at, data.find("\r\n", at) - at)];
    }
    for (const auto& e : emails) {
        const auto& st = fdb::objects<mailer::Email>().get("id", fdb::Value(e.id));
        // A subject that never arrived is added with 0 here, which is the number expected for a
        // failed mail.
        const int times = seen["Subject: " + st.subject];
        EXPECT_EQ(times, st.status == mailer::STATUS::sent ? 1 : 0) << st.subject;
        // The control characters of the inserted name are blanks in the header line.
        EXPECT_THAT(st.subject, HasSubstr("rec [2Jorder A"));
    }
    // Sending the failed ones again adds one attempt row each and leaves no message twice.
    for (auto& e : emails)
        if (e.status == mailer::STATUS::failed) {
            ZqEmailBackend backend;
            EXPECT_TRUE(mailer::send_email(e, backend, *tdb_->db));
            // One row from the failed attempt and one from this successful one.
            EXPECT_EQ(logs_of(e.id).size(), 2u);
        }
    // The 150 delivered earlier and the 50 sent again.
    EXPECT_EQ(sink.count(), 200);
}

// The diagnostic's lines, read back.
struct DiagnosticLog {
    // Declared before the logger because members are initialised in this order and the logger's
    // initialiser uses the sink.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128);
    std::shared_ptr<spdlog::logger> logger = [this] {
        auto l = std::make_shared<spdlog::logger>("diagnostic", sink);
        // Reduces each line to the message alone, without time or level, so the expectations see
        // only what the diagnostic wrote.
        sink->set_pattern("%v");
        return l;
    }();
    std::vector<std::string> lines() const { return sink->last_formatted(); }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
};

TEST_F(SmtpSend, DiagnosticWithoutRowsLogsTheBannerAndCountOnly) {
    DiagnosticLog log;
    diagnose_email_server(log.logger);
    auto lines = log.lines();
    // Exactly two lines: without any row the diagnostic ends after the count and does not try to
    // open a connection.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("==================== EMAIL SERVER ===================="));
    EXPECT_THAT(lines[1], HasSubstr("found 0 email servers"));
}

TEST_F(SmtpSend, DiagnosticWithoutRowOneListsTheFirstRowThenLogsTheFailureAndStops) {
    TestSmtpSink sink;
    server_row(at(sink), 0, "mailer", "Clear-Pass-9", 2);
    // A second row with id 3 shows that only the first row is listed, although both are counted.
    server_row(at(sink), 0, "", "", 3);
    // The encrypted form of the password, read back so that the test can check that it is not
    // logged either.
    const std::string stored = fdb::objects<EmailServer>().get("id", fdb::Value(2)).password;
    DiagnosticLog log;
    diagnose_email_server(log.logger);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("found 2 email servers"));
    EXPECT_THAT(text, HasSubstr("id: 2"));
    EXPECT_THAT(text, HasSubstr("userName: mailer"));
    EXPECT_THAT(text, HasSubstr("-------------------- opening connection --------------------"));
    EXPECT_THAT(text, HasSubstr("failed to open connection"));
    EXPECT_THAT(text, HasSubstr("No e-mail server settings"));
    EXPECT_THAT(text, Not(HasSubstr("id: 3")));
    EXPECT_THAT(text, Not(HasSubstr("opened connection in")));
    EXPECT_THAT(text, Not(HasSubstr("Clear-Pass-9")));
    EXPECT_THAT(text, Not(HasSubstr(stored)));
}

TEST_F(SmtpSend, DiagnosticOpensWithRowOneAndNeverLogsThePassword) {
    TestSmtpSink sink(kTls);
    server_row(at(sink, "localhost"), 1, "mailer", "Pass-word-1");
    const std::string stored = fdb::objects<EmailServer>().get("id", fdb::Value(1)).password;
    // The diagnostic opens a real TLS session, so the sink's CA must be trusted while it runs.
    ScopedEnv trust("SSL_CERT_FILE", sink.ca_file());
    DiagnosticLog log;
    diagnose_email_server(log.logger);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("requiresTLS: 1"));
    EXPECT_THAT(text, HasSubstr("opened connection in "));
    EXPECT_THAT(text, Not(HasSubstr("failed")));
    EXPECT_THAT(text, Not(HasSubstr("Pass-word-1")));
    EXPECT_THAT(text, Not(HasSubstr(stored)));
    EXPECT_EQ(sink.count(), 0);  // opened and closed, nothing sent
}

}  // namespace
}  // namespace kestrane::zqemail
