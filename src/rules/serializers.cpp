/*
 * Translates rules between JSON documents and database rows. On the way in, read_rule_body turns a
 * body into a RuleInput: malformed fields and unknown objects are collected into one 400 answer,
 * while naming something outside the caller's scope ends the read with a 403. write_rule then
 * stores that input, replacing conditions and actions wholesale and registering change reports
 * that run on commit. On the way out, RuleSerializer builds the documents from rows loaded for the
 * whole page when they are there, and otherwise queries per rule. Both ways out share the same
 * document functions, so their shape agrees.
 */
#include "rules/serializers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "camera/models.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/records.hpp"
#include "rules/change_hooks.hpp"
#include "server/models.hpp"

namespace kestrane::rules {

namespace http = framework::http;
namespace scope = framework::scope;
using organization::EnterpriseUser;
using rest::json;

namespace {

// ---- reading values of a body ----

std::string type_word(const json& v) {
    // Gives the type words used in error texts. Floats are tested before is_number, which holds
    // for them too, and null falls through to the library's own word.
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    if (v.is_number_float()) return "float";
    if (v.is_number()) return "int";
    return v.type_name();
}

// An integer given as a JSON integer, an integral number or a text of digits (with a sign);
// nothing for anything else or a value outside 64 bits.
std::optional<std::int64_t> integer_of(const json& v) {
    // Unsigned values come first because is_number_integer is true for them as well, and reading
    // one above the signed maximum as int64 would wrap to a negative id.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Below 9.0e15 a double still holds every whole number exactly, so the cast loses nothing:
        // 3.0 gives 3, while 3.5, infinity and NaN give nothing.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Skips one leading sign: "+7" gives 7, and "-" alone is refused because no digit follows.
        // The limit of 18 characters keeps stoll from overflowing, since the largest 64-bit value
        // has 19 digits.
        std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        if (s.size() <= i || s.size() > 18 ||
            s.find_first_not_of("0123456789", i) != std::string::npos)
            return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

// Accepts JSON booleans, the integers 0 and 1, and the six spellings below. Other input, such as
// 2, 1.0 or "yes", gives nothing, and the caller picks the error text.
std::optional<bool> boolean_of(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
        return v.get<std::int64_t>() == 1;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "true" || s == "True" || s == "1") return true;
        if (s == "false" || s == "False" || s == "0") return false;
    }
    return std::nullopt;
}

const char* kRequired = "This field is required.";
const char* kNotNull = "This field may not be null.";
const char* kInteger = "A valid integer is required.";

// Used for a whole field that should be an array; a string there reads: Expected a list of items
// but got type "str".
std::string list_error(const json& v) {
    return "Expected a list of items but got type \"" + type_word(v) + "\".";
}

// Per-field error texts of one document.
using FieldErrors = std::map<std::string, std::vector<std::string>>;

// An empty map gives an empty object, which read_list relies on as the entry of an element without
// errors.
json errors_json(const FieldErrors& e) {
    json out = json::object();
    for (const auto& [k, v] : e) out[k] = v;
    return out;
}

// A list field whose elements `element` reads: (the value, or nothing with the element's error
// text). Records the field's error and returns nothing when the list does not fit; a missing
// field is an empty list (and an error when it is required).
template <class T, class Element>
std::optional<std::vector<T>> list_field(const json& doc, const std::string& key, bool required,
                                         FieldErrors& errors, Element element) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        // The result is an empty list even when the error was recorded, so callers have to look at
        // errors and not at the returned optional to learn whether the field was fine.
        if (required) errors[key].push_back(kRequired);
        return std::vector<T>{};
    }
    if (it->is_null()) {
        errors[key].push_back(kNotNull);
        return std::nullopt;
    }
    if (!it->is_array()) {
        errors[key].push_back(list_error(*it));
        return std::nullopt;
    }
    std::vector<T> out;
    for (const auto& x : *it) {
        std::string error;
        std::optional<T> v = element(x, error);
        // Reading stops at the first element that does not fit, so a field gets one element error
        // however many of its elements are wrong.
        if (!v) {
            errors[key].push_back(error);
            return std::nullopt;
        }
        out.push_back(std::move(*v));
    }
    return out;
}

// A list of integers (ids).
std::optional<std::vector<std::int64_t>> int_list(const json& doc, const std::string& key,
                                                  bool required, FieldErrors& errors) {
    // A JSON boolean is no integer for integer_of, so true in an id list is refused with "received
    // bool" and not taken as 1.
    return list_field<std::int64_t>(
        doc, key, required, errors, [](const json& x, std::string& error) {
            auto v = integer_of(x);
            if (!v) error = "Incorrect type. Expected pk value, received " + type_word(x) + ".";
            return v;
        });
}

// Whether a slug could name a row at all: control characters (a NUL among them, which some
// engines refuse in a statement) never occur in one.
bool slug_text(const std::string& s) {
    // The limit counts bytes, not characters. The cast matters where char is signed: the bytes of
    // non-ASCII UTF-8 text would otherwise be negative and count as control characters.
    return s.size() <= 150 && std::none_of(s.begin(), s.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20;
           });
}

