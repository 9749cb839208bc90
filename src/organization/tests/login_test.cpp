// Local passwords (hashing, validators, history, expiry, change tokens), the local backend,
// the login-failure lockout by user name and address together, and the first administrator.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "installer/commands.hpp"
#include "org_fixture.hpp"
#include "organization/admin.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"

namespace kestrane::organization::testing {
namespace {

using fdb::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns the validator's throw into a plain list, so a table row can compare whole results: an
// empty list means the password was accepted. Other exception types are not caught and fail the
// calling test.
std::vector<std::string> complexity_messages(const std::string& pw) {
    try {
        CharacterGroupValidator{}.validate(pw);
        return {};
    } catch (const PasswordValidationError& e) {
        return e.messages();
    }
}

TEST(PasswordTest, Argon2idPhcTextRoundTrips) {
    std::string h = hash_password("S3cret!pass");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that also pins the algorithm and its version field.
    EXPECT_EQ(h.rfind("$argon2id$v=19$", 0), 0u) << h;
    EXPECT_TRUE(check_password("S3cret!pass", h));
    EXPECT_FALSE(check_password("S3cret!pasS", h));
    EXPECT_NE(hash_password("S3cret!pass"), h);  // fresh salt each time
    // Other or damaged hash texts never match, and never throw.
    for (const std::string& bad : std::vector<std::string>{
             "", "S3cret!pass", "$argon2i$v=19$m=16,t=2,p=1$c2FsdHNhbHQ$aGFzaA",
             h.substr(0, h.size() - 4), "$argon2id$garbage"})
        EXPECT_FALSE(check_password("S3cret!pass", bad)) << bad;
}

TEST(PasswordTest, CharacterGroups) {
    struct Case {
        std::string password;
        std::vector<std::string> messages;
    };
    // Lists are compared whole, so both the wording and the order of the messages count:
    // "abcdefgh" must give uppercase, digit, punctuation in that order. An empty password or an
    // outer space gives one message alone, although " Abc1!" has all four groups.
    const std::vector<Case> cases = {
        {"", {"Password is required"}},
        {" Abc1!", {"Password cannot start or end with a space character"}},
        {"Abc1! ", {"Password cannot start or end with a space character"}},
        {"Abcdef1!", {}},
        {"abcdefgh",
         {"Password must contain at least one uppercase letter",
          "Password must contain at least one digit",
          "Password must contain at least one punctuation character"}},
        {"ABC123!!", {"Password must contain at least one lowercase letter"}},
        {"only lower case but twenty+", {}},  // long passphrases pass as they are
    };
    for (auto& c : cases) EXPECT_EQ(complexity_messages(c.password), c.messages) << c.password;
}

class LoginTest : public OrgDbTest {
  protected:
    // Stores the password with set_password directly, without calling validate_password, so a test
    // can give a user any text it likes. The user is saved before it is returned, because callers
    // go on to use its id.
    EnterpriseUser local_user(const std::string& name, const std::string& pw) {
        EnterpriseUser u;
        u.username = name;
        u.first_name = "Pat";
        u.last_name = "Quinn";
        u.email = "pq@example.com";
        u.group_id = ROOT_GROUP_ID;
        set_password(u, pw);
        fdb::save(u);
        return u;
    }
    // Fills in the remote address and nothing else; the lockout tests need it as the second half
    // of the name and address pair that failures are counted under.
    http::Request request_from(const std::string& addr) {
        http::Request r;
        r.remote_addr = addr;
        return r;
    }
    // Left at its defaults. The expiry checks depend on the default having no expiration.
    PasswordPolicy policy_;
};

TEST_P(LoginTest, PolicyHistoryAndExpiry) {
    auto u = local_user("pquinn", "Start#Pass1");
    struct Case {
        std::string password;
        std::string message_part;
    };
    // An empty message_part marks a row that the loop skips. The second row is 129 + 3 = 132
    // characters long. "Start#Pass1" is the password the user was created with, so the current
    // password counts as recently used even before any change.
    const std::vector<Case> refused = {
        {"Ab1!", "too short"},
        {std::string(129, 'a') + "A1!", "too long"},
        {"Start#Pass1", "used recently"},
        {"Password1!x", ""},  // passes the lists: checked below as accepted
    };
    for (auto& c : refused) {
        if (c.message_part.empty()) continue;
        // ADD_FAILURE records the failure and carries on, so one wrongly accepted password does
        // not hide the results of the rows after it.
        try {
            validate_password(c.password, u, policy_);
            ADD_FAILURE() << c.password << " was accepted";
        } catch (const PasswordValidationError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << c.password;
        }
    }
    // With the minimum lowered to 4, the eight characters of this password are long enough, so the
    // refusal has to come from another rule.
    EXPECT_THROW(validate_password("p@ssw0rd", u, {.min_length = 4}), PasswordValidationError);
    // Eleven characters with all four groups, so only the user name inside it is left as a reason;
    // the capital P shows that the name is matched without regard to case.
    EXPECT_THROW(validate_password("Pquinn#2024", u, policy_), PasswordValidationError);  // name
    EXPECT_NO_THROW(validate_password("Password1!x", u, policy_));

    // Change three times with a history of two: the oldest may come back, the recent may not.
    PasswordPolicy two{.history_count = 2};
    // Set and saved first, so that the check after the first change proves that change_password
    // clears the flag.
    u.force_password_change = true;
    fdb::save(u);
    change_password(u, "Second#Pass2", two);
    EXPECT_FALSE(u.force_password_change);
    change_password(u, "Third#Pass3", two);
    change_password(u, "Fourth#Pass4", two);
    // Three changes were made, yet two rows remain: the history is held to history_count and does
    // not grow with each change.
    EXPECT_EQ(fdb::objects<PasswordHistory>().filter("user", Value(u.id)).count(), 2);
    EXPECT_THROW(change_password(u, "Third#Pass3", two), PasswordValidationError);
    EXPECT_THROW(change_password(u, "Fourth#Pass4", two), PasswordValidationError);
    // The passwords so far were Start, Second, Third, Fourth. With a history of two the last two
    // are refused, and Start, three changes back, is free again.
    EXPECT_NO_THROW(change_password(u, "Start#Pass1", two));
    // Read again from the database, since the object u alone would not show that the new hash was
    // stored.
    auto stored = fdb::objects<EnterpriseUser>().get("id", Value(u.id));
    EXPECT_TRUE(check_password("Start#Pass1", stored.password));

    PasswordPolicy expiring{.expiration_days = 30};
    auto changed = *stored.password_changed;
    EXPECT_FALSE(is_password_expired(stored, expiring, changed + std::chrono::hours(24 * 29)));
    // The limit itself counts as expired: with 30 days allowed, day 29 is still good and exactly
    // day 30 is not. The time is passed in, so nothing has to wait.
    EXPECT_TRUE(is_password_expired(stored, expiring, changed + std::chrono::hours(24 * 30)));
    EXPECT_FALSE(is_password_expired(stored, policy_, changed + std::chrono::hours(24 * 3000)));
    // For a domain user the local expiry does not apply: 300 days is far beyond the 30 allowed,
    // and the answer is still no.
    stored.authType = AUTH_TYPES::Domain;
    EXPECT_FALSE(is_password_expired(stored, expiring, changed + std::chrono::hours(24 * 300)));
}

TEST_P(LoginTest, PasswordChangeTokensWorkOnce) {
    auto u = local_user("tok", "Start#Pass1");
    std::string token = create_password_change_token(u);
    EXPECT_EQ(token.size(), 64u);
    // Looking up the token's own text in token_hash finds nothing, so the value handed to the user
    // is not what the table holds.
    EXPECT_FALSE(fdb::objects<PasswordChangeToken>().filter("token_hash", Value(token)).exists());
    // Checking a token does not use it up; the same token is still good for the change below.
    ASSERT_TRUE(check_password_change_token(token));
    // A refused password leaves the token usable.
    EXPECT_THROW(use_password_change_token(token, "weak", policy_), PasswordValidationError);
    EXPECT_EQ(use_password_change_token(token, "Fresh#Pass9", policy_).id, u.id);
    // The new password meets the rules, so it is the spent token that is refused. The exception
    // type tells the two cases apart: invalid_argument for the token, PasswordValidationError for
    // the password.
    EXPECT_THROW(use_password_change_token(token, "Other#Pass8", policy_), std::invalid_argument);
    EXPECT_FALSE(check_password_change_token(token));
    EXPECT_TRUE(check_password("Fresh#Pass9",
                               fdb::objects<EnterpriseUser>().get("id", Value(u.id)).password));
    // A lifetime of minus one second makes a token that has already run out, so the test need not
    // sleep.
    auto expired = create_password_change_token(u, std::chrono::seconds(-1));
    EXPECT_FALSE(check_password_change_token(expired));
    // The last value has the right length of 64 but was never issued, so length alone must not be
    // enough. All three end in the same exception as a used token.
    for (const std::string& bad : std::vector<std::string>{"", "' OR 1=1 --", std::string(64, 'z')})
        EXPECT_THROW(use_password_change_token(bad, "Other#Pass8", policy_), std::invalid_argument);
}

TEST_P(LoginTest, LocalBackendAcceptsOnlyLiveLocalUsers) {
    LocalAuthBackend backend;
    auto ok = local_user("alice", "Alice#Pass1");
    auto off = local_user("bob", "Bob#Pass1");
    // Bob, carol and dave are each tried below with their correct password, so what refuses them
    // is their state: inactive, removed or belonging to a domain.
    off.is_active = false;
    fdb::save(off);
    auto removed = local_user("carol", "Carol#Pass1");
    fdb::remove(removed);
    auto domain = local_user("dave", "Dave#Pass1");
    domain.authType = AUTH_TYPES::Domain;
    fdb::save(domain);
    // A promoted recorder user whose local password is still his stored vault text.
    const std::string vault_text = "cGFzc3dvcmQ=$c2FsdA==$dmVyaWZpZXI=";
    // set_password hashes the vault text itself, so an ordinary comparison would match when erin
    // types it. Her refusal below must therefore come from something other than a wrong password.
    auto promoted = local_user("erin", vault_text);
    promoted.serverPassword = vault_text;
    fdb::save(promoted);
    auto r = request_from("10.0.0.1");

    auto found = backend.authenticate(r, "alice", "Alice#Pass1");
    ASSERT_TRUE(found);
    // The web layer carries the user's id as decimal text; get_user below takes the same form
    // back.
    EXPECT_EQ(found->id, std::to_string(ok.id));
    // A successful authenticate also writes last_login to the database, which is why the user is
    // fetched again and the local object is not used.
    EXPECT_TRUE(fdb::objects<EnterpriseUser>().get("id", Value(ok.id)).last_login);
    struct Case {
        std::string user, password;
    };
    // "ALICE" with alice's password is refused, so the backend matches names by exact letter case
    // on every engine. Quotes and a name of 300 characters must give an empty result, not an
    // exception.
    for (auto& c : std::vector<Case>{{"alice", "alice#pass1"},
                                     {"ALICE", "Alice#Pass1"},
                                     {"alice", ""},
                                     {"", "Alice#Pass1"},
                                     {"bob", "Bob#Pass1"},
                                     {"carol", "Carol#Pass1"},
                                     {"dave", "Dave#Pass1"},
                                     {"erin", vault_text},
                                     {"' OR '1'='1", "x' OR '1'='1"},
                                     {std::string(300, 'a'), "Alice#Pass1"}})
        EXPECT_FALSE(backend.authenticate(r, c.user, c.password)) << c.user;
    EXPECT_TRUE(backend.get_user(std::to_string(ok.id)));
    EXPECT_FALSE(backend.get_user(std::to_string(off.id)));
    EXPECT_FALSE(backend.get_user(std::to_string(removed.id)));
    // An id that is not a number means no such user; it must not throw.
    EXPECT_FALSE(backend.get_user("1; DROP TABLE x"));
}

// A backend that counts how often a password was actually compared.
class CountingBackend : public http::AuthBackend {
  public:
    std::string name() const override { return "counting"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& username,
                                               const std::string& password) override {
        // Counted before the sleep and before the comparison, so right and wrong passwords alike
        // show up as one check.
        ++checked;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen any race
        if (username == "erin" && password == "Erin#Pass1")
            return http::AuthUser{"1", "erin", false, false, true, {}, {}};
        return std::nullopt;
    }
    std::optional<http::AuthUser> get_user(const std::string&) override { return std::nullopt; }
    // Atomic because the parallel test calls authenticate from many threads at once.
    std::atomic<int> checked{0};
};

TEST_P(LoginTest, LockoutCountsNameAndAddressTogether) {
    // Shared between the test and the clock's lambda, which copies the pointer: storing a new
    // offset moves the lockout's time at once, without sleeping.
    auto offset = std::make_shared<std::atomic<long long>>(0);
    auto lockout = std::make_shared<LoginLockout>(LockoutPolicy{
        .clock = [offset] { return fdb::now() + std::chrono::seconds(offset->load()); }});
    auto backend = std::make_shared<CountingBackend>();
    http::Authenticator auth;
    auth.add_backend(backend);
    auth.set_lockout(lockout);
    auto from_a = request_from("192.0.2.1");
    auto from_b = request_from("192.0.2.2");
    using enum http::PasswordCheck;
    auto login = [&](http::Request& r, const std::string& u, const std::string& p) {
        return auth.try_login(r, u, p).outcome;
    };

    // Five failures under variants of one name, one of them from a logged-in request.
    http::Request logged_in = request_from("192.0.2.1");
    // The request already carries another user, but it comes from the same address; being logged
    // in must not give it a separate count.
    logged_in.user = http::AuthUser{"9", "someone", false, false, true, {}, {}};
    const std::vector<std::pair<http::Request*, std::string>> guesses{{&from_a, "erin"},
                                                                      {&from_a, " erin"},
                                                                      {&from_a, "erin "},
                                                                      {&from_a, "ERIN"},
                                                                      {&logged_in, "\tErIn"}};
    for (auto& [r, name] : guesses) EXPECT_EQ(login(*r, name, "wrong"), Refused) << name;
    // All five guesses reached the backend. The number must still be five after the locked
    // attempts, which proves that those were turned away before any comparison.
    EXPECT_EQ(backend->checked, 5);
    // Locked: the right password is not even checked, under any variant of the name.
    EXPECT_EQ(login(from_a, "erin", "Erin#Pass1"), LockedOut);
    EXPECT_EQ(login(from_a, " Erin ", "Erin#Pass1"), LockedOut);
    // The entry point for checks outside the login form shares the same count: even a callback
    // that would say yes gives LockedOut.
    EXPECT_EQ(auth.check_password(from_a, "erin", [] { return true; }), LockedOut);
    EXPECT_EQ(backend->checked, 5);
    EXPECT_TRUE(lockout->is_locked("ERIN", "192.0.2.1"));
    // The same name from another address, and another name from the same address, are free.
    EXPECT_EQ(login(from_b, "erin", "wrong"), Refused);
    EXPECT_EQ(login(from_a, "frank", "wrong"), Refused);

    // The cool-off ends three minutes after the failures.
    offset->store(179);
    // At 179 seconds the pair is still locked, at 181 it is free. The attempt refused here does
    // not extend the lock, or the one two seconds later would fail.
    EXPECT_EQ(login(from_a, "erin", "Erin#Pass1"), LockedOut);
    offset->store(181);
    EXPECT_EQ(login(from_a, "erin", "Erin#Pass1"), Accepted);
    // A success forgets the name's failures from every address.
    EXPECT_FALSE(fdb::objects<AccessAttempt>()
                     .filter("username", Value(lockout->counter_key("erin")))
                     .exists());
    // Seven failures were stored: five for erin from the first address, one from the second, and
    // one for frank. The success removed erin's six, so one is left to purge.
    EXPECT_EQ(lockout->purge_expired(), 1);  // frank's failure, older than the cool-off
    EXPECT_FALSE(fdb::objects<AccessAttempt>().exists());
}

TEST_P(LoginTest, ParallelGuessesCannotPassTheLimit) {
    auto lockout = std::make_shared<LoginLockout>();
    auto backend = std::make_shared<CountingBackend>();
    http::Authenticator auth;
    auth.add_backend(backend);
    auth.set_lockout(lockout);
    std::atomic<int> refused{0}, locked{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            // An exception leaving a thread's function would end the whole program, so it is
            // caught here and counted for the check after the join.
            try {
                auto r = request_from("203.0.113.9");
                // Odd threads use "erin" and even ones "Erin". No such account exists here, so
                // both spellings must fall under one counter; two counters would let ten guesses
                // through.
                auto out = auth.try_login(r, i % 2 ? "erin" : "Erin", "guess" + std::to_string(i));
                (out.outcome == http::PasswordCheck::LockedOut ? locked : refused)++;
            } catch (const std::exception&) {
                errors++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, 0);
    // The strict part of the test: however the threads interleave, no more than five passwords are
    // compared. The other 64 - 5 = 59 are answered LockedOut.
    EXPECT_EQ(backend->checked, 5);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(locked, 59);
}

// A backend whose checks of the held passwords stay under way until the test opens the gate.
class GatedBackend : public http::AuthBackend {
  public:
    explicit GatedBackend(std::set<std::string> held) : held_(std::move(held)) {}
    std::string name() const override { return "gated"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& username,
                                               const std::string& password) override {
        // held_ is read without the lock because it does not change after construction. A password
        // outside the set passes straight through, even while others are held.
        if (held_.contains(password)) {
            std::unique_lock lock(m_);
            ++entered_;
            // One condition variable serves both the test waiting for arrivals and the checks
            // waiting for the gate, so every waiter is woken and each one looks at its own
            // predicate.
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        if (username == "erin" && password == "Erin#Pass1")
            return http::AuthUser{"1", "erin", false, false, true, {}, {}};
        return std::nullopt;
    }
    std::optional<http::AuthUser> get_user(const std::string&) override { return std::nullopt; }
    // Returns once n held checks are inside authenticate. If fewer than n ever arrive, it blocks
    // for good, so n must match the number of threads started.
    void wait_entered(int n) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return entered_ >= n; });
    }
    // The gate does not close again: held checks that arrive later find open_ already true and do
    // not stop.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::set<std::string> held_;
    std::mutex m_;
    std::condition_variable changed_;
    // This counter and open_ are read and written only under m_, so a wake-up cannot be missed
    // between testing the predicate and going to sleep.
    int entered_ = 0;
    bool open_ = false;
};

TEST_P(LoginTest, AttemptsUnderWayAreNoFailures) {
    using enum http::PasswordCheck;
    struct Case {
        const char* what;
        std::vector<std::string> under_way;  // passwords whose checks are held, in parallel
        http::PasswordCheck late;            // the right password, tried while they are held
        // Counted failures once everything has ended, least and most: the right password under
        // way may end before or after the guesses beside it, forgetting those that ended before.
        long long least, most;
    };
    // In the first row {5, "Erin#Pass1"} means five copies: 5 cannot become a string, so the
    // constructor taking a count and a value is chosen. Wrong guesses keep their five failures and
    // lock the latecomer out; right ones leave none.
    const std::vector<Case> cases{
        {"five right passwords under way", {5, "Erin#Pass1"}, Accepted, 0, 0},
        {"five wrong guesses under way", {"g1", "g2", "g3", "g4", "g5"}, LockedOut, 5, 5},
        {"four guesses and the right password under way",
         {"g1", "g2", "g3", "g4", "Erin#Pass1"},
         Accepted,
         0,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases run in one test on one database, so failures left by the case before would
        // count towards this one's limit.
        fdb::objects<AccessAttempt>().remove(true);
        auto lockout = std::make_shared<LoginLockout>();
        // Equal passwords collapse to a single entry in the set, but each of the five calls using
        // it is still held.
        auto backend = std::make_shared<GatedBackend>(
            std::set<std::string>(c.under_way.begin(), c.under_way.end()));
        http::Authenticator auth;
        auth.add_backend(backend);
        auth.set_lockout(lockout);
        // Sized before the threads start, so each one writes only its own element and the vector
        // never moves; that makes a lock unnecessary.
        std::vector<http::PasswordCheck> outcomes(c.under_way.size());
        std::vector<std::thread> held;
        for (std::size_t i = 0; i < c.under_way.size(); ++i)
            held.emplace_back([&, i] {
                auto r = request_from("198.51.100.7");
                outcomes[i] = auth.try_login(r, "erin", c.under_way[i]).outcome;
            });
        // The latecomer may start only when every held attempt is inside its check. Otherwise it
        // could take one of the five places itself and be accepted without waiting.
        backend->wait_entered(static_cast<int>(c.under_way.size()));
        // The limit is reached only by attempts under way: the right password is not refused
        // while they run, it waits for them.
        std::atomic<bool> done{false};
        // A plain variable: it is written by the latecomer's thread and read here only after that
        // thread has been joined.
        http::PasswordCheck late = Refused;
        std::thread latecomer([&] {
            auto r = request_from("198.51.100.7");
            late = auth.try_login(r, "erin", "Erin#Pass1").outcome;
            done = true;
        });
        while (!done && lockout->waiting() == 0) std::this_thread::yield();
        // The loop above ends when the latecomer waits or has decided, and only the first is
        // right. EXPECT rather than ASSERT, because returning here would destroy threads that are
        // still joinable and end the program.
        EXPECT_FALSE(done) << "decided while the attempts before it were still under way";
        // Has to come before the joins: the held threads cannot finish while the gate is shut, and
        // the latecomer is waiting for them.
        backend->open();
        for (auto& t : held) t.join();
        latecomer.join();
        for (std::size_t i = 0; i < c.under_way.size(); ++i)
            EXPECT_EQ(outcomes[i], c.under_way[i] == "Erin#Pass1" ? Accepted : Refused) << i;
        EXPECT_EQ(late, c.late);
        EXPECT_EQ(lockout->waiting(), 0);
        const long long left = fdb::objects<AccessAttempt>().count();
        EXPECT_GE(left, c.least);
        EXPECT_LE(left, c.most);
    }
}

TEST_P(LoginTest, AGuessThatEndsAfterASuccessStaysCounted) {
    // A success forgets the failures before it; a guess that was still under way ends after it
    // and is one failure, so four more lock the pair.
    auto lockout = std::make_shared<LoginLockout>();
    auto backend = std::make_shared<GatedBackend>(std::set<std::string>{"slow guess"});
    http::Authenticator auth;
    auth.add_backend(backend);
    auth.set_lockout(lockout);
    using enum http::PasswordCheck;
    auto r = request_from("198.51.100.8");
    // Starts as the opposite of the expected result, so the check after the join proves that the
    // thread wrote its answer.
    http::PasswordCheck slow = Accepted;
    std::thread guess([&] {
        auto g = request_from("198.51.100.8");
        slow = auth.try_login(g, "erin", "slow guess").outcome;
    });
    backend->wait_entered(1);
    // This password is not in the held set, so the check completes at once while the slow guess is
    // still inside the backend.
    EXPECT_EQ(auth.try_login(r, "erin", "Erin#Pass1").outcome, Accepted);
    backend->open();
    guess.join();
    EXPECT_EQ(slow, Refused);
    EXPECT_EQ(fdb::objects<AccessAttempt>().count(), 1);
    // The slow guess and these four make 1 + 4 = 5 failures, so the right password that follows is
    // locked out. Had the success also wiped the slow guess, only four would count and it would be
    // accepted.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(auth.try_login(r, "erin", "guess" + std::to_string(i)).outcome, Refused);
    EXPECT_EQ(auth.try_login(r, "erin", "Erin#Pass1").outcome, LockedOut);
}

// A check that throws ends its attempt as a failure: nobody waits for it afterwards.
TEST_P(LoginTest, ACheckThatThrowsIsOneFailure) {
    auto lockout = std::make_shared<LoginLockout>();
    // No backend is added: check_password gets its answer from the callback it is given.
    http::Authenticator auth;
    auth.set_lockout(lockout);
    auto r = request_from("198.51.100.9");
    using enum http::PasswordCheck;
    // The exception still reaches the caller each time, and each throw counts as a failure, so
    // five of them lock the pair although no password was ever judged wrong.
    for (int i = 0; i < 5; ++i)
        EXPECT_THROW(
            auth.check_password(r, "erin", []() -> bool { throw std::runtime_error("down"); }),
            std::runtime_error);
    EXPECT_EQ(auth.check_password(r, "erin", [] { return true; }), LockedOut);
    EXPECT_EQ(lockout->waiting(), 0);
}

TEST_P(LoginTest, LockoutCountsAndClearsByAccount) {
    // Two accounts whose names differ only in letter case: a success of one never forgets the
    // other's failures, whatever address they came from.
    auto lockout = std::make_shared<LoginLockout>();
    http::Authenticator auth;
    // The real backend is used because the counter depends on which stored account a name reaches.
    auth.add_backend(std::make_shared<LocalAuthBackend>());
    auth.set_lockout(lockout);
    for (const char* name : {"admin", "ADMIN"}) {
        EnterpriseUser u;
        u.username = name;
        set_password(u, std::string(name) == "admin" ? "Root#Pass1" : "Branch#Pass1");
        fdb::save(u);
    }
    auto from_a = request_from("192.0.2.1");
    auto from_b = request_from("192.0.2.2");
    using enum http::PasswordCheck;
    auto login = [&](http::Request& r, const std::string& u, const std::string& p) {
        return auth.try_login(r, u, p).outcome;
    };
    // Four failures, one short of the limit, so a single further guess shows whether the other
    // account's success erased them.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login(from_a, "admin", "guess" + std::to_string(i)), Refused);
    // The other account logs in, from the guesser's address and from another.
    EXPECT_EQ(login(from_a, "ADMIN", "Branch#Pass1"), Accepted);
    EXPECT_EQ(login(from_b, "ADMIN", "Branch#Pass1"), Accepted);
    // An explicit reset of the other spelling must leave admin's four failures alone as well. The
    // next guess is then the fifth, and the right password after it is locked out.
    lockout->reset("ADMIN");
    EXPECT_EQ(login(from_a, "admin", "guess4"), Refused);
    EXPECT_EQ(login(from_a, "admin", "Root#Pass1"), LockedOut);
    EXPECT_TRUE(lockout->is_locked("admin", "192.0.2.1"));
    // ADMIN stays free even at the guesser's address, since its counter is separate from admin's.
    EXPECT_FALSE(lockout->is_locked("ADMIN", "192.0.2.1"));

    // Which names share a counter: the ones that reach one account, and unknown names apart
    // from letter case and blanks.
    const std::vector<std::pair<std::string, std::string>> same{
        {"admin", " admin\t"}, {"ADMIN", "ADMIN "}, {"ghost", "GHOST"}, {"Ghost", " ghost"}};
    // "ghost" and "GHOST" share a counter because neither is an account, while "admin" and "ADMIN"
    // are two accounts and must not share one.
    for (auto& [a, b] : same) EXPECT_EQ(lockout->counter_key(a), lockout->counter_key(b)) << a;
    const std::vector<std::pair<std::string, std::string>> apart{
        {"admin", "ADMIN"}, {"admin", "ghost"}, {"ADMIN", "ghost"}};
    for (auto& [a, b] : apart) EXPECT_NE(lockout->counter_key(a), lockout->counter_key(b)) << a;
    // A success of the root account forgets its own failures from every address.
    EXPECT_EQ(login(from_b, "admin", "wrong"), Refused);
    // Moves all stored failures an hour back, well past the three-minute cool-off, while leaving
    // the rows in place. The success below must delete such old rows too, including those from the
    // other address.
    fdb::objects<AccessAttempt>().update(
        {{"attempt_time", Value(fdb::now() - std::chrono::hours(1))}});
    EXPECT_EQ(login(from_b, "admin", "Root#Pass1"), Accepted);
    EXPECT_FALSE(fdb::objects<AccessAttempt>()
                     .filter("username", Value(lockout->counter_key("admin")))
                     .exists());
}

TEST_P(LoginTest, FirstAdministrator) {
    auto made = create_admin("boss", std::nullopt);
    ASSERT_TRUE(made.generated_password);
    EXPECT_EQ(made.user.id, 1);
    EXPECT_TRUE(made.user.is_superuser);
    EXPECT_TRUE(made.user.is_root_admin());
    // Forced only because the password was generated; the administrator made below with a given
    // password is not made to change it.
    EXPECT_TRUE(made.user.force_password_change);
    EXPECT_EQ(made.user.first_name, "root");
    // A generated password has to pass the same character rules as one that a user picks.
    EXPECT_NO_THROW(CharacterGroupValidator{}.validate(*made.generated_password));
    LocalAuthBackend backend;
    auto r = request_from("127.0.0.1");
    EXPECT_TRUE(backend.authenticate(r, "boss", *made.generated_password));

    // Running it again under another name replaces the first administrator: one user remains
    // afterwards, and boss2 can log in.
    auto given = create_admin("boss2", std::string("Given#Pass1"));
    EXPECT_FALSE(given.generated_password);
    EXPECT_FALSE(given.user.force_password_change);
    EXPECT_EQ(fdb::objects<EnterpriseUser>().count(), 1);
    EXPECT_TRUE(backend.authenticate(r, "boss2", "Given#Pass1"));
    EXPECT_THROW(create_default_user("x", "is_superuser"), std::invalid_argument);
}

TEST_P(LoginTest, CreateAdminCommandTakesTheEnvironmentAndRunsOnce) {
    register_installer_commands();
    setenv("_KN_ADMIN_USER", "chief", 1);
    // A password the policy refuses creates nobody and says why.
    setenv("_KN_ADMIN_PASSWORD", "short", 1);
    std::ostringstream weak;
    // A refused password makes the command return a nonzero status, and the reason goes to the
    // output stream given to it.
    EXPECT_NE(installer::dispatch({"create_admin"}, weak, true, true), 0);
    EXPECT_THAT(weak.str(), HasSubstr("The password of _KN_ADMIN_PASSWORD is refused: "));
    EXPECT_THAT(weak.str(), HasSubstr("too short"));
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().filter("username", Value("chief")).exists());
    setenv("_KN_ADMIN_PASSWORD", "Harbour#Lamp7", 1);
    std::ostringstream out;
    EXPECT_EQ(installer::dispatch({"create_admin"}, out, true, true), 0) << out.str();
    EXPECT_THAT(out.str(), HasSubstr("Created administrator 'chief'"));
    // The password taken from the environment must not be echoed in the command's output.
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("Harbour#Lamp7")));
    // A different password on the second run shows that an existing administrator is left as is:
    // the command still returns 0, and the hash checked at the end matches the first password.
    setenv("_KN_ADMIN_PASSWORD", "Other#Pass2", 1);
    std::ostringstream again;
    EXPECT_EQ(installer::dispatch({"create_admin"}, again, true, true), 0);
    EXPECT_THAT(again.str(), HasSubstr("exists already"));
    // Environment variables belong to the whole process, so they are removed before the tests that
    // run after this one.
    unsetenv("_KN_ADMIN_USER");
    unsetenv("_KN_ADMIN_PASSWORD");
    auto admin = fdb::objects<EnterpriseUser>().get("id", Value(std::int64_t{1}));
    EXPECT_TRUE(check_password("Harbour#Lamp7", admin.password));
    EXPECT_FALSE(admin.force_password_change);
}

// Runs every LoginTest case once per engine, with the engine in the test's name. The PasswordTest
// cases need no database and run once.
INSTANTIATE_TEST_SUITE_P(Engines, LoginTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization::testing
