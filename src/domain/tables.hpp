// The directory's list tables: the directory group list (its columns also generate the stored
// list preferences) and the association table of the directory record's page.
//
// Declarations are made at start-up and then shared read-only by every request thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "framework/http/application.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::domain {

// The columns of "domain.tables.DomainGroupTable": name and distinguished name (links to the
// group's page, the second off by default), the first associated enterprise group (or "(None)"),
// the role of the last association (or "(No Server Access)") and the first association's access
// (or "(No Access)"). The values over a group's associations are read for a page's rows in one
// statement each and sorted inside the list's own statement.
std::vector<framework::tables::Column> domain_group_columns();
// The list's filter of the associated group's name: directory groups with an association whose
// enterprise group's name contains the text, ignoring case.
framework::db::Q associated_group_filter(const std::string& path, const std::string& value);

// The record page's association table (report parameter "groupassociations"): every
// association, ten to a page ("page" of the query), sorted by the query parameter "sort" (a
// column name, "-" in front for descending; default the key). Keys "associations" (rows of
// "id", "domaingroup_id", "domaingroup" (the group's display name), "group_id", "group",
// "role" ({"name", "slug"} or null), "access"), "columns" ({"name", "header", "sort"}),
// "page" (views::page_values) and "empty_text". Two statements: the count and the page.
nlohmann::json DomainGroupAssociationTable(const framework::http::Request& request);

}  // namespace kestrane::domain