// A list of slugs.
std::optional<std::vector<std::string>> slug_list(const json& doc, const std::string& key,
                                                  bool required, FieldErrors& errors) {
    return list_field<std::string>(
        doc, key, required, errors,
        [](const json& x, std::string& error) -> std::optional<std::string> {
            // A text that could not name a row gets the same message as a slug that was looked up
            // and not found, without a query. The echoed slug is cut to 150 bytes so that the
            // answer stays short.
            if (x.is_string() && slug_text(x.get_ref<const std::string&>()))
                return x.get<std::string>();
            error = x.is_string()
                        ? "Object with slug=" + x.get_ref<const std::string&>().substr(0, 150) +
                              " does not exist."
                        : "Invalid value.";
            return std::nullopt;
        });
}

// Finds the ids of `slugs` among `rows`; the first slug that names no row gets the field's
// "does not exist" text. One statement.
template <class T>
std::optional<std::vector<std::int64_t>> ids_of_slugs(db::QuerySet<T> rows,
                                                      const std::vector<std::string>& slugs,
                                                      const std::string& key, FieldErrors& errors) {
    // The result follows the order of slugs and keeps repeats: with a=1 and b=2, the list b, a, b
    // gives 2, 1, 2. Callers that need distinct ids have to fold them or rule repeats out
    // beforehand.
    std::vector<std::int64_t> out;
    if (slugs.empty()) return out;
    std::vector<db::Value> wanted(slugs.begin(), slugs.end());
    std::map<std::string, std::int64_t> found;
    // The columns arrive in the order they are asked for, so row[0] is the id and row[1] the slug.
    // If two rows share a slug, emplace keeps the first one met.
    for (const auto& row : rows.filter("slug__in", wanted).values({"id", "slug"}))
        found.emplace(db::to_text(row[1].second), db::value_to_int(row[0].second));
    for (const auto& s : slugs) {
        auto it = found.find(s);
        if (it == found.end()) {
            errors[key].push_back("Object with slug=" + s + " does not exist.");
            return std::nullopt;
        }
        out.push_back(it->second);
    }
    return out;
}

// Whether every id is among `visible` (one statement).
template <class T>
bool all_visible(db::QuerySet<T> visible, const std::vector<std::int64_t>& ids) {
    // Compares a count of matching rows with the number of distinct ids. Without the set, the list
    // 4, 4, 9 would expect three rows where at most two can match, and the check would fail. An
    // empty list passes without a query.
    if (ids.empty()) return true;
    std::set<std::int64_t> distinct(ids.begin(), ids.end());
    std::vector<db::Value> wanted(distinct.begin(), distinct.end());
    return static_cast<std::size_t>(visible.filter("id__in", wanted).count()) == distinct.size();
}

// Ends the whole read by throwing, unlike field errors, which are collected and reported together.
[[noreturn]] void forbidden(const std::string& text) {
    throw rest::ApiError::detail(403, text);
}

// The condition type table, read once per write.
struct ConditionTypes {
    std::map<std::int64_t, EventConditionType> by_id;
    std::int64_t no_operation = 0, starts = 0, stops = 0, starts_or_stops = 0;

    explicit ConditionTypes(db::Database& d) {
        for (auto& t : db::objects<EventConditionType>(d).all()) by_id.emplace(t.id, t);
        // The table has to hold the four types looked up below. A missing one raises a
        // runtime_error rather than an ApiError, because it is a fault of the stored data and not
        // of the request.
        auto id_of = [&](const char* name) {
            for (const auto& [id, t] : by_id)
                if (t.name == name) return id;
            throw std::runtime_error(std::string("Event condition type '") + name +
                                     "' was not found.");
        };
        no_operation = id_of(NO_OPERATION);
        starts = id_of(STARTS);
        stops = id_of(STOPS);
        starts_or_stops = id_of(STARTS_OR_STOPS);
    }
    // An id that is not in the table counts as a type without duration.
    bool duration_type(std::int64_t id) const {
        auto it = by_id.find(id);
        if (it == by_id.end()) return false;
        const auto& n = it->second.name;
        return n == LASTS_FOR_AT_LEAST || n == LASTED_FOR_AT_LEAST ||
               n == STARTS_OR_STOPS_WITH_DURATION;
    }
};

// The words of an internal key as the messages show them ("duration_in_seconds": "duration in
// seconds").
std::string words_of(const char* key) {
    std::string out = key;
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

// Why a condition's duration does not fit its type, or nothing.
std::optional<std::string> duration_error(const ConditionTypes& types,
                                          std::optional<std::int64_t> type_id, const json* value) {
    // For a duration type, 0 gives "Expecting duration in seconds with value '0' to be greater
    // than 0." The limits are tested in turn, so a value gets one text at most.
    const std::string expecting = "Expecting " + words_of(DURATION_IN_SECONDS_KEY);
    const bool given = value && !value->is_null();
    if (type_id && types.duration_type(*type_id)) {
        auto v = given ? integer_of(*value) : std::nullopt;
        // value can be a null pointer here when the field is absent. In that case v is empty, and
        // the short circuit keeps value from being dereferenced.
        if (!v || value->is_boolean()) return expecting + " to be an integer.";
        if (*v <= 0)
            return expecting + " with value '" + std::to_string(*v) + "' to be greater than 0.";
        if (*v > MAX_DURATION_IN_SECONDS)
            return expecting + " with value '" + std::to_string(*v) + "' to be at most " +
                   std::to_string(MAX_DURATION_IN_SECONDS) + ".";
        return std::nullopt;
    }
    // A type without duration refuses any value that is not null; an explicit null counts the same
    // as leaving the field out.
    if (given) return expecting + " to not be set.";
    return std::nullopt;
}

// The checks of the conditions as a whole: each condition's duration against its type (a
// condition that names no type counts as having none). The texts of the failures, in order.
std::vector<std::string> validate_conditions(const json& docs,
                                             const std::vector<ConditionInput>& conditions,
                                             const ConditionTypes& types) {
    // Pairs documents and inputs by index, which works because read_list returns exactly one input
    // per document or no list at all. The duration is taken from the document again, since
    // read_condition leaves a value outside 32 bits unset.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < docs.size() && i < conditions.size(); ++i) {
        const json& doc = docs[i];
        std::optional<std::int64_t> type_id;
        // The presence of the key decides, not the id stored in the input. A condition without
        // conditionType carries the default type there, yet a duration beside it is refused as for
        // a type without duration.
        if (doc.contains("conditionType")) type_id = conditions[i].condition_type_id;
        auto dur = doc.find("durationInSeconds");
        if (auto e = duration_error(types, type_id, dur == doc.end() ? nullptr : &*dur))
            texts.push_back(*e);
    }
    return texts;
}

