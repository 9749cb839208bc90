/*
 * Checks that payload copies own their data and that callback arguments turn into the right
 * ZqapiEventPayload. A ZqapiEventPayload may only refer to memory of the calling library, while
 * the copy types built from it (Payload, LogEventPayload, BinaryDataPayload and so on) must stay
 * valid after that memory is reused. The tests therefore build a copy, overwrite or replace the
 * source, and then read the copy. The last tests cover FromCallback and the rule by which a value
 * marks an event as opening.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zqapi_events/payloads.hpp"

namespace kestrane::zqapi::events {
namespace {

// A payload whose record is a view of `memory`, as the library hands it to a callback.
ZqapiEventPayload viewed(const Record& owner, std::vector<unsigned char>& memory) {
    // The bytes go into a buffer the caller owns, and the record below points straight into it.
    // The buffer must therefore outlive the payload and must not be resized while the payload is
    // in use.
    memory.assign(static_cast<unsigned char*>(owner.data()),
                  static_cast<unsigned char*>(owner.data()) + owner.size());
    ZqapiEventPayload p;
    p.value = std::int64_t{1};
    p.dbServerId = 3;
    p.zqapi_data = Record::View(owner.info(), memory.data(), owner.store());
    p.zqapi_datalen = owner.size();
    return p;
}

TEST(PayloadCopyTest, PlainPayloadIsCopiedOutOfTheCallbackMemory) {
    // Every field gets a distinct value, so a copy that mixes up two fields fails; camera is the
    // largest 32-bit id, which a signed copy would turn into -1.
    Record r = Record::Make<_ZQAPI_Payload>({{"camera", Value(4294967295u)},
                                             {"time", Value(std::int64_t{1'800'000'123})},
                                             {"ms", Value(999u)},
                                             {"type", Value(2u)},
                                             {"flags", Value(1u)},
                                             {"trigger", Value(17u)},
                                             {"time_end", Value(std::int64_t{1'800'000'200})}});
    std::vector<unsigned char> memory;
    // The payload is a temporary and is gone after this statement, so from here on the copy has
    // only its own data.
    Payload copy(viewed(r, memory));
    // The library reuses its memory once the callback returns.
    std::memset(memory.data(), 0xAB, memory.size());
    // A copy that still looked into the buffer would now read 0xABABABAB, that is 2880154539.
    EXPECT_EQ(copy.camera, 4294967295u);
    EXPECT_EQ(copy.time, 1'800'000'123);
    EXPECT_EQ(copy.ms, 999);
    EXPECT_EQ(copy.type, 2);
    EXPECT_EQ(copy.flags, 1);
    EXPECT_EQ(copy.trigger, 17u);
    EXPECT_EQ(copy.time_end, 1'800'000'200);
    EXPECT_EQ(copy.time_field(), 1'800'000'123);
}

TEST(PayloadCopyTest, EveryCopyIsEmptyWithoutItsRecord) {
    // No data, and data of another layout.
    ZqapiEventPayload none;
    // This record also has a time field, but in the failback layout. A copy of another kind must
    // check the layout and stay empty rather than pick up the 5.
    ZqapiEventPayload other;
    other.zqapi_data = Record::Make<_ZQAPI_FailbackPayload>({{"time", Value(std::int64_t{5})}});
    for (const ZqapiEventPayload* p : {&none, &other}) {
        Payload plain(*p);
        EXPECT_FALSE(plain.camera || plain.time || plain.ms || plain.trigger || plain.time_end);
        EXPECT_TRUE(LdapUsersPayload(*p).ldap_id_to_name_map.empty());
        EXPECT_FALSE(RecordingAlarmPayload(*p).time);
        EXPECT_FALSE(LogEventPayload(*p).time);
        EXPECT_FALSE(ServerHwInfoEventPayload(*p).memoryTotal);
    }
    // Kept out of the loop because the second payload does have this copy's layout, so its time is
    // expected to come through.
    EXPECT_FALSE(FailbackEventPayload(none).time);
    EXPECT_EQ(FailbackEventPayload(other).time, 5);
}

TEST(PayloadCopyTest, KindSpecificRecordsAreCopied) {
    // The second name ends in the byte 0xFF, which is not valid UTF-8. The copy replaces it with
    // U+FFFD, the bytes EF BF BD, so the stored text is valid.
    Record users = Record::Make<_ZQAPI_LdapUsersPayload>(
        {{"users",
          Sequence{Value(Mapping{{"ldapId", Value("S-1-5-21")}, {"ldapName", Value("anna")}}),
                   Value(Mapping{{"ldapId", Value("S-1-5-22")}, {"ldapName", Value("bo\xff")}})}}});
    ZqapiEventPayload p;
    p.zqapi_data = users;
    LdapUsersPayload l(p);
    EXPECT_EQ(l.ldap_id_to_name_map, (std::map<std::string, std::string>{
                                         {"S-1-5-21", "anna"}, {"S-1-5-22", "bo\xEF\xBF\xBD"}}));

    // The same payload object is reused from here on; each copy is taken right after its record is
    // put in and before the next one replaces it.
    p.zqapi_data = Record::Make<_ZQAPI_RecordIdlePayload>(
        {{"id", Value(12u)}, {"time", Value(std::int64_t{77})}, {"ms", Value(5u)}});
    RecordingAlarmPayload idle(p);
    // This layout calls the field id; the copy offers it as camera, so that camera_field() works
    // as for other payloads.
    EXPECT_EQ(idle.camera, 12u);
    EXPECT_EQ(idle.camera_field(), 12u);
    EXPECT_EQ(idle.time, 77);
    EXPECT_EQ(idle.ms, 5);

    // A negative progress has to survive, so that field must stay signed.
    p.zqapi_data = Record::Make<_ZQAPI_FailbackPayload>({{"agentPort", Value(28774u)},
                                                         {"progress", Value(-3)},
                                                         {"time", Value(std::int64_t{9})},
                                                         {"ms", Value(1u)},
                                                         {"failCount", Value(4u)}});
    FailbackEventPayload f(p);
    EXPECT_EQ(f.agentPort, 28774);
    EXPECT_EQ(f.progress, -3);
    EXPECT_EQ(f.failCount, 4u);

    p.zqapi_data = Record::Make<_ZQAPI_ServerLogPayload>({{"time", Value(std::int64_t{10})},
                                                          {"start", Value(std::int64_t{11})},
                                                          {"end", Value(std::int64_t{12})},
                                                          {"status", Value(2)},
                                                          {"auditType", Value(1)},
                                                          {"data1", Value("login")},
                                                          {"data2", Value("10.0.0.9:5000")}});
    LogEventPayload log(p);
    // Three different numbers for time, start and end show that start_time and end_time are not
    // filled from time.
    EXPECT_EQ(log.start_time, 11);
    EXPECT_EQ(log.end_time, 12);
    EXPECT_EQ(log.status, 2);
    EXPECT_EQ(log.auditType, 1);
    EXPECT_EQ(log.data1, "login");
    EXPECT_EQ(log.data2, "10.0.0.9:5000");

    // The memory value 2^34 does not fit into 32 bits and would come out as 0 if it were narrowed
    // on the way.
    p.zqapi_data = Record::Make<_ZQAPI_HwInfoPayload>({{"operatingSystem", Value("Linux")},
                                                       {"motherboardVendor", Value("Acme")},
                                                       {"biosVersion", Value("1.2")},
                                                       {"processors", Sequence{"cpu0", "cpu1"}},
                                                       {"memory", Value(std::uint64_t{1} << 34)}});
    ServerHwInfoEventPayload hw(p);
    EXPECT_EQ(hw.operatingSystem, "Linux");
    EXPECT_EQ(hw.motherboardVendor, "Acme");
    EXPECT_EQ(hw.biosVersion, "1.2");
    EXPECT_EQ(hw.processors, (std::vector<std::string>{"cpu0", "cpu1"}));
    EXPECT_EQ(hw.memoryTotal, std::uint64_t{1} << 34);
}

TEST(PayloadCopyTest, BinaryDataKeepsItsOwnBytes) {
    std::vector<std::uint8_t> library{1, 2, 3, 4};
    ZqapiEventPayload p;
    p.value = std::string("6f1c0e55-3d2a-4b7e-9a41-0c2b7d9e8f10");
    // The span only refers to the vector's bytes; nothing has been copied at this point.
    p.zqapi_data = std::span<const std::uint8_t>(library);
    BinaryDataPayload copy(p);
    // Same length, so the vector keeps its storage and the span now shows zeros. The copy was
    // taken before this and must still hold 1, 2, 3, 4.
    library.assign(4, 0);
    EXPECT_EQ(copy.binary_data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    // For binary data the payload's value is not a number but the identifier, which the copy
    // carries along as guid.
    EXPECT_EQ(std::get<std::string>(copy.guid), "6f1c0e55-3d2a-4b7e-9a41-0c2b7d9e8f10");

    ZqapiEventPayload notice;  // the blob-stored kind never has data
    EXPECT_FALSE(BinaryDataPayload(notice).binary_data);
}

TEST(ZqapiEventPayloadTest, BuiltFromTheCallbackArguments) {
    // The last two arguments of FromCallback are the data length and the database server id; 3 and
    // 4 differ so that a swap shows.
    std::vector<std::uint8_t> blob{9, 8, 7};
    auto bytes = ZqapiEventPayload::FromCallback(Value("6f1c0e55-3d2a-4b7e-9a41-0c2b7d9e8f10"),
                                                 std::span<const std::uint8_t>(blob), 3, 4);
    EXPECT_EQ(std::get<std::string>(bytes.value), "6f1c0e55-3d2a-4b7e-9a41-0c2b7d9e8f10");
    EXPECT_EQ(bytes.dbServerId, 4);
    EXPECT_EQ(bytes.zqapi_datalen, 3u);
    EXPECT_EQ(BinaryDataPayload(bytes).binary_data, blob);

    Record r = Record::Make<_ZQAPI_Payload>({{"camera", Value(8u)}});
    auto record = ZqapiEventPayload::FromCallback(Value(std::int64_t{-5}), r, r.size(), 4);
    // A negative number must pass through with its sign.
    EXPECT_EQ(std::get<std::int64_t>(record.value), -5);
    EXPECT_EQ(Payload(record).camera, 8u);

    // A null payload and an absent value (a blob callback whose value pointer was null).
    auto empty = ZqapiEventPayload::FromCallback(Value(), std::monostate{}, 0, 4);
    EXPECT_FALSE(empty.value_is_set());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.zqapi_data));
}

TEST(ZqapiEventPayloadTest, ValueDecidesOpening) {
    ZqapiEventPayload p;
    // A number counts as set unless it is 0, so -1 opens just as 1 does; a text counts as set once
    // it holds a character.
    const std::vector<std::pair<std::variant<std::int64_t, std::string>, bool>> cases{
        {std::int64_t{0}, false}, {std::int64_t{1}, true},  {std::int64_t{-1}, true},
        {std::string(), false},   {std::string("g"), true},
    };
    for (const auto& [value, set] : cases) {
        p.value = value;
        EXPECT_EQ(p.value_is_set(), set);
    }
    // Program() builds a payload without a callback; its flag has to come out as the same set or
    // unset value that callbacks deliver.
    EXPECT_TRUE(ZqapiEventPayload::Program(3, true).value_is_set());
    EXPECT_FALSE(ZqapiEventPayload::Program(3, false).value_is_set());
}

}  // namespace
}  // namespace kestrane::zqapi::events
