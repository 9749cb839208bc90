// Marshalling routines, Error and the three error helpers: no library needed.

#include <gtest/gtest.h>

#include "zqapi.hpp"

namespace zb = kestrane::zqapi_binding;

namespace {

TEST(Safedecode, ReplacesEachIllFormedSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\x41\xFF\x42",
         "A\xEF\xBF\xBD"
         "B"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(zb::safedecode(std::string_view(c.in)), c.out) << c.in;
    EXPECT_FALSE(zb::safedecode(static_cast<const char*>(nullptr)).has_value());
}

TEST(Safeencode, NullStaysNullAndTextWithoutUtf8FormFails) {
    EXPECT_FALSE(zb::safeencode(nullptr).has_value());
    EXPECT_EQ(*zb::safeencode("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_EQ(*zb::safeencode(""), "");
    EXPECT_THROW(zb::safeencode("\xED\xA0\x80"), std::invalid_argument);
    EXPECT_THROW(zb::safeencode("a\xFF"), std::invalid_argument);
}

TEST(RgbGuid, AcceptedFormsGiveTheLittleEndianFieldBytes) {
    const std::array<uint8_t, 16> want = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    for (const char* t :
         {"00112233-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-AABBCCDDEEFF}",
          "00112233445566778899aabbccddeeff", "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
          "0011-2233-4455-6677-8899aabb-ccddeeff"}) {
        EXPECT_EQ(zb::_RgbGuid(t), want) << t;
    }
    EXPECT_EQ(zb::GuidText(want.data()), "00112233-4455-6677-8899-aabbccddeeff");
    for (const char* bad :
         {"", "0011223344556677889aabbccddeeff", "00112233445566778899aabbccddeeff0",
          "{00112233445566778899aabbccddeeff", "0011223344556677889Xaabbccddeeff"}) {
        EXPECT_THROW(zb::_RgbGuid(bad), std::invalid_argument) << bad;
    }
}

TEST(RgbTrunc, CutsOnlyAPositiveLengthShorterThanTheBuffer) {
    std::vector<uint8_t> b(1000, 7);
    b[10] = 0;
    EXPECT_EQ(zb::_RgbTrunc(b, 600).size(), 600u);
    EXPECT_EQ(zb::_RgbTrunc(b, 0).size(), 1000u);
    EXPECT_EQ(zb::_RgbTrunc(b, 1200).size(), 1000u);
    EXPECT_EQ(zb::_RgbTrunc(b, -5).size(), 1000u);
    EXPECT_EQ(zb::_RgbTrunc(b, 600)[10], 0);  // NUL bytes kept
}

TEST(ArrayAt, IndexesFromTheEndAndNeverReadsPastTheArray) {
    auto arr = zb::_RgCreate<int32_t>(3);
    (*arr)[0] = 1, (*arr)[1] = 2, (*arr)[2] = 3;
    zb::ArrayAt<int32_t> a(arr, 3);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a[-1], 3);
    EXPECT_EQ(a[2], 3);
    EXPECT_THROW(a[3], std::out_of_range);
    EXPECT_THROW(a[-4], std::out_of_range);
    std::vector<int32_t> seen;
    for (int32_t v : a) seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(a.ToString(), "[1; 2; 3]");
    EXPECT_EQ(zb::ArrayAt<int32_t>(zb::_RgCreate<int32_t>(0), 0).ToString(), "[]");

    // A count larger than the array that was made: the extra items fail instead of being read.
    zb::ArrayAt<int32_t> over(arr, 8);
    EXPECT_EQ(over.size(), 8u);
    EXPECT_EQ(over[2], 3);
    EXPECT_THROW(over[3], std::out_of_range);
    EXPECT_THROW(over[-1], std::out_of_range);
}

TEST(Mem, ViewsWithoutCopyingAndRefusesNull) {
    uint8_t data[4] = {1, 2, 3, 4};
    auto v = zb::_Mem(data, 4);
    EXPECT_EQ(v.data(), data);
    EXPECT_EQ(zb::_Mem(data, 0).size(), 0u);
    EXPECT_THROW(zb::_Mem(nullptr, 3), std::invalid_argument);
}

TEST(PSeq, CopiesTheSequenceIntoAFreshArray) {
    std::vector<int32_t> s = {4, 5};
    auto p = zb::_PSeq(s);
    s[0] = 9;
    EXPECT_EQ((*p)[0], 4);
    EXPECT_NE(p->data(), s.data());
    EXPECT_TRUE(zb::_PSeq(std::vector<int32_t>{})->empty());
}

TEST(Error, CarriesTheCodeInItsMessage) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {{-3, "zqAPI error -3"}, {0, "zqAPI error 0"}, {17, "zqAPI error 17"}};
    for (auto c : cases) {
        zb::Error e(c.code);
        EXPECT_EQ(e.err, c.code);
        EXPECT_STREQ(e.what(), c.text);
    }
}

TEST(ErrorHelpers, CatchOnlyErrorAndCallOnce) {
    int calls = 0;
    auto fails = [&]() -> int {
        ++calls;
        throw zb::Error(-3);
    };
    auto works = [&]() -> int {
        ++calls;
        return 4;
    };
    auto missing = [&]() -> int {
        ++calls;
        throw zb::MissingFunction("GetJpeg");
    };
    EXPECT_EQ(zb::RcExcept(fails), -3);
    EXPECT_EQ(zb::RcExcept(works), 0);
    EXPECT_FALSE(zb::FSucceeded(fails));
    EXPECT_TRUE(zb::FSucceeded(works));
    EXPECT_EQ(zb::TrapExcept(fails, 9), 9);
    EXPECT_EQ(zb::TrapExcept(works, 9), 4);
    EXPECT_EQ(calls, 6);
    EXPECT_THROW(zb::RcExcept(missing), zb::MissingFunction);
    EXPECT_THROW(zb::FSucceeded(missing), zb::MissingFunction);
    EXPECT_THROW(zb::TrapExcept(missing, 1), zb::MissingFunction);
    EXPECT_THROW(zb::FSucceeded([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(DibHeaders, FollowTheBmpFieldsAndHideTheReservedMembers) {
    zb::DibFileHeader f;
    f.type = 0x4D42, f.size = 70, f.offset = 54;
    EXPECT_EQ(f.Get("offset"), 54);
    try {
        f.Get("reserved1");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'dib_file_header_t' object has no attribute 'reserved1'");
    }
    EXPECT_THROW(f.Get("reserved2"), std::invalid_argument);
    EXPECT_EQ(f.ToString(), "type: 19778, size: 70, offset: 54");
    zb::DibHeader h;
    h.width = 2;
    EXPECT_EQ(h.ToString().substr(0, 27), "size: 0, width: 2, height: ");
}

TEST(Constants, LoginValueSplitsIntoStatusAndFlags) {
    int64_t value = 256 + 6;
    EXPECT_EQ(value & ZQAPI_LOGIN_STATUS_MASK, ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD);
    EXPECT_TRUE(value & ZQAPI_LOGIN_KERBEROS);
    EXPECT_FALSE(value & ZQAPI_LOGIN_OAUTH);
    EXPECT_EQ(zb::cbDefault, 128u);
    EXPECT_EQ(zb::verInterface, "1.47.25.0");
}

TEST(ZqApi, NeedsTheLibraryLoadedFirst) {
    try {
        zb::ZqApi api;
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "call InitApi first");
    }
    EXPECT_THROW(zb::ZqApi::GetVersion(), std::runtime_error);
}

}  // namespace
