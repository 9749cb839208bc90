// The site names of the internal services' request listeners, as the system records read them:
// the table itself lives with the site table (messaging), below every module that sends to or
// registers one of these listeners.
#pragma once

#include "messaging/site_names.hpp"

namespace kestrane::options {

using messaging::default_site_name;
using messaging::internal_service_site_names;
using messaging::INTERNAL_SERVICE_SITES;
using messaging::InternalServiceSiteNames;
using messaging::site_name;
using messaging::site_name_from_environment;

}  // namespace kestrane::options
