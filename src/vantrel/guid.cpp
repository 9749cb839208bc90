#include "guid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char* program_invocation_short_name;

namespace kestrane::vantrel {

namespace {
constexpr const char* kRandomDevice = "/dev/urandom";
}

int CoCreateGuid(GUID* guid) {
    int fd;
    do {
        fd = ::open(kRandomDevice, O_RDONLY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        std::fprintf(stderr, "%s: CoCreateGuid(): open: %s: %s\n", program_invocation_short_name,
                     kRandomDevice, std::strerror(errno));
        std::exit(74);
    }
    auto* out = reinterpret_cast<unsigned char*>(guid);
    size_t got = 0;
    while (got < sizeof(GUID)) {
        const ssize_t n = ::read(fd, out + got, sizeof(GUID) - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: CoCreateGuid(): read: %s: %s\n",
                         program_invocation_short_name, kRandomDevice, std::strerror(errno));
            std::exit(74);
        }
        if (n == 0) {
            std::fprintf(stderr,
                         "%s: CoCreateGuid(): read: %s: EOF, got %zd of %zd bytes requested\n",
                         program_invocation_short_name, kRandomDevice, static_cast<ssize_t>(got),
                         static_cast<ssize_t>(sizeof(GUID)));
            std::exit(74);
        }
        got += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        std::fprintf(stderr, "%s: CoCreateGuid(): close: %s: %s\n", program_invocation_short_name,
                     kRandomDevice, std::strerror(errno));
    }
    return 0;
}

bool GuidToText(const GUID& guid, char* text, size_t size) {
    if (text == nullptr || size <= 36) return false;
    std::snprintf(text, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return true;
}

bool TextToGuid(const char* text, size_t size, GUID* guid) {
    if (text == nullptr || guid == nullptr || size <= 35) return false;
    // Work on a terminated copy of the 36 characters so that scanning never runs further.
    char buf[37];
    std::memcpy(buf, text, 36);
    buf[36] = '\0';
    unsigned int d1 = 0;
    unsigned short d2 = 0, d3 = 0;
    int read = std::sscanf(buf, "%8x-%4hx-%4hx-", &d1, &d2, &d3);
    if (read >= 1) guid->Data1 = d1;
    if (read >= 2) guid->Data2 = d2;
    if (read >= 3) guid->Data3 = d3;
    static constexpr int kOffsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    int bytes = 0;
    for (int i = 0; i < 8; ++i) {
        char pair[3] = {buf[kOffsets[i]], buf[kOffsets[i] + 1], '\0'};
        unsigned int v = 0;
        if (std::sscanf(pair, "%2x", &v) == 1) {
            guid->Data4[i] = static_cast<uint8_t>(v);
            ++bytes;
        }
    }
    return read == 3 && bytes == 8;
}

void GenerateGUIDText(char* text, size_t size) {
    if (text == nullptr || size <= 36) return;
    GUID g;
    CoCreateGuid(&g);
    GuidToText(g, text, size);
}

void GenerateIV16(uint8_t iv[16]) {
    GUID g;
    CoCreateGuid(&g);
    const auto* b = reinterpret_cast<const uint8_t*>(&g);
    std::memcpy(iv, b, 8);
    std::memcpy(iv + 8, b + 6, 4);
    std::memcpy(iv + 12, b + 6, 4);
}

}  // namespace kestrane::vantrel
