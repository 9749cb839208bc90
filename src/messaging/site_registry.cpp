#include "messaging/site_registry.hpp"

#include "settings/environment.hpp"
#include "utils/helpers.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace kestrane::messaging {
namespace {

std::optional<SiteRow> first_row(soci::session& s, const std::string& name) {
    SiteRow row;
    soci::indicator ind = soci::i_ok;
    s << "SELECT id, domain, name FROM django_site WHERE name = :name ORDER BY id",
        soci::into(row.id), soci::into(row.domain, ind), soci::into(row.name), soci::use(name);
    if (!s.got_data()) return std::nullopt;
    if (ind == soci::i_null) row.domain.clear();
    return row;
}

void create_site_table(soci::session& session) {
    const std::string backend = session.get_backend_name();
    if (backend == "postgresql") {
        session << "CREATE TABLE IF NOT EXISTS django_site (id SERIAL PRIMARY KEY, "
                   "domain VARCHAR(100) NOT NULL, name VARCHAR(50) NOT NULL)";
    } else if (backend == "mysql") {
        session << "CREATE TABLE IF NOT EXISTS django_site (id INTEGER AUTO_INCREMENT PRIMARY KEY, "
                   "domain VARCHAR(100) NOT NULL, name VARCHAR(50) NOT NULL)";
    } else if (backend == "odbc") {
        session << "IF OBJECT_ID(N'django_site', N'U') IS NULL CREATE TABLE django_site ("
                   "id INT IDENTITY(1,1) PRIMARY KEY, domain NVARCHAR(100) NOT NULL, "
                   "name NVARCHAR(50) NOT NULL)";
    } else {
        // SQLite keeps the declared types as written: spelt as the schema history spells them.
        session << "CREATE TABLE IF NOT EXISTS django_site (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "domain varchar(100) NOT NULL, name varchar(50) NOT NULL)";
    }
}

