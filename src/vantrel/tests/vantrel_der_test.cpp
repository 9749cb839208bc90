// The element reader, field tables, key table lookup and GUID routines.
#include "token_builder.hpp"
#include "vantrel/cvantrel.hpp"
#include "vantrel/guid.hpp"
#include "vantrel/keys.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace kestrane::vantrel {
namespace {

using namespace testing;
using Messages = std::vector<std::string>;

SElement Read(Bytes& b) {
    SElement e;
    e.Parse(reinterpret_cast<uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
    return e;
}

TEST(ElementReader, HeadersAndTheirLimits) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool valid;
        uint32_t tag;
        uint32_t length;
    };
    const std::vector<Case> cases = {
        {"short form", Bytes("\x04\x02\xAB\xCD", 4), true, 0x04, 2},
        {"long form, two bytes", Bytes("\x30\x82\x00\x01\x05", 5), true, 0x30, 1},
        {"0x84 stating more than the range holds", Bytes("\x04\x84\x00\x00\x01\x00\x01", 7), false,
         0, 0},
        {"length bytes missing", Bytes("\x04\x82\x00", 3), false, 0, 0},
        {"indefinite form reads as empty", Bytes("\x30\x80", 2), true, 0x30, 0},
        {"two-byte tag", Bytes("\x1F\x05\x01\xEE", 4), true, 0x1F * 128 + 5, 1},
        {"range ends after the last tag byte", Bytes("\x1F\x05", 2), false, 0, 0},
        {"range ends inside the tag", Bytes("\x1F\x85", 2), false, 0, 0},
        {"tag only", Bytes("\x02", 1), false, 0, 0},
        {"empty range", Bytes(), false, 0, 0},
        {"more than four length bytes: the last four count",
         Bytes("\x04\x85\xFF\x00\x00\x00\x01\x07", 8), true, 0x04, 1},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        const SElement e = Read(c.bytes);
        EXPECT_EQ(e.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(e.tag, c.tag);
            EXPECT_EQ(e.length, c.length);
            EXPECT_EQ(e.end(), reinterpret_cast<uint8_t*>(c.bytes.data()) + c.bytes.size());
        }
    }
}

TEST(ElementReader, ChildrenSiblingsAndValues) {
    Bytes b = Seq({Int(-1), Der(2, Bytes("\x00\xFF", 2)), Der(2, ""),
                   Der(2, Bytes("\x01\x02\x03\x04\x05", 5)), GenStr("svc")});
    const SElement seq = Read(b);
    std::vector<int32_t> ints;
    SElement child;
    ASSERT_TRUE(seq.FirstChild(child));
    for (int i = 0; i < 4; ++i) {
        ints.push_back(child.GetInt());
        SElement next;
        ASSERT_TRUE(child.NextSibling(next));
        child = next;
    }
    EXPECT_EQ(ints, (std::vector<int32_t>{-1, 255, 0, 0x02030405}));
    EXPECT_EQ(child.GetString(), "svc");
    SElement none;
    EXPECT_FALSE(child.NextSibling(none));
    EXPECT_FALSE(none.valid);
}

TEST(ElementReader, KerberosTimes) {
    struct Case {
        Bytes text;
        int64_t seconds;
    };
    const std::vector<Case> cases = {
        {"19700101000000Z", 0},
        {"20240229235960Z", 1709251200},  // second 60 carries into 1 March 2024
        {"20241301000000Z", 1735689600},  // month 13 is January of the next year
        {"2024022923", 0},                // too short
        {"2024xx29235959Z", 0},           // not six fields
        {"20240301000000+0100", 1709247600},
        {"20240301000000-01:30", 1709256600},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.text);
        Bytes b = Der(TAG_time, c.text);
        EXPECT_EQ(Read(b).GetTime(), c.seconds);
    }
}

