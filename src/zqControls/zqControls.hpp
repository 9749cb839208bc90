// The system's list-page bases: the list tables, per-user list preferences, list page and
// bulk-delete views of the framework under the names the pages use, plus the page helpers that
// go with them.
#pragma once

#include <string>
#include <vector>

#include "framework/http/request.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::zqControls {

namespace tables = framework::tables;
namespace http = framework::http;

using tables::BaseListPreferencesForm;
using tables::BulkDeleteView;
using tables::Column;
using tables::CommaSeparatedIntegerFilterableColumn;
using tables::DateFilterableColumn;
using tables::DateTimeFilterableColumn;
using tables::DisplayType;
using tables::get_model_field_from_path;
using tables::IntegerFilterableColumn;
using tables::ListPreferences;
using tables::PreferenceColumn;
using tables::PrefMeta;
using tables::PriorityDateTimeFilterableColumn;
using tables::PriorityListPreferenceForm;
using tables::PriorityPreferenceFilterableColumn;
using tables::PriorityTextFilterableColumn;
using tables::ReportListView;
using tables::StatusColumn;
using tables::Table;
using tables::TextFilterableColumn;
using tables::UndoBulkDeleteView;

// Where to go after removing a record: the list page when the Referer is the removed record's
// detail page (absolute address), else the Referer when it is an address on this site, else the
// list page.
std::string get_redirect_url_after_remove(const http::Request& request,
                                          const std::string& list_route,
                                          const std::string& detail_route,
                                          const std::vector<std::string>& args);

// A download of client files: the data as an attachment named `file_name` ("text/ini" unless
// another content type is given).
http::Response QlfResponse(std::string data, const std::string& file_name,
                           const std::string& content_type = "text/ini");

}  // namespace kestrane::zqControls
