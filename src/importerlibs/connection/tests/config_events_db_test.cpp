// The configuration event's save against the importer's own database functions: with secure
// passwords on, nothing reaches the database until the secure users configuration arrives;
// then the configuration is stored with both blobs and the users go on with their verifiers;
// the configuration event's own queue item, run after that, sends no statement. The data
// events write through the same functions.
#include <gtest/gtest.h>

#include <fstream>

#include "caches_fixture.hpp"
#include "config_event_fakes.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "organization/models.hpp"
#include "server/media.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace fs = std::filesystem;

class ConfigEventsDbTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        if (IsSkipped()) return;
        root_ =
            fs::temp_directory_path() / ("kn-config-db-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(root_);
        fs::create_directories(root_);
        server::set_media_root(root_);
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        w.database = tdb_->db.get();
        pool_ = std::make_unique<DBWriteWrapper>(logger_, w);
    }
    void TearDown() override {
        pool_.reset();
        server::set_media_root({});
        if (!root_.empty()) fs::remove_all(root_);
        CachesDbTest::TearDown();
    }
    // The cache, loaded, and rec_'s database functions over it.
    void start_writer() {
        make_cache();
        tick();
        writer_ = std::make_shared<DatabaseEventFunctions>(rec_.id, *cache_, *pool_, user_updates_,
                                                           status_queue_, logger_);
    }
    ev::ZqapiEventPtr raise(std::int64_t kind, std::int64_t value) {
        ev::ZqapiEventPayload payload;
        payload.value = value;
        payload.dbServerId = rec_.id;
        ev::ZqapiEventFactory factory(reader_, writer_, utils::make_null_logger(), &registry_);
        auto event = factory.CreateZqapiEvent(kind, payload);
        if (event) event->required_to_read_in_callback(ev::ZqapiEventReaderPtr(reader_));
        return event;
    }
    std::string stored(std::optional<std::int64_t> media_id) {
        if (!media_id) return "<none>";
        auto media =
            fdb::objects<server::ServerConfigMedia>().filter("id", Value(*media_id)).first();
        if (!media) return "<no row>";
        auto path = server::media_path(media->fileData, nullptr);
        std::ifstream in(*path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    std::unique_ptr<DBWriteWrapper> pool_;
    UserUpdatesQueue user_updates_;
    ScheduledActionStatusQueue status_queue_;
    server::Server rec_;
    std::shared_ptr<ConfigReader> reader_ = std::make_shared<ConfigReader>();
    std::shared_ptr<DatabaseEventFunctions> writer_;
    ev::ZqapiEventRegistry registry_{{&ConfigEvent::Class(), &SecureUserConfigEvent::Class()}};
};

// A recorder's writer sees and forgets that recorder's automatic audit-log request only.
TEST_P(ConfigEventsDbTest, TheAutomaticAuditLogRequestIsTheRecordersOwn) {
    rec_ = served("rec");
    auto other = served("other");
    start_writer();
    auto& slots = cache_->server_config();
    EXPECT_EQ(writer_->check_auto_log_request(), std::nullopt);
    slots.update_server_auto_audit_log(other.id, "auto_2");
    EXPECT_EQ(writer_->check_auto_log_request(), std::nullopt);
    slots.update_server_auto_audit_log(rec_.id, "auto_1");
    EXPECT_EQ(writer_->check_auto_log_request(), "auto_1");
    writer_->remove_auto_log_request();
    EXPECT_EQ(writer_->check_auto_log_request(), std::nullopt);
    EXPECT_EQ(slots.get_server_auto_audit_log(other.id), "auto_2");
}

TEST_P(ConfigEventsDbTest, WithSecurePasswordsTheConfigurationIsStoredOnceWithBothBlobs) {
    rec_ = served("rec");
    start_writer();
    reader_->data->secure_password_enabled = true;
    UserConfigSnapshot users;
    users.server_id = rec_.id;
    RecorderUser anna;
    anna.password = std::string("anna-secret");
    users.users = {{"anna", anna}};
    reader_->users = users;

    auto config = raise(kConfigKind, kConfigSubtypeUpdate);
    ASSERT_TRUE(config);
    {
        fdb::StatementCounter statements;
        config->save();
        EXPECT_EQ(statements.count(), 0u) << "stored before the secure users came";
    }
    EXPECT_FALSE(cache_->server_config().get_server_config(rec_.id));
    EXPECT_EQ(user_updates_.qsize(), 0u);

    auto secure = raise(kSecureUsersConfigKind, 0);
    ASSERT_TRUE(secure);
    {
        fdb::StatementCounter statements;
        secure->save();
        EXPECT_GT(statements.count(), 0u);
    }
    auto current = cache_->server_config().get_server_config(rec_.id);
    ASSERT_TRUE(current);
    EXPECT_EQ(stored(current->media_id), "normal-blob");
    EXPECT_EQ(stored(current->secureMedia_id), "secure-blob");
    ASSERT_EQ(user_updates_.qsize(), 1u);
    auto queued = user_updates_.get_nowait();
    ASSERT_TRUE(queued);
    const auto* credential = std::get_if<CredentialInfo>(&queued->users["anna"].password);
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->verifier, "v-anna");

    // The configuration's own queue item comes after: it finds the save done.
    {
        fdb::StatementCounter statements;
        config->save();
        secure->save();
        EXPECT_EQ(statements.count(), 0u);
    }
    EXPECT_EQ(fdb::objects<server::ServerConfig>().filter("server", Value(rec_.id)).count(), 1u);
    EXPECT_EQ(user_updates_.qsize(), 0u);
}

