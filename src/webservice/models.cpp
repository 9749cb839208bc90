#include "webservice/models.hpp"

#include "schedule/models.hpp"
#include "versioning/models.hpp"

namespace kestrane::webservice {

using db::FieldKind;
using db::OnDelete;

const db::BunchMixin<db::Status>& WebserviceStatuses() {
    static const db::BunchMixin<db::Status> t{
        {"Connected", {"Running", 1, false, false, false}},
        {"Warning", {"Health Warning", 2, false, true, false}},
        {"Disconnected", {"Disconnected", 3, true, false, false}},
        {"Locating", {"Locating", 4, true, false, false}},
        {"Remote", {"Remote Restriction", 5, false, true, false}},
    };
    return t;
}

const db::ModelMeta& WebserviceStatus::meta() {
    static const auto m = [] {
        db::ModelBuilder<WebserviceStatus> b("webservice", "WebserviceStatus");
        b.field(&WebserviceStatus::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&WebserviceStatus::name, "name", 150, {.verbose_name = "status"});
        const std::vector<std::pair<db::Value, std::string>> flags = {{db::Value(0), "False"},
                                                                      {db::Value(1), "True"}};
        for (auto [member, name] : {std::pair{&WebserviceStatus::isError, "isError"},
                                    std::pair{&WebserviceStatus::isWarning, "isWarning"},
                                    std::pair{&WebserviceStatus::isDetached, "isDetached"}})
            b.field(member, name, FieldKind::Int32,
                    {.choices = flags, .default_value = db::Value(0)});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& Webservice::meta() {
    static const auto m = [] {
        db::ModelBuilder<Webservice> b("webservice", "Webservice");
        b.field(&Webservice::id, "id", FieldKind::AutoId);
        db::add_slug_field(b);
        db::add_removal_date_field(b);
        b.truncating_char_field(&Webservice::address, "address", 100);
        b.char_field(&Webservice::username, "username", 150,
                     {.null = true, .blank = true, .verbose_name = "server username"});
        b.field(&Webservice::password, "password", FieldKind::Text,
                {.null = true, .blank = true, .verbose_name = "server password"});
        b.char_field(&Webservice::adminUsername, "adminUsername", 150,
                     {.null = true, .blank = true, .verbose_name = "administrator username"});
        b.field(&Webservice::adminPassword, "adminPassword", FieldKind::Text,
                {.null = true, .blank = true, .verbose_name = "administrator password"});
        b.foreign_key(&Webservice::webserviceStatus_id, "webserviceStatus",
                      "webservice.WebserviceStatus", OnDelete::Cascade, {.verbose_name = "status"});
        b.field(&Webservice::additionalData, "additionalData", FieldKind::Text,
                {.blank = true, .verbose_name = "additional data"});
        b.index("webservice_webservice_address_username_uniq", {"address", "username"}, true);
        auto meta = b.build();
        return meta;
    }();
    return *m;
}

const db::ModelMeta& WebserviceProduct::meta() {
    static const auto m = [] {
        db::ModelBuilder<WebserviceProduct> b("webservice", "WebserviceProduct");
        b.field(&WebserviceProduct::id, "id", FieldKind::AutoId);
        b.foreign_key(&WebserviceProduct::webservice_id, "webservice", "webservice.Webservice",
                      OnDelete::Cascade);
        b.foreign_key(&WebserviceProduct::productVersion_id, "productVersion",
                      "versioning.ProductVersion", OnDelete::Cascade);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& WebserviceScheduledUpdate::meta() {
    static const auto m = [] {
        db::ModelBuilder<WebserviceScheduledUpdate> b("webservice", "WebserviceScheduledUpdate");
        b.field(&WebserviceScheduledUpdate::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        b.foreign_key(&WebserviceScheduledUpdate::webservice_id, "webservice",
                      "webservice.Webservice", OnDelete::Cascade);
        b.foreign_key(&WebserviceScheduledUpdate::version_id, "version",
                      "versioning.ProductVersion", OnDelete::Cascade,
                      {.verbose_name = "product version"});
        b.foreign_key(&WebserviceScheduledUpdate::scheduledAction_id, "scheduledAction",
                      "schedule.ScheduledAction", OnDelete::Cascade, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

std::string WebserviceScheduledUpdate::str(db::Database& d) const {
    std::string address;
    if (auto w = db::QuerySet<Webservice>(d).filter("id", db::Value(webservice_id)).first())
        address = w->address;
    std::string when;
    if (scheduledAction_id)
        if (auto a = db::QuerySet<schedule::ScheduledAction>(d)
                         .filter("id", db::Value(*scheduledAction_id))
                         .first())
            when = db::format_datetime(a->scheduledTime);
    return address + " update at " + when;
}

void WebserviceScheduledUpdate::remove(bool permanentDelete, db::Database& d) {
    schedule::delete_child(meta(), this, permanentDelete, d);
}

void WebserviceScheduledUpdate::undelete(db::Database& d) {
    schedule::undelete_child(meta(), this, d);
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<WebserviceStatus>(WebserviceStatuses(), logger, d);
}

void register_models() {
    versioning::register_models();
    WebserviceStatus::meta();
    Webservice::meta();
    WebserviceProduct::meta();
    schedule::register_models();
    WebserviceScheduledUpdate::meta();
    schedule::register_child_kind(
        {.meta = &WebserviceScheduledUpdate::meta(),
         .update_type_ids = schedule::WEBSERVICE_UPDATE_TYPE_IDS,
         .related_name = "webservicescheduledupdate",
         .visible = [](const organization::EnterpriseUser&, db::Database&) {
             return db::Q("webservice__removalDate__isnull", true);
         }});
}

}  // namespace kestrane::webservice
