// The framing shared by the stand-in library and the simulator.

#include <gtest/gtest.h>

#include "wire.hpp"

namespace wire = kestrane::zqsim::wire;

namespace {

TEST(Wire, FramesSurviveAnySplitOfTheStream) {
    const std::vector<std::string> messages = {"{}", R"({"id":1,"op":"login"})",
                                               std::string(70000, 'x'), ""};
    std::string stream;
    for (const auto& m : messages) wire::AppendFrame(stream, m);
    for (size_t chunk : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        std::string in;
        size_t off = 0;
        std::vector<std::string> got;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            in.append(stream, i, chunk);
            while (auto f = wire::TakeFrame(in, off)) got.push_back(*f);
        }
        EXPECT_EQ(got, messages);
        EXPECT_EQ(in.size() - off, 0u);
    }
}

TEST(Wire, OversizeLengthIsAProtocolErrorNotAnAllocation) {
    std::string in("\x7f\xff\xff\xff", 4);
    size_t off = 0;
    EXPECT_THROW(wire::TakeFrame(in, off), wire::ProtocolError);
    std::string out;
    EXPECT_THROW(wire::AppendFrame(out, std::string(wire::kMaxFrame + 1, 'a')),
                 wire::ProtocolError);
}

TEST(Wire, Base64RoundTripsAndRejectsForeignCharacters) {
    for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("\xff\x00\x10\x80", 4)}) {
        std::string enc = wire::Base64(s.data(), s.size());
        EXPECT_EQ(enc.size() % 4, 0u);
        auto dec = wire::Unbase64(enc);
        EXPECT_EQ(std::string(dec.begin(), dec.end()), s);
    }
    EXPECT_THROW(wire::Unbase64("ab$d"), wire::ProtocolError);
}

}  // namespace
