// The answers' JSON writer against the library's own dump(), on values chosen to reach every
// escape, number form and malformed UTF-8 sequence.
#include "framework/http/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "framework/http/request.hpp"

namespace {

using kestrane::framework::http::compact_json;
using kestrane::framework::http::Response;
using Json = nlohmann::ordered_json;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(CompactJson, WritesWhatTheLibraryWrites) {
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    std::vector<Json> values = {
        nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
        std::uint64_t{0}, 1.0, 0.1, -0.0, 1e300, 123456789.125, std::nan(""),
        std::numeric_limits<double>::infinity(), "", every_ascii,
        // Two-, three- and four-byte characters at the edges of what is well formed.
        "\u00e9\u20ac", bytes({0xC2, 0x80}), bytes({0xDF, 0xBF}), bytes({0xE0, 0xA0, 0x80}),
        bytes({0xED, 0x9F, 0xBF}), bytes({0xEE, 0x80, 0x80}), bytes({0xEF, 0xBF, 0xBF}),
        bytes({0xF0, 0x90, 0x80, 0x80}), bytes({0xF4, 0x8F, 0xBF, 0xBF}), "x\U0001F600y",
        Json::object(), Json::array(), Json::binary({1, 2, 3}),
        Json::array({1, "two", Json::array(), Json::object(), nullptr, 2.5})};
    Json nested;
    nested["name \"quoted\"\n"] = "recorder\t1";
    nested["list"] = values;
    nested["inner"]["deeper"]["deepest"] = Json::array({Json::object({{"a", 1}, {"b", "\\"}})});
    values.push_back(nested);
    for (const auto& v : values) {
        const auto text = compact_json(v);
        ASSERT_TRUE(text) << v.dump();
        EXPECT_EQ(*text, v.dump());
    }
}

TEST(CompactJson, RefusesTextThatIsNotUtf8LikeTheLibrary) {
    const std::vector<std::string> malformed = {
        bytes({0x80}),        // a continuation byte alone
        bytes({0xC0, 0x80}),  // overlong forms
        bytes({0xC1, 0xBF}),
        bytes({0xE0, 0x9F, 0xBF}),
        bytes({0xF0, 0x8F, 0xBF, 0xBF}),
        bytes({0xED, 0xA0, 0x80}),        // a surrogate
        bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
        bytes({0xF5, 0x80, 0x80, 0x80}),
        bytes({0xFF}),
        bytes({0xE2, 0x82}),  // cut short at the end
        bytes({0x61, 0xC3}),
        bytes({0xC3, 0x28}),
    };
    for (const auto& s : malformed) {
        const Json in_value = Json::object({{"ok", "fine"}, {"name", s}});
        const Json in_key = Json::object({{s, 1}});
        EXPECT_FALSE(compact_json(in_value))
            << in_value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_FALSE(compact_json(in_key));
        EXPECT_THROW((void)in_value.dump(), nlohmann::json::type_error);
        // An answer still goes out, with the replacement character in place of the bytes.
        const Response r = Response::json(in_value);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, in_value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

}  // namespace
