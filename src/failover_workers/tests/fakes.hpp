// The importer side as the failover workers see it: a sender that records every request (and
// fails for the recorders a test makes unreachable), and a clock the test moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "failover_workers/common.hpp"

namespace kestrane::failover::testing {

struct SentRequest {
    std::int64_t server_id = 0;
    nlohmann::json request;
    std::string function() const { return request.value("function_name", ""); }
};

class FakeImporters {
  public:
    ImporterSender sender() {
        return [this](std::int64_t server_id, nlohmann::json request) {
            if (unreachable.contains(server_id))
                throw std::runtime_error("no importer answers for server " +
                                         std::to_string(server_id));
            sent.push_back({server_id, std::move(request)});
            return std::optional<nlohmann::json>(nlohmann::json::object());
        };
    }
    // The requests of one function, in the order sent.
    std::vector<SentRequest> of(const std::string& function) const {
        std::vector<SentRequest> out;
        for (const auto& s : sent)
            if (s.function() == function) out.push_back(s);
        return out;
    }
    std::vector<SentRequest> sent;
    // Requests for these recorders fail (their importer cannot be reached); nothing is recorded.
    std::set<std::int64_t> unreachable;
};

class FakeClock {
  public:
    SteadyClock clock() {
        return [this] { return now; };
    }
    void advance(std::chrono::seconds s) { now += s; }
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

}  // namespace kestrane::failover::testing
