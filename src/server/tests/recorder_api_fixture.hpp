// What the recorder REST endpoint tests over loopback HTTP start from: recorder passwords
// sealed under a test key, the organization and event scopes, a superuser "root", and an
// importer channel that reaches no importer and signs with a secret of the test's own.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "camera/tests/api_loopback.hpp"
#include "organization/app.hpp"
#include "server/events_web.hpp"
#include "server/services.hpp"

namespace kestrane::server::testing {

class RecorderApiTest : public camera::testing::ApiLoopbackTest {
  protected:
    // Sets the database and the scopes up; false when the engine is skipped. Models that the
    // tables must include are registered before the call.
    bool set_up_recorder_api() {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CameraDbTest::SetUp();
        if (IsSkipped()) return false;
        organization::declare_scopes();
        declare_event_scopes();
        auto root = user("root");
        root.is_superuser = true;
        framework::db::save(root);
        return true;
    }
    static void set_test_importer_channel(const std::string& secret) {
        set_importer_channel({.address_of = [](const std::string&) -> std::optional<std::string> {
                                  return std::nullopt;
                              },
                              .secret = [secret] { return secret; }});
    }
};

}  // namespace kestrane::server::testing
