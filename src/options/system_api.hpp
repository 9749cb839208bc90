// The REST API of the system records: banner notifications with their priorities and types
// ("bannernotifications/", "bannernotifications/priorities/", "bannernotifications/types/",
// every record addressed by its slug) and this system's own scheduled updates
// ("system/schedules/").
//
// Declared once at start-up; the viewsets are then shared read-only by every request thread.
#pragma once

#include <memory>

#include "framework/rest/router.hpp"

namespace kestrane::options {

// The refusal of deleting a priority that banners still use (400, under "Validation Error").
inline constexpr const char* PRIORITY_IN_USE_TEXT =
    "You can not delete this object. Verify there are no notification that use it";

// slug (read-only), priority and type (by their slugs), data, url, urlName, created (read-only).
std::shared_ptr<framework::rest::ModelSerializer> BannerSerializer();
// slug (read-only), name, priority, created (read-only).
std::shared_ptr<framework::rest::ModelSerializer> BannerPrioritySerializer();
// slug, name, created.
std::shared_ptr<framework::rest::ModelSerializer> BannerTypeSerializer();
// The scheduled-action representation with "version": the version name of the action's first
// self-update, or null.
std::shared_ptr<framework::rest::ModelSerializer> SystemScheduledActionSerializer();

// The row scopes of the banner tables (every signed-in user sees every row, anonymous requests
// none) and of the self-updates (users of the root group only).
void declare_scopes();

// Registers the banner endpoints (reads for signed-in users, writes for root administrators;
// the fixed rows answer 405 to PUT, PATCH and DELETE, a priority in use 400 to DELETE; types
// are read-only) and "system/schedules/" (the self-update actions, removed ones too with
// "completed=true", shown to users of the root group) with its "types".
void register_api(framework::rest::ApiRouter& router);

}  // namespace kestrane::options