// Runs `body`, which reads and then writes, in a transaction of `s` and commits it; rolls back and
// throws on failure. SQLite's plain BEGIN takes the write lock only at the first write, and a
// reader that finds another writer there is refused at once ("database is locked") instead of
// waiting its busy timeout; beginning with the write lock makes it wait.
template <class Body>
auto write_transaction(soci::session& s, Body&& body) {
    if (s.get_backend_name() == "sqlite3")
        s << "BEGIN IMMEDIATE";
    else
        s.begin();
    try {
        auto result = body();
        s.commit();
        return result;
    } catch (...) {
        try {
            s.rollback();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

void ensure_site_table(soci::session& session) {
    try {
        create_site_table(session);
    } catch (const soci::soci_error&) {
        // PostgreSQL's IF NOT EXISTS is not safe against another process creating the table at
        // the same moment (a duplicate type name): the table being there is all that counts,
        // and when it is not, this statement's own error says so.
        session << "SELECT 1 FROM django_site WHERE 1 = 0";
    }
}

SiteRow register_site(const std::string& name, const std::string& address,
                      const SessionProvider& db, bool reuse) {
    soci::session& s = db();
    ensure_site_table(s);
    return write_transaction(s, [&] {
        std::optional<SiteRow> row = first_row(s, name);
        if (!row) {
            s << "INSERT INTO django_site (domain, name) VALUES (:domain, :name)",
                soci::use(address), soci::use(name);
            row = first_row(s, name);
        } else if (!reuse && row->domain != address) {
            s << "UPDATE django_site SET domain = :domain WHERE id = :id", soci::use(address),
                soci::use(row->id);
            row->domain = address;
        }
        return *row;
    });
}

long long remove_site(const std::string& name, const SessionProvider& db) {
    soci::session& s = db();
    soci::statement st =
        (s.prepare << "DELETE FROM django_site WHERE name = :name", soci::use(name));
    st.execute(true);
    return st.get_affected_rows();
}

std::optional<std::string> get_site_address(const std::string& name, const SessionProvider& db) {
    std::optional<SiteRow> row = first_row(db(), name);
    if (!row) return std::nullopt;
    return row->domain;
}

ScopedSiteRegistration::ScopedSiteRegistration(std::string name, const std::string& address,
                                               SessionProvider db, bool reuse,
                                               std::shared_ptr<spdlog::logger> logger)
    : name_(std::move(name)),
      db_(std::move(db)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      row_(register_site(name_, address, db_, reuse)) {}

ScopedSiteRegistration::~ScopedSiteRegistration() {
    try {
        remove_site(name_, db_);
    } catch (const std::exception& e) {
        logger_->error("Could not remove site {}: {}", name_, e.what());
    }
}

std::optional<std::string> get_importer_site_name(const std::string& importer_id) {
    if (importer_id.empty()) return std::nullopt;
    return std::string(IMPORTER_SITES_ADDRESS_PREFIX) + importer_id + "_messenger";
}

bool is_system_site_row(const SiteRow& row, const std::string& site_name) {
    if (row.name == site_name || row.domain.empty()) return true;
    std::string lower = row.domain.substr(0, 8);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

bool update_system_url(const std::string& url, const std::string& site_name,
                       const SessionProvider& db, long long site_id) {
    auto [scheme, netloc] = utils::get_scheme_and_address_from_string(url);
    if (scheme.empty() || netloc.empty() || netloc == url) return false;
    // Credentials in an address never become part of the site's public address.
    if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    if (netloc.empty()) return false;
    const std::string domain = scheme + "://" + netloc;
    soci::session& s = db();
    ensure_site_table(s);
    return write_transaction(s, [&] {
        SiteRow current;
        soci::indicator ind = soci::i_null;
        s << "SELECT domain, name FROM django_site WHERE id = :id", soci::use(site_id),
            soci::into(current.domain, ind), soci::into(current.name);
        bool found = s.got_data();
        if (found && ind != soci::i_ok) current.domain.clear();
        if (found && current.domain == domain) return false;
        if (found && !is_system_site_row(current, site_name)) {
            if (!current.domain.starts_with("tcp://")) {
                spdlog::warn(
                    "Site row {} holds '{}' ({}), not this system's address: {} is not recorded",
                    site_id, current.name, current.domain, domain);
                return false;
            }
            // A listener that registered before the id was reserved: its row lives on under a
            // new id, where its name still finds it.
            s << "INSERT INTO django_site (domain, name) VALUES (:domain, :name)",
                soci::use(current.domain), soci::use(current.name);
            spdlog::warn("Site row {} of {} moved to a new id to record this system's address",
                         site_id, current.name);
        }
        if (found)
            s << "UPDATE django_site SET domain = :domain, name = :name WHERE id = :id",
                soci::use(domain), soci::use(site_name), soci::use(site_id);
        else {
            s << "INSERT INTO django_site (id, domain, name) VALUES (:id, :domain, :name)",
                soci::use(site_id), soci::use(domain), soci::use(site_name);
            // A row written with its own id leaves PostgreSQL's sequence where it was, and the next
            // site registered would be handed an id that is taken.
            if (s.get_backend_name() == "postgresql") {
                long long last = 0;
                s << "SELECT setval(pg_get_serial_sequence('django_site', 'id'), "
                     "(SELECT MAX(id) FROM django_site))",
                    soci::into(last);
            }
        }
        return true;
    });
}

std::chrono::seconds site_row_check_period() {
    return std::chrono::seconds(
        settings::env_whole_number("_KN_SITE_ROW_CHECK_SECONDS", 60, 1, 86400));
}

SiteRowKeeper::SiteRowKeeper(std::string name, std::string address,
                             std::shared_ptr<spdlog::logger> logger,
                             std::chrono::milliseconds period, Clock clock)
    : name_(std::move(name)),
      address_(std::move(address)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      period_(period),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      last_check_(clock_()) {}

bool SiteRowKeeper::due() const {
    return clock_() - last_check_ >= period_;
}

bool SiteRowKeeper::check(const SessionProvider& db) {
    // A failed check is tried again at the next call, not a period later.
    last_check_ = clock_() - period_;
    const std::optional<SiteRow> row = first_row(db(), name_);
    if (row && row->domain == address_) {
        last_check_ = clock_();
        return false;
    }
    const SiteRow again = register_site(name_, address_, db);
    last_check_ = clock_();
    if (row)
        logger_->warn("Site row of {} held {} instead of {}: registered again at {} (id {})", name_,
                      row->domain, address_, address_, again.id);
    else
        logger_->warn("Site row of {} was missing: registered again at {} (id {})", name_, address_,
                      again.id);
    return true;
}

bool SiteRowKeeper::check_if_due(const SessionProvider& db) {
    return due() && check(db);
}

}  // namespace kestrane::messaging