TEST(FieldTables, MatchAndRefusals) {
    auto validate = [](Bytes b, std::vector<SField> table, Messages& messages) {
        const SElement seq = Read(b);
        const bool ok = ValidateFields(seq, table, messages);
        return std::make_pair(ok, table);
    };
    auto table = [] {
        return std::vector<SField>{{"a", TAG_integer},
                                   {"b", TAG_general_string},
                                   {"c", TAG_integer, true},
                                   {"d", TAG_integer}};
    };
    struct Case {
        const char* what;
        Bytes seq;
        Messages messages;
    };
    const std::vector<Case> cases = {
        {"all present",
         Seq({Ctx(0, Int(1)), Ctx(1, GenStr("x")), Ctx(2, Int(2)), Ctx(3, Int(3))}),
         {}},
        {"optional absent, unknown [7] skipped",
         Seq({Ctx(0, Int(1)), Ctx(1, GenStr("x")), Ctx(7, Int(9)), Ctx(3, Int(3))}),
         {}},
        {"plain INTEGER in the sequence", Seq({Int(1)}), {"Untagged element in sequence"}},
        {"empty wrapper", Seq({Ctx(0, "")}), {"Untagged element in sequence"}},
        {"only the first missing field is named",
         Seq({Ctx(0, Int(1)), Ctx(3, Int(3))}),
         {"Field \"b\" not found"}},
        {"wrong tag stops the scan before a missing field",
         Seq({Ctx(0, Int(1)), Ctx(1, Int(5))}),
         {"Incorrect tag for field \"b\""}},
        {"empty sequence", Seq({}), {"Field \"a\" not found"}},
        {"a field met twice: the later one counts",
         Seq({Ctx(0, Int(1)), Ctx(0, GenStr("x"))}),
         {"Incorrect tag for field \"a\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Messages messages;
        const auto [ok, filled] = validate(c.seq, table(), messages);
        EXPECT_EQ(ok, c.messages.empty());
        EXPECT_EQ(messages, c.messages);
    }
    Messages messages;
    const auto [ok, filled] =
        validate(Seq({Ctx(0, Int(1)), Ctx(1, GenStr("x")), Ctx(3, Int(3))}), table(), messages);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(filled[2].element.valid);
    EXPECT_EQ(filled[3].element.GetInt(), 3);
    ASSERT_NE(filled[3].element.parent, nullptr);
    EXPECT_EQ(filled[3].element.parent->tag, 0xA3u);
}

TEST(FieldTables, PrincipalNames) {
    CVantrel v("s", "u", "", 300);
    struct Case {
        Bytes name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Principal({"svc", "node1"}), "svc/node1"},
        {Principal({"alice"}), "alice"},
        {Principal({}), ""},
    };
    for (Case c : cases) {
        std::string out = "before";
        EXPECT_TRUE(v.ParsePrincipalName(Read(c.name), out));
        EXPECT_EQ(out, c.text);
    }
    Bytes broken = Seq({Ctx(1, Seq({GenStr("x")}))});
    std::string out = "before";
    EXPECT_FALSE(v.ParsePrincipalName(Read(broken), out));
    EXPECT_EQ(out, "before");
    EXPECT_EQ(v.Messages(), Messages{"Field \"name-type\" not found"});
}

class KeytabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kn-vantrel-keytab.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/krb5.keytab";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Find(const std::vector<KeytabEntry>& entries, std::string_view name, uint32_t type,
                     uint32_t kvno, std::optional<std::string_view> realm = std::nullopt,
                     const Bytes& version = "\x05\x02") {
        WriteFile(path_, KeytabBytes(entries, version));
        std::string key = "none";
        FindKey(key, name, type, kvno, realm, path_);
        return key;
    }
    std::string dir_, path_;
};

