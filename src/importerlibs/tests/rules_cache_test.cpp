// The rules cache: the allowed children a tree is built over, the trees built from the stored
// rules, and which events pass the filter, with the per-tick memo and the open-event exception.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "caches_fixture.hpp"
#include "rules/change_stamp.hpp"

namespace kestrane::importerlibs::testing {
namespace {

constexpr std::int64_t VIDEO_LOSS = 6;
constexpr std::int64_t MOTION = 7;
constexpr std::int64_t FAN = 18;

class RulesCacheTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        if (IsSkipped()) return;
        branch_ = group("branch");
        rec_ = served("rec");
        rec_.group_id = branch_.id;
        rec_.save();
        cam_ = camera(rec_, 11);
        other_ = served("other");
        move_to_importer(other_.id, 2);
        camera(other_, 21);
    }
    RulesCache& rules() { return cache_->rules(); }

    organization::EnterpriseGroup branch_;
    server::Server rec_, other_;
    camera::Camera cam_;
};

TEST_P(RulesCacheTest, AllowedChildrenHoldThisImportersServersAndLiveCameras) {
    camera::Camera gone = camera(rec_, 12);
    gone.removalDate = fdb::now();
    gone.save();
    organization::EnterpriseGroup below = group("below", branch_.id);
    make_cache();
    tick();

    auto allowed = rules().get_allowed_children_cache();
    EXPECT_EQ(allowed->group_id_to_server_ids_map(), (rules::IdSetMap{{branch_.id, {rec_.id}}}));
    EXPECT_EQ(allowed->server_id_to_camera_ids_map(), (rules::IdSetMap{{rec_.id, {cam_.id}}}));
    EXPECT_EQ(allowed->group_id_to_camera_ids_map(), (rules::IdSetMap{{branch_.id, {cam_.id}}}));
    ASSERT_NE(allowed->group_cache(), nullptr);
    EXPECT_EQ(allowed->group_cache()->get_descendant_group_ids_for_group_id(branch_.id),
              (std::vector<std::int64_t>{branch_.id, below.id}));
}

TEST_P(RulesCacheTest, TreesAreBuiltFromTheLiveRulesAndRebuiltOncePerPeriod) {
    auto motion_rule = rule_for(std::to_string(MOTION));
    make_cache();
    tick();

    // The full tree gives the rule's action for an opening motion event of the held camera.
    auto full = rules().get_decision_tree_cache();
    auto e = camera_event(rec_.id, 11, MOTION, "m1");
    e->group = branch_.id;
    e->camera = cam_.id;
    EXPECT_EQ(full->GetActions(e).entries().size(), 1u);

    struct Case {
        const char* name;
        std::shared_ptr<CacheTestEvent> event;
        bool passes;
        std::optional<std::int64_t> group;
    };
    const Case cases[] = {
        {"covered type on a held server", camera_event(rec_.id, 11, MOTION, "m2"), true,
         branch_.id},
        {"type no rule covers", camera_event(rec_.id, 11, VIDEO_LOSS, "v1"), false, branch_.id},
        {"server of another importer: no group", camera_event(other_.id, 21, MOTION, "o1"), false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rules().does_camera_event_have_actions(c.event), c.passes);
        EXPECT_EQ(c.event->group, c.group);
    }
    EXPECT_EQ(cases[0].event->camera, cam_.id);

    // Removing the rule: the memo keeps its answer for the key within the tick, the trees keep
    // theirs within the period; after both the event is dropped.
    rules::Rule stored = fdb::objects<rules::Rule>().get("id", Value(motion_rule.rule_id));
    fdb::remove(stored);
    EXPECT_TRUE(rules().does_camera_event_have_actions(camera_event(rec_.id, 11, MOTION, "m2")));
    tick();
    EXPECT_TRUE(rules().does_camera_event_have_actions(camera_event(rec_.id, 11, MOTION, "m2")));
    tick(6);
    EXPECT_FALSE(rules().does_camera_event_have_actions(camera_event(rec_.id, 11, MOTION, "m2")));
    EXPECT_TRUE(rules().get_decision_tree_cache()->GetActions(e).empty());
}

