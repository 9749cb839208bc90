#include "error.hpp"

namespace kestrane::zqapi_binding {

Error::Error(int32_t code) : std::runtime_error("zqAPI error " + std::to_string(code)), err(code) {}

MissingFunction::MissingFunction(const std::string& name)
    : std::runtime_error("zqAPI function ZQAPI_" + name + " is not exported by the loaded library"),
      exportName("ZQAPI_" + name) {}

}  // namespace kestrane::zqapi_binding
