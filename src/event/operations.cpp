/*
 * Holds the parts of the event operations that do not depend on a concrete event or alert type, so
 * that the templates in the header can share them. Bulk acknowledgement picks one of three update
 * strategies, depending on whether alerts keep a copy of the event's state and whether the
 * selection would change under the update. The dashboard's alert selection comes through a hook
 * guarded by a mutex. The removal time helpers work as a pair: the text one writes into an undo
 * link is what the other reads back.
 */
#include "event/operations.hpp"

#include <algorithm>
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
        // The cast to unsigned char matters, since toupper and tolower are undefined for negative
        // values other than EOF. Work is done byte by byte, so "ACKNOWLEDGED" becomes
        // "Acknowledged".
        auto c = static_cast<unsigned char>(out[i]);
        out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

// The comparison is by content and case-sensitive, so add_event_history passes its input through
// capitalize first.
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
        // Thrown inside the try block on purpose of the handler below: a request without a site
        // ends as the 400 answer, not as an escaping exception.
        if (!request.app) throw std::logic_error("the request has no site");
        const std::string fallback = request.app->reverse(fallback_route);
        std::string target = http::safe_redirect_target(request.header("referer"), fallback);
        // Only the part before "?" is compared, so a Referer of "/x/ack?page=2" still counts as
        // the operation's own address "/x/ack". Returning there would show the confirmation page
        // again after the work is done.
        if (target.substr(0, target.find('?')) == request.path) target = fallback;
        return http::Response::redirect(target);
    } catch (const std::exception& e) {
        page_logger(request)->warn("Redirection failed: {}", http::log_text(e.what()));
        return http::Response::json({{"detail", "Redirection Error!"}}, 400);
    }
}

// ---- bulk acknowledgement ----

namespace {

// Whether a condition on events may select other rows once they are acknowledged: it compares
// their acknowledgement, or reads the event table again in a sub-select.
bool reads_acknowledgement(const db::Q& q, const db::ModelMeta& events) {
    if (q.kind == db::Q::Kind::Leaf) {
        // Cuts the lookup at its first "__", so "ackTime__isnull" is judged by "ackTime".
        const std::string first = q.lookup.substr(0, q.lookup.find("__"));
        if (first == "ackTime" || first == "ackUser" || first == "ackUser_id") return true;
        // Comparing addresses is enough to recognise the event table when each model has a single
        // metadata object. A sub-select on another table is searched recursively, as it may test
        // the acknowledgement deeper down.
        if (q.sub && (&q.sub->meta() == &events || reads_acknowledgement(q.sub->where(), events)))
            return true;
        return false;
    }
    for (const auto& c : q.children)
        if (reads_acknowledgement(c, events)) return true;
    return false;
}

}  // namespace

long long bulk_acknowledge_rows(const db::QueryCore& events, http::Request& request) {
    // Stands outside the try block, so a missing login reaches the caller as PermissionDenied and
    // is not reported as a failed update.
    auto user = page_user(request);
    long long n = 0;
    try {
        const std::vector<std::pair<std::string, db::Value>> ack = {
            {"ackTime", db::Value(db::now())}, {"ackUser", db::Value(user.id)}};
        // With no alert states to keep in step, the single UPDATE needs no surrounding
        // transaction.
        if (kept_alert_states(events.meta()).empty()) {
            n = events.update(ack);
        } else if (!reads_acknowledgement(events.where(), events.meta())) {
            // The selection holds the same events once they are acknowledged.
            n = db::atomic(
                [&] {
                    const long long changed = events.update(ack);
                    sync_alert_state(events);
                    return changed;
                },
                events.database());
        } else {
            db::Database& d = events.database();
            n = db::atomic(
                [&] {
                    // The identifiers are read before any change. With a condition such as
                    // "ackTime is null", the rows would drop out of the selection once updated,
                    // and the alert step below could no longer find them.
                    const std::vector<std::int64_t> ids = events.ids();
                    // Two of the bound values are reserved for ackTime and ackUser. With a limit
                    // of 2100, 5000 identifiers go in chunks of 2098, 2098 and 804. The minimum of
                    // 1 keeps the loop advancing.
                    const auto chunk =
                        static_cast<std::size_t>(std::max(1, d.dialect().max_bound_values() - 2));
                    long long changed = 0;
                    for (std::size_t i = 0; i < ids.size(); i += chunk) {
                        std::vector<db::Value> some(
                            ids.begin() + static_cast<std::ptrdiff_t>(i),
                            ids.begin() +
                                static_cast<std::ptrdiff_t>(std::min(ids.size(), i + chunk)));
                        db::QueryCore chosen(events.meta(), d);
                        chosen.add(db::Q("id__in", std::move(some)));
                        changed += chosen.update(ack);
                    }
                    sync_alert_state(events.meta(), ids, d);
                    return changed;
                },
                d);
        }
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
    // Reached only when the update went through, so zero here means an empty selection; the
    // handlers above have already returned with their own warning.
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

// Being function-local, the mutex and the hook are created on first use, whatever the order in
// which other static objects are initialised.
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
        // The hook is copied under the lock and called after its release, so a slow selection does
        // not hold up other requests.
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (!h) throw std::logic_error("No dashboard module selects the dashboard's alerts");
    return h(request, alert_model);
}

std::string format_removal_date(db::DateTime t) {
    // Flooring first fixes the direction of rounding, since to_time_t may round or truncate. It
    // matches the whole-second time that delete_dashboard_alerts stores.
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::optional<db::DateTime> parse_removal_date(const std::string& text) {
    // The form is exactly 19 characters long, so trailing text or a shortened number is refused
    // before parsing.
    if (text.size() != 19) return std::nullopt;
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return std::nullopt;
    const std::time_t secs = timegm(&tm);
    // timegm normalises impossible dates: "2024-02-30 10:00:00" turns into 1 March. Writing the
    // result out again and comparing exposes this, and the text is refused.
    if (format_removal_date(db::DateTime(std::chrono::seconds(secs))) != text) return std::nullopt;
    return db::DateTime(std::chrono::seconds(secs));
}

std::string deleted_alerts_message(long long count, const std::string& undo_url,
                                   const std::string& removal_date) {
    namespace tpl = kestrane::framework::templates;
    // The result is HTML that delete_dashboard_alerts shows with the "safe" tag, so both inserted
    // texts have to be escaped here.
    return "Successfully deleted " + std::to_string(count) + (count == 1 ? " alert" : " alerts") +
           " (<a href=\"" + tpl::escape_html(undo_url) +
           "?removalDate=" + tpl::escape_html(removal_date) + "\">undo</a>)";
}

}  // namespace kestrane::event
