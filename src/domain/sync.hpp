// The directory synchronisation: the mirror of the directory's groups and users in DomainGroup
// and DomainUser rows (full passes, or delta passes by update sequence number), the removal of
// vanished rows and the end of the web sessions of deleted directory users, the membership check
// that deactivates users who left their associated group, the monitor thread that decides when
// a pass is due, and the service process that runs it.
//
// A synchroniser belongs to one pass on one thread. The monitor runs on its own thread; its
// record writes name their fields or are conditional, so page edits made meanwhile survive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/models.hpp"
#include "domain/services.hpp"
#include "framework/http/session.hpp"
#include "framework/search/index.hpp"
#include "workers/base_worker_process.hpp"

namespace kestrane::domain {

namespace http = kestrane::framework::http;

// Rows written per insert or delete statement of a pass (the directory's page size).
inline constexpr int LDAP_USER_PROC_BATCH_SIZE = 1000;

// The filter of a delta pass: `filter` restricted to entries whose "uSNChanged" is at least
// `usn`.
std::string delta_filter(const std::string& filter, std::int64_t usn);

// A directory user as read from one entry (the directory's byte values).
struct LdapUser {
    std::string dn;
    std::string guid;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> email;
    std::optional<std::string> username;
};

// The site's web session store over the database (the table the web service keeps its sessions
// in), with a connection of its own per calling thread.
std::shared_ptr<http::SessionStore> site_session_store(db::Database& d = db::Database::get());

// Batched writes of mirrored rows, each database call through the runner.
class DomainUserExt {
  public:
    explicit DomainUserExt(DatabaseRunner runner) : runner_(std::move(runner)) {}
    void insert(std::vector<DomainUser>& rows) const;
    void remove(const std::vector<std::int64_t>& ids) const;
    void update(DomainUser& row, const std::vector<std::string>& fields) const;

  private:
    DatabaseRunner runner_;
};

class DomainGroupExt {
  public:
    explicit DomainGroupExt(DatabaseRunner runner) : runner_(std::move(runner)) {}
    void insert(std::vector<DomainGroup>& rows) const;
    void remove(const std::vector<std::int64_t>& ids) const;
    void update(DomainGroup& row, const std::vector<std::string>& fields) const;
    void save(DomainGroup& row) const;

  private:
    DatabaseRunner runner_;
};

// The full-text search index of directory users (text from its template, first and last name,
// and the unassigned group).
framework::search::IndexDefinition DomainUserIndex();
void register_search_indexes();

// Updates the search index of the given applications' models: (runner, remove entries of
// vanished rows, only rows changed at or after this time, applications) gives true on success.
// The search platform installs it; until then passes leave the index alone.
using SearchIndexUpdater = std::function<bool(
    const DatabaseRunner&, bool, std::optional<db::DateTime>, const std::vector<std::string>&)>;
void set_search_index_updater(SearchIndexUpdater updater);

// One synchronisation pass over one record. The constructor connects and binds (180 s time-out
// on every directory operation); it throws ldap::LdapError when that fails.
class LDAPDataSynchronizer {
  public:
    LDAPDataSynchronizer(std::shared_ptr<DBConfiguredLDAPSettings> settings, Domain record,
                         utils::Logger logger, DatabaseRunner runner,
                         std::shared_ptr<http::SessionStore> sessions = nullptr,
                         double timeout = 180.0);
    // The group pass, then (when it succeeded) the user pass and the membership check; the
    // update sequence number and server instance are stored after both passes succeeded.
    bool sync();

    int users_added = 0;
    int users_updated = 0;
    int users_deleted = 0;
    int groups_added = 0;
    int groups_updated = 0;
    int groups_deleted = 0;
    int sessions_deleted = 0;
    // Whether the last sync() read the changed entries only.
    bool delta = false;

  private:
    bool sync_groups(bool full);
    bool sync_users(bool full);
    void handle_group_page(const ldap::SearchResult& page);
    void handle_user_page(const ldap::SearchResult& page);
    void check_deleted_groups();
    void check_deleted_users();
    std::set<std::string> all_dns(const std::string& base, const std::string& filter);
    void run(const std::function<void()>& op) const;

