// The grouped pickers: what the count services count and in how many statements, the server
// picker's listed and collapsed forms around the display limit, group paths, and the widget's
// markup and choices.
#include <gmock/gmock.h>

#include "camera/visibility.hpp"
#include "framework/db/connection.hpp"
#include "organization/visibility.hpp"
#include "rules/forms.hpp"
#include "rules/services.hpp"
#include "rules_fixture.hpp"
#include "utils/helpers.hpp"

namespace kestrane::rules::testing {
namespace {

using json = nlohmann::json;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::GroupParent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// North holds yard, and south stands beside north under the root. The viewer belongs to north, so
// he sees servers in north and yard but not in south; the tests put servers in south to prove they
// stay out of his counts and lists.
class PickersTest : public RulesDbTest {
  protected:
    void SetUp() override {
        RulesDbTest::SetUp();
        // Returning or skipping inside the base SetUp ends only that function, not this one, so
        // the check is repeated here before anything touches the database.
        if (IsSkipped() || !tdb_) return;
        camera::register_camera_visibility();
        north = group("North side", organization::ROOT_GROUP_ID);
        yard = group("Yard", north.id);
        south = group("South", organization::ROOT_GROUP_ID);
        EnterpriseUser u;
        u.username = "viewer";
        u.slug = "viewer";
        u.group_id = north.id;
        fdb::save(u);
        viewer = u;
    }

    // `n` servers named "<prefix><i>" in `group`, stored in one go.
    std::vector<server::Server> fleet(int n, std::int64_t group_id, const std::string& prefix) {
        // Name, slug and address all derive from the prefix and index, so two fleets in one test
        // need different prefixes to keep their slugs apart. With "n", server 0 is named "n0" and
        // has the slug "n-slug-0".
        std::vector<server::Server> out(n);
        for (int i = 0; i < n; ++i) {
            auto& s = out[i];
            s.name = prefix + std::to_string(i);
            s.slug = prefix + "-slug-" + std::to_string(i);
            s.address = s.slug + ".example";
            s.serverStatus_id = 1;
            s.group_id = group_id;
        }
        fdb::bulk_create(out);
        return out;
    }
    // Builds a new query on each call, narrowed to what the viewer may see. "nondeleted" drops
    // servers with a removalDate, which is how "north-4" leaves the counts below.
    fdb::QueryCore visible_servers() {
        return organization::get_visible_objects<server::Server>(viewer, "nondeleted").core();
    }
    // Holds only the groups passed in. Paths stop at the first ancestor missing from the map, so
    // leaving out the root makes labels begin at "North side".
    std::map<std::int64_t, GroupParent> dictionary(const std::vector<EnterpriseGroup>& groups) {
        std::map<std::int64_t, GroupParent> out;
        for (const auto& g : groups) out[g.id] = {g.name, g.parent_id};
        return out;
    }
    // Keeps the order of the groups, so a comparison with ElementsAre checks the sorting as well
    // as the texts.
    static std::vector<std::string> labels(const std::vector<OptionGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) out.push_back(g.first.label);
        return out;
    }

