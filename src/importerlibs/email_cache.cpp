/*
 * Saves e-mail queue rows to the database, single ones at once and batch rows through a tree held
 * in memory. An event added to a batch either finds its row by path and raises the count there,
 * marking the node dirty, or stores a new row. A due tick writes the dirty counts and then drops
 * an old slot, an order that lets a slot go in the same tick as its last count. The tree appears
 * with the first successful load or the first add, so a null tree means that neither has happened
 * yet.
 */
#include "importerlibs/email_cache.hpp"

#include <fmt/format.h>

#include "importerlibs/sizes.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;
using namespace std::chrono;

// Rows read by load and rows built for a new event both get their path here, so equal fields lead
// to the same node. The time goes in as its raw tick count, which batch_slots turns back into a
// time, and it must stay the first key because pruning works on the top level.
std::vector<BatchKey> EmailCache::path_of(const zqemail::EventBatchEmail& row) {
    return {row.batchStartTime.time_since_epoch().count(),
            row.rule_id,
            std::int64_t{row.eventType_id},
            std::int64_t{row.loggedForOpen},
            row.server_id,
            row.camera_id,
            row.toUser_id};
}

zqemail::EventEmail EmailCache::CreateEventInstanceEmail(
    std::int64_t rule_id, std::optional<std::int64_t> toUserId,
    std::optional<std::string> toAddress, std::int64_t emailServerId, std::int64_t templateId,
    const EmailableEvent& e, bool loggedForOpen) {
    auto row = zqemail::instance_email_row(rule_id, toUserId, std::move(toAddress), emailServerId,
                                           templateId, e, loggedForOpen);
    save_instance_row(row);
    return row;
}

void EmailCache::save_instance_row(zqemail::EventEmail& row) {
    db::save(row, {}, database());
}

void EmailCache::AddToEventBatchEmail(std::int64_t rule_id, std::optional<std::int64_t> toUserId,
                                      std::optional<std::string> toAddress,
                                      std::int64_t emailServerId, std::int64_t templateId,
                                      const EmailableEvent& e, bool loggedForOpen) {
    add_batch_row(zqemail::batch_email_row(rule_id, toUserId, std::move(toAddress), emailServerId,
                                           templateId, e, loggedForOpen));
}

void EmailCache::add_batch_row(zqemail::EventBatchEmail values) {
    Lock lk(batch_lock_);
    // Until a due tick has told the importer's id, rows are stamped 0 and load cannot run, since
    // it filters by that id.
    values.importer_id = static_cast<std::int32_t>(importer_id_.value_or(0));
    // Rows stored before this process started are taken in first, so that their slot keeps
    // counting in the same row.
    if (!batchEmailCache_ && importer_id_) load();
    // A failed load leaves no tree; an empty one is made here so that the event is still counted.
    if (!batchEmailCache_) batchEmailCache_ = std::make_unique<BatchTree>();
    BatchTree& node = batchEmailCache_->traverse(path_of(values));
    if (node.value) {
        (*node.value)->count += values.count;
        node.isDirty = true;
        return;
    }
    // Stored before the node gets it: when the save throws, the node stays without a value and the
    // next event of this path tries to create the row again.
    db::save(values, {}, database());
    node.value = std::make_shared<zqemail::EventBatchEmail>(std::move(values));
}

void EmailCache::tick_work(std::int64_t importerId) {
    if (!non_sliding_due("email_cache_update_frequency")) return;
    Lock lk(batch_lock_);
    importer_id_ = importerId;
    if (!batchEmailCache_) {
        load();
        return;
    }
    save_dirty_rows();
    prune_oldest_slot();
}

void EmailCache::load() {
    auto rows = run_query(runDbQuery_, [&] {
        return db::objects<zqemail::EventBatchEmail>(database())
            .filter("importer_id", db::Value(*importer_id_))
            .filter("batchEndTime__gt", db::Value(db::now()))
            .order_by({"id"})
            .all();
    });
    if (!rows) {
        utils::warning(logger_, "{class_name}: unable to query for EventBatchEmail",
                       fmt::arg("class_name", class_name()));
        return;
    }
    // Built aside and swapped in whole. When two stored rows share a path, the one with the higher
    // id comes last and takes the node.
    auto tree = std::make_unique<BatchTree>();
    for (auto& row : *rows) {
        BatchTree& node = tree->traverse(path_of(row));
        node.value = std::make_shared<zqemail::EventBatchEmail>(std::move(row));
    }
    batchEmailCache_ = std::move(tree);
}

void EmailCache::save_dirty_rows() {
    for (BatchTree* node : batchEmailCache_->getDirtySubtrees()) {
        if (!node->value) {
            node->isDirty = false;
            continue;
        }
        const zqemail::EventBatchEmail& row = **node->value;
        try {
            // The whole count is written, not an increase, so repeating the update does no harm:
            // with 5 stored and 8 in memory the result is 8 however often it runs.
            long long changed = 0;
            runDbQuery_([&] {
                changed = db::objects<zqemail::EventBatchEmail>(database())
                              .filter("id", db::Value(row.id))
                              .update({{"count", db::Value(std::int64_t{row.count})}});
            });
            node->isDirty = false;
            if (changed == 0)
                utils::warning(logger_,
                               "{class_name}: EventBatchEmail {id} is no longer stored, its "
                               "count {count} is not written",
                               fmt::arg("class_name", class_name()), fmt::arg("id", row.id),
                               fmt::arg("count", row.count));
        } catch (const std::exception& ex) {
            // The row stays dirty: the next tick writes its count.
            utils::error(logger_,
                         "{class_name}: failed to save EventBatchEmail {id}, kept for the next "
                         "tick: {error}",
                         fmt::arg("class_name", class_name()), fmt::arg("id", row.id),
                         fmt::arg("error", ex.what()));
        }
    }
}

// Drops at most one slot a tick and keeps at least two: with 10:00, 10:15 and 10:30 held, 10:00
// goes. If a count below it could not be saved, the slot stays until a later tick has written it.
void EmailCache::prune_oldest_slot() {
    auto& slots = batchEmailCache_->children();
    if (slots.size() <= 2) return;
    auto oldest = slots.begin();
    if (!oldest->second->getDirtySubtrees().empty()) return;
    slots.erase(oldest);
}

std::vector<zqemail::EventBatchEmail> EmailCache::batch_rows() const {
    Lock lk(batch_lock_);
    std::vector<zqemail::EventBatchEmail> out;
    if (!batchEmailCache_) return out;
    // Values sit at the last level only and all paths have the same length, so this walk keeps the
    // slot order of the top level.
    for (auto* node : batchEmailCache_->breadthFirstTraverse())
        if (node->value) out.push_back(**node->value);
    return out;
}

std::vector<db::DateTime> EmailCache::batch_slots() const {
    Lock lk(batch_lock_);
    std::vector<db::DateTime> out;
    if (!batchEmailCache_) return out;
    for (const auto& [key, child] : batchEmailCache_->children())
        out.push_back(db::DateTime(microseconds(key.value_or(0))));
    return out;
}

bool EmailCache::loaded() const {
    Lock lk(batch_lock_);
    return batchEmailCache_ != nullptr;
}

void EmailCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("batchEmailCache", [this] {
        Lock lk(batch_lock_);
        std::size_t n = sizeof(batchEmailCache_);
        if (batchEmailCache_)
            for (auto* node : batchEmailCache_->breadthFirstTraverse())
                n += sizeof(BatchTree) + (node->value ? utils::get_size(**node->value) : 0);
        return n;
    });
}

}  // namespace kestrane::importerlibs
