// A log of the SQL the data layer sends: once a logger is set, every session opened afterwards
// logs the text of each statement it prepares at debug level (never the bound values).
#pragma once

#include <spdlog/logger.h>

#include <soci/soci.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrane::framework::db {

// Sets (or, with null, clears) the logger of the statements of sessions opened from now on.
void set_statement_logger(std::shared_ptr<spdlog::logger> logger);
std::shared_ptr<spdlog::logger> statement_logger();
// Gives `session` the statement logger when one is set.
void attach_statement_logger(soci::session& session);

// Records the text of each statement that any thread of the process sends through the data layer
// while it lives, in the order they were sent (StatementLog records those of one thread): for a
// caller whose work runs on threads of its own, such as a web service's requests. The HTTP
// session store's own statements are counted by the statement counter but not recorded here.
// One at a time; safe to read from any thread.
class ProcessStatementLog {
  public:
    ProcessStatementLog();
    ~ProcessStatementLog();
    ProcessStatementLog(const ProcessStatementLog&) = delete;
    ProcessStatementLog& operator=(const ProcessStatementLog&) = delete;
    std::vector<std::string> statements() const;
    void clear();
    // Appends to the open log of the process; nothing when none is open.
    static void note(const std::string& sql);

  private:
    mutable std::mutex m_;
    std::vector<std::string> statements_;
};

}  // namespace kestrane::framework::db
