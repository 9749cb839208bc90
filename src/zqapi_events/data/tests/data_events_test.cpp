// The data classes against an in-memory reader and writer: what each set-up takes from the
// recorder session, what each save stores, and that none of them writes an event row.
#include <gtest/gtest.h>

#include "event_fakes.hpp"
#include "zqapi_events/data/data_events.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::zqapi::events {
namespace {

using testing::at;
using testing::FakeClock;

// The session side as the data classes see it; map pieces are joined as the session joins them.
class DataReader : public testing::FakeReader, public DataEventReader {
  public:
    std::optional<db::DateTime> oldest;
    std::map<std::string, std::string> partial_maps;
    std::vector<std::string> pushes_confirmed;
    std::vector<std::optional<std::string>> log_entries;  // data1 of each entry, or nothing
    std::optional<std::vector<std::string>> log_result;
    bool migration_works = true;
    int migrations = 0;

    std::optional<db::DateTime> GetOldestContentForServer() override { return oldest; }
    std::vector<std::uint32_t> live_cameras;
    void get_live_stream_details(const Payload& payload) override {
        live_cameras.push_back(payload.camera.value_or(0));
    }
    std::optional<std::string> update_get_map_data(const std::string& guid,
                                                   const std::string& data) override {
        if (!data.empty()) {
            partial_maps[guid] += data;
            return std::nullopt;
        }
        auto it = partial_maps.find(guid);
        if (it == partial_maps.end()) return std::nullopt;
        std::string whole = it->second;
        partial_maps.erase(it);
        return whole;
    }
    void update_push_map_data(const std::string& guid) override {
        pushes_confirmed.push_back(guid);
    }
    std::optional<std::vector<std::string>> update_get_log_data(
        const std::optional<Record>& entry) override {
        log_entries.push_back(entry ? std::optional(entry->Get("data1").AsText()) : std::nullopt);
        return log_result;
    }
    bool migrate_system_to_secure_passwords(const std::string&, const std::string&) override {
        ++migrations;
        return migration_works;
    }
};

class DataWriter : public testing::FakeWriter, public DataEventWriter {
  public:
    std::optional<std::string> request_identifier, auto_log_request;
    std::vector<FailbackProgress> reports;

    void SaveOldestContentForServer(std::optional<db::DateTime> oldest) override {
        calls.push_back("SaveOldestContentForServer " + t(oldest));
    }
    void set_server_map(const std::string& id, const std::string& blob) override {
        calls.push_back("set_server_map " + id + " " + blob);
    }
    void save_ldap_user_info(const std::map<std::string, std::string>& names) override {
        std::string text = "save_ldap_user_info";
        for (const auto& [k, v] : names) text += " " + k + "=" + v;
        calls.push_back(text);
    }
    void save_spare_server_failover_status(std::int64_t state) override {
        calls.push_back("save_spare_server_failover_status " + std::to_string(state));
    }
    void save_server_failback_status(std::int64_t state, const FailbackProgress& r) override {
        calls.push_back("save_server_failback_status " + std::to_string(state));
        reports.push_back(r);
    }
    void save_server_failback_reset_status(std::int64_t state, const FailbackProgress& r) override {
        calls.push_back("save_server_failback_reset_status " + std::to_string(state));
        reports.push_back(r);
    }
    std::optional<std::string> get_request_identifier() override { return request_identifier; }
    std::optional<std::string> check_auto_log_request() override { return auto_log_request; }
    void set_server_log(const std::vector<std::string>& lines) override {
        calls.push_back("set_server_log " + std::to_string(lines.size()));
    }
    void save_vms_audit_log(const std::vector<std::string>& lines) override {
        calls.push_back("save_vms_audit_log " + std::to_string(lines.size()));
    }
    void process_enhanced_auth_action(std::int64_t status) override {
        calls.push_back("process_enhanced_auth_action " + std::to_string(status));
    }
    // The calls other than the factory's shakes.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c != "shake_the_cache") out.push_back(c);
        return out;
    }
};

const ZqapiEventRegistry& registry() {
    static const ZqapiEventRegistry r(data_event_classes());
    return r;
}

class DataEventsTest : public ::testing::Test {
  protected:
    // The event of that kind as the connection makes it: built, set up, its callback step run.
    ZqapiEventPtr raise(std::int64_t kind, ZqapiEventPayload payload) {
        payload.dbServerId = 3;
        ZqapiEventFactory factory(reader, writer, utils::make_null_logger(), &registry());
        auto event = factory.CreateZqapiEvent(kind, payload);
        if (event) event->required_to_read_in_callback(ZqapiEventReaderPtr(reader));
        if (event) event->forget_callback_data();
        return event;
    }
    static ZqapiEventPayload value(std::variant<std::int64_t, std::string> v) {
        ZqapiEventPayload p;
        p.value = std::move(v);
        return p;
    }
    static ZqapiEventPayload with_record(std::int64_t v, Record r) {
        ZqapiEventPayload p = value(v);
        p.zqapi_data = std::move(r);
        return p;
    }