TEST_P(RulesCacheTest, AnOpenRowOfAnUnwantedTypeLetsItsOpeningAndClosingPassWithinOneTick) {
    rule_for(std::to_string(MOTION));
    make_cache();
    tick();
    const fdb::DateTime start = std::chrono::floor<std::chrono::seconds>(fdb::now());
    auto& events = cache_->camera_events();
    ASSERT_TRUE(
        events.CreateNewCameraEvent(rec_.id, cam_.id, VIDEO_LOSS, "", start, std::nullopt, 0));

    // No rule wants video loss, but a row of it is open: both the next opening and the closing
    // that follows it pass, though they share the event key.
    EXPECT_TRUE(rules().does_camera_event_have_actions(
        camera_event(rec_.id, 11, VIDEO_LOSS, "loss", true)));
    EXPECT_TRUE(rules().does_camera_event_have_actions(
        camera_event(rec_.id, 11, VIDEO_LOSS, "loss", false)));
    // The closing's write closes the row; from then on the type is dropped again.
    ASSERT_TRUE(
        events.CloseOpenCameraEvent(cam_.id, VIDEO_LOSS, "", start + std::chrono::seconds(5), 0));
    EXPECT_EQ(camera::all_camera_events().filter("camera", Value(cam_.id)).first()->endTime,
              start + std::chrono::seconds(5));
    EXPECT_FALSE(rules().does_camera_event_have_actions(
        camera_event(rec_.id, 11, VIDEO_LOSS, "loss", true)));
}

TEST_P(RulesCacheTest, ServerEventsPassForACoveringRuleOrAnOpenRowOfTheirType) {
    rule_for(std::to_string(FAN));
    make_cache();
    tick();
    auto server_event = [&](std::int64_t server, std::int64_t type, const char* key) {
        auto e = std::make_shared<CacheTestEvent>();
        e->server = server;
        e->type_row = type;
        e->key = key;
        return e;
    };
    EXPECT_TRUE(rules().does_server_event_have_actions(server_event(rec_.id, FAN, "f")));
    auto unheld = server_event(other_.id, FAN, "o");
    EXPECT_FALSE(rules().does_server_event_have_actions(unheld));
    EXPECT_FALSE(unheld->group);

    constexpr std::int64_t TEMPERATURE = 11;
    EXPECT_FALSE(rules().does_server_event_have_actions(server_event(rec_.id, TEMPERATURE, "t")));
    cache_->server_events().CreateServerEvent(rec_.id, TEMPERATURE, std::nullopt,
                                              std::chrono::floor<std::chrono::seconds>(fdb::now()),
                                              std::nullopt, "", 0);
    EXPECT_TRUE(rules().does_server_event_have_actions(server_event(rec_.id, TEMPERATURE, "t")));
}

