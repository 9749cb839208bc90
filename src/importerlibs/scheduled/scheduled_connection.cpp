/*
 * Adapts an importer's recorder connection to the interfaces through which scheduled actions reach
 * a recorder. scheduled_connection_of() accepts a connection of the recorder kind and wraps it;
 * the wrapper takes the connection's session once, when it is built, and forwards every later call
 * to it. Shared pointers keep the connection and the session alive as long as the wrapper, but the
 * pointer that session() returns dies with the wrapper.
 */
#include "importerlibs/scheduled/scheduled_connection.hpp"

#include "importerlibs/connection/server_connection_impl.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::importerlibs {

namespace {

class ScheduledSession : public server::Quorlen {
  public:
    explicit ScheduledSession(std::shared_ptr<zqapi::Quorlen> session)
        : session_(std::move(session)) {}

    bool apply_software_update(const std::string& download_link, const std::string& version_hash,
                               const std::string& version_name) override {
        return session_->apply_software_update(download_link, version_hash, version_name);
    }
    bool apply_config(const server::ServerConfigContents& server_config,
                      const std::map<std::string, std::string>& guid_to_map_dict,
                      std::optional<bool> enhanced_auth, bool is_failover) override {
        // A configuration without a secure part is passed on with an empty string there, so absent
        // and empty look the same to the session.
        zqapi::ServerConfiguration configuration{server_config.normal,
                                                 server_config.secure.value_or(std::string())};
        return session_->apply_config(configuration, guid_to_map_dict, enhanced_auth, is_failover);
    }
    bool migrate_system_to_secure_passwords(std::optional<std::int64_t> group_id,
                                            const std::string& first_reviewer,
                                            const std::string& second_reviewer) override {
        return session_->migrate_system_to_secure_passwords(group_id, first_reviewer,
                                                            second_reviewer);
    }

  private:
    std::shared_ptr<zqapi::Quorlen> session_;
};

class ScheduledConnection : public server::ZqapiServerConnection {
  public:
    explicit ScheduledConnection(std::shared_ptr<ZqapiServerConnectionImpl> connection)
        : connection_(std::move(connection)) {
        // Without a session at this moment session_ stays empty and session() returns null for the
        // life of this wrapper; a later login shows in a new wrapper.
        if (auto s = connection_->zqapiConnection()) session_.emplace(std::move(s));
    }
    bool has_library_handle() const override { return connection_->zqhandle() != nullptr; }
    bool isConnected() const override { return connection_->isConnected(); }
    server::Quorlen* session() const override {
        // The method is const but hands out a session whose calls are not, hence the cast.
        return session_ ? const_cast<ScheduledSession*>(&*session_) : nullptr;
    }

  private:
    std::shared_ptr<ZqapiServerConnectionImpl> connection_;
    std::optional<ScheduledSession> session_;
};

}  // namespace

std::shared_ptr<server::ZqapiServerConnection> scheduled_connection_of(
    const std::shared_ptr<ZqapiServerConnection>& connection) {
    auto impl = std::dynamic_pointer_cast<ZqapiServerConnectionImpl>(connection);
    // The cast gives null for a null pointer and for another kind of connection alike, so one test
    // covers both.
    if (!impl) return nullptr;
    return std::make_shared<ScheduledConnection>(std::move(impl));
}

}  // namespace kestrane::importerlibs
