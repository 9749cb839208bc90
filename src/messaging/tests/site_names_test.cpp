// Every internal service's site name, read with and without its environment variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "messaging/site_names.hpp"

namespace kestrane::messaging {
namespace {

using N = InternalServiceSiteNames;

TEST(InternalServiceSiteNames, EachNameFromItsVariableElseItsDefault) {
    struct Case {
        N member;
        const char* name;
        const char* variable;  // null: the name has no override
    };
    const Case cases[] = {
        {N::discovery, "ktrDWSDiscoveryService", nullptr},
        {N::webworker, "ktrExternalWebWorkerService", nullptr},
        {N::connectivity_checker, "knConnectivityService", "_KN_CONNECTIVITY_SERVICE_DOMAIN"},
        {N::proxy, "zqProxy", "_KN_ZQ_PROXY_SITE_NAME"},
        {N::streaming, "knStreamingService", "_KN_STREAMING_SERVICE_DOMAIN"},
        {N::diagnostics, "knDiagnosticsService", "_KN_DIAGNOSTICS_SERVICE_DOMAIN"},
        {N::failover, "knFailoverServiceDomain", "_KN_FAILOVER_SERVICE_DOMAIN"},
        {N::background_tasks_listener, "BackgroundTasksListener", nullptr},
    };
    ASSERT_EQ(std::size(cases), INTERNAL_SERVICE_SITES.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& site = internal_service_site(c.member);
        EXPECT_STREQ(site.default_name, c.name);
        if (!c.variable) {
            EXPECT_EQ(site.environment, nullptr);
            EXPECT_EQ(site_name_from_environment(c.member), c.name);
            continue;
        }
        ASSERT_NE(site.environment, nullptr);
        EXPECT_STREQ(site.environment, c.variable);
        ::unsetenv(c.variable);
        EXPECT_EQ(site_name_from_environment(c.member), c.name);
        ::setenv(c.variable, "", 1);
        EXPECT_EQ(site_name_from_environment(c.member), c.name) << "an empty value keeps it";
        ::setenv(c.variable, "siteOfTest", 1);
        EXPECT_EQ(site_name_from_environment(c.member), "siteOfTest");
        ::unsetenv(c.variable);
    }
}

TEST(InternalServiceSiteNames, ProcessNamesAreReadOnceAndAllDistinct) {
    ::setenv("_KN_FAILOVER_SERVICE_DOMAIN", "knFailoverOfThisProcess", 1);
    EXPECT_EQ(site_name(N::failover), "knFailoverOfThisProcess");
    ::setenv("_KN_FAILOVER_SERVICE_DOMAIN", "changedLater", 1);
    EXPECT_EQ(site_name(N::failover), "knFailoverOfThisProcess");
    ::unsetenv("_KN_FAILOVER_SERVICE_DOMAIN");
    const auto names = internal_service_site_names();
    EXPECT_EQ(names.size(), INTERNAL_SERVICE_SITES.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

}  // namespace
}  // namespace kestrane::messaging
