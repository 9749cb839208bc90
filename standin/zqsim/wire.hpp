#pragma once
// The wire protocol between the stand-in recorder library and the recorder simulator.
//
// Every message is one frame: a 4-byte big-endian length, then that many bytes of a UTF-8 JSON
// object. Frames longer than kMaxFrame are a protocol error and end the connection.
//
//   library -> recorder   {"id":N,"op":"login","user":"...","password":"..."}   request
//   recorder -> library   {"id":N,"rc":0,...}                                   its answer
//   recorder -> library   {"ev":KIND,"value":V,"payload":{...}}                 a callback
//   recorder -> library   {"hb":SEQ}                                            heartbeat
//   library -> recorder   {"hb":SEQ}                                            heartbeat answer
//
// Binary data (JPEG frames, blobs, payload bytes) travels as base64 text.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::zqsim::wire {

inline constexpr std::size_t kMaxFrame = 32u << 20;

class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Appends one frame holding `json` to `out`.
inline void AppendFrame(std::string& out, std::string_view json) {
    if (json.size() > kMaxFrame) throw ProtocolError("frame too long");
    auto n = static_cast<uint32_t>(json.size());
    char h[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(h, 4);
    out.append(json);
}

// Takes one complete frame off the front of `in`; nullopt when more bytes are needed.
inline std::optional<std::string> TakeFrame(std::string& in, std::size_t& offset) {
    if (in.size() - offset < 4) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(in.data() + offset);
    std::size_t n = (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) |
                    (std::size_t(b[2]) << 8) | std::size_t(b[3]);
    if (n > kMaxFrame) throw ProtocolError("frame too long");
    if (in.size() - offset - 4 < n) return std::nullopt;
    std::string frame = in.substr(offset + 4, n);
    offset += 4 + n;
    if (offset == in.size()) {
        in.clear();
        offset = 0;
    } else if (offset > (1u << 16) && offset * 2 > in.size()) {
        in.erase(0, offset);
        offset = 0;
    }
    return frame;
}

inline std::string Base64(const void* data, std::size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto p = static_cast<const unsigned char*>(data);
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        s += t[(v >> 18) & 63];
        s += t[(v >> 12) & 63];
        s += i + 1 < n ? t[(v >> 6) & 63] : '=';
        s += i + 2 < n ? t[v & 63] : '=';
    }
    return s;
}

inline std::vector<uint8_t> Unbase64(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(s.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        int v = val(c);
        if (v < 0) throw ProtocolError("bad base64 text");
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

}  // namespace kestrane::zqsim::wire
