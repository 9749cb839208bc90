// The configuration cache: saving a current configuration with its parts, a part that cannot be
// stored, the clean-up of stray files by exact name, maps stored once, the weekly automatic
// copies, and the configuration lock shared with another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "caches_fixture.hpp"
#include "server/media.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::ServerConfig;
using server::ServerConfigMedia;

class ConfigCacheTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/kn-config-cache-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        fs::create_directories(base_ / "media");
        server::set_media_root(base_ / "media");
    }
    void TearDown() override {
        server::set_media_root({});
        if (!base_.empty()) fs::remove_all(base_);
        CachesDbTest::TearDown();
    }
    ServerConfigCache& configs() { return cache_->server_config(); }
    std::vector<ServerConfig> current_rows(std::int64_t server_id) {
        return fdb::objects<ServerConfig>()
            .filter("server", Value(server_id))
            .filter("isCurrent", Value(true))
            .all();
    }
    std::vector<ServerConfig> auto_rows(std::int64_t server_id) {
        return fdb::objects<ServerConfig>()
            .filter("server", Value(server_id))
            .filter("autoSaved", Value(true))
            .order_by({"-date"})
            .all();
    }
    bool file_exists(const std::string& stored) { return fs::exists(base_ / "media" / stored); }
    ServerConfigMedia stray(const server::Server& s) {
        ServerConfigMedia m;
        m.server_id = s.id;
        m.save_file("stray");
        return m;
    }
    fdb::DateTime clock_time(std::chrono::seconds before = 0s) {
        return fdb::DateTime(std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::duration<double>(clock_))) -
               before;
    }
    void auto_copy(const server::Server& s, std::chrono::seconds age) {
        ServerConfig c;
        c.server_id = s.id;
        c.media_id = current_rows(s.id).at(0).media_id;
        c.autoSaved = true;
        c.date = clock_time(age);
        fdb::save(c);
    }

    fs::path base_;
};

TEST_P(ConfigCacheTest, ASaveReplacesTheCurrentConfigurationAndGivesBackItsParts) {
    server::Server rec = served("rec");
    make_cache();
    tick();
    configs().save_config_for_server_id(rec.id, "normal-1", std::string("secure-1"));
    ASSERT_EQ(current_rows(rec.id).size(), 1u);

    auto plain = configs().get_config_contents_for_server_id(rec.id);
    EXPECT_EQ(plain.normal, "normal-1");
    EXPECT_EQ(plain.secure, std::nullopt);
    auto full = configs().get_config_contents_for_server_id(rec.id, true);
    EXPECT_EQ(full.secure, "secure-1");

    const auto first = current_rows(rec.id).at(0);
    const std::string first_file = *first.fileData();
    configs().save_config_for_server_id(rec.id, "normal-2");
    ASSERT_EQ(current_rows(rec.id).size(), 1u);
    EXPECT_EQ(configs().get_server_config(rec.id)->id, current_rows(rec.id).at(0).id);
    EXPECT_EQ(configs().get_config_contents_for_server_id(rec.id, true).normal, "normal-2");
    EXPECT_EQ(configs().get_config_contents_for_server_id(rec.id, true).secure, std::nullopt);
    // The first parts belong to no configuration now: the next save removes them.
    EXPECT_TRUE(file_exists(first_file));
    configs().save_config_for_server_id(rec.id, "normal-3");
    EXPECT_FALSE(file_exists(first_file));
    EXPECT_FALSE(fdb::objects<ServerConfigMedia>().filter("id", Value(first.media_id)).exists());

    server::Server unheld = server("unheld");
    move_to_importer(unheld.id, 2);
    EXPECT_THROW(configs().save_config_for_server_id(unheld.id, "x"), fdb::DoesNotExist);
    // One this importer holds but does not serve (in maintenance) keeps its configuration.
    server::Server resting = served("resting", 1005);
    configs().save_config_for_server_id(resting.id, "resting-1");
    EXPECT_EQ(configs().get_config_contents_for_server_id(resting.id).normal, "resting-1");
}