    FakeClock clock;
    std::shared_ptr<DataReader> reader = std::make_shared<DataReader>();
    std::shared_ptr<DataWriter> writer = std::make_shared<DataWriter>();
};

TEST_F(DataEventsTest, MapPiecesAreJoinedInOrderAndStoredOnceTheMapEnds) {
    const std::vector<std::uint8_t> pieces[] = {{'a', 'b'}, {'c'}, {'\0', 'd'}};
    std::vector<ZqapiEventPtr> events;
    for (const auto& bytes : pieces) {
        ZqapiEventPayload p = value(std::string("map-7"));
        p.zqapi_data = std::span<const std::uint8_t>(bytes);
        events.push_back(raise(kBinaryDataKind, p));
    }
    events.push_back(raise(kBinaryDataKind, value(std::string("map-7"))));  // the end
    for (auto& e : events) {
        ASSERT_TRUE(e);
        e->save();
        EXPECT_TRUE(e->saveCalled());
    }
    EXPECT_EQ(writer->writes(),
              (std::vector<std::string>{std::string("set_server_map map-7 abc\0d", 26)}));

    // An end without pieces (a map nobody was collecting) stores nothing; a push confirmed
    // goes back to the session under its id.
    raise(kBinaryDataKind, value(std::string("map-8")))->save();
    raise(kBinaryStoredKind, value(std::string("map-9")))->save();
    EXPECT_EQ(writer->writes().size(), 1u);
    EXPECT_EQ(reader->pushes_confirmed, std::vector<std::string>{"map-9"});
}

