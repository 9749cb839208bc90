// The write queue as the event batcher sees it: a recorder event handed over by the batcher
// becomes one QueueEvent (its save, then its rule actions) on the recorder's write thread.
//
// Header only, so that the writer's library stays free of the event classes' library; whoever
// builds this (the importer host) links both. Safe across threads as DBWriteWrapper is.
#pragma once

#include <chrono>
#include <memory>

#include "importerlibs/db/write_queue.hpp"
#include "zqapi_events/event.hpp"

namespace kestrane::importerlibs {

// A recorder event in the write queue's terms.
class ZqapiQueuedEvent : public WriteQueueEvent {
  public:
    explicit ZqapiQueuedEvent(zqapi::events::ZqapiEventPtr event) : event_(std::move(event)) {}
    void save() override { event_->save(); }
    std::string class_name() const override { return event_->str(); }
    std::string str() const override { return event_->str(); }
    std::optional<double> received_wall_time() const override {
        return std::chrono::duration<double>(event_->eventReceivedTime().time_since_epoch())
            .count();
    }
    std::optional<double> received_thread_clock() const override {
        return event_->eventReceivedTimeThreadClock();
    }
    std::vector<rules::RuleActionPtr> rule_actions() const override { return event_->actions(); }
    std::shared_ptr<rules::DatabaseEventFunctions> databaseEventFunctions() const override {
        return event_->databaseEventFunctions();
    }

  private:
    zqapi::events::ZqapiEventPtr event_;
};

class ZqapiWriteQueue : public zqapi::events::ZqapiEventQueue {
  public:
    explicit ZqapiWriteQueue(DBWriteWrapper& pool) : pool_(pool) {}
    void add_event_to_queue(std::int64_t server_id,
                            const zqapi::events::ZqapiEventPtr& event) override {
        pool_.add_to_queue(server_id,
                           std::make_shared<QueueEvent>(std::make_shared<ZqapiQueuedEvent>(event)));
    }

  private:
    DBWriteWrapper& pool_;
};

}  // namespace kestrane::importerlibs