// A reload holds the current configurations of the recorders served, with both parts, and
// nothing of rows this importer holds but does not serve or of other importers' rows; its
// statements are the same text whether it serves three recorders or thirty (the ids are not
// sent as a list).
TEST_P(ConfigCacheTest, AReloadHoldsTheServedRecordersConfigurationsWhateverTheirNumber) {
    auto reload_statements = [&] {
        clock_ += 10;
        fdb::StatementLog log;
        configs()._get_global_server_config_cache();
        std::vector<std::string> texts;
        for (const auto& st : log.statements()) texts.push_back(st.sql);
        return texts;
    };
    std::vector<server::Server> served_rows;
    for (int i = 0; i < 3; ++i) served_rows.push_back(served("rec" + std::to_string(i)));
    server::Server bare = served("bare");
    server::Server resting = served("resting", 1005);
    server::Server elsewhere = served("elsewhere");
    server::Server removed = served("removed");
    make_cache();
    tick();
    for (const auto& s : served_rows)
        configs().save_config_for_server_id(s.id, "normal of " + s.name, "secure of " + s.name);
    for (const auto* s : {&resting, &elsewhere, &removed})
        configs().save_config_for_server_id(s->id, "normal of " + s->name);
    move_to_importer(elsewhere.id, 2);
    removed.removalDate = fdb::now();
    removed.save();
    cache_->servers().GetServers();  // may be due: the served set is read before the reload
    clock_ += 10;
    cache_->servers().GetServers();
    const auto few = reload_statements();

    const auto held = configs()._get_global_server_config_cache();
    std::set<std::int64_t> ids;
    for (const auto& [id, entry] : *held) ids.insert(id);
    std::set<std::int64_t> wanted;
    for (const auto& s : served_rows) wanted.insert(s.id);
    EXPECT_EQ(ids, wanted);
    for (const auto& s : served_rows) {
        const auto parts = configs().get_config_contents_for_server_id(s.id, true);
        EXPECT_EQ(parts.normal, "normal of " + s.name);
        EXPECT_EQ(parts.secure, "secure of " + s.name);
        EXPECT_EQ(held->at(s.id)->config.id, current_rows(s.id).at(0).id);
    }

    for (int i = 3; i < 30; ++i) {
        served_rows.push_back(served("rec" + std::to_string(i)));
        configs().save_config_for_server_id(served_rows.back().id, "n");
    }
    clock_ += 10;
    cache_->servers().GetServers();
    const auto many = reload_statements();
    EXPECT_EQ(configs()._get_global_server_config_cache()->size(), served_rows.size());
    EXPECT_EQ(many, few);
    EXPECT_FALSE(few.empty());
}

TEST_P(ConfigCacheTest, APartThatCannotBeStoredKeepsThePreviousConfiguration) {
    server::Server rec = served("rec");
    make_cache();
    tick();
    configs().save_config_for_server_id(rec.id, "good-normal", std::string("good-secure"));
    const auto before = current_rows(rec.id).at(0);
    const auto media_before = fdb::objects<ServerConfigMedia>().count();
    const auto files_before = std::distance(
        fs::directory_iterator(base_ / "media" / "serverconfig"), fs::directory_iterator());

    // A file size limit makes the operating system refuse the large secure part.
    constexpr rlim_t LIMIT = 32 << 20;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old;
    lowered.rlim_cur = LIMIT;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    configs().save_config_for_server_id(rec.id, "new-normal", std::string(LIMIT + 1, 's'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_GE(count_lines("save_secure_config_for_server_id for " + std::to_string(rec.id)), 1);
    auto rows = current_rows(rec.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, before.id);
    auto contents = configs().get_config_contents_for_server_id(rec.id, true);
    EXPECT_EQ(contents.normal, "good-normal");
    EXPECT_EQ(contents.secure, "good-secure");
    // Neither a row nor a file of the failed attempt is left.
    EXPECT_EQ(fdb::objects<ServerConfigMedia>().count(), media_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "media" / "serverconfig"),
                            fs::directory_iterator()),
              files_before);
}

TEST_P(ConfigCacheTest, CleanUpTakesOnlyStrayFilesOfTheExactName) {
    server::Server door = served("Door");
    server::Server front = served("Front Door");
    make_cache();
    tick();
    auto door_stray = stray(door);
    auto front_stray = stray(front);
    // A saved configuration of Door whose secure part is a file of its own: in use, kept.
    auto saved_main = stray(door);
    auto saved_secure = stray(door);
    ServerConfig saved;
    saved.server_id = door.id;
    saved.media_id = saved_main.id;
    saved.secureMedia_id = saved_secure.id;
    fdb::save(saved);

    configs().save_config_for_server_id(door.id, "door config");
    auto exists = [](const ServerConfigMedia& m) {
        return fdb::objects<ServerConfigMedia>().filter("id", Value(m.id)).exists();
    };
    EXPECT_FALSE(exists(door_stray));
    EXPECT_FALSE(file_exists(door_stray.fileData));
    EXPECT_TRUE(exists(front_stray));
    EXPECT_TRUE(file_exists(front_stray.fileData));
    EXPECT_TRUE(exists(saved_main));
    EXPECT_TRUE(exists(saved_secure));
    EXPECT_TRUE(fdb::objects<ServerConfig>().filter("id", Value(saved.id)).exists());

    configs().save_config_for_server_id(front.id, "front config");
    EXPECT_FALSE(exists(front_stray));
}

