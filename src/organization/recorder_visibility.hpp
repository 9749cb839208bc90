// "This user sees this recorder", the one rule of the system: a user sees a recorder when the
// user is live and in a group, the recorder is live, and the recorder's group is the user's group
// or lies below it. Pages and the REST API apply it as a condition (visibility.hpp); programs
// that ask it of one user and one recorder at a time (the importer's rule actions, the camera
// inspection) ask it through RecorderVisibility, served here twice:
// - DatabaseRecorderVisibility: the condition the pages apply, one statement a question;
// - InMemoryRecorderVisibility: the same rule over the group tree and the groups of the live
//   users and recorders as a program holds them (GroupTreeFacts), for example a
//   GroupTreeSnapshot read from the database.
// Directory associations (visibility.hpp's association hook) widen only the condition; the facts
// in memory know a user by the user's own group.
//
// Thread safety: the database form is as safe as its database; the in-memory form only reads its
// facts, which say themselves what they allow. A GroupTreeSnapshot is read-only once loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "framework/db/query.hpp"

namespace kestrane::organization {

namespace db = kestrane::framework::db;

class RecorderVisibility {
  public:
    virtual ~RecorderVisibility() = default;
    // Whether the user sees the recorder; false for an unknown user or recorder.
    virtual bool user_sees_recorder(std::int64_t user_id, std::int64_t server_id) const = 0;
};

// The rule as the pages apply it: reads the live user, then asks for the recorder among the
// recorders visible to the user (one statement each). Without a recorder module no recorder is
// visible.
class DatabaseRecorderVisibility final : public RecorderVisibility {
  public:
    explicit DatabaseRecorderVisibility(db::Database& d = db::Database::get()) : db_(&d) {}
    bool user_sees_recorder(std::int64_t user_id, std::int64_t server_id) const override;

  private:
    db::Database* db_;
};

// What the rule reads when it runs in memory.
class GroupTreeFacts {
  public:
    virtual ~GroupTreeFacts() = default;
    // The group of a live user; nothing for a removed or unknown user or one without a group.
    virtual std::optional<std::int64_t> live_user_group(std::int64_t user_id) const = 0;
    // The group of a live recorder; nothing for a removed or unknown one.
    virtual std::optional<std::int64_t> live_recorder_group(std::int64_t server_id) const = 0;
    // The groups directly below a group.
    virtual std::vector<std::int64_t> child_groups(std::int64_t group_id) const = 0;
};

// The rule over facts; the facts must outlive it.
class InMemoryRecorderVisibility final : public RecorderVisibility {
  public:
    explicit InMemoryRecorderVisibility(const GroupTreeFacts& facts) : facts_(facts) {}
    bool user_sees_recorder(std::int64_t user_id, std::int64_t server_id) const override;
    // Whether the recorder is live and its group is `group_id` or lies below it.
    bool group_holds_recorder(std::int64_t group_id, std::int64_t server_id) const;

  private:
    const GroupTreeFacts& facts_;
};

// Whether `group_id` is `top` or lies below it in the tree the facts give (a group met twice is
// walked once).
bool group_in_subtree(const GroupTreeFacts& facts, std::int64_t top, std::int64_t group_id);

// The facts as maps read from the database at one moment.
class GroupTreeSnapshot final : public GroupTreeFacts {
  public:
    // Reads the group tree, the live users and the live recorders: `live_recorders` is a query
    // over the recorder records (the recorder module's live ones), of which the snapshot reads
    // the id and the group. Three statements; database errors propagate and leave the snapshot
    // as it was.
    void load(db::Database& d, const db::QueryCore& live_recorders);

    std::optional<std::int64_t> live_user_group(std::int64_t user_id) const override;
    std::optional<std::int64_t> live_recorder_group(std::int64_t server_id) const override;
    std::vector<std::int64_t> child_groups(std::int64_t group_id) const override;

    // Whether the user is live (with or without a group).
    bool is_live_user(std::int64_t user_id) const { return users_.contains(user_id); }
    // The group followed by every group below it, each once, breadth first.
    std::vector<std::int64_t> subtree(std::int64_t group_id) const;
    // How many groups have groups below them, and how many live recorders there are.
    std::size_t parent_group_count() const { return children_.size(); }
    std::size_t recorder_count() const { return recorders_.size(); }

  private:
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children_;
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> users_;
    std::unordered_map<std::int64_t, std::int64_t> recorders_;
};

}  // namespace kestrane::organization
