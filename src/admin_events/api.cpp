#include "admin_events/api.hpp"

#include <cctype>
#include <iterator>
#include <stdexcept>

#include "admin_events/models.hpp"
#include "event/operations.hpp"
#include "event/serializers.hpp"
#include "framework/db/keys.hpp"
#include "framework/scope/scope.hpp"
#include "organization/models.hpp"

namespace kestrane::admin_events {

namespace http = framework::http;
namespace scope = framework::scope;
using json = rest::json;
using db::Value;

namespace {

// Every row for an administrator; an empty set of keys for anyone else.
db::QueryCore administrators_only(const http::Request& request, db::QueryCore rows) {
    if (!request.user || !request.user->is_active || !rest::is_admin(*request.user))
        rows.add(db::Q(rows.meta().pk().name + "__in", std::vector<Value>{}));
    return rows;
}

// The requesting user's own alerts; none for an anonymous request.
db::QueryCore own_alerts(const http::Request& request, db::QueryCore rows) {
    const auto id = request.user ? db::parse_key(request.user->id) : std::nullopt;
    if (!id)
        rows.add(db::Q("id__in", std::vector<Value>{}));
    else
        rows.add(db::Q("user", Value(*id)));
    return rows;
}

std::shared_ptr<const rest::ModelSerializer> user_serializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto out = std::make_shared<rest::ModelSerializer>(organization::EnterpriseUser::meta(),
                                                           "AdminEventUserSerializer");
        out->fields({"slug", "username"}).read_only({"slug", "username"});
        return out;
    }();
    return s;
}

// {"app_label", "model"} of an event's record type, the model name in lower case as rules and
// filters name it.
json source_model_of(const AdminEvent& e, const rest::SerializerContext& ctx) {
    auto t = rest::related_one<RecordType>(ctx, "source_model", e.source_model_id);
    if (!t) return nullptr;
    std::string model = t->model;
    for (auto& c : model) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return json{{"app_label", t->app_label}, {"model", model}};
}

// What the summaries read of an event's related rows, from the rows loaded with it.
std::string actor_of(const AdminEvent& e, const rest::SerializerContext& ctx) {
    if (!e.user_id) return "system";
    auto u = rest::related_one<organization::EnterpriseUser>(ctx, "user", *e.user_id);
    return u && !u->username.empty() ? u->username : "system";
}
std::string entity_type_of(const AdminEvent& e, const rest::SerializerContext& ctx) {
    return AdminEvent::entity_type_label_of(
        rest::related_one<RecordType>(ctx, "source_model", e.source_model_id));
}

// One query parameter of the event filter: its name, the filter it belongs to and its lookup.
struct Parameter {
    const char* parameter;
    const char* path;
    const char* lookup;
};

constexpr Parameter kParameters[] = {
    {"timestamp__lt", "timestamp", "lt"},
    {"timestamp__gt", "timestamp", "gt"},
    {"event_type__name", "event_type__name", "exact"},
    {"event_type__name__contains", "event_type__name", "contains"},
    {"event_type__event_type_id", "event_type__event_type_id", "exact"},
    {"event_type__category", "event_type__category", "exact"},
    {"operation", "operation", "exact"},
    {"operation__contains", "operation", "contains"},
    {"user__username", "user__username", "exact"},
    {"user__username__contains", "user__username", "contains"},
    {"user__isnull", "user", "isnull"},
    {"processed", "processed", "exact"},
    {"hostname", "hostname", "exact"},
    {"hostname__contains", "hostname", "contains"},
    {"host_ip", "host_ip", "exact"},
    {"source_model__model", "source_model__model", "exact"},
};

// A viewset's actions answer only for events that exist in the requester's scope; `missing`
// is the answer otherwise.
rest::ViewSetAction::Handler existing_event_only(rest::ViewSetAction::Handler inner,
                                                 std::string (*missing)(const std::string&)) {
    return [inner = std::move(inner), missing](http::Request& r, const std::string& key) {
        const auto id = db::parse_key(key);
        if (!id || !event::visible_events<AdminEvent>(r).filter("id", Value(*id)).exists())
            throw rest::ApiError::detail(400, missing(key));
        return inner(r, key);
    };
}

