// The descriptor of the audit log module: its records, schema history and seeding, the
// registry of audited models connected at start-up, the request context middleware, the REST
// API, and the hooks it fills in lower modules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/app/app.hpp"

namespace kestrane::auditlogger {

// App "auditlogger". Its ready step runs set_up of the process's auditor (audited models
// installed by then are connected) and fills the organization's password audit hook.
framework::App app();

// Fills the organization's password audit hook with the audit log's writer (the ready step
// does it; programs and tests without the app registry may call it). Calling it again does
// nothing new.
void install_audit_hooks();

// The importer's hand-over of a recorder's audit log lines (set_audit_log_saver): stores them
// with save_vms_audit_log on the calling thread's connection. Database errors propagate.
void save_recorder_audit_lines(const std::vector<std::string>& lines, std::int64_t server_id);

}  // namespace kestrane::auditlogger
