#include "rules/api.hpp"

#include "framework/rest/viewsets.hpp"
#include "organization/middleware.hpp"
#include "rules/filters.hpp"
#include "rules/serializers.hpp"

namespace kestrane::rules {

namespace http = framework::http;
namespace policy = framework::policy;
using organization::EnterpriseUser;
using rest::json;

namespace {

// The groups the request's user sees, by their declared scope (built without a statement).
db::QueryCore visible_groups(const http::Request& request, db::Database& d) {
    return framework::scope::apply(request,
                                   db::QueryCore(organization::EnterpriseGroup::meta(), d));
}

}  // namespace

db::QuerySet<Rule> visible_rules(const http::Request& request, const EnterpriseUser& user,
                                 db::Database& d) {
    auto live = db::nondeleted<Rule>(d);
    if (user.is_admin())
        return live.filter("owner__group__in", db::select_of(visible_groups(request, d)));
    db::QueryCore targets(ActionUserSlug::meta(), d);
    targets.add(db::Q("user_slug", db::Value(user.id)));
    return live.filter(db::Q("owner", db::Value(user.id)) |
                       db::Q("id__in", db::select_of(targets, "action__rule")));
}

framework::scope::ScopeFn visible_rules_scope() {
    return [](const http::Request& request, db::QueryCore rows) {
        auto user = organization::current_user(request, rows.database());
        if (!user)
            rows.add(db::Q("id__in", std::vector<db::Value>{}));
        else
            rows.add(db::Q("id__in",
                           db::select_of(visible_rules(request, *user, rows.database()).core())));
        return rows;
    };
}

db::QuerySet<Rule> get_rules_owned(const EnterpriseUser& user, db::Database& d) {
    return db::nondeleted<Rule>(d)
        .filter("owner", db::Value(user.id))
        .select_related({"owner", "owner__group"})
        .prefetch_related(rule_document_prefetch());
}

db::QuerySet<Rule> get_rules_deleted(const EnterpriseUser& user, db::Database& d) {
    return db::objects<Rule>(d).deleted().filter("owner", db::Value(user.id));
}

bool may_write_rule(const http::Request& request, const EnterpriseUser& user, const Rule& rule,
                    db::Database& d) {
    if (rule.owner_id == user.id) return true;
    if (!user.is_admin()) return false;
    return db::objects<EnterpriseUser>(d)
        .filter("id", db::Value(rule.owner_id))
        .filter("group__in", db::select_of(visible_groups(request, d)))
        .exists();
}

namespace {

bool reading(const http::Request& r) {
    return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
}

class AdminEventRulesPermission : public rest::Permission {
  public:
    bool has_permission(const rest::PermissionContext& ctx) const override {
        const auto& r = ctx.request;
        if (!r.user || !r.user->is_active) return false;
        if (reading(r) || rest::is_admin(*r.user)) return true;
        json body;
        try {
            body = rest::request_data(r);
        } catch (const std::exception&) {
            return true;  // the body's own reading answers it
        }
        return !body_names_admin_event_types(body);
    }
    bool has_object_permission(const rest::PermissionContext& ctx,
                               const void* record) const override {
        const auto& r = ctx.request;
        if (!r.user || !r.user->is_active) return false;
        if (reading(r) || rest::is_admin(*r.user)) return true;
        return !rule_names_admin_event_types(static_cast<const Rule*>(record)->id);
    }
    std::string message() const override { return ADMIN_EVENT_RULES_TEXT; }
};

policy::Verdict writable(const http::Request& r, const Rule& rule) {
    if (may_write_rule(r, organization::acting_user(r), rule)) return std::nullopt;
    return policy::Refusal::forbidden("You do not have permission to perform this action.");
}

policy::RecordRules<Rule> make_rule_rules() {
    policy::RecordRules<Rule> rules;
    rules.may_change = writable;
    rules.may_remove = writable;
    rules.save = [](http::Request& r, Rule& rule, bool created) {
        const EnterpriseUser user = organization::acting_user(r);
        RuleInput input = read_rule_body(r, rest::request_data(r), user, r.method == "PATCH");
        write_rule(rule, input, created);
    };
    rules.remove = [](http::Request&, Rule& rule) {
        rule.removalDate = db::now();
        db::save(rule, {.update_fields = {"removalDate"}});
    };
    return rules;
}

}  // namespace

rest::PermissionPtr IsAdminForAdminEventRules() {
    static auto p = std::make_shared<AdminEventRulesPermission>();
    return p;
}

RulesEventConditionTypeViewSet::RulesEventConditionTypeViewSet()
    : rest::DynamicFieldsReadOnlyModelViewSet<EventConditionType>(
          "RulesEventConditionTypeViewSet") {
    serializer = EventConditionTypeSerializer();
    permissions = {rest::IsAuthenticated()};
    ordering = {"id"};
    description = "The condition types of rule conditions.";
}

RulesViewSet::RulesViewSet() : rest::DynamicFieldsModelViewSet<Rule>("RulesViewSet") {
    serializer = RuleSerializer();
    set_queryset([](http::Request&) {
        return db::objects<Rule>().select_related({"owner"}).prefetch_related(
            rule_document_prefetch());
    });
    filter_options = RuleFilter();
    ordering_fields = {"id"};
    ordering = {"id"};
    removed_rows = rest::RemovedRows::Live;
    permissions = {rest::IsAuthenticated(), IsAdminForAdminEventRules()};
    description = "The rules visible to the user, each with its conditions and actions.";
    static const policy::RecordRules<Rule> rules = make_rule_rules();
    follow(rules);
}

void declare_scopes() {
    register_models();
    framework::scope::declare(Rule::meta(), visible_rules_scope());
    framework::scope::declare_unscoped(EventConditionType::meta(),
                                       "the fixed table of condition types, the same for everyone");
}

void register_api(rest::ApiRouter& router) {
    // Before "rules", so that "eventconditiontypes" is never read as a rule id.
    router.register_viewset("rules/eventconditiontypes",
                            std::make_shared<RulesEventConditionTypeViewSet>(),
                            "eventconditiontypes");
    router.register_viewset("rules", std::make_shared<RulesViewSet>(), "rules");
}

}  // namespace kestrane::rules
