#include "webservice/models.hpp"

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

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<WebserviceStatus>(WebserviceStatuses(), logger, d);
}

void register_models() {
    versioning::register_models();
    WebserviceStatus::meta();
    Webservice::meta();
    WebserviceProduct::meta();
}

}  // namespace kestrane::webservice
