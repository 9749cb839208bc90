#include "event/bases.hpp"

#include <cctype>
#include <mutex>

#include "organization/models.hpp"

namespace kestrane::event {

namespace {

std::chrono::seconds whole_seconds(db::DateTime from, db::DateTime to) {
    return std::chrono::floor<std::chrono::seconds>(to - from);
}

struct TypeNames {
    std::mutex m;
    std::map<std::int64_t, std::string> camera, server;
    std::vector<std::pair<std::string, std::int64_t>> admin;
    AdminEventHooks hooks;
};
TypeNames& names() {
    static TypeNames n;
    return n;
}

}  // namespace

std::string EventBase::Duration::text() const {
    if (below_one_second) return "less than 1 second";
    return std::to_string(value.count());
}

EventBase::Duration EventBase::get_duration() const {
    auto elapsed = whole_seconds(startTime, endTime ? *endTime : db::now());
    auto count = countInDuration < 1 ? 1 : countInDuration;
    // Whole seconds divided by the count keep their fraction until the comparison with 1 s.
    double per = static_cast<double>(elapsed.count()) / count;
    Duration d;
    d.below_one_second = per < 1.0;
    d.value = std::chrono::seconds(static_cast<long long>(per));
    return d;
}

std::string EventBase::get_status() const {
    return std::string(endTime ? "Closed " : "Open ") +
           (ackTime ? "and Acknowledged" : "and Unacknowledged") + " Event";
}

db::DateTime EventBase::ackTime_adjusted() const {
    if (!ackTime || *ackTime <= startTime) return startTime;
    return *ackTime;
}

std::chrono::seconds EventBase::get_time_to_ack() const {
    return whole_seconds(startTime, ackTime_adjusted());
}

std::optional<std::string> EventBase::get_ack_user_display_string(db::Database& d) const {
    if (!ackTime) return std::nullopt;
    if (!ackUser_id) return std::string("Automatic");
    auto user =
        db::objects<organization::EnterpriseUser>(d).filter("id", db::Value(*ackUser_id)).first();
    if (!user) return std::string("Automatic");
    return user->get_full_name();
}

void set_camera_event_type_names(std::map<std::int64_t, std::string> n) {
    std::lock_guard<std::mutex> lk(names().m);
    names().camera = std::move(n);
}
void set_server_event_type_names(std::map<std::int64_t, std::string> n) {
    std::lock_guard<std::mutex> lk(names().m);
    names().server = std::move(n);
}
void set_admin_event_types(std::vector<std::pair<std::string, std::int64_t>> types) {
    std::lock_guard<std::mutex> lk(names().m);
    names().admin = std::move(types);
}

std::string admin_event_type_display_name(const std::string& key) {
    std::string out;
    bool start = true;
    for (char c : key) {
        if (c == '_') {
            out += ' ';
            start = true;
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        out += static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = false;
    }
    return out;
}

std::map<std::int64_t, std::string> EventTypeIdToNameMap() {
    std::lock_guard<std::mutex> lk(names().m);
    std::map<std::int64_t, std::string> out;
    for (auto& [id, name] : names().camera) out[id] = name;
    for (auto& [id, name] : names().server) out[id] = name;
    for (auto& [key, id] : names().admin) out[id] = admin_event_type_display_name(key);
    return out;
}

void set_admin_event_hooks(AdminEventHooks hooks) {
    std::lock_guard<std::mutex> lk(names().m);
    names().hooks = std::move(hooks);
}

AdminEventHooks admin_event_hooks() {
    std::lock_guard<std::mutex> lk(names().m);
    return names().hooks;
}

}  // namespace kestrane::event
