/*
 * Answers a request for one live camera image by asking the streaming service for it over IPC. A
 * request has its query parameters parsed first, then its camera looked up among those the user
 * may see, then the user's live privilege checked, and only then is a message sent. The
 * process-wide view holds two caches under one mutex: privileges by user id, and the service's
 * address. Database lookups for the address and the IPC exchange run outside that mutex, so a slow
 * one does not hold up other requests.
 */
#include "camera/live_image.hpp"

#include <algorithm>
#include <cctype>

#include "camera/models.hpp"
#include "framework/scope/scope.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "organization/middleware.hpp"
#include "settings/environment.hpp"

namespace kestrane::camera {

namespace http = framework::http;
namespace rest = framework::rest;
namespace scope = framework::scope;
using json = nlohmann::json;

namespace {

// Fills in only the hooks left empty, so a caller can replace one, such as the clock, and keep the
// real behaviour of the rest.
CameraStreamView::Hooks with_defaults(CameraStreamView::Hooks h) {
    if (!h.lookup_address) {
        h.lookup_address = [] {
            db::Database::Lease lease(db::Database::get());
            // The provider refers to the lease, so it must not be used after this lambda returns.
            messaging::SessionProvider sessions = [&lease]() -> soci::session& {
                return lease.session();
            };
            return messaging::get_site_address(messaging::STREAMING_SERVICE_DOMAIN(), sessions);
        };
    }
    if (!h.send) {
        h.send = [](const std::string& address, const json& request, int wait_ms) {
            return messaging::IPCMessagingClient(
                       address, request, messaging::installation_secret(settings::site_root()))
                .run(wait_ms);
        };
    }
    if (!h.is_live_user) {
        h.is_live_user = [](const organization::EnterpriseUser& u) { return u.is_live_user(); };
    }
    // A steady clock keeps the age of cached privileges unaffected by changes to the system time.
    if (!h.clock) h.clock = [] { return std::chrono::steady_clock::now(); };
    return h;
}

http::Response error_reply(const char* message, int status) {
    return http::Response::json({{"error", 1}, {"message", message}}, status);
}

}  // namespace

CameraStreamView::CameraStreamView(Hooks hooks) : hooks_(with_defaults(std::move(hooks))) {}

CameraStreamView& CameraStreamView::instance() {
    static CameraStreamView view;
    return view;
}

// Always asks the hook and overwrites the cached entry, which restarts its lifetime.
bool CameraStreamView::get_user_priv(const organization::EnterpriseUser& user) {
    const bool live = hooks_.is_live_user(user);
    std::lock_guard<std::mutex> lock(mutex_);
    privileges_[user.id] = {live, hooks_.clock()};
    return live;
}

// A change of privilege can go unnoticed until the cached entry reaches kPrivilegeLife. The inner
// block releases the mutex before get_user_priv locks it again; holding it across that call would
// deadlock.
bool CameraStreamView::live_privilege(const organization::EnterpriseUser& user) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = privileges_.find(user.id);
        if (it != privileges_.end() && hooks_.clock() - it->second.read < kPrivilegeLife)
            return it->second.live;
    }
    return get_user_priv(user);
}

http::Response CameraStreamView::get_camera_image(long long server_id, long long camera_id,
                                                  long long server_camera_id, long long width,
                                                  long long height, long long timeout,
                                                  const organization::EnterpriseUser& user) {
    if (!live_privilege(user)) return error_reply("user does not have live privilege", 403);
    std::optional<std::string> address;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        address = address_;
    }
    if (!address) {
        address = hooks_.lookup_address();
        // This failure goes out with status 200, so a client has to look at the error field.
        if (!address) return error_reply("Importer address not found", 200);
        std::lock_guard<std::mutex> lock(mutex_);
        address_ = address;
    }
    const json request{{"type", messaging::StreamingQueueType::SubscribeLiveQueue},
                       {"camera_id", camera_id},
                       {"server_id", server_id},
                       {"server_camera_id", server_camera_id},
                       {"width", width},
                       {"height", height},
                       {"timeout", timeout}};
    json reply = hooks_.send(*address, request, messaging::kLiveImageWaitMs);
    // An empty reply drops the cached address in favour of a new lookup, which serves the next
    // request; this one is not resent and returns the empty reply. If the lookup finds nothing,
    // the cache is cleared and the next request looks again.
    if (reply.empty()) {
        // A restarted streaming service listens at a new port.
        auto fresh = hooks_.lookup_address();
        std::lock_guard<std::mutex> lock(mutex_);
        address_ = fresh;
    }
    return http::Response::json(nlohmann::ordered_json(reply), 200);
}

namespace {

// The fallback applies only to an absent parameter: without "width" the result is 400, but
// "width=" or "width=-5" gives nothing and the request is refused. The limit of 12 digits keeps
// std::stoll from overflowing.
std::optional<long long> digits(const http::Request& request, const char* name,
                                std::optional<long long> fallback) {
    auto v = request.GET.get(name);
    if (!v) return fallback;
    if (v->empty() || v->size() > 12 || !std::all_of(v->begin(), v->end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    return std::stoll(*v);
}

}  // namespace

http::Response camera_images(http::Request& request) {
    const auto bad = [] {
        return http::Response::json(
            {{"details", "required input parameters are invalid or not provided"}}, 400);
    };
    const auto camera_id = digits(request, "camera_id", std::nullopt);
    const auto server_id = digits(request, "server_id", std::nullopt);
    const auto server_camera_id = digits(request, "server_camera_id", std::nullopt);
    const auto width = digits(request, "width", 400);
    const auto height = digits(request, "height", 300);
    const auto timeout = digits(request, "timeout", 10);
    if (!camera_id || !server_id || !server_camera_id || !width || !height || !timeout)
        return bad();
    db::Database& d = db::Database::get();
    auto user = organization::current_user(request, d);
    if (!user) return bad();
    // One statement: the camera among the rows the user's scope admits, on that recorder.
    db::QueryCore rows = scope::apply(request, db::objects<Camera>(d).core());
    rows.add(db::Q("id", db::Value(*camera_id)));
    rows.add(db::Q("server", db::Value(*server_id)));
    // A camera that does not exist, is on another recorder or is outside the user's scope gets the
    // same 400 as a malformed parameter, so the reply does not reveal which it was.
    if (rows.count() == 0) return bad();
    return CameraStreamView::instance().get_camera_image(*server_id, *camera_id, *server_camera_id,
                                                         *width, *height, *timeout, *user);
}

void register_live_image_api(rest::ApiRouter& router) {
    auto view = std::make_shared<rest::ApiView>();
    view->name = "CameraStreamView";
    view->permissions = {rest::IsAuthenticated()};
    view->methods["GET"] = camera_images;
    view->docs["GET"] = {.summary = "One live image of a camera, from the streaming service."};
    router.register_view("cameras/images", view, "cameras-images");
}

}  // namespace kestrane::camera
