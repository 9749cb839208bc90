// Random identifiers: GUIDs from the system's random device, their canonical text form, and a
// 16-byte initialisation vector made from one.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrane::vantrel {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Fills all 16 bytes from /dev/urandom; returns 0. Ends the process with status 74 (after a
// message on the error stream) when the device cannot be opened or read.
int CoCreateGuid(GUID* guid);
// Writes the 36-character lower-case form and a terminating zero. False, writing nothing, when
// size is 36 or less.
bool GuidToText(const GUID& guid, char* text, size_t size);
// Parses the 36-character form. False when size is 35 or less or when not every value could
// be read (bytes that could not be read are left unchanged).
bool TextToGuid(const char* text, size_t size, GUID* guid);
// A new random GUID in text form when size is more than 36; otherwise nothing.
void GenerateGUIDText(char* text, size_t size);
// A new random GUID's bytes 0-7, then 6-9, then 6-9 again.
void GenerateIV16(uint8_t iv[16]);

}  // namespace kestrane::vantrel
