// Fixed keys shared by the fuzz target and its seed writer.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kestrane::vantrel::fuzzing {

inline constexpr int64_t kNow = 1'800'000'000;
inline const std::string kService = "HTTP/svc.example.test";
inline const std::string kRealm = "EXAMPLE.TEST";

inline std::string Key(int32_t etype) {
    return std::string(etype == 18 ? 32 : 16, static_cast<char>(0x40 + etype));
}
inline std::string SessionKey(int32_t etype) {
    return std::string(etype == 18 ? 32 : 16, static_cast<char>(0x60 + etype));
}

// A key table with one entry of version 1 for each profile.
inline void WriteKeytab(const std::string& path) {
    auto be16 = [](uint32_t v) { return std::string{char(v >> 8), char(v)}; };
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    std::string out("\x05\x02", 2);
    for (int32_t etype : {17, 18, 23}) {
        std::string body = be16(2) + be16(kRealm.size()) + kRealm + be16(4) + "HTTP" + be16(16) +
                           "svc.example.test" + be32(1) + be32(0) + std::string(1, '\x01') +
                           be16(etype) + be16(Key(etype).size()) + Key(etype);
        out += be32(body.size()) + body;
    }
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace kestrane::vantrel::fuzzing
