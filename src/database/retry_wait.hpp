// What a thread does while it waits to try a database operation again.
//
// A thread that holds something nobody else looks after while it waits for the database (a
// recorder's session read beside the importer's poll step, whose heartbeats go unanswered while
// its reading thread sleeps between tries) installs a step for as long as it holds it: the waits
// between the tries of RunDatabaseQuery on that thread call the step every few tens of
// milliseconds. Steps nest: the innermost one runs while it lives. What a step raises is dropped:
// the wait and the tries go on.
#pragma once

#include <functional>

namespace kestrane::database {

class WhileWaitingToRetry {
  public:
    explicit WhileWaitingToRetry(std::function<void()> step);
    ~WhileWaitingToRetry();
    WhileWaitingToRetry(const WhileWaitingToRetry&) = delete;
    WhileWaitingToRetry& operator=(const WhileWaitingToRetry&) = delete;

    // Runs the calling thread's innermost step, if any.
    static void run_step();

  private:
    std::function<void()> step_;
    WhileWaitingToRetry* outer_;
};

}  // namespace kestrane::database
