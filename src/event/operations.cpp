#include "event/operations.hpp"

#include <cctype>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>

#include <soci/soci.h>

#include "framework/templates/value.hpp"

namespace kestrane::event {

rest::ApiError no_event(const std::string& identifier) {
    return rest::ApiError::detail(400, "There is no event with id " + identifier + ".");
}

std::string capitalize(const std::string& text) {
    std::string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

bool is_history_action(const std::string& action) {
    return action == kViewed || action == kComment || action == kAcknowledged ||
           action == kUnacknowledged;
}

organization::EnterpriseUser page_user(const http::Request& request) {
    auto user = organization::current_user(request);
    if (!user) throw http::PermissionDenied("Login required");
    return *user;
}

http::Response redirect_to_relative_referer(http::Request& request,
                                            const std::string& fallback_route) {
    try {
        if (!request.app) throw std::logic_error("the request has no site");
        const std::string fallback = request.app->reverse(fallback_route);
        std::string target = http::safe_redirect_target(request.header("referer"), fallback);
        if (target.substr(0, target.find('?')) == request.path) target = fallback;
        return http::Response::redirect(target);
    } catch (const std::exception& e) {
        page_logger(request)->warn("Redirection failed: {}", http::log_text(e.what()));
        return http::Response::json({{"detail", "Redirection Error!"}}, 400);
    }
}

// ---- bulk acknowledgement ----

long long bulk_acknowledge_rows(const db::QueryCore& events, http::Request& request) {
    auto user = page_user(request);
    long long n = 0;
    try {
        n = events.update({{"ackTime", db::Value(db::now())}, {"ackUser", db::Value(user.id)}});
    } catch (const db::DoesNotExist&) {
        http::warning(request, "Failed to acknowledge all items");
        return 0;
    } catch (const std::invalid_argument&) {
        http::warning(request, "Failed to acknowledge all items");
        return 0;
    } catch (const soci::soci_error&) {
        http::warning(request, "Failed to acknowledge all items");
        return 0;
    }
    if (n == 0) {
        http::warning(request, "No events to acknowledge");
        return 0;
    }
    http::success(request, "Successfully acknowledged " + std::to_string(n) + " events");
    auto group = user.group();
    page_logger(request)->info("All events acknowledged by {} in group {}",
                               http::log_text(user.username),
                               http::log_text(group ? group->name : std::string("None")));
    return n;
}

// ---- dashboard alerts ----

namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
DashboardAlertsHook& hook() {
    static DashboardAlertsHook h;
    return h;
}

}  // namespace

void set_dashboard_alerts_hook(DashboardAlertsHook h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

db::Q dashboard_alerts_condition(http::Request& request, const db::ModelMeta& alert_model) {
    DashboardAlertsHook h;
    {
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (!h) throw std::logic_error("No dashboard module selects the dashboard's alerts");
    return h(request, alert_model);
}

std::string format_removal_date(db::DateTime t) {
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::optional<db::DateTime> parse_removal_date(const std::string& text) {
    if (text.size() != 19) return std::nullopt;
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return std::nullopt;
    const std::time_t secs = timegm(&tm);
    if (format_removal_date(db::DateTime(std::chrono::seconds(secs))) != text) return std::nullopt;
    return db::DateTime(std::chrono::seconds(secs));
}

std::string deleted_alerts_message(long long count, const std::string& undo_url,
                                   const std::string& removal_date) {
    namespace tpl = kestrane::framework::templates;
    return "Successfully deleted " + std::to_string(count) + (count == 1 ? " alert" : " alerts") +
           " (<a href=\"" + tpl::escape_html(undo_url) +
           "?removalDate=" + tpl::escape_html(removal_date) + "\">undo</a>)";
}

}  // namespace kestrane::event
