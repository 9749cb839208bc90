/*
 * Writes the directory diagnostic to the given logger, record by record: the stored fields, the
 * connection settings built from them, then the groups that a full search returns. After the last
 * record it runs the membership check, which can change users and is more than a report. A group
 * search that fails ends the run there, so neither the later records nor the membership check are
 * reached.
 */
#include "domain/diagnostics.hpp"

#include <chrono>

#include "domain/services.hpp"
#include "domain/sync.hpp"

namespace kestrane::domain {

namespace {

// A null column prints as None, which keeps it apart from an empty text in the log.
std::string text_of(const db::Value& v) {
    return db::is_null(v) ? "None" : db::to_text(v);
}

// The settings are listed by hand, so a new one shows up only once it is added to the list. The
// bind password is left out and must stay out, because the output goes to a log.
void log_settings(const DBConfiguredLDAPSettings& s, const utils::Logger& logger) {
    const std::pair<const char*, std::string> values[] = {
        {"SERVER_URI", s.SERVER_URI},
        {"START_TLS", s.START_TLS ? "True" : "False"},
        {"BIND_DN", s.BIND_DN},
        {"USER_SEARCH_BASE", s.USER_SEARCH_BASE},
        {"USER_SEARCH_FILTER", s.USER_SEARCH_FILTER},
        {"ALL_USER_SEARCH_FILTER", s.ALL_USER_SEARCH_FILTER},
        {"GROUP_SEARCH_BASE", s.GROUP_SEARCH_BASE},
        {"GROUP_SEARCH_FILTER", s.GROUP_SEARCH_FILTER},
        {"USER_ATTR_FIRST_NAME", s.USER_ATTR_FIRST_NAME},
        {"USER_ATTR_LAST_NAME", s.USER_ATTR_LAST_NAME},
        {"USER_ATTR_EMAIL", s.USER_ATTR_EMAIL},
        {"USER_ATTR_USER_NAME", s.USER_ATTR_USER_NAME},
        {"SCHEMA_NAME", s.SCHEMA_NAME},
        {"REFERRALS", s.CONNECTION_OPTIONS.referrals ? "True" : "False"},
    };
    for (auto& [name, value] : values) logger->info("{}: {}", name, value);
}

}  // namespace

void diagnose_domain_server(const utils::Logger& logger) {
    logger->info("==================== DOMAIN SERVER ====================");
    auto records = db::objects<Domain>().order_by({"id"}).all();
    logger->info("found {} domain servers", records.size());
    for (auto& record : records) {
        logger->info("-------------------- server attributes --------------------");
        for (const auto& f : Domain::meta().fields) {
            if (f.options.secret) continue;  // the bind password, in any form
            logger->info("{}: {}", f.name, text_of(f.get(&record)));
        }
        logger->info("-------------------- setting attributes --------------------");
        DBConfiguredLDAPSettings settings(record);
        log_settings(settings, logger);
        logger->info("-------------------- getting groups --------------------");
        try {
            auto conn = get_poll_connection(settings, logger, 180.0);
            const auto start = std::chrono::steady_clock::now();
            ldap::SearchResult groups;
            // The callback gathers every page, so the count and the time cover the whole search.
            // The clock starts once the connection is open and stops before the names are logged.
            get_user_ext(*conn, settings.GROUP_SEARCH_BASE, settings.GROUP_SEARCH_FILTER, {},
                         [&](const ldap::SearchResult& page) {
                             groups.insert(groups.end(), page.begin(), page.end());
                         });
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            logger->info("found {} groups in {:.3f} seconds", groups.size(), took.count());
            for (auto& g : groups) logger->info("{}", g.dn ? *g.dn : "(referral)");
        } catch (const std::exception&) {
            utils::LogException("failed to get groups", logger);
            return;
        }
    }
    logger->info("-------------------- verifying users --------------------");
    // This also runs when there are no records, since the loop above is then skipped.
    try {
        verify_user_group_membership(logger);
        logger->info("verified users");
    } catch (const std::exception&) {
        utils::LogException("failed to verify users", logger);
    }
}

}  // namespace kestrane::domain
