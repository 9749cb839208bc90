/*
 * Turns a list request's query parameters into conditions and an order on a database query.
 * Declared names are first resolved against the model's metadata into options, each with a field
 * and its lookups; per request those options decide which parameters are read and how their text
 * is parsed. Filters and search only add conditions, so they combine, while ordering sets the
 * order as a whole. Filter errors are gathered over all options and thrown at the end, when
 * conditions from the values that did parse are already on the query.
 */
#include "framework/rest/filters.hpp"

#include <cctype>

namespace kestrane::framework::rest {

namespace {

// Treats `seps` as a set of single characters and drops empty pieces: "a,,b," split at "," gives
// "a" and "b", and text made only of separators gives an empty list.
std::vector<std::string> split(const std::string& s, const std::string& seps) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (seps.find(c) != std::string::npos) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The field at the end of a "a__b__c" path, following relations.
const db::FieldMeta& resolve_path(const db::ModelMeta& meta, const std::string& path) {
    // `m` is the model the next part is looked up in; `f` is the field the previous part named, or
    // null at the start and after a many-to-many step.
    const db::ModelMeta* m = &meta;
    const db::FieldMeta* f = nullptr;
    std::size_t start = 0;
    for (;;) {
        auto p = path.find("__", start);
        std::string part =
            path.substr(start, p == std::string::npos ? std::string::npos : p - start);
        // A relation is followed only when another part comes after it: "group" yields the
        // relation field itself, "group__name" the name field of its target. A further part after
        // a plain field is an error.
        if (f) {
            if (!f->is_relation())
                throw db::DatabaseError("Could not find field name " + path + " on model " +
                                        meta.model_name);
            m = &f->target_meta();
        }
        f = m->field(part);
        if (!f) {
            // A many-to-many name filters by the linked rows' keys (the query's subquery form,
            // so a row linked more than once is not repeated).
            const db::ManyToManyMeta* mm = m->m2m(part);
            const db::ModelMeta* target =
                mm ? db::ModelRegistry::instance().find(mm->target) : nullptr;
            // An unknown name and a link whose target model is not registered end in the same
            // error, which gives the whole path and the starting model, not the step that failed.
            if (!target)
                throw db::DatabaseError("Could not find field name " + path + " on model " +
                                        meta.model_name);
            if (p == std::string::npos) return target->pk();
            // `f` is null here, so the next round looks its part up in the linked model directly,
            // without the relation step.
            m = target;
            start = p + 2;
            continue;
        }
        if (p == std::string::npos) return *f;
        start = p + 2;
    }
}

// Relations count as integers because a filter on one compares the related row's key.
bool is_integer_kind(const db::FieldMeta& f) {
    using K = db::FieldKind;
    return f.kind == K::AutoId || f.kind == K::BigAutoId || f.kind == K::Int32 ||
           f.kind == K::Int64 || f.is_relation();
}

// One query value in the field's type; nullopt with `error` set when it does not parse.
std::optional<db::Value> parse_value(const db::FieldMeta& f, const std::string& raw,
                                     std::string& error) {
    using K = db::FieldKind;
    if (f.is_text()) return db::Value(raw);
    if (is_integer_kind(f)) {
        // One leading sign is skipped, and at least one digit must follow it, so "" and "-" are
        // refused. The limit of 18 characters keeps std::stoll from overflowing: the largest value
        // let through, 999999999999999999, is below the 64-bit maximum of about 9.22e18.
        std::size_t i = (!raw.empty() && (raw[0] == '-' || raw[0] == '+')) ? 1 : 0;
        if (raw.size() > i && raw.size() < 19 &&
            raw.find_first_not_of("0123456789", i) == std::string::npos)
            return db::Value(static_cast<std::int64_t>(std::stoll(raw)));
        error = f.is_relation()
                    ? "Select a valid choice. That choice is not one of the available choices."
                    : "Enter a number.";
        return std::nullopt;
    }
    if (f.kind == K::Bool) {
        if (raw == "true" || raw == "True" || raw == "1") return db::Value(true);
        if (raw == "false" || raw == "False" || raw == "0") return db::Value(false);
        error = "Select a valid choice. " + raw + " is not one of the available choices.";
        return std::nullopt;
    }
    if (f.kind == K::Double) {
        try {
            std::size_t used = 0;
            double d = std::stod(raw, &used);
            // std::stod stops at the first character it cannot use, so "1.5x" gives 1.5 with
            // `used` at 3 of 4 and is refused. Text with no number, or one out of range, throws
            // and reaches the same error.
            if (used == raw.size()) return db::Value(d);
        } catch (const std::exception&) {
        }
        error = "Enter a number.";
        return std::nullopt;
    }
    if (f.kind == K::DateTime) {
        // A failed parse is swallowed so that a bare date gets its second try below; `error` is
        // set only once both have failed.
        try {
            return db::Value(db::parse_datetime(raw));
        } catch (const std::exception&) {
        }
        // A bare date means its midnight.
        if (raw.size() == 10) {
            try {
                return db::Value(db::parse_datetime(raw + " 00:00:00"));
            } catch (const std::exception&) {
            }
        }
        error = "Enter a valid date/time.";
        return std::nullopt;
    }
    // Remaining kinds are passed on as text, with no check of their form here.
    return db::Value(raw);
}

}  // namespace

FilterOptions make_filter_options(const db::ModelMeta& meta, const std::vector<FilterName>& names) {
    FilterOptions out;
    for (const auto& n : names) {
        FilterOption o;
        // A plain string serves as both query name and path. The pair ("team", "group__name")
        // filters by the group's name under the parameters "team", "team__in" and so on.
        if (auto* s = std::get_if<std::string>(&n)) {
            o.name = *s;
            o.path = *s;
        } else {
            const auto& p = std::get<std::pair<std::string, std::string>>(n);
            o.name = p.first;
            o.path = p.second;
        }
        // Points into the model's metadata, which must therefore outlive the options. A path that
        // does not resolve throws here, while the options are built, not during a request.
        o.field = &resolve_path(meta, o.path);
        if (o.field->kind == db::FieldKind::DateTime)
            o.lookups = {"exact", "gt", "lt", "isnull"};
        else if (o.field->is_text())
            o.lookups = {"exact", "in", "isnull", "istartswith", "iendswith", "icontains"};
        else
            o.lookups = {"exact", "in", "isnull"};
        out.push_back(std::move(o));
    }
    return out;
}

void apply_filters(const FilterOptions& options, const http::QueryDict& params,
                   db::QueryCore& query) {
    // No parameter, no filter (and no parameter names to spell out for each lookup).
    if (params.empty()) return;
    // Keyed by parameter name, so one answer can report several bad values at once.
    ErrorMap errors;
    for (const auto& o : options) {
        for (const auto& lookup : o.lookups) {
            std::string param = o.parameter(lookup);
            auto raw = params.get(param);
            // An empty value means "no filter", as a blank form field would.
            if (!raw || raw->empty()) continue;
            std::string error;
            // The flag is read here and not by parse_value, because the field may be a number or a
            // date while the value is still true or false.
            if (lookup == "isnull") {
                const std::string& r = *raw;
                bool v;
                if (r == "true" || r == "True" || r == "1")
                    v = true;
                else if (r == "false" || r == "False" || r == "0")
                    v = false;
                else {
                    errors[param].push_back("Select a valid choice. " + r +
                                            " is not one of the available choices.");
                    continue;
                }
                if (o.condition)
                    query.add(o.condition(lookup, {db::Value(v)}, query.database()));
                else
                    query.add(db::Q(o.path + "__isnull", db::Value(v)));
            } else if (lookup == "in") {
                std::vector<db::Value> values;
                // "3,,5" gives the values 3 and 5. The first part that does not parse ends the
                // loop, and then no condition is added for the whole parameter.
                for (const auto& part : split(*raw, ",")) {
                    auto v = parse_value(*o.field, part, error);
                    if (!v) break;
                    values.push_back(*v);
                }
                // parse_value sets `error` whenever it returns nothing, so an empty text means
                // that each part was parsed.
                if (!error.empty()) {
                    errors[param].push_back(error);
                    continue;
                }
                if (o.condition)
                    query.add(o.condition(lookup, std::move(values), query.database()));
                else
                    query.add(db::Q(o.path + "__in", std::move(values)));
            } else {
                auto v = parse_value(*o.field, *raw, error);
                if (!v) {
                    errors[param].push_back(error);
                    continue;
                }
                if (o.condition)
                    query.add(o.condition(lookup, {*v}, query.database()));
                else
                    query.add(db::Q(lookup == "exact" ? o.path : o.path + "__" + lookup, *v));
            }
        }
    }
    // Conditions already added stay on `query` when this throws, so the caller should not go on to
    // run it.
    if (!errors.empty()) throw ValidationError(std::move(errors));
}

void apply_search(const std::vector<std::string>& search_fields, const std::string& value,
                  db::QueryCore& query) {
    if (search_fields.empty()) return;
    // Each term becomes one Or group, and the groups are added one by one. Searching "red van"
    // over name and note asks for "red" in name or note, and also for "van" in name or note; the
    // two may be found in different fields.
    for (const auto& term : split(value, " ,\t")) {
        db::Q any;
        any.kind = db::Q::Kind::Or;
        for (const auto& f : search_fields)
            any.children.emplace_back(f + "__icontains", db::Value(term));
        query.add(std::move(any));
    }
}

void apply_ordering(const std::vector<std::string>& allowed, const std::string& value,
                    const std::vector<std::string>& fallback, db::QueryCore& query) {
    std::vector<std::string> order;
    // Terms are copied because they are trimmed in place: " name , -id" becomes "name" and "-id".
    for (auto term : split(value, ",")) {
        while (!term.empty() && std::isspace(static_cast<unsigned char>(term.front())))
            term.erase(0, 1);
        while (!term.empty() && std::isspace(static_cast<unsigned char>(term.back())))
            term.pop_back();
        // The minus is removed only for the comparison with `allowed`; the term pushed below keeps
        // it, and with it the direction.
        std::string name = (!term.empty() && term[0] == '-') ? term.substr(1) : term;
        for (const auto& a : allowed)
            if (a == name) {
                order.push_back(term);
                break;
            }
    }
    // One accepted name is enough to set the fallback aside completely. With nothing accepted and
    // no fallback, the order the query already has is kept.
    if (order.empty()) order = fallback;
    if (!order.empty()) query.set_order(order);
}

json filter_parameters(const FilterOptions& options) {
    json out = json::array();
    for (const auto& o : options) {
        for (const auto& lookup : o.lookups) {
            json schema;
            if (lookup == "isnull")
                schema = {{"type", "boolean"}};
            else if (lookup == "in")
                schema = {{"type", "string"}};
            else {
                // Starts from the schema of the field itself and drops what need not hold for a
                // filter value: a fragment given to icontains, for example, is not one of the
                // field's choices. Erasing a key that is not there does nothing.
                schema = field_schema(*o.field);
                schema.erase("nullable");
                schema.erase("title");
                schema.erase("maxLength");
                schema.erase("enum");
            }
            std::string desc = lookup == "in" ? "comma-separated values" : lookup;
            out.push_back({{"name", o.parameter(lookup)},
                           {"in", "query"},
                           {"required", false},
                           {"description", o.name + " (" + desc + ")"},
                           {"schema", schema}});
        }
    }
    return out;
}

void apply_duration_filter(db::QueryCore& rows, const std::string& field,
                           std::optional<long long> minutes, const http::QueryDict& params,
                           db::DateTime now) {
    if (!minutes || *minutes == 0) return;
    // With `now` at 12:00 and 30 minutes, "last" keeps 11:30 to 12:00 and "next" 12:00 to 12:30,
    // both ends included. "older" keeps what lies strictly before 11:30, so a row at exactly 11:30
    // belongs to "last" and not to "older".
    const auto span = std::chrono::minutes(*minutes);
    const std::string period = params.get_or(field + "_duration_period", "last");
    if (period == "next") {
        rows.add(db::Q(field + "__gte", db::Value(now)) &
                 db::Q(field + "__lte", db::Value(now + span)));
    } else if (period == "older") {
        rows.add(db::Q(field + "__lt", db::Value(now - span)));
    } else {
        rows.add(db::Q(field + "__gte", db::Value(now - span)) &
                 db::Q(field + "__lte", db::Value(now)));
    }
}

}  // namespace kestrane::framework::rest
