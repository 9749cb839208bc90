// The configuration and secure-users events against an in-memory reader and writer: what the
// set-up reads, the order in which the save stores it, the serial ports' rows by their real
// kind, and the secure-password hold: nothing is stored until the secure users arrive, and the
// configuration is stored once whichever of the two saves runs first.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <thread>

#include "config_event_fakes.hpp"
#include "importerlibs/connection/config_events.hpp"
#include "rules/decision_tree.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::importerlibs {
namespace {

namespace ev = zqapi::events;
using ev::SerialPortKind;
using importerlibs::testing::ConfigReader;

// Stands in for the database: each override appends one line of text to the inherited call list,
// so a test compares the order of the steps as well as their arguments in a single vector.
class ConfigWriter : public ev::testing::FakeWriter, public ConfigEventWriter {
  public:
    int failures_left = 0;  // save_server_config calls that fail first
    // The line for process_user_config carries no content, so the snapshots are kept here for
    // tests that look at the users themselves.
    std::vector<UserConfigSnapshot> user_configs;

    void save_config_data(const std::optional<USER_CONFIG_DATA>& d) override {
        // An absent structure is written as "-", while a present one with an empty name leaves a
        // trailing space, which is why several tests expect "save_config_data ".
        calls.push_back("save_config_data " + (d ? d->servername : "-"));
    }
    void close_events_for_disabled_or_removed_serial_ports(const std::set<std::int32_t>& ids,
                                                           db::DateTime) override {
        std::string text = "close serial";
        // The set iterates in ascending order, so ports 9 and 4 are recorded as "close serial 4 9"
        // whatever order they were found in. The time argument is not recorded.
        for (auto id : ids) text += " " + std::to_string(id);
        calls.push_back(text);
    }
    void set_failover_state(std::int32_t s) override {
        calls.push_back("set_failover_state " + std::to_string(s));
    }
    void set_failback_state(std::int32_t s) override {
        calls.push_back("set_failback_state " + std::to_string(s));
    }
    void save_server_config(const std::string& normal,
                            const std::optional<std::string>& secure) override {
        // The throw comes before the call is recorded: a failed attempt leaves the lines of the
        // earlier steps but none for this one.
        if (failures_left > 0) {
            --failures_left;
            throw std::runtime_error("database gone");
        }
        calls.push_back("save_server_config " + normal + " " + secure.value_or("-"));
    }
    void process_user_config(UserConfigSnapshot u) override {
        calls.push_back("process_user_config");
        user_configs.push_back(std::move(u));
    }
    // The calls other than the factory's shakes and the serial events' camera checks.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c != "shake_the_cache") out.push_back(c);
        return out;
    }
};

// Built once and kept for the whole run, because each factory is handed a pointer to it.
const ev::ZqapiEventRegistry& registry() {
    static const ev::ZqapiEventRegistry r({&ConfigEvent::Class(), &SecureUserConfigEvent::Class(),
                                           &SettingsExportEvent::Class(),
                                           &ev::SerialDisconnectedEvent::Class()});
    return r;
}

class ConfigEventsTest : public ::testing::Test {
  protected:
    // Plays the part of the library callback: creates the event and lets it do its reading, but
    // leaves save() to the caller. Reader and writer are taken from the members at the time of the
    // call, so a test must prepare or replace them before raising.
    ev::ZqapiEventPtr raise(std::int64_t kind, std::int64_t value) {
        ev::ZqapiEventPayload payload;
        payload.value = value;
        // The same id as in the user snapshot below and in the log text that the export test looks
        // for.
        payload.dbServerId = 3;
        ev::ZqapiEventFactory factory(reader, writer, logger, &registry());
        auto event = factory.CreateZqapiEvent(kind, payload);
        if (event) event->required_to_read_in_callback(ev::ZqapiEventReaderPtr(reader));
        return event;
    }
    // Null when no event was created or when it is of another class, so tests assert the result
    // before they rely on it.
    std::shared_ptr<ConfigEvent> config(std::int64_t value = kConfigSubtypeUpdate) {
        return std::dynamic_pointer_cast<ConfigEvent>(raise(kConfigKind, value));
    }
    // Changes the reader that is current now, so it has to run after a reader is replaced and
    // before config(). The user starts with a plain text password, which lets a test see whether
    // the secure users' credential took its place.
    void secure_passwords_on() {
        reader->data->secure_password_enabled = true;
        UserConfigSnapshot u;
        u.server_id = 3;
        RecorderUser anna;
        anna.password = std::string("anna-secret");
        u.users = {{"anna", anna}};
        reader->users = u;
    }

