// The filters of the audit row list.
#pragma once

#include "framework/rest/filters.hpp"

namespace kestrane::auditlogger {

// datetime (lt, gt), model (exact, contains), user__username (exact, contains), user
// (isnull), operationType (exact), operationType__name (exact), hostname (exact, contains),
// host_ip (exact, contains).
framework::rest::FilterOptions AuditLogFilter();

}  // namespace kestrane::auditlogger
