// Every export of the function table, answering "not supported". The exports that the stand-in
// implements (exports.cpp) replace these weak definitions at link time.

#include <type_traits>

#include "standin_codes.h"
#include "zq_exports.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {
template <class T>
T NotSupported() {
    if constexpr (std::is_void_v<T>) {
        return;
    } else if constexpr (std::is_pointer_v<T>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return ZQSTANDIN_NOT_SUPPORTED;
    } else {
        return T{};
    }
}
}  // namespace

extern "C" {
#define ZQ_DEFAULT(ret, name, params, is_static)    \
    __attribute__((weak)) ret ZQAPI_##name params { \
        return NotSupported<ret>();                 \
    }
ZQ_EXPORT_LIST(ZQ_DEFAULT)
#undef ZQ_DEFAULT
}