    ev::testing::FakeClock clock;
    // Must be declared before the logger, whose initializer uses it: members are initialized in
    // declaration order. It keeps the last 256 messages.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    utils::Logger logger = [this] {
        auto l = std::make_shared<spdlog::logger>("config-events-test", sink);
        // A new spdlog logger starts at info level, which would keep debug messages from the sink.
        l->set_level(spdlog::level::debug);
        return l;
    }();
    std::shared_ptr<ConfigReader> reader = std::make_shared<ConfigReader>();
    std::shared_ptr<ConfigWriter> writer = std::make_shared<ConfigWriter>();
};

TEST_F(ConfigEventsTest, AnUpdateIsSetUpAndSavedInOrder) {
    reader->data->servername = "NVR 1";
    reader->users = UserConfigSnapshot{};
    auto e = config();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->openingEvent());
    EXPECT_TRUE(reader->received);
    // Windowed: the set-up marked the reader as configured before the batcher asks.
    EXPECT_EQ(e->batch_type(), ev::EventBatchType::replace_last);
    // The event keeps the maps in the reader's order, m2 before m1. The request further down is a
    // set, so the same two compare there as m1, m2.
    EXPECT_EQ(e->uuids_of_known_maps(), (std::vector<std::string>{"m2", "m1"}));
    e->save();
    EXPECT_TRUE(e->saveCalled());
    // The final "-" is the absent secure blob. The user configuration is handed over only after
    // the configuration itself is stored.
    EXPECT_EQ(writer->writes(),
              (std::vector<std::string>{"save_config_data NVR 1", "set_failover_state 2",
                                        "set_failback_state -1", "save_server_config normal-blob -",
                                        "process_user_config"}));
    EXPECT_EQ(reader->map_requests, (std::vector<std::set<std::string>>{{"m1", "m2"}}));
    for (const char* step :
         {"save_config_data_time", "save_server_config_time", "set_failback_state_time",
          "set_failover_state_time", "process_user_config_time", "saving_serial_events_time"})
        EXPECT_EQ(e->timings().count(step), 1u) << step;
    // With no port to close, the closing step is skipped and leaves no timing, whereas the step
    // that saves serial events is timed even when it has none.
    EXPECT_EQ(e->timings().count("close_events_for_disabled_or_removed_serial_ports_time"), 0u);

    // The queue item running the save again stores nothing twice.
    e->save();
    EXPECT_EQ(writer->writes().size(), 5u);
}

TEST_F(ConfigEventsTest, AnswersOtherThanAnUpdateReadAndStoreNothing) {
    for (std::int64_t subtype : {65535, 65536}) {
        SCOPED_TRACE(subtype);
        auto e = config(subtype);
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->openingEvent());
        // Before any configuration the answer is not held in a window.
        EXPECT_EQ(e->batch_type(), ev::EventBatchType::none);
        e->save();
        // Not one reader call: the subtype is checked before anything is fetched from the
        // recorder.
        EXPECT_TRUE(reader->calls.empty());
        EXPECT_TRUE(writer->writes().empty());
    }
}

TEST_F(ConfigEventsTest, ABlobThatCannotBeReadLeavesTheStoredConfigurationAlone) {
    // An empty blob stands for a failed read. The steps that do not depend on it still run, but
    // save_server_config and the map request are skipped. No users are set here, so
    // process_user_config would be missing in either case.
    reader->blob.clear();
    auto e = config();
    e->save();
    EXPECT_EQ(writer->writes(),
              (std::vector<std::string>{"save_config_data ", "set_failover_state 2",
                                        "set_failback_state -1"}));
    EXPECT_TRUE(reader->map_requests.empty());
}