TEST_F(DataEventsTest, LogLinesGoToTheWaitingRequestOrTheAutomaticAuditLog) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> lines;
        std::optional<std::string> request, automatic;
        std::vector<std::string> writes;
    };
    const std::vector<std::string> two{"line 1", "line 2"};
    const Case cases[] = {
        {"log not complete yet", std::nullopt, "req_1", "auto_1", {}},
        {"diagnostics request waits", two, "req_1", "auto_1", {"set_server_log 2"}},
        {"automatic audit request", two, std::nullopt, "auto_1", {"save_vms_audit_log 2"}},
        {"nobody asked", two, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writer->calls.clear();
        reader->log_result = c.lines;
        writer->request_identifier = c.request;
        writer->auto_log_request = c.automatic;
        auto e = raise(kServerLogDataKind,
                       with_record(1, Record::Make<_ZQAPI_ServerLogPayload>(
                                          {{"time", Value(std::int64_t{1'800'000'000})},
                                           {"data1", Value("login")}})));
        ASSERT_TRUE(e);
        e->save();
        EXPECT_EQ(writer->writes(), c.writes);
    }
    // Each entry reached the session while its record was still there; the end entry (no
    // data) is handed on as nothing.
    raise(kServerLogDataKind, value(0));
    ASSERT_EQ(reader->log_entries.size(), 5u);
    EXPECT_EQ(reader->log_entries[0], std::optional<std::string>("login"));
    EXPECT_EQ(reader->log_entries[4], std::nullopt);
}

TEST_F(DataEventsTest, SecondReviewerAndMigrationResultsReportTheEnhancedAuthAction) {
    struct Case {
        const char* what;
        std::int64_t kind, value;
        bool migration_works;
        int migrations;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"reviewer accepted, migration works", kSecondReviewerAuthenticationKind, 0, true, 1, {}},
        {"reviewer accepted, migration fails",
         kSecondReviewerAuthenticationKind,
         0,
         false,
         1,
         {"process_enhanced_auth_action 0"}},
        {"reviewer refused",
         kSecondReviewerAuthenticationKind,
         1,
         true,
         0,
         {"process_enhanced_auth_action 0"}},
        {"migration succeeded",
         kSecureUserMigrationKind,
         1,
         true,
         0,
         {"process_enhanced_auth_action 1"}},
        {"migration status 0", kSecureUserMigrationKind, 0, true, 0, {}},
        {"migration failed",
         kSecureUserMigrationKind,
         -3,
         true,
         0,
         {"process_enhanced_auth_action 0"}},
        {"migration status 2",
         kSecureUserMigrationKind,
         2,
         true,
         0,
         {"process_enhanced_auth_action 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writer->calls.clear();
        reader->migrations = 0;
        reader->migration_works = c.migration_works;
        auto e = raise(c.kind, value(c.value));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->get_batch_type(), static_cast<std::int64_t>(EventBatchType::replace_last));
        e->save();
        EXPECT_EQ(reader->migrations, c.migrations);
        EXPECT_EQ(writer->writes(), c.writes);
    }
}

TEST_F(DataEventsTest, RunningSinceIsTheEventTimeBeforeTheWindowRoundsIt) {
    auto e =
        raise(kServerRunningSinceKind,
              with_record(
                  1, Record::Make<_ZQAPI_Payload>({{"time", Value(std::int64_t{1'799'999'987})}})));
    ASSERT_TRUE(e);
    e->round_timestamp(true);  // as the batcher does when the window closes
    e->save();
    EXPECT_EQ(writer->writes(), std::vector<std::string>{"UpdateServer runningSince=" +
                                                         db::format_datetime(at(1'799'999'987))});
    // Without a time of its own the event's receipt counts.
    writer->calls.clear();
    clock.set(1'800'000'100);
    raise(kServerRunningSinceKind, value(1))->save();
    EXPECT_EQ(writer->writes(), std::vector<std::string>{"UpdateServer runningSince=" +
                                                         db::format_datetime(at(1'800'000'100))});
}

TEST_F(DataEventsTest, HardwareFieldsGoToTheServerRowAndAnEmptyCopyChangesNothing) {
    auto e =
        raise(kServerHwInfoKind, with_record(0, Record::Make<_ZQAPI_HwInfoPayload>(
                                                    {{"operatingSystem", Value("Linux")},
                                                     {"motherboardVendor", Value("Acme")},
                                                     {"motherboardModel", Value("B1")},
                                                     {"biosVendor", Value("Bios Co")},
                                                     {"biosVersion", Value("1.2")},
                                                     {"processors", Sequence{"cpu0", "cpu1"}},
                                                     {"memory", Value(std::uint64_t{1} << 34)}})));
    ASSERT_TRUE(e);
    e->save();
    EXPECT_EQ(writer->writes(),
              std::vector<std::string>{
                  "UpdateServer operatingSystem=Linux motherboardVendor=Acme motherboardModel=B1 "
                  "biosVendor=Bios Co biosVersion=1.2 processors=[\"cpu0\",\"cpu1\"] "
                  "memoryTotal=17179869184"});
    writer->calls.clear();
    raise(kServerHwInfoKind, value(0))->save();
    EXPECT_TRUE(writer->writes().empty());
}

TEST_F(DataEventsTest, FailoverAndFailbackReportsCarryTheValueAndTheReport) {
    const Record report = Record::Make<_ZQAPI_FailbackPayload>({{"agentPort", Value(28774u)},
                                                                {"progress", Value(40)},
                                                                {"time", Value(std::int64_t{9})},
                                                                {"ms", Value(5u)},
                                                                {"failCount", Value(2u)}});
    raise(kFailoverStatusKind, value(3))->save();
    raise(kFailbackStatusKind, with_record(4, report))->save();
    raise(kFailbackSpareResetStatusKind, with_record(5, report))->save();
    // Only rule actions come with the type: no event row is written.
    EXPECT_EQ(writer->writes(), (std::vector<std::string>{"save_spare_server_failover_status 3",
                                                          "save_server_failback_status 4",
                                                          "save_server_failback_reset_status 5"}));
    ASSERT_EQ(writer->reports.size(), 2u);
    for (const auto& r : writer->reports) {
        EXPECT_EQ(r.agent_port, 28774);
        EXPECT_EQ(r.progress, 40);
        EXPECT_EQ(r.fail_count, 2u);
        EXPECT_EQ(r.ms, 5);
    }
    // Three classes share the failover type; the failover status is the one it resolves to.
    const auto* cls = ZqapiEventRegistry(data_event_classes()).for_db_event_type(10016);
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->name, "FailoverStatusEvent");
}

TEST_F(DataEventsTest, OldestContentDirectoryNamesAndLiveFrames) {
    reader->oldest = at(1'700'000'000);
    auto storage = raise(kStorageAgeKind, value(1));
    reader->oldest.reset();  // read at set-up, not at save
    storage->save();
    raise(kLdapUsersKind,
          with_record(1, Record::Make<_ZQAPI_LdapUsersPayload>(
                             {{"users", Sequence{Value(Mapping{{"ldapId", Value("anna")},
                                                               {"ldapName", Value("Anna K")}})}}})))
        ->save();
    EXPECT_EQ(writer->writes(), (std::vector<std::string>{"SaveOldestContentForServer 1700000000",
                                                          "save_ldap_user_info anna=Anna K"}));

    writer->calls.clear();
    auto live = raise(kLiveVideoKind,
                      with_record(1, Record::Make<_ZQAPI_Payload>({{"camera", Value(4u)}})));
    ASSERT_TRUE(live);
    live->save();
    EXPECT_EQ(reader->live_cameras, std::vector<std::uint32_t>{4});
    EXPECT_TRUE(writer->writes().empty());
}

}  // namespace
}  // namespace kestrane::zqapi::events
