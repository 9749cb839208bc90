// Live camera images for the web side: CameraStreamView asks the streaming service for the
// current image of a camera at a size, and the REST route "cameras/images/" serves it for the
// cameras the user may see.
//
// CameraStreamView keeps, for the whole process, the streaming service's address and per user
// whether the user holds the live privilege (read again after 10 seconds). Every method may be
// called from any request thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/http/request.hpp"
#include "framework/rest/router.hpp"
#include "organization/models.hpp"

namespace kestrane::camera {

class CameraStreamView {
  public:
    // How long a user's live privilege is believed.
    static constexpr std::chrono::seconds kPrivilegeLife{10};

    struct Hooks {
        // The streaming service's registered address (default: the site table of the default
        // database, under STREAMING_SERVICE_DOMAIN()).
        std::function<std::optional<std::string>()> lookup_address;
        // Sends the request and waits up to wait_ms; {} when no reply (default: the request/reply
        // client with the installation secret).
        std::function<nlohmann::json(const std::string& address, const nlohmann::json& request,
                                     int wait_ms)>
            send;
        // The user's live privilege (default: is_live_user on the default database).
        std::function<bool(const organization::EnterpriseUser&)> is_live_user;
        std::function<std::chrono::steady_clock::time_point()> clock;
    };

    explicit CameraStreamView(Hooks hooks = {});

    // The reply to an image request: 403 {"error": 1, "message": "user does not have live
    // privilege"} without the privilege; 200 {"error": 1, "message": "Importer address not
    // found"} when no streaming service is registered; otherwise 200 with the streaming
    // service's reply unchanged ({} when it did not answer within 2000 ms, after which the
    // address is looked up again).
    framework::http::Response get_camera_image(long long server_id, long long camera_id,
                                               long long server_camera_id, long long width,
                                               long long height, long long timeout,
                                               const organization::EnterpriseUser& user);

    // Reads the user's live privilege and stores it with the time.
    bool get_user_priv(const organization::EnterpriseUser& user);

    // The process-wide view the route uses.
    static CameraStreamView& instance();

  private:
    bool live_privilege(const organization::EnterpriseUser& user);

    Hooks hooks_;
    std::mutex mutex_;
    std::optional<std::string> address_;
    struct Privilege {
        bool live = false;
        std::chrono::steady_clock::time_point read;
    };
    std::map<long long, Privilege> privileges_;
};

// Registers "cameras/images/" (GET: camera_id, server_id, server_camera_id required; width 400,
// height 300 and timeout 10 by default; all digits): the camera must be one the user may see
// on that recorder, else 400 {"details": "required input parameters are invalid or not
// provided"}.
void register_live_image_api(framework::rest::ApiRouter& router);
// The route's GET handler (the request's user set by authentication).
framework::http::Response camera_images(framework::http::Request& request);

}  // namespace kestrane::camera
