/* Compiles the shared header as C, so that its layouts and layout checks hold for C code too. */
#include "zqapi/records.h"

size_t kn_zqapi_payload_size_from_c(void) { return sizeof(_ZQAPI_Payload); }
