// The directory pages, as declarations on the model-page layer: the directory record's page
// (with its association table and status, each also refreshed in place), its add, edit and
// remove pages and the undo of a removal; the manual synchronisation and the service principal
// name request and its cancellation; the directory group list with per-user preferences and the
// group's page with its users and its conflicts on recorders, and the retry of those conflicts.
// The association screens are routes to the single-page application.
//
// Declarations are made at start-up and then shared read-only by every request thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "framework/app/app.hpp"
#include "framework/db/query.hpp"
#include "framework/http/application.hpp"
#include "organization/models.hpp"

namespace kestrane::domain {

namespace http = framework::http;

// Adds the pages to `app`.
void install_pages(http::Application& app, const std::string& login_url = "/accounts/login/");
// Fills the directory app's pages and menu entries.
void declare_web(framework::App& a);

// The conflict records of directory associations on recorders that `viewer`'s enterprise group
// may see (through their recorder), not yet marked for retry, of that association when given.
framework::db::QueryCore get_corrupt_domain_groups_for_group(
    const organization::EnterpriseUser& viewer,
    std::optional<std::int64_t> association_id = std::nullopt);
// Those records as notices, split into (missing, bad): maps of "server__slug", "server__name",
// "userRoleName", "missing", "managed_by__domaingroup__id", "managed_by__domaingroup__name" and
// "badOwnership"; a bad notice also has "expectedRoleName", the role name of the first
// association of its directory group ("(unknown)" without one). Two statements.
std::pair<nlohmann::json, nlohmann::json> get_corrupt_domain_messages(
    const organization::EnterpriseUser& viewer,
    std::optional<std::int64_t> association_id = std::nullopt);

// The notices of a directory group's page for its association `association_id`:
// "domain_missing_notices", "domain_bad_notices", the first ten missing ones as
// "domain_missing_notices_to_display", as "domain_bad_notices_to_display" the first bad ones
// that make up ten shown in all (none when ten missing ones are shown), and
// "domain_total_notices".
nlohmann::json domain_notice_context(const organization::EnterpriseUser& viewer,
                                     std::int64_t association_id);

}  // namespace kestrane::domain