std::string no_event_text(const std::string& key) {
    return "There is no event with id " + key + ".";
}
std::string no_admin_event_text(const std::string& key) {
    return "There is no admin event with id " + key + ".";
}

class AdminEventTypeViewSet : public rest::DynamicFieldsReadOnlyModelViewSet<AdminEventType> {
  public:
    explicit AdminEventTypeViewSet(std::string name)
        : rest::DynamicFieldsReadOnlyModelViewSet<AdminEventType>(std::move(name)) {
        serializer = AdminEventTypeSerializer();
        filter_options = rest::make_filter_options(AdminEventType::meta(), {"category"});
        filter_options.front().lookups = {"exact"};
        search_fields = {"name", "description", "category"};
        ordering_fields = {"event_type_id", "name", "category"};
        ordering = {"category", "name"};
        description = "The administrative event types that rules match.";
    }
};

class AdminEventViewSet : public rest::DynamicFieldsReadOnlyModelViewSet<AdminEvent> {
  public:
    explicit AdminEventViewSet(std::string name)
        : rest::DynamicFieldsReadOnlyModelViewSet<AdminEvent>(std::move(name)) {
        serializer = AdminEventSerializer();
        filter_options = AdminEventFilter();
        search_fields = {
            "event_type__name", "event_type__category", "operation", "user__username", "hostname",
            "host_ip",          "group_context"};
        ordering_fields = {"timestamp",
                           "operation",
                           "event_type__name",
                           "event_type__category",
                           "user__username",
                           "hostname",
                           "host_ip",
                           "processed",
                           "id"};
        ordering = {"-timestamp", "-id"};
        description =
            "The administrative events: what changed, who changed it and whether it "
            "was acknowledged, newest first.";
    }
};

}  // namespace

void declare_scopes() {
    register_models();
    for (const db::ModelMeta* m : {&AdminEvent::meta(), &AdminEventType::meta(),
                                   &AdminEventComment::meta(), &AdminEventHistory::meta()})
        scope::declare(*m, administrators_only);
    scope::declare(AdminAlert::meta(), own_alerts);
}

std::shared_ptr<const rest::ModelSerializer> AdminEventTypeSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto out = std::make_shared<rest::SerializerOf<AdminEventType>>("AdminEventTypeSerializer");
        const std::vector<std::string> stored = {"id", "name", "event_type_id", "description",
                                                 "category"};
        out->fields(stored).read_only(stored);
        out->computed("display_name", [](const AdminEventType& t, const rest::SerializerContext&) {
            return json(t.display_name());
        });
        out->order({"id", "name", "display_name", "event_type_id", "description", "category"});
        return out;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> AdminEventSerializer() {
    static const std::shared_ptr<const rest::ModelSerializer> s = [] {
        auto out = std::make_shared<rest::SerializerOf<AdminEvent>>("AdminEventSerializer");
        const std::vector<std::string> stored = {
            "id",          "event_type", "source_id",       "source_label",
            "operation",   "user",       "timestamp",       "group_context",
            "key_changes", "processed",  "rules_triggered", "rules_triggered_count",
            "hostname",    "host_ip",    "acktime"};
        out->fields(stored).read_only(stored);
        out->nested("event_type", AdminEventTypeSerializer()).nested("user", user_serializer());
        out->computed("source_model", source_model_of, {"source_model"}, {}, {{"type", "object"}});
        const std::vector<std::string> related = {"user", "source_model"};
        out->computed(
            "composed_summary",
            [](const AdminEvent& e, const rest::SerializerContext& ctx) {
                return json(e.composed_summary_of(entity_type_of(e, ctx), actor_of(e, ctx)));
            },
            related, {});
        out->computed("entity_label", [](const AdminEvent& e, const rest::SerializerContext&) {
            return json(e.entity_label());
        });
        out->computed("actor_label",
                      [](const AdminEvent& e, const rest::SerializerContext& ctx) {
                          return json(actor_of(e, ctx));
                      },
                      {"user"}, {});
        out->computed("diff_summary", [](const AdminEvent& e, const rest::SerializerContext&) {
            return json(e.diff_summary());
        });
        std::vector<std::string> order = stored;
        order.insert(order.begin() + 2, "source_model");
        for (const char* k : {"composed_summary", "entity_label", "actor_label", "diff_summary"})
            order.push_back(k);
        out->order(order);
        return out;
    }();
    return s;
}

