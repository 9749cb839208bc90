#include "zqemail/diagnostics.hpp"

#include <chrono>

#include "zqemail/backend.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

void diagnose_email_server(const utils::Logger& logger, db::Database* d) {
    db::Database& database = d ? *d : db::Database::get();
    auto rows = db::objects<EmailServer>(database).order_by({"id"}).all();
    logger->info("==================== EMAIL SERVER ====================");
    logger->info("found {} email servers", rows.size());
    for (const EmailServer& row : rows) {
        logger->info("-------------------- server attributes --------------------");
        logger->info("id: {}", row.id);
        logger->info("host: {}", row.host);
        logger->info("userName: {}", row.userName);
        logger->info("fromAddress: {}", row.fromAddress);
        logger->info("requiresTLS: {}", row.requiresTLS);
        logger->info("urlBackToServer: {}", row.urlBackToServer);
        logger->info("-------------------- opening connection --------------------");
        const auto start = std::chrono::steady_clock::now();
        try {
            ZqEmailBackend backend(&database);
            backend.open();
            backend.close();
        } catch (...) {
            utils::LogException("failed to open connection", logger);
            return;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        logger->info("opened connection in {} seconds", took.count());
    }
}

}  // namespace kestrane::zqemail
