// A site for failover runs on PostgreSQL: simulated recorders served by `importer --id 1`, the
// failover program started by the service host with the failover feature on, and helpers that
// set up failover groups and read the recorders' and the database's view of a failover.
#pragma once

#include <spawn.h>

#include "failover/models.hpp"
#include "importer_site.hpp"
#include "organization/models.hpp"
#include "organization/tree.hpp"
#include "server/configs.hpp"

namespace kestrane::tests {

namespace kf = kestrane::failover;

class FailoverSiteTest : public ImporterSiteTest {
  protected:
    using json = nlohmann::json;

    // The periods of the programs, set before they start: short, so that a test waits for the
    // work rather than for the clock, yet longer than the work they space takes on a loaded
    // machine. A pass of the failover program (1 s) outlasts the round trip of its requests
    // through the importer, or the next pass would ask again; ownership requests go 2 s apart;
    // the importer is back at a recorder within a second of its return and stores a recorder's
    // configuration about a second after it last changed. The failover program logs its passes
    // (debug level) for wait_for_passes.
    void SetUp() override {
        program_setting("_KN_FAILOVER_YIELD_MS", "1000");
        program_setting("_KN_FAILOVER_OWNERSHIP_SPACING_SECONDS", "2");
        program_setting("_KN_IMPORTER_RECONNECT_SECONDS", "1");
        program_setting("_KN_IMPORTER_ROW_CHECK_SECONDS", "0.5");
        program_setting("_KN_EVENT_WINDOW_DURATION", "1");
        program_setting("_KN_EVENT_FLUSH_INTERVAL", "0.25");
        program_setting("_KN_FAILOVER_LOG_LEVEL", "DEBUG");
        ImporterSiteTest::SetUp();
    }

    void TearDown() override {
        stop_process(host_pid_, SIGTERM);
        if (HasFailure() && !dir_.empty())
            std::cerr << "--- failover log ---\n"
                      << read(dir_ / "logs" / "logfile-FailoverProcess") << "\n";
        ImporterSiteTest::TearDown();
    }

    // The service host with every optional feature on: it starts the failover program.
    void start_host() {
        std::ofstream(dir_ / "switches.json") << R"({"failover_enabled": true})";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "servicehost.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> args = {KN_SERVICEHOST,
                                         "--site-root",
                                         dir_.string(),
                                         "--switches",
                                         (dir_ / "switches.json").string(),
                                         "--sleep-ms",
                                         "200"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&host_pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The importer a test starts next is new to the program, as to one that has run for
        // long: what it learns of a recorder's failover state first is the report of the
        // recorder's login. A state read ahead of that report would be set back when the
        // report is stored, and the program would ask for its change again.
        ASSERT_TRUE(wait_until([&] { return passes_of("Poller") >= 1; }, 60s))
            << read(dir_ / "servicehost.out");
    }

    json state(const json& sim) {
        return sim_->Must({{"cmd", "state"}, {"id", sim["id"]}})["state"];
    }
    std::uint64_t received(const json& sim, const std::string& op) {
        const json r = state(sim)["recorder"]["received"];
        return r.contains(op) ? r[op].get<std::uint64_t>() : 0;
    }
    std::int64_t group_of(std::int64_t id) {
        return fdb::objects<server::Server>().get("id", Value(id)).group_id;
    }
    // The bytes of the server's current stored configuration (empty while there is none).
    std::string stored_config(std::int64_t server_id) {
        auto c = fdb::objects<server::ServerConfig>()
                     .filter("server", Value(server_id))
                     .filter("isCurrent", true)
                     .filter("removalDate__isnull", true)
                     .order_by({"-id"})
                     .first();
        if (!c) return {};
        auto file = c->fileData();
        return file ? read(dir_ / "media" / *file) : std::string();
    }
    kf::FailoverGroup failover_group(std::int32_t timeout) {
        kf::FailoverGroup g;
        g.name = "group " + std::to_string(++made_);
        g.timeoutInSeconds = timeout;
        fdb::save(g);
        return g;
    }
    void spare(const kf::FailoverGroup& g, const server::Server& s) {
        kf::FailoverGroupSpare m;
        m.server_id = s.id;
        m.failoverGroup_id = g.id;
        fdb::save(m, {.force_insert = true});
    }
    void protect(const kf::FailoverGroup& g, const server::Server& s) {
        kf::FailoverGroupServer m;
        m.server_id = s.id;
        m.failoverGroup_id = g.id;
        fdb::save(m);
    }
    std::int64_t child_group(const std::string& name) {
        organization::EnterpriseGroup g;
        g.name = name;
        organization::insert_group(g, organization::ROOT_GROUP_ID);
        return g.id;
    }
    void move_to(server::Server& s, std::int64_t group) {
        fdb::objects<server::Server>().filter("id", Value(s.id)).update({{"group", Value(group)}});
        s.group_id = group;
    }
    std::optional<kf::FailedOverServer> pairing_of_spare(std::int64_t spare_id) {
        return fdb::objects<kf::FailedOverServer>()
            .filter("failoverGroupSpare", Value(spare_id))
            .first();
    }
    // Standby as the recorder holds it: named "Spare <id>", failover state 102.
    bool standby(const json& sim, std::int64_t id) {
        const json st = state(sim);
        return st["description"] == "Spare " + std::to_string(id) && st["failover"]["state"] == 102;
    }

    // The passes `worker` of the failover program has ended (their debug lines).
    long passes_of(const std::string& worker) {
        const std::string log = read(dir_ / "logs" / "logfile-FailoverProcess");
        const std::string line = worker + " is running";
        long n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // Waits until `worker` has made `passes` whole passes that began after the call: the first
    // line may end the pass under way at the call.
    bool wait_for_passes(const std::string& worker, int passes, std::chrono::milliseconds limit) {
        const long from = passes_of(worker);
        return wait_until([&] { return passes_of(worker) >= from + passes + 1; }, limit, 100ms);
    }
    // wait_for_passes for several workers at once: each has made `passes` whole passes that
    // began after the call.
    bool wait_for_passes_of_each(const std::vector<std::string>& workers, int passes,
                                 std::chrono::milliseconds limit) {
        std::vector<long> from;
        for (const auto& worker : workers) from.push_back(passes_of(worker));
        return wait_until(
            [&] {
                for (std::size_t i = 0; i < workers.size(); ++i)
                    if (passes_of(workers[i]) < from[i] + passes + 1) return false;
                return true;
            },
            limit, 100ms);
    }

    // Recorders that support failover and stand available, as a recorder out of the box does.
    void make_available(const json& sims) {
        for (const auto& sim : sims)
            sim_->Must({{"cmd", "patch"},
                        {"id", sim["id"]},
                        {"notify", false},
                        {"state", {{"failover", {{"state", 100}}}}}});
    }

    pid_t host_pid_ = -1;
    int made_ = 0;
};

}  // namespace kestrane::tests