std::shared_ptr<const rest::ModelSerializer> AdminEventCommentSerializer() {
    static const auto s =
        event::comment_serializer<AdminEventComment>("AdminEventCommentSerializer");
    return s;
}

std::shared_ptr<const rest::ModelSerializer> AdminEventHistorySerializer() {
    static const auto s =
        event::history_serializer<AdminEventHistory>("AdminEventHistorySerializer");
    return s;
}

rest::FilterOptions AdminEventFilter() {
    rest::FilterOptions out;
    for (const auto& p : kParameters) {
        auto it =
            std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.path == p.path; });
        if (it == out.end()) {
            auto made = rest::make_filter_options(
                AdminEvent::meta(), {std::pair<std::string, std::string>{p.path, p.path}});
            made.front().lookups.clear();
            // "contains" of this filter set ignores case; the other lookups are the field's.
            made.front().condition = [path = std::string(p.path)](const std::string& lookup,
                                                                  std::vector<Value> values,
                                                                  db::Database&) {
                // Record types are stored under their model's own name ("FailoverLog");
                // the filter takes it in any case ("failoverlog").
                if (lookup == "exact")
                    return db::Q(path == "source_model__model" ? path + "__iexact" : path,
                                 values.front());
                if (lookup == "contains") return db::Q(path + "__icontains", values.front());
                return db::Q(path + "__" + lookup, values.front());
            };
            out.push_back(std::move(made.front()));
            it = std::prev(out.end());
        }
        it->lookups.push_back(p.lookup);
        if (it->parameter(p.lookup) != p.parameter)
            throw std::logic_error(std::string("filter parameter ") + p.parameter +
                                   " does not follow its filter's name");
    }
    return out;
}

void register_api(rest::ApiRouter& router) {
    rest::ApiSection section(router, "adminevents/", {rest::IsAdminRequiredForReadWrite()});
    // Ahead of the events' record address: "types" is never read as an event number.
    section.add<AdminEventTypeViewSet>("types", "AdminEventTypeViewSet");
    auto events = section.add<AdminEventViewSet>("", "AdminEventViewSet");
    auto actions = event::event_actions<AdminEvent, AdminEventComment, AdminEventHistory>(
        {AdminEventSerializer(), AdminEventCommentSerializer(), AdminEventHistorySerializer()});
    for (auto& a : actions) {
        a.permissions = {rest::IsAdminRequiredForReadWrite()};
        // A key that is not a number names no event: 404, as on the record address.
        a.lookup_converter = "int";
        for (auto& [method, inner] : a.methods) {
            if (method == "GET") continue;  // an unknown event has no rows to list
            if (a.path == "acknowledge") {
                // The whole event answers, whatever the `fields` parameter names.
                auto whole = [inner](http::Request& r, const std::string& key) {
                    http::QueryDict kept;
                    for (const auto& [name, value] : r.GET.items())
                        if (name != "fields") kept.add(name, value);
                    r.GET = std::move(kept);
                    return inner(r, key);
                };
                inner = existing_event_only(whole, no_admin_event_text);
            } else {
                inner = existing_event_only(inner, no_event_text);
            }
        }
    }
    events->add_actions(std::move(actions));
}

}  // namespace kestrane::admin_events
