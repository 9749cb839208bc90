/*
 * Stores many scheduled actions and their child rows in two passes over the items, chunk by chunk.
 * The first pass builds the child copies in memory and stores the actions; the second reads the
 * ids of those actions back by slug, sets them in the copies and inserts the copies. Slugs are the
 * link between the passes, and vectors indexed like the items keep the result in item order. Every
 * chunk step goes through the runner, which may repeat it, so a step overwrites its slots instead
 * of appending to shared lists.
 */
#include "scheduling/bulk.hpp"

#include <stdexcept>
#include <unordered_map>

namespace kestrane::scheduling {

using schedule::ScheduledAction;

BulkCreateScheduledActions::BulkCreateScheduledActions(std::int64_t update_type,
                                                       std::vector<BulkItem> items, Runner runner,
                                                       db::Database& d)
    : type_(update_type), items_(std::move(items)), runner_(std::move(runner)), db_(&d) {
    if (!runner_) runner_ = [](const std::function<void()>& step) { step(); };
}

std::vector<std::shared_ptr<void>> BulkCreateScheduledActions::run() {
    // The type is checked before anything is stored, so an unsuitable one leaves no rows behind.
    auto kind = schedule::child_kind_for_type(type_);
    if (!kind || !kind->meta)
        throw std::invalid_argument("no per-recorder kind for action type " +
                                    std::to_string(type_));
    const db::ModelMeta& child = *kind->meta;
    const db::FieldMeta& pk = child.pk();
    const db::FieldMeta& server = child.field_or_throw("server");
    const db::FieldMeta& action_ref = child.field_or_throw("scheduledAction");

    // Slug of every new action -> the item whose child copy waits for it.
    std::vector<std::shared_ptr<void>> copies(items_.size());
    std::vector<std::string> slugs(items_.size());
    std::unordered_map<std::string, std::size_t> by_slug;
    by_slug.reserve(items_.size());

    // Taken once, so all chunks look for the next occurrence after the same instant, however long
    // the run lasts.
    const db::DateTime now = db::now();
    for (std::size_t start = 0; start < items_.size(); start += BULK_CHUNK_SIZE) {
        // The last chunk may be shorter: 2500 items give 0 to 999, 1000 to 1999 and 2000 to 2499.
        const std::size_t end = std::min(items_.size(), start + BULK_CHUNK_SIZE);
        runner_([&] {
            std::vector<ScheduledAction> actions;
            actions.reserve(end - start);
            for (std::size_t i = start; i < end; ++i) {
                const BulkItem& item = items_[i];
                auto copy = child.make();
                for (const auto& f : child.fields)
                    if (!f.primary_key) f.set(copy.get(), f.get(item.child.get()));
                // These three settings have to follow the field loop, which has just copied the
                // template's recorder and action. The action reference stays null until the second
                // pass knows the id.
                pk.set(copy.get(), db::Value(std::int64_t{0}));
                server.set(copy.get(), db::Value(item.server_id));
                action_ref.set(copy.get(), std::monostate{});
                copies[i] = copy;

                ScheduledAction a;
                a.slug = db::generate_slug();
                // The second pass filters by the type given to the constructor, so the template
                // action has to be of that same type for its child to be paired.
                a.updateType_id = item.action.updateType_id;
                a.username = item.action.username;
                a.recurrences = item.action.recurrences;
                // A one-off template, or a recurrence with no occurrence left, has no next
                // occurrence; the action is then due at the template's own time.
                std::optional<db::DateTime> next;
                if (!a.recurrences.empty())
                    next = schedule::get_next_occurrence(item.action.recurrence(), now);
                a.scheduledTime = next.value_or(item.action.scheduledTime);
                slugs[i] = a.slug;
                actions.push_back(std::move(a));
            }
            // The actions of a chunk are stored together or not at all, which lets a runner repeat
            // the step after a failure.
            db::atomic([&] { db::bulk_create(actions, static_cast<int>(BULK_CHUNK_SIZE), *db_); },
                       *db_);
        });
        // Done after the step has returned, not inside it: a repeated step makes new slugs, and
        // only those of its last attempt may enter the map.
        for (std::size_t i = start; i < end; ++i) by_slug.emplace(slugs[i], i);
    }

    // Pair the stored actions with their children by the slugs this run made (an action of
    // another run, or an older action of the type without a child, is never paired here).
    for (std::size_t start = 0; start < items_.size(); start += BULK_CHUNK_SIZE) {
        const std::size_t end = std::min(items_.size(), start + BULK_CHUNK_SIZE);
        runner_([&] {
            db::atomic(
                [&] {
                    std::vector<db::Value> chunk_slugs(slugs.begin() + start, slugs.begin() + end);
                    auto found = db::objects<ScheduledAction>(*db_)
                                     .filter("updateType", db::Value(type_))
                                     .filter(db::Q("slug__in", chunk_slugs))
                                     .values({"id", "slug"});
                    std::vector<void*> ready;
                    ready.reserve(found.size());
                    for (const auto& row : found) {
                        // The columns follow the order asked for in values(): row[0] is the id,
                        // row[1] the slug. The database may return the rows in any order, so the
                        // slug finds the item's position.
                        auto it = by_slug.find(db::to_text(row[1].second));
                        if (it == by_slug.end()) continue;
                        action_ref.set(copies[it->second].get(), row[0].second);
                        // The pointers are borrowed; the vector of copies owns the records
                        // throughout the insert.
                        ready.push_back(copies[it->second].get());
                    }
                    db::bulk_insert_records(child, ready, static_cast<int>(BULK_CHUNK_SIZE), false,
                                            *db_);
                },
                *db_);
        });
    }
    return copies;
}

}  // namespace kestrane::scheduling
