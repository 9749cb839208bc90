#include "organization/recorder_visibility.hpp"

#include <deque>
#include <unordered_set>

#include "organization/models.hpp"
#include "organization/visibility.hpp"

namespace kestrane::organization {

using db::Value;

bool DatabaseRecorderVisibility::user_sees_recorder(std::int64_t user_id,
                                                    std::int64_t server_id) const {
    auto user = db::nondeleted<EnterpriseUser>(*db_).filter("id", Value(user_id)).first();
    return user && is_server_visible(*user, server_id, *db_);
}

namespace {

// Visits `top` and every group below it, each once, breadth first, until `visit` answers true;
// whether it did.
template <class Children, class Visit>
bool walk_down(std::int64_t top, const Children& children_of, const Visit& visit) {
    std::unordered_set<std::int64_t> seen{top};
    std::deque<std::int64_t> to_visit{top};
    while (!to_visit.empty()) {
        const auto g = to_visit.front();
        to_visit.pop_front();
        if (visit(g)) return true;
        for (auto child : children_of(g))
            if (seen.insert(child).second) to_visit.push_back(child);
    }
    return false;
}

}  // namespace

bool group_in_subtree(const GroupTreeFacts& facts, std::int64_t top, std::int64_t group_id) {
    return walk_down(
        top, [&facts](std::int64_t g) { return facts.child_groups(g); },
        [group_id](std::int64_t g) { return g == group_id; });
}

bool InMemoryRecorderVisibility::group_holds_recorder(std::int64_t group_id,
                                                      std::int64_t server_id) const {
    const auto recorder_group = facts_.live_recorder_group(server_id);
    return recorder_group && group_in_subtree(facts_, group_id, *recorder_group);
}

bool InMemoryRecorderVisibility::user_sees_recorder(std::int64_t user_id,
                                                    std::int64_t server_id) const {
    const auto user_group = facts_.live_user_group(user_id);
    return user_group && group_holds_recorder(*user_group, server_id);
}

void GroupTreeSnapshot::load(db::Database& d, const db::QueryCore& live_recorders) {
    decltype(children_) children;
    for (const auto& row : db::objects<EnterpriseGroup>(d).values({"id", "parent_id"}))
        if (!db::is_null(row[1].second))
            children[db::value_to_int(row[1].second)].push_back(db::value_to_int(row[0].second));
    decltype(users_) users;
    for (const auto& row : db::nondeleted<EnterpriseUser>(d).values({"id", "group_id"})) {
        std::optional<std::int64_t> group;
        if (!db::is_null(row[1].second)) group = db::value_to_int(row[1].second);
        users[db::value_to_int(row[0].second)] = group;
    }
    decltype(recorders_) recorders;
    for (const auto& row : live_recorders.values({"id", "group_id"}))
        if (!db::is_null(row[1].second))
            recorders[db::value_to_int(row[0].second)] = db::value_to_int(row[1].second);
    children_ = std::move(children);
    users_ = std::move(users);
    recorders_ = std::move(recorders);
}

std::optional<std::int64_t> GroupTreeSnapshot::live_user_group(std::int64_t user_id) const {
    auto it = users_.find(user_id);
    return it == users_.end() ? std::nullopt : it->second;
}

std::optional<std::int64_t> GroupTreeSnapshot::live_recorder_group(std::int64_t server_id) const {
    auto it = recorders_.find(server_id);
    if (it == recorders_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::int64_t> GroupTreeSnapshot::child_groups(std::int64_t group_id) const {
    auto it = children_.find(group_id);
    return it == children_.end() ? std::vector<std::int64_t>{} : it->second;
}

std::vector<std::int64_t> GroupTreeSnapshot::subtree(std::int64_t group_id) const {
    std::vector<std::int64_t> out;
    walk_down(
        group_id, [this](std::int64_t g) { return child_groups(g); },
        [&out](std::int64_t g) {
            out.push_back(g);
            return false;
        });
    return out;
}

}  // namespace kestrane::organization