// What the caller may name in a rule: the rows of each kind (the live ones of a kind that is
// soft-deleted) within the request's declared scope of that kind.
struct Visible {
    // Holds references, so an instance must not outlive the request and the database it was made
    // from. Each method builds a new query set and leaves running it to the caller.
    const http::Request& request;
    db::Database& d;
    db::QuerySet<organization::EnterpriseGroup> groups() const {
        return scope::scoped(request, db::objects<organization::EnterpriseGroup>(d));
    }
    db::QuerySet<server::Server> servers() const {
        return scope::scoped(request, db::nondeleted<server::Server>(d));
    }
    db::QuerySet<camera::Camera> cameras() const {
        return scope::scoped(request, db::nondeleted<camera::Camera>(d));
    }
    db::QuerySet<EnterpriseUser> users() const {
        return scope::scoped(request, db::nondeleted<EnterpriseUser>(d));
    }
};

// One condition document: field checks (400 texts into `errors`) and, when they pass, the
// visibility of what it names (403).
std::optional<ConditionInput> read_condition(json doc, const ConditionTypes& types,
                                             const Visible& visible, FieldErrors& errors) {
    // Works in three stages: the form of the fields, then the existence of what they name, then
    // its visibility. Errors in one stage end the read before the next, so a malformed document
    // costs no lookups of groups, servers or cameras.
    ConditionInput c;
    // Opening and closing come from the condition type alone.
    std::int64_t type_id = DEFAULT_CONDITION_TYPE_ID;
    // An absent type keeps the default, an explicit null means "no operation", and a number has to
    // be an id from the type table. On an error type_id keeps the default, which does no harm
    // because the input is dropped further down.
    if (auto it = doc.find("conditionType"); it != doc.end()) {
        if (it->is_null()) {
            type_id = types.no_operation;
        } else if (auto v = integer_of(*it); v && !it->is_boolean()) {
            if (!types.by_id.count(*v)) {
                errors["conditionType"].push_back("Event " + words_of(CONDITION_TYPE_KEY) + " '" +
                                                  std::to_string(*v) + "' was not found.");
            } else {
                type_id = *v;
            }
        } else {
            errors["conditionType"].push_back(kInteger);
        }
    }
    c.condition_type_id = type_id;
    // "Starts" sets onOpen, "stops" sets onClose and "starts or stops" sets both. Other types, the
    // duration ones included, leave both flags false.
    c.onOpen = type_id == types.starts || type_id == types.starts_or_stops;
    c.onClose = type_id == types.stops || type_id == types.starts_or_stops;

    // The ids are stored as one comma-separated text in the order given: the list 5, 12 becomes
    // "5,12". The first negative id ends the loop with one error. An empty list leaves
    // eventType_id unset, which stands for any event.
    if (auto types_list = int_list(doc, "eventTypes", true, errors)) {
        std::string joined;
        for (auto id : *types_list) {
            if (id < 0) {
                errors["eventTypes"].push_back(INVALID_EVENT_TYPE_IDS);
                break;
            }
            joined += (joined.empty() ? "" : ",") + std::to_string(id);
        }
        // Measures the joined text, commas included, so the number of ids that fit depends on how
        // many digits they have.
        if (joined.size() > 256)
            errors["eventTypes"].push_back("Ensure this field has no more than 256 characters.");
        if (!joined.empty()) c.eventType_id = joined;
    }
    // Groups may be left out, while servers and cameras must be present, though their lists may be
    // empty.
    auto groups = int_list(doc, "group", false, errors);
    auto server_slugs = slug_list(doc, "server", true, errors);
    auto camera_slugs = slug_list(doc, "camera", true, errors);
    // Only the integer form is judged here. Whether a duration belongs to the type and lies within
    // the limits is decided by validate_conditions, which reads the value from the body; a number
    // that does not fit 32 bits is therefore left unset at this point without an error.
    if (auto it = doc.find("durationInSeconds"); it != doc.end() && !it->is_null()) {
        auto v = integer_of(*it);
        if (!v || it->is_boolean())
            errors["durationInSeconds"].push_back(kInteger);
        else if (*v >= std::numeric_limits<std::int32_t>::min() &&
                 *v <= std::numeric_limits<std::int32_t>::max())
            c.duration_in_seconds = static_cast<std::int32_t>(*v);
    }
    // Past this point server_slugs and camera_slugs hold a value, because slug_list returns
    // nothing only after recording an error. The dereferences below depend on this return.
    if (!errors.empty()) return std::nullopt;

    // Existence first (400), then what the caller may see (403).
    if (groups && !groups->empty()) {
        // The set serves the query and the stored result, while the loop below walks the list as
        // sent, so the error names the first missing id in the caller's order.
        std::set<std::int64_t> distinct(groups->begin(), groups->end());
        std::vector<db::Value> wanted(distinct.begin(), distinct.end());
        auto found =
            db::objects<organization::EnterpriseGroup>(visible.d).filter("id__in", wanted).ids();
        for (auto id : *groups)
            if (std::find(found.begin(), found.end(), id) == found.end()) {
                errors["group"].push_back("Invalid pk \"" + std::to_string(id) +
                                          "\" - object does not exist.");
                break;
            }
        c.groups.assign(distinct.begin(), distinct.end());
    }
    // Servers are searched among the nondeleted rows and cameras among all objects. A camera that
    // exists but is not among the nondeleted ones thus passes here and is refused by the
    // visibility check below.
    auto servers =
        ids_of_slugs(db::nondeleted<server::Server>(visible.d), *server_slugs, "server", errors);
    auto cameras =
        ids_of_slugs(db::objects<camera::Camera>(visible.d), *camera_slugs, "camera", errors);
    if (!errors.empty()) return std::nullopt;
    // Sorting comes first because std::unique removes neighbouring repeats only. A slug sent twice
    // so leads to one link row: 7, 3, 7 becomes 3, 7.
    auto unique = [](std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    c.servers = unique(*servers);
    c.cameras = unique(*cameras);
    // The first check that fails decides the text: servers, then cameras, then groups. The lists
    // are distinct by now and existence is settled, so a lower count means a row outside the
    // caller's scope.
    if (!all_visible(visible.servers(), c.servers)) forbidden("One or more servers not allowed");
    if (!all_visible(visible.cameras(), c.cameras)) forbidden("One or more cameras not allowed");
    if (!all_visible(visible.groups(), c.groups)) forbidden("One or more groups not allowed");
    return c;
}

std::optional<ActionInput> read_action(const json& doc, const Visible& visible,
                                       FieldErrors& errors) {
    // Follows the same stages as read_condition. The three fields are checked independently, so
    // one answer can report faults in all of them, and users are looked up only when no field has
    // an error.
    ActionInput a;
    if (auto it = doc.find("actionType"); it == doc.end()) {
        errors["actionType"].push_back(kRequired);
    } else if (auto v = integer_of(*it); !v || it->is_boolean()) {
        errors["actionType"].push_back(it->is_null() ? kNotNull : kInteger);
    } else {
        // Any 64-bit integer is accepted as the action type; no table is consulted here.
        a.actionType_id = *v;
    }
    if (auto it = doc.find("batch"); it == doc.end()) {
        errors["batch"].push_back(kRequired);
    } else if (auto v = boolean_of(*it)) {
        a.batch = *v;
    } else {
        errors["batch"].push_back(it->is_null() ? kNotNull : "Must be a valid boolean.");
    }
    auto slugs = slug_list(doc, "userSlugs", true, errors);
    // A repeated user is an error here, where read_condition folds repeated servers and cameras
    // quietly. The ids found below are therefore distinct as long as slugs name different rows.
    if (slugs) {
        std::set<std::string> seen;
        for (const auto& s : *slugs)
            if (!seen.insert(s).second) {
                errors["userSlugs"].push_back("Duplicate user slugs are not allowed.");
                break;
            }
    }
    if (!errors.empty()) return std::nullopt;
    auto users = ids_of_slugs(db::objects<EnterpriseUser>(visible.d), *slugs, "userSlugs", errors);
    if (!errors.empty()) return std::nullopt;
    // Shown in id order, as a page loads them.
    a.users = *users;
    std::sort(a.users.begin(), a.users.end());
    if (!all_visible(visible.users(), a.users)) forbidden("One or more user slugs is not allowed.");
    return a;
}

// Each element of a document list read by `read`; errors nested per element, as the error
// document shows them.
template <class T, class Fn>
std::optional<std::vector<T>> read_list(const json& body, const std::string& key, bool required,
                                        std::size_t max_items, json& errors, Fn read) {
    // Returning nothing has two meanings: an optional field was absent, or an error was recorded.
    // read_rule_body tells them apart by checking errors first, after which nothing means "leave
    // this part as it is".
    auto it = body.find(key);
    if (it == body.end()) {
        if (required) errors[key] = json::array({kRequired});
        return std::nullopt;
    }
    if (!it->is_array()) {
        errors[key] = json::array({it->is_null() ? std::string(kNotNull) : list_error(*it)});
        return std::nullopt;
    }
    // Refused before any element is read, so an oversized list costs no lookups.
    if (it->size() > max_items) {
        errors[key] = json::array(
            {"Ensure this field has no more than " + std::to_string(max_items) + " elements."});
        return std::nullopt;
    }
    std::vector<T> out;
    // Takes one entry per element so that positions match the request: with three elements and a
    // fault in the second, the answer holds an empty object, the error object and an empty object.
    json nested = json::array();
    bool failed = false;
    for (const auto& doc : *it) {
        FieldErrors e;
        if (!doc.is_object()) {
            e["non_field_errors"].push_back("Invalid data. Expected a dictionary, but got " +
                                            type_word(doc) + ".");
        } else if (auto v = read(doc, e)) {
            out.push_back(std::move(*v));
        }
        // Decided by the collected errors, not by whether read gave a value. Readers must
        // therefore record an error whenever they return nothing, or out would come up shorter
        // than the list without a failure.
        failed = failed || !e.empty();
        nested.push_back(errors_json(e));
    }
    if (failed) {
        errors[key] = std::move(nested);
        return std::nullopt;
    }
    return out;
}

// Bulk-inserts link rows of one kind, BULK_CREATE_BATCH_SIZE to a statement.
template <class L>
void insert_links(std::vector<L>& rows, db::Database& d) {
    // An empty list runs no statement.
    if (!rows.empty()) db::bulk_create(rows, BULK_CREATE_BATCH_SIZE, d);
}

std::vector<std::int64_t> linked(const db::ModelMeta& link, const std::string& owner,
                                 std::int64_t owner_id, const std::string& target,
                                 db::Database& d) {
    // Returns the target column of one owner's link rows, ordered by the id of the link row, not
    // by the id of the target. It works from table metadata, so one function serves every link
    // table used here.
    db::QueryCore q(link, d);
    q.add(db::Q(owner, db::Value(owner_id)));
    q.set_order({"id"});
    std::vector<std::int64_t> out;
    for (const auto& row : q.values({target})) out.push_back(db::value_to_int(row[0].second));
    return out;
}

template <class T>
json slugs_of(const std::vector<std::int64_t>& ids, db::Database& d) {
    json out = json::array();
    if (ids.empty()) return out;
    // The query may return rows in any order, so they go through a map and the output follows ids.
    // An id whose row is gone is dropped from the document without an error.
    std::map<std::int64_t, std::string> slug;
    for (const auto& row : db::objects<T>(d)
                               .filter("id__in", std::vector<db::Value>(ids.begin(), ids.end()))
                               .values({"id", "slug"}))
        slug[db::value_to_int(row[0].second)] = db::to_text(row[1].second);
    for (auto id : ids)
        if (auto it = slug.find(id); it != slug.end()) out.push_back(it->second);
    return out;
}

}  // namespace

