// For every record: built by member name from a value for each visible member, it reads every
// value back, renders to a mapping and to text, rebuilds from its own mapping to the same text,
// and never shows a password member's value.
#include <gtest/gtest.h>

#include <set>

#include "zqapi/record.hpp"

namespace kestrane::zqapi {
namespace {

bool Writable(const MemberInfo& m) {
    return !m.hidden && m.role != MemberRole::Size && m.role != MemberRole::ReadOnlyCount;
}

std::string Secret(const RecordInfo& r, const MemberInfo& m) {
    return std::string("s3cr3t-") + r.name + "-" + m.name;
}

Value SampleFor(const RecordInfo& r, const MemberInfo& m, int seed);

Mapping SampleMapping(const RecordInfo& r, int seed) {
    Mapping out;
    int i = seed;
    for (const MemberInfo& m : r.members()) {
        ++i;
        if (!Writable(m)) continue;
        out.emplace_back(m.name, SampleFor(r, m, i));
    }
    return out;
}

Value SampleFor(const RecordInfo& r, const MemberInfo& m, int seed) {
    switch (m.kind) {
        case MemberKind::Number: {
            bool is_signed = m.num == NumType::I8 || m.num == NumType::I16 ||
                             m.num == NumType::I32 || m.num == NumType::I64;
            return is_signed ? Value(std::int64_t{-seed}) : Value(std::uint64_t(seed + 100));
        }
        case MemberKind::Float:
            return Value(seed + 0.5);
        case MemberKind::Char:
            return Bytes{static_cast<std::uint8_t>('a' + seed % 26)};
        case MemberKind::Text:
            return m.password ? Value(Secret(r, m))
                              : Value(std::string("text-") + m.name + "-\xC3\xA9");
        case MemberKind::FixedText:
            return std::string("fx") + std::to_string(seed);
        case MemberKind::Bytes:
            return Bytes{1, 2, static_cast<std::uint8_t>(seed)};
        case MemberKind::Guid:
            return "{00112233-4455-6677-8899-AABBCCDDEE" + std::to_string(10 + seed % 89) + "}";
        case MemberKind::Nested:
            return SampleMapping(*m.record, seed * 10);
        case MemberKind::RecordPtr:
            return Record(*m.record, SampleMapping(*m.record, seed * 10));
        case MemberKind::Array:
            switch (m.elem) {
                case ElemKind::Record:
                    return Sequence{SampleMapping(*m.record, seed),
                                    SampleMapping(*m.record, seed + 50)};
                case ElemKind::Text:
                    return Sequence{"first", "zweite \xC3\xA9"};
                case ElemKind::I32:
                    return Sequence{-1, seed};
                default:
                    return Sequence{1u, static_cast<unsigned>(seed)};
            }
        case MemberKind::Raw:
        case MemberKind::Handle:
            return RawPointer{static_cast<std::uintptr_t>(0x1000 + seed)};
        case MemberKind::Reserved:
            break;
    }
    return {};
}

// The mapping of a record as constructor input: array views become sequences of their elements.
Mapping AsInput(const Mapping& dict) {
    Mapping out;
    for (const auto& [name, v] : dict) {
        if (v.is_array()) {
            Sequence s;
            for (std::size_t i = 0; i < v.AsArray().size(); ++i)
                s.push_back(v.AsArray().At(static_cast<std::ptrdiff_t>(i)));
            out.emplace_back(name, s);
        } else {
            out.emplace_back(name, v);
        }
    }
    return out;
}

void ExpectReadsBack(const Record& rec, const Mapping& given) {
    for (const auto& [name, want] : given) {
        SCOPED_TRACE(name);
        Value got = rec.Get(name);
        if (want.is_mapping()) {
            ASSERT_TRUE(got.is_record());
            ExpectReadsBack(got.AsRecord(), want.AsMapping());
        } else if (want.is_record()) {
            ASSERT_TRUE(got.is_record());
            EXPECT_EQ(got.AsRecord().Text(), want.AsRecord().Text());
        } else if (want.is_sequence()) {
            ASSERT_TRUE(got.is_array());
            const ArrayView& a = got.AsArray();
            ASSERT_EQ(a.size(), want.AsSequence().size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                const Value& w = want.AsSequence()[i];
                Value e = a.At(static_cast<std::ptrdiff_t>(i));
                if (w.is_mapping())
                    ExpectReadsBack(e.AsRecord(), w.AsMapping());
                else
                    EXPECT_EQ(e, w);
            }
        } else if (std::holds_alternative<Bytes>(want.storage()) &&
                   rec.info().FindMember(name)->kind == MemberKind::Bytes) {
            Bytes padded = want.AsBytes();
            padded.resize(rec.info().FindMember(name)->size, 0);
            EXPECT_EQ(got.AsBytes(), padded);
        } else if (std::holds_alternative<std::string>(want.storage()) &&
                   rec.info().FindMember(name)->kind == MemberKind::Guid) {
            EXPECT_EQ(got.AsText().size(), 36u);
            EXPECT_EQ(got.AsText().substr(0, 8), "00112233");
        } else {
            EXPECT_EQ(got, want);
        }
    }
}

void ExpectSecretsHidden(const Record& rec, const std::string& text) {
    for (const MemberInfo& m : rec.info().members()) {
        if (m.password) {
            EXPECT_NE(text.find(std::string(m.name) + ": VALUE_HIDDEN"), std::string::npos)
                << m.name;
        }
    }
    EXPECT_EQ(text.find("s3cr3t-"), std::string::npos) << text;
}

TEST(RoundTrip, EveryRecordByNameToMappingAndText) {
    for (const RecordInfo* info : AllRecords()) {
        SCOPED_TRACE(info->name);
        Mapping given = SampleMapping(*info, 0);
        Record rec(*info, given);
        ExpectReadsBack(rec, given);
        if (info->size_member >= 0) {
            EXPECT_EQ(rec.Get("cb").AsUInt(), info->size);
        }

        Mapping dict = rec.Dict();
        std::size_t visible = 0;
        for (const MemberInfo& m : info->members())
            if (Writable(m)) ++visible;
        EXPECT_EQ(dict.size(), visible);

        const std::string text = rec.Text();
        ExpectSecretsHidden(rec, text);
        for (const auto& [name, v] : dict) EXPECT_NE(text.find(name + ": "), std::string::npos);

        // The mapping keeps the password values; only the text hides them.
        for (const MemberInfo& m : info->members())
            if (m.password && m.kind == MemberKind::Text) {
                EXPECT_EQ(FindEntry(dict, m.name)->AsText(), Secret(*info, m));
            }

        Record again(*info, AsInput(dict));
        EXPECT_EQ(again.Text(), text);
    }
}

TEST(RoundTrip, PasswordMembersAreExactlyTheSecrets) {
    std::set<std::string> marked;
    for (const RecordInfo* info : AllRecords())
        for (const MemberInfo& m : info->members())
            if (m.password) marked.insert(std::string(info->name) + "." + m.name);
    const std::set<std::string> secrets = {
        "ZQAPI_UserInfo.password",
        "ZQAPI_UserInfo.securePasswordHash",
        "ZQAPI_UserInfo.securePasswordSalt",
        "ZQAPI_SecureUserPassword.hash",
        "ZQAPI_SecureUserPassword.salt",
        "ZQAPI_DirectoryServiceInfo.ldapServerPassword",
        "ZQAPI_DevicePlugin.defaultPass",
        "ZQAPI_DeviceConfig.password",
        "ZQAPI_WebhookTarget.hashSecret",
        "ZQAPI_RTSPServer.password",
        "ZQAPI_Target.directSearchPassword",
        "ZQAPI_NotifyServer.password",
        "ZQAPI_NotifyServerEx.password",
        "ZQAPI_SecondReviewerInfo.passwordOne",
        "ZQAPI_SecondReviewerInfo.passwordTwo",
        "ZQAPI_ImmediateCredential.password",
    };
    EXPECT_EQ(marked, secrets);
}

TEST(RoundTrip, AbsentPasswordsAreHiddenToo) {
    for (const RecordInfo* info : AllRecords()) {
        Record rec(*info);
        std::string text = rec.Text();
        for (const MemberInfo& m : info->members())
            if (m.password) {
                EXPECT_NE(text.find(std::string(m.name) + ": VALUE_HIDDEN"), std::string::npos)
                    << info->name << "." << m.name;
            }
    }
}

}  // namespace
}  // namespace kestrane::zqapi
