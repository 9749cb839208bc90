// The failover tables' fixed data and maps, the issue-list rule, the count subqueries as SQL
// Server text, the cache, the shared functions and the server configuration lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "failover/cache.hpp"
#include "failover/config_lock.hpp"
#include "failover/models.hpp"
#include "failover/services.hpp"

namespace kestrane::failover {
namespace {

using nlohmann::json;

// Picks the row by its member name and passes on id, display name and description by position, so
// the order here must match the fields of the issue type. The row's bit is not carried over.
ServerCompatibilityIssueTypes type(const char* member) {
    const auto& t = FAILOVER_COMPAT_TYPES()[member];
    return {t.id, t.displayName, t.description};
}

// Keeps the list's own order, so a comparison with the result checks the order of the issues as
// well as which ones are there.
std::vector<std::int64_t> ids(const IssueTypeList& list) {
    std::vector<std::int64_t> out;
    for (auto& t : list) out.push_back(t.id);
    return out;
}

TEST(FailoverStaticData, FixedIdsTextsAndRecorderValues) {
    EXPECT_EQ(FAILOVER_STATUSES()["SpareLive"].id, 5);
    EXPECT_EQ(FAILOVER_STATUSES()["SpareLive"].name, "Spare In Use");
    EXPECT_EQ(FAILBACK_STATUSES()["NoneStatus"].id, 0);
    EXPECT_EQ(FAILBACK_STATUSES()["RestartFailback"].name, "Restarting Data Restore");
    EXPECT_EQ(FAILBACK_OPTIONS()["Automatic"].id, AUTOMATIC_FAILBACK_ID);
    EXPECT_EQ(FAILOVER_OPTIONS()["AutomaticFailover"].name, "Automatic Failover");
    // Issue types skip id 8; the bit of id n is 2^(n-1).
    std::vector<std::int64_t> type_ids;
    // Each row is checked against its bit and both maps: id 7 gives 1 << 6 = 64, id 9 gives 256
    // and id 16 gives 32768. The value 128, which id 8 would have, stays without a type.
    for (auto& t : FAILOVER_COMPAT_TYPES().values()) {
        type_ids.push_back(t.id);
        EXPECT_EQ(t.bit, std::int64_t{1} << (t.id - 1)) << t.displayName;
        EXPECT_EQ(FAILOVER_COMPAT_ENUM_VALUE_TO_DB_ID().at(t.bit), t.id);
        EXPECT_EQ(FAILOVER_COMPAT_DB_ID_TO_ENUM_VALUE().at(t.id), t.bit);
    }
    // Compares a vector, not a set, so the order of values() and the gap between 7 and 9 are fixed
    // along with the ids.
    EXPECT_EQ(type_ids,
              (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}));
    // Recorder failover states without a status (decommission pending, not permitted,
    // decommission error) map to nothing.
    for (std::int64_t unmapped : {101, -102, -103})
        EXPECT_FALSE(FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID().contains(unmapped));
    // The way back must give the same value for every entry. If two recorder values shared one id,
    // the reverse map could hold only one of them and the loop would fail on the other.
    for (auto [value, id] : FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID())
        EXPECT_EQ(FAILOVER_STATUS_DB_ID_TO_ENUM_VALUE().at(id), value);
    EXPECT_EQ(FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID().at(104), 5);
}

TEST(FailoverStaticData, CompatibilityMapCheckedAgainstTheRecorderEnumeration) {
    EXPECT_NO_THROW(check_compat_enum_map());
    // 0 has no issue type of its own and still passes, as it has no bit set. 32768 is 2^15, the
    // bit of id 16, the highest in the table.
    const std::int64_t known[] = {0, 1, 2, 32768};
    EXPECT_NO_THROW(check_compat_enum_values(known));
    // Two values are unknown here: 128 would be id 8 and 65536 would be id 17. The expected
    // message names only 128, so the check ends at the first one it meets.
    const std::int64_t with_new[] = {0, 1, 128, 65536};
    try {
        check_compat_enum_values(with_new);
        // Reached only when nothing was thrown. Without it a check that accepts every value would
        // pass the test, since the comparison of the message sits in the handler.
        FAIL() << "a warning bit without an issue type passed";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Failover enum needs to be updated to match new API value: 128");
    }
}

TEST(FailoverIssueList, NotSupportedStandsAlone) {
    struct Case {
        std::vector<const char*> added;
        std::vector<std::int64_t> expected;
    };
    // In the first case the list holds Memory, is reduced to id 1 when NotSupported arrives, and
    // then ignores CaptureCard. The fourth case shows that adding NotSupported a second time does
    // not store it twice.
    const Case cases[] = {
        {{"Memory", "NotSupported", "CaptureCard"}, {1}},
        {{"NotSupported"}, {1}},
        {{"Memory", "Plugins", "Ldap"}, {3, 4, 10}},
        {{"NotSupported", "Version", "NotSupported"}, {1}},
        {{"Version", "Memory", "NotSupported"}, {1}},
        {{}, {}},
    };
    // add_issue_type changes the list it is given, so each case starts with a list of its own and
    // adds the members in the order written.
    for (const auto& c : cases) {
        IssueTypeList list;
        for (auto* m : c.added) add_issue_type(list, type(m));
        EXPECT_EQ(ids(list), c.expected) << c.added.size() << " added";
    }
}

TEST(FailoverCountQueries, SqlServerTextAndPostgreSqlQuoting) {
    // The subquery refers to failover_failovergroup.id without selecting from that table, so it
    // works only inside a query over the groups, where it counts the members of the current row.
    // Members whose server has a removal date are not counted.
    EXPECT_EQ(PROTECTED_SERVER_COUNT().at("mssql"),
              "SELECT COUNT(*) FROM failover_failovergroupserver WHERE "
              "failover_failovergroupserver.failoverGroup_id = failover_failovergroup.id AND "
              "failover_failovergroupserver.server_id NOT IN (SELECT id FROM server_server WHERE "
              "removalDate IS NOT NULL)");
    EXPECT_EQ(SPARE_SERVER_COUNT().at("mssql"),
              "SELECT COUNT(*) FROM failover_failovergroupspare WHERE "
              "failover_failovergroupspare.failoverGroup_id = failover_failovergroup.id AND "
              "failover_failovergroupspare.server_id NOT IN (SELECT id FROM server_server WHERE "
              "removalDate IS NOT NULL)");
    EXPECT_EQ(PROTECTED_SERVER_COUNT().at("mysql"), PROTECTED_SERVER_COUNT().at("mssql"));
    // PostgreSQL folds unquoted names to lower case, so the mixed-case columns failoverGroup_id
    // and removalDate have to be quoted to be found. SQLite accepts the same quoting and shares
    // the text.
    const std::string& pg = SPARE_SERVER_COUNT().at("pgsql");
    EXPECT_NE(pg.find("failover_failovergroupspare.\"failoverGroup_id\" = "), std::string::npos);
    EXPECT_NE(pg.find("WHERE \"removalDate\" IS NOT NULL"), std::string::npos);
    EXPECT_EQ(SPARE_SERVER_COUNT().at("sqlite"), pg);
    EXPECT_EQ(PROTECTED_SERVER_COUNT().size(), 4u);
}

TEST(FailoverSlugCut, SqlServerUsesItsLengthFunction) {
    EXPECT_EQ(slug_cut_sql(db::Engine::SQLServer),
              std::vector<std::string>{"UPDATE failover_failovergroup SET slug = "
                                       "SUBSTRING(slug, 1, 127) WHERE LEN(slug) >= 127"});
    // Each underscore in a LIKE pattern matches exactly one character, so 127 of them and a %
    // match slugs of 127 characters or more, the same rows that LEN(slug) >= 127 selects.
    const std::string other = slug_cut_sql(db::Engine::PostgreSQL).at(0);
    EXPECT_NE(other.find("LIKE '" + std::string(127, '_') + "%'"), std::string::npos);
}

// Equality looks at the row id and the failback status, the hash at the id alone. That is valid
// for a hash container: equal records must have equal hashes, while unequal ones may share one.
TEST(FailoverRecords, LogsAndPairingsCompareByRowAndStatusButHashByRow) {
    FailoverLog a;
    a.id = 4;
    a.failbackStatus_id = 3;
    FailoverLog b = a;
    b.failbackStatus_id = 5;
    FailoverLog c = a;
    c.failbackCompletion = 80;  // other fields do not take part
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(FailoverLog::Hash()(a), FailoverLog::Hash()(b));
    // b has the same hash as the stored a, so the set finds the candidate and then rejects it by
    // comparing the status. c differs only in a field that is not compared and counts as present.
    std::unordered_set<FailoverLog, FailoverLog::Hash> logs{a};
    EXPECT_FALSE(logs.contains(b));
    EXPECT_TRUE(logs.contains(c));

    FailedOverServer p;
    p.id = 9;
    FailedOverServer q = p;
    // For pairings it is manualFailback that takes part in the comparison. A changed
    // manualFailover, as in r, leaves two records equal.
    q.manualFailback = db::now();
    FailedOverServer r = p;
    r.manualFailover = db::now();
    EXPECT_NE(p, q);
    EXPECT_EQ(p, r);
    EXPECT_EQ(FailedOverServer::Hash()(p), FailedOverServer::Hash()(q));
    FailedOverServer other = p;
    other.id = 10;
    EXPECT_NE(p, other);
}

TEST(FailoverCacheTest, ConnectionTimeIsThatOfTheLastChangeOfTheFlag) {
    FailoverCache cache;
    // A server never reported reads as disconnected without a time. The flag alone therefore does
    // not tell it from a stored disconnect.
    EXPECT_EQ(cache.get_server_connection_status(3), (ConnectionStatus{false, std::nullopt}));
    cache.set_server_connection_status(3, true, "2026-12-29T10:00:00+00:00");
    // Repeats the flag already stored, so the time stays at 10:00. The report at 10:07 changes the
    // flag and with it the time.
    cache.set_server_connection_status(3, true, "2026-12-29T10:05:00+00:00");
    EXPECT_EQ(cache.get_server_connection_status(3).second, "2026-12-29T10:00:00+00:00");
    cache.set_server_connection_status(3, false, "2026-12-29T10:07:00+00:00");
    EXPECT_EQ(cache.get_server_connection_status(3),
              (ConnectionStatus{false, "2026-12-29T10:07:00+00:00"}));
    // A first report of "disconnected" is stored too.
    cache.set_server_connection_status(4, false, "2026-12-29T11:00:00+00:00");
    // The reported flag equals the default for an unknown server. Storing only what differs from
    // that default would lose this first report, and its time with it.
    EXPECT_TRUE(cache.has_server_connection_status(4));
}

TEST(FailoverCacheTest, TablesMembershipsIssuesAndSparePermissions) {
    FailoverCache cache;
    // The arguments are groups, spares, protected members and pairings, in that order. Protected
    // members carry a row id of their own, while issues and pairings name a spare by its server
    // id.
    cache.set_db_failover_groups({{{"id", 1}, {"timeoutInSeconds", 30}}},
                                 {{{"server_id", 11}, {"failoverGroup_id", 1}},
                                  {{"server_id", 12}, {"failoverGroup_id", 1}}},
                                 {{{"id", 7}, {"server_id", 21}, {"failoverGroup_id", 1}},
                                  {{"id", 8}, {"server_id", 22}, {"failoverGroup_id", 1}}},
                                 {});
    EXPECT_EQ(cache.get_all_protected_server_ids(), (std::vector<std::int64_t>{21, 22}));
    EXPECT_EQ(cache.get_all_failover_server_ids(), (std::vector<std::int64_t>{11, 12, 21, 22}));
    cache.set_spare_server_issues({{{"compatibilityIssueType_id", 3},
                                    {"failoverGroupServer_id", 7},
                                    {"failoverGroupSpare_id", 11}},
                                   {{"compatibilityIssueType_id", 5},
                                    {"failoverGroupServer_id", 7},
                                    {"failoverGroupSpare_id", 11}},
                                   {{"compatibilityIssueType_id", 2},
                                    {"failoverGroupServer_id", 8},
                                    {"failoverGroupSpare_id", 11}}});
    // The call takes server ids, but the issues refer to the protected member's row. Server 21 is
    // found as row 7, which gives issues 3 and 5; issue 2 belongs to row 8, server 22.
    EXPECT_EQ(cache.get_spare_server_issues_for_protected_server(11, 21),
              (std::vector<std::int64_t>{3, 5}));
    EXPECT_TRUE(cache.get_spare_server_issues_for_protected_server(12, 21).empty());
    // No longer a protected member: nothing.
    EXPECT_TRUE(cache.get_spare_server_issues_for_protected_server(11, 99).empty());

    cache.append_db_pairing({{"id", 1}, {"failoverGroupSpare_id", 11}});
    EXPECT_EQ(cache.get_db_pairings().size(), 1u);

    // An absent key differs from an empty map: copied already, nothing more to do.
    EXPECT_FALSE(cache.get_spare_custom_permissions(11));
    cache.set_spare_custom_permissions(11, {});
    EXPECT_TRUE(cache.get_spare_custom_permissions(11));
    // The map for spare 11 exists but has no entry 4, so the single lookup gives no value even
    // though the whole map is present.
    EXPECT_FALSE(cache.get_spare_custom_permission(11, 4));
    cache.set_spare_custom_permissions(11, {{4, 40}});
    EXPECT_EQ(cache.get_spare_custom_permission(11, 4), 40);
    cache.delete_spare_custom_permissions(11);
    EXPECT_FALSE(cache.get_spare_custom_permissions(11));
    cache.set_spare_device_permissions(12, {5, 6});
    EXPECT_EQ(cache.get_spare_device_permissions(12), (std::vector<std::int64_t>{5, 6}));
    cache.delete_spare_device_permissions(12);
    EXPECT_FALSE(cache.get_spare_device_permissions(12));

    EXPECT_FALSE(cache.get_db_server_config(21));
    cache.set_db_server_config_map({{21, {{"id", 3}, {"media_id", 4}}}});
    EXPECT_EQ(cache.get_db_server_config(21)->at("media_id"), 4);
}

TEST(FailoverSharedFunctions, FindInListAndStatusGroups) {
    // An empty list, a value not found and a key that no row has all give an empty result. With
    // several matches the first row wins, here the one with id 1.
    EXPECT_FALSE(find_in_list("server_id", 3, {}));
    Records rows = {{{"id", 1}, {"server_id", 3}}, {{"id", 2}, {"server_id", 3}}};
    EXPECT_EQ(find_in_list("server_id", 3, rows)->at("id"), 1);
    EXPECT_FALSE(find_in_list("server_id", 4, rows));
    EXPECT_FALSE(find_in_list("missing", 3, rows));
    // Walks 0 to 12 so that the statuses in neither group are checked too: 8, for example, is
    // neither running nor stopped. No status is in both groups.
    for (std::int64_t s = 0; s <= 12; ++s) {
        EXPECT_EQ(is_failback_running(s), s == 3 || s == 5) << s;
        EXPECT_EQ(is_failback_stopped_or_error(s), s == 4 || s == 6 || s == 9 || s == 10) << s;
    }
    EXPECT_FALSE(is_failback_running(std::nullopt));
}

TEST(FailoverCacheTest, ActiveLogStatusChangesInPlaceBySide) {
    FailoverCache cache;
    cache.set_active_logs({{{"id", 1}, {"spareServer_id", 11}, {"protectedServer_id", 21}},
                           {{"id", 2}, {"spareServer_id", 12}, {"protectedServer_id", 21}}});
    // Returns how many logs were changed. Status 5 goes to both logs of protected server 21; the
    // next call then overwrites only the log of spare 11 with 8.
    EXPECT_EQ(cache.set_active_log_status("protectedServer_id", 21, 5), 2);
    EXPECT_EQ(cache.set_active_log_status("spareServer_id", 11, 8), 1);
    auto logs = cache.get_active_logs();
    EXPECT_EQ(logs[0]["failbackStatus_id"], 8);
    EXPECT_EQ(logs[1]["failbackStatus_id"], 5);
}

TEST(FailoverConfigLock, HeldByAnotherProcessIsNotTaken) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("kn_cfglock_" + std::to_string(::getpid())) / "server_config.lock";
    // The test never creates the directory of this file, so taking the lock has to work when the
    // directory is not there yet.
    ServerConfigLock lock(file);
    // The child writes one byte once it holds the lock. Without this signal the parent could try
    // first and get the lock before the child does.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither returns into the test runner to go on with
    // further tests nor runs the exit handlers copied from the parent.
    if (child == 0) {
        // Makes its own lock object after the fork, as an unrelated process would, and does not
        // use the one inherited from the parent.
        ServerConfigLock theirs(file);
        theirs.lock();
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        // Keeps the lock for half a second after the signal, so that the parent's try_lock meets
        // it while it is held and the lock() after it really has to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        theirs.unlock();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_FALSE(lock.try_lock());
    lock.lock();  // waits for the other process to let go
    // Threads of one process exclude each other as well.
    bool other_thread_got_it = true;
    // The join comes before the flag is read, so the two threads do not race on it. The flag
    // starts as true, so the check below passes only if try_lock really returned false.
    std::thread([&] { other_thread_got_it = lock.try_lock(); }).join();
    EXPECT_FALSE(other_thread_got_it);
    lock.unlock();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
    std::filesystem::remove_all(file.parent_path());
}

}  // namespace
}  // namespace kestrane::failover