// ---- representation ----

std::shared_ptr<rest::ModelSerializer> EventConditionTypeSerializer() {
    auto s = std::make_shared<rest::ModelSerializer>(EventConditionType::meta(),
                                                     "EventConditionTypeSerializer");
    s->fields({"id", "name", "is_duration_type"});
    return s;
}

namespace {

json condition_document(const EventCondition& c, json groups, json servers, json cameras) {
    // Turns the stored comma-separated text back into an array, so a condition without a list
    // shows an empty array, the same form in which a client sends it.
    json ids = json::array();
    for (auto id : c.eventType_id_list()) ids.push_back(id);
    json doc = json::object();
    doc["eventTypes"] = std::move(ids);
    doc["group"] = std::move(groups);
    doc["server"] = std::move(servers);
    // The key stays in the document when no duration is set, with null as its value.
    doc["durationInSeconds"] = c.duration_in_seconds ? json(*c.duration_in_seconds) : json(nullptr);
    doc["conditionType"] = c.condition_type_id;
    doc["camera"] = std::move(cameras);
    return doc;
}

json action_document(const Action& a, json users) {
    json doc = json::object();
    doc["actionType"] = a.actionType_id;
    doc["batch"] = a.batch;
    doc["userSlugs"] = std::move(users);
    return doc;
}

// The records of a to-many relation of the page, in identifier order.
template <class T>
std::vector<const T*> page_rows(const db::RelatedRows& related, const std::string& path,
                                std::int64_t owner) {
    // The pointers belong to related and are valid as long as it is. The cast is not checked at
    // run time, so T has to be the model that the path leads to.
    std::vector<const T*> out;
    // many gives a null pointer when it has no list for this owner; the result is then empty.
    if (auto* list = related.many(path, owner))
        for (const auto& p : *list) out.push_back(static_cast<const T*>(p.get()));
    std::sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->id < b->id; });
    return out;
}

