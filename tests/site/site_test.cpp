// A site folder with an enciphered configuration file: the installer migrates its SQLite
// database, and kestranesvc serves on the configured port, keeps its sessions in that database,
// serves the REST documentation and writes its own log file.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <soci/soci.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xapian.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_port.hpp"
#include "../smtp/test_sink.hpp"
#include "backgroundtasks/listener.hpp"
#include "connectivitychecker/services.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"

// Drives the built programs as real child processes on a throw-away site folder and judges them
// from outside, through HTTP pages, SQLite rows, log files and IPC replies. The fixture prepares
// the folder and the environment the children inherit; every test but the last then enciphers the
// configuration and migrates the database, in that order, before it starts a program. The fixture
// and the tests share the child's pid: a test that has reaped its child sets it back to -1, so
// TearDown kills only what a failed test left running. What the children do takes an unknown time,
// so the tests poll for it with bounded loops and check the result again afterwards.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// The services write to the same SQLite file beside the test: the test's own connections wait
// for a lock as theirs do.
std::string site_db(const fs::path& dir) {
    // SOCI's SQLite backend takes this timeout in seconds, so a statement that meets a lock waits
    // up to 30 s before it throws.
    return "db=" + (dir / "kestrane.sqlite3").string() + " timeout=30";
}

// Narrowing to 16 bits loses nothing, as a TCP port is at most 65535.
std::uint16_t free_port() {
    return static_cast<std::uint16_t>(kn_test::free_loopback_port());
}

// A status of 0 is no HTTP status: it marks a reply that never came, as wait_for_page returns it
// when its tries run out.
struct Reply {
    int status = 0;
    std::string body;
};

