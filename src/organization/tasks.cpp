#include "organization/tasks.hpp"

#include <map>

namespace kestrane::organization {

using db::Value;

PropagateMemberships::PropagateMemberships(DatabaseCall database,
                                           std::shared_ptr<spdlog::logger> logger,
                                           std::int64_t group_id, db::Database& d)
    : call_(std::move(database)), logger_(std::move(logger)), group_id_(group_id), db_(&d) {}

std::string PropagateMemberships::str() const {
    return "Propagate memberships task for group id '" + std::to_string(group_id_) + "'";
}

int PropagateMemberships::start() {
    auto run = [&](const std::function<void()>& f) {
        if (call_)
            call_(f);
        else
            f();
    };
    std::vector<EnterpriseGroup> ancestors;
    run([&] {
        auto g = db::objects<EnterpriseGroup>(*db_).filter("id", Value(group_id_)).first();
        if (g) ancestors = g->get_ancestors(false, *db_).order_by({"-lft"}).all();
    });
    // Nearest ancestor first: the first propagating membership seen per user wins.
    std::map<std::int64_t, Membership> chosen;
    for (auto& a : ancestors) {
        std::vector<Membership> rows;
        run([&] {
            rows = db::objects<Membership>(*db_)
                       .filter("group", Value(a.id))
                       .filter("propagate", Value(true))
                       .order_by({"id"})
                       .all();
        });
        for (auto& m : rows) chosen.emplace(m.user_id, m);
    }
    int created = 0;
    for (auto& [user, m] : chosen) {
        try {
            run([&] {
                Membership copy{.user_id = m.user_id,
                                .group_id = group_id_,
                                .userRole_id = m.userRole_id,
                                .propagate = m.propagate};
                db::save(copy, {}, *db_);
            });
            ++created;
        } catch (const std::exception& e) {
            if (logger_)
                logger_->error("{}: could not copy the membership of user {}: {}", str(), user,
                               e.what());
        }
    }
    return created;
}

int connect_membership_propagation(std::function<void(std::function<void()>)> spawn,
                                   std::shared_ptr<spdlog::logger> logger) {
    return db::connect_post_save<EnterpriseGroup>(
        [spawn, logger](const EnterpriseGroup& g, bool created) {
            if (!created || !g.parent_id) return;
            std::int64_t id = g.id;
            auto database = db::Database::default_database();
            // Runs after the creating transaction commits, so the task sees the new group.
            db::on_commit([spawn, logger, id, database] {
                spawn([logger, id, database] {
                    try {
                        PropagateMemberships({}, logger, id, *database).start();
                    } catch (const std::exception& e) {
                        if (logger) logger->error("membership propagation failed: {}", e.what());
                    }
                });
            });
        });
}

}  // namespace kestrane::organization
