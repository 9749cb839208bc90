/*
 * Holds one process-wide logger behind a mutex and hands it to database sessions through an
 * adapter for SOCI's logger interface. A session keeps the logger it was given, so a later change
 * reaches only sessions attached after it.
 */
#include "framework/db/statement_log.hpp"

#include <mutex>
#include <string>

namespace kestrane::framework::db {

namespace {

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

class SpdlogQueryLogger : public soci::logger_impl {
  public:
    explicit SpdlogQueryLogger(std::shared_ptr<spdlog::logger> logger)
        : logger_(std::move(logger)) {}
    void start_query(const std::string& query) override {
        last_ = query;
        logger_->debug("SQL: {}", query);
    }
    std::string get_last_query() const override { return last_; }

  private:
    // SOCI clones the implementation when its logger handle is copied; the clone shares the spdlog
    // logger but starts with no last query.
    logger_impl* do_clone() const override { return new SpdlogQueryLogger(logger_); }
    std::shared_ptr<spdlog::logger> logger_;
    std::string last_;
};

}  // namespace

void set_statement_logger(std::shared_ptr<spdlog::logger> logger) {
    std::lock_guard lk(g_mu);
    g_logger = std::move(logger);
}

std::shared_ptr<spdlog::logger> statement_logger() {
    std::lock_guard lk(g_mu);
    return g_logger;
}

void attach_statement_logger(soci::session& session) {
    if (auto logger = statement_logger())
        session.set_logger(soci::logger(new SpdlogQueryLogger(std::move(logger))));
}

}  // namespace kestrane::framework::db
