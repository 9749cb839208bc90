// The e-mail side of the importer cache: one queue row per e-mailed event, and the 15-minute
// batch rows whose counts grow in memory and reach the database once per tick.
//
// Thread safety: the batch tree is guarded by one reentrant batch lock, which covers the walk,
// the count increase and the saving of dirty rows, so no count is lost between an add on a
// write thread and a save on the importer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "importerlibs/cache_base.hpp"
#include "zqemail/models.hpp"
#include "zqemail/rule_action_writer.hpp"

namespace kestrane::importerlibs {

// A tree map in which reading a missing key creates an empty subtree there. Every node carries
// a value (none at first) and a dirty flag (false at first). Not thread-safe on its own.
template <class Key, class Value>
class CacheTree {
  public:
    std::optional<Value> value;
    bool isDirty = false;

    // The subtree at `key`, made when missing.
    CacheTree& operator[](const Key& key) {
        auto& slot = children_[key];
        if (!slot) slot = std::make_unique<CacheTree>();
        return *slot;
    }
    // Walks from this node along the keys, making nodes as needed; the node reached.
    CacheTree& traverse(const std::vector<Key>& keys) {
        CacheTree* node = this;
        for (const auto& k : keys) node = &(*node)[k];
        return *node;
    }
    // This node and every node below, breadth first.
    std::vector<CacheTree*> breadthFirstTraverse() {
        std::vector<CacheTree*> out{this};
        for (std::size_t i = 0; i < out.size(); ++i)
            for (auto& [k, child] : out[i]->children_) out.push_back(child.get());
        return out;
    }
    std::vector<CacheTree*> getDirtySubtrees() {
        std::vector<CacheTree*> out;
        for (auto* node : breadthFirstTraverse())
            if (node->isDirty) out.push_back(node);
        return out;
    }
    // The value of each dirty node, its flag cleared.
    std::vector<Value> getAndClearDirtyValues() {
        std::vector<Value> out;
        for (auto* node : getDirtySubtrees()) {
            node->isDirty = false;
            if (node->value) out.push_back(*node->value);
        }
        return out;
    }
    std::map<Key, std::unique_ptr<CacheTree>>& children() { return children_; }
    const std::map<Key, std::unique_ptr<CacheTree>>& children() const { return children_; }

  private:
    std::map<Key, std::unique_ptr<CacheTree>> children_;
};

// What the e-mail actions hand over of an event, and the 15-minute slot of a batch row.
using zqemail::batch_slot_start;
using zqemail::EmailableEvent;

// Batch rows by path: slot start, rule, event type, opening flag, server, camera, user. The
// levels of an absent server, camera or user hold the empty key, so every path has the same
// length and a row without a camera never meets a row without a user.
using BatchKey = std::optional<std::int64_t>;
using BatchRow = std::shared_ptr<zqemail::EventBatchEmail>;
using BatchTree = CacheTree<BatchKey, BatchRow>;

class EmailCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "EmailCache"; }
    void memory_members(MemoryMembers& out) const override;

    // Creates the event's queue row at once.
    zqemail::EventEmail CreateEventInstanceEmail(
        std::int64_t rule_id, std::optional<std::int64_t> toUserId,
        std::optional<std::string> toAddress, std::int64_t emailServerId, std::int64_t templateId,
        const EmailableEvent& emailableEvent, bool loggedForOpen);
    // Counts the event into its slot's batch row: the row is created at once the first time,
    // later counts are added in memory and saved by the next tick.
    void AddToEventBatchEmail(std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                              std::optional<std::string> toAddress, std::int64_t emailServerId,
                              std::int64_t templateId, const EmailableEvent& emailableEvent,
                              bool loggedForOpen);
    // The same for rows already built: the instance row is saved, the batch row's count added
    // to the row of its path.
    void save_instance_row(zqemail::EventEmail& row);
    void add_batch_row(zqemail::EventBatchEmail row);

    // The rows held now, oldest slot first (a copy); empty before the first load.
    std::vector<zqemail::EventBatchEmail> batch_rows() const;
    // The slot starts held now, oldest first.
    std::vector<db::DateTime> batch_slots() const;
    bool loaded() const;

  protected:
    void tick_work(std::int64_t importerId) override;

  private:
    static std::vector<BatchKey> path_of(const zqemail::EventBatchEmail& row);
    void load();
    void save_dirty_rows();
    void prune_oldest_slot();

    std::optional<std::int64_t> importer_id_;
    mutable std::recursive_mutex batch_lock_;
    std::unique_ptr<BatchTree> batchEmailCache_;
};

}  // namespace kestrane::importerlibs
