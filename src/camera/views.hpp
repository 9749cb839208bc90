// The camera pages: the detail page with its events, 24-hour chart and stored images, and the
// inspection page actions, which add a comment or an inspection status to a camera and answer
// with the fragments the page swaps in.
//
// Handlers run on any request thread; their routes are installed once at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/http/application.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::camera {

namespace http = kestrane::framework::http;

// The address of a camera's detail page (route "cameradetail").
std::string camera_page_path(const std::string& slug);

// The border class of a camera card by its last inspection status: "warning-status-border"
// without one or for Not Inspected, "bad-status-border" for Bad, "good-status-border" for Good
// or Fixed, empty text otherwise.
std::string get_status_border_color(std::optional<std::int64_t> status_id);

// POST "comment": stores an inspection comment of the requesting user on the camera of the
// address's slug, among the cameras the user may see, and answers {"history": <the camera's
// history fragment>}. A camera the user cannot see, or a missing or empty comment, stores
// nothing and answers {}; a comment longer than MAX_INSPECTION_COMMENT_LENGTH characters is
// refused with 400 and its reason.
http::Response add_inspection_comment(http::Request& request);
// POST "status_id" (and optionally "next_camera_id"): stores an inspection record of that status
// by the requesting user and answers the five fragments of the new state ("history",
// "inspection", "main_page_status_buttons", "detail_status_buttons", "new_status_color"). Nothing
// is stored, and {} answers, for a camera the user cannot see or a missing or empty status; a
// status that is no whole number or names no inspection status is refused with 400.
http::Response add_inspection_status(http::Request& request);

// The camera pages as declared on the page layer.
std::shared_ptr<framework::views::ModelPages> camera_pages();
// The camera alert and event actions of one row and of the dashboard (event::event_action_pages).
std::shared_ptr<framework::views::ModelPages> camera_alert_pages();
void install_camera_pages(http::Application& app, const std::string& login_url);

}  // namespace kestrane::camera