// Throws a Poco exception when the connection is refused or times out; wait_for_page relies on
// that to know that the service is not up yet. Each call has a session of its own and sends no
// cookie or credentials, so the pages are those a visitor sees before logging in.
Reply get(std::uint16_t port, const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(5, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost("127.0.0.1");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::stringstream body;
    // The stream belongs to the session, so the body is copied out before the session ends. An
    // empty body sets the failbit of the string stream, but str() still returns an empty string.
    body << in.rdbuf();
    return {static_cast<int>(response.getStatus()), body.str()};
}

class Site : public ::testing::Test {
  protected:
    // The pid in the folder name keeps test processes that run side by side apart, and removing
    // the folder first clears what an earlier process with the same pid left. The variables are
    // set in the test's own environment, which both std::system and posix_spawn hand on to the
    // children.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kn_site_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The installation's data files that filling the database reads (e-mail bodies).
        fs::create_directory_symlink(KN_TEMPLATES_DIR, dir_ / "templates");
        // Chosen before the configuration is written, because the file has to name the port that
        // get() will later ask.
        port_ = free_port();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the installer can read it.
        std::ofstream(dir_ / "KestraneSvc.tmp")
            << "[Kestrane]\nDefaultEngine = kestrane.db.backends.sqlite3\n"
            << "DefaultName = kestrane.sqlite3\nWebServiceHostname = localhost\n"
            << "WebServiceHttpPort = " << port_ << "\n";
        ::setenv("_KN_SITE_ROOT", dir_.c_str(), 1);
        ::setenv("_KN_DEVELOPMENT", "1", 1);
    }
    // Runs after a failed ASSERT too, when the test returned without stopping its child. The
    // output is printed before the folder that holds it is removed.
    void TearDown() override {
        // The negative pid addresses the whole process group; waitpid then reaps its leader, the
        // one direct child of this process.
        if (pid_ > 0) {
            // The service host and every program it launched share one process group.
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (HasFailure()) {
            std::ifstream log(dir_ / "service.out");
            std::cerr << log.rdbuf();
        }
        // With an error code the removal does not throw, so a folder that cannot be deleted does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Returns the installer's exit code, or -1 if it did not exit normally. The paths are quoted
    // for the shell but args is not, so "new_migrations --noinput" arrives as two arguments.
    // Output is appended, which keeps that of the earlier steps.
    int installer(const std::string& args) {
        std::string cmd = std::string("'") + KN_INSTALLER_PROGRAM + "' " + args + " >>'" +
                          (dir_ / "installer.out").string() + "' 2>&1";
        // std::system returns a wait status, not an exit code: an exit with 1 reads as 256 here
        // until WEXITSTATUS unpacks it.
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The first argument is the program's path; posix_spawn does not search PATH for it. The
    // strings are taken by value because argv needs pointers to writable characters, and these
    // stay valid until the spawn has returned.
    void start_service(std::vector<std::string> args = {KN_KESTRANESVC, "-c"}) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string out = (dir_ / "service.out").string();
        // The actions run in the order they are added: descriptor 1 is opened on the file first,
        // then 2 is made a copy of it. The other way round, stderr would still go to the test's
        // own output.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Group 0 means a new group whose id is the child's own pid. TearDown's kill of -pid_
        // depends on this; without it the child would stay in the test's group and no group of
        // that number would exist.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // posix_spawn returns the error number itself instead of setting errno, so 0 is the
        // success value.
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Tries up to 100 times with 100 ms between, about ten seconds while connections are refused.
    // Any HTTP answer ends the wait, an error status included, so the caller has to check the
    // status.
    Reply wait_for_page(const std::string& path) {
        for (int i = 0; i < 100; ++i) {
            try {
                return get(port_, path);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return {};
    }

    fs::path dir_;
    std::uint16_t port_ = 0;
    // -1 while there is no child to stop. It is also the id of the child's process group.
    pid_t pid_ = -1;
};

TEST_F(Site, InstallerMigratesAndTheWebServiceServesFromTheConfiguredDatabase) {
    ASSERT_EQ(installer("encrypt"), 0);
    ASSERT_EQ(installer("new_migrations --noinput"), 0);
    {
        // The recorder lists join the host-name rows from the first request: migrating the new
        // database made their table, before any process that registers a listener has started.
        soci::session db("sqlite3", site_db(dir_));
        // COUNT(*) yields a row even for an empty table, so the statement throws if the table is
        // missing, not if it has no rows. The inner parentheses keep the macro from splitting its
        // argument at the comma.
        int host_names = -1;
        EXPECT_NO_THROW((db << "SELECT COUNT(*) FROM django_site", soci::into(host_names)));
        int steps = 0;
        db << "SELECT COUNT(*) FROM framework_migrations WHERE app = 'sites' AND "
              "name = '0001_initial'",
            soci::into(steps);
        // The table alone is not enough: the migration must also be recorded, and once only.
        EXPECT_EQ(steps, 1);
    }
    start_service();

    // The first request has to wait for the port to open; the next one can call get() directly
    // because the service has answered by then.
    Reply login = wait_for_page("/accounts/login/");
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_NE(login.body.find("csrfmiddlewaretoken"), std::string::npos);

    Reply schema = get(port_, "/api/schema/");
    EXPECT_EQ(schema.status, 200);
    EXPECT_NE(schema.body.find("\"openapi\""), std::string::npos);

    // The session table was made in the system database the configuration names, not in a
    // database of the web service's own.
    soci::session db("sqlite3", site_db(dir_));
    int sessions = -1;
    EXPECT_NO_THROW((db << "SELECT COUNT(*) FROM kn_session", soci::into(sessions)));
    // The child inherits the test's working directory, so this is where a database opened by a
    // bare relative name would have appeared.
    EXPECT_FALSE(fs::exists(fs::current_path() / "kestrane-web.sqlite3"));
    int settings_rows = 0;
    db << "SELECT COUNT(*) FROM settings_settings", soci::into(settings_rows);
    // Asks for rows, not just the table: an empty settings table would pass the query but fail
    // here.
    EXPECT_GT(settings_rows, 0);

    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    // The child is reaped, so its number may be given to another process; clearing it keeps
    // TearDown from signalling that one.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(dir_ / "logs" / "logfile-webservice"));
}

// A file that does not exist yet gives an empty string, not an error, which lets the loops below
// poll logs before a program has created them.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Site, ServiceHostTakesItsSwitchesFromTheSettingsStore) {
    ASSERT_EQ(installer("encrypt"), 0);
    ASSERT_EQ(installer("new_migrations --noinput"), 0);
    {
        soci::session db("sqlite3", site_db(dir_));
        db << "UPDATE settings_settings SET value = 'False' WHERE name IN ('failover_enabled', "
              "'discovery_enabled', 'streaming_enabled')";
        // An UPDATE that matches no row succeeds silently. Counting the three names shows that the
        // switches exist in the store, so the test cannot go on with a misspelt or missing one.
        int changed = 0;
        db << "SELECT COUNT(*) FROM settings_settings WHERE name IN ('failover_enabled', "
              "'discovery_enabled', 'streaming_enabled')",
            soci::into(changed);
        ASSERT_EQ(changed, 3);
    }
    // The failover, discovery and streaming programs are registered with the host; the store
    // switches them off.
    start_service({KN_SERVICEHOST, "--sleep-ms", "100", "--service",
                   std::string("SteadyProcess=") + KN_TEST_SERVICE + " steady"});
    const fs::path out = dir_ / "service.out";
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string text = read_text(out);
        seen = text.find("Optional feature failover is disabled.") != std::string::npos &&
               read_text(dir_ / "logs" / "logfile-launcher").find("steady-proc started") !=
                   std::string::npos;
    }
    EXPECT_TRUE(seen) << read_text(out);
    // Only the stand-in (whose switch the store does not hold, so it counts as on), the e-mail
    // service, the data roll-off, the AI inspection and the search indexer (which have no
    // switch), the directory
    // synchronisation (switched on by default) and the four fleet services (switched on by
    // default, the proxy without a switch) were launched.
    std::string launches = read_text(dir_ / "logs" / "logfile-launcher");
    size_t n = 0, email = 0, fleet = 0, failover = 0, rolloff = 0, directory = 0, inspection = 0,
           indexer = 0;
    // Each match is one launch. Stepping pos by one past the start of a match makes the next
    // search find the following launch instead of the same one again.
    for (size_t pos = 0;
         (pos = launches.find("Launching the following command", pos)) != std::string::npos;
         ++pos) {
        ++n;
        // If the last line has no newline yet, find gives npos and the length becomes huge; substr
        // cuts it to the end of the text.
        const std::string line = launches.substr(pos, launches.find('\n', pos) - pos);
        if (line.find("sendemail") != std::string::npos) ++email;
        if (line.find("fleetservice") != std::string::npos) ++fleet;
        // The slash ties the match to a program path, so the bare word elsewhere in a line is not
        // counted.
        if (line.find("/failover") != std::string::npos) ++failover;
        if (line.find("/datarolloff") != std::string::npos) ++rolloff;
        if (line.find("/ldapsync") != std::string::npos) ++directory;
        if (line.find("/lumivet") != std::string::npos) ++inspection;
        if (line.find("/sorvex") != std::string::npos) ++indexer;
    }
    EXPECT_EQ(n, 10u) << launches;
    EXPECT_EQ(inspection, 1u) << launches;
    EXPECT_EQ(indexer, 1u) << launches;
    EXPECT_EQ(rolloff, 1u) << launches;
    EXPECT_EQ(directory, 1u) << launches;
    EXPECT_EQ(email, 1u) << launches;
    EXPECT_EQ(fleet, 4u) << launches;
    EXPECT_EQ(failover, 0u) << launches;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Site, FleetServicesAnswerUnderTheServiceHostAndLeaveNoSiteRowsAfterSigterm) {
    ASSERT_EQ(installer("encrypt"), 0);
    ASSERT_EQ(installer("new_migrations --noinput"), 0);
    // Stays open for the whole test beside the services' own connections, since the lookups below
    // all go through it.
    soci::session db("sqlite3", site_db(dir_));
    // The search indexer updates every second, so that a recorder added below is indexed soon.
    db << "UPDATE settings_settings SET value = '1' WHERE name = 'update_index_seconds'";
    start_service({KN_SERVICEHOST, "--sleep-ms", "100"});
    // Hands out the one connection by reference, so db has to outlive every call that is given
    // this provider.
    kestrane::messaging::SessionProvider sessions = [&db]() -> soci::session& { return db; };
    // Migrating made the site table; the test may look before the first listener registers.
    auto address = [&](const std::string& site) {
        return kestrane::messaging::get_site_address(site, sessions);
    };
    const std::string connectivity = kestrane::connectivitychecker::CONNECTIVITY_SERVICE_DOMAIN();
    const std::string discovery = "ktrDWSDiscoveryService";
    const std::string streaming = kestrane::messaging::STREAMING_SERVICE_DOMAIN();
    const std::vector<std::string> services = {"BackgroundTasksListener", connectivity, discovery,
                                               streaming};
    auto all_listed = [&] {
        for (const auto& site : services)
            if (!address(site)) return false;
        return true;
    };
    // Seven processes start beside each other on a loaded machine: give them a minute.
    for (int i = 0; i < 1200 && !all_listed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above also ends when its time is up, so each name is asked for again; a failure
    // then says which service is missing.
    for (const auto& site : services)
        ASSERT_TRUE(address(site)) << site << "\n" << read_text(dir_ / "service.out");
    // The AI inspection and the search indexer record their start in their liveness rows
    // once the database answers.
    auto started = [&](int id) {
        // The column is NULL until the program has started, and SOCI throws on a NULL fetched
        // without an indicator. A missing row counts as not started through got_data().
        soci::indicator ind = soci::i_null;
        std::string at;
        db << "SELECT \"startTime\" FROM options_importer WHERE id = :id", soci::use(id),
            soci::into(at, ind);
        return db.got_data() && ind == soci::i_ok;
    };
    for (int i = 0; i < 600 && !(started(1000003) && started(1000002)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(started(1000003)) << read_text(dir_ / "service.out");
    EXPECT_TRUE(started(1000002)) << read_text(dir_ / "service.out");
    // The search indexer's first update made the site's search index.
    for (int i = 0; i < 600 && !fs::exists(dir_ / "search_index" / "CURRENT"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(dir_ / "search_index" / "CURRENT"))
        << read_text(dir_ / "logs" / "logfile-sorvex");
    // A recorder added while it runs is found in the index after its next update.
    auto index_has = [&](const std::string& term) {
        // CURRENT holds the name of the folder with the live index. It is read anew on each call,
        // so an index that has replaced the former one is the one searched.
        std::ifstream current(dir_ / "search_index" / "CURRENT");
        std::string live;
        if (!std::getline(current, live) || live.empty()) return false;
        try {
            return Xapian::Database((dir_ / "search_index" / live).string()).term_exists(term);
        } catch (const Xapian::Error&) {
            return false;  // replaced between the two reads
        }
    };
    // Must be absent before the insert, or finding it later would prove nothing. The term is the
    // recorder's name in lower case, the form in which it is looked up.
    EXPECT_FALSE(index_has("harboursidenvr"));
    // MIN(id) without GROUP BY yields exactly one row, so one recorder is added, with a status id
    // taken from the table instead of a guessed one.
    db << "INSERT INTO server_server (address, port, name, serial, lastStatusUpdate, mac, slug, "
          "connectionType_id, group_id, importer_id, serverStatus_id, ddnsStatus_id, "
          "hasSecondReviewer, liveStreaming, connectionHeartbeat, failbackSupported, memoryTotal, "
          "processors, lastSaveOrUpdate, use_oauth) SELECT 'harbour.example', 80, "
          "'HarboursideNVR', '', datetime('now'), '', 'harbourside-nvr', 1, 1, 1, MIN(id), 1, 0, "
          "0, 30, 0, 0, '[]', datetime('now'), 0 FROM server_serverstatus";
    for (int i = 0; i < 600 && !index_has("harboursidenvr"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(index_has("harboursidenvr")) << read_text(dir_ / "logs" / "logfile-sorvex");
    // The IPC calls below all pass this, the last one after the services have stopped included.
    const std::string secret = kestrane::messaging::installation_secret(dir_);
    // The discovery and streaming listeners answer a request they cannot take with an error.
    for (const auto& site : {discovery, streaming}) {
        const nlohmann::json reply = kestrane::messaging::IPCMessagingClient(
                                         address(site), {{"type", "nvq:Toaster"}}, secret)
                                         .run(10000);
        // An error reply proves that the listener reads and answers requests, which its address
        // row alone does not.
        EXPECT_TRUE(reply.contains("error")) << site << ": " << reply.dump();
    }
    // The reply confirms the queueing and not the result of the task; this test creates no group
    // 12 for it.
    EXPECT_EQ(kestrane::backgroundtasks::start_background_task(
                  "propagate_memberships", {{"group_id", 12}}, sessions, secret)["detail"],
              "Background task 'propagate_memberships' for group id '12' was queued.");
    // A list with one recorder on loopback port 1, where no server is expected to listen, so the
    // check should report a failure.
    nlohmann::json checked =
        kestrane::connectivitychecker::validate_servers_with_connectivity_checker(
            nlohmann::json::array({{{"address", "127.0.0.1"}, {"port", 1}}}), sessions, secret);
    // Checked first because indexing a JSON value that is not an array by number throws.
    ASSERT_TRUE(checked.is_array()) << checked.dump();
    EXPECT_EQ(checked[0]["action"], "fail");

    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The reverse of the wait above: every address found there must be gone once the host has
    // exited.
    for (const auto& site : services) EXPECT_FALSE(address(site)) << site;
    EXPECT_NE(read_text(dir_ / "logs" / "logfile-lumivet").find("Exiting AI Inspection."),
              std::string::npos)
        << read_text(dir_ / "logs" / "logfile-lumivet");
    EXPECT_NE(read_text(dir_ / "logs" / "logfile-sorvex").find("Exiting search indexer."),
              std::string::npos)
        << read_text(dir_ / "logs" / "logfile-sorvex");
    // The same call that was queued above now yields an empty object, since no listener is
    // registered any more.
    EXPECT_EQ(kestrane::backgroundtasks::start_background_task(
                  "propagate_memberships", {{"group_id", 12}}, sessions, secret),
              nlohmann::json::object());
}

TEST_F(Site, TheEmailServiceSendsAQueuedEmailRecordsItsLivenessAndStopsOnSigterm) {
    ASSERT_EQ(installer("encrypt"), 0);
    ASSERT_EQ(installer("new_migrations --noinput"), 0);
    // Created before the service starts, because the mail server row needs the port it listens on.
    kestrane::testing::TestSmtpSink sink;
    const std::string host = "127.0.0.1:" + std::to_string(sink.port());
    {
        soci::session db("sqlite3", site_db(dir_));
        db << "UPDATE zqemail_emailserver SET host = :h, \"requiresTLS\" = 0, "
              "\"fromAddress\" = 'kestrane@example.test' WHERE id = 1",
            soci::use(host);
        // The three inserts build on each other: the user, a rule owned by that user, and a queued
        // e-mail that takes both ids from the join. In another order the SELECTs would find
        // nothing and insert nothing, without an error.
        db << "INSERT INTO organization_enterpriseuser (uuid, password, is_superuser, username, "
              "first_name, last_name, email, is_staff, is_active, date_joined, \"authType\", "
              "force_password_change, \"serverPassword\", \"showClientLaunchDialog\", "
              "\"emailThrottleMailCount\", \"emailThrottleMinuteCount\", "
              "\"emailThrottleReached\", \"batchEmailFrequencyInMinutes\", "
              "\"batchEmailSendNoActivity\", slug) VALUES ('4f1c2d7e-0000-4000-8000-000000000001', "
              "'', 0, 'ops', 'Olga', 'Ops', 'ops@example.test', 0, 1, '2026-01-01 00:00:00', 1, 0, "
              "'', 1, 100, 15, 0, 15, 0, 'ops')";
        db << "INSERT INTO rules_rule (owner_id) SELECT id FROM organization_enterpriseuser "
              "WHERE username = 'ops'";
        db << "INSERT INTO zqemail_eventemail (\"eventType_id\", \"loggedForOpen\", "
              "\"eventStartTime\", \"eventReceivedTime\", \"eventDetails\", \"emailServer_id\", "
              "rule_id, template_id, \"toUser_id\", count) SELECT 14, 1, "
              "'2026-12-30 10:00:00', '2026-12-30 10:00:00', 'door forced', 1, r.id, 1, u.id, 1 "
              "FROM rules_rule r JOIN organization_enterpriseuser u ON u.id = r.owner_id";
        // An old activity time and an empty start time, so that newer values found later can only
        // have been written after this point.
        db << "UPDATE options_importer SET \"lastActivity\" = '2000-01-01 00:00:00', "
              "\"startTime\" = NULL WHERE id = 1000000";
    }
    start_service({KN_SENDEMAIL});
    for (int i = 0; i < 200 && sink.count() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Exactly one message, and an ASSERT because at(0) below needs it.
    ASSERT_EQ(sink.count(), 1);
    auto message = sink.messages().at(0);
    EXPECT_EQ(message["rcpt_tos"], nlohmann::json::array({"ops@example.test"}));
    EXPECT_NE(std::string(message["data"]).find("door forced"), std::string::npos);

    soci::session db("sqlite3", site_db(dir_));
    int queued = -1;
    std::string last_activity;
    soci::indicator started = soci::i_null;
    std::string start_time;
    // The sink can count the message before the service has removed the row and recorded its
    // activity, so both are polled for up to about ten seconds.
    for (int i = 0; i < 100; ++i) {
        db << "SELECT COUNT(*) FROM zqemail_eventemail", soci::into(queued);
        db << "SELECT \"lastActivity\", \"startTime\" FROM options_importer WHERE id = 1000000",
            soci::into(last_activity), soci::into(start_time, started);
        if (queued == 0 && last_activity > "2000-01-01 00:00:00") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(queued, 0);
    // The times are text with the year first, so comparing strings compares dates: "2026-03-01
    // ..." is greater than "2026-", while the value set above, "2000-01-01 00:00:00", is not.
    EXPECT_GT(last_activity, "2026-");
    EXPECT_EQ(started, soci::i_ok);

    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Site, AConfigurationFileThatDoesNotDecipherStopsTheServiceWithAClearLine) {
    // Written straight to the .ini name, with no installer step before it, so the service meets
    // plain text where it expects an enciphered file.
    std::ofstream(dir_ / "KestraneSvc.ini") << "not an enciphered file";
    start_service();
    int status = 0;
    // No signal is sent: the wait returns because the service ends by itself. An exit code of
    // exactly 1 tells this orderly refusal from a crash, which WIFEXITED would report as false.
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::ifstream out(dir_ / "service.out");
    std::stringstream text;
    text << out.rdbuf();
    EXPECT_NE(text.str().find("cannot read its site configuration"), std::string::npos)
        << text.str();
}

}  // namespace