TEST_P(ConfigCacheTest, AMapIsStoredOnceAndJoinedToEachCurrentConfiguration) {
    server::Server rec = served("rec");
    make_cache();
    tick();
    configs().save_config_for_server_id(rec.id, "one");
    configs().set_map_for_server(rec.id, "map-uuid-1", "map bytes");
    configs().set_map_for_server(rec.id, "map-uuid-1", "map bytes");
    EXPECT_EQ(fdb::objects<server::ServerMap>().count(), 1);
    EXPECT_EQ(fdb::objects<server::ServerConfigServerMapJoin>().count(), 1);

    configs().save_config_for_server_id(rec.id, "two");
    configs().set_map_for_server(rec.id, "map-uuid-1", "map bytes");
    EXPECT_EQ(fdb::objects<server::ServerMap>().count(), 1);
    auto joins = fdb::objects<server::ServerConfigServerMapJoin>().all();
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_EQ(joins.back().serverConfigMedia_id, current_rows(rec.id).at(0).media_id);
}

// Recorders' configurations are saved on several write threads at once. A reload of the held
// configurations that read the database just before another thread's save must not put the
// older configuration back, or the recorder's map would be joined to that one.
TEST_P(ConfigCacheTest, ASaveOnAnotherThreadWhileTheConfigurationsAreReadStaysCurrent) {
    server::Server other = served("other");
    server::Server saving = served("saving");
    // The runner holds the reloading thread once its read is done, until the save is made.
    std::mutex lock;
    std::condition_variable changed;
    bool read_done = false, reload_done = false, go_on = false;
    std::atomic<std::thread::id> held_thread{};
    auto plain = make_run_db_query(*tdb_->db);
    RunDbQuery run = [&](const std::function<void()>& op) {
        const bool ok = plain(op);
        if (std::this_thread::get_id() == held_thread.load()) {
            std::unique_lock lk(lock);
            read_done = true;
            changed.notify_all();
            changed.wait(lk, [&] { return go_on; });
        }
        return ok;
    };
    CacheOptions o;
    o.clock = [this] { return clock_; };
    o.memory = MemoryLogSettings{};
    o.database = tdb_->db.get();
    cache_ = std::make_unique<Cache>(run, logger_, std::move(o));
    tick();
    for (const auto* s : {&other, &saving})
        configs().save_config_for_server_id(s->id, "first of " + s->name);
    const auto first = current_rows(saving.id).at(0);

    clock_ += 10;  // past the configurations' reload period
    std::thread reload([&] {
        held_thread = std::this_thread::get_id();
        configs()._get_global_server_config_cache();
        std::lock_guard lk(lock);
        reload_done = true;
        changed.notify_all();
    });
    {
        std::unique_lock lk(lock);
        changed.wait(lk, [&] { return read_done || reload_done; });
    }
    const bool reloaded_while_saving = read_done;
    configs().save_config_for_server_id(saving.id, "second of saving");
    {
        std::lock_guard lk(lock);
        go_on = true;
        changed.notify_all();
    }
    reload.join();
    ASSERT_TRUE(reloaded_while_saving) << "the configurations were not read again";

    const auto current = current_rows(saving.id).at(0);
    ASSERT_NE(current.id, first.id);
    ASSERT_TRUE(configs().get_server_config(saving.id));
    EXPECT_EQ(configs().get_server_config(saving.id)->id, current.id);
    EXPECT_EQ(configs().get_config_contents_for_server_id(saving.id).normal, "second of saving");
    EXPECT_EQ(configs().get_config_contents_for_server_id(other.id).normal, "first of other");
    configs().set_map_for_server(saving.id, "map-of-saving", "map bytes");
    EXPECT_TRUE(fdb::objects<server::ServerConfigServerMapJoin>()
                    .filter("serverConfigMedia", Value(current.media_id))
                    .exists())
        << "the map is not joined to the current configuration";
    // The restricted map is built anew from the global one: it holds the save too.
    clock_ += 10;
    held_thread = std::thread::id{};
    ASSERT_TRUE(configs()._get_server_config_cache()->count(saving.id));
    EXPECT_EQ(configs()._get_server_config_cache()->at(saving.id)->config.id, current.id);
}

