// The service programs' settings from the environment: what a variable's text gives, and which
// texts are refused with the variable's name and range.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleethost/service_helpers.hpp"

namespace kestrane::fleethost {
namespace {

constexpr const char* kVariable = "_KN_TEST_SERVICE_HELPER_SETTING";

// Sets (or, for nothing, unsets) the variable for one case.
void put(const std::optional<std::string>& text) {
    if (text)
        ::setenv(kVariable, text->c_str(), 1);
    else
        ::unsetenv(kVariable);
}

class ServiceHelpersTest : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv(kVariable); }
};

TEST_F(ServiceHelpersTest, NumberIsTheVariableWithinItsRangeElseTheFallbackOrARefusal) {
    struct Case {
        std::optional<std::string> text;
        std::optional<long> value;  // nothing: refused
    };
    const std::vector<Case> cases{
        {std::nullopt, 42},  // unset
        {"", 42},            // empty counts as unset
        {"7", 7},
        {"1", 1},      // the low bound
        {"100", 100},  // the high bound
        {"0", std::nullopt},
        {"101", std::nullopt},
        {"-5", std::nullopt},
        {"12abc", std::nullopt},
        {"abc", std::nullopt},
        {" 7 ", std::nullopt},
        {"7.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string label = c.text ? "'" + *c.text + "'" : "unset";
        put(c.text);
        if (c.value) {
            EXPECT_EQ(env_number(kVariable, 42, 1, 100), *c.value) << label;
            continue;
        }
        try {
            env_number(kVariable, 42, 1, 100);
            ADD_FAILURE() << label << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(kVariable) + " must be a whole number from 1 to 100")
                << label;
        }
    }
}

TEST_F(ServiceHelpersTest, TextIsTheVariableUnlessUnsetOrEmpty) {
    struct Case {
        std::optional<std::string> text;
        std::string value;
    };
    const std::vector<Case> cases{
        {std::nullopt, "fallback"},
        {"", "fallback"},
        {"239.255.255.250", "239.255.255.250"},
        {" spaced ", " spaced "},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(env_text(kVariable, "fallback"), c.value) << (c.text ? *c.text : "unset");
    }
}

}  // namespace
}  // namespace kestrane::fleethost
