// The optional service programs that the service host starts. Modules that own a service
// program add it in register_service_programs() (registered_services.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrane::servicehost {

struct ServiceProgram {
    // The process's class name, e.g. "FailoverProcess"; its optional feature defaults to the
    // name in lower case without "process".
    std::string class_name;
    std::optional<std::string> optional_feature;
    // The program and its arguments; a program path without "/" is looked up in the folder of
    // the servicehost program itself.
    std::vector<std::string> command;
};

class ServiceRegistry {
  public:
    // Adds a program; throws std::invalid_argument for an empty command or a class name that
    // is already registered.
    void add(ServiceProgram program);
    const std::vector<ServiceProgram>& programs() const { return programs_; }

  private:
    std::vector<ServiceProgram> programs_;
};

// Registers the service programs of every module that has one.
void register_service_programs(ServiceRegistry& registry);

// Parses "ClassName[:feature]=program arg ..." (arguments split at blanks); throws
// std::invalid_argument for text without "=" or without a program.
ServiceProgram parse_service_spec(const std::string& spec);

}  // namespace kestrane::servicehost