// Several write threads saving their recorders' configurations at the same moment: each save is
// kept in the held configurations, none undone by another thread's.
TEST_P(ConfigCacheTest, SavesOfSeveralThreadsAtOnceAreAllKept) {
    constexpr int kThreads = 4, kPerThread = 6, kRounds = 3;
    std::vector<server::Server> recorders;
    for (int i = 0; i < kThreads * kPerThread; ++i)
        recorders.push_back(served("rec-" + std::to_string(i)));
    make_cache();
    tick();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int k = 0; k < kPerThread; ++k) {
                    const auto& rec = recorders[t * kPerThread + k];
                    try {
                        configs().save_config_for_server_id(
                            rec.id, rec.name + " round " + std::to_string(round));
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    for (const auto& rec : recorders) {
        SCOPED_TRACE(rec.name);
        const auto rows = current_rows(rec.id);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_TRUE(configs().get_server_config(rec.id));
        EXPECT_EQ(configs().get_server_config(rec.id)->id, rows[0].id);
        EXPECT_EQ(configs().get_config_contents_for_server_id(rec.id).normal,
                  rec.name + " round " + std::to_string(kRounds - 1));
    }
}

TEST_P(ConfigCacheTest, AutomaticCopiesAreMadeOncePerDueServerAndKeptToTheLimit) {
    server::Server fresh = served("fresh");
    server::Server week_old = served("eight days");
    server::Server recent = served("seven days");
    server::Server bare = served("bare");
    make_cache();
    tick();
    for (const auto* s : {&fresh, &week_old, &recent})
        configs().save_config_for_server_id(s->id, "config of " + s->name);
    // Six copies, the newest 8 days old: due, and only 5 may be kept with the new one.
    for (int i = 0; i < 6; ++i) auto_copy(week_old, std::chrono::hours(24 * (8 + i)));
    auto_copy(recent, std::chrono::hours(24 * 7 + 23));
    const auto week_old_before = auto_rows(week_old.id);

    // The copy list is read anew; then many ticks within its period, then the next period.
    tick(6);
    for (int i = 0; i < 4; ++i) tick(1);
    tick(6);
    tick(1);

    auto copies = auto_rows(fresh.id);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].media_id, current_rows(fresh.id).at(0).media_id);
    EXPECT_FALSE(copies[0].isCurrent);

    auto kept = auto_rows(week_old.id);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0].media_id, current_rows(week_old.id).at(0).media_id);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(kept[i].id, week_old_before[i - 1].id);

    EXPECT_EQ(auto_rows(recent.id).size(), 1u);
    EXPECT_TRUE(auto_rows(bare.id).empty());
    // The copies share the current configuration's file.
    EXPECT_EQ(fdb::objects<ServerConfigMedia>().count(), 3);
}

// A tick that could only decide as the last one did is skipped; the copy is still made at the
// first tick once it falls due, once a server joins, and once the copies read anew have changed.
TEST_P(ConfigCacheTest, TicksMakeACopyOnceItFallsDueOrTheServersOrTheirCopiesChange) {
    server::Server rec = served("rec");
    make_cache();
    tick();
    configs().save_config_for_server_id(rec.id, "config of rec");
    // The only copy falls due a minute from now.
    auto_copy(rec, std::chrono::hours(24 * 8) - 60s);
    tick(6);  // the copies are read anew
    for (int i = 0; i < 5; ++i) tick(10);
    EXPECT_EQ(auto_rows(rec.id).size(), 1u);
    tick(11);
    EXPECT_EQ(auto_rows(rec.id).size(), 2u);
    tick(1);
    EXPECT_EQ(auto_rows(rec.id).size(), 2u);

    // A server that joins gets its copy with the tick that first sees it.
    server::Server late = served("late");
    configs().save_config_for_server_id(late.id, "config of late");
    tick(6);
    EXPECT_EQ(auto_rows(late.id).size(), 1u);
    EXPECT_EQ(auto_rows(rec.id).size(), 2u);

    // Copies removed behind the cache's back are missed once the list is read anew.
    fdb::objects<ServerConfig>()
        .filter("server", Value(rec.id))
        .filter("autoSaved", Value(true))
        .remove(true);
    tick(1);
    EXPECT_TRUE(auto_rows(rec.id).empty()) << "the list was read before its period passed";
    tick(6);
    EXPECT_EQ(auto_rows(rec.id).size(), 1u);
    EXPECT_EQ(auto_rows(late.id).size(), 1u);
}

TEST_P(ConfigCacheTest, AnotherProcessHoldingTheConfigurationLockHoldsBackTheCopies) {
    server::Server rec = served("rec");
    make_cache();
    tick();
    configs().save_config_for_server_id(rec.id, "config");
    const fs::path lock_file = failover::server_config_lock_path(base_);
    configs().set_server_config_mutex(std::make_shared<failover::ServerConfigLock>(lock_file));

    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: its own open of the lock file, held until told to let go.
        failover::ServerConfigLock other(lock_file);
        other.lock();
        char c = 'l';
        if (::write(locked[1], &c, 1) != 1) ::_exit(2);
        if (::read(release[0], &c, 1) != 1) ::_exit(3);
        other.unlock();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);

    std::atomic<bool> done{false};
    std::thread autosave([&] {
        configs().check_and_create_new_auto_configs({rec.id});
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(auto_rows(rec.id).empty());

    ASSERT_EQ(::write(release[1], "r", 1), 1);
    autosave.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(auto_rows(rec.id).size(), 1u);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigCacheTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
