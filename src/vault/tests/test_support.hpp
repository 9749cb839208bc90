#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "vault/vault_keys.hpp"

namespace kestrane::vault::testing {

// A logger that keeps its lines for the test to read.
struct CapturedLog {
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger = [this] {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
        sink->set_pattern("%l|%v");
        return std::make_shared<spdlog::logger>("vault-test", sink);
    }();
    std::string text() const { return out->str(); }
    void clear() { out->str(""); }
};

// Fixed test secrets; the known answers below were computed with the openssl command-line tool.
inline VaultKeys test_keys() {
    return {"kestrane-test-k", iv_from_hex("000102030405060708090a0b0c0d0e0f")};
}

}  // namespace kestrane::vault::testing
