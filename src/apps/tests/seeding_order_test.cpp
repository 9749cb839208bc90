// The system's seeding order follows from the apps' declared dependencies; it must stay the
// order the installation procedure fixes.
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/apps.hpp"
#include "auditlogger/auditor.hpp"
#include "framework/app/app.hpp"

namespace {

// The settings store first, then administrative events, audit log, rules, organization,
// server, camera, version catalogue, options, project defaults, e-mail, failover, default user
// roles, web services, events, schedule, feature ownership, inspection and images.
const std::vector<std::string> kFixedOrder{
    "settings", "admin_events", "auditlogger", "rules",      "organization",
    "server",   "camera",       "versioning",  "options",    "zqKestrane",
    "zqemail",  "failover",     "userroles",   "webservice", "event",
    "schedule", "ownership",    "inspection",  "image"};

TEST(SeedingOrder, RegisteredAppsSeedInTheFixedOrder) {
    kestrane::apps::register_apps();
    const auto seeding = kestrane::framework::db::InitialDataRegistry::instance().seeding_order();
    ASSERT_FALSE(seeding.empty());
    std::vector<std::string> expected;
    for (const auto& name : kFixedOrder)
        if (std::find(seeding.begin(), seeding.end(), name) != seeding.end())
            expected.push_back(name);
    // Every seeding app is one the procedure knows, and they come in its order.
    EXPECT_EQ(seeding, expected);
    // The apps with descriptors of their own seed in the apps' dependency order.
    auto names = kestrane::framework::AppRegistry::instance().names();
    std::vector<std::string> by_apps, by_seeding;
    for (const auto& n : names)
        if (std::find(seeding.begin(), seeding.end(), n) != seeding.end()) by_apps.push_back(n);
    for (const auto& n : seeding)
        if (std::find(names.begin(), names.end(), n) != names.end()) by_seeding.push_back(n);
    EXPECT_EQ(by_apps, by_seeding);
}

// Every audited model the audit log names is one that the applications install, so that the
// start-up connects its receivers (a misspelt name would silently leave it unaudited).
TEST(AuditedModels, EveryListedModelIsConnectedAtStartUp) {
    kestrane::apps::register_apps();
    std::vector<std::string> connected;
    for (const auto* m : kestrane::auditlogger::auditor().get_auditor_models())
        connected.push_back(m->key());
    std::sort(connected.begin(), connected.end());
    std::vector<std::string> listed = kestrane::auditlogger::models_to_register;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(connected, listed);
}

}  // namespace
