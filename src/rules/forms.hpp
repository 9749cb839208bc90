// The grouped pickers of the rule and scheduling pages: an option group's key record, the
// multiple-choice widget that draws option groups, and the builder of the grouped server picker.
//
// Values only; a built widget is read-only while it renders and may be shared once built.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/forms/forms.hpp"
#include "framework/templates/engine.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::rules {

// The key of one option group of a grouped picker (record "OPTGROUP_KEY"). `count` and
// `staticcount` are the live servers of the group over the whole system; `populated` is "true"
// when the group lists its items and "false" when it stands collapsed as one option.
struct HtmlOptionGroup {
    static constexpr const char* record_name = "OPTGROUP_KEY";
    std::int64_t id = 0;
    std::int64_t count = 0;
    std::int64_t parentid = 0;
    std::int64_t staticcount = 0;
    std::string populated = "true";
    std::string label;

    // The members in their fixed order: id, count, parentid, staticcount, populated, label.
    nlohmann::ordered_json to_json() const;
    bool operator==(const HtmlOptionGroup&) const = default;
};

// One choice of an option group: (value, label).
struct HtmlOption {
    std::string value;
    std::string label;
    bool operator==(const HtmlOption&) const = default;
};

using OptionGroup = std::pair<HtmlOptionGroup, std::vector<HtmlOption>>;

// A multiple-choice field drawn with the template "options/select.html" as option groups that
// the page's script expands. The submitted values must be among the options of its groups.
// Callers set attrs["data-itemcount"] to the number of items behind the picker (the servers it
// stands for, also when groups are collapsed). The engine must outlive the widget.
class NestedMultiSelect : public framework::forms::MultipleChoiceField {
  public:
    static constexpr const char* template_name = "options/select.html";

    explicit NestedMultiSelect(const framework::templates::Engine& engine) : engine_(&engine) {}

    // Replaces the groups and with them the choices the field accepts.
    void set_option_groups(std::vector<OptionGroup> groups);
    const std::vector<OptionGroup>& option_groups() const { return groups_; }

    // The template's variables: "name", "id", "attrs" ([{"name", "value"}] in name order) and
    // "groups" ([{"key": HtmlOptionGroup::to_json, "options": [{"value", "label",
    // "selected"}]}]); an option is selected when `value` (a text or a list of texts) names it.
    nlohmann::json context(const std::string& name, const std::string& id,
                           const framework::forms::Value& value,
                           const std::map<std::string, std::string>& extra_attrs = {}) const;
    // The template rendered with context(). Throws what the engine throws for a missing or
    // broken template.
    std::string render(const std::string& name, const std::string& id,
                       const framework::forms::Value& value,
                       const std::map<std::string, std::string>& extra_attrs = {}) const override;
    std::string type_name() const override { return "NestedMultiSelect"; }

  private:
    const framework::templates::Engine* engine_;
    std::vector<OptionGroup> groups_;
};

// The names of `group` and of its ancestors as far as each is in `groups`, from the outermost
// down to `group`, joined by " / " (empty when `groups` lacks `group` itself). The walk stops at
// the first ancestor the dictionary lacks. `user` is the one the picker is built for.
std::string get_group_path(const organization::EnterpriseUser& user,
                           const std::map<std::int64_t, organization::GroupParent>& groups,
                           std::int64_t group);

// The option groups of the grouped server picker, sorted by label (the group path; groups of
// one label keep their order). Every option group counts the live servers of its group over the
// whole system (one statement on `d`). With fewer than MAX_DISPLAYABLE_SELECT_OPTIONS visible
// servers each of them is an option (slug, name reduced by make_string_safe) of its group's
// populated option group, in the order given. Otherwise each visible group in `selected` lists
// its visible servers so (and is left out when it has none), and every other visible group
// stands collapsed as one option valued its id plus the highest visible server id, labelled
// its name reduced by make_string_safe. Throws what the database throws.
std::vector<OptionGroup> servers_with_groups(
    const organization::EnterpriseUser& user, const std::vector<server::Server>& visible_servers,
    const std::map<std::int64_t, organization::GroupParent>& groups,
    const std::vector<organization::EnterpriseGroup>& visible_groups,
    const std::set<std::int64_t>& selected_groups,
    framework::db::Database& d = framework::db::Database::get());

}  // namespace kestrane::rules