template <class T>
json page_slugs(const db::RelatedRows& related, const std::string& path, std::int64_t owner) {
    json out = json::array();
    for (const T* r : page_rows<T>(related, path, owner)) out.push_back(r->slug);
    return out;
}

// One missing path is enough for false. A document built from partly loaded rows would show empty
// lists where links exist, so the caller then falls back to queries.
bool page_loaded(const rest::SerializerContext& ctx, const std::vector<std::string>& paths) {
    if (!ctx.related) return false;
    for (const auto& p : paths)
        if (!ctx.related->loaded(p)) return false;
    return true;
}

}  // namespace

const std::vector<std::string>& rule_document_prefetch() {
    // These names have to match the ones RuleSerializer passes to page_loaded. A path dropped here
    // does not change the documents but sends the serializer back to queries for every rule. The
    // owner is not among them and is checked separately there.
    static const std::vector<std::string> paths = {"conditions",         "actions",
                                                   "conditions__group",  "conditions__server",
                                                   "conditions__camera", "actions__user_slugs"};
    return paths;
}

// The path without page rows. Besides the query for the conditions, a condition costs three link
// queries and up to two slug queries, which suits a single rule better than a long list. Groups
// are shown by id, servers and cameras by slug.
json condition_documents(std::int64_t rule_id, db::Database& d) {
    json out = json::array();
    for (const auto& c :
         db::objects<EventCondition>(d).filter("rule", db::Value(rule_id)).order_by({"id"}).all())
        out.push_back(condition_document(
            c, json(linked(EventConditionGroup::meta(), "eventcondition", c.id, "group", d)),
            slugs_of<server::Server>(
                linked(EventConditionServer::meta(), "eventcondition", c.id, "server", d), d),
            slugs_of<camera::Camera>(
                linked(EventConditionCamera::meta(), "eventcondition", c.id, "camera", d), d)));
    return out;
}

