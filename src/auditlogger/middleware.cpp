/*
 * Lets audit rows saved during a web request carry that request's user and client. The middleware
 * opens a context, whose constructor marks the thread and hooks into AuditLog's before-save
 * signal; the hook runs at each save, and the destructor undoes both steps.
 */
#include "auditlogger/middleware.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "auditlogger/manager.hpp"
#include "auditlogger/models.hpp"
#include "framework/db/value.hpp"

namespace kestrane::auditlogger {

namespace {

thread_local std::string t_key;
std::atomic<std::uint64_t> g_opened{0};

std::optional<std::int64_t> user_id_of(const framework::http::Request& r) {
    if (!r.user) return std::nullopt;
    try {
        return std::stoll(r.user->id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

set_request_info::set_request_info(const framework::http::Request& request) : outer_key_(t_key) {
    // The counter keeps two keys apart when contexts open at the same moment.
    key_ = fmt::format("set_request_info {} {}", db::format_datetime(db::now(), true), ++g_opened);
    t_key = key_;
    const framework::http::Request* req = &request;
    connection_ = AuditLog::meta().signals.pre_save.connect([key = key_, req](const void* p) {
        // With nested contexts the inner key hides the outer one, so just the inner hook fills the
        // row.
        if (t_key != key) return;
        auto* row = static_cast<AuditLog*>(const_cast<void*>(p));
        // The request is held by bare pointer and read at each save, so it must outlive this
        // object.
        if (auto user = user_id_of(*req)) row->user_id = user;
        auto address = client_address(req->remote_addr);
        if (!address) return;
        if (!is_loopback_address(*address)) row->host_ip = *address;
        row->hostname = host_resolver()->reverse_name(*address);
    });
}

set_request_info::~set_request_info() {
    AuditLog::meta().signals.pre_save.disconnect(connection_);
    t_key = outer_key_;
}

framework::http::Middleware AuditLoggerMiddleware() {
    return [](framework::http::Request& req, const framework::http::Next& next) {
        if (!req.user && req.remote_addr.empty()) return next(req);
        set_request_info context(req);
        return next(req);
    };
}

}  // namespace kestrane::auditlogger
