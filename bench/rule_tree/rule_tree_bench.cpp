// The rule decision tree over a large fleet: 2 000 servers in 200 groups with 20 000 cameras.
// Reports walks per second on a tree of 500 rules beside seven lookups in plain hash maps with
// the same keys, and the build time, node count and memory for 100, 500 and 2 000 rules. A
// merged tree works its branches out as walks first reach them, so each tree is also swept
// with every event the fleet can send (each type, server and camera, starting and stopping):
// the sweep's time, and the nodes and memory after it, are the cost of a tree every branch of
// which has been reached. The rules are
// random but fixed (seeded): event types, groups, servers and cameras drawn from the fleet,
// a fifth of them duration conditions. Prints one line per figure; an argument caps the rule
// counts built ("rule_tree_bench 500").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include "rules/models.hpp"
#include "rules/rule_processor.hpp"
#include "rules/tree_builder.hpp"

namespace r = kestrane::rules;

namespace {

constexpr int kGroups = 200, kServers = 2000, kCamerasPerServer = 10;
const std::vector<std::int64_t> kTypes = {6, 7, 8, 9, 10, 12, 13, 14, 18, 9997};

// Group 1 is the root; groups 2..20 below it; the rest spread under those.
struct Fleet : r::GroupDescendantSource {
    std::vector<std::int64_t> parent = std::vector<std::int64_t>(kGroups + 1, 0);
    std::vector<std::vector<std::int64_t>> children =
        std::vector<std::vector<std::int64_t>>(kGroups + 1);
    std::vector<std::int64_t> server_group = std::vector<std::int64_t>(kServers + 1, 0);

    Fleet() {
        for (int g = 2; g <= kGroups; ++g) {
            parent[g] = g <= 20 ? 1 : 2 + (g % 19);
            children[parent[g]].push_back(g);
        }
        for (int s = 1; s <= kServers; ++s) server_group[s] = 1 + (s % kGroups);
    }
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t g) const override {
        std::vector<std::int64_t> out{g};
        for (std::size_t i = 0; i < out.size(); ++i)
            for (auto c : children[out[i]]) out.push_back(c);
        return out;
    }
    static std::int64_t camera(std::int64_t server, int i) { return server * 100 + i; }
};

std::vector<std::int64_t> draw(std::mt19937& rng, int max_count, std::int64_t lo, std::int64_t hi) {
    std::vector<std::int64_t> out;
    int n = std::uniform_int_distribution<int>(0, max_count)(rng);
    for (int i = 0; i < n; ++i)
        out.push_back(std::uniform_int_distribution<std::int64_t>(lo, hi)(rng));
    return out;
}

struct RuleSet {
    std::vector<r::ConditionLevels> conditions;
    std::vector<r::ActionList> actions;
};

RuleSet make_rules(int count, unsigned seed) {
    std::mt19937 rng(seed);
    RuleSet out;
    std::int64_t next_action = 1;
    for (int i = 0; i < count; ++i) {
        r::ConditionLevels c;
        c.id = i + 1;
        for (int k = 0, n = std::uniform_int_distribution<int>(0, 2)(rng); k < n; ++k)
            c.eventType_id_list.push_back(kTypes[rng() % kTypes.size()]);
        if (c.eventType_id_list.empty() && rng() % 2)
            c.eventType_id_list.push_back(kTypes[rng() % kTypes.size()]);
        // A rule names a few groups (mostly groups without subgroups, now and then one of the
        // twenty upper groups with its subtree), or servers, or cameras of one server, or
        // nothing in particular.
        switch (rng() % 4) {
            case 0:
                c.group_id_list = draw(rng, 2, 21, kGroups);
                if (rng() % 10 == 0) c.group_id_list.push_back(2 + rng() % 19);
                break;
            case 1:
                c.server_id_list = draw(rng, 5, 1, kServers);
                break;
            case 2: {
                std::int64_t s = std::uniform_int_distribution<std::int64_t>(1, kServers)(rng);
                c.server_id_list = {s};
                for (int k = 0; k < 3; ++k)
                    c.camera_id_list.push_back(Fleet::camera(s, rng() % kCamerasPerServer));
                break;
            }
            default:
                break;
        }
        c.onOpen = rng() % 2;
        c.onClose = rng() % 2;
        if (rng() % 5 == 0) {
            c.condition_type = rng() % 2 ? "lasts for at least" : "lasted for at least";
            c.duration_in_seconds = 30 * (1 + rng() % 10);
        } else {
            c.condition_type = "starts or stops";
        }
        r::ActionList actions;
        for (int k = 0; k < 2; ++k) {
            auto a = std::make_shared<r::Action>();
            a->id = next_action++;
            actions.push_back(a);
        }
        out.conditions.push_back(std::move(c));
        out.actions.push_back(std::move(actions));
    }
    return out;
}