// The counterpart for actions: an action costs one link query and, if it has users, one slug
// query. Users appear in link order, which matches id order for actions saved through read_action,
// since it sorts them.
json action_documents(std::int64_t rule_id, db::Database& d) {
    json out = json::array();
    for (const auto& a :
         db::objects<Action>(d).filter("rule", db::Value(rule_id)).order_by({"id"}).all())
        out.push_back(action_document(
            a, slugs_of<EnterpriseUser>(
                   linked(ActionUserSlug::meta(), "action", a.id, "user_slug", d), d)));
    return out;
}

std::shared_ptr<rest::ModelSerializer> RuleSerializer() {
    auto s = std::make_shared<rest::SerializerOf<Rule>>("RuleSerializer");
    s->fields({"id", "removalDate"});
    s->read_only({"removalDate"});
    s->computed(
        "owner",
        [](const Rule& rule, const rest::SerializerContext& ctx) -> json {
            // With the owner loaded for the page no query is needed. Either way an owner whose row
            // is not found shows as null instead of failing the whole document.
            const auto owner_id = rule.owner_id;
            if (page_loaded(ctx, {"owner"})) {
                const auto* u =
                    static_cast<const EnterpriseUser*>(ctx.related->one("owner", owner_id));
                return u ? json(u->slug) : json(nullptr);
            }
            auto owner =
                db::objects<EnterpriseUser>().filter("id", db::Value(owner_id)).values({"slug"});
            return owner.empty() ? json(nullptr) : json(db::to_text(owner[0][0].second));
        },
        {{"type", "string"}});
    // Describes both nested fields as arrays of objects, without detailing what the objects
    // contain.
    const json list = {{"type", "array"}, {"items", {{"type", "object"}}}};
    s->computed(
        "conditions",
        [](const Rule& rule, const rest::SerializerContext& ctx) {
            const auto id = rule.id;
            // All four paths have to be loaded before the page rows are used. The fallback call
            // passes no database and so reads from the default one.
            if (!page_loaded(ctx, {"conditions", "conditions__group", "conditions__server",
                                   "conditions__camera"}))
                return condition_documents(id);
            const auto& rel = *ctx.related;
            json out = json::array();
            // page_rows sorts by id, which gives the same order of conditions as the order_by in
            // condition_documents.
            for (const auto* c : page_rows<EventCondition>(rel, "conditions", id)) {
                json groups = json::array();
                for (const auto* g :
                     page_rows<organization::EnterpriseGroup>(rel, "conditions__group", c->id))
                    groups.push_back(g->id);
                out.push_back(condition_document(
                    *c, std::move(groups),
                    page_slugs<server::Server>(rel, "conditions__server", c->id),
                    page_slugs<camera::Camera>(rel, "conditions__camera", c->id)));
            }
            return out;
        },
        list);
    s->computed(
        "actions",
        [](const Rule& rule, const rest::SerializerContext& ctx) {
            const auto id = rule.id;
            if (!page_loaded(ctx, {"actions", "actions__user_slugs"})) return action_documents(id);
            json out = json::array();
            for (const auto* a : page_rows<Action>(*ctx.related, "actions", id))
                out.push_back(action_document(
                    *a, page_slugs<EnterpriseUser>(*ctx.related, "actions__user_slugs", a->id)));
            return out;
        },
        list);
    s->order({"id", "owner", "conditions", "actions", "removalDate"});
    // The rule's own write reads these from the body (read_rule_body): the owner by slug, the
    // conditions and the actions as documents.
    s->takes("owner", true);
    s->takes("conditions", true);
    s->takes("actions", true);
    return s;
}

// ---- checks ----

bool is_admin_event_type(std::int64_t id) {
    // Both bounds belong to the range.
    return id >= ADMIN_EVENT_TYPE_MIN && id <= ADMIN_EVENT_TYPE_MAX;
}

