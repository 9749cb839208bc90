#include "servicehost/service_registry.hpp"

#include <sstream>
#include <stdexcept>

namespace kestrane::servicehost {

void ServiceRegistry::add(ServiceProgram program) {
    if (program.command.empty() || program.command[0].empty()) {
        throw std::invalid_argument("service " + program.class_name + " has no program");
    }
    for (const auto& p : programs_) {
        if (p.class_name == program.class_name) {
            throw std::invalid_argument("service " + program.class_name + " is already registered");
        }
    }
    programs_.push_back(std::move(program));
}

ServiceProgram parse_service_spec(const std::string& spec) {
    size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0) {
        throw std::invalid_argument("service spec must be ClassName[:feature]=program [args]");
    }
    ServiceProgram p;
    std::string head = spec.substr(0, eq);
    size_t colon = head.find(':');
    p.class_name = head.substr(0, colon);
    if (colon != std::string::npos) p.optional_feature = head.substr(colon + 1);
    std::istringstream words(spec.substr(eq + 1));
    for (std::string w; words >> w;) p.command.push_back(w);
    if (p.command.empty()) throw std::invalid_argument("service spec has no program");
    return p;
}

}  // namespace kestrane::servicehost