TEST_F(ConfigEventsTest, SerialPortsOpenWithTheirListedKindAndCloseByPort) {
    // Each serial row type's branch holds a duration node: every serial event brings one rule
    // action, which the configuration event carries.
    auto root = rules::Node::make(rules::TreeLevel::EventType);
    for (std::int64_t type : {10012, 10013})
        root->set(type, std::make_shared<rules::DurationNode>(std::nullopt,
                                                              std::weak_ptr<const rules::Node>{}));
    // The serial events and their actions are made while the configuration event is set up, so the
    // tree has to be in place before config().
    writer->tree = root;
    reader->changes.to_open = {{2, SerialPortKind::ip},
                               {3, SerialPortKind::uart},
                               {5, std::nullopt},  // never listed: no row type
                               {6, SerialPortKind::ip}};
    // Port 9 has no listed kind and is closed all the same, since closing goes by port id alone.
    reader->changes.to_close = {{4, SerialPortKind::uart}, {9, std::nullopt}};
    reader->enabled_ports = {{2, true}, {3, true}, {5, true}};  // 6: enabled state unknown
    auto e = config();
    ASSERT_TRUE(e);
    // Of the four ports, 2 and 3 give an event; 5 has no kind to choose a row type by and 6 has no
    // enabled state. The id set checked below still holds all four.
    ASSERT_EQ(e->serial_events().size(), 2u);
    EXPECT_EQ(e->actions().size(), 2u);
    EXPECT_EQ(e->serial_ids_to_open(), (std::set<std::int32_t>{2, 3, 5, 6}));
    EXPECT_EQ(e->serial_ids_to_close(), (std::set<std::int32_t>{4, 9}));
    // Drops whatever the set-up recorded, leaving only the calls made by save().
    writer->calls.clear();
    e->save();
    std::vector<std::string> serial;
    for (const auto& c : writer->writes())
        if (c.rfind("CreateIfNew", 0) == 0 || c.rfind("close serial", 0) == 0) serial.push_back(c);
    // Computed after the save, so it matches the recorded start only while the clock reads the
    // same rounded second.
    const std::string start = std::to_string(std::llround(ev::testing::seconds_of(ev::now())));
    // Old rows are closed before new ones are opened. Port 2 is an IP port and gets type 10012,
    // port 3 is a UART port and gets 10013.
    EXPECT_EQ(serial, (std::vector<std::string>{
                          "close serial 4 9",
                          "CreateIfNewServerEventWithNonUniqueStartTime type=10012 lookup=2 "
                          "start=" +
                              start + " end=- details='ip 2' count=0",
                          "CreateIfNewServerEventWithNonUniqueStartTime type=10013 lookup=3 "
                          "start=" +
                              start + " end=- details='uart 3' count=0"}));
    EXPECT_EQ(e->timings().count("close_events_for_disabled_or_removed_serial_ports_time"), 1u);
}

TEST_F(ConfigEventsTest, APortListThatCannotBeReadStillStoresTheConfiguration) {
    reader->serial_read_fails = true;
    auto e = config();
    ASSERT_TRUE(e);
    e->save();
    EXPECT_EQ(writer->writes().front(), "save_config_data ");
    // Four writes, not five: no users are set on the reader, so process_user_config is not called.
    EXPECT_EQ(writer->writes().size(), 4u);
}

TEST_F(ConfigEventsTest, WithSecurePasswordsTheSaveWaitsForTheSecureUsersAndRunsOnce) {
    for (bool own_item_first : {true, false}) {
        SCOPED_TRACE(own_item_first ? "configuration item first" : "secure users first");
        // Fresh fakes for each order, because the call lists and the waiting event would otherwise
        // carry over from the first round.
        reader = std::make_shared<ConfigReader>();
        writer = std::make_shared<ConfigWriter>();
        secure_passwords_on();
        auto e = config();
        ASSERT_TRUE(e);
        // False means the save was put off: the secure users are still outstanding and nothing may
        // be written.
        EXPECT_FALSE(e->do_config_event_save());
        // The reader holds the waiting configuration, which is where the secure-users event finds
        // it.
        EXPECT_EQ(reader->waiting, e);
        EXPECT_EQ(
            std::count(reader->calls.begin(), reader->calls.end(), "request_secure_userconfig"), 1);
        if (own_item_first) e->save();
        EXPECT_TRUE(writer->writes().empty());

        auto secure = raise(kSecureUsersConfigKind, 0);
        ASSERT_TRUE(secure);
        // This save brings the secure blob and carries out the held configuration save too,
        // whether or not the configuration's own item has already run.
        secure->save();
        if (!own_item_first) e->save();
        secure->save();  // a second run of the secure item changes nothing either

        EXPECT_EQ(writer->writes(),
                  (std::vector<std::string>{
                      "save_config_data ", "set_failover_state 2", "set_failback_state -1",
                      "save_server_config normal-blob secure-blob", "process_user_config"}));
        ASSERT_EQ(writer->user_configs.size(), 1u);
        // The plain password has been replaced by the credential from the secure users; get_if
        // gives null if the old string is still there.
        const auto* credential =
            std::get_if<CredentialInfo>(&writer->user_configs[0].users["anna"].password);
        ASSERT_TRUE(credential);
        EXPECT_EQ(credential->verifier, "v-anna");
        EXPECT_EQ(reader->map_requests.size(), 1u);
    }
}

