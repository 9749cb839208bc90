// The per-process memory cache: each entry expires on its own, read against a replaceable clock.
#include <gtest/gtest.h>

#include <string>

#include "utils/memory_cache.hpp"

namespace kestrane::utils {
namespace {

using std::chrono::seconds;

TEST(MemoryCache, EachEntryExpiresAfterItsOwnTimeAndASetRenewsIt) {
    MemoryCache cache;
    auto now = std::chrono::steady_clock::time_point{};
    cache.set_clock([&] { return now; });
    cache.set("short", std::string("a"), seconds(5));
    cache.set("long", 7, seconds(60));
    now += seconds(4);
    EXPECT_EQ(cache.get<std::string>("short"), "a");
    cache.set("renewed", 1, seconds(5));
    now += seconds(1);  // "short" is exactly 5 s old: gone
    EXPECT_FALSE(cache.get<std::string>("short"));
    EXPECT_EQ(cache.get<int>("long"), 7);
    EXPECT_EQ(cache.get<int>("renewed"), 1);
    now += seconds(4);
    EXPECT_FALSE(cache.get<int>("renewed"));
    EXPECT_THROW(cache.get<std::string>("long"), std::bad_any_cast);
    cache.erase("long");
    EXPECT_FALSE(cache.get<int>("long"));
}

TEST(MemoryCache, ANameIsOneCacheForTheWholeProcess) {
    MemoryCache::named("test.shared").set("k", 3, seconds(5));
    EXPECT_EQ(MemoryCache::named("test.shared").get<int>("k"), 3);
    EXPECT_FALSE(MemoryCache::named("test.other").get<int>("k"));
    MemoryCache::named("test.shared").clear();
}

}  // namespace
}  // namespace kestrane::utils