// The data events a recorder raises are saved through the same database functions as its
// configuration: the directory names land on that recorder's unmanaged users only, and the
// secure-password migration's result goes to the scheduled-action status queue.
TEST_P(ConfigEventsDbTest, DataEventsStoreThroughTheSameDatabaseFunctions) {
    rec_ = served("rec");
    auto other = served("other");
    start_writer();
    auto unmanaged = [](const server::Server& s, const char* name) {
        organization::UnmanagedServerUser u;
        u.server_id = s.id;
        u.name = name;
        fdb::save(u);
        return u.id;
    };
    const auto anna = unmanaged(rec_, "anna");
    const auto anna_elsewhere = unmanaged(other, "anna");
    const auto bert = unmanaged(rec_, "bert");

    const ev::ZqapiEventRegistry data_classes(
        {&ev::LdapUserStatusEvent::Class(), &ev::SecureUserMigrationEvent::Class()});
    ev::ZqapiEventFactory factory(reader_, writer_, utils::make_null_logger(), &data_classes);
    auto save = [&](std::int64_t kind, std::int64_t value,
                    std::optional<zqapi::Record> record = std::nullopt) {
        ev::ZqapiEventPayload payload;
        payload.value = value;
        payload.dbServerId = rec_.id;
        if (record) payload.zqapi_data = std::move(*record);
        auto event = factory.CreateZqapiEvent(kind, payload);
        ASSERT_TRUE(event) << kind;
        event->save();
    };
    using zqapi::Mapping;
    using zqapi::Sequence;
    save(ev::kLdapUsersKind, 1,
         zqapi::Record::Make<_ZQAPI_LdapUsersPayload>(
             {{"users", Sequence{zqapi::Value(Mapping{{"ldapId", zqapi::Value("anna")},
                                                      {"ldapName", zqapi::Value("Anna K")}})}}}));
    auto domain_name = [](std::int64_t id) {
        return fdb::objects<organization::UnmanagedServerUser>()
            .get("id", Value(id))
            .domainUsername;
    };
    EXPECT_EQ(domain_name(anna), "Anna K");
    EXPECT_EQ(domain_name(anna_elsewhere), "");
    EXPECT_EQ(domain_name(bert), "");

    save(ev::kSecureUserMigrationKind, 1);
    auto status = status_queue_.get_nowait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->server_id, rec_.id);
    EXPECT_EQ(status->update_type_id, 7);  // "Server Enhanced Auth"
    EXPECT_EQ(status->value, nlohmann::json(1));
    EXPECT_FALSE(status_queue_.get_nowait());
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigEventsDbTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
