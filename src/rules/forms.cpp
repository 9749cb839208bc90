/*
 * Builds the option groups of a grouped server picker and turns them into template variables.
 * servers_with_groups yields sorted groups, each a key record with its options; set_option_groups
 * takes such a list and derives the accepted choices from it, and render passes the stored groups
 * through context to the engine. The groups therefore have to be set before a widget can show or
 * accept a choice. Visible servers decide which options appear, while the counts in the keys come
 * from a separate query over the live servers.
 */
#include "rules/forms.hpp"

#include <algorithm>

#include "organization/visibility.hpp"
#include "rules/services.hpp"
#include "utils/helpers.hpp"
#include "utils/masking.hpp"

namespace kestrane::rules {

// An ordered object keeps the members in the order written here; the plain json type would sort
// them by name.
nlohmann::ordered_json HtmlOptionGroup::to_json() const {
    return {{"id", id},
            {"count", count},
            {"parentid", parentid},
            {"staticcount", staticcount},
            {"populated", populated},
            {"label", label}};
}

// Groups and choices change together: without the clear, options of a replaced list would still be
// accepted. The choice list is flat, so it does not record which group a value came from.
void NestedMultiSelect::set_option_groups(std::vector<OptionGroup> groups) {
    groups_ = std::move(groups);
    choice_list.clear();
    for (const auto& [key, options] : groups_)
        for (const auto& o : options) choice_list.push_back({o.value, o.label});
}

nlohmann::json NestedMultiSelect::context(const std::string& name, const std::string& id,
                                          const framework::forms::Value& value,
                                          const std::map<std::string, std::string>& extra) const {
    // Chosen values are compared as text, so an integer 7 selects the option valued "7". A null,
    // or a value of another type, adds nothing here and so selects no option.
    std::set<std::string> chosen;
    auto add = [&](const nlohmann::json& v) {
        if (v.is_string())
            chosen.insert(v.get<std::string>());
        else if (v.is_number_integer())
            chosen.insert(std::to_string(v.get<std::int64_t>()));
    };
    if (value.is_array())
        for (const auto& v : value) add(v);
    else
        add(value);
    // Entries of `extra` replace attributes of the same name set on the widget, so each name is
    // sent once.
    std::map<std::string, std::string> all = attrs;
    for (const auto& [k, v] : extra) all[k] = v;
    nlohmann::json attr_list = nlohmann::json::array();
    for (const auto& [k, v] : all) attr_list.push_back({{"name", k}, {"value", v}});
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& [key, options] : groups_) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& o : options)
            list.push_back(
                {{"value", o.value}, {"label", o.label}, {"selected", chosen.count(o.value) > 0}});
        groups.push_back({{"key", nlohmann::json(key.to_json())}, {"options", list}});
    }
    return {{"name", name}, {"id", id}, {"attrs", attr_list}, {"groups", groups}};
}

std::string NestedMultiSelect::render(const std::string& name, const std::string& id,
                                      const framework::forms::Value& value,
                                      const std::map<std::string, std::string>& extra) const {
    return engine_->render(template_name, context(name, id, value, extra));
}

std::string get_group_path(const organization::EnterpriseUser&,
                           const std::map<std::int64_t, organization::GroupParent>& groups,
                           std::int64_t group) {
    // The names run from the group outwards, hence the reverse walk: Dock, North, HQ becomes "HQ /
    // North / Dock".
    const auto names = organization::get_visible_ancestors(group, groups);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += " / ";
        path += *it;
    }
    return path;
}

std::vector<OptionGroup> servers_with_groups(
    const organization::EnterpriseUser& user, const std::vector<server::Server>& visible_servers,
    const std::map<std::int64_t, organization::GroupParent>& groups,
    const std::vector<organization::EnterpriseGroup>& visible_groups,
    const std::set<std::int64_t>& selected_groups, db::Database& d) {
    // Over every live server of the system, not only the visible ones.
    db::QueryCore all(server::Server::meta(), d);
    all.add(db::Q(server::Server::meta().soft_delete_field + "__isnull", db::Value(true)));
    // Group id to number of live servers; key_of turns a group missing from this map into a count
    // of 0.
    const std::map<std::int64_t, std::int64_t> live = count_per_key(all, "group");
    auto key_of = [&](std::int64_t group_id, bool populated) {
        HtmlOptionGroup key;
        key.id = key.parentid = group_id;
        auto n = live.find(group_id);
        key.count = key.staticcount = n == live.end() ? 0 : n->second;
        key.populated = populated ? "true" : "false";
        key.label = get_group_path(user, groups, group_id);
        return key;
    };
    auto option_of = [](const server::Server& s) {
        return HtmlOption{s.slug, utils::make_string_safe(s.name)};
    };

    std::vector<OptionGroup> out;
    if (visible_servers.size() < static_cast<std::size_t>(utils::MAX_DISPLAYABLE_SELECT_OPTIONS)) {
        // Indexes are kept rather than pointers because growing `out` may move its elements.
        // out.size() is read before a new group is appended, so it is the index that group then
        // gets: 0 for the first, 1 for the next.
        std::map<std::int64_t, std::size_t> at;  // group id -> its place in `out`
        for (const auto& s : visible_servers) {
            auto [it, fresh] = at.try_emplace(s.group_id, out.size());
            if (fresh) out.emplace_back(key_of(s.group_id, true), std::vector<HtmlOption>{});
            out[it->second].second.push_back(option_of(s));
        }
    } else {
        std::int64_t highest = 0;
        std::map<std::int64_t, std::vector<const server::Server*>> by_group;
        for (const auto& s : visible_servers) {
            highest = std::max(highest, s.id);
            by_group[s.group_id].push_back(&s);
        }
        // The walk goes over groups, not servers, so an unselected group gets its collapsed option
        // even when it holds no visible server.
        for (const auto& g : visible_groups) {
            if (selected_groups.count(g.id)) {
                auto it = by_group.find(g.id);
                if (it == by_group.end()) continue;
                std::vector<HtmlOption> options;
                for (const auto* s : it->second) options.push_back(option_of(*s));
                out.emplace_back(key_of(g.id, true), std::move(options));
            } else {
                // With a highest visible server id of 40, group 3 is offered as "43".
                out.emplace_back(key_of(g.id, false),
                                 std::vector<HtmlOption>{{std::to_string(g.id + highest),
                                                          utils::make_string_safe(g.name)}});
            }
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const OptionGroup& a, const OptionGroup& b) {
        return a.first.label < b.first.label;
    });
    return out;
}

}  // namespace kestrane::rules
