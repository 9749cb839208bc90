// The e-mail module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::zqemail {

// App "zqemail", after the rules, the organization, the recorders, the cameras and the e-mail
// queue's template store:
// its models, schema history and seeding (the settings row and the three templates). It seeds
// before the failover application, as the installation's fixed order has it.
framework::App app();

}  // namespace kestrane::zqemail
