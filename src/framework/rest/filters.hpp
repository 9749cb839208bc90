// Filter backends of the REST lists: field filters from `make_filter_options`, the `search`
// parameter and the `ordering` parameter. Query parameter names and values never reach SQL as
// text: names select fields the options or the view declare, values are bound parameters.
//
// FilterOptions are built once at start-up and shared read-only by every request thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"

namespace kestrane::framework::rest {

// One filterable name: the query name, the model field path it filters ("group__name") with
// the field at its end, and the lookups allowed for it ("exact", "in", "isnull", ...).
struct FilterOption {
    std::string name;
    std::string path;
    const db::FieldMeta* field = nullptr;
    std::vector<std::string> lookups;
    // For a filter that no field path expresses (a value of a related row chosen per record):
    // the condition of one lookup given the parsed values (one value; a list for "in"; the
    // flag for "isnull"). Values are parsed and refused by `field` as for a plain option.
    std::function<db::Q(const std::string& lookup, std::vector<db::Value> values, db::Database& d)>
        condition;
    // The query parameter of a lookup: the bare name for exact, else "name__lookup".
    std::string parameter(const std::string& lookup) const {
        return lookup == "exact" ? name : name + "__" + lookup;
    }
};

using FilterOptions = std::vector<FilterOption>;

// A filter declared by name (the field of that name) or by (query name, model field path).
using FilterName = std::variant<std::string, std::pair<std::string, std::string>>;

// The lookups of every named field by its type: date-times exact, gt, lt, isnull; text exact,
// in, isnull, istartswith, iendswith, icontains; anything else exact, in, isnull. Throws
// db::DatabaseError "Could not find field name <name> on model <Model>" for a name (or any
// step of a path) that is no field.
FilterOptions make_filter_options(const db::ModelMeta& meta, const std::vector<FilterName>& names);

// Narrows `query` by the filter parameters present in `params`. Values of "in" are
// comma-separated; isnull takes true/false. Throws ValidationError naming each parameter whose
// value does not parse ("Enter a number.", ...).
void apply_filters(const FilterOptions& options, const http::QueryDict& params,
                   db::QueryCore& query);

// The `search` parameter: every term (split at blanks and commas) must occur, ignoring case, in
// at least one of `search_fields` (paths allowed). No fields or no terms: unchanged.
void apply_search(const std::vector<std::string>& search_fields, const std::string& value,
                  db::QueryCore& query);

// The `ordering` parameter: comma-separated names, "-" for descending. Names outside `allowed`
// are ignored; when none is left, `fallback` (the view's default ordering) is applied, if any.
void apply_ordering(const std::vector<std::string>& allowed, const std::string& value,
                    const std::vector<std::string>& fallback, db::QueryCore& query);

// Documentation of the filter parameters (OpenAPI parameter objects).
json filter_parameters(const FilterOptions& options);

// The duration filter of list filter sets (DurationFilterMixin): keeps the rows whose date field
// lies in the last `minutes` minutes (period "last", the default), in the next `minutes` minutes
// ("next") or before now minus `minutes` minutes ("older"), the period read from the parameter
// named after the field followed by "_duration_period". Zero or no minutes leaves the rows as
// they are; an unknown period counts as "last".
void apply_duration_filter(db::QueryCore& rows, const std::string& field,
                           std::optional<long long> minutes, const http::QueryDict& params,
                           db::DateTime now = db::now());

}  // namespace kestrane::framework::rest