TEST_F(ConfigEventsTest, SecureUsersWithoutAWaitingConfigurationAreIgnored) {
    auto secure = raise(kSecureUsersConfigKind, 0);
    ASSERT_TRUE(secure);
    secure->save();
    EXPECT_TRUE(writer->writes().empty());

    // Without secure passwords nothing waits either: the configuration saves on its own.
    reader->users = UserConfigSnapshot{};
    auto e = config();
    // With secure passwords off, the set-up leaves no event waiting, so save() runs all five steps
    // at once.
    EXPECT_EQ(reader->waiting, nullptr);
    e->save();
    EXPECT_EQ(writer->writes().size(), 5u);
}

TEST_F(ConfigEventsTest, AFailedSaveIsRunAgainInFull) {
    // The write thread runs an item again after a database failure: that run must not find
    // the configuration already saved.
    secure_passwords_on();
    // The secure item's first run gets through the first three steps and then throws at
    // save_server_config.
    writer->failures_left = 1;
    auto e = config();
    auto secure = raise(kSecureUsersConfigKind, 0);
    EXPECT_THROW(secure->save(), std::runtime_error);
    // Removes the lines of the broken run, so that the comparison shows the second run starting
    // again from the first step.
    writer->calls.clear();
    secure->save();
    EXPECT_EQ(writer->writes(),
              (std::vector<std::string>{
                  "save_config_data ", "set_failover_state 2", "set_failback_state -1",
                  "save_server_config normal-blob secure-blob", "process_user_config"}));
    // The retry finished the save, so the configuration's own item finds it done and adds nothing
    // to the five lines.
    e->save();
    EXPECT_EQ(writer->writes().size(), 5u);
}

TEST_F(ConfigEventsTest, UsersAreLoggedWithoutTheirPasswords) {
    UserConfigSnapshot u;
    RecorderUser anna;
    anna.password = std::string("anna-secret");
    u.users = {{"anna", anna}};
    reader->users = u;
    config()->save();
    ASSERT_EQ(writer->user_configs.size(), 1u);
    // Guards against an empty pass: without it the test would also succeed if the users were never
    // logged at all.
    bool shown = false;
    for (const auto& line : sink->last_formatted()) {
        EXPECT_EQ(line.find("anna-secret"), std::string::npos) << line;
        shown = shown || line.find("VALUE_HIDDEN") != std::string::npos;
    }
    EXPECT_TRUE(shown) << "the users were not logged";
}

TEST_F(ConfigEventsTest, AnOutboundListThatCannotBeReadStillStoresTheConfiguration) {
    reader->outbound_read_fails = true;
    auto e = config();
    ASSERT_TRUE(e);
    e->save();
    EXPECT_EQ(writer->writes().front(), "save_config_data ");
    EXPECT_EQ(writer->writes().size(), 4u);
}

TEST_F(ConfigEventsTest, AConfigurationExportReportsTheOutboundConnectionsAndStoresNothing) {
    auto e = raise(kSettingsExportKind, 120);
    ASSERT_TRUE(e);
    e->save();
    // The list is the only thing an export reads: no blob, no users, no ports.
    EXPECT_EQ(reader->calls, std::vector<std::string>{"outbound"});
    EXPECT_TRUE(writer->writes().empty());

    // A list that cannot be read is logged; the event still ends normally.
    reader->calls.clear();
    reader->outbound_read_fails = true;
    // Declared outside the macro, so the event can still be checked after the no-throw statement.
    ev::ZqapiEventPtr failing;
    EXPECT_NO_THROW(failing = raise(kSettingsExportKind, 120));
    ASSERT_TRUE(failing);
    EXPECT_EQ(reader->calls, std::vector<std::string>{"outbound"});
    bool logged = false;
    for (const auto& line : sink->last_formatted())
        logged = logged || line.find("outbound connections of server 3") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kestrane::importerlibs
