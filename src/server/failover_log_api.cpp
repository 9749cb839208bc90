/*
 * Exposes failover log entries for reading and offers four PATCH actions that steer their data
 * restore. Visibility rests on the scope set by declare_failover_log_scope: the viewset's query is
 * narrowed by it, and each action looks its entry up through it before changing anything. An
 * action therefore runs in a fixed order: acting user, scoped lookup, status change, reply. The
 * serializer is built once per viewset and combines plain fields, nested objects and names taken
 * from related rows.
 */
#include "server/failover_log_api.hpp"

#include "failover/failback_actions.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "server/models.hpp"

namespace kestrane::server {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using json = rest::json;
using db::Value;
using failover::FailoverLog;

void declare_failover_log_scope() {
    failover::register_models();
    organization::register_visibility(
        "failover.FailoverLog",
        [](const organization::EnterpriseUser& user, framework::db::Database& d) {
            // Both conditions must hold. If a user sees recorder A but not B, an entry with A as
            // spare and B as protected recorder stays hidden, so B's slug and name are not
            // disclosed through the log.
            return organization::visible_servers_condition(user, "protectedServer", d) &
                   organization::visible_servers_condition(user, "spareServer", d);
        });
    scope::declare(failover::FailoverLog::meta(), organization::visible_rows());
}

namespace {

// Restricts a nested object to two fields, so the rest of the related record stays out of the
// reply. The result is const, which lets one instance serve several nested fields.
template <class T>
std::shared_ptr<const rest::ModelSerializer> slug_and_name(const std::string& name) {
    auto s = std::make_shared<rest::SerializerOf<T>>(name);
    s->fields({"slug", "name"});
    return s;
}

using FailbackAction = failover::ActionReply (*)(const std::string&, db::Database&);

// A PATCH that sets the data-restore status of an entry the user sees.
rest::ViewSetAction restore_action(const char* path, FailbackAction act) {
    rest::ViewSetAction a;
    a.path = path;
    a.detail = true;
    // Any key reaches the handler, which answers an unknown one with its own text.
    a.lookup_converter = "str";
    a.permissions = {rest::IsAdminRequiredForWrite()};
    a.methods["PATCH"] = [act](http::Request& r, const std::string& key) {
        organization::acting_user(r);
        // One answer serves both failures, so a client cannot tell a hidden entry from a missing
        // one. The key "abc" gives 400 with "Invalid slug abc provided".
        const auto invalid = [&key] {
            return rest::ApiError(400, json{{"details", "Invalid slug " + key + " provided"}});
        };
        // An entry of recorders the user does not see is answered like a missing one.
        if (!scope::scoped_one(r, db::objects<FailoverLog>(), "slug", Value(key))) throw invalid();
        // The action function gets only the key and the database, not the request, so it cannot
        // judge visibility itself; the scoped lookup must stay ahead of it. Its text is sent only
        // on success and dropped otherwise.
        auto [done, text] = act(key, db::Database::get());
        if (!done) throw invalid();
        return http::Response::json(json{{"details", text}});
    };
    a.docs["PATCH"] = {.summary = std::string("Data restore: ") + path};
    return a;
}

}  // namespace

std::shared_ptr<rest::ModelSerializer> ServerFailoverActionSerializer() {
    auto s = std::make_shared<rest::SerializerOf<FailoverLog>>("ServerFailoverActionSerializer");
    s->fields({"slug", "spareServer", "protectedServer", "startTime", "endTime", "failoverGroup",
               "isActiveFailover"});
    auto server = slug_and_name<Server>("ServerSlugNameSerializer");
    s->nested("spareServer", server);
    s->nested("protectedServer", server);
    s->nested("failoverGroup",
              slug_and_name<failover::FailoverGroup>("FailoverGroupSlugNameSerializer"));
    // Schema for the two name fields below: a string, or null for an entry without the related
    // row.
    const json nullable = {{"type", "string"}, {"nullable", true}};
    s->related<failover::FailbackStatus>(
        "failbackStatus", "failbackStatus",
        [](const FailoverLog& l) { return l.failbackStatus_id; },
        [](const failover::FailbackStatus& f) { return json(f.name); }, nullable);
    // The reply calls this field failoverType, while the value comes from the failoverOptions
    // relation.
    s->related<failover::FailoverOptions>(
        "failoverType", "failoverOptions",
        [](const FailoverLog& l) { return l.failoverOptions_id; },
        [](const failover::FailoverOptions& f) { return json(f.name); }, nullable);
    // Lists the seven fields declared first plus the two related names, which are thereby placed
    // among them. A field added above needs its place here too.
    s->order({"slug", "spareServer", "protectedServer", "startTime", "endTime", "failbackStatus",
              "failoverType", "failoverGroup", "isActiveFailover"});
    return s;
}

ServerFailoverActionViewSet::ServerFailoverActionViewSet(std::string name)
    : rest::DynamicFieldsReadOnlyModelViewSet<FailoverLog>(std::move(name)) {
    serializer = ServerFailoverActionSerializer();
    lookup_field = "slug";
    lookup_converter = "slug";
    permissions = {rest::IsAdminRequiredForWrite()};
    description = "Failovers of protected recorders onto spares and their data restore.";
    // The base narrows the entries to those whose recorders the user sees (their declared
    // scope).
    set_queryset([](http::Request& r) {
        organization::acting_user(r);
        db::QuerySet<FailoverLog> rows;
        // Only the exact text "true" selects active failovers; "True", "1" or an empty value
        // select the inactive ones. Without the parameter both kinds are listed.
        if (auto flag = r.GET.get("isActiveFailover"))
            rows = rows.filter("isActiveFailover", Value(*flag == "true"));
        return rows;
    });
    // The path names differ from the function names: cancelfailback runs the pause function and
    // makespare the abandon function.
    add_actions({restore_action("resumefailback", failover::failover_action_resume_failback),
                 restore_action("cancelfailback", failover::failover_action_pause_failback),
                 restore_action("makespare", failover::failover_action_abandon_failback),
                 restore_action("failovervideo", failover::failover_action_resume_failback)});
}

}  // namespace kestrane::server
