// The dynamic-DNS worker over a real database: the roll-off of unused host names (batches, log
// lines, which rows survive, which names go to the hosted service), the 15-minute re-check on a
// clock of the test's own, and the listener and worker threads as the web worker process runs
// them, a failed worker's replacement included.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ddnsworker/listener.hpp"
#include "ddnsworker/worker.hpp"
#include "messaging/ipc_client.hpp"
#include "server_fixture.hpp"

namespace kestrane::ddnsworker {
namespace {

namespace fdb = framework::db;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Listener names as an installation may configure them: the roll-off must protect the names in
// use, not the defaults. Set before anything reads them (they are read once per process).
const bool kOverrides = [] {
    ::setenv("_KN_CONNECTIVITY_SERVICE_DOMAIN", "siteConnectivity", 1);
    ::setenv("_KN_STREAMING_SERVICE_DOMAIN", "siteStreaming", 1);
    ::setenv("_KN_DIAGNOSTICS_SERVICE_DOMAIN", "siteDiagnostics", 1);
    ::setenv("_KN_FAILOVER_SERVICE_DOMAIN", "siteFailover", 1);
    ::setenv("_KN_ZQ_PROXY_SITE_NAME", "siteBroker", 1);
    // The value is there only for SetUp to assert; the setenv calls run while this constant is
    // initialised, before a test body starts.
    return true;
}();

// The roll-off is expected to send a DELETE just for names that end in this zone.
constexpr const char* kZone = "ddns.test";
// The record and the test's messaging client both use it, so that the listener accepts the
// request.
constexpr const char* kSecret = "ddns-worker-secret";

// Records what the worker hands on; optionally fails on the n-th object.
struct RecordingSender : RequestSender {
    std::mutex mutex;
    std::vector<json> objects;
    // Compared with the number of objects recorded so far: -1 matches no size, so nothing fails,
    // while 1 lets the first object through and throws on the second.
    int fail_at = -1;
    void process_new_request(const json& requests) override {
        std::lock_guard lock(mutex);
        for (const json& o : requests) {
            // The check comes before push_back, so the failing object is not recorded. The size
            // then stays the same, and later objects fail as well.
            if (fail_at == static_cast<int>(objects.size()))
                throw std::runtime_error("sender failed");
            objects.push_back(o);
        }
    }
    // Returns a copy made under the lock, so a test can look while a worker thread is still adding
    // objects.
    std::vector<json> taken() {
        std::lock_guard lock(mutex);
        return objects;
    }
};

// Gives each test a database, a service record and worker options that answer from the fixture
// itself. The option lambdas hold this and read now_ and checker_ at each call, so a test can move
// the clock or change the checker's answers between two passes of the same worker.
class DDNSWorkerTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kOverrides);
        ServerDbTest::SetUp();
        // A skip in the base SetUp returns from that method only; without this check the lines
        // below would go on without a usable database.
        if (IsSkipped()) return;
        logger_ = std::make_shared<spdlog::logger>("ddns-worker-test", sink_);
        record_.logger = logger_;
        record_.secret = kSecret;
        record_.yield_time = 10ms;
        // The retries keep their number and their doubling, in milliseconds instead of seconds:
        // a failing call is tried as often as in service without a test waiting minutes for it.
        database::RetryPolicy retries;
        retries.base_delay = 1ms;
        retries.max_delay = 10ms;
        record_.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
            tdb_->db, [] { return true; }, nullptr, retries);
        // Has to come before the call of site() below, which inserts into django_site with plain
        // SQL.
        sessions([](const messaging::SessionProvider& s) {
            messaging::ensure_site_table(s());
            return 0;
        });
        own_site_ = site("zqKestrane", "https://acme.example.com");
        options_.zone = [] { return std::string(kZone); };
        options_.now = [this] { return now_; };
        // Each request is recorded before it is answered. Without a checker_ the answer is an
        // empty list, which verifies no server.
        options_.validate_servers = [this](const json& entries) {
            checked_.push_back(entries);
            return checker_ ? checker_(entries) : json::array();
        };
    }

    // The lease ends when this returns, so fn must not hand back anything tied to the session,
    // such as a rowset; site_domains copies its rows into a set first.
    template <class F>
    auto sessions(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    long long site(const std::string& name, const std::string& domain) {
        return sessions([&](const messaging::SessionProvider& s) {
            s() << "INSERT INTO django_site (domain, name) VALUES (:d, :n)", soci::use(domain),
                soci::use(name);
            long long id = 0;
            // The highest id is that of the row just inserted, as long as nothing else inserts
            // between the two statements.
            s() << "SELECT MAX(id) FROM django_site", soci::into(id);
            return id;
        });
    }
    std::set<std::string> site_domains() {
        return sessions([](const messaging::SessionProvider& s) {
            std::set<std::string> out;
            soci::rowset<std::string> rows = s().prepare << "SELECT domain FROM django_site";
            for (const auto& d : rows) out.insert(d);
            return out;
        });
    }
    // The state decides what the re-check does with a server: 4 and 3 are checked, 2 is registered
    // without a check, and 1 is left out. A hostname of nullopt gives a server linked to no site
    // row.
    server::Server ddns_server(const std::string& name, std::int64_t state,
                               std::optional<long long> hostname, const std::string& mac,
                               std::int32_t port = 80) {
        server::Server s = server(name);
        s.ddnsStatus_id = state;
        s.hostname_id = hostname;
        s.mac = mac;
        s.port = port;
        s.save();
        return s;
    }
    // Lines come back oldest first, which the roll-off test relies on when it compares the batches
    // by index.
    std::vector<std::string> log_lines_with(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& line : sink_->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    // The formatted lines already end in a line break, so they are joined as they are. Used as the
    // message of failed assertions.
    std::string log() {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }
    // Counts calls from 0; at() throws when the checker was not called that often.
    std::vector<std::int64_t> checked_ids(std::size_t call) {
        std::vector<std::int64_t> ids;
        for (const auto& e : checked_.at(call)) ids.push_back(e.at("id").get<std::int64_t>());
        return ids;
    }

    // The locking kind of sink, because the process test logs from several threads. It keeps the
    // last 2000 lines, so a count of lines covers the whole test only below that number.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    std::shared_ptr<spdlog::logger> logger_;
    fleethost::ServiceRecord record_;
    DDNSWorkerOptions options_;
    // Starts at the clock's zero and moves only when a test adds to it.
    std::chrono::steady_clock::time_point now_{};
    std::vector<json> checked_;
    std::function<json(const json&)> checker_;
    long long own_site_ = 0;
};

// Mixes unused rows with rows that are kept for different reasons: a listener's name, the MAC
// label of a pending server, or a link from a server. One pass must delete just the unused ones.
TEST_P(DDNSWorkerTest, RollOffDeletesUnusedNamesInBatchesAndKeepsEveryRowStillInUse) {
    // 2500 unused names: 1500 in the service zone, 1000 outside it.
    sessions([&](const messaging::SessionProvider& s) {
        // One transaction holds all 2500 inserts, since a commit for each row would be far slower.
        soci::transaction tr(s());
        for (int i = 0; i < 2500; ++i) {
            // Numbers 0 to 1499 lie in the zone and 1500 to 2499 do not. All the rows must go, but
            // only the first 1500 names may reach the sender.
            std::string domain = i < 1500 ? fmt::format("old{}.acme.{}", i, kZone)
                                          : fmt::format("old{}.elsewhere.example", i);
            std::string name;
            // soci::use binds by reference, so both strings have to live until the statement has
            // run at the end of this expression.
            s() << "INSERT INTO django_site (domain, name) VALUES (:d, :n)", soci::use(domain),
                soci::use(name);
        }
        tr.commit();
        return 0;
    });
    std::set<std::string> kept = {"https://acme.example.com"};
    for (const std::string& name :
         {std::string("proxy_listener"), std::string("siteConnectivity"),
          std::string("siteStreaming"), std::string("siteDiagnostics"), std::string("siteFailover"),
          std::string("siteBroker"), std::string("ktrExternalWebWorkerService"),
          std::string("ktrDWSDiscoveryService"), std::string("BackgroundTasksListener"),
          std::string("ktrImporter7_messenger")}) {
        // kept already holds one entry, so the ten rows get ports 10001 to 10010. Each needs its
        // own domain, because the comparison below is between sets and equal domains would
        // collapse into one.
        const std::string domain = "tcp://127.0.0.1:" + std::to_string(10000 + kept.size());
        site(name, domain);
        kept.insert(domain);
    }
    // Named after the MAC label of a server whose dynamic DNS is pending, linked by nothing.
    const std::string mac_row = std::string("e001a2b3c4d5e.acme.") + kZone;
    // The name is the server's MAC in lower case without dashes: 00-1A-2B-3C-4D-5E becomes
    // 001a2b3c4d5e. The label in the domain is the same with an e in front.
    site("001a2b3c4d5e", mac_row);
    ddns_server("pending", 3, std::nullopt, "00-1A-2B-3C-4D-5E");
    kept.insert(mac_row);
    // Linked by a live server and by a removed one.
    const std::string live_row = std::string("live.acme.") + kZone;
    const std::string removed_row = std::string("gone.acme.") + kZone;
    ddns_server("live", 4, site("", live_row), "00-00-00-00-00-01");
    // A removed server still holds its link to the host name, so the name counts as in use.
    auto removed = ddns_server("removed", 1, site("", removed_row), "");
    removed.remove();
    kept.insert(live_row);
    kept.insert(removed_row);

    RecordingSender sender;
    DDNSWorker worker(record_, options_);
    record_.rolling_off_event->set();
    record_.rolling_off_event->set();  // asked twice before the pass: one roll-off
    worker.run_pass(sender);

    EXPECT_EQ(site_domains(), kept);
    const auto lines = log_lines_with("records rolled off from Sites.Site");
    // 2500 rows in batches of 1000 give 1000, 1000 and 500, with one line for each batch and none
    // for an empty one after them.
    ASSERT_EQ(lines.size(), 3u) << log();
    EXPECT_THAT(lines[0], HasSubstr("1000 records rolled off from Sites.Site"));
    EXPECT_THAT(lines[1], HasSubstr("1000 records rolled off from Sites.Site"));
    EXPECT_THAT(lines[2], HasSubstr("500 records rolled off from Sites.Site"));
    // The first pass also makes a re-check, which may send registrations, so only objects whose
    // action is DELETE are looked at here.
    std::set<std::string> deleted;
    for (const json& o : sender.taken())
        if (o.value("action", "") == "DELETE") {
            // The two members are the action and the host name; a DELETE names no server.
            EXPECT_EQ(o.size(), 2u) << o;
            deleted.insert(o.at("customDomainName").get<std::string>());
        }
    std::set<std::string> expected;
    for (int i = 0; i < 1500; ++i) expected.insert(fmt::format("old{}.acme.{}", i, kZone));
    EXPECT_EQ(deleted, expected);

    // The event was taken: the next pass rolls nothing off.
    worker.run_pass(sender);
    // The three lines of the first pass are still in the buffer, so an unchanged count means that
    // no batch was added.
    EXPECT_EQ(log_lines_with("records rolled off from").size(), 3u);
}

// Runs the re-check twice on the same database, once with a checker that answers and once with one
// that returns an empty list. Silence must not be taken for failure: a server that could not be
// checked is neither verified nor registered again.
TEST_P(DDNSWorkerTest, ReCheckVerifiesAnsweringServersAndRegistersTheOthers) {
    struct Case {
        const char* what;
        bool checker_answers;
    };
    for (const Case c : {Case{"checker answers", true}, Case{"checker silent", false}}) {
        SCOPED_TRACE(c.what);
        // The servers of the case before are no longer configured.
        fdb::objects<server::Server>().update({{"ddnsStatus", fdb::Value(std::int64_t{1})}});
        // The suffix keeps the second case's servers and host names apart from the rows that the
        // first case left behind.
        auto name = [&](const std::string& n) { return n + (c.checker_answers ? "-a" : "-s"); };
        auto host = [&](const std::string& n) { return site("", name(n) + ".acme." + kZone); };
        auto answering = ddns_server(name("answering"), 4, host("answering"), "00-00-00-00-00-0A");
        // Created before lost and so with the lower id, which makes the order of the checked ids
        // below meaningful.
        auto now_up = ddns_server(name("now-up"), 3, host("now-up"), "00-00-00-00-00-0B");
        auto lost = ddns_server(name("lost"), 4, host("lost"), "00-00-00-00-00-0C");
        auto failed = ddns_server(name("failed"), 2, host("failed"), "00-00-00-00-00-0D");
        // Left out: incomplete, removed, or dynamic DNS off.
        ddns_server(name("no-mac"), 4, host("no-mac"), "");
        // A port of 0 counts as no port.
        ddns_server(name("no-port"), 4, host("no-port"), "00-00-00-00-00-0E", 0);
        ddns_server(name("no-host"), 4, std::nullopt, "00-00-00-00-00-0F");
        ddns_server(name("off"), 1, host("off"), "00-00-00-00-00-10");
        ddns_server(name("removed"), 3, host("removed"), "00-00-00-00-00-11").remove();
        // Set far back so that a later lastSaveOrUpdate can only come from the re-check's own
        // write.
        const fdb::DateTime before = fdb::parse_datetime("2020-01-01 00:00:00");
        fdb::objects<server::Server>()
            .filter("id", now_up.id)
            .update({{"lastSaveOrUpdate", fdb::Value(before)}});

        // Drops the first case's request, so that index 0 is this case's request in both rounds.
        checked_.clear();
        // Refers to locals of this round, so it must be replaced before a worker runs in the next
        // round, as this assignment does.
        checker_ = [&](const json& entries) {
            if (!c.checker_answers) return json::array();
            json reply = json::array();
            // Taken by value: the reply repeats the fields of the request, the id among them, and
            // adds the result.
            for (json e : entries) {
                const auto id = e.at("id").get<std::int64_t>();
                e["action"] = id == lost.id ? "fail" : "success";
                e["name"] = id == lost.id ? json(nullptr) : json("recorder");
                reply.push_back(e);
            }
            return reply;
        };
        RecordingSender sender;
        DDNSWorker worker(record_, options_);
        // Calls the re-check directly, so neither the 15-minute clock nor the roll-off event plays
        // a part.
        worker.service_db_ddns_statuses(sender);

        // Only complete servers of states 4 and 3 are checked, one request for all of them.
        ASSERT_EQ(checked_.size(), 1u);
        // State 4 goes before state 3, by id within a state: now_up has a lower id than lost and
        // still comes last.
        EXPECT_THAT(checked_ids(0), ElementsAre(answering.id, lost.id, now_up.id));
        // The MAC is sent in lower case without dashes, so 00-00-00-00-00-0A becomes 00000000000a.
        // The address and the hostname are both the linked site's domain, while ip is the server's
        // own address.
        EXPECT_EQ(checked_[0][0], (json{{"id", answering.id},
                                        {"ip", answering.address},
                                        {"address", name("answering") + ".acme." + kZone},
                                        {"port", 80},
                                        {"mac", "00000000000a"},
                                        {"hostname", name("answering") + ".acme." + kZone}}));

        std::vector<std::int64_t> registered;
        for (const json& o : sender.taken()) {
            registered.push_back(o.at("server_id").get<std::int64_t>());
            // A registration has no action, unlike the DELETE objects of the roll-off.
            EXPECT_FALSE(o.contains("action")) << o;
        }
        // Reads the row again, because the local server objects still hold the state they were
        // created with.
        const auto state = [](const server::Server& s) {
            return fdb::objects<server::Server>().get("id", s.id).ddnsStatus_id;
        };
        if (c.checker_answers) {
            // lost is registered because its check failed, and failed because it is in state 2,
            // though it was never part of the request. answering and now_up passed and need
            // nothing.
            EXPECT_THAT(registered, ElementsAre(lost.id, failed.id));
            // A pending server that answers moves from 3 to 4.
            EXPECT_EQ(state(now_up), 4);
            EXPECT_GT(fdb::objects<server::Server>().get("id", now_up.id).lastSaveOrUpdate, before);
            EXPECT_EQ(sender.taken()[0],
                      (json{{"customDomainName", name("lost") + ".acme." + kZone},
                            {"mac", "00000000000c"},
                            {"ipAddress", lost.address},
                            {"server_id", lost.id},
                            {"port", 80}}));
        } else {
            // No answer verifies nothing and leaves nothing pending: only state 2 registers.
            EXPECT_THAT(registered, ElementsAre(failed.id));
            EXPECT_EQ(state(now_up), 3);
        }
        // Holds in both cases: a failed check sends a new registration but leaves the state at 4.
        EXPECT_EQ(state(lost), 4);
    }
}

TEST_P(DDNSWorkerTest, TheFirstPassReChecksAndTheNextReCheckComesAfterFifteenMinutes) {
    ddns_server("pending", 3, site("", std::string("p.acme.") + kZone), "00-00-00-00-00-01");
    RecordingSender sender;
    // With the clock at zero, the first re-check cannot depend on 15 minutes having passed since a
    // start time of zero.
    DDNSWorker worker(record_, options_);  // the clock stands at its zero
    worker.run_pass(sender);
    EXPECT_EQ(checked_.size(), 1u);
    // 899 s is one second short of the 900 s in 15 minutes; the 2 s added below make it 901 s.
    now_ += 899s;
    worker.run_pass(sender);
    EXPECT_EQ(checked_.size(), 1u);
    now_ += 2s;
    worker.run_pass(sender);
    EXPECT_EQ(checked_.size(), 2u);
}

// Expects a pass to roll off before it takes anything from the queue, and to clear the event only
// once the roll-off has succeeded. Otherwise an error halfway would lose the request or queued
// objects.
TEST_P(DDNSWorkerTest, ARollOffThatFailsLeavesTheRequestAndTheQueueToTheReplacement) {
    record_.raruduve_queue->put(std::any(json{{"customDomainName", "one"}}));
    record_.raruduve_queue->put(std::any(json{{"customDomainName", "two"}}));
    record_.rolling_off_event->set();
    sessions([&](const messaging::SessionProvider& s) {
        const auto& q = tdb_->db->dialect();
        // The roll-off needs the server table to tell which names are in use, so renaming it makes
        // the pass fail while the site rows stay readable. The dialect quotes the names because
        // engines quote differently.
        s() << "ALTER TABLE " + q.quote(server::Server::meta().table) + " RENAME TO " +
                   q.quote("server_server_gone");
        return 0;
    });
    RecordingSender sender;
    DDNSWorker worker(record_, options_);
    EXPECT_ANY_THROW(worker.run_pass(sender));
    EXPECT_TRUE(sender.taken().empty());
    // Event and queue belong to the record, not to the worker, so a replacement made from the same
    // record finds the request and both objects.
    EXPECT_TRUE(record_.rolling_off_event->is_set());
    EXPECT_EQ(record_.raruduve_queue->qsize(), 2u);
}

// Runs the real listener and worker threads in a service process and sends them one message as
// another process would. The first worker fails midway, and the test checks that nothing is lost
// or sent twice between it and its replacement.
TEST_P(DDNSWorkerTest, ListenerQueuesRequestsAndAFailedWorkersReplacementSendsThemAll) {
    // The first worker's sender fails on its second object; the replacement's works.
    auto senders = std::make_shared<std::vector<std::shared_ptr<RecordingSender>>>();
    // Guards the vector of senders, which a thread of the process extends while the test polls it.
    // The objects inside each sender have their own mutex.
    std::mutex senders_mutex;
    options_.now = {};
    options_.make_sender = [&](const fleethost::ServiceRecord&) -> std::unique_ptr<RequestSender> {
        // The worker owns the sender it is given, so it gets a thin wrapper around a shared
        // recorder. The test can then still read what the first worker sent after that worker is
        // gone.
        struct Shared : RequestSender {
            std::shared_ptr<RecordingSender> inner;
            void process_new_request(const json& r) override { inner->process_new_request(r); }
        };
        auto s = std::make_unique<Shared>();
        s->inner = std::make_shared<RecordingSender>();
        std::lock_guard lock(senders_mutex);
        // Only the first sender is told to fail: it records one object and throws on the next. The
        // replacement asks for a new sender, finds the list no longer empty and gets one that
        // works.
        if (senders->empty()) s->inner->fail_at = 1;
        senders->push_back(s->inner);
        return s;
    };
    // The process's threads each look at the stop event at least every 20 ms, so that the stop
    // at the end waits for no request or task that will never come.
    record_.start_info.task_wait = 20ms;
    auto options = fleethost::FleetServiceProcess::default_options();
    // The test stops the process through the shutting_down_event instead.
    options.handle_stop_signals = false;
    options.yield_time = 20ms;
    options.restart_delay = 50ms;
    fleethost::FleetServiceProcess process(
        "WebWorkerProcess", record_,
        {DDNSRequestListener::factory(20ms), DDNSWorker::factory(options_)}, options);
    // run() returns only when the process has stopped, so it needs a thread of its own.
    auto result = std::async(std::launch::async, [&] { return process.run(); });
    std::optional<std::string> address;
    // Waits up to about 5 s, in steps of 10 ms, for the listener to write its site row. The
    // address has to be read from there because the port is chosen at random.
    for (int i = 0; i < 500 && !address; ++i) {
        address = sessions([](const messaging::SessionProvider& s) {
            return messaging::get_site_address(DDNS_SERVER_NAME, s);
        });
        if (!address) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(address);

    // Three objects to queue, a Rolloff between them and a string that is only logged, hence a
    // reply of 3 queued and rolloff true.
    const json message = json::array({{{"customDomainName", "one"}, {"server_id", 1}},
                                      {{"action", "Rolloff"}, {"mac", ""}},
                                      {{"customDomainName", "two"}, {"server_id", 2}},
                                      "not an object",
                                      {{"customDomainName", "three"}, {"server_id", 3}}});
    const json reply = messaging::IPCMessagingClient(address, message, kSecret).run(5000);
    EXPECT_EQ(reply, (json{{"queued", 3}, {"rolloff", true}}));

    auto names_of = [](const std::vector<json>& objects) {
        std::vector<std::string> out;
        for (const auto& o : objects) out.push_back(o.value("customDomainName", ""));
        return out;
    };
    std::vector<std::string> sent;
    // Waits up to about 10 s for the second sender to exist and to hold two objects.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(senders_mutex);
            if (senders->size() >= 2) sent = names_of((*senders)[1]->taken());
        }
        if (sent.size() >= 2) break;
        std::this_thread::sleep_for(10ms);
    }
    // Set only after the wait above, so that the stop does not come before the replacement has
    // sent its objects.
    record_.shutting_down_event->set();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    // The exit code is 0 although a worker failed on the way, since it was replaced.
    EXPECT_EQ(result.get(), 0);
    {
        std::lock_guard lock(senders_mutex);
        ASSERT_GE(senders->size(), 2u) << log();
        // The object that made the sender throw was not recorded, so it must turn up with the
        // replacement.
        EXPECT_THAT(names_of((*senders)[0]->taken()), ElementsAre("one"));
    }
    // What the failed worker had not handed on, and what still waited, went out in order.
    EXPECT_THAT(sent, ElementsAre("two", "three"));
    EXPECT_THAT(log(), HasSubstr("DDNSWorker"));
    EXPECT_THAT(log(), HasSubstr("Exiting DDNSWorker."));
    // An empty address means that the listener removed its site row when its thread ended.
    EXPECT_FALSE(sessions([](const messaging::SessionProvider& s) {
        return messaging::get_site_address(DDNS_SERVER_NAME, s);
    })) << "the stopped listener left its row";
}

// Runs each test above once for every engine in all_engines(), with the engine's name as the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, DDNSWorkerTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::ddnsworker
