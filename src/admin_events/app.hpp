// The descriptor of the administrative-events module: its records (with the record-type
// registry they point at), their schema histories and the seeding of the type rows.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::admin_events {

// App "admin_events", display name "Zantor Administrative Events". Loading its models also
// hands the type table to the merged event-type name map.
framework::App app();

}  // namespace kestrane::admin_events
