// The duration operation key: its two forms, their bounds and the refusals.
#include <gtest/gtest.h>

#include "rules/duration_keys.hpp"

namespace kestrane::rules {
namespace {

// Only std::invalid_argument is turned into text; an exception of another type passes through and
// fails the test that called. A call that doesn't throw gives "no error", so a missing refusal
// shows up as a text mismatch.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(DurationKeys, EncodeAndDecodeBothForms) {
    // The expected keys follow Cantor pairing, (x + y)(x + y + 1) / 2 + y. The first form pairs
    // (60, 0): 60 * 61 / 2 = 1830. The second pairs (0, 60), which adds 60 and gives 1890.
    EXPECT_EQ(encode_duration_operation_key("lasts for at least", std::int64_t{60}), 1830);
    EXPECT_EQ(encode_duration_operation_key("lasted for at least", std::int64_t{60}), 1890);
    EXPECT_EQ(decode_duration_operation_key(1830),
              std::make_pair(std::string("lasts for at least"), std::int64_t{60}));
    EXPECT_EQ(decode_duration_operation_key(1890),
              std::make_pair(std::string("lasted for at least"), std::int64_t{60}));
    // Round trips across the range the keys are promised to cover, both forms.
    for (std::int64_t s : {std::int64_t{1}, std::int64_t{2}, std::int64_t{86400},
                           std::int64_t{1} << 26, std::int64_t{134217726}}) {
        // At 134217726 the larger key, of the second form, is 2^53 - 2^26 - 1, still below 2^53.
        for (const char* type : {"lasts for at least", "lasted for at least"}) {
            auto key = encode_duration_operation_key(type, s);
            EXPECT_EQ(decode_duration_operation_key(key), std::make_pair(std::string(type), s))
                << type << " " << s;
        }
    }
    // A larger duration still works in the first form: the key is 2^55 + 2^27 and decodes back to
    // 2^28.
    EXPECT_EQ(decode_duration_operation_key(
                  encode_duration_operation_key("lasts for at least", std::int64_t{1} << 28)),
              std::make_pair(std::string("lasts for at least"), std::int64_t{1} << 28));
}

TEST(DurationKeys, RefusalsCarryTheirTexts) {
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // Each call is wrapped in a lambda so that it throws inside error_of, not while the table is
    // built. Key 4 unpairs to (1, 1), where neither side is zero, so it matches neither form; key
    // 0 unpairs to (0, 0), which has no positive duration.
    const std::vector<Case> cases = {
        {[] { decode_duration_operation_key(4); },
         "Duration operation key '4' does not represent a supported duration operation."},
        {[] { decode_duration_operation_key(0); },
         "Duration operation key '0' does not represent a supported duration operation."},
        {[] { decode_duration_operation_key(-3); },
         "Duration operation key '-3' does not represent a supported duration operation."},
        {[] { encode_duration_operation_key("lasts for at least", std::int64_t{0}); },
         "Duration in seconds '0' must be greater than 0."},
        {[] { encode_duration_operation_key("lasted for at least", std::int64_t{-5}); },
         "Duration in seconds '-5' must be greater than 0."},
        {[] { encode_duration_operation_key("starts", std::int64_t{60}); },
         "Duration condition type 'starts' is not supported."},
        {[] { encode_duration_operation_key("lasts for at least", 1.5); },
         "Duration in seconds '1.5' must be an integer."},
        {[] { encode_duration_operation_key("lasted for at least", -2.0); },
         "Duration in seconds '-2' must be greater than 0."},
        {[] { encode_duration_operation_key("lasted for at least", std::int64_t{134217727}); },
         "Cantor(0, 134217727) cannot be paired."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.text);
    // A double with a whole value is accepted and gives the same key as the integer 60.
    EXPECT_EQ(encode_duration_operation_key("lasts for at least", 60.0), 1830);
}

}  // namespace
}  // namespace kestrane::rules