// Sets an environment variable for the life of the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A rule saved, changed or removed reaches the trees at the first tick after the change stamp's
// poll period, long before the trees' own period; the event path itself never reads the rules.
TEST_P(RulesCacheTest, ASavedRuleReachesTheTreesAtTheFirstStampPollNotAtThePeriod) {
    rules::connect_rule_change_stamp();
    ScopedEnv poll("_KN_RULE_CHANGE_POLL_SECONDS", "4");
    set_periods({{"decision_tree_cache_update_frequency", 3600},
                 {"camera_server_rules_tree_cache_update_frequency", 3600}});
    make_cache();
    tick();
    int key = 0;
    // Each look is a new event key, so that no memo answers it.
    auto fires = [&](std::int64_t type) {
        auto e = camera_event(rec_.id, 11, type, ("k" + std::to_string(++key)).c_str());
        const bool filtered = rules().does_camera_event_have_actions(e);
        e->group = branch_.id;
        e->camera = cam_.id;
        const bool acted = !rules().get_decision_tree_cache()->GetActions(e).empty();
        EXPECT_EQ(filtered, acted) << "the two trees disagree";
        return filtered;
    };
    EXPECT_FALSE(fires(MOTION));

    std::optional<rules::EventCondition> condition;
    struct Step {
        const char* name;
        std::function<void()> change;
        bool motion, video_loss;
    };
    const std::vector<Step> steps = {
        {"created", [&] { condition = rule_for(std::to_string(MOTION)); }, true, false},
        {"condition changed to another type",
         [&] {
             condition->eventType_id = std::to_string(VIDEO_LOSS);
             fdb::save(*condition);
         },
         false, true},
        {"removed",
         [&] {
             rules::Rule r = fdb::objects<rules::Rule>().get("id", Value(condition->rule_id));
             fdb::remove(r);
         },
         false, false},
        {"removal undone",
         [&] {
             rules::Rule r = fdb::objects<rules::Rule>().get("id", Value(condition->rule_id));
             fdb::undelete(r);
         },
         false, true},
        {"its owner removed for good, and the rule with him", [&] { fdb::remove(owner_, true); },
         false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const bool motion_before = fires(MOTION), loss_before = fires(VIDEO_LOSS);
        step.change();
        // Within the poll period the trees answer as before.
        tick(1);
        EXPECT_EQ(fires(MOTION), motion_before);
        EXPECT_EQ(fires(VIDEO_LOSS), loss_before);
        tick(4);
        EXPECT_EQ(fires(MOTION), step.motion);
        EXPECT_EQ(fires(VIDEO_LOSS), step.video_loss);
    }
    EXPECT_GE(count_lines("the rules changed"), 1);
}

// The same on the importer's own threads: a tick from the polling thread goes to the refresher,
// and once the refresher has run it the polling thread's next event meets the new rule.
TEST_P(RulesCacheTest, ThePollingThreadMeetsANewRuleOnceTheRefresherHasTicked) {
    rules::connect_rule_change_stamp();
    set_periods({{"decision_tree_cache_update_frequency", 3600},
                 {"camera_server_rules_tree_cache_update_frequency", 3600}});
    make_cache();
    tick();
    auto on_polling_thread = [&](const std::function<void()>& fn) {
        std::thread t([&] {
            const NeverWaitsForDatabase polling;
            fn();
        });
        t.join();
    };
    bool fired = true;
    on_polling_thread([&] {
        fired = rules().does_camera_event_have_actions(camera_event(rec_.id, 11, MOTION, "a"));
    });
    EXPECT_FALSE(fired);
    rule_for(std::to_string(MOTION));
    clock_ += 3;
    on_polling_thread([&] { cache_->UpdateCache(1); });
    cache_->wait_for_refresher();
    on_polling_thread([&] {
        fired = rules().does_camera_event_have_actions(camera_event(rec_.id, 11, MOTION, "b"));
    });
    EXPECT_TRUE(fired);
}

// Without any event read, the tick rebuilds the trees when their period has passed: a rule the
// stamp never announced (its poll is far off) is in the trees after one period.
TEST_P(RulesCacheTest, TheTreesAreRebuiltOnTheirPeriodWithoutAnyEvent) {
    ScopedEnv poll("_KN_RULE_CHANGE_POLL_SECONDS", "100000");
    set_periods({{"decision_tree_cache_update_frequency", 5},
                 {"camera_server_rules_tree_cache_update_frequency", 5}});
    make_cache();
    tick();
    rule_for(std::to_string(MOTION));
    const auto before = cache_->_get_sliding_cache_experation_time("decision_tree_cache");
    const auto reduced_before =
        cache_->_get_sliding_cache_experation_time("camera_server_rules_tree_cache");
    tick(6);
    // The tick reloaded both: their expiries moved on by a period from now.
    EXPECT_EQ(cache_->_get_sliding_cache_experation_time("decision_tree_cache"), clock_ + 5);
    EXPECT_EQ(cache_->_get_sliding_cache_experation_time("camera_server_rules_tree_cache"),
              clock_ + 5);
    EXPECT_NE(before, clock_ + 5);
    EXPECT_NE(reduced_before, clock_ + 5);
    EXPECT_TRUE(rules().does_camera_event_have_actions(camera_event(rec_.id, 11, MOTION, "p")));
}

INSTANTIATE_TEST_SUITE_P(Engines, RulesCacheTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
