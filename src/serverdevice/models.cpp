#include "serverdevice/models.hpp"

namespace kestrane::serverdevice {

std::string permission_text(const db::ModelMeta& device_meta, std::int64_t device_id,
                            db::Database& d) {
    db::QueryCore q(device_meta, d);
    q.add(db::Q("id", db::Value(device_id)));
    auto rows = q.values({"name"});
    std::string name = rows.empty() ? std::string() : db::to_text(rows.front().front().second);
    return name + " permission";
}

}  // namespace kestrane::serverdevice
