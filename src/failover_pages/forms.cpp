#include "failover_pages/forms.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "framework/db/helpers.hpp"
#include "framework/scope/records.hpp"
#include "organization/models.hpp"
#include "organization/visibility.hpp"
#include "server/models.hpp"
#include "server/services.hpp"

namespace kestrane::failover {

using db::Value;
using server::Server;

namespace {

std::int64_t not_supported_id() {
    return FAILOVER_STATUSES()["NotSupported"].id;
}
std::int64_t spare_standby_id() {
    return FAILOVER_STATUSES()["SpareStandby"].id;
}

std::vector<Value> values_of(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

std::set<std::int64_t> set_of(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

std::vector<std::int64_t> minus(const std::set<std::int64_t>& a, const std::set<std::int64_t>& b) {
    std::vector<std::int64_t> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Calls fn with successive batches of at most SERVER_ID_BATCH ids.
void in_batches(const std::vector<std::int64_t>& ids,
                const std::function<void(std::vector<Value>)>& fn) {
    for (std::size_t i = 0; i < ids.size(); i += SERVER_ID_BATCH) {
        auto end =
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + SERVER_ID_BATCH));
        fn(std::vector<Value>(ids.begin() + static_cast<std::ptrdiff_t>(i), end));
    }
}

db::QuerySet<Server> live_servers(db::Database& d) {
    return db::nondeleted<Server>(d);
}

// Live servers that may join a group: failover supported (or not known yet) and a member of no
// group.
db::Q free_servers(db::Database& d) {
    return (db::Q("failoverStatus__isnull", Value(true)) |
            ~db::Q("failoverStatus", Value(not_supported_id()))) &
           ~db::Q("id__in", db::select_of(db::objects<FailoverGroupSpare>(d).core(), "server")) &
           ~db::Q("id__in", db::select_of(db::objects<FailoverGroupServer>(d).core(), "server"));
}

db::SubSelect paired_spares(db::Database& d) {
    return db::select_of(db::objects<FailedOverServer>(d).core(), "failoverGroupSpare");
}
db::SubSelect paired_members(db::Database& d) {
    return db::select_of(db::objects<FailedOverServer>(d).core(), "failoverGroupServer");
}

std::vector<std::int64_t> server_ids(const db::QueryCore& members) {
    std::vector<std::int64_t> out;
    for (const auto& row : members.values({"server"}))
        out.push_back(db::value_to_int(row[0].second));
    return out;
}

}  // namespace

forms::Value MultipleChoiceFieldWithValidation::to_value(
    const std::vector<std::string>& raw) const {
    forms::Value out = forms::Value::array();
    for (const auto& v : raw) {
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            continue;
        out.push_back(std::stoll(v));
    }
    return out;
}

std::vector<ServerChoiceGroup> servers_with_groups(const db::QueryCore& servers, db::Database& d) {
    std::map<std::int64_t, std::vector<forms::Choice>> by_group;
    db::QueryCore ordered = servers;
    ordered.set_order({"name", "id"});
    for (const auto& row : ordered.values({"id", "name", "group"}))
        by_group[db::value_to_int(row[2].second)].push_back(
            {db::value_to_int(row[0].second), db::to_text(row[1].second)});
    std::vector<ServerChoiceGroup> out;
    if (by_group.empty()) return out;
    // The paths name every ancestor, so they read the whole tree (one statement).
    for (auto& [id, path] :
         organization::ancestor_paths(db::objects<organization::EnterpriseGroup>(d).core())) {
        auto it = by_group.find(id);
        if (it != by_group.end()) out.push_back({path, std::move(it->second)});
    }
    return out;
}

db::QueryCore offered_spares(const FailoverGroup* group, db::Database& d) {
    if (!group) return live_servers(d).filter(free_servers(d)).core();
    auto own = db::objects<FailoverGroupSpare>(d).filter("failoverGroup", Value(group->id));
    auto own_paired = own.filter("server__in", paired_spares(d));
    return live_servers(d)
        .filter(free_servers(d) | db::Q("id__in", db::select_of(own.core(), "server")))
        .exclude("id__in", db::select_of(own_paired.core(), "server"))
        .core();
}

db::QueryCore offered_protected(const FailoverGroup* group, db::Database& d) {
    if (!group) return live_servers(d).filter(free_servers(d)).core();
    auto own = db::objects<FailoverGroupServer>(d).filter("failoverGroup", Value(group->id));
    auto own_paired = own.filter("id__in", paired_members(d));
    return live_servers(d)
        .filter(free_servers(d) | db::Q("id__in", db::select_of(own.core(), "server")))
        .exclude("id__in", db::select_of(own_paired.core(), "server"))
        .core();
}

std::vector<std::int64_t> preselected_spares(const FailoverGroup& group, db::Database& d) {
    return server_ids(db::objects<FailoverGroupSpare>(d)
                          .filter("failoverGroup", Value(group.id))
                          .exclude("server__in", paired_spares(d))
                          .order_by({"server"})
                          .core());
}

std::vector<std::int64_t> preselected_protected(const FailoverGroup& group, db::Database& d) {
    return server_ids(db::objects<FailoverGroupServer>(d)
                          .filter("failoverGroup", Value(group.id))
                          .exclude("id__in", paired_members(d))
                          .order_by({"id"})
                          .core());
}

std::vector<std::string> GroupSaveResult::warnings() const {
    std::vector<std::string> out;
    if (!conflicts.empty()) {
        std::string names;
        for (const auto& n : conflicts) names += (names.empty() ? "" : ",") + n;
        out.push_back(names + ": not added to the failover group due to IP address conflicts");
    }
    if (refused) out.push_back(IN_USE_WARNING);
    return out;
}

GroupSaveResult save_failover_group(FailoverGroup& group, const std::vector<std::int64_t>& spares,
                                    const std::vector<std::int64_t>& protected_servers,
                                    db::Database& d) {
    GroupSaveResult result;
    db::atomic(
        [&] {
            const auto live = db::select_of(live_servers(d).core());
            const std::set<std::int64_t> chosen_spares = set_of(spares);
            const std::set<std::int64_t> chosen_protected = set_of(protected_servers);

            std::set<std::int64_t> existing_spares, paired_spare_ids, existing_protected,
                paired_protected_ids, other_spares;
            if (group.id) {
                auto own =
                    db::objects<FailoverGroupSpare>(d).filter("failoverGroup", Value(group.id));
                existing_spares = set_of(server_ids(own.core()));
                paired_spare_ids = set_of(server_ids(
                    own.filter("server__in", live).filter("server__in", paired_spares(d)).core()));
                existing_protected = set_of(server_ids(db::objects<FailoverGroupServer>(d)
                                                           .filter("failoverGroup", Value(group.id))
                                                           .filter("server__in", live)
                                                           .core()));
            }
            paired_protected_ids = set_of(server_ids(db::objects<FailoverGroupServer>(d)
                                                         .filter("server__in", live)
                                                         .filter("id__in", paired_members(d))
                                                         .core()));
            // A server is the spare of one group at most: one spare elsewhere stays there, and
            // one in a pairing counts as a refused change.
            auto elsewhere = db::objects<FailoverGroupSpare>(d);
            if (group.id) elsewhere = elsewhere.exclude("failoverGroup", Value(group.id));
            std::set<std::int64_t> paired_elsewhere;
            if (!chosen_spares.empty()) {
                auto chosen = elsewhere.filter("server__in", values_of(spares));
                other_spares = set_of(server_ids(chosen.core()));
                paired_elsewhere =
                    set_of(server_ids(chosen.filter("server__in", paired_spares(d)).core()));
            }

            std::vector<std::int64_t> add_spares, add_protected;
            for (auto id : minus(chosen_spares, existing_spares))
                if (!paired_spare_ids.count(id) && !other_spares.count(id))
                    add_spares.push_back(id);
            for (auto id : minus(chosen_protected, existing_protected))
                if (!paired_protected_ids.count(id)) add_protected.push_back(id);
            std::set<std::int64_t> keep_spares = chosen_spares, keep_protected = chosen_protected;
            keep_spares.insert(paired_spare_ids.begin(), paired_spare_ids.end());
            keep_protected.insert(paired_protected_ids.begin(), paired_protected_ids.end());
            const auto drop_spares = minus(existing_spares, keep_spares);
            const auto drop_protected = minus(existing_protected, keep_protected);
            for (auto id : chosen_spares)
                result.refused =
                    result.refused || paired_spare_ids.count(id) || paired_elsewhere.count(id);
            for (auto id : chosen_protected)
                result.refused = result.refused || paired_protected_ids.count(id);

            db::save(group);

            in_batches(drop_spares, [&](std::vector<Value> batch) {
                db::objects<FailoverGroupSpare>(d)
                    .filter("failoverGroup", Value(group.id))
                    .filter("server__in", std::move(batch))
                    .remove();
            });
            in_batches(drop_protected, [&](std::vector<Value> batch) {
                db::objects<FailoverGroupServer>(d)
                    .filter("failoverGroup", Value(group.id))
                    .filter("server__in", std::move(batch))
                    .remove();
            });

            // The endpoints (address and port) that live members hold, for the conflict test:
            // recorders behind one address differ by their ports.
            using Endpoint = std::pair<std::string, std::int64_t>;
            std::map<Endpoint, std::set<std::int64_t>> member_endpoints;
            auto read_members = [&](const std::vector<Value>& addresses) {
                for (const auto& row :
                     live_servers(d)
                         .filter("address__in", addresses)
                         .filter(db::Q("id__in",
                                       db::select_of(db::objects<FailoverGroupSpare>(d).core(),
                                                     "server")) |
                                 db::Q("id__in",
                                       db::select_of(db::objects<FailoverGroupServer>(d).core(),
                                                     "server")))
                         .values({"id", "address", "port"}))
                    member_endpoints[{db::to_text(row[1].second), db::value_to_int(row[2].second)}]
                        .insert(db::value_to_int(row[0].second));
            };
            auto add_members = [&](const std::vector<std::int64_t>& ids, bool as_spare) {
                in_batches(ids, [&](std::vector<Value> batch) {
                    auto servers =
                        live_servers(d).filter("id__in", std::move(batch)).order_by({"id"}).all();
                    std::vector<Value> addresses;
                    for (const auto& s : servers) addresses.emplace_back(s.address);
                    member_endpoints.clear();
                    if (!addresses.empty()) read_members(addresses);
                    for (auto& s : servers) {
                        auto& holders = member_endpoints[{s.address, s.port}];
                        const bool conflict = std::any_of(holders.begin(), holders.end(),
                                                          [&](auto id) { return id != s.id; });
                        if (conflict) {
                            result.conflicts.push_back(s.name);
                            continue;
                        }
                        holders.insert(s.id);
                        if (as_spare) {
                            if (s.group_id != organization::ROOT_GROUP_ID) {
                                server::modify_conflicting_server(
                                    s.address, s.username.value_or(""), organization::ROOT_GROUP_ID,
                                    s.serial, s.connectionType_id, true, d);
                                s.group_id = organization::ROOT_GROUP_ID;
                                s.save(d);
                            }
                            FailoverGroupSpare m;
                            m.server_id = s.id;
                            m.failoverGroup_id = group.id;
                            db::save(m, {.force_insert = true});
                        } else {
                            FailoverGroupServer m;
                            m.server_id = s.id;
                            m.failoverGroup_id = group.id;
                            db::save(m);
                        }
                    }
                });
            };
            add_members(add_spares, true);
            add_members(add_protected, false);
        },
        d);
    return result;
}

std::vector<std::int64_t> ids_in_both(const std::vector<std::int64_t>& spares,
                                      const std::vector<std::int64_t>& protected_servers) {
    const auto other = set_of(protected_servers);
    std::vector<std::int64_t> out;
    std::set<std::int64_t> seen;
    for (auto id : spares)
        if (other.count(id) && seen.insert(id).second) out.push_back(id);
    return out;
}

std::string get_server_in_both_lists_error(const std::vector<std::int64_t>& ids, db::Database& d) {
    if (ids.empty()) return "";
    std::vector<std::string> names;
    in_batches(ids, [&](std::vector<Value> batch) {
        for (const auto& row :
             live_servers(d).filter("id__in", std::move(batch)).order_by({"id"}).values({"name"}))
            names.push_back(db::to_text(row[0].second));
    });
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return std::string("Server") + (ids.size() > 1 ? "s" : "") + " " + joined +
           " cannot be added to both spare and protected lists.";
}

namespace {

// The standby spares of the protected server's first group among `seen`.
std::vector<forms::Choice> standby_spares(db::QuerySet<Server> seen,
                                          std::int64_t protected_server_id, db::Database& d) {
    auto membership = db::objects<FailoverGroupServer>(d)
                          .filter("server", Value(protected_server_id))
                          .order_by({"id"})
                          .first();
    if (!membership) return {};
    std::vector<forms::Choice> out;
    for (const auto& row :
         seen.filter("failoverStatus", Value(spare_standby_id()))
             .filter("id__in",
                     db::select_of(db::objects<FailoverGroupSpare>(d)
                                       .filter("failoverGroup", Value(membership->failoverGroup_id))
                                       .core(),
                                   "server"))
             .order_by({"name", "id"})
             .values({"id", "name"}))
        out.push_back({db::value_to_int(row[0].second), db::to_text(row[1].second)});
    return out;
}

}  // namespace

std::vector<forms::Choice> manual_failover_spare_choices(const organization::EnterpriseUser& user,
                                                         std::int64_t protected_server_id,
                                                         db::Database& d) {
    return standby_spares(
        live_servers(d).filter(organization::visible_servers_condition(user, "id", d)),
        protected_server_id, d);
}

std::vector<forms::Choice> manual_failover_spare_choices(const framework::http::Request& request,
                                                         std::int64_t protected_server_id,
                                                         db::Database& d) {
    return standby_spares(framework::scope::scoped(request, live_servers(d)), protected_server_id,
                          d);
}

std::unique_ptr<ManualFailoverForm> manual_failover_form(const framework::http::Request& request) {
    auto form = std::make_unique<ManualFailoverForm>();
    std::string id = request.GET.get_or("serverid", "");
    if (id.empty()) id = request.POST.get_or("server", "");
    form->protected_server =
        framework::scope::scoped_by_key(request, live_servers(db::Database::get()), id);
    auto spares = std::make_shared<forms::ChoiceField>();
    spares->label = "Available spares";
    if (form->protected_server)
        spares->choice_list = manual_failover_spare_choices(request, form->protected_server->id);
    form->add("failoverGroupSpare", spares);
    const bool known = form->protected_server.has_value();
    form->clean([known](forms::Form& f) {
        if (!known) f.add_error("", "Select a protected server.");
    });
    return form;
}

nlohmann::json ManualFailoverForm::server_json() const {
    const auto& s = protected_server;
    return s ? nlohmann::json{{"id", s->id}, {"name", s->name}, {"slug", s->slug}}
             : nlohmann::json();
}

nlohmann::json schedule_manual_failover(ManualFailoverForm& form, db::Database& d) {
    const Server& protected_server = *form.protected_server;
    const std::int64_t spare_id = form.cleaned_data()["failoverGroupSpare"].get<std::int64_t>();
    auto spare = live_servers(d).filter("id", Value(spare_id)).first();
    auto membership = db::objects<FailoverGroupServer>(d)
                          .filter("server", Value(protected_server.id))
                          .order_by({"id"})
                          .first();
    auto supported = [](const Server& s) { return s.failoverStatus_id != not_supported_id(); };
    if (!spare || !membership || !supported(*spare) || !supported(protected_server))
        return {{"status", 0},
                {"message",
                 "The server or the spare does not support failover; nothing was scheduled"}};
    // A server or spare in a pairing already cannot take a second one.
    const bool paired = db::objects<FailedOverServer>(d)
                            .filter(db::Q("failoverGroupServer", Value(membership->id)) |
                                    db::Q("failoverGroupSpare", Value(spare_id)))
                            .exists();
    if (paired)
        return {{"status", 0}, {"message", "The server or the spare is already failed over"}};
    FailedOverServer pairing;
    pairing.failoverGroupServer_id = membership->id;
    pairing.failoverGroupSpare_id = spare_id;
    pairing.manualFailover = db::now();
    db::save(pairing);
    return {{"status", 1}, {"message", "Server failover successfully scheduled"}};
}

std::shared_ptr<MultipleChoiceFieldWithValidation> server_field(
    std::string label, const std::vector<ServerChoiceGroup>& groups) {
    auto f = std::make_shared<MultipleChoiceFieldWithValidation>();
    f->label = std::move(label);
    f->required = false;
    for (const auto& g : groups)
        for (const auto& c : g.choices) f->choice_list.push_back(c);
    return f;
}

nlohmann::json choice_groups(const std::vector<ServerChoiceGroup>& groups) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& g : groups) {
        nlohmann::json choices = nlohmann::json::array();
        for (const auto& c : g.choices) choices.push_back({{"value", c.value}, {"label", c.label}});
        out.push_back({{"path", g.path}, {"choices", choices}});
    }
    return out;
}

}  // namespace kestrane::failover