// Looks at the raw body, before any validation, so each level is tested for its type. Malformed
// parts are skipped, not reported: read_rule_body produces the errors for them. The first
// administrative id found ends the search.
bool body_names_admin_event_types(const json& body) {
    if (!body.is_object()) return false;
    auto conditions = body.find("conditions");
    if (conditions == body.end() || !conditions->is_array()) return false;
    for (const auto& c : *conditions) {
        if (!c.is_object()) continue;
        auto types = c.find("eventTypes");
        if (types == c.end() || !types->is_array()) continue;
        for (const auto& t : *types) {
            if (t.is_string()) {
                const auto& s = t.get_ref<const std::string&>();
                // Handles texts made of digits alone. Other texts are passed over, and
                // read_rule_body tests the ids again in the form it has read them.
                if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) continue;
                // Leading zeros do not make another id.
                auto first = s.find_first_not_of('0');
                // "007" becomes "7" and "000" becomes "0". Stripping before the length test keeps
                // padding from hiding a number, and the limit of five digits keeps stoll well
                // within range.
                std::string digits = first == std::string::npos ? "0" : s.substr(first);
                if (digits.size() <= 5 && is_admin_event_type(std::stoll(digits))) return true;
            } else if (t.is_number_integer() && !t.is_number_unsigned()) {
                if (is_admin_event_type(t.get<std::int64_t>())) return true;
            } else if (t.is_number_unsigned()) {
                // The bound is applied before the cast, so a value above the signed maximum cannot
                // turn negative on its way into the range check.
                if (t.get<std::uint64_t>() <= 69999 &&
                    is_admin_event_type(static_cast<std::int64_t>(t.get<std::uint64_t>())))
                    return true;
            }
        }
    }
    return false;
}

bool rule_names_admin_event_types(std::int64_t rule_id, db::Database& d) {
    // Reads the single column it needs instead of whole conditions, and answers for what is
    // stored, where body_names_admin_event_types answers for what is asked.
    for (const auto& row : db::objects<EventCondition>(d)
                               .filter("rule", db::Value(rule_id))
                               .values({"eventType_id"})) {
        if (db::is_null(row[0].second)) continue;
        std::string text = db::to_text(row[0].second), cur;
        // The comma added at the end closes the last entry, so it needs no handling after the
        // loop: "12, 40" yields 12 and then 40, with the blank dropped.
        for (char ch : text + ",") {
            if (ch == ',') {
                // Empty entries and entries that are not plain digits are ignored. Fewer than 18
                // digits always fit 64 bits, so stoll cannot throw.
                if (!cur.empty() && cur.size() < 18 &&
                    cur.find_first_not_of("0123456789") == std::string::npos &&
                    is_admin_event_type(std::stoll(cur)))
                    return true;
                cur.clear();
            } else if (ch != ' ') {
                cur += ch;
            }
        }
    }
    return false;
}

RuleInput read_rule_body(const http::Request& request, const json& body,
                         const EnterpriseUser& caller, bool partial, db::Database& d) {
    // Checks run from form to permission: the body's shape, then owner, conditions and actions
    // with their errors gathered, then administrative types and ownership, and last the durations.
    // A 403 raised while an element is read leaves at once, ahead of any error gathered so far.
    if (!body.is_object())
        throw rest::ApiError(
            400,
            json{{"non_field_errors", json::array({"Invalid data. Expected a dictionary, but got " +
                                                   type_word(body) + "."})}});
    // One read of the type table serves all conditions of the body.
    const ConditionTypes types(d);
    const Visible visible{request, d};
    RuleInput input;
    json errors = json::object();

    // The owner exists (400) before the rules of who may own what (403, below).
    std::optional<std::int64_t> owner_id;
    // In a partial write a missing owner leaves owner_id empty, and write_rule then keeps the
    // owner the rule has. A null owner is an error in both kinds of write.
    if (auto it = body.find("owner"); it == body.end()) {
        if (!partial) errors["owner"] = json::array({kRequired});
    } else if (!it->is_string()) {
        errors["owner"] = json::array({it->is_null() ? kNotNull : "Invalid value."});
    } else {
        const auto& slug = it->get_ref<const std::string&>();
        // A text that could not be a slug skips the query and ends in the same "does not exist"
        // answer as an unknown one.
        auto found = slug_text(slug)
                         ? db::nondeleted<EnterpriseUser>(d).filter("slug", db::Value(slug)).ids()
                         : std::vector<std::int64_t>{};
        if (found.empty())
            errors["owner"] =
                json::array({"Object with slug=" + slug.substr(0, 150) + " does not exist."});
        else
            owner_id = found.front();
    }
    input.conditions = read_list<ConditionInput>(
        body, "conditions", !partial, MAX_RULE_CONDITIONS, errors,
        [&](const json& doc, FieldErrors& e) { return read_condition(doc, types, visible, e); });
    input.actions = read_list<ActionInput>(
        body, "actions", !partial, MAX_RULE_ACTIONS, errors,
        [&](const json& doc, FieldErrors& e) { return read_action(doc, visible, e); });
    // From here on each part is either fully read or, in a partial write, absent from the body.
    if (!errors.empty()) throw rest::ApiError(400, std::move(errors));

    // Whatever spelling the body used, an administrative id it asks for needs an
    // administrator.
    if (input.conditions && !caller.is_admin())
        for (const auto& c : *input.conditions) {
            // A scratch record that is never saved. It is there so that the joined text is split
            // by the same eventType_id_list that reads stored conditions, and the test sees the
            // ids as they will later be read back.
            EventCondition stored;
            stored.eventType_id = c.eventType_id;
            for (auto id : stored.eventType_id_list())
                if (is_admin_event_type(id)) forbidden(ADMIN_EVENT_RULES_TEXT);
        }

    // Naming oneself as owner needs no further check. For anyone else the caller must be an
    // administrator and must also have that user within the request's scope.
    if (owner_id && *owner_id != caller.id) {
        if (!caller.is_admin()) forbidden("This user may not create rules for others.");
        if (!all_visible(visible.users(), {*owner_id}))
            forbidden("This user may not assign a rule to requested owner.");
    }
    input.owner_id = owner_id;

    if (input.conditions) {
        // body.at cannot fail here, because input.conditions is set only when the key held a list.
        // Running last, a wrong duration is reported only after the permission checks have passed.
        auto texts = validate_conditions(body.at("conditions"), *input.conditions, types);
        if (!texts.empty()) throw rest::ApiError(400, json{{"conditions", texts}});
    }
    return input;
}

