// The site table as the service registry: each request listener records its address under its
// service's site name, and clients look the address up by that name. The table also holds the
// web application's own site row and recorders' host names (rows with id, domain and name).
//
// Every function takes a SessionProvider that yields the calling thread's database session;
// retrying on connection errors is the caller's business (wrap the call in the database
// runner). Database errors propagate as soci::soci_error.
#pragma once

#include <soci/soci.h>
#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrane::messaging {

using SessionProvider = std::function<soci::session&()>;

inline constexpr const char* kSiteTable = "django_site";
inline constexpr const char* IMPORTER_SITES_ADDRESS_PREFIX = "ktrImporter";

struct SiteRow {
    long long id = 0;
    std::string domain;
    std::string name;
};

// Creates the site table when it does not exist (id, domain of at most 100 characters, name of
// at most 50), in the SQL of the session's engine.
void ensure_site_table(soci::session& session);

// Gets or creates the row of that name with the address (creating the table when needed); an
// existing row gets the new address unless `reuse` is set. Returns the row as stored.
SiteRow register_site(const std::string& name, const std::string& address,
                      const SessionProvider& db, bool reuse = false);

// Deletes every row of that name; returns how many went.
long long remove_site(const std::string& name, const SessionProvider& db);

// The domain of the first row (lowest id) of that name, or nothing. One database read.
std::optional<std::string> get_site_address(const std::string& name, const SessionProvider& db);

// A listener's row for as long as the object lives: registers on construction (throwing like
// register_site) and removes every row of the name on destruction, logging instead of throwing
// when that fails. The session provider must outlive the object.
class ScopedSiteRegistration {
  public:
    ScopedSiteRegistration(std::string name, const std::string& address, SessionProvider db,
                           bool reuse = false, std::shared_ptr<spdlog::logger> logger = nullptr);
    ScopedSiteRegistration(const ScopedSiteRegistration&) = delete;
    ScopedSiteRegistration& operator=(const ScopedSiteRegistration&) = delete;
    ~ScopedSiteRegistration();

    const SiteRow& row() const { return row_; }

  private:
    std::string name_;
    SessionProvider db_;
    std::shared_ptr<spdlog::logger> logger_;
    SiteRow row_;
};

// "ktrImporter" followed by the importer id and "_messenger"; nothing for an empty id.
std::optional<std::string> get_importer_site_name(const std::string& importer_id);

// The row of this system's own address (the configured site, id 1 by default). The schema
// history writes it before any process runs, so that no listener is ever handed its id.
inline constexpr long long kCurrentSiteId = 1;
// The name the schema history gives the current site row.
inline constexpr const char* kCurrentSiteName = "Kestrane";

// Whether a row of the site table is this system's own row rather than a listener's (domain
// "tcp://...") or a recorder's host name (a bare host): its domain is empty or an http or https
// address, or it carries `site_name`.
bool is_system_site_row(const SiteRow& row, const std::string& site_name);

// When `url` has a scheme and a host, makes "<scheme>://<host[:port]>" the domain of the current
// site row, named `site_name`, creating the row when it is missing; writes only when the domain
// differs. Returns true when it wrote. User information in the address is not stored.
// A listener's row found under the id (a database whose history did not reserve it) keeps its
// name and address under a new id before the id is taken, so that the listener is still found
// by its name; any other row that is not the system's (a recorder's host name) is left as it is
// and nothing is written (false, with a warning in the default log).
bool update_system_url(const std::string& url, const std::string& site_name,
                       const SessionProvider& db, long long site_id = kCurrentSiteId);

// _KN_SITE_ROW_CHECK_SECONDS, a whole number from 1 to 86400, default 60: how often a listener
// looks its own site row up. Read at each call; a bad value throws std::invalid_argument.
std::chrono::seconds site_row_check_period();

// Keeps a listener's row in the site table: after the listener registered, check() looks the
// row of its name up and registers again when the row is gone or holds another address (a
// row that another writer took or deleted), logging that it did. The owner calls check_if_due()
// from its loop (a database read once a period) and check() where it learns at once that the
// row is needed. Used by one thread; not copyable.
class SiteRowKeeper {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` empty: the steady clock. The first check falls due one period after construction.
    SiteRowKeeper(std::string name, std::string address, std::shared_ptr<spdlog::logger> logger,
                  std::chrono::milliseconds period = site_row_check_period(), Clock clock = {});
    SiteRowKeeper(const SiteRowKeeper&) = delete;
    SiteRowKeeper& operator=(const SiteRowKeeper&) = delete;

    // Looks the row up (one read) and registers again when it is missing or holds another
    // address; logs "Site row of <name> ... registered again at <address> (id <id>)" at warning
    // level. Returns true when it registered again. Database errors propagate and leave the next
    // check due at once.
    bool check(const SessionProvider& db);
    // Whether a period passed since the last check.
    bool due() const;
    // check() when due(), else false without touching the database.
    bool check_if_due(const SessionProvider& db);

    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }

  private:
    std::string name_;
    std::string address_;
    std::shared_ptr<spdlog::logger> logger_;
    std::chrono::milliseconds period_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_check_;
};

}  // namespace kestrane::messaging