struct Event : r::RuleEvent {
    bool opening = true;
    std::int64_t type = 6, group = 1, server = 1;
    std::optional<std::int64_t> camera;
    bool openingEvent() const override { return opening; }
    std::optional<std::int64_t> eventType_id() const override { return type; }
    std::optional<std::int64_t> groupId() const override { return group; }
    std::optional<std::int64_t> serverId() const override { return server; }
    std::optional<std::int64_t> cameraId() const override { return camera; }
};

// Resident memory of the process in MiB.
double resident_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096.0 / (1024 * 1024);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument caps the rule counts built (the largest tree needs many GiB).
    const int max_rules = argc > 1 ? std::atoi(argv[1]) : 2000;
    auto fleet = std::make_shared<Fleet>();
    r::PlainAllowedChildrenCache cache;
    cache.groups = fleet;
    for (int s = 1; s <= kServers; ++s) {
        auto g = fleet->server_group[s];
        cache.group_servers[g].insert(s);
        for (int i = 0; i < kCamerasPerServer; ++i) {
            cache.group_cameras[g].insert(Fleet::camera(s, i));
            cache.server_cameras[s].insert(Fleet::camera(s, i));
        }
    }

    // Every event the fleet can send.
    std::vector<std::shared_ptr<r::RuleEvent>> every_event;
    for (auto type : kTypes)
        for (int srv = 1; srv <= kServers; ++srv)
            for (int i = -1; i < kCamerasPerServer; ++i)
                for (bool opening : {true, false}) {
                    auto e = std::make_shared<Event>();
                    e->type = type;
                    e->server = srv;
                    e->group = fleet->server_group[srv];
                    if (i >= 0) e->camera = Fleet::camera(srv, i);
                    e->opening = opening;
                    every_event.push_back(e);
                }

    // Events spread over the fleet, camera and server events, starting and stopping.
    std::mt19937 rng(11);
    std::vector<std::shared_ptr<r::RuleEvent>> events;
    for (int i = 0; i < 4096; ++i) {
        auto e = std::make_shared<Event>();
        e->server = std::uniform_int_distribution<std::int64_t>(1, kServers)(rng);
        e->group = fleet->server_group[e->server];
        e->type = kTypes[rng() % kTypes.size()];
        if (e->type == 6 || e->type == 7 || e->type == 8 || e->type == 9997)
            e->camera = Fleet::camera(e->server, rng() % kCamerasPerServer);
        e->opening = rng() % 2;
        events.push_back(e);
    }

    // Seven plain hash maps, one per level, holding as many keys as the fleet has values. They
    // and the events are made before any tree, so that the trees' allocations do not scatter
    // them over the heap.
    std::vector<std::unordered_map<std::int64_t, std::int64_t>> maps(7);
    for (std::int64_t k : {0, 1}) maps[0][k] = k, maps[1][k] = k;
    for (auto t : kTypes) maps[2][t] = t;
    for (int g = 1; g <= kGroups; ++g) maps[3][g] = g;
    for (int s = 1; s <= kServers; ++s) {
        maps[4][s] = s;
        for (int i = 0; i < kCamerasPerServer; ++i) maps[5][Fleet::camera(s, i)] = i;
    }
    maps[6][1830] = 1;

    r::NodePtr tree500, flat500;
    for (int count : {100, 500, 2000}) {
        if (count > max_rules) continue;
        RuleSet rules = make_rules(count, 7);
        for (std::size_t i = 0; i < rules.conditions.size(); ++i)
            rules.conditions[i].rule_position = i;
        double before = resident_mib();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<r::NodePtr> trees;
        for (std::size_t i = 0; i < rules.conditions.size(); ++i)
            trees.push_back(
                r::create_tree_from_top_down(rules.conditions[i], rules.actions[i], &cache));
        r::NodePtr tree = r::merge_in_pairs(std::move(trees));
        double secs = seconds_since(t0);
        std::printf("build %5d rules:  %9.1f ms, %9zu nodes held, %7.0f MiB more resident\n", count,
                    secs * 1000, r::count_held_nodes(tree), resident_mib() - before);
        std::fflush(stdout);
        t0 = std::chrono::steady_clock::now();
        std::size_t swept = 0;
        for (const auto& e : every_event) swept += tree->GetActions(e).size();
        secs = seconds_since(t0);
        std::printf(
            "sweep %5d rules:  %9.1f ms for %zu events (%.1f items each), %9zu nodes held, %7.0f "
            "MiB more resident\n",
            count, secs * 1000, every_event.size(), double(swept) / every_event.size(),
            r::count_held_nodes(tree), resident_mib() - before);
        std::fflush(stdout);
        if (count == 100) {
            // The same rules merged one after another into the growing tree.
            t0 = std::chrono::steady_clock::now();
            r::NodePtr seq = r::empty_tree();
            for (std::size_t i = 0; i < rules.conditions.size(); ++i)
                seq = r::Merge(seq, r::create_tree_from_top_down(rules.conditions[i],
                                                                 rules.actions[i], &cache));
            std::size_t same = 0;
            for (const auto& e : every_event)
                same += seq->GetActions(e).entries() == tree->GetActions(e).entries();
            std::printf(
                "build %5d rules one after another and sweep: %9.1f ms, %zu of %zu walks "
                "alike\n",
                count, seconds_since(t0) * 1000, same, every_event.size());
            std::fflush(stdout);
        }
        if (count == 500) {
            tree500 = tree;
            std::vector<r::NodePtr> flat;
            for (std::size_t i = 0; i < rules.conditions.size(); ++i)
                flat.push_back(r::create_tree_for_camera_and_server_only(rules.conditions[i],
                                                                         rules.actions[i], &cache));
            flat500 = r::merge_in_pairs(std::move(flat));
            for (const auto& e : every_event) flat500->GetActions(e);
        }
    }
    if (!tree500) return 0;

    std::size_t yielded = 0, read = 0, taken = 0, flat_yielded = 0, with_tracker = 0;
    std::int64_t sum = 0;
    constexpr int kRounds = 40;
    auto walk = [&] {
        for (int round = 0; round < kRounds; ++round)
            for (const auto& e : events) yielded += tree500->GetActions(e).size();
    };
    // Reading every entry of every walk and taking its tracker, as the importer does: a walk
    // makes its tracker only when it is taken.
    auto walk_and_read = [&] {
        for (int round = 0; round < kRounds; ++round)
            for (const auto& e : events) {
                auto result = tree500->GetActions(e);
                for (const auto& entry : result.entries()) read += entry.action->id & 1;
                read += result.tracker() ? 1 : 0;
            }
    };
    // Taking the tracker of every walk, without reading the entries.
    auto walk_and_take = [&] {
        for (int round = 0; round < kRounds; ++round)
            for (const auto& e : events) taken += tree500->GetActions(e).tracker() ? 1 : 0;
    };
    // The camera/server-only tree: no opening, closing or duration level, so no tracker.
    auto walk_flat = [&] {
        for (int round = 0; round < kRounds; ++round)
            for (const auto& e : events) flat_yielded += flat500->GetActions(e).size();
    };
    auto lookups = [&] {
        for (int round = 0; round < kRounds; ++round)
            for (const auto& ep : events) {
                const r::RuleEvent& e = *ep;
                std::int64_t keys[7] = {e.openingEvent() ? 1 : 0,
                                        e.openingEvent() ? 0 : 1,
                                        e.eventType_id().value_or(-1),
                                        e.groupId().value_or(-1),
                                        e.serverId().value_or(-1),
                                        e.cameraId().value_or(-1),
                                        1830};
                for (int l = 0; l < 7; ++l) {
                    auto it = maps[l].find(keys[l]);
                    if (it != maps[l].end()) sum += it->second;
                }
            }
    };
    // The four are timed in turn, trial after trial, so that each trial sees the same load; the
    // machine may be busy, so the best and the middle trial are both given.
    constexpr int kTrials = 9;
    const double per = double(kRounds) * events.size();
    std::vector<double> t_walk, t_take, t_read, t_flat, t_map;
    auto timed = [&](auto& fn) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        return seconds_since(t0) / per * 1e9;
    };
    for (int trial = 0; trial < kTrials; ++trial) {
        t_walk.push_back(timed(walk));
        t_take.push_back(timed(walk_and_take));
        t_read.push_back(timed(walk_and_read));
        t_flat.push_back(timed(walk_flat));
        t_map.push_back(timed(lookups));
    }
    auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    auto middle = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto line = [&](const char* what, const std::vector<double>& ns, bool ratio) {
        std::printf("%-28s %7.0f ns best, %7.0f ns middle", what, best(ns), middle(ns));
        if (ratio)
            std::printf("; against the lookups %.2fx best to best, %.2fx middle to middle",
                        best(ns) / best(t_map), middle(ns) / middle(t_map));
        std::printf("\n");
    };
    for (const auto& e : events) with_tracker += tree500->GetActions(e).has_tracker();
    line("walk, 500 rules:", t_walk, true);
    line("walk, tracker taken:", t_take, true);
    line("walk, entries and tracker:", t_read, true);
    line("walk, camera/server-only:", t_flat, true);
    line("seven hash-map lookups:", t_map, false);
    std::printf(
        "%.1f items per walk, %.1f per camera/server-only walk, %.0f%% of walks reach a duration "
        "node; checksums %zu %lld\n",
        yielded / per / kTrials, flat_yielded / per / kTrials,
        100.0 * double(with_tracker) / double(events.size()), read + taken,
        static_cast<long long>(sum));
    return 0;
}