// ---- writes ----

void save_conditions(const Rule& rule, const std::vector<ConditionInput>& conditions,
                     db::Database& d) {
    // Replaces the whole set: the rule's conditions are removed and new rows are written, so
    // condition ids do not survive a save. It opens no atomic block itself, unlike save_actions; a
    // caller that needs the removal and the inserts to stand or fall together has to provide one.
    suppress_rule_signals quiet;
    db::objects<EventCondition>(d).filter("rule", db::Value(rule.id)).core().remove(true);
    for (const auto& in : conditions) {
        EventCondition c;
        c.rule_id = rule.id;
        c.eventType_id = in.eventType_id;
        c.onOpen = in.onOpen;
        c.onClose = in.onClose;
        c.duration_in_seconds = in.duration_in_seconds;
        c.condition_type_id = in.condition_type_id;
        // Saved before its links are built, because the link rows need c.id.
        db::save(c, {}, d);
        std::vector<EventConditionServer> servers;
        for (auto id : in.servers)
            servers.push_back({.id = 0, .server_id = id, .eventcondition_id = c.id});
        std::vector<EventConditionGroup> groups;
        for (auto id : in.groups)
            groups.push_back({.id = 0, .group_id = id, .eventcondition_id = c.id});
        std::vector<EventConditionCamera> cameras;
        for (auto id : in.cameras)
            cameras.push_back({.id = 0, .camera_id = id, .eventcondition_id = c.id});
        // The links go in per table and in batches, so a condition with many cameras does not cost
        // one statement per camera.
        insert_links(servers, d);
        insert_links(groups, d);
        insert_links(cameras, d);
    }
}

void save_actions(const Rule& rule, const std::vector<ActionInput>& actions, db::Database& d) {
    // The removal and the inserts form one unit: if an insert fails, the rule keeps its former
    // actions. As with conditions, the new rows get new ids.
    db::atomic(
        [&] {
            suppress_rule_signals quiet;
            db::objects<Action>(d).filter("rule", db::Value(rule.id)).core().remove(true);
            for (const auto& in : actions) {
                Action a;
                a.rule_id = rule.id;
                a.actionType_id = in.actionType_id;
                a.batch = in.batch;
                // The links below refer to a.id, so the action has to be stored first.
                db::save(a, {}, d);
                std::vector<ActionUserSlug> links;
                for (auto id : in.users)
                    links.push_back({.id = 0, .user_slug_id = id, .action_id = a.id});
                insert_links(links, d);
            }
        },
        d);
}

// Expects input from read_rule_body and repeats none of its checks. A new rule is reported once as
// created, whereas a changed rule is reported by the differences in its conditions and actions.
void write_rule(Rule& rule, const RuleInput& input, bool created, db::Database& d) {
    if (input.owner_id) rule.owner_id = *input.owner_id;
    if (created) {
        {
            // Keeps the single saves quiet while the rule is assembled. The inner block ends the
            // guard before the created report is registered.
            suppress_rule_signals quiet;
            db::save(rule, {}, d);
            // For a new rule an absent part simply means no rows.
            save_conditions(rule, input.conditions.value_or(std::vector<ConditionInput>{}), d);
            save_actions(rule, input.actions.value_or(std::vector<ActionInput>{}), d);
        }
        // The callback may run after this function has returned, when the caller's rule may have
        // changed or be gone, so it captures a copy.
        Rule saved = rule;
        db::on_commit([saved] { fire_rule_created(saved); }, d);
        return;
    }
    // Writes the owner column alone, leaving the rule's other stored columns as they are.
    db::save(rule, {.update_fields = {"owner"}}, d);
    // An absent part leaves its rows alone and reports nothing, while an empty list removes every
    // condition. The two cases must not be folded together.
    if (input.conditions) {
        // The snapshots have to enclose the save: the old rows are gone after it, and comparing
        // ids would not help because every row is new.
        json old_aspects = snapshot_rule_condition_aspects(rule.id);
        save_conditions(rule, *input.conditions, d);
        json new_aspects = snapshot_rule_condition_aspects(rule.id);
        // Reported once the change stands: a write that rolls back reports nothing.
        db::on_commit(
            [saved = rule, old_aspects, new_aspects] {
                fire_rule_condition_aspect_changes(saved, old_aspects, new_aspects);
            },
            d);
    }
    if (input.actions) {
        // The same bracket for actions. Its callback is separate, so a body that changes one part
        // does not report on the other.
        json old_aspects = snapshot_rule_action_aspects(rule.id);
        save_actions(rule, *input.actions, d);
        json new_aspects = snapshot_rule_action_aspects(rule.id);
        db::on_commit(
            [saved = rule, old_aspects, new_aspects] {
                fire_rule_action_aspect_changes(saved, old_aspects, new_aspects);
            },
            d);
    }
}

}  // namespace kestrane::rules