    std::unique_ptr<LDAPConnectionWithPaging> conn_;
    std::shared_ptr<DBConfiguredLDAPSettings> settings_;
    Domain record_;
    utils::Logger logger_;
    DatabaseRunner runner_;
    std::shared_ptr<http::SessionStore> sessions_;
    std::set<std::string> deleted_usernames_;
};

// One pass over the record (nothing: logged and false): synchronise, update the directory
// users' search index, and store the pass's end on the record. True when the pass succeeded.
bool sync_domain(const std::optional<Domain>& record, const DatabaseRunner& runner,
                 const utils::Logger& logger,
                 std::shared_ptr<http::SessionStore> sessions = nullptr);

// Deactivates every enterprise user holding a directory association whose directory entry is
// gone or no longer in the association's directory group, and ends his web sessions. A
// directory error stops the check: logged with a logger, raised without one.
void verify_user_group_membership(const utils::Logger& logger = nullptr,
                                  std::shared_ptr<http::SessionStore> sessions = nullptr);

// The start condition of the synchronisation process: a live record with a host name, a bind
// user name and a stored password, none of them blank.
bool has_ldap_usable_db_config(const std::optional<Domain>& record);

// The monitor's loop state.
struct SyncMonitorState {
    std::chrono::minutes query_interval{5};
    std::chrono::minutes failure_interval{5};
    bool last_query_successful = true;
    std::optional<Domain> last_synced;
    std::optional<db::DateTime> last_failure;
};

// Whether a pass over `record` is due at `now` (the interval of the state already taken over
// from the record): after a success when a refresh is requested or the query interval has
// passed since the last refresh; after a failure when the settings changed since or the failure
// interval has passed.
bool sync_due(const Domain& record, const SyncMonitorState& state, db::DateTime now);

// The monitor thread's body: every yield time, reads the first record, checks the bind account
// when a service principal name is requested or a pass is due, and runs the due pass.
class LDAPSyncMonitor {
  public:
    struct Steps {
        std::function<db::DateTime()> clock;
        std::function<bool(Domain&, const DatabaseRunner&, const utils::Logger&)> bind_check;
        std::function<bool(const Domain&, const DatabaseRunner&, const utils::Logger&)> sync;
    };
    LDAPSyncMonitor(std::shared_ptr<workers::ShutdownEvent> shutdown,
                    std::chrono::milliseconds yield_time, utils::Logger logger,
                    DatabaseRunner runner, std::string name = "LDAPSync");
    // A monitor with the same five values as `other`.
    explicit LDAPSyncMonitor(const LDAPSyncMonitor& other);
    LDAPSyncMonitor& operator=(const LDAPSyncMonitor&) = delete;

    // The clock, bind-account check and pass (the real ones unless replaced).
    void set_steps(Steps steps);
    const std::string& name() const { return name_; }

    // Until the shutdown event is set: one pass, then the yield time.
    void run();
    // One pass of the loop over `state`; false when there was no usable record.
    bool pass(SyncMonitorState& state);

    // A worker thread running this monitor's loop, named after the monitor.
    static std::shared_ptr<workers::WorkerThread> make_worker(
        std::shared_ptr<LDAPSyncMonitor> monitor);

  private:
    std::shared_ptr<workers::ShutdownEvent> shutdown_;
    std::chrono::milliseconds yield_time_;
    utils::Logger logger_;
    DatabaseRunner runner_;
    std::string name_;
    Steps steps_;
};

// The directory synchronisation service process ("LDAPMonitor"): one monitor thread.
class LDAPProcess : public workers::BaseWorkerProcess {
  public:
    static constexpr const char* NAME = "LDAPMonitor";
    static constexpr std::chrono::milliseconds YIELD_TIME{5000};
    LDAPProcess(std::shared_ptr<workers::ShutdownEvent> shutdown, utils::Logger logger,
                std::shared_ptr<db::Database> database);

  protected:
    std::vector<workers::WorkerBuilder> get_worker_builders() override;

  private:
    std::shared_ptr<db::Database> database_;
};

}  // namespace kestrane::domain