    EnterpriseGroup north, yard, south;
    EnterpriseUser viewer;
};

TEST_P(PickersTest, ServerCountsMatchNamesInAnyCaseAmongVisibleServers) {
    server("north-1", north.id);
    server("NORTH-2", yard.id);
    server("Northern", yard.id);
    server("north-3", south.id);  // not visible to the viewer
    auto gone = server("north-4", north.id);
    gone.removalDate = fdb::now();
    fdb::save(gone);
    server("50% off", north.id);
    server("a_b", north.id);
    server("axb", north.id);

    struct Case {
        std::string search;
        json expected;
    };
    // "nOr" finds "north-1" in north, and "NORTH-2" and "Northern" in yard. The empty search
    // matches every visible server: four in north, since "north-4" is removed, and two in yard.
    // Groups without a match have no entry, and counts are strings. If "_" worked as a wildcard,
    // north would give 4 instead of the 1 for "a_b".
    const std::vector<Case> cases = {
        {"nOr", {{std::to_string(north.id), "1"}, {std::to_string(yard.id), "2"}}},
        {"", {{std::to_string(north.id), "4"}, {std::to_string(yard.id), "2"}}},
        {"nowhere", json::object()},
        // The wildcards of a pattern match only themselves.
        {"%", {{std::to_string(north.id), "1"}}},
        {"_", {{std::to_string(north.id), "1"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json(group_server_counts(visible_servers(), c.search)),
                  json({{"count", c.expected}}))
            << c.search;
}

TEST_P(PickersTest, CameraCountsAreKeyedByServerSlug) {
    // Server "c" lies in south, outside the group of the superuser made below, so its matching
    // camera must not add a third key to the result.
    auto a = server("a", north.id), b = server("b", yard.id), hidden = server("c", south.id);
    camera(a, "Door");
    camera(a, "door 2");
    camera(b, "Back DOOR");
    camera(b, "Yard");
    camera(hidden, "door");
    // A superuser sees every camera of the recorders he sees.
    EnterpriseUser boss;
    boss.username = boss.slug = "boss";
    boss.group_id = north.id;
    boss.is_superuser = true;
    fdb::save(boss);
    auto cameras = organization::get_visible_objects<camera::Camera>(boss, "nondeleted").core();
    // Server "a" has "Door" and "door 2", giving 2; server "b" has only "Back DOOR", since "Yard"
    // does not match.
    EXPECT_EQ(json(server_camera_counts(cameras, "DOOR")),
              json({{"count", {{a.slug, "2"}, {b.slug, "1"}}}}));
    // A search that finds nothing still yields "count" with an empty object, not null.
    EXPECT_EQ(json(server_camera_counts(cameras, "gate")), json({{"count", json::object()}}));
}

TEST_P(PickersTest, CountServicesCostTheSameStatementsForAnyFleet) {
    // The visibility query is built inside the counter's scope, so any statements it needs are
    // counted together with those of the service.
    auto statements = [&] {
        fdb::StatementCounter counter;
        group_server_counts(visible_servers(), "srv");
        return counter.count();
    };
    fleet(10, north.id, "srv");
    const auto small = statements();
    // The new names, such as "srv-y0", still contain "srv", so the second measurement really
    // counts 1000 servers in two groups against 10 in one. A statement per server or per group
    // would make the two numbers differ.
    fleet(990, yard.id, "srv-y");
    const auto large = statements();
    EXPECT_EQ(small, large);
    EXPECT_EQ(json(group_server_counts(visible_servers(), "srv"))["count"][std::to_string(yard.id)],
              "990");
}

TEST_P(PickersTest, GroupPathWalksUpWhileTheDictionaryHoldsTheAncestors) {
    const std::map<std::int64_t, GroupParent> all = {
        {1, {"Root", std::nullopt}}, {2, {"North", 1}}, {3, {"Yard", 2}}};
    const std::map<std::int64_t, GroupParent> no_root = {{2, {"North", 1}}, {3, {"Yard", 2}}};
    // Group 3 names parent 2, which is absent here. The walk ends there and gives "Yard", even
    // though the root is in the map. An id that is itself absent, like 9 below, gives an empty
    // path.
    const std::map<std::int64_t, GroupParent> gap = {{1, {"Root", std::nullopt}}, {3, {"Yard", 2}}};
    struct Case {
        const std::map<std::int64_t, GroupParent>* groups;
        std::int64_t group;
        std::string path;
    };
    for (const auto& c : std::vector<Case>{{&all, 3, "Root / North / Yard"},
                                           {&all, 1, "Root"},
                                           {&no_root, 3, "North / Yard"},
                                           {&gap, 3, "Yard"},
                                           {&all, 9, ""}})
        EXPECT_EQ(get_group_path(viewer, *c.groups, c.group), c.path) << c.group;
}

TEST_P(PickersTest, BelowTheLimitEveryVisibleServerIsListedUnderItsGroup) {
    // North gets all but one of these servers and yard gets the last, so the visible total is
    // exactly one under the limit. No group is selected in the call, yet all options are listed.
    const int below = utils::MAX_DISPLAYABLE_SELECT_OPTIONS - 1;
    auto in_north = fleet(below - 1, north.id, "n");
    auto odd = server("Gate #2 east", yard.id);
    fleet(3, south.id, "s");  // counted for its group, not visible
    std::vector<server::Server> visible = in_north;
    visible.push_back(odd);
    auto groups =
        servers_with_groups(viewer, visible, dictionary({north, yard}), {north, yard}, {}, d());
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_THAT(labels(groups), ElementsAre("North side", "North side / Yard"));
    const auto& [n_key, n_options] = groups[0];
    // The count covers the group's own servers only: the server in yard, a child of north, is not
    // added to it.
    EXPECT_EQ(n_key, (HtmlOptionGroup{.id = north.id,
                                      .count = below - 1,
                                      .parentid = north.id,
                                      .staticcount = below - 1,
                                      .populated = "true",
                                      .label = "North side"}));
    ASSERT_EQ(n_options.size(), in_north.size());
    EXPECT_EQ(n_options.front(), (HtmlOption{in_north.front().slug, "n0"}));
    // Blanks and the number sign are dropped from names.
    EXPECT_THAT(groups[1].second, ElementsAre(HtmlOption{odd.slug, "Gate2east"}));
    EXPECT_EQ(groups[1].first.populated, "true");
}

TEST_P(PickersTest, AtTheLimitUnselectedGroupsCollapseToOneEntry) {
    const int limit = utils::MAX_DISPLAYABLE_SELECT_OPTIONS;
    // Together with the two in yard this makes exactly the limit, so the test fixes the boundary:
    // reaching the limit is enough to collapse, without exceeding it.
    auto in_north = fleet(limit - 2, north.id, "n");
    auto in_yard = fleet(2, yard.id, "y");
    auto removed = server("gone", yard.id);
    removed.removalDate = fdb::now();
    fdb::save(removed);
    EnterpriseGroup empty = group("Empty #1", north.id);
    std::vector<server::Server> visible = in_north;
    visible.insert(visible.end(), in_yard.begin(), in_yard.end());
    // The single entry of a collapsed group has the group id plus the highest visible server id as
    // its value. With a highest id of 500, group 3 would get "503", which lies above every listed
    // server id and differs from group to group.
    std::int64_t highest = 0;
    for (const auto& s : visible) highest = std::max(highest, s.id);
    const auto dict = dictionary({north, yard, empty});
    // Yard is put first on purpose of the check below: the result comes back ordered by path
    // label, not in the order given.
    const std::vector<EnterpriseGroup> shown = {yard, north, empty};

    auto collapsed = servers_with_groups(viewer, visible, dict, shown, {}, d());
    EXPECT_THAT(labels(collapsed),
                ElementsAre("North side", "North side / Empty #1", "North side / Yard"));
    for (const auto& [key, options] : collapsed) {
        EXPECT_EQ(key.populated, "false") << key.label;
        ASSERT_EQ(options.size(), 1u) << key.label;
        EXPECT_EQ(options[0].value, std::to_string(key.id + highest)) << key.label;
    }
    EXPECT_EQ(collapsed[1].second[0].label, "Empty1");
    // The removed server is not counted.
    EXPECT_EQ(collapsed[2].first.count, 2);
    EXPECT_EQ(collapsed[2].first.staticcount, 2);

    // A selected group lists its servers; one without visible servers is left out.
    auto expanded = servers_with_groups(viewer, visible, dict, shown, {yard.id, empty.id}, d());
    EXPECT_THAT(labels(expanded), ElementsAre("North side", "North side / Yard"));
    EXPECT_EQ(expanded[0].first.populated, "false");
    EXPECT_EQ(expanded[1].first.populated, "true");
    EXPECT_THAT(expanded[1].second,
                ElementsAre(HtmlOption{in_yard[0].slug, "y0"}, HtmlOption{in_yard[1].slug, "y1"}));
}

TEST_P(PickersTest, WidgetDrawsItsGroupsAndTakesOnlyTheirOptions) {
    framework::templates::Engine engine({.dirs = {KN_DEFAULT_TEMPLATE_DIR}});
    NestedMultiSelect widget(engine);
    widget.required = false;
    widget.attrs["data-itemcount"] = "1200";
    // The count and the static count differ, 7 and 9, so exchanged attributes would show in the
    // markup. The ampersand in the label must come out escaped.
    widget.set_option_groups({{{.id = 4,
                                .count = 7,
                                .parentid = 4,
                                .staticcount = 9,
                                .populated = "false",
                                .label = "A & B"},
                               {{"1204", "AB"}}},
                              {{.id = 5, .count = 2, .parentid = 5, .staticcount = 2, .label = "C"},
                               {{"cam-1", "One"}, {"cam-2", "Two"}}}});
    const std::string html = widget.render("server", "id_server", json::array({"cam-2"}));
    EXPECT_THAT(html, HasSubstr("name=\"server\""));
    EXPECT_THAT(html, HasSubstr("data-itemcount=\"1200\""));
    EXPECT_THAT(html, HasSubstr("<optgroup label=\"A &amp; B\" data-id=\"4\" data-count=\"7\" "
                                "data-parentid=\"4\" data-staticcount=\"9\" "
                                "data-populated=\"false\">"));
    EXPECT_THAT(html, HasSubstr("<option value=\"cam-2\" selected>Two</option>"));
    EXPECT_THAT(html, HasSubstr("<option value=\"cam-1\">One</option>"));

    std::vector<std::string> keys;
    // The expected key order is not alphabetical, so the JSON type returned here has to keep
    // insertion order; a plain nlohmann::json object would sort its keys.
    const auto key = HtmlOptionGroup{}.to_json();
    for (auto& [k, v] : key.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("id", "count", "parentid", "staticcount", "populated", "label"));

    // Values are accepted from any of the groups, including the "1204" of a collapsed one. "cam-3"
    // is offered by none and is refused.
    EXPECT_EQ(widget.clean({"1204", "cam-1"}), json::array({"1204", "cam-1"}));
    EXPECT_THROW(widget.clean({"cam-3"}), framework::forms::ValidationError);
}

INSTANTIATE_TEST_SUITE_P(Engines, PickersTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules::testing
