#pragma once
// Test hooks of the stand-in library. They carry their own prefix, which the binding never looks
// up, so a program that loads the real library cannot reach them by accident.
#include <stddef.h>
#include <stdint.h>

// zqtest_Flags bits, per export and handle.
#define ZQTEST_KEEP_LENGTH 1u         // the size query leaves the (first) length cell unchanged
#define ZQTEST_KEEP_SECOND_LENGTH 2u  // the size query leaves the second length cell unchanged
#define ZQTEST_OVERCOUNT 4u           // the last call reports 5 more elements than it wrote
#define ZQTEST_ZERO_LENGTH 8u         // the size query reports a length of 0

#ifdef __cplusplus
extern "C" {
#endif
void zqtest_Reset(void);
void zqtest_FailNextInit(int count);
void zqtest_FailNextSetCallback(int32_t rc);
int zqtest_CleanupCount(void);
int zqtest_LiveHandles(void);
void zqtest_Results(void* h, const char* name, const int32_t* rcs, size_t n);
void zqtest_Flags(void* h, const char* name, uint32_t flags);
size_t zqtest_CallCount(void* h, const char* name);
int64_t zqtest_LastArg(void* h, const char* name, int index);
void zqtest_SetServerText(void* h, const char* key, const char* text);
void zqtest_SetDeviceText(void* h, uint32_t device, const char* key, const char* text);
void zqtest_SetFrame(void* h, uint32_t camera, const void* bytes, size_t n, int32_t width,
                     int32_t height);
void zqtest_SetNumbers(void* h, const char* key, const int32_t* values, size_t n);
void zqtest_SetBlob(void* h, const char* guid, const void* bytes, size_t n);
void zqtest_Raise(void* h, int32_t kind, intptr_t value, const void* payload, size_t n, size_t cb,
                  int nullPayload);
void zqtest_RaiseBinaryData(void* h, const uint8_t* guid16, const void* data, size_t n);
int zqtest_PeerFd(void* h);
void zqtest_SetOAuthRole(void* h, const char* idp, const char* group, const char* role);
void zqtest_SetAutoConnection(void* h, uint32_t id, const char* address, uint16_t port,
                              int32_t enabled);
// The Linux thread ids (gettid) of every thread that called the library (an export other than
// these hooks) since the last zqtest_ResetCallingThreads, in ascending order: at most n of them
// are written to out, and the number there are is returned.
size_t zqtest_CallingThreads(int64_t* out, size_t n);
void zqtest_ResetCallingThreads(void);
#ifdef __cplusplus
}
#endif