TEST_F(KeytabTest, LookupRules) {
    const KeytabEntry svc{.components = {"SVC", "Node1"}, .kvno = 3, .type = 18, .key = "k3"};
    struct Case {
        const char* what;
        std::vector<KeytabEntry> entries;
        std::string name;
        uint32_t type, kvno;
        std::optional<std::string_view> realm;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"name ignores case, any version", {svc}, "svc/node1", 18, 0, {}, "k3"},
        {"exact version", {svc}, "svc/node1", 18, 3, {}, "k3"},
        {"other version", {svc}, "svc/node1", 18, 2, {}, "none"},
        {"other key type", {svc}, "svc/node1", 23, 0, {}, "none"},
        {"any key type", {svc}, "svc/node1", 0, 0, {}, "k3"},
        {"wanted version among several",
         {{.kvno = 1, .key = "v1"}, {.kvno = 2, .key = "v2"}},
         "HTTP/svc.example.test",
         18,
         2,
         {},
         "v2"},
        {"any version: first in file order",
         {{.kvno = 1, .key = "v1"}, {.kvno = 2, .key = "v2"}},
         "HTTP/svc.example.test",
         18,
         0,
         {},
         "v1"},
        {"hole before the entry", {{.key = "", .hole = 37}, svc}, "svc/node1", 18, 3, {}, "k3"},
        {"realm must match when given", {svc}, "svc/node1", 18, 3, "OTHER.TEST", "none"},
        {"realm compared ignoring case", {svc}, "svc/node1", 18, 3, "example.test", "k3"},
        {"corrupt entry ends the search",
         {{.components = {std::string(1025, 'x')}, .key = "bad"}, svc},
         "svc/node1",
         18,
         3,
         {},
         "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Find(c.entries, c.name, c.type, c.kvno, c.realm), c.key);
    }
    EXPECT_EQ(Find({svc}, "svc/node1", 18, 3, std::nullopt, "\x05\x01"), "none");
    // A truncated file: the key cannot be read in full.
    WriteFile(path_, KeytabBytes({svc}).substr(0, KeytabBytes({svc}).size() - 6));
    std::string key = "none";
    EXPECT_FALSE(FindKey(key, "svc/node1", 18, 3, std::nullopt, path_));
    EXPECT_FALSE(FindKey(key, "svc/node1", 18, 3, std::nullopt, dir_ + "/absent"));
    EXPECT_EQ(key, "none");
}

TEST(Guid, TextFormsAndIv) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), 0);
    char small[36];
    EXPECT_FALSE(GuidToText(g, small, sizeof small));
    char text[37];
    ASSERT_TRUE(GuidToText(g, text, sizeof text));
    EXPECT_EQ(std::strlen(text), 36u);
    EXPECT_EQ(text[8], '-');
    GUID back{};
    ASSERT_TRUE(TextToGuid(text, 36, &back));
    EXPECT_EQ(std::memcmp(&g, &back, sizeof g), 0);
    EXPECT_FALSE(TextToGuid(text, 35, &back));

    const GUID known{0x01234567, 0x89ab, 0xcdef, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    ASSERT_TRUE(GuidToText(known, text, sizeof text));
    EXPECT_STREQ(text, "01234567-89ab-cdef-0011-223344556677");
    char bad[] = "01234567-89ab-cdef-0011-zz3344556677";
    GUID partial{};
    EXPECT_FALSE(TextToGuid(bad, 36, &partial));
    EXPECT_EQ(partial.Data1, 0x01234567u);
    EXPECT_EQ(partial.Data4[1], 0x11);
    EXPECT_EQ(partial.Data4[2], 0x00);  // unreadable pair left unchanged
    EXPECT_EQ(partial.Data4[3], 0x33);

    uint8_t iv[16];
    GenerateIV16(iv);
    EXPECT_EQ(std::memcmp(iv + 8, iv + 12, 4), 0);
    // Bytes 8 and 9 repeat the GUID's bytes 6 and 7, which are also the vector's bytes 6 and 7.
    EXPECT_EQ(std::memcmp(iv + 6, iv + 8, 2), 0);
    char generated[40] = "unchanged";
    GenerateGUIDText(generated, 36);
    EXPECT_STREQ(generated, "unchanged");
    GenerateGUIDText(generated, sizeof generated);
    EXPECT_TRUE(TextToGuid(generated, 36, &back));
}

}  // namespace
}  // namespace kestrane::vantrel
