/*
 * Keeps groups as nested sets: each row's lft and rght enclose those of its descendants, so a
 * subtree is one range of numbers within a tree_id. Insert, move and delete load the row, lock the
 * tree, load again because the bounds may have changed while waiting, and then renumber with
 * shift. Rebuild ignores the stored bounds and derives them afresh from the parent links. Move,
 * delete and rebuild drop the visibility memo only after the commit.
 */
#include "organization/tree.hpp"

#include <functional>
#include <map>

#include "organization/visibility.hpp"

namespace kestrane::organization {

namespace {

using db::Value;

std::string T(db::Database& d) {
    return d.dialect().quote(EnterpriseGroup::meta().table);
}
std::string C(db::Database& d, const char* c) {
    return d.dialect().quote(c);
}

// Returns a copy, so its bounds go stale as soon as a shift touches the row; callers load again
// when they need current numbers.
EnterpriseGroup load(std::int64_t id, db::Database& d) {
    auto g = db::objects<EnterpriseGroup>(d).filter("id", Value(id)).first();
    if (!g) throw TreeError("Group " + std::to_string(id) + " does not exist.");
    return *g;
}

// Serialises writers of one tree on engines with row locks.
void lock_tree(std::int32_t tree_id, db::Database& d) {
    // The row with lft 1 is the tree's root, so every writer of a tree meets at the same row. On
    // other engines this does nothing.
    if (d.engine() == db::Engine::PostgreSQL || d.engine() == db::Engine::MySQL)
        d.query("SELECT " + C(d, "id") + " FROM " + T(d) + " WHERE " + C(d, "tree_id") +
                    " = :p1 AND " + C(d, "lft") + " = 1 FOR UPDATE",
                {Value(std::int64_t{tree_id})});
}

// Shifts lft (and rght) values of the tree at or above `from` by `delta`.
void shift(db::Database& d, std::int32_t tree_id, const char* column, const char* op,
           std::int64_t from, std::int64_t delta) {
    // The column > 0 test leaves out rows that move_group has parked at negative bounds. Column
    // and op become part of the SQL text rather than bound values, so pass only literals.
    d.execute("UPDATE " + T(d) + " SET " + C(d, column) + " = " + C(d, column) + " + :p1 WHERE " +
                  C(d, "tree_id") + " = :p2 AND " + C(d, column) + " " + op + " :p3 AND " +
                  C(d, column) + " > 0",
              {Value(delta), Value(std::int64_t{tree_id}), Value(from)});
}

}  // namespace

void insert_group(EnterpriseGroup& group, std::optional<std::int64_t> parent_id, db::Database& d) {
    db::Atomic a(d);
    if (!parent_id) {
        auto rows = d.query("SELECT MAX(" + C(d, "tree_id") + ") FROM " + T(d));
        // MAX over an empty table yields one NULL row, so the first tree gets number 1.
        std::int64_t max_tree =
            rows.empty() || db::is_null(rows[0][0]) ? 0 : db::value_to_int(rows[0][0]);
        group.parent_id.reset();
        group.tree_id = static_cast<std::int32_t>(max_tree + 1);
        group.lft = 1;
        group.rght = 2;
        group.level = 0;
        // A group that arrives with a nonzero id is still a new row, hence the forced insert.
        db::save(group, {.force_insert = group.id != 0}, d);
        a.commit();
        return;
    }
    EnterpriseGroup parent = load(*parent_id, d);
    lock_tree(parent.tree_id, d);
    parent = load(*parent_id, d);  // bounds as they are under the lock
    // The new group becomes the last child. With parent bounds 1 and 6, the parent's rght becomes
    // 8 and the group takes 6 and 7. The parent copy still holds the old rght, which the lines
    // below rely on.
    shift(d, parent.tree_id, "rght", ">=", parent.rght, 2);
    shift(d, parent.tree_id, "lft", ">", parent.rght, 2);
    group.parent_id = parent.id;
    group.tree_id = parent.tree_id;
    group.lft = parent.rght;
    group.rght = parent.rght + 1;
    group.level = parent.level + 1;
    db::save(group, {.force_insert = group.id != 0}, d);
    a.commit();
}

// Appends the subtree after the target's last child, in the same tree or another. If the target is
// already the parent, nothing changes, not even the order among siblings.
EnterpriseGroup move_group(std::int64_t group_id, std::int64_t new_parent_id, db::Database& d) {
    db::Atomic a(d);
    EnterpriseGroup node = load(group_id, d);
    if (!node.parent_id) throw TreeError("The root group cannot be moved.");
    EnterpriseGroup target = load(new_parent_id, d);
    lock_tree(node.tree_id, d);
    if (target.tree_id != node.tree_id) lock_tree(target.tree_id, d);
    node = load(group_id, d);
    target = load(new_parent_id, d);
    if (node.contains(target)) throw TreeError("A group cannot be moved into its own subtree.");
    if (node.parent_id == target.id) {
        a.commit();
        return node;
    }
    // Every group uses two numbers, so the width is twice the size of the subtree: bounds 2 to 5
    // hold two groups and give 4.
    const std::int64_t width = node.rght - node.lft + 1;
    const auto old_tree = Value(std::int64_t{node.tree_id});
    // 1. Take the subtree out of the numbering by negating its bounds.
    d.execute("UPDATE " + T(d) + " SET " + C(d, "lft") + " = -" + C(d, "lft") + ", " +
                  C(d, "rght") + " = -" + C(d, "rght") + " WHERE " + C(d, "tree_id") +
                  " = :p1 AND " + C(d, "lft") + " >= :p2 AND " + C(d, "rght") + " <= :p3",
              {old_tree, Value(std::int64_t{node.lft}), Value(std::int64_t{node.rght})});
    // 2. Close the gap it leaves.
    shift(d, node.tree_id, "lft", ">", node.rght, -width);
    shift(d, node.tree_id, "rght", ">", node.rght, -width);
    // 3. Open a gap at the end of the target's children.
    target = load(new_parent_id, d);
    shift(d, target.tree_id, "rght", ">=", target.rght, width);
    shift(d, target.tree_id, "lft", ">", target.rght, width);
    // 4. Put the subtree into the gap.
    const std::int64_t offset = target.rght - node.lft;
    const std::int64_t level_delta = target.level + 1 - node.level;
    d.execute("UPDATE " + T(d) + " SET " + C(d, "lft") + " = :p1 - " + C(d, "lft") + ", " +
                  C(d, "rght") + " = :p2 - " + C(d, "rght") + ", " + C(d, "level") + " = " +
                  C(d, "level") + " + :p3, " + C(d, "tree_id") + " = :p4 WHERE " + C(d, "tree_id") +
                  " = :p5 AND " + C(d, "lft") + " < 0",
              {Value(offset), Value(offset), Value(level_delta),
               Value(std::int64_t{target.tree_id}), old_tree});
    // Only the top of the subtree gets a new parent; links below it stay valid.
    d.execute(
        "UPDATE " + T(d) + " SET " + C(d, "parent_id") + " = :p1 WHERE " + C(d, "id") + " = :p2",
        {Value(target.id), Value(node.id)});
    EnterpriseGroup moved = load(group_id, d);
    a.commit();
    forget_visibility_memo();
    return moved;
}

long long delete_group(std::int64_t group_id, db::Database& d) {
    db::Atomic a(d);
    EnterpriseGroup node = load(group_id, d);
    if (!node.parent_id) throw TreeError("The root group cannot be deleted.");
    lock_tree(node.tree_id, d);
    node = load(group_id, d);
    auto ids = node.get_descendant_ids(true, d);
    long long n = db::delete_records(EnterpriseGroup::meta(), ids, d);
    // Uses the bounds read before the deletion. Removing 4 to 7 gives width 4, so an enclosing
    // rght of 10 drops to 6.
    const std::int64_t width = node.rght - node.lft + 1;
    shift(d, node.tree_id, "lft", ">", node.rght, -width);
    shift(d, node.tree_id, "rght", ">", node.rght, -width);
    a.commit();
    forget_visibility_memo();
    return n;
}

void rebuild_tree(std::int32_t tree_id, db::Database& d) {
    db::Atomic a(d);
    lock_tree(tree_id, d);
    auto groups = db::objects<EnterpriseGroup>(d)
                      .filter("tree_id", Value(std::int64_t{tree_id}))
                      .order_by({"name", "id"})
                      .all();
    // Holds pointers into groups, which must therefore not grow or be reordered until the update
    // is written. The empty key collects the roots.
    std::map<std::optional<std::int64_t>, std::vector<EnterpriseGroup*>> children;
    std::map<std::int64_t, bool> present;
    for (auto& g : groups) present[g.id] = true;
    for (auto& g : groups) {
        // A parent outside this tree makes the group a root of it.
        auto p = g.parent_id && present.count(*g.parent_id) ? g.parent_id : std::nullopt;
        children[p].push_back(&g);
    }
    std::int32_t counter = 0;
    // Depth-first numbering: lft is taken on entry and rght after the last child. A root with two
    // leaves gets 1 to 6, the leaves 2 to 3 and 4 to 5. Siblings follow the query's name and id
    // order.
    std::function<void(EnterpriseGroup*, std::int32_t)> walk = [&](EnterpriseGroup* g,
                                                                   std::int32_t level) {
        g->lft = ++counter;
        g->level = level;
        for (auto* c : children[g->id]) walk(c, level + 1);
        g->rght = ++counter;
    };
    for (auto* root : children[std::nullopt]) walk(root, 0);
    if (!groups.empty()) db::bulk_update(groups, {"lft", "rght", "level"}, 500, d);
    a.commit();
    forget_visibility_memo();
}

// Returns the existing row unchanged if there is one. Otherwise it writes a childless root with a
// fixed id and tree 1, bypassing the tree numbering in insert_group.
EnterpriseGroup ensure_root_group(db::Database& d) {
    if (auto g = db::objects<EnterpriseGroup>(d).filter("id", Value(ROOT_GROUP_ID)).first())
        return *g;
    EnterpriseGroup root;
    root.id = ROOT_GROUP_ID;
    root.name = ROOT_GROUP_NAME;
    root.tree_id = 1;
    root.lft = 1;
    root.rght = 2;
    root.level = 0;
    db::save(root, {.force_insert = true}, d);
    return root;
}

}  // namespace kestrane::organization
