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

// The row of this system's own address (the configured site, id 1 by default).
inline constexpr long long kCurrentSiteId = 1;

// When `url` has a scheme and a host, makes "<scheme>://<host[:port]>" the domain of the current
// site row, named `site_name`, creating the row when it is missing; writes only when the domain
// differs. Returns true when it wrote. User information in the address is not stored.
bool update_system_url(const std::string& url, const std::string& site_name,
                       const SessionProvider& db, long long site_id = kCurrentSiteId);

}  // namespace kestrane::messaging
