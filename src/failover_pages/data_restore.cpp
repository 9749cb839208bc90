#include "failover_pages/data_restore.hpp"

#include <initializer_list>

#include "framework/db/query.hpp"
#include "server/models.hpp"

namespace kestrane::failover {

namespace {

bool one_of(std::int64_t s, std::initializer_list<std::int64_t> values) {
    for (auto v : values)
        if (s == v) return true;
    return false;
}

nlohmann::json active_log_context(const char* side, std::int64_t server_id, db::Database& d) {
    auto log = db::objects<FailoverLog>(d)
                   .filter(side, db::Value(server_id))
                   .filter("isActiveFailover", true)
                   .order_by({"id"})
                   .first();
    return log ? add_failover_log_to_context(*log, d) : nlohmann::json::object();
}

}  // namespace

nlohmann::json add_failover_log_to_context(const FailoverLog& log, db::Database& d) {
    const std::int64_t s = log.failbackStatus_id.value_or(0);
    nlohmann::json c = nlohmann::json::object();
    auto server_fields = [&](std::int64_t id, const char* name_key, const char* slug_key) {
        auto row = db::objects<server::Server>(d).filter("id", db::Value(id)).first();
        c[name_key] = row ? row->name : "";
        c[slug_key] = row ? row->slug : "";
    };
    server_fields(log.spareServer_id, "source", "source_slug");
    server_fields(log.protectedServer_id, "target", "target_slug");
    c["show_cancel"] = one_of(s, {1, 2, 3, 5});
    c["show_resume"] = one_of(s, {1, 2, 3, 4, 6, 9});
    c["show_abort"] = !one_of(s, {0, 1, 10, 11});
    c["show_completion"] = s == 5;
    const bool no_transfer = one_of(s, {0, 1, 2, 3, 6});
    c["completion"] = no_transfer ? 0 : log.failbackCompletion;
    c["errorCount"] = no_transfer ? 0 : log.failbackErrorCount;
    if (s != 0)
        for (const auto& st : FAILBACK_STATUSES().values())
            if (st.id == s) c["failback_status"] = {{"id", st.id}, {"name", st.name}};
    c["failover_log_slug"] = log.slug;
    c["display_data_restore_menu"] = s != 0 && s != 8;
    return c;
}

nlohmann::json failback_context_for_spare_server_id(std::int64_t server_id, db::Database& d) {
    return active_log_context("spareServer", server_id, d);
}

nlohmann::json failback_context_for_protected_server_id(std::int64_t server_id, db::Database& d) {
    return active_log_context("protectedServer", server_id, d);
}

}  // namespace kestrane::failover
