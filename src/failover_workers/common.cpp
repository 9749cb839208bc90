#include "failover_workers/common.hpp"

#include "failover/listener.hpp"

namespace kestrane::failover {

namespace db = kestrane::framework::db;

ImporterSender importer_sender(std::shared_ptr<spdlog::logger> logger, db::Database& database) {
    return [logger = std::move(logger), &database](std::int64_t server_id, nlohmann::json request) {
        return make_importer_request(server_id, std::move(request), logger, database);
    };
}

nlohmann::json server_action(const char* name, nlohmann::json kwargs) {
    return {{"function_name", name}, {"kwargs", std::move(kwargs)}};
}

SteadyClock system_steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

namespace {
nlohmann::json json_of(const db::Value& v) {
    return std::visit(
        [](const auto& x) -> nlohmann::json {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<X, db::DateTime>) {
                std::string text = db::format_datetime(x);
                text[10] = 'T';
                return text + "+00:00";
            } else if constexpr (std::is_same_v<X, db::Blob>) {
                return db::to_text(db::Value(x));
            } else {
                return x;
            }
        },
        v);
}
}  // namespace

Record to_record(const db::ModelMeta& meta, const void* record) {
    Record out = Record::object();
    for (const auto& f : meta.fields) {
        if (f.column.empty() || !f.get) continue;
        out[f.column] = json_of(f.get(record));
    }
    return out;
}

}  // namespace kestrane::failover
