// The kept copies of last reads: a bound that drops every copy at a new key, and copies let go
// only once the set's lock is free again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "utils/kept_copies.hpp"

namespace kestrane::utils {
namespace {

// A copy that, when let go, reads the set it was kept in and notes what it found. Let go
// while the set's lock is held, that read would wait on the lock forever.
struct Noting {
    KeptCopies<std::shared_ptr<Noting>>* set = nullptr;
    std::vector<std::string>* noted = nullptr;
    std::string name;
    ~Noting() {
        if (set) noted->push_back(name + (set->find("a") ? " saw a" : " saw no a"));
    }
};

TEST(KeptCopies, ABoundDropsEveryCopyAndWhatIsLetGoMayReadTheSet) {
    KeptCopies<std::shared_ptr<Noting>> kept(2);
    std::vector<std::string> noted;
    auto make = [&](std::string name) {
        auto n = std::make_shared<Noting>();
        n->name = std::move(name);
        n->noted = &noted;
        n->set = &kept;
        return n;
    };
    kept.put("a", make("a1"));
    kept.put("b", make("b1"));
    kept.put("a", make("a2"));  // replaces a1; the bound counts keys, not puts
    EXPECT_EQ(noted, (std::vector<std::string>{"a1 saw a"}));
    ASSERT_TRUE(kept.find("b"));
    EXPECT_EQ((*kept.find("b"))->name, "b1");

    kept.put("c", make("c1"));  // a new key at the bound: a2 and b1 go, c1 stays
    std::sort(noted.begin() + 1, noted.end());
    EXPECT_EQ(noted, (std::vector<std::string>{"a1 saw a", "a2 saw no a", "b1 saw no a"}));
    EXPECT_FALSE(kept.find("a"));
    EXPECT_FALSE(kept.find("b"));
    ASSERT_TRUE(kept.find("c"));

    kept.put("a", make("a3"));  // below the bound again: kept beside c1
    kept.forget("c");
    kept.forget("missing");
    EXPECT_EQ(noted.back(), "c1 saw a");
    EXPECT_FALSE(kept.find("c"));
    EXPECT_EQ((*kept.find("a"))->name, "a3");
    // What is still kept when the set goes must not read it.
    (*kept.find("a"))->set = nullptr;
}

}  // namespace
}  // namespace kestrane::utils
